"""mxe-launch-1.0 as a process: options and texts, timelines from command-line words and project
files played to their end, rendering to stand-in media files, keyboard control through a
pseudo-terminal, and runs under the validation library."""
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest
import wave

PROGRAM = os.environ.get("MXE_LAUNCH", "mxe-launch-1.0")
PLUGIN_DIR = os.environ.get("MXE_LAUNCH_PLUGIN_DIR", "")

OGG_MEDIA = """MRW-STANDIN-MEDIA 1
container: application/ogg
stream: video/x-theora, width=(int)320, height=(int)240, framerate=25/1
stream: audio/x-vorbis, channels=(int)2, rate=(int)44100
duration: {duration}
--
"""
WEBM_MEDIA = """MRW-STANDIN-MEDIA 1
container: video/webm
stream: video/x-vp8
stream: audio/x-vorbis
duration: {duration}
--
"""

SECOND = 1_000_000_000


def env_with(**extra):
    env = dict(os.environ)
    for name in ("MRW_DEBUG_DUMP_DOT_DIR", "MRW_VALIDATE_SCENARIO"):
        env.pop(name, None)
    env.update(extra)
    return env


def run(*args, env=None, cwd=None, timeout=30):
    p = subprocess.run([PROGRAM, *args], capture_output=True, env=env or env_with(), cwd=cwd, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def description(out):
    m = re.search(r"^Timeline description: `(.*)`$", out, re.M)
    return m.group(1) if m else None


def records(path):
    """The header lines and the record lines of a stand-in media file."""
    with open(path) as f:
        text = f.read()
    head, _, body = text.partition("--\n")
    return head.splitlines(), [line.split(" ") for line in body.splitlines()]


class WithFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def media(self, name, template=OGG_MEDIA, seconds=2):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(template.format(duration=int(seconds * SECOND)))
        return path

    def uri(self, path):
        return "file://" + path.replace(" ", "%20")


class Options(WithFiles):
    def test_no_arguments_prints_the_help_and_fails(self):
        rc, out, err = run()
        self.assertEqual((rc, err), (1, ""))
        self.assertIn("- plays or renders a timeline.", out)
        self.assertIn("  `mxe-launch-1.0` creates a multimedia timeline and plays it back,\n", out)
        self.assertIn("Timeline description format:\n\n  +clip <uri>", out)
        self.assertIn("--disable-mixing", out)
        self.assertNotIn("--outputuri", out)  # other groups only with their own help option

    def test_help_on_a_topic_shows_only_that_topic(self):
        rc, out, _ = run("--help", "profile")
        self.assertEqual(rc, 0)
        self.assertIn("Encoding profiles (--format, --container-profile):", out)
        self.assertNotIn("+clip <uri>", out)
        rc, out, _ = run("--help-rendering")
        self.assertIn("-o, --outputuri=<URI>", out)
        self.assertIn("--smart-rendering", out)

    def test_bad_option_values_fail_with_the_parse_error(self):
        cases = [
            (("-t", "sound"), "Error initializing: Could not parse track types: sound\n\n"),
            (("--load",), "Error initializing: Missing argument for --load\n\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, out, err), (1, "", message))

    def test_list_transitions_prints_the_nicks_and_nothing_plays(self):
        rc, out, err = run("--list-transitions")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "Interactive keyboard handling in terminal not available.")
        self.assertEqual(lines[1:3], ["none", "bar-wipe-lr"])
        self.assertIn("crossfade", lines)
        self.assertNotIn("Done", out)

    def test_inspect_action_type_lists_the_editing_actions(self):
        rc, out, _ = run("--inspect-action-type")
        self.assertEqual(rc, 0)
        self.assertIn("  add-clip (from mxe)\n", out)
        self.assertIn("  remove-clip (from mxe)\n", out)
        rc, out, _ = run("--inspect-action-type", "remove-clip")
        self.assertEqual(rc, 0)
        self.assertIn("Action type: remove-clip", out)
        rc, _, err = run("--inspect-action-type", "nosuch")
        self.assertEqual(rc, 1)
        self.assertIn("Could not print all wanted types", err)


class Timelines(WithFiles):
    def test_clips_play_to_the_end_of_the_timeline(self):
        a = self.media("a.media")
        with tempfile.TemporaryDirectory() as dots:
            start = time.monotonic()
            rc, out, err = run("+clip", a, "inpoint=0.5", "duration=0.3", "+test-clip", "smpte", "duration=0.2",
                               env=env_with(MRW_DEBUG_DUMP_DOT_DIR=dots))
            elapsed = time.monotonic() - start
            names = os.listdir(dots)
        self.assertEqual(rc, 0, err)
        self.assertGreater(elapsed, 0.45)  # playback keeps to the clock
        self.assertEqual(description(out), f"+track audio +track video +clip {self.uri(a)} name=uriclip0 start=0 "
                                           "inpoint=0.5 duration=0.3 +test-clip smpte name=testclip1 start=0.3 "
                                           "duration=0.2")
        self.assertIn(f"    - Clip from: '{self.uri(a)}' [∋Ogg, ▶Theora, ♫Vorbis]\n"
                      "        start=0:00:00.000000000 inpoint=0:00:00.500000000 duration=0:00:00.300000000\n"
                      "    - testclip1\n"
                      "        start=0:00:00.300000000 duration=0:00:00.200000000\n", out)
        self.assertIn("duration: 0:00:00.500000000/>\r", out)
        self.assertTrue(out.endswith("\nDone\n\n"), out[-40:])
        self.assertEqual(err, "  layer 0: \n  --------\n")
        self.assertTrue(any(n.endswith("-mxe-launch.eos.dot") for n in names), names)
        self.assertTrue(any(n.endswith("-mxe-launch.PAUSED_PLAYING.dot") for n in names), names)

    def test_mute_alone_plays_an_empty_timeline(self):
        rc, out, err = run("--mute")
        self.assertEqual((rc, err), (0, ""))
        self.assertIsNone(description(out))
        self.assertIn("\nDone\n", out)

    def test_words_are_made_safe_for_the_description(self):
        a = self.media("dir with blank/a.media", seconds=1)
        rc, out, err = run("+clip", a, "inpoint=0.25", "+test-clip", "smpte", "name=my \"odd\" clip", "duration=0.1")
        self.assertEqual(rc, 0, err)
        self.assertIn(f"+clip {self.uri(a)} name=uriclip", description(out))
        self.assertIn("inpoint=0.25 duration=0.75", description(out))
        self.assertIn('+test-clip smpte name="my \\"odd\\" clip" start=0.75 duration=0.1', description(out))
        self.assertIn('    - my "odd" clip\n', out)

    def test_track_words_and_restriction_caps(self):
        caps = "video/x-raw, width=(int)320"
        rc, out, _ = run("--video-caps", caps, "--audio-caps", "audio/x-raw", "+test-clip", "snow", "duration=0.1")
        self.assertEqual(rc, 0)
        self.assertTrue(description(out).startswith(
            f"+track audio restrictions=[audio/x-raw] +track video restrictions=[{caps}] +test-clip snow"))
        # An explicit track word: only that track, the caps still restrict it.
        rc, out, _ = run("--video-caps", caps, "+track", "video", "+test-clip", "snow", "duration=0.1")
        self.assertEqual(rc, 0)
        self.assertTrue(description(out).startswith(f"+track video restrictions=[{caps}] +test-clip snow"))
        rc, out, _ = run("-t", "audio", "+test-clip", "snow", "duration=0.1")
        self.assertTrue(description(out).startswith("+track audio +test-clip snow"))

    def test_bad_timelines_fail_with_a_message(self):
        missing = self.path("missing.media")
        cases = [
            (("+clip",), '\nERROR: Could not create timeline because: "+clip" needs an argument\n\n'),
            (("+test-clip", "smpte", "duration=soon"),
             '\nERROR: Could not create timeline because: "soon" is not a time in seconds for duration\n\n'),
            (("+track", "sound"), '\nERROR: Could not create timeline because: unknown track type "sound"\n\n'),
            (("+test-clip", "smpte", "set-start", "nan"),
             '\nERROR: Could not create timeline because: "nan" is not a time in seconds for start\n\n'),
            (("+track", "video", "restrictions=["),
             '\nERROR: Could not create timeline because: unreadable caps "["\n\n'),
            (("+test-clip", "smpte", "colour=red"),
             '\nERROR: Could not create timeline because: clips have no property "colour"\n\n'),
            (("--video-caps", "video/x-raw, width=", "+test-clip", "smpte"),
             "\nERROR: Could not create timeline because: unreadable caps \"video/x-raw, width=\"\n\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (1, message))
                self.assertNotIn("Done", out)
        rc, out, err = run("+clip", missing)
        self.assertEqual(rc, 1)
        self.assertRegex(err, rf"^Error loading asset {re.escape(self.uri(missing))}: .*No such file.*\n\n$")
        not_media = self.path("notes.txt")
        with open(not_media, "w") as f:
            f.write("just text\n")
        rc, _, err = run("+clip", not_media)
        self.assertEqual(rc, 1)
        self.assertIn("is not a media file: unknown format", err)

    def test_save_only_load_and_save_round_trip(self):
        a = self.media("a.media")
        project = self.path("p.mxe")
        rc, out, err = run("+clip", a, "duration=0.2", "name=first", "+test-clip", "black", "layer=1",
                           "duration=0.1", "--save-only", project)
        self.assertEqual((rc, err), (0, ""))
        self.assertNotIn("Done", out)
        self.assertTrue(os.path.exists(project))
        rc, out, err = run("--load", project, "--mute")
        self.assertEqual(rc, 0, err)
        self.assertIn(f"Loading project from : {project}\n", out)
        loaded = description(out)
        self.assertEqual(loaded, f"+track audio +track video +clip {self.uri(a)} name=first start=0 duration=0.2 "
                                 "+test-clip black name=testclip1 start=0 duration=0.1 layer=1")
        self.assertEqual(err, "  layer 0: \n  --------\n    \n  layer 1: \n  --------\n".replace("    \n", "\n"))
        self.assertIn("\nDone\n", out)
        # Saving a loaded project writes it again, elsewhere, before playing.
        copy = self.path("copy.mxe")
        rc, out, _ = run("--load", project, "--save", copy, "--mute")
        self.assertEqual(rc, 0)
        self.assertIn(f"\nSaving project to {self.uri(copy)}\n", out)
        rc, out, _ = run("--load", copy, "--save-only", self.path("third.mxe"))
        self.assertEqual(rc, 0)
        self.assertNotIn("Done", out)
        rc, out, _ = run("--load", self.path("third.mxe"), "--mute")
        self.assertEqual(description(out), loaded)
        # "+r" saves the loaded project over itself.
        before = os.stat(copy).st_mtime_ns
        time.sleep(0.01)
        rc, out, _ = run("--load", copy, "--save", "+r", "--mute")
        self.assertEqual(rc, 0)
        self.assertIn(f"\nSaving project to {self.uri(copy)}\n", out)
        self.assertGreater(os.stat(copy).st_mtime_ns, before)

    def test_projects_that_do_not_load(self):
        garbage = self.path("garbage.mxe")
        with open(garbage, "w") as f:
            f.write("[timeline]\ndescription=mxe: +clip\n")
        cases = [
            (self.path("none.mxe"), "No such file"),
            (garbage, '"+clip" needs an argument'),
        ]
        for path, why in cases:
            with self.subTest(path=path):
                rc, out, err = run("--load", path, "--mute")
                self.assertEqual(rc, 1)
                self.assertRegex(err, rf"^Error loading timeline: '.*{re.escape(why)}.*'\n\n$")
                self.assertNotIn("Done", out)

    def test_pipeline_and_sink_failures(self):
        rc, out, err = run("--videosink", "identity error-after=2 ! fakesink", "+test-clip", "smpte", "duration=5")
        self.assertEqual(rc, 1)
        self.assertIn("ERROR from element identity0: Failed after iterations as requested.\n\n"
                      "Debugging info: none\n\n", err)
        self.assertNotIn("Done", out)
        rc, out, err = run("--audiosink", "nosuchsink", "+test-clip", "smpte")
        self.assertEqual(rc, 1)
        self.assertIn('Could not create the requested audiosink nosuchsink: no element "nosuchsink"\n', err)
        self.assertIsNone(description(out))
        rc, _, err = run("-o", self.path("no/such/dir/x.ogg"), "+test-clip", "smpte")
        self.assertEqual(rc, 1)
        self.assertIn("ERROR **: Failed to start the pipeline\n", err)

    def test_a_save_that_fails_fails_the_run(self):
        rc, _, err = run("+test-clip", "smpte", "--save-only", self.path("no/such/dir/p.mxe"))
        self.assertEqual(rc, 1)
        self.assertIn("Could not save the timeline to", err)


class Rendering(WithFiles):
    def render(self, out_name, *args):
        # Relative to the working directory: the extension comes from the whole text given.
        work = self.path("work")
        os.makedirs(work, exist_ok=True)
        rc, out, err = run(*args, "-o", out_name, cwd=work)
        path = os.path.join(work, out_name)
        return rc, out, err, (records(path) if os.path.exists(path) else None)

    def test_profile_from_the_extension_or_the_fallback(self):
        a = self.media("a.media")
        os.mkdir(self.path("sub.webm"))
        cases = [
            ("out.webm", ["container: video/webm", "stream: video/x-vp8", "stream: audio/x-vorbis"], False),
            ("out", ["container: application/ogg", "stream: video/x-theora", "stream: audio/x-vorbis"], True),
            (".hidden", ["container: application/ogg", "stream: video/x-theora", "stream: audio/x-vorbis"], True),
            ("../sub.webm/out", ["container: application/ogg", "stream: video/x-theora", "stream: audio/x-vorbis"],
             True),
        ]
        for name, header, warned in cases:
            with self.subTest(name=name):
                rc, out, err, result = self.render(name, "+clip", a, "inpoint=1", "duration=0.1")
                self.assertEqual(rc, 0, err)
                self.assertEqual(result[0], ["MRW-STANDIN-MEDIA 1", *header])
                # The audio track comes first, its stream second in the profile.
                self.assertEqual(result[1][:2], [["1", "0", "40000000", f"{self.uri(a)}@1"],
                                                 ["0", "0", "40000000", f"{self.uri(a)}@1"]])
                self.assertEqual(result[1][-1], ["0", "80000000", "20000000", f"{self.uri(a)}@1.08"])
                self.assertEqual(len(result[1]), 6)
                self.assertEqual("No format specified and couldn't find one from output file extension, falling "
                                 "back to theora+vorbis in ogg.\n" in err, warned)
                self.assertIn(f"  -> Output file: {name}\n", out)
                self.assertNotIn("<position:", out)  # rendering runs as fast as it goes

    def test_encoding_details_describe_the_profile(self):
        rc, out, _, _ = self.render("o.mkv", "+test-clip", "smpte", "duration=0.1", "-f",
                                    "video/x-matroska:video/x-h264->video/x-raw, width=(int)640, height=(int)360, "
                                    "framerate=30/1:audio/x-raw, channels=(int)1, rate=(int)8000")
        self.assertEqual(rc, 0)
        self.assertIn("\nEncoding details:\n================\n", out)
        self.assertIn("  -> Profile:\n     > ∋ Matroska: \n       - ▶ H.264 (640x360@30/1fps)\n"
                      "       - ♫ Raw audio (1 channels @ 8000hz)\n\n", out)

    def test_container_profile_wraps_the_chosen_profile(self):
        rc, _, err, result = self.render("o.ogg", "+test-clip", "smpte", "duration=0.1", "-f", "audio/x-vorbis",
                                         "--container-profile", "application/ogg")
        self.assertEqual(rc, 0, err)
        self.assertEqual(result[0], ["MRW-STANDIN-MEDIA 1", "container: application/ogg", "stream: audio/x-vorbis"])
        self.assertEqual({r[0] for r in result[1]}, {"0"})  # the video track has no stream to go to
        cases = [
            (("--container-profile", "video/x-theora"), "Top level profile should be container profile\n"),
            (("--container-profile", "ogg"), "--container-profile cannot contain children profiles\n"),
            (("--container-profile", "(bad"), "Failed to parse container profile (bad\n"),
            (("-f", "nonsense"), "Invalid format specified: nonsense\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, _, err, _ = self.render("x.ogg", "+test-clip", "smpte", *args)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
                self.assertIn("ERROR **: Failed to setup rendering details\n", err)

    def test_mixing_shows_every_layer_unless_disabled(self):
        a, b = self.media("a.media"), self.media("b.media")
        words = ["+clip", a, "duration=0.1", "+clip", b, "duration=0.1", "layer=1", "start=0"]
        _, _, _, mixed = self.render("m.ogg", *words)
        self.assertEqual(mixed[1][0][3], f"{self.uri(a)}@0+{self.uri(b)}@0")
        _, _, _, top = self.render("t.ogg", *words, "--disable-mixing")
        self.assertEqual(top[1][0][3], f"{self.uri(a)}@0")

    def test_project_profiles_are_chosen_by_name(self):
        a = self.media("a.media")
        project = self.path("p.mxe")
        with open(project, "w") as f:
            f.write(f"[timeline]\ndescription=mxe: +track audio +track video +clip {self.uri(a)} duration=0.1\n"
                    "[encoding-profile 0]\nname=x\nprofile=webm\n[encoding-profile 1]\nname=y\nprofile=mkv\n")
        cases = [(("-e", "y"), "video/x-matroska"), (("-e", "z"), "video/webm"), ((), "video/webm"),
                 (("-f", "ogg"), "application/ogg"),
                 (("--container-profile", "video/quicktime"), "video/webm")]
        for args, container in cases:
            with self.subTest(args=args):
                rc, out, err, result = self.render("r.out", "--load", project, *args)
                self.assertEqual(rc, 0, err)
                self.assertEqual(result[0][1], f"container: {container}")
                self.assertEqual("Encoding details" in out, "-f" in args)

    def test_smart_rendering_takes_the_format_fewest_clips_use(self):
        ogg = self.media("a.media")
        webm = self.media("b.media", WEBM_MEDIA)
        words = []
        for path in (ogg, ogg, webm, ogg):
            words += ["+clip", path, "duration=0.04"]
        rc, out, err, result = self.render("s.out", *words, "--smart-rendering")
        self.assertEqual(rc, 0, err)
        self.assertEqual(result[0][1], "container: video/webm")
        self.assertIn("**Mixing is disabled for smart rendering to work**\n", out)
        self.assertEqual(out.count("**Mixing is disabled"), 1)
        self.assertIn("  -> Profile: (selected from input files format for efficient smart rendering\n", out)

    def test_profile_from_a_named_clip(self):
        webm = self.media("b.media", WEBM_MEDIA)
        rc, _, err, result = self.render("p.out", "+clip", webm, "name=src", "duration=0.1", "--profile-from", "src")
        self.assertEqual(rc, 0, err)
        self.assertEqual(result[0][1:], ["container: video/webm", "stream: video/x-vp8", "stream: audio/x-vorbis"])
        rc, _, err, _ = self.render("q.out", "+clip", webm, "name=src", "--profile-from", "other")
        self.assertEqual(rc, 1)
        self.assertIn("\nERROR: can't create profile from named clip, no such clip other\n\n", err)

    def test_a_rendered_file_is_media_for_another_timeline(self):
        a = self.media("a.media")
        _, _, _, _ = self.render("first.ogg", "+clip", a, "duration=0.3")
        rc, out, err = run("+clip", self.path("work/first.ogg"), "--mute")
        self.assertEqual(rc, 0, err)
        self.assertIn(" duration=0:00:00.300000000\n", out)
        self.assertIn("[∋Ogg, ▶Theora, ♫Vorbis]", out)


class WavAudio(WithFiles):
    RATE = 8000

    def wav(self, name, seconds, channels=2):
        """A WAVE file of noise; returns its path and its frames."""
        path = self.path(name)
        frames = os.urandom(int(seconds * self.RATE) * channels * 2)
        with wave.open(path, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(self.RATE)
            w.writeframes(frames)
        return path, frames

    def test_a_wave_clip_is_discovered(self):
        a, _ = self.wav("a.wav", 0.3)
        rc, out, err = run("+clip", a, "--mute", "--track-types", "audio")
        self.assertEqual(rc, 0, err)
        self.assertIn(f"    - Clip from: '{self.uri(a)}' [∋WAV, ♫Raw audio]\n"
                      "        start=0:00:00.000000000 duration=0:00:00.300000000\n", out)
        fifo = self.path("pipe.wav")
        os.mkfifo(fifo)
        os.mkdir(self.path("dir.wav"))
        for path in (fifo, self.path("dir.wav")):
            with self.subTest(path=path):
                rc, out, err = run("+clip", path, timeout=20)
                self.assertEqual(rc, 1)
                self.assertEqual(err, f"Error loading asset {self.uri(path)}: {path} is not a regular file\n\n")

    def test_a_wave_clip_plays_in_real_time(self):
        a, _ = self.wav("a.wav", 0.5)
        start = time.monotonic()
        # Audio alone: nothing but the sink keeping to the clock sets the pace.
        rc, out, err = run("+clip", a, "--track-types", "audio")
        elapsed = time.monotonic() - start
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith("\nDone\n\n"), out[-40:])
        self.assertGreater(elapsed, 0.45)
        self.assertLess(elapsed, 10)  # generous: a loaded machine
        # The samples went out as their time came, not all at once at the start.
        positions = [float(m.group(1)) for m in re.finditer(r"<position: 0:00:(\d\d\.\d+) duration", out)]
        self.assertTrue(positions, out)
        self.assertLess(min(positions), 0.45, positions)

    def test_clips_on_two_layers_render_into_one_wave_file(self):
        a, a_frames = self.wav("a.wav", 1.0)
        b, b_frames = self.wav("b.wav", 1.0)
        out_path = self.path("out.wav")
        frame = 4  # bytes: two channels of 16 bits
        at = lambda seconds: int(seconds * self.RATE) * frame
        # a from 0 to 0.5 s, a gap, then b (from 0.25 s into it) on the layer below from 0.75 to 1.25 s.
        rc, out, err = run("+clip", a, "duration=0.5", "+clip", b, "layer=1", "start=0.75", "inpoint=0.25",
                           "duration=0.5", "-o", out_path)
        self.assertEqual(rc, 0, err)
        with wave.open(out_path) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (2, 2, self.RATE))
            self.assertEqual(w.getnframes(), int(1.25 * self.RATE))
            rendered = w.readframes(w.getnframes())
        self.assertEqual(rendered[:at(0.5)], a_frames[:at(0.5)])
        self.assertEqual(rendered[at(0.5):at(0.75)], bytes(at(0.25)))
        self.assertEqual(rendered[at(0.75):], b_frames[at(0.25):at(0.75)])
        # sox (installed by scripts/install-deps) reads the file as a user's tools would.
        p = subprocess.run(["sox", "--i", out_path], capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r"Channels\s*: 2\n")
        self.assertRegex(p.stdout, r"Sample Rate\s*: 8000\n")
        self.assertRegex(p.stdout, r"Duration\s*: 00:00:01\.25 = 10000 samples")

    def test_the_audio_profile_sets_the_sample_layout(self):
        a, _ = self.wav("a.wav", 0.5)
        out_path = self.path("out.wav")
        rc, out, err = run("+clip", a, "-f", "audio/x-wav:audio/x-raw, format=(string)F32LE, rate=(int)16000, "
                           "channels=(int)1", "-o", out_path)
        self.assertEqual(rc, 0, err)
        p = subprocess.run(["sox", "--i", out_path], capture_output=True, text=True, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        for line in (r"Channels\s*: 1\n", r"Sample Rate\s*: 16000\n", r"Duration\s*: 00:00:00\.50 = 8000 samples",
                     r"Sample Encoding: 32-bit Floating Point PCM"):
            self.assertRegex(p.stdout, line)

    def test_overlapping_layers_mix_unless_mixing_is_disabled(self):
        a, a_frames = self.wav("a.wav", 0.25)
        b, b_frames = self.wav("b.wav", 0.25)
        out_path = self.path("out.wav")
        words = ["+clip", a, "+clip", b, "layer=1", "start=0"]
        # Without mixing the top layer is what is heard.
        rc, _, err = run(*words, "--disable-mixing", "-o", out_path)
        self.assertEqual(rc, 0, err)
        with wave.open(out_path) as w:
            self.assertEqual(w.readframes(w.getnframes()), a_frames)
        rc, _, err = run(*words, "-o", out_path)
        self.assertEqual(rc, 0, err)
        with wave.open(out_path) as w:
            mixed = w.readframes(w.getnframes())
        def samples(data):
            return [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data), 2)]
        expected = [max(-32768, min(32767, x + y)) for x, y in zip(samples(a_frames), samples(b_frames))]
        self.assertEqual(samples(mixed), expected)


class Keyboard(WithFiles):
    """The program on a pseudo-terminal, keys typed into it."""

    def start(self, *args, stderr=subprocess.DEVNULL, env=None):
        master, slave = pty.openpty()
        self.master = master
        self.slave = slave
        self.proc = subprocess.Popen([PROGRAM, *args], stdin=slave, stdout=subprocess.PIPE, stderr=stderr,
                                     env=env or env_with())
        self.out = b""
        self.wait_for(b"Press 'k' to see a list of keyboard shortcuts.\n")
        self.wait_for(b"<position:")

    def setUp(self):
        super().setUp()
        self.proc = None

    def close_terminal(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        os.close(self.master)
        os.close(self.slave)
        self.proc = None

    def tearDown(self):
        self.close_terminal()
        super().tearDown()

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.out:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"no {text!r} in {self.out[-400:]!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    self.fail(f"ended without {text!r}: {self.out[-400:]!r}")
                self.out += chunk

    def type(self, keys):
        os.write(self.master, keys)

    def positions(self):
        return [int(h) * 3600 + int(m) * 60 + float(s)
                for h, m, s in re.findall(rb"<position: (\d+):(\d\d):(\d\d\.\d+) duration", self.out)]

    def finish(self):
        self.proc.wait(timeout=10)
        self.out += self.proc.stdout.read()
        return self.proc.returncode

    def test_help_rates_trick_modes_and_quit(self):
        self.start("+test-clip", "smpte", "duration=30")
        self.type(b"k")
        self.wait_for(b"\n\nInteractive mode - keyboard controls:\n\n")
        self.wait_for(b"\tk        : show keyboard shortcuts\n\n")
        self.assertIn("\tspace    : pause/unpause\n\tq or ESC : quit\n\t→        : seek forward\n".encode(), self.out)
        for key, text in [(b"+", b"Playback rate: 1.10"), (b"-", b"Playback rate: 1.00"),
                          (b"-", b"Playback rate: 0.90")]:
            self.type(key)
            self.wait_for(text + b" " * 31 + b"\n")
        for text in [b"trick mode: default", b"trick mode: default, no audio", b"trick mode: key frames only",
                     b"trick mode: key frames only, no audio", b"unknown trick mode",
                     b"normal playback, trick modes disabled"]:
            self.type(b"t")
            self.wait_for(b"Rate: 0.90 (" + text + b")" + b" " * 22 + b"\n")
        self.type(b"Q")
        self.assertEqual(self.finish(), 0)
        self.assertNotIn(b"Done", self.out)

    def test_rate_steps_grow_with_the_rate_and_stop_at_zero(self):
        self.start("+test-clip", "smpte", "duration=30")
        self.type(b"+" * 10)
        self.wait_for(b"Playback rate: 2.00")
        for key, text in [(b"+", b"2.50"), (b"-", b"2.00"), (b"-", b"1.90"), (b"+", b"2.00"), (b"+", b"2.50"),
                          (b"+++", b"4.00"), (b"+", b"5.00"), (b"-", b"4.00"), (b"-", b"3.50")]:
            self.out = b""
            self.type(key)
            self.wait_for(b"Playback rate: " + text + b" ")
        self.assertNotIn(b"Could not", self.out)
        self.out = b""
        self.type(b"-" * 13)
        self.wait_for(b"Playback rate: 1.00 ")
        self.out = b""
        self.type(b"-" * 9)
        self.wait_for(b"Playback rate: 0.10")
        self.type(b"-")
        self.wait_for(b"\nCould not change playback rate to 0.00.\n")
        self.type(b"\033")
        self.assertEqual(self.finish(), 0)

    def test_pause_holds_the_position_and_play_resumes(self):
        self.start("+test-clip", "smpte", "duration=30")
        self.type(b" ")
        time.sleep(0.5)
        self.out = b""
        self.wait_for(b"/>\r<position:")
        time.sleep(0.6)
        self.wait_for(b"/>\r")
        held = self.positions()
        self.assertGreater(len(held), 1)
        self.assertEqual(held[0], held[-1])
        self.type(b" ")
        time.sleep(0.6)
        self.out = b""
        self.wait_for(b"/>\r<position:")
        self.wait_for(b"/>\r")
        self.assertGreater(self.positions()[-1], held[-1] + 0.2)
        self.type(b"q")
        self.assertEqual(self.finish(), 0)

    def test_arrows_seek_by_a_second_and_past_the_end_quit(self):
        self.start("+test-clip", "smpte", "duration=10")
        self.type(b"\033[C")
        time.sleep(0.5)
        self.out = b""
        self.wait_for(b"/>\r<position:")
        self.wait_for(b"/>\r")
        self.assertGreaterEqual(self.positions()[-1], 1.0)
        self.type(b"\033[D")
        self.type(b"0")
        self.out = b""
        time.sleep(0.3)
        self.wait_for(b"/>\r<position:")
        self.wait_for(b"/>\r")
        self.assertLess(min(self.positions()), 0.9)  # the first line after the seek to the start
        self.type(b"\033[C" * 11)
        self.wait_for(b"\nReached end of self list.\n")
        self.assertEqual(self.finish(), 0)

    def test_ignore_eos_keeps_running_until_quit(self):
        with tempfile.TemporaryDirectory() as dots:
            self.start("--ignore-eos", "+test-clip", "smpte", "duration=0.2", env=env_with(MRW_DEBUG_DUMP_DOT_DIR=dots))
            deadline = time.monotonic() + 10
            while not any(n.endswith("mxe-launch.eos.dot") for n in os.listdir(dots)):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            time.sleep(0.3)
            self.assertIsNone(self.proc.poll())
            self.type(b"q")
            self.assertEqual(self.finish(), 0)
        self.assertNotIn(b"Done", self.out)

    def test_other_keys_are_only_logged(self):
        log = self.path("log")
        with open(log, "w") as err:
            self.start("+test-clip", "smpte", "duration=30", stderr=err, env=env_with(MRW_DEBUG="4"))
            self.type(b"\033[A")
            self.type(b"s")
            time.sleep(0.5)
            self.type(b"q")
            self.assertEqual(self.finish(), 0)
        with open(log) as f:
            text = f.read()
        self.assertEqual(text.count("keyboard input:"), 2)
        for code in ("27", "91", "65", "115"):
            self.assertIn(f"  code {code:>3}\n", text)

    def test_the_terminal_gets_its_settings_back(self):
        before = termios.tcgetattr(self.slave_fd_for_check())
        for end in ("key", "interrupt"):
            with self.subTest(end=end):
                self.start("+test-clip", "smpte", "duration=30")
                during = termios.tcgetattr(self.slave)
                self.assertFalse(during[3] & (termios.ICANON | termios.ECHO))
                if end == "key":
                    self.type(b"q")
                else:
                    self.proc.send_signal(signal.SIGINT)
                self.assertEqual(self.finish(), 0)
                after = termios.tcgetattr(self.slave)
                self.assertEqual(after[3], before[3])
                self.close_terminal()

    def slave_fd_for_check(self):
        # A fresh terminal's settings, to compare with after the run.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        return slave


class Validation(WithFiles):
    def scenario(self, name, text):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_enable_validate_plays_and_reports_no_issues(self):
        rc, out, err = run("--enable-validate", "+test-clip", "smpte", "duration=0.2")
        self.assertEqual(rc, 0, err)
        self.assertIn("\nDone\n", out)
        self.assertIn("No issues found.", out)
        self.assertNotIn("<position:", out)  # the position line is left to the validation run
        # The scenario "none" runs validation without a scenario (and without the words' timeline).
        rc, out, err = run("--set-scenario", "none", "+test-clip", "smpte")
        self.assertEqual(rc, 0, err)
        self.assertIsNone(description(out))
        self.assertIn("No issues found.", out)

    def test_a_decoder_of_the_wrong_kind_in_a_track_is_a_critical_issue(self):
        a = self.media("a.media")
        rc, out, err = run("--enable-validate", "+clip", a, "duration=0.1")
        self.assertEqual(rc, 0, err)  # the framework's own decoders fit their tracks
        self.assertIn("No issues found.", out)
        with tempfile.TemporaryDirectory() as dots:
            rc, out, err = run("--enable-validate", "+clip", a, "duration=0.1",
                               env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR, MRW_DEBUG_DUMP_DOT_DIR=dots))
            names = os.listdir(dots)
        self.assertEqual(rc, 18, out + err)
        self.assertRegex(out, r"critical: Wrong decoder type added to track\. \(mxe::wrong-decoder-added\)\n.*\n"
                              r"      Details: Adding non video decoder wrongdec0 in video track videotrack\d+\.\n")
        self.assertTrue(any(n.endswith("-mxe-launch--validate-error.dot") for n in names), names)
        # Without validation nothing checks the tracks.
        rc, _, _ = run("+clip", a, "duration=0.1", env=env_with(MRW_PLUGIN_PATH=PLUGIN_DIR))
        self.assertEqual(rc, 0)

    def test_a_scenario_gives_the_timeline_and_stops_the_run(self):
        stop = self.scenario("stop.scenario",
                             'description, handles-states=true, mxe-options={ "+test-clip", "smpte", "duration=30" }\n'
                             "set-state, state=playing\nwait, duration=0.2\nstop\n")
        start = time.monotonic()
        rc, out, err = run("--set-scenario", stop)
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual(rc, 0, err)
        self.assertTrue(description(out).startswith("+track audio +track video +test-clip smpte"))
        self.assertIn("State change request NULL, quitting application\n", out)
        self.assertNotIn("Done", out)
        # Named in the environment instead of the command line: the words give the timeline.
        rc, out, _ = run("+test-clip", "snow", "duration=30", env=env_with(MRW_VALIDATE_SCENARIO=stop))
        self.assertEqual(rc, 0)
        self.assertIn("State change request NULL", out)

    def test_editing_actions_change_the_timeline_while_it_plays(self):
        a = self.media("a.media")
        edit = self.scenario("edit.scenario",
                             f'description, mxe-options={{ "+clip", "{a}", "duration=0.2", "name=first" }}\n'
                             f'add-clip, asset-id="{self.uri(a)}", name=second, start=0.2, duration=0.2\n'
                             "remove-clip, name=nosuch\n")
        rc, out, err = run("--set-scenario", edit, "--mute")
        self.assertEqual(rc, 18, out + err)  # the failed removal is a critical issue
        self.assertIn("remove-clip", out)
        self.assertIn("\nDone\n", out)

    def test_test_files(self):
        test = self.scenario("t.validatetest", 'meta, args={ "+test-clip", "smpte", "duration=0.2" }\n')
        rc, out, err = run("--set-test-file", test)
        self.assertEqual(rc, 0, err)
        self.assertIn("+test-clip smpte name=", description(out))
        self.assertIn("No issues found.", out)
        # The meta's compositor is ranked above every other compositor.
        for factory, line in [("fakesink", "Setting compositor factory 'fakesink' rank to 1 (max was 0)"),
                              ("nosuch", "Could not find compositor factory: nosuch")]:
            meta = self.scenario("m.validatetest", f'meta, mxe="compositor-factory={factory}", '
                                                   'args={ "+test-clip", "smpte", "duration=0.1" }\n')
            rc, out, err = run("--set-test-file", meta, env=env_with(G_MESSAGES_DEBUG="mxe-launch-1.0"))
            self.assertEqual(rc, 0, err)
            self.assertIn(line, out + err)  # GLib prints infos on standard output
        rc, _, err = run("--set-test-file", test, "--set-scenario", "other")
        self.assertEqual(rc, 1)
        self.assertIn("Can not specify scenario and testfile at the same time", err)


if __name__ == "__main__":
    unittest.main()
