"""simd-bugreport as a process: usage, the processor report, the opcode test and source files."""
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


def run(*args, env=None):
    p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env, timeout=120)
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
        self.assertEqual(lines[0], "Orc 0.4.42 - integrated testing tool")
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

    def test_verbose_is_an_option_not_a_file(self):
        path = self.write("progs.orc", PROGRAMS)
        status, out = run(path, "--verbose")
        self.assertEqual(status, 0)
        self.assertIn("Parsing %s" % path, out)


if __name__ == "__main__":
    unittest.main()
