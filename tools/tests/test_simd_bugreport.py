"""simd-bugreport as a process: usage, the processor report, the opcode test and source files."""
import ctypes
import ctypes.util
import os
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("SIMD_BUGREPORT", "simd-bugreport")

USAGE = (
    "Usage:\n  simd-bugreport [file.orc]\n\nOptions:\n"
    "  --help                    Show help options\n"
    "  --verbose                 Increase debugging messages\n\n"
    "Environment Variables:\n"
    "  ORC_DEBUG=<LEVEL>         Set debugging level\n"
    "  ORC_CODE=[KEYWORDS,...]   Modify code generation\n"
    "    General keywords:\n"
    "      backup     Always use backup function\n"
    "      debug      Generate debuggable code (useful for backtraces on i386)\n"
    "    SSE keywords:\n"
    "      -sse2      Disable SSE2\n      -sse3      Disable SSE3\n      -ssse3     Disable SSEE3\n"
    "      -sse41     Disable SSE4.1\n      -sse42     Disable SSE4.2\n      -sse4a     Disable SSE4a\n"
    "      -sse5      Disable SSE5\n      -avx2      Disable AVX2\n\n")

PROGRAMS = """
.function add_bytes
.dest 1 d1
.source 1 s1
.source 1 s2
addb d1, s1, s2

.function shift_words
.dest 2 d1
.source 2 s1
shlw d1, s1, 2
"""



def orc_version():
    """The version of the Orc library this machine has, asked of the library itself."""
    lib = ctypes.CDLL(ctypes.util.find_library("orc-0.4") or "liborc-0.4.so.0")
    lib.orc_version_string.restype = ctypes.c_char_p
    return lib.orc_version_string().decode()


def run(*args, env=None, timeout=120):
    p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env, timeout=timeout,
                       errors="replace")
    return p.returncode, p.stdout


class SimdBugreport(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def check_report(self, out):
        lines = out.split("\n")
        self.assertEqual(lines[0], "Orc %s - integrated testing tool" % orc_version())
        prefixes = ["Active backend: ", "L1 cache: ", "L2 cache: ", "L3 cache: ",
                    "Family/Model/Stepping: ", "CPU name: ", "Compiler options: "]
        for line, prefix in zip(lines[1:8], prefixes):
            self.assertTrue(line.startswith(prefix), (line, prefix))
        self.assertRegex(lines[5], r"^Family/Model/Stepping: \d+/\d+/\d+$")
        return lines[8:]

    def test_help_anywhere_prints_usage_only(self):
        for args in (["--help"], ["x.orc", "--help"], ["--help", "missing.orc"]):
            self.assertEqual(run(*args), (0, USAGE), args)

    def test_opcode_test_on_this_processor(self):
        status, out = run()
        rest = self.check_report(out)
        self.assertEqual(rest[0], "Opcode test:")
        self.assertEqual((status, rest[-2:]), (0, ["No errors detected.", ""]), out[-2000:])
        # The generated code path and the backup path agree alike.
        status, out = run(env=dict(os.environ, ORC_CODE="backup"))
        self.assertEqual(status, 0, out[-2000:])

    def test_source_file_programs_are_compared(self):
        path = self.write("progs.orc", PROGRAMS)
        status, out = run(path)
        rest = self.check_report(out)
        self.assertEqual(rest, ["Parsing %s" % path, "No errors detected.", ""])
        self.assertEqual(status, 0)

    def test_only_the_last_file_and_empty_files(self):
        empty = self.write("empty.orc", "")
        status, out = run(os.path.join(self.tmp.name, "absent.orc"), empty)
        self.assertEqual(status, 0)
        self.assertEqual(self.check_report(out), ["Parsing %s" % empty, "No errors detected.", ""])

    def test_unreadable_file(self):
        missing = os.path.join(self.tmp.name, "absent.orc")
        status, out = run(missing)
        self.assertEqual(status, 1)
        self.assertEqual(self.check_report(out), ["simd-bugreport: could not read file %s" % missing, ""])

    def test_bad_input_is_an_error_without_a_crash_or_a_wait(self):
        fifo = os.path.join(self.tmp.name, "pipe.orc")
        os.mkfifo(fifo)
        unknown = self.write("unknown.orc", ".function f\n.dest 1 d1\n.source 1 s1\nfrobb d1, s1\n")
        noise = os.path.join(self.tmp.name, "noise.orc")
        with open(noise, "wb") as f:
            f.write(bytes(range(256)) * 4)
        garbage = self.write("garbage.orc", "\x01\x02 this is not orc \x7f\n")
        cases = [
            (self.tmp.name, ["simd-bugreport: could not read file %s" % self.tmp.name]),
            (fifo, ["simd-bugreport: could not read file %s" % fifo]),
            (unknown, ["Parsing %s" % unknown, "simd-bugreport: could not parse file %s:" % unknown,
                       "In function f:", "error: line 4: unknown opcode: frobb"]),
            (noise, ["Parsing %s" % noise, "simd-bugreport: %s is not Orc source: it holds a zero byte" % noise]),
            (garbage, ["Parsing %s" % garbage, "simd-bugreport: could not parse file %s:" % garbage]),
        ]
        for path, expected in cases:
            with self.subTest(path=os.path.basename(path)):
                status, out = run(path, timeout=20)
                rest = self.check_report(out)
                self.assertEqual(status, 1, out)
                self.assertEqual(rest[:len(expected)], expected, out)
                self.assertNotIn("No errors detected.", out)

    def test_verbose_is_an_option_not_a_file(self):
        path = self.write("progs.orc", PROGRAMS)
        status, out = run(path, "--verbose")
        self.assertEqual(status, 0)
        self.assertIn("Parsing %s" % path, out)


if __name__ == "__main__":
    unittest.main()
