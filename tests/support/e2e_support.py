"""What the end-to-end tests share: their command line, waiting for a
condition that another process brings about, reading what a program wrote
to a file, and tmux on a server of the test's own."""
import argparse
import atexit
import itertools
import os
import re
import signal
import subprocess
import sys
import time
import unittest

# The exit code by which a test script tells CTest that this machine lacks
# what it needs (the tests' SKIP_RETURN_CODE).
SKIP_CODE = 77

# ThreadSanitizer takes these for a fault of the thread that receives them
# and runs the program's handler at once, wherever that thread is, inside
# its own runtime too. Sent from outside, one can land while the runtime
# holds a lock of its own, and the handler's first call into the runtime
# then waits for it for ever. Under ThreadSanitizer the tests do not send
# them from outside.
SIGNALS_TSAN_RUNS_AT_ONCE = frozenset({
    signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT, signal.SIGFPE,
    signal.SIGPIPE, signal.SIGSYS})


def wait_until(condition, what: str, timeout_s: float = 20, interval_s: float = 0.05):
    """Returns condition()'s first true value; the bound only keeps a broken
    program from hanging the suite."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval_s)
    raise AssertionError(f"timed out waiting for {what}")


def ask_cursor_report(connection, drawn, timeout_s: float):
    """A board's last words: asks the terminal where its cursor is (ESC [6n)
    and sets drawn once the answer comes, which is when all it was sent
    before has been drawn; then reads on until the terminal hangs up."""
    connection.sendall(b"\x1b[6n")
    connection.settimeout(timeout_s)
    answer = b""
    try:
        while data := connection.recv(4096):
            answer += data
            if re.search(rb"\x1b\[\d+;\d+R", answer):
                drawn.set()
    except OSError:
        pass


def read_bytes(path: str) -> bytes:
    """A file's bytes; none when it is not there (yet)."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return b""


def read_text(path: str) -> str:
    try:
        with open(path) as file:
            return file.read().strip()
    except FileNotFoundError:
        return ""


class TmuxTerminal:
    """A real terminal for one test: a tmux server of its own, holding one
    session of the given size that runs command (by default a bare bash
    prompt in UTF-8 with 256 colours). Each terminal gets a socket no other
    shares, since the last test's server may still be on its way out when
    the next one starts. close() ends the server; hand it to addCleanup."""

    SHELL = "env LANG=C.UTF-8 TERM=xterm-256color PS1='$ ' bash --norc --noprofile"
    _servers = itertools.count(1)
    _open = set()  # the sockets of the servers not yet closed, ended at exit

    def __init__(self, name: str, columns: int = 100, rows: int = 30, command: str = SHELL):
        self.socket = f"zq5-{name}-{os.getpid()}-{next(self._servers)}"
        TmuxTerminal._open.add(self.socket)
        self.tmux("new-session", "-d", "-s", "zq5", "-x", str(columns), "-y", str(rows), command)

    def tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True,
                              capture_output=True, text=True).stdout

    def send(self, *keys: str):
        """Keys as tmux's send-keys names them ("Escape", "C-c", "M-x")."""
        self.tmux("send-keys", "-t", "zq5", *keys)

    def type(self, text: str):
        """text as typed, letter for letter."""
        self.tmux("send-keys", "-t", "zq5", "-l", text)

    def screen(self, colours: bool = False) -> str:
        return self.tmux("capture-pane", "-t", "zq5", "-p", *(["-e"] if colours else []))

    def show(self, format_: str) -> str:
        """One of tmux's formats for the pane, such as "#{pane_height}"."""
        return self.tmux("display-message", "-p", "-t", "zq5", format_).strip()

    def resize(self, columns: int, rows: int):
        self.tmux("resize-window", "-t", "zq5", "-x", str(columns), "-y", str(rows))

    def close(self):
        """Ends the server and waits for what ran in it to end too (killing
        what outlives its terminal by long), so that a slow exit holds up
        nothing that the next test starts."""
        try:
            processes = descendants(int(self.show("#{pane_pid}")), include_self=True)
        except (subprocess.CalledProcessError, ValueError):
            processes = []
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        TmuxTerminal._open.discard(self.socket)
        try:
            wait_until(lambda: not any(map(running, processes)), "the terminal's programs to end",
                       timeout_s=10, interval_s=0.02)
        except AssertionError:
            for pid in filter(running, processes):
                os.kill(pid, signal.SIGKILL)

    @classmethod
    def close_all(cls):
        for socket in list(cls._open):
            subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
        cls._open.clear()


def running(pid: int) -> bool:
    """Alive and not a zombie that whoever inherited it has yet to reap."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(pid: int, include_self: bool = False) -> list:
    """pid's children, their children and so on, as they stand now."""
    found = [pid] if include_self else []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            children = [int(child) for child in listed.read().split()]
    except OSError:
        children = []
    for child in children:
        found += descendants(child, include_self=True)
    return found


def end_process(process: subprocess.Popen, timeout_s: float = 20):
    """Waits for a program started with pipes to end (killing it if it does
    not), and returns (exit code, stdout, stderr) with its pipes closed."""
    try:
        code = process.wait(timeout=timeout_s)
    finally:
        if process.poll() is None:
            process.kill()
    out = process.stdout.read().decode("utf-8", "replace")
    err = process.stderr.read().decode("utf-8", "replace")
    for stream in (process.stdin, process.stdout, process.stderr):
        stream.close()
    return code, out, err


# Every process a test file starts carries this in its environment (a
# board, zq5-term, a tmux server and what runs in it), so that what a
# failing test leaves running can be found and ended, however the test
# file ends: at its exit, or by a guard process when it is killed (CTest
# kills a test that runs past its TIMEOUT with SIGKILL).
RUN_MARK = "ZQ5_TEST_RUN"


def _marked_processes(mark: str, spare: set) -> dict:
    """{pid: name} of each process whose environment holds mark."""
    wanted = b"\0" + f"{RUN_MARK}={mark}".encode() + b"\0"
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in spare:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted not in b"\0" + environ.read():
                    continue
            with open(f"/proc/{entry}/comm") as comm:
                found[int(entry)] = comm.read().strip()
        except OSError:
            continue  # gone meanwhile, or not ours
    return found


def _end_marked(mark: str, spare: set) -> dict:
    """Kills every marked process but those in spare, until none is left
    (one may start another meanwhile); {pid: name} of those it ended."""
    ended = {}
    for _ in range(10):
        found = _marked_processes(mark, spare)
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        ended.update(found)
        try:
            wait_until(lambda: not found.keys() & _marked_processes(mark, spare).keys(),
                       "the leftovers to end", timeout_s=5, interval_s=0.01)
        except AssertionError:
            pass
    return ended


def _guard(mark: str) -> int:
    """Forks the guard: it waits for this process to end (the end of a pipe
    that only this process holds open) and then ends what is left. The
    guard ignores the keyboard's signals, so that Ctrl-C on a test run by
    hand still finds its leftovers ended."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(write_end)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            while os.read(read_end, 1):
                pass
            _end_marked(mark, {os.getpid()})
        finally:
            os._exit(0)
    os.close(read_end)
    os.set_inheritable(write_end, False)
    return pid


def _watch_for_leftovers():
    """Marks this run and makes sure that nothing it starts outlives it."""
    mark = f"{os.getpid()}-{time.monotonic_ns()}"
    os.environ[RUN_MARK] = mark
    guard = _guard(mark)

    def end_leftovers():
        TmuxTerminal.close_all()
        ended = _end_marked(mark, {os.getpid(), guard})
        if ended:
            names = ", ".join(f"{name} ({pid})" for pid, name in ended.items())
            print(f"ended what the tests left running: {names}", file=sys.stderr)

    atexit.register(end_leftovers)
    # A test run ended from outside ends as at its exit.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: sys.exit(128 + received))


def exit_code(result: unittest.TestResult) -> int:
    """The test file's exit code for CTest: a failure fails it; a file whose
    every test skipped says so (SKIP_CODE), since it tested nothing here."""
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return SKIP_CODE
    return 0


def report_skips(result: unittest.TestResult):
    """Names each skipped test and why, after the summary, where CTest's
    output shows it even when the file passed."""
    if not result.skipped or len(result.skipped) == result.testsRun:
        return
    print(f"skipped {len(result.skipped)} of {result.testsRun}:", file=sys.stderr)
    for test, why in result.skipped:
        print(f"  {test.id()}: {why}", file=sys.stderr)


SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def main(module: dict, paths: dict, flags: dict = None) -> None:
    """A test script's entry: sets the script's globals from its command
    line, then runs unittest with the words left over (test names, -k).

    paths maps an option (without its dashes) to (GLOBAL, place in the build
    tree); the place is its default, in the build directory that ZQ5_BUILD
    names (build/ at the top of the source tree unless told), so that one
    test runs with its name alone:
        python3 tests/e2e/test_headless.py HeadlessSession.test_cursor_position_report
    flags maps an option to the global that becomes True when it is given.
    Every path is made absolute, as the tests change directories.

    --without CLASS (again for more) runs every test of the file but
    CLASS's: CTest runs a slow class as an entry of its own, beside the
    rest, while a class added later is still run by the file's entry."""
    build = os.environ.get("ZQ5_BUILD", os.path.join(SOURCE_DIR, "build"))
    parser = argparse.ArgumentParser()
    for option, (_, place) in paths.items():
        parser.add_argument("--" + option, default=os.path.join(build, place))
    for option in (flags or {}):
        parser.add_argument("--" + option, action="store_true")
    parser.add_argument("--without", action="append", default=[], metavar="CLASS")
    options, rest = parser.parse_known_args()
    for option, (name, _) in paths.items():
        module[name] = os.path.abspath(getattr(options, option.replace("-", "_")))
    for option, name in (flags or {}).items():
        module[name] = getattr(options, option.replace("-", "_"))
    _watch_for_leftovers()
    if options.without:
        result = unittest.TextTestRunner(verbosity=2).run(
            _suite_without(sys.modules[module["__name__"]], set(options.without)))
    else:
        result = unittest.main(module=module["__name__"], argv=[sys.argv[0], *rest],
                               verbosity=2, exit=False).result
    report_skips(result)
    sys.exit(exit_code(result))


def _suite_without(module, classes: set) -> unittest.TestSuite:
    """Every test of module but those of the named classes, which must be
    there: a misspelt name would run everything twice."""
    missing = classes - {name for name, value in vars(module).items() if isinstance(value, type)}
    if missing:
        raise SystemExit(f"--without: no class {', '.join(sorted(missing))} here")

    def kept(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                yield from kept(test)
            elif type(test).__name__ not in classes:
                yield test

    return unittest.TestSuite(kept(unittest.defaultTestLoader.loadTestsFromModule(module)))
