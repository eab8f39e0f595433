// The validation library's pieces that its two programs lean on: structure files, test-file
// variables, reports and the verdict, GLib messages as reports, monitors and their hook.
#include <mrw/validate/validate.h>

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <string>
#include <vector>

namespace {

// Gives each test an empty directory of its own. write() puts files there and notes their paths,
// so that TearDown can remove them.
class Validate : public ::testing::Test {
protected:
  // Runs once for the suite, so registered issues and action types, globals and the loaded test
  // file carry over between tests run in the same process.
  static void SetUpTestSuite() {
    mrw_init(nullptr, nullptr);
    mrw_validate_init();
  }
  void SetUp() override {
    dir_ = g_dir_make_tmp("validate-test-XXXXXX", nullptr);
    ASSERT_NE(dir_, nullptr);
  }
  void TearDown() override {
    // g_rmdir removes only an empty directory, so the files go first. A name written twice is
    // listed twice; its second unlink fails without harm.
    for (const std::string &f : files_)
      g_unlink(f.c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  // Creates or overwrites a file in the test's directory and returns its full path.
  std::string write(const char *name, const char *text) {
    g_autofree gchar *path = g_build_filename(dir_, name, nullptr);
    EXPECT_TRUE(g_file_set_contents(path, text, -1, nullptr));
    files_.emplace_back(path);
    return path;
  }
  gchar *dir_ = nullptr;
  std::vector<std::string> files_;
};

// The value belongs to the structure, so it must not be used after the list is freed.
const GValue *field(GList *structures, guint index, const char *name) {
  return mrw_structure_get_value(static_cast<MrwStructure *>(g_list_nth_data(structures, index)), name);
}

void free_structures(GList *list) { g_list_free_full(list, reinterpret_cast<GDestroyNotify>(mrw_structure_free)); }

TEST_F(Validate, StructureFilesReadListsQuotesCommentsAndContinuedLines) {
  std::string path =
      write("s.scenario", "# a comment\n"
                          "\n"
                          "meta, args={ \"fakesrc\", \"!\", fakesink }, \\\n"
                          "    title=\"say \\\"hi\\\", then go\", count=3, ratio=0.5, live=true, n=(uint)7\n"
                          "stop;\n");
  g_autoptr(GError) error = nullptr;
  GList *s = mrw_validate_utils_structs_parse_from_filename(path.c_str(), &error);
  ASSERT_NE(s, nullptr) << error->message;
  ASSERT_EQ(g_list_length(s), 2u);
  // This is a copy, freed apart from the list.
  g_auto(GStrv) args = mrw_validate_utils_get_strv(static_cast<MrwStructure *>(s->data), "args");
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(g_strv_length(args), 3u);
  // A bare word in a list becomes a string like the quoted ones.
  EXPECT_STREQ(args[2], "fakesink");
  // Neither the escaped quotes nor the comma inside the quotes end the value.
  EXPECT_STREQ(g_value_get_string(field(s, 0, "title")), "say \"hi\", then go");
  // Types follow from the way a value is written: 3 is an int, 0.5 a double, true a boolean.
  // Unsigned needs the "(uint)" in front, and the getters would not accept another type.
  EXPECT_EQ(g_value_get_int(field(s, 0, "count")), 3);
  EXPECT_DOUBLE_EQ(g_value_get_double(field(s, 0, "ratio")), 0.5);
  EXPECT_TRUE(g_value_get_boolean(field(s, 0, "live")));
  EXPECT_EQ(g_value_get_uint(field(s, 0, "n")), 7u);
  EXPECT_STREQ(mrw_structure_get_name(static_cast<MrwStructure *>(s->next->data)), "stop");
  free_structures(s);
}

// Covers a field without a value, an unclosed list, an unclosed quote, an unknown type and a
// missing comma.
TEST_F(Validate, MalformedLinesAreRefusedWithTheirLineNumber) {
  const struct {
    const char *text, *where;
  } cases[] = {
      {"stop\nwait, duration\n", ":2:"}, {"meta, args={ \"a\", \"b\"\n", ":1:"},
      {"meta, title=\"open\n", ":1:"},   {"stop\n\nwait, n=(nosuchtype)3\n", ":3:"},
      {"wait duration=1\n", ":1:"},
  };
  for (const auto &c : cases) {
    std::string path = write("bad.scenario", c.text);
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(mrw_validate_utils_structs_parse_from_filename(path.c_str(), &error), nullptr) << c.text;
    // A null list alone could mean an empty file; the error is what shows a refusal.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(strstr(error->message, c.where), nullptr) << error->message;
  }
}

// Follows "$(videosink)" and "$(audiosink)" through the whole set-up, from the globals to the
// arguments in the meta structure.
TEST_F(Validate, TestFileVariablesComeFromTheSinksSetting) {
  std::string path = write("t.validatetest", "meta, args={ \"$(videosink)\", \"$(audiosink)\", \"$(nope)\" }\n");
  // Sets just one of the two sinks, so that the other has to come from the fallback,
  // "autoaudiosink".
  g_autoptr(MrwStructure) globals = mrw_structure_new("globals", "videosink", G_TYPE_STRING, "myvideosink", nullptr);
  mrw_validate_set_globals(globals);
  const struct {
    gboolean fakesinks;
    const char *video, *audio;
  } cases[] = {{FALSE, "myvideosink", "autoaudiosink"}, {TRUE, "fakesink", "fakesink"}};
  for (const auto &c : cases) {
    // Each round loads the file again and frees the meta of the round before; args is a copy, so
    // it does not depend on that.
    const MrwStructure *meta = mrw_validate_setup_test_file(path.c_str(), c.fakesinks);
    g_auto(GStrv) args = mrw_validate_utils_get_strv(meta, "args");
    ASSERT_EQ(g_strv_length(args), 3u);
    EXPECT_STREQ(args[0], c.video);
    EXPECT_STREQ(args[1], c.audio);
    EXPECT_STREQ(args[2], "$(nope)"); // unknown names stay as written
  }
  EXPECT_TRUE(mrw_validate_has_test_file());
  // Globals outlive the test, so they are emptied for those that follow. The test file stays
  // loaded.
  mrw_validate_set_globals(nullptr);
}

// Totals kept by on_report, which gets the struct as its signal data.
struct Counted {
  int reports = 0;
  int critical = 0;
};

void on_report(MrwValidateRunner *, MrwValidateReport *report, gpointer data) {
  auto *counted = static_cast<Counted *>(data);
  counted->reports++;
  if (mrw_validate_report_get_level(report) == MRW_VALIDATE_REPORT_LEVEL_CRITICAL)
    counted->critical++;
}

// The parsed pipeline starts with a floating reference; sinking it gives the caller one of its own
// to release with g_object_unref.
MrwElement *new_pipeline(const char *description) {
  g_autoptr(GError) error = nullptr;
  MrwElement *pipeline = mrw_parse_launch(description, &error);
  EXPECT_EQ(error, nullptr);
  return MRW_ELEMENT(g_object_ref_sink(pipeline));
}

// Three reports are sent. The one at level ignore is dropped, the warning counts but leaves the
// verdict at 0, and the unregistered id makes it 18. That leaves 2 reports, 1 of them critical.
TEST_F(Validate, TheVerdictFollowsCriticalReports) {
  mrw_validate_issue_register(
      mrw_validate_issue_new(MRW_VALIDATE_ISSUE_ID("test::ignored"), "ignored", "", MRW_VALIDATE_REPORT_LEVEL_IGNORE));
  MrwValidateRunner *runner = mrw_validate_runner_new();
  Counted counted;
  // Connected before the monitor exists, so that no report is missed. counted is on the stack and
  // has to outlive the runner's reports.
  g_signal_connect(runner, "report-added", G_CALLBACK(on_report), &counted);
  MrwElement *pipeline = new_pipeline("fakesrc ! fakesink");
  MrwValidateMonitor *monitor = mrw_validate_monitor_factory_create(MRW_OBJECT(pipeline), runner, nullptr);
  MrwValidateReporter *reporter = MRW_VALIDATE_REPORTER(monitor);

  mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("test::ignored"), "left out");
  mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("runtime::warning-message"), "a warning");
  // Asking for the verdict does not close the runner: reports sent afterwards still change it.
  EXPECT_EQ(mrw_validate_runner_exit(runner, FALSE), 0);
  mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("test::never-registered"), "unknown ids count as criticals");
  EXPECT_EQ(mrw_validate_runner_exit(runner, FALSE), 18);
  EXPECT_EQ(counted.reports, 2);
  EXPECT_EQ(counted.critical, 1);

  EXPECT_EQ(g_list_length(mrw_validate_reporter_get_reports(reporter)), 2u);
  // Purging empties the reporter's own list and nothing else.
  mrw_validate_reporter_purge_reports(reporter);
  EXPECT_EQ(mrw_validate_reporter_get_reports(reporter), nullptr);
  EXPECT_EQ(mrw_validate_runner_get_reports_count(runner), 2u); // the runner keeps its own

  // This list holds references of its own, so it is released report by report, unlike the
  // reporter's list above, which is only looked at.
  GList *reports = mrw_validate_runner_get_reports(runner);
  auto *first = static_cast<MrwValidateReport *>(reports->data);
  EXPECT_STREQ(mrw_validate_report_get_message(first), "a warning");
  // The description gives the pipeline no name, so this is its automatic one, written as a path.
  EXPECT_STREQ(mrw_validate_report_get_reporter_name(first), "/pipeline0");
  g_list_free_full(reports, reinterpret_cast<GDestroyNotify>(mrw_validate_report_unref));
  g_object_unref(monitor);
  g_object_unref(pipeline);
  g_object_unref(runner);
}

// A GLib warning is reported without failing the run; a GLib critical turns the verdict to 18.
TEST_F(Validate, GLibWarningsAndCriticalsBecomeReports) {
  MrwValidateRunner *runner = mrw_validate_runner_new();
  MrwElement *pipeline = new_pipeline("fakesrc ! fakesink");
  MrwValidateMonitor *monitor = mrw_validate_monitor_factory_create(MRW_OBJECT(pipeline), runner, nullptr);
  // From here on GLib's messages go to this monitor, until it is gone.
  mrw_validate_reporter_set_handle_g_logs(MRW_VALIDATE_REPORTER(monitor));
  g_warning("something odd");
  EXPECT_EQ(mrw_validate_runner_exit(runner, FALSE), 0);
  g_critical("something wrong");
  EXPECT_EQ(mrw_validate_runner_exit(runner, FALSE), 18);
  EXPECT_EQ(mrw_validate_runner_get_reports_count(runner), 2u);
  g_object_unref(monitor);
  // The count has to stay at 2: with its reporter destroyed, the message is not reported.
  g_warning("after the monitor is gone"); // must not touch it
  EXPECT_EQ(mrw_validate_runner_get_reports_count(runner), 2u);
  g_object_unref(pipeline);
  g_object_unref(runner);
}

// G_DECLARE_FINAL_TYPE leaves this macro to be written by hand. The call registers the type on
// first use.
#define TEST_TYPE_DECODER (test_decoder_get_type())
G_DECLARE_FINAL_TYPE(TestDecoder, test_decoder, TEST, DECODER, MrwElement)
struct _TestDecoder {
  // Has to come first, so that a pointer to the decoder is also a valid MrwElement pointer.
  MrwElement parent_instance;
};
// Expects the class_init and init functions below by these exact names, even if init has nothing
// to do.
G_DEFINE_TYPE(TestDecoder, test_decoder, MRW_TYPE_ELEMENT)
static void test_decoder_class_init(TestDecoderClass *klass) {
  // This metadata is all that the element sets up; it has no pads and does no work, which is
  // enough to test is_decoder.
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Decoder", "Codec/Decoder/Audio", "Decodes", "tests");
}
static void test_decoder_init(TestDecoder *) {}

// A monitor is found through the data attached to its object. Null means that the object is not
// watched; no reference is taken.
MrwValidateMonitor *monitor_of(gpointer element) {
  return static_cast<MrwValidateMonitor *>(g_object_get_data(G_OBJECT(element), "validate-monitor"));
}

// Keeps the number of calls and the arguments of the last one. The pointers are compared, not
// owned.
struct Added {
  int calls = 0;
  MrwBin *bin = nullptr;
  MrwElement *element = nullptr;
};

// The arguments have to match what the hook passes, as G_CALLBACK hides a mismatch from the
// compiler.
void on_bin_add(MrwValidateRunner *, guint64, MrwBin *bin, MrwElement *element, gboolean, gpointer data) {
  auto *added = static_cast<Added *>(data);
  added->calls++;
  added->bin = bin;
  added->element = element;
}

// Builds a pipeline inside a pipeline, watches the outer one, then adds an element to the inner
// one and checks that it gets a monitor and that the hook hears of it.
TEST_F(Validate, MonitorsFollowTheElementsAndTellLaterOnesToTheHook) {
  MrwValidateRunner *runner = mrw_validate_runner_new();
  Added added;
  // An unknown hook name is refused with FALSE.
  EXPECT_FALSE(mrw_validate_runner_register_hook(runner, "no-such-hook", G_CALLBACK(on_bin_add), &added));
  ASSERT_TRUE(mrw_validate_runner_register_hook(runner, "bin-add-post", G_CALLBACK(on_bin_add), &added));
  MrwElement *pipeline = new_pipeline("fakesrc ! fakesink");
  MrwElement *inner = mrw_pipeline_new("inner");
  // Added before the monitor is created, so inner belongs to the elements found at the start.
  mrw_bin_add(MRW_BIN(pipeline), inner);
  MrwValidateMonitor *monitor = mrw_validate_monitor_factory_create(MRW_OBJECT(pipeline), runner, nullptr);

  EXPECT_TRUE(MRW_VALIDATE_IS_PIPELINE_MONITOR(monitor));
  EXPECT_EQ(monitor_of(pipeline), monitor);
  // The pipeline inside is watched as a bin: only the top one has the bus and the scenario.
  ASSERT_NE(monitor_of(inner), nullptr);
  EXPECT_FALSE(MRW_VALIDATE_IS_PIPELINE_MONITOR(monitor_of(inner)));
  EXPECT_TRUE(MRW_VALIDATE_IS_BIN_MONITOR(monitor_of(inner)));
  // The lookup returns a new reference, which g_autoptr releases.
  g_autoptr(MrwElement) sink = mrw_bin_get_by_name(MRW_BIN(pipeline), "fakesink0");
  ASSERT_NE(monitor_of(sink), nullptr);
  EXPECT_FALSE(mrw_validate_element_monitor_is_decoder(MRW_VALIDATE_ELEMENT_MONITOR(monitor_of(sink))));
  // They have monitors by now, as checked above, yet the hook was not called for them.
  EXPECT_EQ(added.calls, 0); // elements that were there at the start

  MrwElement *decoder = MRW_ELEMENT(g_object_new(TEST_TYPE_DECODER, "name", "dec", nullptr));
  // The test does not release the decoder: it belongs to the bin from here on, and the pointer is
  // good while the pipeline lives.
  mrw_bin_add(MRW_BIN(inner), decoder);
  mrw_element_post_message(pipeline,
                           mrw_message_new_application(MRW_OBJECT(pipeline), mrw_structure_new_empty("poke")));
  // Gives the hook up to 100 rounds that do not block, so if it is never called the check below
  // fails instead of the test hanging.
  for (int i = 0; i < 100 && added.calls == 0; ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(added.calls, 1);
  // The hook names the bin that directly received the element, not the top pipeline that is being
  // watched.
  EXPECT_EQ(added.bin, MRW_BIN(inner));
  EXPECT_EQ(added.element, decoder);
  ASSERT_NE(monitor_of(decoder), nullptr);
  EXPECT_TRUE(mrw_validate_element_monitor_is_decoder(MRW_VALIDATE_ELEMENT_MONITOR(monitor_of(decoder))));

  // Releasing the top monitor also removes those below it, even the one made later for the
  // decoder. The pipeline is released after the checks, as they read data from its elements.
  g_object_unref(monitor);
  EXPECT_EQ(monitor_of(pipeline), nullptr);
  EXPECT_EQ(monitor_of(decoder), nullptr);
  g_object_unref(pipeline);
  g_object_unref(runner);
}

// Registering a name again replaces the type, so the lookup gives the newest one.
TEST_F(Validate, ActionTypesAreReplacedByNameAndUnknownOnesFailToPrint) {
  MrwValidateActionType *first =
      mrw_validate_register_action_type("test-act", "tests", nullptr, nullptr, "one", MRW_VALIDATE_ACTION_TYPE_NONE);
  EXPECT_EQ(mrw_validate_get_action_type("test-act"), first);
  MrwValidateActionType *second =
      mrw_validate_register_action_type("test-act", "tests", nullptr, nullptr, "two", MRW_VALIDATE_ACTION_TYPE_NONE);
  // first is not used from here on, since the table now holds second.
  EXPECT_EQ(mrw_validate_get_action_type("test-act"), second);
  const gchar *known[] = {"test-act"};
  const gchar *unknown[] = {"test-act", "test-nothing"};
  EXPECT_TRUE(mrw_validate_print_action_types(known, 1));
  // One unknown name is enough for FALSE, although the other one is known.
  EXPECT_FALSE(mrw_validate_print_action_types(unknown, 2));
}

// Reads one good file, then checks that bad ones give null and an error rather than a half-filled
// descriptor.
TEST_F(Validate, MediaInfoFilesAreRead) {
  std::string good = write("m.media_info", "<file-node uri=\"file:///a.png\" file-size=\"12\">"
                                           "<streams caps=\"image/png\"/></file-node>");
  g_autoptr(GError) error = nullptr;
  MrwValidateMediaDescriptorParser *parser = mrw_validate_media_descriptor_parser_new(nullptr, good.c_str(), &error);
  ASSERT_NE(parser, nullptr) << error->message;
  auto *d = MRW_VALIDATE_MEDIA_DESCRIPTOR(parser);
  EXPECT_STREQ(mrw_validate_media_descriptor_get_uri(d), "file:///a.png");
  EXPECT_EQ(mrw_validate_media_descriptor_get_file_size(d), 12);
  EXPECT_STREQ(mrw_validate_media_descriptor_get_caps(d), "image/png");
  g_object_unref(parser);
  // In turn: an empty file, no uri, a uri that is not one, the wrong root element and a negative
  // size.
  for (const char *text : {"", "<file-node/>", "<file-node uri='not a uri'/>", "<x uri='file:///a'/>",
                           "<file-node uri='file:///a' file-size='-1'/>"}) {
    // The same file is overwritten in each round.
    std::string bad = write("bad.media_info", text);
    g_autoptr(GError) e = nullptr;
    EXPECT_EQ(mrw_validate_media_descriptor_parser_new(nullptr, bad.c_str(), &e), nullptr) << text;
    EXPECT_NE(e, nullptr);
  }
}

// Fails without a report, which leaves it to the library to tell.
gint fail_silently(MrwValidateScenario *, MrwValidateAction *) { return MRW_VALIDATE_EXECUTE_ACTION_ERROR; }

// Fails after sending its own report, so the library should not add another.
gint fail_and_tell(MrwValidateScenario *scenario, MrwValidateAction *) {
  mrw_validate_report(MRW_VALIDATE_REPORTER(scenario), MRW_VALIDATE_ISSUE_ID("scenario::execution-error"), "told");
  return MRW_VALIDATE_EXECUTE_ACTION_ERROR;
}

void on_done(MrwValidateScenario *, gpointer data) { *static_cast<bool *>(data) = true; }

// Two actions fail in a row, and each has to leave exactly one report.
TEST_F(Validate, AFailedActionIsReportedOnceWhetherOrNotItSaidWhy) {
  // Both types are registered before the scenario that names them is loaded.
  mrw_validate_register_action_type("test-fail-silently", "tests", fail_silently, nullptr, "",
                                    MRW_VALIDATE_ACTION_TYPE_NONE);
  mrw_validate_register_action_type("test-fail-and-tell", "tests", fail_and_tell, nullptr, "",
                                    MRW_VALIDATE_ACTION_TYPE_NONE);
  write("failing.scenario", "description, handles-states=true\ntest-fail-silently\ntest-fail-and-tell\n");
  // The path and the name together lead to failing.scenario in this test's directory.
  g_setenv("MRW_VALIDATE_SCENARIOS_PATH", dir_, TRUE);
  g_setenv("MRW_VALIDATE_SCENARIO", "failing", TRUE);
  MrwValidateRunner *runner = mrw_validate_runner_new();
  MrwElement *pipeline = new_pipeline("fakesrc ! fakesink");
  MrwValidateMonitor *monitor = mrw_validate_monitor_factory_create(MRW_OBJECT(pipeline), runner, nullptr);
  // The variables are needed up to the creation of the monitor. Unsetting them keeps later
  // pipelines in this process from loading the scenario too.
  g_unsetenv("MRW_VALIDATE_SCENARIO");
  g_unsetenv("MRW_VALIDATE_SCENARIOS_PATH");
  // Lent by the monitor, so it is not released here.
  MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(monitor);
  ASSERT_NE(scenario, nullptr);
  bool done = false;
  // Connecting this late works because the scenario finishes while the main context is run below,
  // not during its creation.
  g_signal_connect(scenario, "done", G_CALLBACK(on_done), &done);
  // The limit makes a scenario that never finishes fail at the assertion instead of hanging.
  for (int i = 0; i < 100 && !done; ++i)
    g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(done);
  GList *reports = mrw_validate_runner_get_reports(runner);
  // Two means that the silent failure got the library's own message, that the other kept just
  // "told", and that the first failure did not stop the second action from running.
  ASSERT_EQ(g_list_length(reports), 2u);
  EXPECT_STREQ(mrw_validate_report_get_message(static_cast<MrwValidateReport *>(reports->data)),
               "Could not execute the 'test-fail-silently' action");
  EXPECT_STREQ(mrw_validate_report_get_message(static_cast<MrwValidateReport *>(reports->next->data)), "told");
  g_list_free_full(reports, reinterpret_cast<GDestroyNotify>(mrw_validate_report_unref));
  g_object_unref(monitor);
  g_object_unref(pipeline);
  g_object_unref(runner);
}

} // namespace
