"""What the end-to-end tests share: waiting for a condition that another
process brings about, reading what a program wrote to a file, and tmux on a
server of the test's own."""
import signal
import subprocess
import time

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


def read_text(path: str) -> str:
    try:
        with open(path) as file:
            return file.read().strip()
    except FileNotFoundError:
        return ""


def tmux(socket: str, *args: str) -> str:
    return subprocess.run(["tmux", "-L", socket, *args], check=True, capture_output=True,
                          text=True).stdout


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
