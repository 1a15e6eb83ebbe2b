#!/usr/bin/env python3
"""Figures for the host layer, measured on this machine in one run:

  idle      CPU time of an idle zq5-term over 10 s in a terminal, and of an
            idle picocom on a pty beside it (if picocom is installed)
  latency   delay from a byte written by the host to its glyph written to
            the user's terminal
  repaint   bytes written to the terminal for one full-screen change, for
            one changed cell, against a naive full repaint
  stream    a 200 KB stream at "$FFFF" (115200 bps) shown whole, nothing
            dropped, in the terminal and headless
  cpu       CPU time while a host streams text at the line's own pace
            (11,520 bytes/s at 115200 bps) to zq5-term with its display and,
            at the same time, to picocom on a pty beside it
  capture   the same stream with the capture on: zq5-term --capture=FILE
            beside zq5-term without it and picocom --logfile=FILE, and
            whether each file holds the whole stream

zq5-term's terminal is a pty owned by this script, its COM1 a pty line
(--com1=pty:LINK) that the script writes to as the host.

Usage: host_measure.py --binary build/main/zq5-term
                       [--only idle,latency,repaint,stream,cpu,capture]
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SCREEN_COLUMNS, SCREEN_ROWS = 80, 25
FASTEST = "$FFFF"  # divisor 1: 115200 bps
ENV = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8")


def cpu_seconds(pid: int) -> float:
    """The process's time on a CPU: the scheduler's own count for each of its
    threads, to the nanosecond, where the kernel keeps it; else utime and
    stime, sampled at clock ticks (a hundredth of a second, as coarse as a
    tenth of what a quiet picocom uses in a run)."""
    if os.path.exists(f"/proc/{pid}/schedstat"):
        total = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                    total += int(schedstat.read().split()[0])
            except FileNotFoundError:  # the thread ended meanwhile
                pass
        return total / 1e9
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def thread_times(pid: int) -> dict:
    """Each thread's name, CPU nanoseconds and wake-ups (voluntary context
    switches: each one a wait that ended) by thread id."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                nanos = int(schedstat.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                switches = next(int(line.split()[1]) for line in status
                                if line.startswith("voluntary_ctxt_switches"))
        except (FileNotFoundError, StopIteration):  # the thread ended meanwhile
            continue
        threads[tid] = (name, nanos, switches)
    return threads


def print_thread_times(before: dict, after: dict, seconds: float, who: str):
    """CPU and wake-ups a second of each thread that lived through the window."""
    for tid, (name, nanos, switches) in sorted(after.items()):
        if tid not in before:
            continue
        _, nanos0, switches0 = before[tid]
        print(f"cpu: {who} thread {tid} ({name}): {(nanos - nanos0) / 1e6 / seconds:.2f} ms a "
              f"second, {(switches - switches0) / seconds:.0f} wake-ups a second")


# Every process this script starts, each the leader of a process group of
# its own, so that whatever it started in turn ends with it. Whatever way the
# script ends (a figure that fails, Ctrl-C, TERM), none is left behind.
CHILDREN = set()


def started(pid: int) -> int:
    CHILDREN.add(pid)
    return pid


def reap(pid: int, grace_s: float = 5) -> int:
    """Waits for a child, TERM then KILL to its group if it does not end;
    its exit code."""
    deadline = time.monotonic() + grace_s
    signals = [signal.SIGTERM, signal.SIGKILL]
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:  # reaped already (subprocess does it)
            CHILDREN.discard(pid)
            return None
        if done == pid:
            CHILDREN.discard(pid)
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            if not signals:
                signals = [signal.SIGKILL]
            try:
                os.killpg(pid, signals.pop(0))
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + grace_s
        time.sleep(0.02)


def end_children():
    for pid in list(CHILDREN):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in list(CHILDREN):
        reap(pid, grace_s=2)


def measure_each(names, default_seconds: float, measure):
    """The command line of a bench that measures each of names in turn
    (--only picks some): measure(name, binary, seconds) for each, and every
    child it started ended however the run ends."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=default_seconds)
    parser.add_argument("--only", default=",".join(names))
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    try:
        for name in options.only.split(","):
            measure(name, binary, options.seconds)
    finally:
        end_children()


def spawn(argv, **kwargs) -> subprocess.Popen:
    process = subprocess.Popen(argv, start_new_session=True, **kwargs)
    started(process.pid)
    return process


def end(process: subprocess.Popen):
    if process.poll() is not None:
        CHILDREN.discard(process.pid)
        return
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    reap(process.pid)


def fork_in_pty(argv, columns=100, rows=30):
    """argv in a new pty of ours (a session of its own); its pid and the master."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
            os.execvpe(argv[0], argv, ENV)
        finally:
            os._exit(127)
    return started(pid), master


class PtyProgram:
    """A program in a pty of ours, whose output a thread reads (and hands to
    _took) and whose line the host writes to."""

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self._took(data)

    def host_sends(self, data: bytes):
        view = memoryview(data)
        while view:
            view = view[os.write(self.line, view):]


class Terminal(PtyProgram):
    """zq5-term running in a pty of ours, with a pty line as COM1."""

    def __init__(self, binary: str, speed: str, link: str, options=()):
        self.output = bytearray()
        self.stamps = []  # (time, length of output after the read)
        self.lock = threading.Lock()
        self.pid, self.master = fork_in_pty([binary, *options, speed, "1", f"--com1=pty:{link}"])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 10
        while not os.path.islink(link) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.line = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.line)
        self.wait_quiet()

    def _took(self, data: bytes):
        with self.lock:
            self.output += data
            self.stamps.append((time.monotonic(), len(self.output)))

    def size(self) -> int:
        with self.lock:
            return len(self.output)

    def wait_quiet(self, quiet_s=0.3, limit_s=60):
        deadline = time.monotonic() + limit_s
        last = -1
        while time.monotonic() < deadline:
            now = self.size()
            if now == last:
                return
            last = now
            time.sleep(quiet_s)

    def wait_for(self, needle: bytes, start: int, limit_s=60):
        """The time of the read that brought needle (after offset start)."""
        deadline = time.monotonic() + limit_s
        searched = start
        while time.monotonic() < deadline:
            with self.lock:
                at = self.output.find(needle, searched)
                if at >= 0:
                    end = at + len(needle)
                    for stamp, length in reversed(self.stamps):
                        if length < end:
                            break
                        found = stamp
                    return found
                searched = max(start, len(self.output) - len(needle))
            time.sleep(0.0005)
        return None

    def finish(self) -> int:
        os.write(self.master, b"\x1b")  # Escape
        code = reap(self.pid, grace_s=10)
        os.close(self.line)
        self.reader.join(2)
        return code


class Picocom(PtyProgram):
    """picocom in a pty of ours, on one end of a socat pair of ptys; the host
    writes to the other end, as it writes to zq5-term's pty line."""

    def __init__(self, work: str, baud: int, options=()):
        a, b = os.path.join(work, "ptyA"), os.path.join(work, "ptyB")
        self.socat = spawn(["socat", f"pty,link={a},raw,echo=0", f"pty,link={b},raw,echo=0"])
        deadline = time.monotonic() + 10
        while not (os.path.exists(a) and os.path.exists(b)) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.pid, self.master = fork_in_pty(["picocom", "-q", "-b", str(baud), *options, a])
        self.received = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.line = os.open(b, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.line)

    def _took(self, data: bytes):
        self.received += len(data)

    def finish(self):
        os.kill(self.pid, signal.SIGTERM)
        reap(self.pid)
        os.close(self.line)
        end(self.socat)
        self.reader.join(2)


def measure_idle(binary: str, seconds: float):
    work = tempfile.mkdtemp()
    terminal = Terminal(binary, "2400", os.path.join(work, "com1"))
    picocom = Picocom(work, 2400) if have_picocom() else None
    time.sleep(2)
    ours0 = cpu_seconds(terminal.pid)
    theirs0 = cpu_seconds(picocom.pid) if picocom else 0.0
    time.sleep(seconds)
    ours = cpu_seconds(terminal.pid) - ours0
    print(f"idle: zq5-term used {ours:.2f} s of CPU in {seconds:.0f} s "
          f"({100 * ours / seconds:.2f} % of one core)")
    if picocom:
        theirs = cpu_seconds(picocom.pid) - theirs0
        print(f"idle: picocom  used {theirs:.2f} s of CPU in {seconds:.0f} s "
              f"({100 * theirs / seconds:.2f} % of one core)")
        picocom.finish()
    terminal.finish()
    shutil.rmtree(work, ignore_errors=True)


def have_picocom() -> bool:
    return shutil.which("picocom") is not None and shutil.which("socat") is not None


LINE_RATE = 11520  # bytes a second at 115200 bps, 10 bits a character


def paced_sender(send, data: bytes, rate: int, tick_s: float = 0.005):
    """A thread that sends data at rate bytes a second, a little every tick,
    as a host on a line of that speed would."""
    def run():
        start = time.monotonic()
        sent = 0
        while sent < len(data):
            due = min(len(data), int((time.monotonic() - start) * rate))
            if due > sent:
                try:
                    send(data[sent:due])
                except OSError:  # the line went away: the run is ending
                    return
                sent = due
            time.sleep(tick_s)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def measure_stream_cpu(binary: str, seconds: float):
    """zq5-term with its display, zq5-term headless (what the display adds is
    the difference) and picocom beside them, each sent the same text at the
    line's pace at the same time; CPU over the same window."""
    work = tempfile.mkdtemp()
    terminal = Terminal(binary, FASTEST, os.path.join(work, "com1"))
    headless = Terminal(binary, FASTEST, os.path.join(work, "com1-headless"), ["--headless"])
    picocom = Picocom(work, 115200) if have_picocom() else None
    time.sleep(1)
    data = stream_bytes(int(LINE_RATE * (seconds + 2)) // 80 * 80)
    start = terminal.size()
    senders = [paced_sender(terminal.host_sends, data + b"END", LINE_RATE),
               paced_sender(headless.host_sends, data, LINE_RATE)]
    if picocom:
        senders.append(paced_sender(picocom.host_sends, data, LINE_RATE))
    time.sleep(1)  # past the start
    ours0 = cpu_seconds(terminal.pid)
    threads0 = thread_times(terminal.pid)
    picocom_threads0 = thread_times(picocom.pid) if picocom else {}
    headless0 = cpu_seconds(headless.pid)
    theirs0 = cpu_seconds(picocom.pid) if picocom else 0.0
    time.sleep(seconds)
    ours = cpu_seconds(terminal.pid) - ours0
    print_thread_times(threads0, thread_times(terminal.pid), seconds, "zq5-term")
    if picocom:
        print_thread_times(picocom_threads0, thread_times(picocom.pid), seconds, "picocom")
    without_display = cpu_seconds(headless.pid) - headless0
    theirs = cpu_seconds(picocom.pid) - theirs0 if picocom else 0.0
    for sender in senders:
        sender.join()
    last_sent = time.monotonic()
    shown = terminal.wait_for(b"END", start, limit_s=30)
    lag_text = (f"the last byte shown {1000 * max(shown - last_sent, 0):.0f} ms after it was sent"
                if shown else "the end of the stream NOT SHOWN")
    print(f"cpu: {LINE_RATE} bytes/s at {FASTEST} for {seconds:.0f} s: zq5-term (display) "
          f"{ours:.2f} s of CPU ({100 * ours / seconds:.1f} % of one core), {lag_text}")
    print(f"cpu: zq5-term headless beside it {without_display:.2f} s "
          f"({100 * without_display / seconds:.1f} % of one core)")
    if picocom:
        print(f"cpu: picocom beside it {theirs:.2f} s ({100 * theirs / seconds:.1f} % of one core), "
              f"received {picocom.received} bytes; zq5-term / picocom = "
              f"{ours / max(theirs, 1 / CLOCK_TICKS):.2f}"
              f"{'' if theirs > 0 else ' (picocom under one clock tick)'}")
        picocom.finish()
    headless.finish()
    terminal.finish()
    shutil.rmtree(work, ignore_errors=True)


def measure_latency(binary: str, samples: int = 40):
    work = tempfile.mkdtemp()
    terminal = Terminal(binary, FASTEST, os.path.join(work, "com1"))
    delays = []
    for i in range(samples):
        code = 0x80 + (i % 32)  # glyphs outside ASCII cannot hide in escape sequences
        glyph = bytes([code]).decode("cp437").encode("utf-8")
        start = terminal.size()
        sent = time.monotonic()
        terminal.host_sends(bytes([code]))
        shown = terminal.wait_for(glyph, start, limit_s=5)
        if shown is not None:
            delays.append((shown - sent) * 1000)
        time.sleep(0.05 + (i % 7) * 0.003)  # not in step with the frame clock
    terminal.finish()
    shutil.rmtree(work, ignore_errors=True)
    delays.sort()
    print(f"latency: host byte to glyph on the terminal, {len(delays)} samples: "
          f"median {statistics.median(delays):.1f} ms, "
          f"90th percentile {delays[int(len(delays) * 0.9) - 1]:.1f} ms, max {delays[-1]:.1f} ms "
          f"(one frame is 16.7 ms)")


def naive_repaint_bytes(rows):
    """A full repaint as a terminal program that redraws everything would
    send it: clear, then per row a cursor move, per cell the colours and the
    glyph."""
    total = len(b"\x1b[H\x1b[2J")
    for number, row in enumerate(rows, 1):
        total += len(f"\x1b[{number};1H".encode())
        for character, fg, bg in row:
            total += len(f"\x1b[0;38;5;{fg};48;5;{bg}m".encode()) + len(character.encode("utf-8"))
    return total


def measure_repaint(binary: str):
    work = tempfile.mkdtemp()
    terminal = Terminal(binary, FASTEST, os.path.join(work, "com1"))
    rows = SCREEN_ROWS - 1  # the last row stays for the cursor, so nothing scrolls

    def full_screen(letter: str, colour: int) -> bytes:
        return b"\x1b[H" + f"\x1b[1;{30 + colour}m".encode() + letter.encode() * (80 * rows)

    terminal.host_sends(full_screen("A", 2))
    terminal.wait_quiet()
    before = terminal.size()
    terminal.host_sends(full_screen("B", 3))
    terminal.wait_quiet()
    full_change = terminal.size() - before
    before = terminal.size()
    terminal.host_sends(b"\x1b[12;40HZ")
    terminal.wait_quiet()
    one_cell = terminal.size() - before
    terminal.finish()
    shutil.rmtree(work, ignore_errors=True)
    naive = naive_repaint_bytes([[("B", 87, 16)] * 80] * SCREEN_ROWS)
    print(f"repaint: full-screen change {full_change} bytes to the terminal; one changed cell "
          f"{one_cell} bytes; a naive full repaint {naive} bytes "
          f"({naive / max(full_change, 1):.1f} times more)")


PATTERN = bytes(range(0x21, 0x7F))  # 94 printable characters, no blank


def stream_bytes(total: int) -> bytes:
    return (PATTERN * (total // len(PATTERN) + 1))[:total]


def expected_last_rows(total: int, rows: int):
    data = stream_bytes(total).decode()
    return [data[i:i + 80] for i in range(total - rows * 80, total, 80)]


STREAM_BYTES = int(os.environ.get("ZQ5_STREAM_KB", "200")) * 1024  # whole 80-column rows


def check_rows(text_rows, total):
    # The last full rows of the stream sit just above "END".
    end_row = max(i for i, row in enumerate(text_rows) if row.startswith("END"))
    got = text_rows[end_row - 20:end_row]
    return got == expected_last_rows(total, 20)


def measure_stream_interactive(binary: str):
    work = tempfile.mkdtemp()
    terminal = Terminal(binary, FASTEST, os.path.join(work, "com1"))
    start = terminal.size()
    sent = time.monotonic()
    terminal.host_sends(stream_bytes(STREAM_BYTES) + b"END")
    shown = terminal.wait_for(b"END", start, limit_s=120)
    elapsed = (shown or time.monotonic()) - sent
    terminal.wait_quiet()
    code = terminal.finish()
    after_display = terminal.output.rsplit(b"\x1b[?1049l", 1)[-1].decode("utf-8", "replace")
    after_display = after_display.replace("\r", "")
    text_rows = [re.sub(r"\x1b\[[0-9;]*m", "", row) for row in after_display.split("\n")]
    whole = check_rows(text_rows, STREAM_BYTES)
    shutil.rmtree(work, ignore_errors=True)
    print(f"stream (terminal): {STREAM_BYTES} bytes at {FASTEST} shown in {elapsed:.1f} s "
          f"({STREAM_BYTES / elapsed:.0f} bytes/s; the line's pace is 11520), "
          f"{'whole, nothing dropped' if whole else 'NOT WHOLE'}, exit code {code}")
    return whole


def measure_stream_headless(binary: str):
    """The feeder asks for the cursor position after the stream: the reply
    comes back only once the terminal has taken every byte before it."""
    work = tempfile.mkdtemp()
    feeder = os.path.join(work, "feed.py")
    marker = os.path.join(work, "done")
    with open(feeder, "w") as script:
        script.write("import os, time\n"
                     f"data = (bytes(range(0x21, 0x7F)) * {STREAM_BYTES // 94 + 1})[:{STREAM_BYTES}]\n"
                     "start = time.monotonic()\n"
                     "view = memoryview(data + b'END\\x1b[6n')\n"
                     "while view: view = view[os.write(1, view):]\n"
                     "reply = b''\n"
                     "while not reply.endswith(b'R'): reply += os.read(0, 1)\n"
                     f"open({marker!r}, 'w').write(str(time.monotonic() - start))\n"
                     "while os.read(0, 4096): pass\n")  # until the line closes
    process = spawn([binary, "--headless", f"--com1=exec:{sys.executable} {feeder}", FASTEST, "1"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    deadline = time.monotonic() + 300
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(0.1)
    with open(marker) as done:
        elapsed = float(done.read() or "nan")
    out, _ = process.communicate(b"\x1b", timeout=60)
    end(process)
    text_rows = out.decode("utf-8", "replace").split("\n")
    whole = check_rows(text_rows, STREAM_BYTES)
    shutil.rmtree(work, ignore_errors=True)
    print(f"stream (headless): {STREAM_BYTES} bytes at {FASTEST} taken in {elapsed:.1f} s "
          f"({STREAM_BYTES / elapsed:.0f} bytes/s), "
          f"{'whole, nothing dropped' if whole else 'NOT WHOLE'}, exit code {process.returncode}")
    return whole


def file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def measure_capture_cpu(binary: str, seconds: float):
    """zq5-term with its display and --capture, the same without it (what
    the capture adds is the difference), and picocom --logfile beside them,
    each sent the same text at the line's pace at the same time."""
    work = tempfile.mkdtemp()
    ours_file, theirs_file = os.path.join(work, "zq5.ans"), os.path.join(work, "picocom.log")
    capturing = Terminal(binary, FASTEST, os.path.join(work, "com1"), [f"--capture={ours_file}"])
    plain = Terminal(binary, FASTEST, os.path.join(work, "com1-plain"))
    picocom = (Picocom(work, 115200, ["--logfile", theirs_file]) if have_picocom() else None)
    time.sleep(1)
    data = stream_bytes(int(LINE_RATE * (seconds + 2)) // 80 * 80)
    programs = [capturing, plain] + ([picocom] if picocom else [])
    senders = [paced_sender(program.host_sends, data, LINE_RATE) for program in programs]
    time.sleep(1)  # past the start
    before = [cpu_seconds(program.pid) for program in programs]
    time.sleep(seconds)
    used = [cpu_seconds(program.pid) - start for program, start in zip(programs, before)]
    for sender in senders:
        sender.join()
    for path in [ours_file] + ([theirs_file] if picocom else []):
        give_up = time.monotonic() + 30
        while file_size(path) < len(data) and time.monotonic() < give_up:
            time.sleep(0.05)
    whole = file_size(ours_file) == len(data)
    print(f"capture: {LINE_RATE} bytes/s at {FASTEST} for {seconds:.0f} s: zq5-term --capture "
          f"{used[0]:.2f} s of CPU ({100 * used[0] / seconds:.1f} % of one core), the file "
          f"{'whole' if whole else 'NOT WHOLE'} ({file_size(ours_file)} of {len(data)} bytes)")
    print(f"capture: zq5-term without it beside it {used[1]:.2f} s "
          f"({100 * used[1] / seconds:.1f} % of one core)")
    if picocom:
        theirs = used[2]
        print(f"capture: picocom --logfile beside it {theirs:.2f} s "
              f"({100 * theirs / seconds:.1f} % of one core), its log {file_size(theirs_file)} "
              f"bytes; zq5-term --capture / picocom --logfile = "
              f"{used[0] / max(theirs, 1 / CLOCK_TICKS):.2f}")
        picocom.finish()
    plain.finish()
    capturing.finish()
    shutil.rmtree(work, ignore_errors=True)
    return whole


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--only", default="idle,latency,repaint,stream,cpu,capture")
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--cpu-seconds", type=float, default=10)
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    chosen = options.only.split(",")
    if "idle" in chosen:
        measure_idle(binary, options.idle_seconds)
    if "latency" in chosen:
        measure_latency(binary)
    if "repaint" in chosen:
        measure_repaint(binary)
    whole = True
    if "stream" in chosen:
        whole = measure_stream_interactive(binary) and whole
        whole = measure_stream_headless(binary) and whole
    if "cpu" in chosen:
        measure_stream_cpu(binary, options.cpu_seconds)
    if "capture" in chosen:
        whole = measure_capture_cpu(binary, options.cpu_seconds) and whole
    # A stream that lost bytes is a fault, not a figure.
    return 0 if whole else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    try:
        status = main()
    finally:
        end_children()
    sys.exit(status)
