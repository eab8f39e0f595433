"""mrw-validate-1.0 as a process: its command line and listings, runs that pass and fail, scenarios by
name, path and environment, config scenarios, test files, media-info files and the set-subtitle action."""
import configparser
import os
import subprocess
import tempfile
import textwrap
import unittest
import wave

PROGRAM = os.environ.get("MRW_VALIDATE_PROGRAM", "mrw-validate-1.0")
PLUGIN_DIR = os.environ.get("MRW_VALIDATE_PLUGIN_DIR", "")
LAUNCH_PLUGIN_DIR = os.environ.get("MRW_LAUNCH_PLUGIN_DIR", "")

PASSED = "=======> Test PASSED (Return value: 0)"
FAILED_18 = "=======> Test FAILED (Return value: 18)"
ENDLESS = ["fakesrc", "!", "fakesink"]
# Fails at its third block, long before a scenario's first wait is over.
ERROR_AFTER_2 = ["fakesrc", "num-buffers=50", "!", "identity", "error-after=2", "!", "fakesink"]

BUILTIN_SCENARIOS = ["pause_resume", "play_then_eos", "play_then_stop"]
OPTION_TEXTS = [
    ("--set-test-file", "Let you set a all container testfile"),
    ("--set-scenario", "Let you set a scenario, it can be a full path to a scenario file or the name of the "
                       "scenario (name of the file without the '.scenario' extension)."),
    ("-l, --list-scenarios", "List the available scenarios that can be run"),
    ("-m, --use-fakesinks", "Use fakesinks when possible. This will have effect when using test files."),
    ("-v, --verbosity", "Set overall verbosity as defined by MrwValidateVerbosityFlags as a string"),
    ("--scenarios-defs-output-file", "The output file to store scenarios details. Implies --list-scenarios"),
    ("-t, --inspect-action-type", "Inspect the available action types with which to write scenarios."),
    ("--print-issue-types", "List all known issue types and their descriptions."),
    ("--set-media-info", "Set a media_info XML file descriptor to share information about the media file that "
                         "will be reproduced."),
    ("--set-configs", "Select a config scenario (one including 'is-config=true' in its description). Specify "
                      "multiple ones using ':' as separator. This option overrides the MRW_VALIDATE_SCENARIO "
                      "environment variable."),
]
SUMMARY = ("Runs a mrw launch pipeline, adding monitors to it to identify issues in the used elements. At the end "
           "a report will be printed. To view issues as they are created, set the env var MRW_DEBUG=validate:2 "
           "and it will be printed as morwen debugging")


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.scenarios = self.path("scenarios")
        os.mkdir(self.scenarios)
        self.env = dict(os.environ)
        for name in ("MRW_VALIDATE_SCENARIO", "MRW_VALIDATE", "MRW_DEBUG", "MRW_DEBUG_DUMP_DOT_DIR"):
            self.env.pop(name, None)
        # No scenarios of the user's own get in the way.
        self.env.update(XDG_DATA_HOME=self.path("data"), MRW_VALIDATE_SCENARIOS_PATH=self.scenarios,
                        MRW_PLUGIN_PATH=PLUGIN_DIR)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, directory=None):
        p = os.path.join(directory or self.dir, name)
        with open(p, "w") as f:
            f.write(textwrap.dedent(text).lstrip())
        return p

    def scenario(self, name, text):
        return self.write(name + ".scenario", text, self.scenarios)

    def run_program(self, *args, **env):
        p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=dict(self.env, **env), timeout=30,
                           stdin=subprocess.DEVNULL, cwd=self.dir)
        return p.returncode, p.stdout, p.stderr


class CommandLine(Base):
    def test_no_argument_prints_the_help_and_fails(self):
        status, out, _ = self.run_program()
        self.assertEqual(status, 1)
        self.assertIn("mrw-validate-1.0 [OPTION…] PIPELINE-DESCRIPTION", out)
        self.assertIn(SUMMARY, out)

    def test_help_shows_every_option_with_its_text(self):
        status, out, _ = self.run_program("--help")
        self.assertEqual(status, 0)
        flat = " ".join(out.split())
        for option, text in OPTION_TEXTS:
            with self.subTest(option=option):
                self.assertIn(option + " " + text, flat)

    def test_options_without_a_description_print_the_help_and_fail(self):
        status, out, _ = self.run_program("-m")
        self.assertEqual(status, 1)
        self.assertIn("PIPELINE-DESCRIPTION", out)

    def test_bad_options_end_with_status_1_and_say_why(self):
        cases = [
            (["--bogus", *ENDLESS], "Error initializing: Unknown option --bogus"),
            (["--set-scenario"], "Error initializing: Missing argument for --set-scenario"),
            (["-v", "loud", *ENDLESS], "Error initializing: --verbosity: 'loud' is not a value"),
            (["--set-scenario", "no_such_scenario", *ENDLESS], "Could not find scenario 'no_such_scenario'"),
            (["--set-configs", "no_such_config", *ENDLESS], "Could not find scenario 'no_such_config'"),
            (["--set-media-info", "/nonexistent.media_info", *ENDLESS],
             "Could not use /nonexistent.media_info as a media-info file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_program(*args)
                self.assertEqual(status, 1, out + err)
                self.assertIn(message, err)
                self.assertNotIn("Test PASSED", out)

    def test_bad_descriptions_end_with_status_1(self):
        cases = [
            (["!"], "Failed to create pipeline: a link \"!\" has no element before it"),
            (["fakesrc", "!", "nosuchelement"], "Failed to create pipeline: no element \"nosuchelement\""),
            (["fakesrc", "!", "fakesink", "sync=maybe"], "Erroneous pipeline: could not set property"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_program(*args)
                self.assertEqual(status, 1)
                self.assertIn(message, out + err)
                self.assertNotIn("Starting pipeline", out)

    def test_a_missing_element_marks_the_test_skipped_unless_missing_plugins_fail(self):
        args = ["fakesrc", "!", "fakesink", "fakesrc", "!", "absent."]
        status, out, err = self.run_program(*args)
        self.assertEqual(status, 1)
        self.assertIn("Test skipped: missing plugin: no element named \"absent\" to link", out)
        self.assertIn("Erroneous pipeline: no element named \"absent\" to link", err)
        status, out, err = self.run_program(*args, MRW_VALIDATE="fail-on-missing-plugin")
        self.assertEqual(status, 1)
        self.assertNotIn("skipped", out)
        self.assertIn("Erroneous pipeline", err)

    def test_a_scenario_and_a_test_file_together_are_refused(self):
        test = self.write("t.validatetest", 'meta, args={ "fakesrc", "!", "fakesink" }\n')
        status, _, err = self.run_program("--set-test-file", test, "--set-scenario", "play_then_stop")
        self.assertEqual(status, 1)
        self.assertIn("Can not specify scenario and testfile at the same time", err)


class Listings(Base):
    def test_list_scenarios_shows_the_library_and_search_path_ones(self):
        self.scenario("mine", 'description, summary="My own", handles-states=true\nstop\n')
        self.scenario("cfg", 'description, summary="Settings", is-config=true\n')
        for option in ("-l", "--list-scenarios"):
            with self.subTest(option=option):
                status, out, _ = self.run_program(option)
                self.assertEqual(status, 0)
                for name in BUILTIN_SCENARIOS:
                    self.assertIn("  %s: " % name, out)
                self.assertIn("  mine: My own", out)
                self.assertIn("  cfg (config): Settings", out)

    def test_the_first_directory_of_the_search_path_wins(self):
        other = self.path("other")
        os.mkdir(other)
        self.scenario("twice", 'description, summary="earlier"\n')
        self.write("twice.scenario", 'description, summary="later"\n', other)
        status, out, _ = self.run_program("-l", MRW_VALIDATE_SCENARIOS_PATH=self.scenarios + ":" + other)
        self.assertEqual(status, 0)
        self.assertIn("  twice: earlier", out)
        self.assertNotIn("later", out)

    def test_listing_named_scenarios_fails_for_a_missing_or_broken_one(self):
        good = self.scenario("good", 'description, summary="Fine"\n')
        self.scenario("broken", 'description, summary="Fine\n')
        status, out, _ = self.run_program("-l", good)
        self.assertEqual(status, 0)
        self.assertIn("  good: Fine", out)
        for name, message in (("absent", "Could not find scenario 'absent'"),
                              ("broken", "Could not read scenario 'broken'")):
            with self.subTest(name=name):
                status, _, err = self.run_program("-l", name)
                self.assertEqual(status, 1)
                self.assertIn(message, err)

    def test_scenarios_defs_output_file_writes_the_details(self):
        self.scenario("cfg", 'description, summary="Settings", is-config=true\n')
        out_file = self.path("defs.ini")
        status, out, _ = self.run_program("--scenarios-defs-output-file", out_file)
        self.assertEqual(status, 0)
        self.assertIn("Available scenarios:", out)  # implies --list-scenarios
        defs = configparser.ConfigParser(interpolation=None)
        defs.read(out_file)
        self.assertEqual(set(defs.sections()), set(BUILTIN_SCENARIOS) | {"cfg"})
        self.assertEqual(defs["cfg"]["is-config"], "true")
        self.assertEqual(defs["cfg"]["summary"], "Settings")
        self.assertEqual(defs["cfg"]["path"], os.path.join(self.scenarios, "cfg.scenario"))
        self.assertEqual(defs["play_then_stop"]["handles-states"], "true")
        status, _, err = self.run_program("--scenarios-defs-output-file", self.path("no/such/dir/defs.ini"))
        self.assertEqual(status, 1)
        self.assertIn("Could not write the scenario details", err)

    def test_inspect_action_type_lists_and_describes_types(self):
        status, out, _ = self.run_program("-t")
        self.assertEqual(status, 0)
        for name in ("set-state", "wait", "eos", "stop", "set-property", "set-subtitle (from validate-launcher)"):
            self.assertIn("  " + name, out)
        status, out, _ = self.run_program("--inspect-action-type", "set-subtitle")
        self.assertEqual(status, 0)
        for text in ("Action type: set-subtitle", "Implementer: validate-launcher",
                     "Action to set a subtitle file to use on a playbin pipeline.", "subtitle-file (mandatory)",
                     "Sets a subtitles file on a playbin pipeline", "Possible types: string (A URI)"):
            self.assertIn(text, out)
        self.assertNotIn("Action type: wait", out)
        status, out, _ = self.run_program("-t", "all")
        self.assertEqual(status, 0)
        self.assertEqual(out.count("Action type: "), 7)

    def test_inspecting_an_unknown_action_type_fails(self):
        status, out, err = self.run_program("-t", "wait", "no-such-type")
        self.assertEqual(status, 255)  # -1
        self.assertIn("Action type: wait", out)
        self.assertIn("No action type named 'no-such-type'", err)

    def test_print_issue_types(self):
        status, out, _ = self.run_program("--print-issue-types")
        self.assertEqual(status, 0)
        for issue in ("runtime::error-message (default level: critical)",
                      "runtime::warning-message (default level: warning)", "scenario::not-ended",
                      "scenario::execution-error", "g-log::critical", "media-info::file-size-incorrect"):
            self.assertIn(issue, out)


class Runs(Base):
    def test_a_clean_run_passes(self):
        for args in (["fakesrc num-buffers=20 ! identity ! fakesink"], ["fakesrc", "num-buffers=20", "!", "fakesink"]):
            with self.subTest(args=args):
                status, out, _ = self.run_program(*args)
                self.assertEqual(status, 0, out)
                # The sinks preroll after PLAYING was asked for ("\r", read as a line end here).
                self.assertIn("**-> Starting pipeline**\nPrerolling...\n**-> Pipeline started**\n", out)
                self.assertIn("No issues found.", out)
                self.assertTrue(out.endswith(PASSED + "\n\n"))
                self.assertEqual("**-> Pipeline: '%s'**" % args[0] in out, len(args) == 1)

    def test_typefind_in_a_pipeline_passes(self):
        png = self.path("a.png")
        with open(png, "wb") as f:
            f.write(MediaInfo.PNG + os.urandom(100_000))
        wav = self.path("a.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(os.urandom(80_000))
        for path in (png, wav):
            with self.subTest(file=os.path.basename(path)):
                status, out, err = self.run_program("filesrc", f"location={path}", "!", "typefind", "!", "fakesink")
                self.assertEqual(status, 0, out + err)
                self.assertTrue(out.endswith(PASSED + "\n\n"), out)

    def test_an_element_error_fails_with_the_report(self):
        status, out, _ = self.run_program(*ERROR_AFTER_2)
        self.assertEqual(status, 18)
        self.assertIn("critical: We got an ERROR message on the bus (runtime::error-message)", out)
        self.assertIn("Detected on </pipeline0/identity0>", out)
        self.assertIn("Got error: Failed after iterations as requested.", out)
        self.assertIn("Returning 18 as errors were found", out)
        self.assertIn(FAILED_18, out)

    def test_issues_show_as_they_are_made_with_the_debug_variable(self):
        _, _, err = self.run_program(*ERROR_AFTER_2, MRW_DEBUG="validate:2")
        self.assertIn("validate critical: runtime::error-message: Got error", err)
        _, _, err = self.run_program(*ERROR_AFTER_2)
        self.assertNotIn("validate critical", err)

    def test_a_warning_is_printed_and_reported_without_failing(self):
        # A lone element goes into a pipeline without a name; buffering pauses and resumes it.
        status, out, _ = self.run_program("msgpost", "script=warning,buffering", MRW_PLUGIN_PATH=LAUNCH_PLUGIN_DIR)
        self.assertEqual(status, 0, out)
        self.assertIn("**-> Pipeline started**\nWARNING: from element //msgpost0: sample problem\n"
                      "Additional debug info:\nwarning details\n", out)
        self.assertIn("warning: We got a WARNING message on the bus (runtime::warning-message)\n"
                      "      Detected on <//msgpost0>", out)
        self.assertTrue(out.endswith(PASSED + "\n\n"))

    def test_a_pipeline_that_refuses_playing_returns_minus_one(self):
        status, out, _ = self.run_program("filesrc location=/nonexistent/file ! fakesink")
        self.assertEqual(status, 255)
        self.assertIn("Pipeline failed to go to PLAYING state", out)
        self.assertTrue(out.endswith("=======> Test FAILED (Return value: -1)\n\n"))

    def test_graph_dumps_at_state_changes_and_errors(self):
        # The streaming thread may end the run before the change to PLAYING is dispatched, so the
        # state changes are looked for in a run that a scenario holds for a while.
        cases = [(["--set-scenario", "play_then_stop", *ENDLESS],
                  ["mrw-validate.NULL_READY", "mrw-validate.READY_PAUSED", "mrw-validate.PAUSED_PLAYING"]),
                 (ERROR_AFTER_2, ["mrw-validate.error"])]
        for args, events in cases:
            with self.subTest(args=args):
                dots = tempfile.mkdtemp(dir=self.dir)
                self.run_program(*args, MRW_DEBUG_DUMP_DOT_DIR=dots)
                names = os.listdir(dots)
                for event in events:
                    self.assertTrue(any(n.endswith("-" + event + ".dot") for n in names), (event, names))

    def test_verbosity_flags_print_messages_positions_and_property_changes(self):
        self.scenario("quieten", """
            description, handles-states=true
            set-state, state=playing
            set-property, target-element-name=id, property-name=silent, property-value=true
            wait, duration=0.3
            stop
            """)
        pipeline = ["fakesrc", "!", "identity", "name=id", "!", "fakesink"]
        status, out, _ = self.run_program("-v", "messages+position+props-changes", "--set-scenario", "quieten",
                                          *pipeline)
        self.assertEqual(status, 0, out)
        self.assertIn("(message) state-changed from /pipeline0", out)
        self.assertIn("(property change) /pipeline0/id: silent = TRUE", out)
        self.assertRegex(out, r"<position: 0:00:00\.\d{9}/>\n")
        status, out, _ = self.run_program("--set-scenario", "quieten", *pipeline)
        self.assertEqual(status, 0, out)
        self.assertNotIn("(message)", out)
        self.assertNotIn("(property change)", out)
        self.assertNotIn("<position:", out)


class Scenarios(Base):
    STOP_AFTER_WAIT = """
        description, summary="Waits, then stops", handles-states=true
        set-state, state=playing
        wait, duration=0.1
        stop
        """

    def test_a_scenario_by_name_by_path_and_by_environment(self):
        path = self.write("by_path.scenario", self.STOP_AFTER_WAIT)
        cases = [
            (["--set-scenario", "play_then_stop"], {}, "play_then_stop"),
            (["--set-scenario", path], {}, "by_path"),
            (["--set-scenario", path[:-len(".scenario")]], {}, "by_path"),
            ([], {"MRW_VALIDATE_SCENARIO": "play_then_stop"}, "play_then_stop"),
            ([], {"MRW_VALIDATE_SCENARIO": "play_then_stop->pipeline*"}, "play_then_stop"),
        ]
        for args, env, name in cases:
            with self.subTest(args=args, env=env):
                status, out, _ = self.run_program(*args, *ENDLESS, **env)
                self.assertEqual(status, 0, out)
                self.assertIn("**-> Letting scenario handle set state**", out)
                self.assertNotIn("**-> Pipeline started**", out)
                self.assertIn("(set-state) Setting state to PLAYING\n(wait) Waiting", out)
                self.assertIn("(%s) State change request NULL, quitting mainloop" % name, out)
                self.assertTrue(out.endswith(PASSED + "\n\n"))

    def test_a_scenario_for_another_pipeline_name_is_left_out(self):
        status, out, _ = self.run_program("fakesrc num-buffers=5 ! fakesink",
                                          MRW_VALIDATE_SCENARIO="play_then_stop->other*")
        self.assertEqual(status, 0)
        self.assertNotIn("(set-state)", out)
        self.assertIn("**-> Pipeline started**", out)

    def test_end_of_stream_does_not_end_a_run_with_a_scenario(self):
        self.scenario("after_eos", """
            description, summary="Goes on after the end of stream"
            wait, on-message=eos
            wait, duration=0.1
            stop
            """)
        status, out, _ = self.run_program("--set-scenario", "after_eos", "fakesrc", "num-buffers=5", "!", "fakesink")
        self.assertEqual(status, 0, out)
        self.assertIn("**-> Pipeline started**", out)  # the scenario does not handle the states
        self.assertIn("Waiting for a 'eos' message\n(wait) Waiting 0.100 seconds\n(stop) Stopping", out)

    def test_a_scenario_without_stop_ends_at_the_end_of_stream(self):
        status, out, _ = self.run_program("--set-scenario", "play_then_eos", *ENDLESS)
        self.assertEqual(status, 0, out)
        self.assertIn("(eos) Sending end of stream\n(play_then_eos) State change request NULL", out)

    def test_an_error_stops_the_scenario_and_reports_the_actions_left(self):
        status, out, _ = self.run_program("--set-scenario", "play_then_stop", *ERROR_AFTER_2)
        self.assertEqual(status, 18)
        self.assertIn("runtime::error-message", out)
        self.assertIn("(scenario::not-ended)\n      Detected on <scenario play_then_stop>\n"
                      "      Details: 2 action(s) were not executed, the first one being 'wait'", out)

    def test_a_failing_action_is_reported(self):
        self.scenario("bad_action", """
            description, handles-states=true
            set-state, state=sideways
            set-property, target-element-name=nobody, property-name=silent, property-value=true
            stop
            """)
        status, out, _ = self.run_program("--set-scenario", "bad_action", *ENDLESS)
        self.assertEqual(status, 18)
        self.assertIn("'sideways' is not a state", out)
        self.assertIn("No element named 'nobody' in the pipeline", out)
        self.assertEqual(out.count("(scenario::execution-error)"), 2)

    def test_malformed_scenarios_are_refused_before_the_run(self):
        cases = [
            ("unknown_type", "description\njump, height=3\n", "Scenario 'unknown_type': unknown action type 'jump'"),
            ("no_state", "set-state\n", "Scenario 'no_state': action 'set-state' needs the parameter 'state'"),
            ("bad_text", 'description, summary="open\n', "bad_text.scenario:1: could not parse"),
            ("subtitle_no_playbin", "set-subtitle, subtitle-file=.srt\n",
             "unknown action type 'set-subtitle'"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name):
                self.scenario(name, text)
                status, out, err = self.run_program("--set-scenario", name, *ENDLESS)
                self.assertEqual(status, 1)
                self.assertIn(message, err)
                self.assertNotIn("Starting pipeline", out)


class Configs(Base):
    PIPELINE = ["fakesrc", "num-buffers=20", "!", "identity", "name=id", "!", "fakesink"]

    def setUp(self):
        super().setUp()
        self.scenario("fail_early", """
            description, summary="Makes the identity fail", is-config=true
            set-property, target-element-name=id, property-name=error-after, property-value=2
            """)
        self.scenario("quiet", """
            description, is-config=true
            set-property, target-element-name=id, property-name=silent, property-value=true
            """)

    def test_configs_by_option_and_by_environment_apply_before_the_run(self):
        cases = [(["--set-configs", "fail_early"], {}),
                 (["--set-configs", "quiet:fail_early"], {}),
                 ([], {"MRW_VALIDATE_SCENARIO": "quiet:fail_early"}),
                 # The option wins over the variable.
                 (["--set-configs", "fail_early"], {"MRW_VALIDATE_SCENARIO": "no_such_scenario"})]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                status, out, _ = self.run_program(*args, *self.PIPELINE, **env)
                self.assertEqual(status, 18, out)
                self.assertIn("Got error: Failed after iterations as requested.", out)

    def test_configs_alone_end_the_run_at_the_end_of_stream(self):
        status, out, _ = self.run_program("--set-configs", "quiet", *self.PIPELINE)
        self.assertEqual(status, 0, out)
        self.assertIn("(quiet) State change request NULL, quitting mainloop", out)

    def test_configs_go_with_a_scenario(self):
        status, out, _ = self.run_program("--set-scenario", "play_then_stop", "--set-configs", "fail_early",
                                          "fakesrc", "!", "identity", "name=id", "!", "fakesink")
        self.assertEqual(status, 18)
        self.assertIn("(play_then_stop) State change request NULL", out)
        self.assertIn("runtime::error-message", out)

    def test_a_config_scenario_takes_only_config_actions(self):
        self.scenario("bad_config", "description, is-config=true\nwait, duration=1\n")
        status, _, err = self.run_program("--set-configs", "bad_config", *self.PIPELINE)
        self.assertEqual(status, 1)
        self.assertIn("Config scenario 'bad_config': action 'wait' cannot stand in a config scenario", err)


class TestFiles(Base):
    def test_a_test_file_runs_its_arguments_and_actions(self):
        test = self.write("play.validatetest", """
            meta, handles-states=true, \\
                args={ "fakesrc", "!", "$(videosink)" }
            set-state, state=playing
            wait, duration=0.1
            stop
            """)
        status, out, _ = self.run_program("--set-test-file", test, "--use-fakesinks")
        self.assertEqual(status, 0, out)
        self.assertIn("(set-state) Setting state to PLAYING", out)
        self.assertIn("(play.validatetest) State change request NULL, quitting mainloop", out)
        self.assertTrue(out.endswith(PASSED + "\n\n"))

    def test_the_end_of_stream_of_a_test_file_ends_through_its_scenario(self):
        test = self.write("short.validatetest", 'meta, args={ "fakesrc num-buffers=5 ! fakesink" }\n')
        status, out, _ = self.run_program("--set-test-file", test)
        self.assertEqual(status, 0, out)
        self.assertIn("**-> Pipeline: 'fakesrc num-buffers=5 ! fakesink'**", out)
        self.assertIn("(short.validatetest) State change request NULL, quitting mainloop", out)

    def test_a_test_file_can_fail(self):
        test = self.write("fail.validatetest", "meta, args={ %s }\n" % ", ".join('"%s"' % w for w in ERROR_AFTER_2))
        status, out, _ = self.run_program("--set-test-file", test)
        self.assertEqual(status, 18)
        self.assertIn(FAILED_18, out)

    def test_a_scenario_named_in_the_args_runs(self):
        test = self.write("named.validatetest",
                          'meta, args={ "--set-scenario=play_then_stop", "fakesrc", "!", "fakesink" }\n')
        status, out, err = self.run_program("--set-test-file", test)
        self.assertEqual(status, 0, out + err)
        self.assertIn("(play_then_stop) State change request NULL, quitting mainloop", out)
        self.assertTrue(out.endswith(PASSED + "\n\n"), out)
        # A test file with actions of its own is a second scenario.
        test = self.write("both.validatetest", 'meta, args={ "--set-scenario=play_then_stop", "fakesrc", "!", '
                                               '"fakesink" }\nstop\n')
        status, _, err = self.run_program("--set-test-file", test)
        self.assertEqual(status, 1)
        self.assertIn("Only one scenario can run on a pipeline", err)

    def test_bad_test_files_are_refused(self):
        cases = [
            ("noargs.validatetest", "meta, summary=nothing\n", "No 'args' in .validatetest meta structure: meta"),
            ("broken.validatetest", 'meta, args={ "fakesrc"\n', "Could not load test file"),
            ("absent.validatetest", None, "Could not load test file"),
            # A file that names itself would run itself again and again.
            ("self.validatetest", 'meta, args={ "--set-test-file=%s", "fakesrc ! fakesink" }\n' % self.path(
                "self.validatetest"), "The args of test file %s name a test file (%s): test files do not nest" % (
                self.path("self.validatetest"), self.path("self.validatetest"))),
            ("dir.validatetest", "", "Could not load test file"),
            ("fifo.validatetest", "", "not a regular file"),
        ]
        os.mkdir(self.path("dir.validatetest"))
        os.mkfifo(self.path("fifo.validatetest"))
        for name, text, message in cases:
            with self.subTest(name=name):
                path = self.write(name, text) if text else self.path(name)
                status, _, err = self.run_program("--set-test-file", path)
                self.assertEqual(status, 1)
                self.assertIn(message, err)


class MediaInfo(Base):
    PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 4 + b"IHDR" + b"\0" * 1000

    def setUp(self):
        super().setUp()
        self.media = self.path("picture.png")
        with open(self.media, "wb") as f:
            f.write(self.PNG)
        self.uri = "file://" + self.media

    def media_info(self, uri, size, caps):
        return self.write("m.media_info", """
            <file-node uri="%s" file-size="%d" seekable="true">
              <streams caps="%s"/>
            </file-node>
            """ % (uri, size, caps))

    def run_with(self, info):
        return self.run_program("--set-media-info", info, "filesrc location=%s ! fakesink" % self.media)

    def test_a_file_that_matches_passes(self):
        status, out, _ = self.run_with(self.media_info(self.uri, len(self.PNG), "image/png"))
        self.assertEqual(status, 0, out)

    def test_mismatches_are_reported(self):
        cases = [
            ((self.uri, len(self.PNG) + 1, "image/png"), "media-info::file-size-incorrect"),
            ((self.uri, len(self.PNG), "video/x-msvideo"), "media-info::caps-incorrect"),
            (("file:///elsewhere.png", len(self.PNG), "image/png"), "media-info::file-not-played"),
        ]
        for info, issue in cases:
            with self.subTest(issue=issue):
                status, out, _ = self.run_with(self.media_info(*info))
                self.assertEqual(status, 18)
                self.assertIn(issue, out)

    def test_files_that_are_not_media_info_are_refused(self):
        for text in ("<file-node/>\n", "<other uri='file:///x'/>\n", "<file-node uri='file:///x' file-size='big'/>",
                     "<file-node uri='file:///x'>"):
            with self.subTest(text=text):
                status, _, err = self.run_with(self.write("bad.media_info", text))
                self.assertEqual(status, 1)
                self.assertIn("as a media-info file (error: ", err)


class SetSubtitle(Base):
    def test_set_subtitle_is_there_for_playbin_descriptions_only(self):
        self.scenario("subtitle", """
            description, handles-states=true
            set-subtitle, subtitle-file=".en.srt"
            stop
            """)
        status, _, err = self.run_program("--set-scenario", "subtitle", *ENDLESS)
        self.assertEqual(status, 1)
        self.assertIn("unknown action type 'set-subtitle'", err)
        # A lone playbin is the pipeline itself: the action finds its URI and sets the subtitle.
        status, out, err = self.run_program("--set-scenario", "subtitle", "playbin uri=file:///media/films/movie.mkv")
        self.assertEqual(status, 0, out)
        self.assertIn("(set-subtitle) Setting subtitle file to: file:///media/films/movie.mkv.en.srt\n", out)
        self.assertNotIn("g-log", out)
        self.assertIn("(subtitle) State change request NULL, quitting mainloop", out)


if __name__ == "__main__":
    unittest.main()
