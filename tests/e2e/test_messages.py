#!/usr/bin/env python3
"""End-to-end tests of what the programs tell a user who got something
wrong: a bad port, line or option, a file missing from the program's
directory, the kernel's console as a default line; --help and --version
on every program; zq5-gfx show into a pipe and into a terminal."""
import os
import pty
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = None
GFX = None
TRANSFER = None
DEMO_HOST = None
STOCK_LIBRARY = None
TIMEOUT_S = 20
ESCAPE = b"\x1b"
EXIT_INSTALL_FAILED = 99
EXIT_BAD_OPTION = 2


def run(command, keys=b"", cwd=None):
    """(exit code, stdout, stderr) of a program that reads keys."""
    done = subprocess.run(command, input=keys, capture_output=True, timeout=TIMEOUT_S, cwd=cwd)
    return done.returncode, done.stdout.decode("utf-8", "replace"), \
        done.stderr.decode("utf-8", "replace")


class HelpAndVersion(unittest.TestCase):
    def test_every_program_has_help_and_version_that_exit_zero(self):
        programs = {"zq5-term": BINARY, "zq5-gfx": GFX, "zq5scr": TRANSFER,
                    "zq5-demo-host": DEMO_HOST}
        for name, path in programs.items():
            with self.subTest(program=name, option="--version"):
                code, out, err = run([path, "--version"])
                self.assertEqual((code, err), (0, ""))
                self.assertRegex(out, rf"^{name} [0-9]+\.[0-9]+\n$")
            with self.subTest(program=name, option="--help"):
                code, out, err = run([path, "--help"])
                self.assertEqual((code, err), (0, ""))
                self.assertIn("--version", out)

    def test_a_wrong_command_line_still_exits_two(self):
        for command in ([TRANSFER, "PORT", "9", "RX", "X.GFX"], [DEMO_HOST, "--bogus"]):
            with self.subTest(command=command[1:]):
                code, out, err = run(command)
                self.assertEqual(code, EXIT_BAD_OPTION)
                self.assertIn("usage", err)


class BadCommandLines(unittest.TestCase):
    def test_port_out_of_one_to_four_is_explained_after_the_screen(self):
        for port, reads_as in (("0", "0"), ("5", "5"), ("x", "0")):
            with self.subTest(port=port):
                code, out, err = run([BINARY, "--headless", "--com1=none", "2400", port])
                self.assertEqual(code, EXIT_INSTALL_FAILED)
                self.assertIn("Com_Install Error: 1", out, "the screen text stays")
                self.assertIn(f'the port must be 1 to 4 (comport "{port}" reads as {reads_as})', err)

    def test_bad_lines_and_options_are_refused_with_the_reason(self):
        cases = [
            (["--com1=tcp:127.0.0.1:99999"], "port 99999 is out of range (1 to 65535)"),
            (["--com1=telnet:127.0.0.1:0"], "port 0 is out of range"),
            (["--com1=bogus:thing"], 'no line kind "bogus" exists (the kinds are telnet:'),
            (["--com1=none", "--com1=tcp:127.0.0.1:23"],
             "COM1 is given two lines (--com1=none and --com1=tcp:127.0.0.1:23); give it one"),
            (["--com1=none", "--dial=demo"], "--dial and --listen need a modem line (--comN=modem)"),
        ]
        for options, reason in cases:
            with self.subTest(options=options):
                code, out, err = run([BINARY, "--headless", *options, "2400", "1"])
                self.assertEqual(code, EXIT_BAD_OPTION, err)
                self.assertIn(reason, err)
                self.assertEqual(out, "", "refused before the program starts")


class MissingFiles(unittest.TestCase):
    """A board that asks about the library and then only listens: its log
    shows the program's answer."""

    def call(self, work: str, keys: bytes):
        log = os.path.join(work, "board.log")
        board = f"exec:printf '\\022'; exec cat > {shlex.quote(log)}"
        process = subprocess.Popen([BINARY, "--headless", f"--dir={work}", f"--com1={board}",
                                    "2400", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            answer = e2e_support.wait_until(lambda: e2e_support.read_text(log).encode(),
                                            "the program's answer")
            if keys:
                process.stdin.write(keys)
                process.stdin.flush()
        except BaseException:
            process.kill()
            raise
        return (answer, *e2e_support.end_process(process, TIMEOUT_S))

    def test_no_transfer_program_names_it_and_the_directory(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copy2(STOCK_LIBRARY, work)  # keeps its date: the stock library
            answer, code, out, err = self.call(work, b"")
        self.assertEqual(answer, b"\x01")
        self.assertIn("Errorcode = 2", out)
        self.assertIn(f"zq5-term: ZQ5SCR.EXE is not in {os.path.realpath(work)}, "
                      "the program's directory", err)
        self.assertNotIn("ZQ5TERM.GFX", err)

    def test_no_library_names_it_and_the_directory(self):
        with tempfile.TemporaryDirectory() as work:
            answer, code, out, err = self.call(work, ESCAPE)
        self.assertEqual(answer, b"\x02")
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count("ZQ5TERM.GFX is not in"), 1, err)
        self.assertIn(f"ZQ5TERM.GFX is not in {os.path.realpath(work)}", err)


class DefaultLine(unittest.TestCase):
    def test_the_kernels_console_is_not_taken_by_default(self):
        try:
            with open("/sys/class/tty/console/active") as active:
                consoles = active.read().split()
        except OSError:
            consoles = []
        if "ttyS0" not in consoles:
            self.skipTest("ttyS0 is not the kernel's console here")
        code, out, err = run([BINARY, "--headless", "2400", "1"])
        self.assertEqual(code, EXIT_INSTALL_FAILED)
        self.assertIn("Com_Install Error: 2", out)
        self.assertIn("COM1 (/dev/ttyS0): the kernel's console (/sys/class/tty/console/active), "
                      "not taken by default", err)


class GfxShow(unittest.TestCase):
    def test_colour_codes_go_to_a_terminal_only(self):
        code, out, err = run([GFX, "show", STOCK_LIBRARY, "A"])
        self.assertEqual(code, 0, err)
        self.assertNotIn("\x1b", out)
        self.assertIn("A at row", out)
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen([GFX, "show", STOCK_LIBRARY, "A"], stdout=slave)
            os.close(slave)
            drawn = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the tool has closed its side
                    break
                if not chunk:
                    break
                drawn += chunk
            self.assertEqual(process.wait(timeout=TIMEOUT_S), 0)
        finally:
            os.close(master)
        self.assertIn(b"\x1b[0;38;5;", drawn)


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "gfx": ("GFX", "tools/zq5-gfx"),
        "transfer": ("TRANSFER", "transfer/zq5scr"),
        "demo-host": ("DEMO_HOST", "tools/demo-host/zq5-demo-host"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
    })
