"""mrw-inspect-1.0 as a process over the built-in plugins and a plugin file loaded from the
plugin path: listings, plugins, blacklist, install hints, existence checks and descriptions."""
import os
import pty
import select
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("MRW_INSPECT", "mrw-inspect-1.0")
PLUGIN_DIR = os.environ.get("MRW_SAMPLE_PLUGIN_DIR", "")
DOCS = "https://morwen.example/documentation"


class Inspector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A file on the plugin path that is no plugin: it becomes a blacklist entry.
        cls.broken_dir = os.path.join(cls.tmp.name, "broken")
        os.makedirs(cls.broken_dir)
        with open(os.path.join(cls.broken_dir, "libbroken.so"), "w") as f:
            f.write("not a shared object\n")
        cls.plugin_file = os.path.join(PLUGIN_DIR, "libmrwsamples.so")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_inspect(self, *args, plugins=True, env_extra=None):
        env = dict(os.environ)
        env.pop("MRW_INSPECT_NO_COLORS", None)
        env["MRW_PLUGIN_PATH"] = f"{PLUGIN_DIR}:{self.broken_dir}" if plugins else ""
        env.update(env_extra or {})
        p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def test_listing_names_every_feature_and_counts_blacklisted_plugins(self):
        rc, out, err = self.run_inspect()
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        for line in ["coreelements:  fakesink: Fake Sink", "coreelements:  filesrc: File Source",
                     "coretracers:  statelog (MrwTracerFactory)", "samples:  sampledec: Sample Decoder",
                     "samples: sample: no extensions", "typefinders: riff: wav, avi",
                     "typefinders: jpeg: jpg, jpe, jpeg"]:
            self.assertIn(line, lines)
        self.assertEqual(lines[-2:], ["", "Total count: 5 plugins (1 blacklist entry not shown), 22 features"])
        self.assertNotIn("libbroken", out)
        plugin_order = [l.split(":")[0] for l in lines[:-2]]
        self.assertEqual(plugin_order, sorted(plugin_order))

    def test_without_plugin_files_the_summary_is_singular_free(self):
        rc, out, _ = self.run_inspect(plugins=False)
        self.assertEqual(out.splitlines()[-1], "Total count: 3 plugins, 17 features")

    def test_sort_none_keeps_registry_order(self):
        _, out, _ = self.run_inspect("--sort=none", plugins=False)
        names = [l.split(":")[1].strip().split(" ")[0] for l in out.splitlines()[:5]]
        self.assertEqual(names, ["filesrc", "fakesrc", "fakesink", "identity", "typefind"])
        rc, _, err = self.run_inspect("--sort=size")
        self.assertEqual(rc, 255)
        self.assertTrue(err.startswith("Error initializing: "), err)

    def test_types_filter_lists_only_matching_elements_but_counts_all(self):
        cases = [("sink/audio", ["samples:  samplesink: Sample Sink"]),
                 ("source", ["coreelements:  fakesrc: Fake Source", "coreelements:  filesrc: File Source"]),
                 ("Decoder/audio/codec", ["samples:  sampledec: Sample Decoder"]),
                 ("video", [])]
        for types, expected in cases:
            with self.subTest(types=types):
                rc, out, _ = self.run_inspect("-t", types)
                self.assertEqual(rc, 0)
                self.assertEqual(out.splitlines(),
                                 expected + ["", "Total count: 5 plugins (1 blacklist entry not shown), 22 features"])

    def test_blacklist_and_uri_handlers(self):
        rc, out, _ = self.run_inspect("-b")
        self.assertEqual((rc, out), (0, "Blacklisted files:\n  libbroken.so\n\nTotal count: 1 blacklisted file\n"))
        rc, out, _ = self.run_inspect("--uri-handlers")
        self.assertEqual((rc, out), (0, "filesrc (read, rank 256): file\n"
                                        "samplesink (write, rank 100): sample, sample-net\n"))

    def test_install_hints(self):
        rc, out, err = self.run_inspect("--print-plugin-auto-install-info")
        self.assertEqual(rc, 0)
        self.assertIn("element-filesrc\nurisource-file\n", out)
        self.assertIn("element-sampledec\ndecoder-audio/x-sample, layout=(string)interleaved\n", out)
        self.assertIn("element-samplesink\nurisink-sample\nurisink-sample-net\n", out)
        self.assertEqual(err, "Couldn't find static pad template for encoder 'sampleenc'\n")
        rc, out, _ = self.run_inspect("--print-plugin-auto-install-info", "coreelements")
        self.assertEqual(out, "element-bin\nelement-fakesink\nelement-fakesrc\nelement-filesink\nelement-filesrc\nurisource-file\n"
                              "element-identity\nelement-pipeline\nelement-typefind\n")

    def test_exists_answers_by_status(self):
        cases = [
            (["--exists", "filesrc"], 0, ""),
            (["--exists", "riff"], 0, ""),
            (["--exists", "nothing-here"], 1, ""),
            (["--exists", "filesrc", "nothing-here"], 0, ""),  # the first word counts
            (["--atleast-version=1.30", "sampledec"], 0, ""),  # implies --exists
            (["--exists", "--atleast-version=1.30.2", "sampledec"], 2, ""),
            (["--exists", "--atleast-version=1.2", "filesrc"], 0, ""),
            (["--exists", "--atleast-version=1.29.3", "filesrc"], 2, ""),
            (["--atleast-version=1.0", "nothing-here"], 1, ""),
            (["--exists", "--atleast-version=1", "filesrc"], 255,
             "Can't parse version '1' passed to --atleast-version\n"),
            (["--exists"], 255, "--exists requires an extra command line argument\n"),
            (["--exists", "--plugin", "samples"], 255, "Checking for plugins is not supported yet\n"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                rc, out, stderr = self.run_inspect(*args)
                self.assertEqual((rc, out, stderr), (status, "", err))

    def test_usage_errors(self):
        cases = [(["-a", "filesrc"], "-a requires no extra arguments\n"),
                 (["-u", "filesrc"], "-u requires no extra arguments\n"),
                 (["nothing-here"], "No such element or plugin 'nothing-here'\n"),
                 (["--plugin", "filesrc"], "No such element or plugin 'filesrc'\n")]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_inspect(*args), (255, "", err))
        rc, out, err = self.run_inspect("--bogus")
        self.assertEqual((rc, out, err), (255, "", "Error initializing: Unknown option --bogus\n"))

    def test_a_file_that_is_no_plugin_is_refused(self):
        path = os.path.join(self.tmp.name, "notes.txt")
        with open(path, "w") as f:
            f.write("hello\n")
        rc, out, err = self.run_inspect(path)
        self.assertEqual((rc, out), (255, ""))
        self.assertTrue(err.startswith("Could not load plugin file: "), err)

    def test_plugin_description(self):
        rc, out, _ = self.run_inspect("samples")
        self.assertEqual(rc, 0)
        self.assertIn("Plugin Details:\n"
                      "  Name                     samples\n"
                      "  Description              Elements for the tests\n"
                      f"  Filename                 {self.plugin_file}\n"
                      "  Version                  1.30.1\n"
                      "  License                  MIT\n"
                      "  Source module            sample-module\n"
                      f"  Documentation            {DOCS}/samples/\n"
                      "  Source release date      2026-05-01\n"
                      "  Binary package           Morwen test samples\n"
                      "  Origin URL               https://samples.morwen.example/documentation/\n\n", out)
        self.assertIn("  Info: loaded for the tests\n\n  Warning: not for real use\n\n", out)
        self.assertTrue(out.endswith("  sample: no extensions\n  samplebin: Sample Bin\n  sampledec: Sample Decoder\n"
                                     "  sampleenc: Sample Encoder\n  samplesink: Sample Sink\n\n"
                                     "  5 features:\n  +-- 4 elements\n  +-- 1 typefinders\n\n"), out)

    def test_plugin_file_named_on_the_command_line_is_loaded(self):
        rc, out, _ = self.run_inspect(self.plugin_file, plugins=False)
        self.assertEqual(rc, 0)
        self.assertIn(f"  Filename                 {self.plugin_file}\n", out)
        self.assertIn("  +-- 4 elements\n", out)

    def test_plugin_file_named_without_a_directory_is_the_file_in_the_current_one(self):
        env = dict(os.environ, MRW_PLUGIN_PATH="")
        p = subprocess.run([os.path.abspath(PROGRAM) if os.sep in PROGRAM else PROGRAM, "libmrwsamples.so"],
                           capture_output=True, text=True, env=env, cwd=PLUGIN_DIR, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"  Filename                 {os.path.realpath(self.plugin_file)}\n", p.stdout)

    def test_a_bare_name_never_loads_a_file_of_that_name(self):
        env = dict(os.environ, MRW_PLUGIN_PATH="")
        program = os.path.abspath(PROGRAM) if os.sep in PROGRAM else PROGRAM
        with tempfile.TemporaryDirectory() as cwd:
            shutil.copy(self.plugin_file, os.path.join(cwd, "fakesinkk"))
            p = subprocess.run([program, "fakesinkk"], capture_output=True, text=True, env=env, cwd=cwd,
                               timeout=60)
            self.assertEqual((p.returncode, p.stdout, p.stderr),
                             (255, "", "No such element or plugin 'fakesinkk'\n"))
            # The same file named as a path is loaded.
            p = subprocess.run([program, "./fakesinkk"], capture_output=True, text=True, env=env, cwd=cwd,
                               timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("  Name                     samples\n", p.stdout)
        p = subprocess.run([program, "--help"], capture_output=True, text=True, env=env, timeout=60)
        self.assertIn('only when it contains "/" or ends in ".so"', p.stdout)

    def test_release_date_with_time_is_shown_in_utc(self):
        _, out, _ = self.run_inspect("--plugin", "coreelements", plugins=False)
        self.assertIn("  Source release date      2026-11-20 12:00 (UTC)\n", out)
        self.assertIn("  Filename                 (null)\n", out)

    def test_rank_names(self):
        for name, rank in [("sampledec", "secondary + 64 (192)"), ("samplesink", "secondary - 28 (100)"),
                           ("sampleenc", "primary + 44 (300)"), ("filesrc", "primary (256)"),
                           ("fakesink", "none (0)")]:
            with self.subTest(name=name):
                _, out, _ = self.run_inspect(name)
                self.assertIn(f"  Rank                     {rank}\n", out)

    def test_documentation_row_follows_doc_uri_and_skip_marks(self):
        cases = [("filesrc", f"{DOCS}/coreelements/filesrc.html"), ("sampledec", f"{DOCS}/samples/sampledec.html"),
                 ("samplesink", None), ("sampleenc", None)]
        for name, row in cases:
            with self.subTest(name=name):
                _, out, _ = self.run_inspect(name)
                factory = out.split("\n\n")[0]
                if row is None:
                    self.assertNotIn("Documentation", factory)
                else:
                    self.assertIn(f"  Documentation            {row}\n", factory + "\n")
        _, out, _ = self.run_inspect("samplesink")
        self.assertIn("  Doc-uri                  https://example.org/samplesink\n", out)

    def test_element_description_sections(self):
        rc, out, _ = self.run_inspect("filesrc")
        self.assertEqual(rc, 0)
        self.assertIn("GObject\n +----GInitiallyUnowned\n       +----MrwObject\n             +----MrwElement\n"
                      "                   +----MrwFileSrc\n\n"
                      "Implemented Interfaces:\n  MrwURIHandler\n\n"
                      "Element Flags:\n  - SOURCE\n\n"
                      "Pad Templates:\n  SRC template: 'src'\n    Availability: Always\n    Capabilities:\n"
                      "      ANY\n\nElement has no clocking capabilities.\n\n"
                      "URI handling capabilities:\n  Element can act as source.\n  Supported URI protocols:\n"
                      "    file\n\nPads:\n  SRC: 'src'\n    Pad Template: 'src'\n\nElement Properties:\n", out)
        self.assertIn("  location            : Location of the file to read\n"
                      "                        flags: readable, writable, changeable only in NULL or READY state\n"
                      "                        String. Default: null\n", out)
        _, out, _ = self.run_inspect("samplesink")
        self.assertIn("Element Flags:\n  - SINK\n  - PROVIDE_CLOCK\n  - REQUIRE_CLOCK\n\nPad Templates:\n  none\n\n"
                      "Clocking Interaction:\n  element requires a clock\n  element provides a clock\n", out)
        self.assertIn("  Element can act as sink.\n", out)
        self.assertIn("Pads:\n  none\n", out)

    def test_property_value_lines(self):
        _, out, _ = self.run_inspect("sampledec")
        expected = [
            "  secret              : Written, never read\n"
            "                        flags: writable\n"
            "                        String. Default: \"hidden\" Write only\n",
            "                        flags: readable, writable, deprecated\n",
            "                        flags: readable, writable, controllable, changeable only in NULL, READY or "
            "PAUSED state\n                        Integer. Range: 0 - 10 Default: 5 \n",
            "                        flags: readable, conditionally available\n"
            "                        Unsigned Integer. Range: 0 - 3 Default: 0 \n",
            "                        Long. Range: -5 - 5 Default: 1 \n",
            "                        Unsigned Long. Range: 0 - 9 Default: 2 \n",
            "                        Integer64. Range: -9223372036854775808 - 9223372036854775807 Default: -3 \n",
            "                        Unsigned Integer64. Range: 0 - 18446744073709551615 Default: 4 \n",
            "                        Double. Range:              -1 -               1 Default:             0.5 \n",
            "                        Pointer.\n",
            "                        Pointer of type \"GType\".\n",
            "                        Boxed pointer of type \"MrwStructure\"\n",
            # 24 spaces of indentation, the 27-space prefix, two more and the field name in 15
            " " * 63 + "level: 3 (gint)\n",
            "                                                   audio/x-raw\n",
            "                        Object of type \"MrwObject\"\n",
        ]
        for text in expected:
            with self.subTest(text=text):
                self.assertIn(text, out)
        self.assertIn("Flags \"SampleModes\" Default: 0x00000007, \"alpha-beta+gamma\"\n"
                      "                           (0x00000001): alpha            - Alpha mode\n", out)
        _, out, _ = self.run_inspect("fakesrc")
        self.assertIn("Flags \"MrwFakeSrcBufferFlags\" Default: 0x00000000, \"(none)\"\n"
                      "                           (0x00000001): discont          - Discontinuity\n", out)
        self.assertIn("Enum \"MrwFakeSrcSizeType\" Default: 2, \"fixed\"\n"
                      "                           (1): empty            - Send empty buffers\n", out)

    def test_odd_property_types_are_logged_only_when_debugging(self):
        _, _, err = self.run_inspect("sampledec")
        self.assertEqual(err, "")
        _, _, err = self.run_inspect("sampledec", env_extra={"MRW_DEBUG": "1"})
        for text in ["SampleDec: property 'a-long' of type long: consider changing to int/int64",
                     "SampleDec: property 'a-ulong' of type ulong: consider changing to uint/uint64",
                     "SampleDec: property 'a-char' of type char: consider changing to int/string"]:
            self.assertIn(text, err)

    def test_pad_type_and_only_its_own_properties(self):
        _, out, _ = self.run_inspect("sampledec")
        templates = out[out.index("Pad Templates:"):out.index("Element has no clocking")]
        self.assertIn("  SRC template: 'src_%u'\n    Availability: Sometimes\n", templates)
        self.assertIn("    Type: SamplePad\n    Pad Properties:\n", templates)
        props = templates[templates.index("Pad Properties:"):]
        self.assertIn("      gain                : Gain of the stream\n", props)
        self.assertNotIn("direction", props)
        self.assertNotIn("name", props)

    def test_signals_and_actions(self):
        _, out, _ = self.run_inspect("sampledec")
        self.assertIn(
            "Element Signals:\n\n"
            "  \"pad-added\" :  void user_function (MrwElement * object,\n"
            "                                     MrwPad * arg0,\n"
            "                                     gpointer user_data);\n\n"
            "  \"pad-removed\" :  void user_function (MrwElement * object,\n"
            "                                       MrwPad * arg0,\n"
            "                                       gpointer user_data);\n\n"
            "  \"no-more-pads\" :  void user_function (MrwElement * object,\n"
            "                                        gpointer user_data);\n\n"
            "  \"level\" :  void user_function (MrwElement * object,\n"
            "                                 gdouble arg0,\n"
            "                                 const gchar * arg1,\n"
            "                                 gpointer user_data);\n\n", out)
        self.assertIn(
            "Element Actions:\n\n"
            "  \"flush\" -> gboolean  :  g_signal_emit_by_name (element, \"flush\",\n"
            "                                                 const gchar * arg0,\n"
            "                                                 gboolean * p_return_value);\n\n"
            "  \"reset\" -> void  :  g_signal_emit_by_name (element, \"reset\");\n\n", out)
        # No sometimes pads: no pad signals.
        _, out, _ = self.run_inspect("fakesink")
        self.assertIn("Element Signals:\n\n  \"handoff\" :", out)
        self.assertNotIn("pad-added", out)

    def test_bin_lists_its_children(self):
        rc, out, _ = self.run_inspect("samplebin")
        self.assertEqual(rc, 0)
        self.assertIn("                   +----MrwBin\n                         +----SampleBin\n", out)
        self.assertTrue(out.endswith("\nChildren:\n  inner\n"), out[-100:])
        _, out, _ = self.run_inspect("identity")
        self.assertNotIn("Children", out)

    def test_type_finder_and_tracer_descriptions(self):
        rc, out, _ = self.run_inspect("riff")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("Factory Details:\n  Rank                     primary (256)\n"
                                       "  Name                     riff\n  Caps                     audio/x-wav\n"
                                       "  Extensions               wav, avi\n\nPlugin Details:\n"), out)
        _, out, _ = self.run_inspect("sample")
        self.assertNotIn("Extensions", out)
        rc, out, _ = self.run_inspect("statelog")
        self.assertEqual(rc, 0)
        self.assertIn("Tracer Properties:\n", out)
        self.assertNotIn("params", out)
        self.assertTrue(out.endswith("    $ MRW_TRACERS=\"statelog(property1-name=value1,"
                                     "property2-name=value2));....\""), out[-200:])

    def test_print_all_prefixes_every_line_with_the_element_name(self):
        rc, out, _ = self.run_inspect("-a")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(lines[-1], "Total count: 5 plugins (1 blacklist entry not shown), 22 features")
        names = ["bin", "fakesink", "fakesrc", "filesink", "filesrc", "identity", "pipeline", "typefind", "samplebin",
                 "sampledec", "sampleenc", "samplesink"]
        seen = set()
        for line in lines[:-2]:
            if line == "":
                continue
            name = line.split(":")[0]
            self.assertIn(name, names, line)
            seen.add(name)
        self.assertEqual(seen, set(names))
        self.assertIn("filesrc: Factory Details:", lines)
        self.assertIn("filesrc:  +----GInitiallyUnowned", lines)
        self.assertNotIn("riff", out)

    def test_colours_only_on_a_terminal_and_never_when_turned_off(self):
        _, out, _ = self.run_inspect("filesrc")
        self.assertNotIn("\033[", out)
        _, out, _ = self.run_inspect("-C", "filesrc")
        self.assertNotIn("\033[", out)
        self.assertIn("\033[", self.run_on_terminal("filesrc"))
        self.assertNotIn("\033[", self.run_on_terminal("--no-colors", "filesrc"))
        self.assertNotIn("\033[", self.run_on_terminal("filesrc", env_extra={"MRW_INSPECT_NO_COLORS": ""}))

    def run_on_terminal(self, *args, env_extra=None):
        env = dict(os.environ, MRW_PLUGIN_PATH="", TERM="xterm")
        env.pop("MRW_INSPECT_NO_COLORS", None)
        env.update(env_extra or {})
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(shutil.which(PROGRAM) or PROGRAM, [PROGRAM, *args], env)
        chunks = []
        while True:
            ready, _, _ = select.select([fd], [], [], 30)
            if not ready:
                break
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        os.waitpid(pid, 0)
        os.close(fd)
        return b"".join(chunks).decode()

    def test_version(self):
        rc, out, _ = self.run_inspect("--version")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual((lines[0], lines[2], len(lines)), ("mrw-inspect-1.0 version 1.29.2",
                                                          "Unknown package origin", 3))


class RarerFeatures(unittest.TestCase):
    """Presets, device providers and the fraction and array property types, from a plugin of
    the tests' own."""

    def run_inspect(self, *args):
        env = dict(os.environ, MRW_PLUGIN_PATH=os.environ.get("MRW_INSPECT_PLUGIN_DIR", ""))
        env.pop("MRW_INSPECT_NO_COLORS", None)
        p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def test_fraction_and_array_properties_have_their_own_value_lines(self):
        rc, out, err = self.run_inspect("presetter")
        self.assertEqual((rc, err), (0, ""))
        pad = " " * 24
        for block in [
            f"  framerate           : Frames per second\n{pad}flags: readable, writable\n"
            f"{pad}Fraction. Range: 0/1 - 120/1 Default: 25/2 \n",
            f"  matrix              : Coefficients\n{pad}flags: readable, writable\n"
            f'{pad}Default: "< 1, -2 >"\n{pad}MrwValueArray of GValues of type "gint"\n',
            f'  plain               : Anything\n{pad}flags: readable, writable\n{pad}Default: "< >"\n'
            f"{pad}MrwValueArray of GValues\n",
            f'  glib-list           : Names\n{pad}flags: readable, writable\n'
            f'{pad}Array of GValues of type "gchararray"\n',
        ]:
            self.assertIn(block, out)

    def test_presets_are_listed_with_their_comments_when_there_are_any(self):
        rc, out, _ = self.run_inspect("presetter")
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith('\nPresets:\n  "Fast": Quick and rough\n  "Careful"\n'), out[-200:])
        rc, out, _ = self.run_inspect("presetless")
        self.assertEqual(rc, 0)
        self.assertIn("Element Properties:", out)
        self.assertNotIn("Presets", out)

    def test_device_providers_are_plugin_features_of_their_own_kind(self):
        rc, out, _ = self.run_inspect("inspecttest")
        self.assertEqual(rc, 0)
        self.assertIn("  sampledeviceprovider: Sample Device Provider\n", out)
        self.assertTrue(out.endswith("  3 features:\n  +-- 2 elements\n  +-- 1 device providers\n\n"), out)
        rc, out, _ = self.run_inspect()
        self.assertIn("inspecttest:  sampledeviceprovider (MrwDeviceProviderFactory)\n", out)


if __name__ == "__main__":
    unittest.main()
