// The stand-in framework's pieces that the front ends lean on: caps text, the state machine
// and its bus messages, type finding over bytes, version checks and plugin loading.
#include <mrw/mrw.h>

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared fixture for the tests below. It holds no objects of its own, so each test builds and
// releases what it uses, while framework state such as the registry and the environment is common
// to the whole process.
class Framework : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, not before each one; the element factories and
  // the registry used below depend on it.
  static void SetUpTestSuite() { mrw_init(nullptr, nullptr); }
};

// Parses the text and prints it again. Refused text becomes "<null>", so a table can compare both
// outcomes as strings. The returned std::string copies the characters before g_autofree releases
// them.
std::string caps_text(const char *in) {
  g_autoptr(MrwCaps) caps = mrw_caps_from_string(in);
  if (caps == nullptr)
    return "<null>";
  g_autofree gchar *out = mrw_caps_to_string(caps);
  return out;
}

// Covers the normal form of caps text: untyped values gain a type when printed. So width=320 comes
// back as (int), 1.5 as (double), true as (boolean) and a bare word as (string). Quotes stay only
// around text that needs them, and empty text means EMPTY.
TEST_F(Framework, CapsTextReadsBackAsWritten) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"ANY", "ANY"},
      {"EMPTY", "EMPTY"},
      {"", "EMPTY"},
      {"audio/x-wav", "audio/x-wav"},
      {"audio/x-raw, rate=(int)44100, format=S16LE", "audio/x-raw, rate=(int)44100, format=(string)S16LE"},
      {"video/x-raw,width=320 , ratio=1.5, live=true",
       "video/x-raw, width=(int)320, ratio=(double)1.5, live=(boolean)true"},
      {"text/x, title=\"two words, \\\"quoted\\\"\"", "text/x, title=(string)\"two words, \\\"quoted\\\"\""},
      {"a/b; c/d, n=(uint)7", "a/b; c/d, n=(uint)7"},
      {"a/b, big=(int64)-9000000000", "a/b, big=(int64)-9000000000"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(caps_text(c.in), c.out) << c.in;
    // The printed form must be a fixed point: parsing it and printing it again changes nothing.
    EXPECT_EQ(caps_text(c.out), c.out) << c.out;
  }
}

TEST_F(Framework, MalformedCapsTextIsRefused) {
  // One kind of fault each: a field without a value, letters for an int, an unknown type, an
  // unclosed quote, two names in a row, a negative uint, a number too large for an int
  // (99999999999 against a maximum of 2147483647), and fields without a name. None may yield
  // partly filled caps.
  for (const char *in : {"a/b, k", "a/b, k=(int)abc", "a/b, k=(nosuch)1", "a/b, k=\"open", "a/b x/y", "a/b, k=(uint)-1",
                         "a/b, k=(int)99999999999", ", k=1"})
    EXPECT_EQ(caps_text(in), "<null>") << in;
}

TEST_F(Framework, SharedCapsAreCopiedBeforeWriting) {
  // The caps carry two references from here on, one under each name, which is what makes them
  // shared.
  MrwCaps *caps = mrw_caps_from_string("a/b, rate=(int)1");
  MrwCaps *other = mrw_caps_ref(caps);
  // Takes over the reference held by caps, so only mine and other are released at the end and caps
  // must not be used again.
  MrwCaps *mine = mrw_caps_make_writable(caps);
  ASSERT_NE(mine, other);
  mrw_structure_remove_field(mrw_caps_get_structure(mine, 0), "rate");
  g_autofree gchar *theirs = mrw_caps_to_string(other);
  EXPECT_STREQ(theirs, "a/b, rate=(int)1");
  mrw_caps_unref(mine);
  mrw_caps_unref(other);
}

// Asks with a timeout of 0, so it reports the state at this moment and does not wait for a change
// still under way.
MrwState state_of(MrwElement *e) {
  MrwState state;
  mrw_element_get_state(e, &state, nullptr, 0);
  return state;
}

TEST_F(Framework, FailedStateChangeLeavesTheBinAndItsChildrenAgreeing) {
  g_autoptr(MrwElement) pipeline = MRW_ELEMENT(g_object_ref_sink(mrw_pipeline_new("p")));
  // Both elements start with floating references that the bin takes over. The plain pointers stay
  // valid only as long as the pipeline lives, and need no unref here.
  MrwElement *src = mrw_element_factory_make("filesrc", "src");
  MrwElement *sink = mrw_element_factory_make("fakesink", "sink");
  mrw_bin_add_many(MRW_BIN(pipeline), src, sink, nullptr);
  ASSERT_TRUE(mrw_element_link(src, sink));
  // The missing file makes the source fail on the way up, while the sink alone has no reason to
  // fail. That is how the test gets a bin whose children could end in different states.
  g_object_set(src, "location", "/nonexistent/file", nullptr);

  EXPECT_EQ(mrw_element_set_state(pipeline, MRW_STATE_PAUSED), MRW_STATE_CHANGE_FAILURE);
  // The request failed partway, yet pipeline, sink and source must all be back in the state they
  // started from.
  EXPECT_EQ(state_of(pipeline), MRW_STATE_NULL);
  EXPECT_EQ(state_of(sink), MRW_STATE_NULL);
  EXPECT_EQ(state_of(src), MRW_STATE_NULL);

  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(pipeline));
  // A timeout of 0 is enough, as the error has to be on the bus by the time the failed call
  // returns.
  g_autoptr(MrwMessage) error = mrw_bus_poll(bus, MRW_MESSAGE_ERROR, 0);
  ASSERT_NE(error, nullptr);
  // The message must name the element that failed, not the pipeline it passed through.
  EXPECT_EQ(mrw_message_get_src(error), MRW_OBJECT(src));
  g_autoptr(GError) err = nullptr;
  mrw_message_parse_error(error, &err, nullptr);
  EXPECT_TRUE(g_error_matches(err, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_NOT_FOUND));
}

TEST_F(Framework, StateChangesStepThroughEachStateAndPostMessages) {
  g_autoptr(MrwElement) pipeline = MRW_ELEMENT(g_object_ref_sink(mrw_pipeline_new("p")));
  mrw_bin_add(MRW_BIN(pipeline), mrw_element_factory_make("fakesink", "sink"));
  // A sink with nothing linked to it has no first buffer to wait for, so the change completes
  // within the call and its messages are already queued for the loop below.
  ASSERT_EQ(mrw_element_set_state(pipeline, MRW_STATE_PLAYING), MRW_STATE_CHANGE_SUCCESS);
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(pipeline));
  std::string steps;
  // Drains the bus until poll finds nothing more. Each message comes with a reference, which the
  // end of the loop body gives back.
  while (MrwMessage *m = mrw_bus_poll(bus, MRW_MESSAGE_STATE_CHANGED, 0)) {
    // The sink posts its own changes on the same bus; without this test its steps would be mixed
    // into the string.
    if (mrw_message_get_src(m) == MRW_OBJECT(pipeline)) {
      MrwState old_state, new_state;
      mrw_message_parse_state_changed(m, &old_state, &new_state, nullptr);
      steps += std::string(mrw_state_get_name(old_state)) + ">" + mrw_state_get_name(new_state) + " ";
    }
    mrw_message_unref(m);
  }
  EXPECT_EQ(steps, "NULL>READY READY>PAUSED PAUSED>PLAYING ");
  EXPECT_EQ(mrw_element_set_state(pipeline, MRW_STATE_NULL), MRW_STATE_CHANGE_SUCCESS);
}

TEST_F(Framework, BusPollWithTimeoutReturnsNothingWhenEmpty) {
  g_autoptr(MrwBus) bus = MRW_BUS(g_object_ref_sink(mrw_bus_new()));
  gint64 start = g_get_monotonic_time();
  // The timeout is in nanoseconds (20 ms), while the monotonic clock counts microseconds. The
  // lower bound of 15 * 1000 is therefore 15 ms, leaving 5 ms for timer inaccuracy.
  EXPECT_EQ(mrw_bus_poll(bus, MRW_MESSAGE_ANY, 20 * 1000 * 1000), nullptr);
  EXPECT_GE(g_get_monotonic_time() - start, 15 * 1000);
  mrw_bus_post(bus, mrw_message_new_eos(nullptr));
  g_autoptr(MrwMessage) m = mrw_bus_poll(bus, MRW_MESSAGE_ERROR, 0);
  EXPECT_EQ(m, nullptr); // the EOS ahead of it is dropped
}

TEST_F(Framework, TypeFindingOverBytes) {
  // The RIFF strings need their explicit length: built from a plain literal they would end at the
  // first zero byte, after four characters, and never reach the WAVE or WXYZ tag that tells the
  // two cases apart.
  const struct {
    std::string data;
    const char *caps;
    guint probability;
  } cases[] = {
      {"OggS\0\2", "application/ogg", MRW_TYPE_FIND_MAXIMUM},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png", MRW_TYPE_FIND_MAXIMUM},
      {std::string("RIFF\0\0\0\0WAVE", 12), "audio/x-wav", MRW_TYPE_FIND_MAXIMUM},
      {std::string("RIFF\0\0\0\0WXYZ", 12), "application/x-riff", MRW_TYPE_FIND_LIKELY},
      {"just some words\n", "text/plain", MRW_TYPE_FIND_LIKELY},
      {std::string("\0\1\2\3", 4), nullptr, 0},
  };
  for (const auto &c : cases) {
    guint probability = 0;
    g_autoptr(MrwCaps) caps =
        mrw_type_find_helper_for_data(reinterpret_cast<const guint8 *>(c.data.data()), c.data.size(), &probability);
    // Unrecognised bytes give no caps at all, so the loop must move on before the structure is
    // read.
    if (c.caps == nullptr) {
      EXPECT_EQ(caps, nullptr);
      continue;
    }
    ASSERT_NE(caps, nullptr) << c.caps;
    // Compares only the media type, so fields that a type finder adds do not matter here.
    EXPECT_STREQ(mrw_structure_get_name(mrw_caps_get_structure(caps, 0)), c.caps);
    EXPECT_EQ(probability, c.probability) << c.caps;
  }
}

TEST_F(Framework, FeatureVersionCheckComparesMajorMinorMicro) {
  g_autoptr(MrwPluginFeature) f = mrw_registry_lookup_feature(mrw_registry_get(), "filesrc");
  ASSERT_NE(f, nullptr); // plugins of the framework carry 1.29.2
  // The check asks for "at least this version", with the first differing part deciding. Against
  // 1.29.2, a request for 1.2.99 passes because 29 beats 2 and the micro number is no longer
  // looked at; 1.30.0 fails on the minor number, although its micro is lower.
  const struct {
    guint major, minor, micro;
    gboolean ok;
  } cases[] = {{1, 29, 2, TRUE},  {1, 29, 3, FALSE}, {1, 2, 99, TRUE},
               {1, 30, 0, FALSE}, {0, 99, 99, TRUE}, {2, 0, 0, FALSE}};
  for (const auto &c : cases)
    EXPECT_EQ(mrw_plugin_feature_check_version(f, c.major, c.minor, c.micro), c.ok)
        << c.major << "." << c.minor << "." << c.micro;
}

TEST_F(Framework, PluginFilesThatAreNoPluginsAreRefused) {
  g_autofree gchar *dir = g_dir_make_tmp("understudy-XXXXXX", nullptr);
  g_autofree gchar *path = g_build_filename(dir, "libfake.so", nullptr);
  ASSERT_TRUE(g_file_set_contents(path, "junk", -1, nullptr));
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(mrw_plugin_load_file(path, &error), nullptr);
  ASSERT_NE(error, nullptr);
  // A GError pointer has to be NULL before it is passed to another call, so the first error is
  // cleared before the second attempt.
  g_clear_error(&error);
  EXPECT_EQ(mrw_plugin_load_file(dir, &error), nullptr); // a directory
  EXPECT_NE(error, nullptr);
  // The file goes first, because g_rmdir removes only empty directories.
  remove(path);
  g_rmdir(dir);
}

// Owns the outcome of one parse. Element and error are independent, since a description can yield
// a pipeline and an error together. Pass it by reference: a copy would release the same pointers a
// second time.
struct Parsed {
  MrwElement *element = nullptr;
  GError *error = nullptr;
  ~Parsed() {
    if (element)
      g_object_unref(element);
    g_clear_error(&error);
  }
};

// Expects a fresh Parsed, as the error must be NULL on entry and an earlier element would be
// overwritten. Sinking the floating reference makes it the one that the destructor gives back.
void parse_into(Parsed &p, const char *text) {
  p.element = mrw_parse_launch(text, &p.error);
  if (p.element)
    g_object_ref_sink(p.element);
}

// Describes the far end of a link as "element:pad", for example "i:sink", so that a test can check
// the wiring by name. A missing element and a pad without a peer give different marker texts.
std::string linked_peer(MrwElement *bin, const char *element, const char *pad) {
  g_autoptr(MrwElement) e = mrw_bin_get_by_name(MRW_BIN(bin), element);
  if (e == nullptr)
    return "<no element>";
  g_autoptr(MrwPad) p = mrw_element_get_static_pad(e, pad);
  // A pad that does not exist is treated like one that is not linked.
  g_autoptr(MrwPad) peer = p ? mrw_pad_get_peer(p) : nullptr;
  if (peer == nullptr)
    return "<unlinked>";
  return std::string(mrw_object_get_name(mrw_object_get_parent(MRW_OBJECT(peer)))) + ":" +
         mrw_object_get_name(MRW_OBJECT(peer));
}

TEST_F(Framework, DescriptionsBuildLinkedPipelinesOrSayWhy) {
  // Two groups of failure: empty text, bad syntax or an unknown element in the chain give no
  // element, whereas a bad property, an impossible link or an unresolved reference still gives the
  // element, with the error beside it.
  const struct {
    const char *text;
    bool element;
    gint code; // -1: no error
  } cases[] = {
      {"fakesrc name=s ! identity name=i ! fakesink name=k", true, -1},
      {"fakesrc", true, -1},
      {"", false, MRW_PARSE_ERROR_EMPTY},
      {"   ", false, MRW_PARSE_ERROR_EMPTY},
      {"nosuch ! fakesink", false, MRW_PARSE_ERROR_NO_SUCH_ELEMENT},
      {"fakesrc ! ! fakesink", false, MRW_PARSE_ERROR_SYNTAX},
      {"fakesrc ! (", false, MRW_PARSE_ERROR_SYNTAX},
      {"fakesrc )", false, MRW_PARSE_ERROR_SYNTAX},
      {"name=x fakesrc", false, MRW_PARSE_ERROR_SYNTAX},
      {"fakesrc num-buffers=x ! fakesink", true, MRW_PARSE_ERROR_COULD_NOT_SET_PROPERTY},
      {"fakesrc ! fakesink bogus=1", true, MRW_PARSE_ERROR_NO_SUCH_PROPERTY},
      {"fakesink ! fakesrc", true, MRW_PARSE_ERROR_LINK},
      {"fakesrc ! nobody.", true, MRW_PARSE_ERROR_NO_SUCH_ELEMENT},
  };
  for (const auto &c : cases) {
    Parsed p;
    parse_into(p, c.text);
    EXPECT_EQ(p.element != nullptr, c.element) << c.text;
    // The message text reads p.error, which is fine because the streamed part is evaluated only
    // when the check fails, and then the error is set.
    if (c.code < 0)
      EXPECT_EQ(p.error, nullptr) << c.text << ": " << p.error->message;
    else
      EXPECT_TRUE(g_error_matches(p.error, MRW_PARSE_ERROR, c.code)) << c.text;
  }
  Parsed p;
  parse_into(p, "fakesrc name=s num-buffers=7 ! identity name=i ! fakesink name=k");
  ASSERT_TRUE(MRW_IS_PIPELINE(p.element));
  EXPECT_EQ(linked_peer(p.element, "s", "src"), "i:sink");
  EXPECT_EQ(linked_peer(p.element, "i", "src"), "k:sink");
  g_autoptr(MrwElement) s = mrw_bin_get_by_name(MRW_BIN(p.element), "s");
  gint n = 0;
  // The description holds "7" as text; reading it back as a gint shows that it was converted to
  // the property's type.
  g_object_get(s, "num-buffers", &n, nullptr);
  EXPECT_EQ(n, 7);
}

TEST_F(Framework, ReferencesResolveForwardAndQuotedValuesKeepTheirBlanks) {
  Parsed p;
  // Here "k." is used before the element named k appears, so references can be resolved only after
  // the whole text is read. After C++ unescaping the location is written "a b\"c", and the parser
  // must turn that into a b"c.
  parse_into(p, "k. fakesrc ! k. fakesink name=k filesrc name=f location=\"a b\\\"c\"");
  // "k." alone at the start is a chain of one reference: nothing to link, and no fault.
  ASSERT_NE(p.element, nullptr);
  EXPECT_EQ(p.error, nullptr);
  g_autoptr(MrwElement) f = mrw_bin_get_by_name(MRW_BIN(p.element), "f");
  g_autofree gchar *location = nullptr;
  g_object_get(f, "location", &location, nullptr);
  EXPECT_STREQ(location, "a b\"c");
  // The source has no given name, so only the existence of the link is checked, not which element
  // is at the other end.
  EXPECT_NE(linked_peer(p.element, "k", "sink"), "<unlinked>");
}

TEST_F(Framework, DescriptionWordsKeepAssignedValuesWhole) {
  // Each array entry is already one word. The blanks and the "!" inside the location therefore
  // belong to its value, and only the entry that is just "!" makes a link.
  const gchar *words[] = {"filesrc", "location=my file ! not a link", "name=src", "!", "fakesink", nullptr};
  g_autoptr(GError) error = nullptr;
  MrwElement *e = mrw_parse_launchv(words, &error);
  ASSERT_NE(e, nullptr);
  g_object_ref_sink(e);
  EXPECT_EQ(error, nullptr);
  g_autoptr(MrwElement) src = mrw_bin_get_by_name(MRW_BIN(e), "src");
  g_autofree gchar *location = nullptr;
  g_object_get(src, "location", &location, nullptr);
  EXPECT_STREQ(location, "my file ! not a link");
  g_object_unref(e);
}

// Waits at most ten seconds, given in nanoseconds, and returns NULL after that, so a message that
// never comes fails the test instead of hanging it. The 64-bit constant keeps the product from
// overflowing an int.
MrwMessage *wait_for(MrwBus *bus, MrwMessageType types) {
  return mrw_bus_timed_pop_filtered(bus, 10 * G_GINT64_CONSTANT(1000000000), types);
}

TEST_F(Framework, PausedWaitsForTheSinksFirstDataUnlessTheSourceIsLive) {
  // "set" is what the request for PAUSED returns at once, "completed" what a blocking get_state
  // returns afterwards, and "state" where the pipeline then stands. A live source gives NO_PREROLL
  // both times and still reaches PAUSED, since nobody waits for its data.
  const struct {
    const char *description;
    MrwStateChangeReturn set, completed;
    MrwState state;
  } cases[] = {
      {"fakesrc ! fakesink", MRW_STATE_CHANGE_ASYNC, MRW_STATE_CHANGE_SUCCESS, MRW_STATE_PAUSED},
      {"fakesrc ! ( identity ) ! fakesink", MRW_STATE_CHANGE_ASYNC, MRW_STATE_CHANGE_SUCCESS, MRW_STATE_PAUSED},
      // The stream fails before any data reaches the sink: PAUSED never comes.
      {"fakesrc ! identity error-after=0 ! fakesink", MRW_STATE_CHANGE_ASYNC, MRW_STATE_CHANGE_FAILURE,
       MRW_STATE_READY},
      {"fakesrc is-live=true ! fakesink", MRW_STATE_CHANGE_NO_PREROLL, MRW_STATE_CHANGE_NO_PREROLL, MRW_STATE_PAUSED},
      {"fakesink", MRW_STATE_CHANGE_SUCCESS, MRW_STATE_CHANGE_SUCCESS, MRW_STATE_PAUSED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    Parsed p;
    parse_into(p, c.description);
    ASSERT_NE(p.element, nullptr);
    MrwElement *pipeline = p.element;
    // A description of a single element yields that element, not a pipeline, so it is put into one
    // and goes through the same checks.
    if (!MRW_IS_PIPELINE(pipeline)) {
      pipeline = MRW_ELEMENT(g_object_ref_sink(mrw_pipeline_new(nullptr)));
      mrw_bin_add(MRW_BIN(pipeline), p.element);
      p.element = pipeline;
    }
    EXPECT_EQ(mrw_element_set_state(pipeline, MRW_STATE_PAUSED), c.set);
    MrwState state = MRW_STATE_VOID_PENDING;
    // Waits without a limit, so each case must settle by itself, whether by data, by failure or by
    // having nothing to wait for.
    EXPECT_EQ(mrw_element_get_state(pipeline, &state, nullptr, MRW_CLOCK_TIME_NONE), c.completed);
    EXPECT_EQ(state, c.state);
    // A failed preroll is not waited for again.
    if (c.completed == MRW_STATE_CHANGE_FAILURE) {
      EXPECT_EQ(mrw_element_set_state(pipeline, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
    }
    // Endless streams stop when the pipeline leaves PAUSED, prerolled or not.
    EXPECT_EQ(mrw_element_set_state(pipeline, MRW_STATE_NULL), MRW_STATE_CHANGE_SUCCESS);
    // A timeout of 0 shows that the way down to NULL was finished when set_state returned, with no
    // change pending.
    EXPECT_EQ(mrw_element_get_state(pipeline, &state, nullptr, 0), MRW_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(state, MRW_STATE_NULL);
  }
}

TEST_F(Framework, PlayingStreamsToTheEndAndPostsEosFromThePipeline) {
  g_autofree gchar *dir = g_dir_make_tmp("understudy-XXXXXX", nullptr);
  g_autofree gchar *in = g_build_filename(dir, "in", nullptr);
  g_autofree gchar *out = g_build_filename(dir, "out", nullptr);
  std::string data;
  // Makes 23890 bytes of non-repeating text: 20 + 270 + 3600 + 20000 for the numbers of one to
  // four digits with their commas. At a blocksize of 1000 that is 23 full blocks and one of 890,
  // so a lost, swapped or cut block shows in the comparison.
  for (int i = 0; i < 5000; ++i)
    data += std::to_string(i) + ",";
  ASSERT_TRUE(g_file_set_contents(in, data.c_str(), data.size(), nullptr));
  g_autofree gchar *text = g_strdup_printf("filesrc location=%s blocksize=1000 ! filesink location=%s", in, out);
  Parsed p;
  parse_into(p, text);
  ASSERT_NE(p.element, nullptr);
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(p.element));
  gint64 pos = -1;
  EXPECT_FALSE(mrw_element_query_position(p.element, MRW_FORMAT_TIME, &pos)); // not running yet
  // The sink waits for its first buffer, so PLAYING comes after the call returns.
  ASSERT_EQ(mrw_element_set_state(p.element, MRW_STATE_PLAYING), MRW_STATE_CHANGE_ASYNC);
  MrwState state = MRW_STATE_VOID_PENDING;
  // Blocks until the pending change is complete; only then can the state be expected to be
  // PLAYING.
  EXPECT_EQ(mrw_element_get_state(p.element, &state, nullptr, MRW_CLOCK_TIME_NONE), MRW_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(state, MRW_STATE_PLAYING);
  // Errors are waited for as well, so a broken stream fails at the type check below at once
  // instead of using up the timeout. The cast is needed because combining two enum values with |
  // gives an integer in C++.
  g_autoptr(MrwMessage) eos = wait_for(bus, static_cast<MrwMessageType>(MRW_MESSAGE_EOS | MRW_MESSAGE_ERROR));
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(mrw_message_get_message_type(eos), MRW_MESSAGE_EOS);
  // The end is announced by the pipeline as a whole, not by the sink that received it.
  EXPECT_EQ(mrw_message_get_src(eos), MRW_OBJECT(p.element));
  EXPECT_TRUE(mrw_element_query_position(p.element, MRW_FORMAT_TIME, &pos));
  EXPECT_GE(pos, 0);
  EXPECT_FALSE(mrw_element_query_duration(p.element, MRW_FORMAT_TIME, &pos));
  // The pipeline is stopped before its output file is read back and removed.
  mrw_element_set_state(p.element, MRW_STATE_NULL);
  g_autofree gchar *copied = nullptr;
  gsize size = 0;
  ASSERT_TRUE(g_file_get_contents(out, &copied, &size, nullptr));
  EXPECT_EQ(std::string(copied, size), data);
  remove(in);
  remove(out);
  g_rmdir(dir);
}

TEST_F(Framework, EosEventEndsAnEndlessStreamAndPausingResumes) {
  Parsed p;
  parse_into(p, "fakesrc ! fakesink");
  ASSERT_NE(p.element, nullptr);
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(p.element));
  // Success and ASYNC are both fine here and in the next two calls: each request may arrive while
  // the one before it is still waiting for data.
  ASSERT_NE(mrw_element_set_state(p.element, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
  ASSERT_NE(mrw_element_set_state(p.element, MRW_STATE_PAUSED), MRW_STATE_CHANGE_FAILURE);
  ASSERT_NE(mrw_element_set_state(p.element, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
  // Confirms that the stream does not end by itself, so the EOS awaited below can only come from
  // the event.
  EXPECT_EQ(mrw_bus_poll(bus, MRW_MESSAGE_EOS, 0), nullptr);
  EXPECT_TRUE(mrw_element_send_event(p.element, mrw_event_new_eos()));
  g_autoptr(MrwMessage) eos = wait_for(bus, MRW_MESSAGE_EOS);
  EXPECT_NE(eos, nullptr);
  mrw_element_set_state(p.element, MRW_STATE_NULL);
  g_autoptr(MrwElement) sink = mrw_element_factory_make("fakesink", nullptr);
  g_object_ref_sink(sink);
  EXPECT_FALSE(mrw_element_send_event(sink, mrw_event_new_eos())); // no pipeline to stream
}

// A synchronous bus handler, called as a message is posted and before it is queued. It counts in
// the int behind data and returns PASS, so the bus goes on to treat the message as it would
// without a handler.
MrwBusSyncReply count_state_changes_to_null(MrwBus *, MrwMessage *message, gpointer data) {
  // This starting value stays in place for messages other than state changes, so they are never
  // counted.
  MrwState new_state = MRW_STATE_VOID_PENDING;
  if (mrw_message_get_message_type(message) == MRW_MESSAGE_STATE_CHANGED)
    mrw_message_parse_state_changed(message, nullptr, &new_state, nullptr);
  if (new_state == MRW_STATE_NULL)
    ++*static_cast<int *>(data);
  return MRW_BUS_PASS;
}

// The stream may fail before the change to PAUSED has returned ASYNC; the failure must still reach
// those who wait for the change, however the two threads meet.
TEST_F(Framework, APrerollThatFailsAtOnceIsNeverWaitedForForEver) {
  // The threads meet the wrong way round about once in several thousand runs.
  for (int i = 0; i < 20000; ++i) {
    Parsed p;
    parse_into(p, "fakesrc ! identity error-after=0 ! fakesink");
    ASSERT_NE(p.element, nullptr);
    // The result is ignored on purpose, because it depends on which thread comes first; only the
    // answer of get_state below has to be the same in each run.
    mrw_element_set_state(p.element, MRW_STATE_PAUSED);
    // Generous: a completed change answers at once; only a lost failure waits the time out.
    MrwStateChangeReturn ret = mrw_element_get_state(p.element, nullptr, nullptr, 10 * G_GUINT64_CONSTANT(1000000000));
    // Comes before the assertion, which leaves the function on failure: the destructor would
    // otherwise release a pipeline that is not in NULL.
    mrw_element_set_state(p.element, MRW_STATE_NULL);
    ASSERT_EQ(ret, MRW_STATE_CHANGE_FAILURE) << "run " << i;
  }
}

// Messages hold their sources, so a bus that kept what nobody read would keep its pipeline alive.
TEST_F(Framework, APipelineDownToNullDropsItsUnreadMessagesAndIsFreed) {
  Parsed p;
  parse_into(p, "fakesrc num-buffers=3 ! fakesink");
  ASSERT_NE(p.element, nullptr);
  // This separate reference keeps the bus usable after the pipeline is gone, which the last lines
  // of the test rely on.
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(p.element));
  int to_null = 0;
  mrw_bus_set_sync_handler(bus, count_state_changes_to_null, &to_null, nullptr);
  ASSERT_NE(mrw_element_set_state(p.element, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
  g_autoptr(MrwMessage) eos = wait_for(bus, MRW_MESSAGE_EOS);
  ASSERT_NE(eos, nullptr);
  // The message holds a reference to its source, the pipeline, so keeping it would make the final
  // check fail.
  g_clear_pointer(&eos, mrw_message_unref);

  mrw_element_set_state(p.element, MRW_STATE_NULL);
  // Not even the state changes of the way down may stay queued.
  EXPECT_EQ(mrw_bus_poll(bus, MRW_MESSAGE_ANY, 0), nullptr);
  EXPECT_EQ(to_null, 3); // the sync handler still sees the pipeline and both elements go down

  // Up again, the bus keeps messages again.
  ASSERT_EQ(mrw_element_set_state(p.element, MRW_STATE_READY), MRW_STATE_CHANGE_SUCCESS);
  g_autoptr(MrwMessage) up = mrw_bus_poll(bus, MRW_MESSAGE_STATE_CHANGED, 0);
  EXPECT_NE(up, nullptr);
  g_clear_pointer(&up, mrw_message_unref);

  mrw_element_set_state(p.element, MRW_STATE_NULL);
  // GLib sets a weak pointer to NULL when its object is destroyed, so "alive" shows whether the
  // unref below was the last one.
  gpointer alive = p.element;
  g_object_add_weak_pointer(G_OBJECT(p.element), &alive);
  // Also sets the member to NULL, so the destructor of Parsed does not unref the pipeline again.
  g_clear_object(&p.element);
  EXPECT_EQ(alive, nullptr);
  // The handler points at the local counter while the bus may outlive this function, so it is
  // detached before returning.
  mrw_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
}

TEST_F(Framework, GraphDumpsAreRenamedIntoPlaceAndNeedADirectory) {
  g_autofree gchar *dir = g_dir_make_tmp("understudy-XXXXXX", nullptr);
  Parsed p;
  // The name contains quotes, which have to be escaped again in the dump to keep its syntax valid.
  parse_into(p, "fakesrc name=\"a \\\"quoted\\\" name\" ! fakesink");
  ASSERT_NE(p.element, nullptr);
  g_unsetenv("MRW_DEBUG_DUMP_DOT_DIR");
  mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(p.element), MRW_DEBUG_GRAPH_SHOW_ALL, "nowhere");
  // The variable belongs to the whole process, so it is unset again after the dumps to keep it
  // from affecting other tests.
  g_setenv("MRW_DEBUG_DUMP_DOT_DIR", dir, TRUE);
  mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(p.element), MRW_DEBUG_GRAPH_SHOW_ALL, "test");
  // A name that leads out of the directory must produce no file; together with the dump made
  // before the variable was set, that leaves exactly one file to find.
  mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(p.element), MRW_DEBUG_GRAPH_SHOW_ALL, "../escape");
  g_unsetenv("MRW_DEBUG_DUMP_DOT_DIR");
  GDir *d = g_dir_open(dir, 0, nullptr);
  std::vector<std::string> names;
  // The returned name belongs to the GDir, so it is copied into the vector before the directory is
  // closed.
  while (const gchar *n = g_dir_read_name(d))
    names.emplace_back(n);
  g_dir_close(d);
  ASSERT_EQ(names.size(), 1u); // no temporary left, nothing outside
  // The time stamp stands in front of the given name and changes from run to run, so only the
  // ending can be compared.
  EXPECT_TRUE(g_str_has_suffix(names[0].c_str(), "-test.dot")) << names[0];
  g_autofree gchar *path = g_build_filename(dir, names[0].c_str(), nullptr);
  g_autofree gchar *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(path, &text, nullptr, nullptr));
  EXPECT_TRUE(g_str_has_prefix(text, "digraph pipeline {"));
  EXPECT_NE(strstr(text, "a \\\"quoted\\\" name"), nullptr);
  remove(path);
  g_rmdir(dir);
}

} // namespace
