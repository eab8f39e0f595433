// Time in the stand-in framework and the messages that carry media data: timed buffers and
// durations, the pipeline's choice of clock, sinks that wait on it, tag values, date-times,
// tables of contents, the payloads of the newer bus messages, and fraction and array values.
#include <mrw/mrw.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Checks media time from the buffers up to the bus messages. The tests that need a running
// pipeline build it from text into the fixture, start it, and watch its bus or a sink signal;
// TearDown stops and releases whatever pipeline is left, even after a failed assertion. The
// remaining tests use no pipeline and work directly on tag lists, date-times, messages and values.
// Clock times and positions are in nanoseconds, while GLib's monotonic clock and sleeps are in
// microseconds.
constexpr gint64 kSecond = 1000000000;

class Timing : public ::testing::Test {
protected:
  static void SetUpTestSuite() { mrw_init(nullptr, nullptr); }
  // The pipeline goes to the NULL state before its last reference is dropped. g_clear_object also
  // nulls the field, so a second call does nothing and a test may call this itself between
  // pipelines.
  void TearDown() override {
    if (pipeline != nullptr) {
      mrw_element_set_state(pipeline, MRW_STATE_NULL);
      g_clear_object(&pipeline);
    }
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that has a result. Callers check the returned pointer with ASSERT instead. The
  // fixture keeps the only reference; a previous pipeline must be released first, as the field is
  // simply overwritten.
  MrwElement *build(const char *text) {
    g_autoptr(GError) error = nullptr;
    pipeline = mrw_parse_launch(text, &error);
    EXPECT_EQ(error, nullptr) << text;
    if (pipeline)
      g_object_ref_sink(pipeline);
    return pipeline;
  }
  // The caller gets a reference to release, hence the g_autoptr at each use.
  MrwBus *bus() { return mrw_pipeline_get_bus(MRW_PIPELINE(pipeline)); }
  // Returns a borrowed pointer that lasts as long as the pipeline holds the child. The name must
  // exist, since the result is unreferenced without a check.
  MrwElement *child(const char *name) {
    MrwElement *e = mrw_bin_get_by_name(MRW_BIN(pipeline), name);
    g_object_unref(e); // the pipeline holds it
    return e;
  }
  MrwElement *pipeline = nullptr;
};

using Times = std::vector<std::pair<guint64, guint64>>;

// A buffer without times is recorded as a pair of NONE values and not skipped, so the comparison
// also covers how many buffers arrived.
void collect_times(MrwElement *, GBytes *buffer, MrwPad *, gpointer data) {
  guint64 pts = 0, duration = 0;
  auto *times = static_cast<Times *>(data);
  if (mrw_buffer_get_times(buffer, &pts, &duration))
    times->emplace_back(pts, duration);
  else
    times->emplace_back(MRW_CLOCK_TIME_NONE, MRW_CLOCK_TIME_NONE);
}

// Gives up after ten seconds and then returns null, so a stalled pipeline fails the test and does
// not hang it.
MrwMessage *wait_for(MrwBus *bus, MrwMessageType types) { return mrw_bus_timed_pop_filtered(bus, 10 * kSecond, types); }

TEST_F(Timing, SourcesWithARateTimeTheirBuffersAndKnowTheirDuration) {
  const struct {
    const char *description;
    gint64 duration; // -1: unknown
    // The first entry sends 100 bytes at 1000 a second, so a buffer lasts 0.1 s and three make 0.3
    // s. In the second the buffers end at 333333333, 666666666 and 1000000000 ns; the last one
    // therefore lasts 333333334, and the sum is exactly one second.
    Times times;
  } cases[] = {
      {"fakesrc datarate=1000 sizemax=100 num-buffers=3 ! fakesink name=k",
       kSecond * 3 / 10,
       {{0, kSecond / 10}, {kSecond / 10, kSecond / 10}, {kSecond / 5, kSecond / 10}}},
      // Times come from byte counts, so rounding never adds up to a drift.
      {"fakesrc datarate=3 sizemax=1 num-buffers=3 ! fakesink name=k",
       kSecond,
       {{0, 333333333}, {333333333, 333333333}, {666666666, 333333334}}},
      {"fakesrc num-buffers=2 ! fakesink name=k",
       -1,
       {{MRW_CLOCK_TIME_NONE, MRW_CLOCK_TIME_NONE}, {MRW_CLOCK_TIME_NONE, MRW_CLOCK_TIME_NONE}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    // Releases the pipeline of the previous entry before build overwrites the pointer.
    TearDown();
    ASSERT_NE(build(c.description), nullptr);
    gint64 duration = -1;
    // The query must succeed exactly when the table knows a duration.
    EXPECT_EQ(mrw_element_query_duration(pipeline, MRW_FORMAT_TIME, &duration), c.duration >= 0);
    if (c.duration >= 0) {
      EXPECT_EQ(duration, c.duration);
    }
    EXPECT_FALSE(mrw_element_query_duration(pipeline, MRW_FORMAT_BYTES, &duration));
    Times times;
    MrwElement *sink = child("k");
    g_object_set(sink, "silent", FALSE, nullptr);
    // Connected before the pipeline starts, so that the first buffer is recorded too.
    g_signal_connect(sink, "handoff", G_CALLBACK(collect_times), &times);
    g_autoptr(MrwBus) b = bus();
    ASSERT_NE(mrw_element_set_state(pipeline, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
    // Errors are waited for as well, so a broken pipeline ends the wait at once and the type check
    // then shows what went wrong.
    g_autoptr(MrwMessage) eos = wait_for(b, static_cast<MrwMessageType>(MRW_MESSAGE_EOS | MRW_MESSAGE_ERROR));
    ASSERT_NE(eos, nullptr);
    EXPECT_EQ(mrw_message_get_message_type(eos), MRW_MESSAGE_EOS);
    // Compared only after end of stream, when the sink has received its buffers.
    EXPECT_EQ(times, c.times);
    gint64 position = -1;
    ASSERT_TRUE(mrw_element_query_position(pipeline, MRW_FORMAT_TIME, &position));
    if (c.duration >= 0) {
      EXPECT_EQ(position, c.duration); // the sink keeps no time: all was delivered
    }
  }
}

// A null result is ambiguous, as a message can also announce that there is no clock; posted tells
// the two cases apart. With a timeout of 0 it looks only at what is already on the bus. No
// reference is taken for the caller, and the tests only compare the pointer.
MrwClock *new_clock_of(MrwBus *bus, bool *posted) {
  g_autoptr(MrwMessage) m = mrw_bus_poll(bus, MRW_MESSAGE_NEW_CLOCK, 0);
  *posted = m != nullptr;
  MrwClock *clock = nullptr;
  if (m)
    mrw_message_parse_new_clock(m, &clock);
  return clock;
}

TEST_F(Timing, PipelineChoosesAClockOnlyWhenOneIsProvidedOrNeeded) {
  g_autoptr(MrwClock) system = mrw_system_clock_obtain();
  EXPECT_STREQ(mrw_object_get_name(MRW_OBJECT(system)), "MrwSystemClock");
  g_autoptr(MrwClock) own = mrw_clock_new("OwnClock");

  ASSERT_NE(build("fakesrc name=s ! fakesink name=k"), nullptr);
  g_autoptr(MrwBus) b = bus();
  bool posted = true;
  ASSERT_NE(mrw_element_set_state(pipeline, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
  // A state change may finish later on another thread. Waiting without limit for it to settle
  // makes the absence of a clock message meaningful.
  ASSERT_EQ(mrw_element_get_state(pipeline, nullptr, nullptr, MRW_CLOCK_TIME_NONE), MRW_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(new_clock_of(b, &posted), nullptr);
  EXPECT_FALSE(posted); // nothing needs one, so none is announced
  EXPECT_EQ(mrw_element_get_clock(pipeline), nullptr);

  // Each later start chooses again; only a different choice is announced.
  const struct {
    const char *step;
    MrwClock *expected;
    bool announced;
  } steps[] = {{"sync", system, true},
               {"again", system, false},
               {"provide", own, true},
               {"withdraw", system, true},
               {"no sync", nullptr, true}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    // Leaving PLAYING makes the later change a fresh start, at which the clock is chosen again.
    mrw_element_set_state(pipeline, MRW_STATE_PAUSED);
    std::string step = s.step;
    if (step == "sync")
      g_object_set(child("k"), "sync", TRUE, nullptr);
    if (step == "provide")
      mrw_element_set_provided_clock(child("s"), own);
    if (step == "withdraw")
      mrw_element_set_provided_clock(child("s"), nullptr);
    if (step == "no sync")
      g_object_set(child("k"), "sync", FALSE, nullptr);
    // Empties the bus of earlier announcements, so that a message found after the start belongs to
    // this step.
    while (MrwMessage *old = mrw_bus_poll(b, MRW_MESSAGE_NEW_CLOCK, 0))
      mrw_message_unref(old);
    ASSERT_NE(mrw_element_set_state(pipeline, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
    MrwClock *announced = new_clock_of(b, &posted);
    EXPECT_EQ(posted, s.announced);
    if (s.announced) {
      EXPECT_EQ(announced, s.expected);
    }
    // Read from the sink and not the pipeline, which shows that the choice is passed down to the
    // children.
    g_autoptr(MrwClock) current = mrw_element_get_clock(child("k"));
    EXPECT_EQ(current, s.expected);
  }
  // The flag is still set although the clock was withdrawn two steps earlier.
  EXPECT_TRUE(mrw_element_get_flags(child("s")) & MRW_ELEMENT_FLAG_PROVIDE_CLOCK);
}

TEST_F(Timing, StoppingWakesASinkThatWaitsOnTheClock) {
  // One byte a second in blocks of 100: the second buffer is due after 100 seconds.
  ASSERT_NE(build("fakesrc datarate=1 sizemax=100 num-buffers=5 ! fakesink sync=true"), nullptr);
  ASSERT_NE(mrw_element_set_state(pipeline, MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
  // A tenth of a second gives the sink time to reach its wait for the second buffer.
  g_usleep(100000);
  gint64 position = -1;
  ASSERT_TRUE(mrw_element_query_position(pipeline, MRW_FORMAT_TIME, &position));
  EXPECT_LT(position, 100 * kSecond); // what a waiting sink holds is not played yet
  gint64 before = g_get_monotonic_time();
  EXPECT_NE(mrw_element_set_state(pipeline, MRW_STATE_NULL), MRW_STATE_CHANGE_FAILURE);
  // A sink that was not woken would hold up the stop for nearly 100 seconds, so the limit of ten
  // tells the two outcomes apart even on a slow machine.
  EXPECT_LT(g_get_monotonic_time() - before, 10 * G_USEC_PER_SEC);
}

TEST_F(Timing, TagsHoldSeveralValuesAndRefuseOnesOfAnotherType) {
  g_autoptr(MrwStructure) list = mrw_structure_new_empty("taglist");
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  for (const char *text : {"One", "Two"}) {
    g_value_set_string(&v, text);
    mrw_tag_list_add_value(list, "artist", &v);
  }
  // A GValue must be unset before it can be initialised with another type.
  g_value_unset(&v);
  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, 3);
  // The odd type is accepted into the list; it is the typed getter that refuses it later. The
  // tag's type stays that of its first value, a string.
  mrw_tag_list_add_value(list, "artist", &v);
  mrw_tag_list_add_value(list, "count", &v);
  g_value_unset(&v);

  EXPECT_EQ(mrw_tag_list_get_tag_size(list, "artist"), 3u);
  EXPECT_EQ(mrw_tag_list_get_tag_size(list, "count"), 1u);
  EXPECT_EQ(mrw_tag_list_get_tag_size(list, "missing"), 0u);
  EXPECT_EQ(mrw_tag_list_get_tag_type(list, "artist"), G_TYPE_STRING);
  EXPECT_EQ(mrw_tag_list_get_tag_type(list, "missing"), G_TYPE_INVALID);
  g_autofree gchar *second = nullptr;
  ASSERT_TRUE(mrw_tag_list_get_string_index(list, "artist", 1, &second));
  EXPECT_STREQ(second, "Two");
  EXPECT_FALSE(mrw_tag_list_get_string_index(list, "artist", 2, nullptr)); // the int
  EXPECT_FALSE(mrw_tag_list_get_string_index(list, "artist", 3, nullptr)); // past the end
  EXPECT_EQ(mrw_tag_list_get_value_index(list, "count", 1), nullptr);
  EXPECT_FALSE(mrw_tag_list_get_sample_index(list, "count", 0, nullptr));
  g_autofree gchar *text = mrw_structure_to_string(list);
  // A tag with one value is stored as that value, and only further values turn it into a
  // MrwTagValues list, which is why "count" prints without braces.
  EXPECT_STREQ(text, "taglist, artist=(MrwTagValues){ One, Two, 3 }, count=(int)3");

  g_autoptr(GBytes) bytes = g_bytes_new("abc", 3);
  g_autoptr(MrwSample) sample = mrw_sample_new(bytes, nullptr);
  g_value_init(&v, MRW_TYPE_SAMPLE);
  g_value_set_boxed(&v, sample);
  mrw_tag_list_add_value(list, "image", &v);
  g_value_unset(&v);
  MrwSample *got = nullptr;
  ASSERT_TRUE(mrw_tag_list_get_sample_index(list, "image", 0, &got));
  // The getter returns the very sample that was put in and not a duplicate, together with a
  // reference that is released below.
  EXPECT_EQ(got, sample);
  EXPECT_EQ(g_bytes_get_size(mrw_sample_get_buffer(got)), 3u);
  EXPECT_EQ(mrw_sample_get_caps(got), nullptr);
  mrw_sample_unref(got);
}

TEST_F(Timing, DateTimesReadAsIso8601AndRefuseImpossibleDates) {
  const struct {
    // The table entries own their date-times, and the loop releases each after its check.
    MrwDateTime *dt;
    const char *iso;
  } cases[] = {
      {mrw_date_time_new_ymd(1987, 6, 5), "1987-06-05"},
      {mrw_date_time_new(0.0f, 2024, 2, 29, 8, 9, 10.75), "2024-02-29T08:09:10Z"},
      {mrw_date_time_new(5.5f, 1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59+05:30"},
      {mrw_date_time_new(-3.0f, 2001, 1, 2, 3, 4, 5), "2001-01-02T03:04:05-03:00"},
  };
  for (const auto &c : cases) {
    ASSERT_NE(c.dt, nullptr) << c.iso;
    g_autofree gchar *iso = mrw_date_time_to_iso8601_string(c.dt);
    EXPECT_STREQ(iso, c.iso);
    mrw_date_time_unref(c.dt);
  }
  // 2023 is not a leap year, so it has no 29 February; 24 is past the last hour, and 20 hours is
  // too far from UTC.
  EXPECT_EQ(mrw_date_time_new_ymd(2023, 2, 29), nullptr);
  EXPECT_EQ(mrw_date_time_new(0.0f, 2023, 1, 1, 24, 0, 0), nullptr);
  EXPECT_EQ(mrw_date_time_new(20.0f, 2023, 1, 1, 0, 0, 0), nullptr);
}

TEST_F(Timing, MessagesCarryClocksTocsContextsAndErrorDetails) {
  g_autoptr(MrwElement) e = mrw_element_factory_make("identity", "src");
  // Takes over the floating reference, so that the g_autoptr releases a reference the test really
  // owns.
  g_object_ref_sink(e);
  MrwObject *src = MRW_OBJECT(e);
  g_autoptr(MrwClock) clock = mrw_clock_new("C");

  g_autoptr(GError) err = g_error_new_literal(MRW_CORE_ERROR, MRW_CORE_ERROR_FAILED, "broken");
  g_autoptr(MrwMessage) error =
      mrw_message_new_error_with_details(src, err, "debug", mrw_structure_new("details", "n", G_TYPE_INT, 1, nullptr));
  const MrwStructure *details = nullptr;
  mrw_message_parse_error_details(error, &details);
  ASSERT_NE(details, nullptr);
  g_autofree gchar *details_text = mrw_structure_to_string(details);
  EXPECT_STREQ(details_text, "details, n=(int)1");
  g_autoptr(MrwMessage) plain = mrw_message_new_error(src, err, nullptr);
  // details still points at the first message's structure, so a null here shows that the parser
  // clears the output when there are no details.
  mrw_message_parse_error_details(plain, &details);
  EXPECT_EQ(details, nullptr);

  g_autoptr(MrwMessage) lost = mrw_message_new_clock_lost(src, clock);
  g_autoptr(MrwMessage) none = mrw_message_new_new_clock(src, nullptr);
  MrwClock *got = nullptr;
  mrw_message_parse_clock_lost(lost, &got);
  EXPECT_EQ(got, clock);
  // got still holds the clock from the message before, so the null must have been written by this
  // call.
  mrw_message_parse_new_clock(none, &got);
  EXPECT_EQ(got, nullptr);
  g_autofree gchar *none_text = mrw_structure_to_string(mrw_message_get_structure(none));
  EXPECT_STREQ(none_text, "new-clock, clock=(MrwClock)NULL");

  g_autoptr(MrwToc) toc = mrw_toc_new();
  MrwTocEntry *edition = mrw_toc_entry_new(MRW_TOC_ENTRY_TYPE_EDITION, "e");
  MrwTocEntry *chapter = mrw_toc_entry_new(MRW_TOC_ENTRY_TYPE_CHAPTER, "c");
  // A negative stop time counts as unknown. The getter further down then returns false, yet still
  // fills in start 5 and stop -1, not the -7 given here.
  mrw_toc_entry_set_start_stop_times(chapter, 5, -7);
  mrw_toc_entry_append_sub_entry(edition, chapter);
  mrw_toc_append_entry(toc, edition);
  g_autoptr(MrwMessage) toc_message = mrw_message_new_toc(src, toc, TRUE);
  MrwToc *back = nullptr;
  gboolean updated = FALSE;
  mrw_message_parse_toc(toc_message, &back, &updated);
  // The message hands back the same object, with a reference that is released two lines below.
  EXPECT_EQ(back, toc);
  EXPECT_TRUE(updated);
  mrw_toc_unref(back);
  gint64 start = 0, stop = 0;
  EXPECT_FALSE(mrw_toc_entry_get_start_stop_times(chapter, &start, &stop));
  EXPECT_EQ(std::make_pair(start, stop), std::make_pair(gint64{5}, gint64{-1}));
  EXPECT_STREQ(mrw_toc_entry_type_get_nick(mrw_toc_entry_get_entry_type(edition)), "edition");

  MrwContext *context = mrw_context_new("a.b", FALSE);
  g_autoptr(MrwMessage) have = mrw_message_new_have_context(src, context);
  MrwContext *shared = nullptr;
  mrw_message_parse_have_context(have, &shared);
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(mrw_context_get_context_type(shared), "a.b");
  EXPECT_FALSE(mrw_context_is_persistent(shared));
  mrw_context_unref(shared);

  g_autoptr(MrwMessage) latency = mrw_message_new_latency(src);
  // This message type has no payload, so code that reads the structure of a message must allow for
  // null.
  EXPECT_EQ(mrw_message_get_structure(latency), nullptr);
  const std::pair<MrwMessage *, const char *> names[] = {
      {lost, "clock-lost"}, {none, "new-clock"}, {toc_message, "toc"}, {have, "have-context"}, {latency, "latency"}};
  for (const auto &[m, name] : names)
    EXPECT_STREQ(mrw_message_type_get_name(mrw_message_get_message_type(m)), name);
}

TEST_F(Timing, FractionPropertiesClampIntoTheirRangeAndArraysReadAsText) {
  g_autoptr(GParamSpec) spec =
      g_param_spec_ref_sink(mrw_param_spec_fraction("rate", "Rate", "A rate", 1, 2, 60, 1, 25, 1, G_PARAM_READWRITE));
  ASSERT_NE(spec, nullptr);
  GValue v = G_VALUE_INIT;
  g_value_init(&v, MRW_TYPE_FRACTION);
  g_param_value_set_default(spec, &v);
  EXPECT_EQ(mrw_value_get_fraction_numerator(&v), 25);
  const struct {
    gint num, den, want_num, want_den;
    bool changed;
  } cases[] = {{30, 1, 30, 1, false}, {1, 3, 1, 2, true}, {121, 2, 60, 1, true}, {-1, -4, 1, 2, true}};
  // g_param_value_validate returns true when it had to alter the value. 1/3 lies below 1/2 and is
  // raised to it; 121/2 is 60.5 and drops to 60/1; -1/-4 equals 1/4, so it is raised to 1/2 as
  // well.
  for (const auto &c : cases) {
    mrw_value_set_fraction(&v, c.num, c.den);
    EXPECT_EQ(g_param_value_validate(spec, &v), c.changed) << c.num << "/" << c.den;
    EXPECT_EQ(std::make_pair(mrw_value_get_fraction_numerator(&v), mrw_value_get_fraction_denominator(&v)),
              std::make_pair(c.want_num, c.want_den));
  }
  g_autofree gchar *fraction_text = mrw_value_serialize(&v);
  // The value is what the last table entry left behind, so reordering the table changes this text.
  EXPECT_STREQ(fraction_text, "1/2");
  g_value_unset(&v);

  g_value_init(&v, MRW_TYPE_VALUE_ARRAY);
  g_autofree gchar *empty = mrw_value_serialize(&v);
  EXPECT_STREQ(empty, "< >");
  GValue item = G_VALUE_INIT;
  g_value_init(&item, G_TYPE_STRING);
  for (const char *text : {"a", "two words"}) {
    g_value_set_string(&item, text);
    // The same item is refilled for the next string, so the array must keep a copy; the final
    // text, with "a" still in it, confirms that.
    mrw_value_array_append_value(&v, &item);
  }
  g_value_unset(&item);
  EXPECT_EQ(mrw_value_array_get_size(&v), 2u);
  EXPECT_EQ(mrw_value_array_get_value(&v, 2), nullptr);
  g_autofree gchar *text = mrw_value_serialize(&v);
  // An item with a blank in it is quoted, so the text shows where each item ends.
  EXPECT_STREQ(text, "< a, \"two words\" >");
  g_value_unset(&v);
}

} // namespace
