"""mrw-typefind-1.0 as a process: media types of real files, directory walks, failures, usage."""
import os
import struct
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("MRW_TYPEFIND", "mrw-typefind-1.0")


def run(*args, cwd=None, env=None):
    p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=60)
    return p.returncode, p.stdout, p.stderr


def wav(channels, rate):
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", 4) + b"\0" * 4
    return b"RIFF" + struct.pack("<I", len(body)) + body


def png(width, height):
    ihdr = struct.pack(">II", width, height) + bytes([8, 6, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + b"\0\0\0\0"


# (file name, bytes, expected caps text)
SAMPLES = [
    ("tone.wav", wav(2, 44100), "audio/x-wav, channels=(int)2, rate=(int)44100"),
    ("mono.wav", wav(1, 8000), "audio/x-wav, channels=(int)1, rate=(int)8000"),
    ("clip.avi", b"RIFF\x10\0\0\0AVI LIST" + b"\0" * 8, "video/x-msvideo"),
    ("song.ogg", b"OggS\0\2" + b"\0" * 40, "application/ogg"),
    ("song.flac", b"fLaC\0\0\0\x22" + b"\0" * 34, "audio/x-flac"),
    ("icon.png", png(16, 32), "image/png, width=(int)16, height=(int)32"),
    ("photo.jpg", b"\xff\xd8\xff\xe0\0\x10JFIF\0" + b"\0" * 20, "image/jpeg"),
    ("anim.gif", b"GIF89a\x01\0\x01\0" + b"\0" * 10, "image/gif"),
    ("doc.xml", b"<?xml version=\"1.0\"?><a/>\n", "application/xml"),
    ("notes.txt", "plain words, ünïcode and\ttabs\n".encode(), "text/plain"),
]


class TypeFinder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, data):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_each_format_is_named_with_its_caps(self):
        for name, data, caps in SAMPLES:
            with self.subTest(name=name):
                path = self.write(name, data)
                rc, out, err = run(path)
                self.assertEqual((rc, out, err), (0, f"{path} - {caps}\n", ""))

    def test_names_are_handled_in_command_line_order_with_options_mixed_in(self):
        a = self.write("a.wav", wav(2, 48000))
        b = self.write("b.png", png(1, 1))
        rc, out, _ = run(b, "--mrw-debug-level=0", a)
        self.assertEqual(rc, 0)
        self.assertEqual(out.splitlines(), [f"{b} - image/png, width=(int)1, height=(int)1",
                                            f"{a} - audio/x-wav, channels=(int)2, rate=(int)48000"])

    def test_directory_gives_one_line_per_file_below_it(self):
        self.write("top.ogg", b"OggS" + b"\0" * 10)
        self.write("d1/mid.txt", b"text\n")
        self.write("d1/d2/deep.gif", b"GIF87a" + b"\0" * 10)
        os.makedirs(os.path.join(self.dir, "d1", "emptydir"))
        rc, out, err = run(self.dir)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "")
        self.assertEqual(sorted(out.splitlines()), sorted([
            f"{self.dir}/top.ogg - application/ogg",
            f"{self.dir}/d1/mid.txt - text/plain",
            f"{self.dir}/d1/d2/deep.gif - image/gif",
        ]))

    def test_directory_link_loop_ends(self):
        self.write("d/x.txt", b"x\n")
        os.symlink("..", os.path.join(self.dir, "d", "up"))
        rc, out, _ = run(self.dir)
        self.assertEqual(rc, 0)
        self.assertEqual(out, f"{self.dir}/d/x.txt - text/plain\n")

    def test_failures_go_to_stderr_and_the_status_stays_zero(self):
        cases = [
            ("missing", None, "Could not open file \"{p}\" for reading: No such file or directory"),
            ("empty", b"", "Stream contains no data."),
            ("noise.bin", bytes(range(256)) * 4, "Could not determine type of stream."),
            ("bad-utf8.txt", b"abc\xff\xfe\xfd\xfc def", "Could not determine type of stream."),
        ]
        for name, data, message in cases:
            with self.subTest(name=name):
                path = os.path.join(self.dir, name)
                if data is not None:
                    self.write(name, data)
                rc, out, err = run(path)
                self.assertEqual((rc, out), (0, ""))
                self.assertEqual(err, f"{path} - FAILED: {message.format(p=path)}\n")

    def test_a_failure_does_not_stop_the_files_after_it(self):
        good = self.write("good.flac", b"fLaC" + b"\0" * 10)
        rc, out, err = run(os.path.join(self.dir, "missing"), good)
        self.assertEqual(rc, 0)
        self.assertEqual(out, f"{good} - audio/x-flac\n")
        self.assertIn("missing - FAILED: ", err)

    def test_fifo_and_other_special_files_fail_without_waiting(self):
        fifo = os.path.join(self.dir, "pipe")
        os.mkfifo(fifo)
        rc, out, err = run(fifo)
        self.assertEqual((rc, out), (0, ""))
        self.assertEqual(err, f"{fifo} - FAILED: \"{fifo}\" is not a regular file.\n")

    def test_type_finders_of_plugin_files_take_part(self):
        plugins = os.environ.get("MRW_SAMPLE_PLUGIN_DIR")
        if not plugins:
            self.skipTest("no sample plugin directory given")
        path = self.write("x.smp", b"SAMPLE and more")
        rc, out, _ = run(path, env=dict(os.environ, MRW_PLUGIN_PATH=plugins))
        self.assertEqual((rc, out), (0, f"{path} - audio/x-sample\n"))
        rc, out, _ = run(path, env=dict(os.environ, MRW_PLUGIN_PATH=""))
        self.assertEqual(out, f"{path} - text/plain\n")

    def test_unreadable_file_fails_cleanly(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every file")
        path = self.write("secret.wav", wav(1, 8000))
        os.chmod(path, 0)
        rc, _, err = run(path)
        self.assertEqual(rc, 0)
        self.assertIn("Permission denied", err)

    def test_debug_log_names_the_file_only_at_debug_level(self):
        path = self.write("a.txt", b"a\n")
        env = dict(os.environ, MRW_DEBUG="5")
        _, _, err = run(path, env=env)
        self.assertIn(f"Starting typefinding for {path}", err)
        env["MRW_DEBUG"] = "4"
        _, _, err = run(path, env=env)
        self.assertNotIn("Starting typefinding", err)

    def test_usage_errors_and_version(self):
        self.assertEqual(run(), (1, "Please give one or more filenames to mrw-typefind-1.0\n\n", ""))
        rc, out, _ = run("--no-such-option")
        self.assertEqual((rc, out), (1, "Error initializing: Unknown option --no-such-option\n"))
        rc, out, _ = run("--mrw-debug-level=loud", "x")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("Error initializing: "), out)
        rc, out, _ = run("--version", "ignored")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0], "mrw-typefind-1.0 version 1.29.2")
        self.assertEqual(lines[2], "Unknown package origin")
        self.assertEqual(len(lines), 3)


if __name__ == "__main__":
    unittest.main()
