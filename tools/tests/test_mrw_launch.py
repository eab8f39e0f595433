"""mrw-launch-1.0 as a process: pipelines over real files, construction errors, run-time errors,
interrupts, options and the graph dumps it leaves in the dump directory."""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import wave
import zlib

PROGRAM = os.environ.get("MRW_LAUNCH", "mrw-launch-1.0")
PLUGIN_DIR = os.environ.get("MRW_LAUNCH_PLUGIN_DIR", "")

RUN_LINES = ["Setting pipeline to PAUSED ...", "Pipeline is PREROLLING ...", "Pipeline is PREROLLED ...",
             "Setting pipeline to PLAYING ..."]
END_LINES = ["Setting pipeline to NULL ...", "Freeing pipeline ..."]


def write_png(path, width=200, height=150):
    """A real PNG of noise, large enough that it takes many blocks to read."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)
    return data


def write_wav(path, seconds=1.0, rate=44100, channels=2):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(os.urandom(int(seconds * rate) * channels * 2))
    with open(path, "rb") as f:
        return f.read()


def env_with(**extra):
    env = dict(os.environ)
    env.pop("MRW_DEBUG_DUMP_DOT_DIR", None)
    env.update(extra)
    return env


def run(*args, env=None, cwd=None):
    # Bytes decoded by hand: text mode would turn the program's carriage returns into line feeds.
    p = subprocess.run([PROGRAM, *args], capture_output=True, env=env or env_with(), cwd=cwd,
                       timeout=30, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def wait_playing(p, dots):
    deadline = time.monotonic() + 20
    while not any(n.endswith("PAUSED_PLAYING.dot") for n in os.listdir(dots)):
        if time.monotonic() > deadline or p.poll() is not None:
            break
        time.sleep(0.02)
    time.sleep(0.3)  # long enough for position lines


def interrupted(args, interrupts=1, env=None):
    """Runs an endless pipeline, sends SIGINT once it plays, returns (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as dots:
        # The graph dump of the change to PLAYING tells that the interrupt handler is in place.
        env = dict(env or env_with(), MRW_DEBUG_DUMP_DOT_DIR=dots)
        p = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, stdin=subprocess.DEVNULL)
        try:
            wait_playing(p, dots)
            for _ in range(interrupts):
                p.send_signal(signal.SIGINT)
                time.sleep(0.05)
            out, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    return p.returncode, out, err


class WithDir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class Runs(WithDir):

    def test_copy_pipeline_writes_the_same_bytes_and_ends_at_eos(self):
        # Not a whole number of blocks, so the short last block must arrive too.
        data = os.urandom(300_001)
        src, dst = self.path("in.bin"), self.path("out copy.bin")
        with open(src, "wb") as f:
            f.write(data)
        for extra in ([], ["!", "identity"]):
            with self.subTest(extra=extra):
                rc, out, err = run("filesrc", f"location={src}", *extra, "!", "filesink", f"location={dst}")
                self.assertEqual((rc, err), (0, ""))
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), data)
                lines = out.splitlines()
                self.assertEqual(lines[:4], RUN_LINES)
                self.assertRegex(lines[4], r'^Got EOS from element "pipeline\d+"\.$')
                self.assertRegex(lines[5], r"^Execution ended after \d+:\d\d:\d\d\.\d{9}$")
                self.assertEqual(lines[6:], END_LINES)

    def test_description_in_one_word_and_a_single_element(self):
        src = self.path("a")
        with open(src, "wb") as f:
            f.write(b"x" * 10)
        rc, out, _ = run(f"filesrc location={src} ! fakesink")
        self.assertEqual(rc, 0)
        self.assertIn("Got EOS", out)
        # One element is run inside a pipeline made for it; its unlinked data is an error.
        rc, out, err = run("fakesrc", "num-buffers=2")
        self.assertEqual(rc, 1)
        self.assertIn("ERROR: from element /pipeline0/fakesrc0: Internal data stream error.\n", err)
        self.assertIn("streaming stopped, reason not-linked", err)

    def test_construction_failures_end_with_status_1_before_running(self):
        cases = [
            ((), "ERROR: pipeline could not be constructed: empty pipeline not allowed.\n"),
            (("fakesrc", "!", "nosuchthing"), 'ERROR: pipeline could not be constructed: no element "nosuchthing".\n'),
            (("fakesrc", "!"), "ERROR: pipeline could not be constructed: "
                               "the description ends where an element was expected.\n"),
            (("!", "fakesink"), 'ERROR: pipeline could not be constructed: a link "!" has no element before it.\n'),
            (('fakesrc name="open',), "ERROR: pipeline could not be constructed: unterminated quoted text.\n"),
            (("fakesrc", "name=a", "!", "fakesink", "name=a"),
             'ERROR: pipeline could not be constructed: the name "a" is used twice.\n'),
            (("fakesrc", "!", "fakesink", "nosuch=1"), 'WARNING: erroneous pipeline: no property "nosuch" in element '
                                                        '"fakesink0"\n'),
            (("fakesrc", "num-buffers=many", "!", "fakesink"),
             'WARNING: erroneous pipeline: could not set property "num-buffers" in element "fakesrc0" to "many"\n'),
            (("fakesrc", "num-buffers=-5", "!", "fakesink"),
             'WARNING: erroneous pipeline: could not set property "num-buffers" in element "fakesrc0" to "-5"\n'),
            (("fakesrc", "!", "typefind", "caps=image/png", "!", "fakesink"),
             'WARNING: erroneous pipeline: property "caps" in element "typefind0" cannot be set\n'),
            (("fakesink", "!", "fakesrc"), "WARNING: erroneous pipeline: could not link fakesink0 to fakesrc0\n"),
            (("fakesrc", "!", "nobody."), 'WARNING: erroneous pipeline: no element named "nobody" to link\n'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, out, err), (1, "", message))

    def test_named_references_and_bins_link(self):
        src = self.path("in")
        with open(src, "wb") as f:
            f.write(b"named" * 1000)
        dst = self.path("out")
        rc, _, err = run("filesink", f"location={dst}", "name=out", "filesrc", f"location={src}", "!", "out.")
        self.assertEqual((rc, err), (0, ""))
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), b"named" * 1000)
        rc, out, _ = run("(", "name=inner", "fakesrc", "num-buffers=3", "!", "fakesink", ")")
        self.assertEqual(rc, 0)
        self.assertIn("Got EOS", out)

    def test_bins_link_through_ghost_pads_anywhere_in_a_description(self):
        data = os.urandom(50_001)
        src, dst = self.path("in"), self.path("out")
        with open(src, "wb") as f:
            f.write(data)
        read, write = f"location={src}", f"location={dst}"
        cases = [
            ["filesrc", read, "!", "(", "identity", ")", "!", "filesink", write],
            ["(", "filesrc", read, ")", "!", "identity", "!", "filesink", write],
            ["filesrc", read, "!", "identity", "!", "(", "filesink", write, ")"],
            ["(", "filesrc", read, "!", "identity", ")", "!", "(", "(", "identity", ")", "!", "filesink", write, ")"],
        ]
        for words in cases:
            with self.subTest(words=" ".join(words)), tempfile.TemporaryDirectory() as dots:
                os.unlink(dst) if os.path.exists(dst) else None
                rc, out, err = run(*words, env=env_with(MRW_DEBUG_DUMP_DOT_DIR=dots))
                self.assertEqual((rc, err), (0, ""), out)
                self.assertIn("Got EOS", out)
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), data)
                if shutil.which("dot"):
                    for n in os.listdir(dots):
                        p = subprocess.run(["dot", "-Tsvg", os.path.join(dots, n)], capture_output=True, timeout=30)
                        self.assertEqual(p.returncode, 0, p.stderr)
        # A bin with nothing left unlinked inside has nothing to link with.
        rc, _, err = run("fakesrc", "!", "(", "fakesrc", "!", "fakesink", ")")
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"could not link fakesrc0 to \w+\n")

    def test_open_failure_refuses_paused_with_minus_one(self):
        missing = self.path("missing")
        rc, out, err = run("filesrc", f"location={missing}", "!", "fakesink")
        self.assertEqual(rc, 255)
        self.assertEqual(out, "Setting pipeline to PAUSED ...\n" + "".join(l + "\n" for l in END_LINES))
        self.assertEqual(err, f'ERROR: from element /pipeline0/filesrc0: Could not open file "{missing}" for '
                              "reading: No such file or directory\n"
                              "ERROR: pipeline doesn't want to preroll.\n"
                              "Failed to set pipeline to PAUSED.\n")
        # A sink that cannot write is refused the same way.
        rc, _, err = run("fakesrc", "num-buffers=1", "!", "filesink", f"location={self.dir}/no/such/dir/f")
        self.assertEqual(rc, 255)
        self.assertIn("for writing: No such file or directory", err)

    def test_error_while_playing_ends_with_1_even_when_quiet(self):
        for quiet in ([], ["-q"]):
            with self.subTest(quiet=quiet):
                rc, out, err = run(*quiet, "fakesrc", "!", "identity", "error-after=3", "!", "fakesink")
                self.assertEqual(rc, 1)
                self.assertEqual(err, "ERROR: from element /pipeline0/identity0: Failed after iterations as "
                                      "requested.\n")
                if quiet:
                    self.assertEqual(out, "")
                else:
                    self.assertEqual(out.splitlines()[:4], RUN_LINES)
                    self.assertNotIn("Got EOS", out)

    def test_quiet_run_prints_nothing(self):
        rc, out, err = run("-q", "fakesrc", "num-buffers=4", "!", "fakesink")
        self.assertEqual((rc, out, err), (0, "", ""))

    def test_messages_option_describes_each_message(self):
        rc, out, _ = run("-m", "fakesrc", "num-buffers=1", "!", "fakesink")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r'Got message #\d+ from element "pipeline\d+" \(state-changed\): state-changed, '
                              r"old-state=\(MrwState\)ready, new-state=\(MrwState\)paused, "
                              r"pending-state=\(MrwState\)void-pending\n")
        self.assertRegex(out, r'Got message #\d+ from element "pipeline\d+" \(eos\): no message details\n')
        numbers = [int(n) for n in re.findall(r"Got message #(\d+)", out)]
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)))

    def test_verbose_prints_property_changes_except_excluded_ones(self):
        line = "/pipeline0/fakesink0: last-message = chain   ******* (fakesink0:sink) (4096 bytes)"
        cases = [(["-v"], 2), (["-v", "-X", "last-message"], 0), (["-v", "-X", "silent", "-X", "name"], 2),
                 (["-v", "-q"], 0), ([], 0)]
        for opts, count in cases:
            with self.subTest(opts=opts):
                rc, out, _ = run(*opts, "fakesrc", "num-buffers=2", "!", "fakesink", "silent=false")
                self.assertEqual(rc, 0)
                self.assertEqual(out.splitlines().count(line), count, out)

    def test_version_and_program_name(self):
        rc, out, _ = run("--version")
        self.assertEqual((rc, out), (0, "mrw-launch-1.0 version 1.29.2\nMorwen understudy 1.29.2\n"
                                        "Unknown package origin\n"))
        rc, out, _ = run("--version", "-p", "my-launcher")
        self.assertEqual((rc, out.splitlines()[0]), (0, "my-launcher version 1.29.2"))

    def test_bad_options_end_with_1(self):
        rc, out, err = run("--no-such-option", "fakesrc")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "Error initializing: Unknown option --no-such-option\n")

    def test_position_only_when_forced_on_a_pipe_and_never_with_no_position(self):
        cases = [([], False), (["--force-position"], True), (["--force-position", "--no-position"], False)]
        for opts, shown in cases:
            with self.subTest(opts=opts):
                rc, out, _ = interrupted([*opts, "fakesrc", "!", "fakesink"])
                self.assertEqual(rc, 0)
                positions = re.findall(r"^\d:\d\d:\d\d\.\d / 99:99:99\.\n", out, re.M)
                self.assertEqual(bool(positions), shown, out)


    def test_position_on_a_terminal_ends_with_carriage_return(self):
        import pty
        leader, follower = pty.openpty()
        p = subprocess.Popen([PROGRAM, "fakesrc", "!", "fakesink"], stdout=follower, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, env=env_with(MRW_DEBUG_DUMP_DOT_DIR=self.dir))
        os.close(follower)
        try:
            wait_playing(p, self.dir)
            p.send_signal(signal.SIGINT)
            p.wait(timeout=20)
            out = b""
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(leader)
        self.assertEqual(p.returncode, 0)
        # The terminal turns a line feed into "\r\n"; a bare carriage return is the program's own.
        self.assertRegex(out.decode(), r"\d:\d\d:\d\d\.\d / 99:99:99\.\r(?!\n)")


class BusMessages(unittest.TestCase):
    def test_each_message_kind_is_reported(self):
        env = env_with(MRW_PLUGIN_PATH=PLUGIN_DIR)
        cases = [
            ("warning", [], "WARNING: from element /pipeline0/msgpost0: sample problem\n"
                            "Additional debug info:\nwarning details\n"),
            ("info", [], "INFO:\ninfo details\n"),
            ("tag", ["-t"], 'FOUND TAG      : found by element "msgpost0".\n'
                            "           title: A title\n    track-number: 3\n"),
            ("missing", [], "Missing element: Sample decoder\n"),
            ("missing-unnamed", [], "Missing element: (no description)\n"),
            ("buffering", [], "buffering... 50%  \rbuffering... 100%  \rSetting pipeline to PLAYING ...\n"),
            ("progress", [], "Progress: (open) Opening\nProgress: (open) Opened\n"
                             "Pipeline is PREROLLED ...\nSetting pipeline to PLAYING ...\n"),
            ("request-playing", [], "Setting state to PLAYING as requested by /pipeline0/msgpost0...\n"),
            ("latency", [], "Redistribute latency...\n"),
            ("context", [], "Got context from element 'msgpost0': sample.display=context, display=(string)one\n"),
            ("tag-multi", ["-t"], "          artist: One\n                : Two\n                : Three\n"),
            ("tag-sample", ["-t"], "           image: buffer of 3 bytes, type: image/png, width=(int)1\n"
                                   "                : buffer of 5 bytes\n                : NULL buffer\n"),
            ("tag-datetime", ["-t"], "        datetime: 2024-05-17 08:09:10 (UTC)\n"
                                     "                : 1999-12-31 23:59:59 (UTC +5.5h)\n"
                                     "                : 2001-01-02 03:04:05 (UTC -3h)\n"
                                     "                : 1987-06-05\n"),
            ("toc", ["-c"], 'FOUND TOC      : found by element "msgpost0".\n'
                            "edition:\n    title: Main\n    track-count: 2\n"
                            "  chapter: start: 0:00:00.000000000 stop: 0:00:01.500000000\n        title: Opening\n"
                            "  chapter: start: 1:02:03.000000005\n        title: Later\nPipeline is PREROLLED"),
        ]
        for script, opts, expected in cases:
            with self.subTest(script=script):
                rc, out, err = run(*opts, "msgpost", f"script={script}", env=env)
                self.assertEqual((rc, err), (0, ""))
                self.assertIn(expected, out)
                self.assertIn("Got EOS", out)
        # Tags only with -t, and nothing under -q.
        rc, out, _ = run("msgpost", "script=tag", env=env)
        self.assertNotIn("FOUND TAG", out)
        rc, out, _ = run("-q", "-t", "msgpost", "script=tag,warning,info", env=env)
        self.assertEqual((rc, out), (0, ""))

    def test_error_details_follow_the_debug_text(self):
        rc, out, err = run("msgpost", "script=error-details", env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual(rc, 1)
        # An error that comes while PAUSED is being set still ends the run: nothing plays.
        self.assertEqual(out, "Setting pipeline to PAUSED ...\n" + "".join(l + "\n" for l in END_LINES))
        self.assertEqual(err, "ERROR: from element /pipeline0/msgpost0: sample problem\n"
                              "Additional debug info:\nerror details\n"
                              "Details:\ndetails, offset=(uint64)42, file=(string)in.bin\n"
                              "ERROR: pipeline doesn't want to preroll.\n")

    def test_tag_values_the_list_cannot_give_are_warned_about_and_left_out(self):
        rc, out, err = run("-t", "msgpost", "script=tag-broken", env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual(rc, 0)
        self.assertIn("           title: fine\n                : also fine\nFOUND TAG", out)
        self.assertIn("           image: buffer of 2 bytes\nPipeline is PREROLLED", out)
        self.assertRegex(err, r"mrw-launch-1\.0-WARNING \*\*: [\d:.]+: Couldn't fetch string for title tag\n")
        self.assertRegex(err, r"mrw-launch-1\.0-WARNING \*\*: [\d:.]+: Couldn't fetch sample for image tag\n")

    def test_toc_needs_its_option_and_its_tag_lines_print_even_when_quiet(self):
        env = env_with(MRW_PLUGIN_PATH=PLUGIN_DIR)
        rc, out, _ = run("msgpost", "script=toc", env=env)
        self.assertEqual(rc, 0)
        self.assertNotIn("TOC", out)
        self.assertNotIn("chapter", out)
        rc, out, _ = run("-q", "-c", "msgpost", "script=toc", env=env)
        self.assertEqual((rc, out), (0, "    title: Main\n    track-count: 2\n        title: Opening\n"
                                        "        title: Later\n"))

    def test_deep_toc_entries_stop_indenting_at_40_spaces(self):
        rc, out, _ = run("-c", "msgpost", "script=deep-toc", env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual(rc, 0)
        entries = [l for l in out.splitlines() if l.strip() == "chapter:"]
        self.assertEqual([len(l) - len("chapter:") for l in entries], [min(2 * i, 40) for i in range(25)])
        # The innermost entry's tag is indented twice (40 + 2).
        self.assertIn("\n" + " " * 84 + "title: deep\n", out)

    def test_messages_option_names_the_newer_message_types(self):
        rc, out, _ = run("-m", "msgpost", "script=latency,context,toc", env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual(rc, 0)
        for text in ['(latency): no message details\n',
                     '(have-context): have-context, context=(MrwContext)sample.display=context, display=(string)one\n',
                     '(toc): toc, toc=(MrwToc){ edition:e1 { chapter:c1, chapter:c2 } }, updated=(boolean)false\n']:
            self.assertIn('Got message #', out)
            self.assertIn(text, out)


class Clocks(unittest.TestCase):
    def test_new_clock_lines_name_the_clock_that_the_pipeline_chose(self):
        env = env_with(MRW_PLUGIN_PATH=PLUGIN_DIR)
        cases = [
            (["fakesrc", "num-buffers=2", "!", "fakesink"], []),
            (["fakesrc", "num-buffers=2", "!", "fakesink", "sync=true"], ["New clock: MrwSystemClock"]),
            (["msgpost", "script=provide-clock", "fakesrc", "num-buffers=2", "!", "fakesink", "sync=true"],
             ["New clock: TestClock"]),
        ]
        for args, clocks in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args, env=env)
                self.assertEqual((rc, err), (0, ""))
                lines = out.splitlines()
                self.assertEqual([l for l in lines if "clock" in l.lower()], clocks)
                if clocks:
                    self.assertEqual(lines[lines.index(clocks[0]) - 1], "Setting pipeline to PLAYING ...")

    def test_a_lost_clock_is_replaced_by_pausing_and_playing_again(self):
        # A sink that keeps time needs a clock: the system's takes over.
        rc, out, err = run("msgpost", "script=provide-clock,lose-clock", "fakesrc", "datarate=40960",
                           "num-buffers=5", "!", "fakesink", "sync=true", env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        start = lines.index("New clock: TestClock")
        self.assertEqual(lines[start - 1:start + 3], ["Setting pipeline to PLAYING ...", "New clock: TestClock",
                                                     "Clock lost, selecting a new one", "New clock: MrwSystemClock"])
        self.assertRegex(lines[start + 3], r'^Got EOS from element "pipeline\d+"\.$')
        # Nothing needs a clock once the element's own is gone.
        rc, out, err = interrupted(["msgpost", "script=provide-clock,lose-clock", "fakesrc", "!", "fakesink"],
                                   env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("New clock: TestClock\nClock lost, selecting a new one\nNew clock: NULL\n", out)


class TimedStreams(unittest.TestCase):
    def test_position_of_a_timed_stream_shows_its_duration_and_share(self):
        # Five buffers of 4096 bytes at 40960 bytes a second: half a second, played in real time.
        rc, out, err = run("--force-position", "fakesrc", "datarate=40960", "num-buffers=5", "!", "fakesink",
                           "sync=true")
        self.assertEqual((rc, err), (0, ""))
        shares = [float(m) for m in re.findall(r"^0:00:00\.\d / 0:00:00\.5 \((\d+\.\d) %\)\n", out, re.M)]
        self.assertGreaterEqual(len(shares), 2, out)
        self.assertEqual(shares, sorted(shares))
        self.assertLessEqual(shares[-1], 100.0)
        self.assertNotIn("99:99:99", out)
        # The end comes once the last buffer has played out.
        ended = re.search(r"^Execution ended after 0:00:(\d\d\.\d{9})$", out, re.M)
        self.assertGreaterEqual(float(ended.group(1)), 0.5)

    def test_untimed_or_endless_streams_have_no_duration(self):
        for args in (["fakesrc", "!", "fakesink"], ["fakesrc", "datarate=1000", "!", "fakesink"]):
            with self.subTest(args=args):
                rc, out, _ = interrupted(["--force-position", *args])
                self.assertEqual(rc, 0)
                # An unsynchronised timed stream runs far ahead of the clock; only the duration matters.
                self.assertRegex(out, r"\n\d+:\d\d:\d\d\.?\d* / 99:99:99\.\n")
                self.assertNotIn("%)", out)


class TypeFindingAndPreroll(WithDir):
    def test_typefind_passes_the_whole_stream_and_its_end_and_announces_its_caps(self):
        png, wav = self.path("a.png"), self.path("a.wav")
        cases = [(png, write_png(png), "/pipeline0/typefind0: caps = image/png, width=(int)200, height=(int)150"),
                 (wav, write_wav(wav), "/pipeline0/typefind0: caps = audio/x-wav, channels=(int)2, rate=(int)44100")]
        out_path = self.path("out")
        for path, data, caps_line in cases:
            with self.subTest(file=os.path.basename(path)):
                self.assertGreater(len(data), 64 * 1024)  # more than the start that type finding looks at
                rc, out, err = run("-v", "filesrc", f"location={path}", "!", "typefind", "!", "fakesink")
                self.assertEqual((rc, err), (0, ""), out)
                lines = out.splitlines()
                self.assertIn(caps_line, lines)
                self.assertLess(lines.index(caps_line), lines.index("Pipeline is PREROLLED ..."))
                self.assertRegex(out, r'Got EOS from element "pipeline0"\.')
                rc, _, err = run("filesrc", f"location={path}", "!", "typefind", "!", "filesink", f"location={out_path}")
                self.assertEqual((rc, err), (0, ""))
                with open(out_path, "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_an_error_while_prerolling_ends_with_1(self):
        zeros = self.path("zeros")
        with open(zeros, "wb") as f:
            f.write(b"\0" * 10000)
        rc, out, err = run("filesrc", f"location={zeros}", "!", "typefind", "!", "fakesink")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "Setting pipeline to PAUSED ...\nPipeline is PREROLLING ...\n" +
                         "".join(l + "\n" for l in END_LINES))
        self.assertEqual(err, "ERROR: from element /pipeline0/typefind0: Could not determine type of stream.\n"
                              "ERROR: pipeline doesn't want to preroll.\n")
        rc, out, err = run("fakesrc", "!", "identity", "error-after=0", "!", "fakesink")
        self.assertEqual(rc, 1)
        self.assertIn("ERROR: pipeline doesn't want to preroll.\n", err)
        self.assertNotIn("PREROLLED", out)

    def test_a_live_source_needs_no_preroll(self):
        rc, out, err = run("fakesrc", "is-live=true", "num-buffers=5", "!", "fakesink")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.splitlines()[:4], ["Setting pipeline to PAUSED ...",
                                                "Pipeline is live and does not need PREROLL ...",
                                                "Pipeline is PREROLLED ...", "Setting pipeline to PLAYING ..."])
        self.assertIn("Got EOS", out)


class Interrupts(unittest.TestCase):
    def test_interrupt_stops_the_pipeline(self):
        rc, out, err = interrupted(["fakesrc", "!", "fakesink"])
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[4:6], ["handling interrupt.", "Interrupt: Stopping pipeline ..."])
        self.assertEqual(lines[-2:], END_LINES)
        self.assertNotIn("EOS", out)

    def test_eos_on_shutdown_sends_eos_and_waits_for_it(self):
        rc, out, err = interrupted(["-e", "fakesrc", "!", "identity", "!", "fakesink"])
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[4:8], ["handling interrupt.", "Interrupt: Stopping pipeline ...",
                                      "EOS on shutdown enabled -- Forcing EOS on the pipeline", "Waiting for EOS..."])
        self.assertRegex(lines[8], r'^Got EOS from element "pipeline\d+"\.$')
        self.assertEqual(lines[9], "EOS received - stopping pipeline...")

    def test_second_interrupt_ends_the_process_by_default(self):
        # The first one is handed to the bus; the handler is gone by the second.
        rc, _, _ = interrupted(["-e", "fakesrc", "!", "fakesink"], interrupts=2)
        self.assertIn(rc, (0, -signal.SIGINT))


class GraphDumps(unittest.TestCase):
    def test_state_changes_and_errors_leave_complete_dot_files(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in")
            # Blocks enough that the error comes in PLAYING, after the first one prerolled.
            with open(src, "wb") as f:
                f.write(b"abc" * 5000)
            dots = os.path.join(d, "dots")
            os.mkdir(dots)
            rc, _, _ = run("filesrc", f"location={src}", "!", "identity", "error-after=1", "!", "fakesink",
                           env=env_with(MRW_DEBUG_DUMP_DOT_DIR=dots))
            self.assertEqual(rc, 1)
            names = sorted(os.listdir(dots))
            for n in names:
                self.assertRegex(n, r"^\d+\.\d\d\.\d\d\.\d{9}-mrw-launch\.[A-Z_]+\.dot$|"
                                    r"^\d+\.\d\d\.\d\d\.\d{9}-mrw-launch\.error\.dot$")
            events = [n.split("-", 1)[1] for n in names]
            self.assertEqual(set(events), {"mrw-launch.NULL_READY.dot", "mrw-launch.READY_PAUSED.dot",
                                           "mrw-launch.PAUSED_PLAYING.dot", "mrw-launch.error.dot",
                                           "mrw-launch.PLAYING_PAUSED.dot", "mrw-launch.PAUSED_READY.dot",
                                           "mrw-launch.READY_NULL.dot"})
            with open(os.path.join(dots, [n for n in names if n.endswith("PAUSED_PLAYING.dot")][0])) as f:
                text = f.read()
            self.assertTrue(text.startswith("digraph pipeline {"), text)
            self.assertTrue(text.endswith("}\n"))
            for word in ("filesrc0", "identity0", "fakesink0", "[PLAYING]", "->"):
                self.assertIn(word, text)
            if shutil.which("dot"):
                for n in names:
                    p = subprocess.run(["dot", "-Tsvg", os.path.join(dots, n)], capture_output=True, timeout=30)
                    self.assertEqual(p.returncode, 0, p.stderr)

    def test_no_dump_directory_means_no_files(self):
        with tempfile.TemporaryDirectory() as d:
            rc, _, _ = run("fakesrc", "num-buffers=1", "!", "fakesink", env=env_with(), cwd=d)
            self.assertEqual(rc, 0)
            self.assertEqual(os.listdir(d), [])


if __name__ == "__main__":
    unittest.main()
