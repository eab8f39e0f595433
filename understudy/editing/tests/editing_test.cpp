// Timelines from their description and back, projects saved and loaded, and the timeline
// pipeline's render, queries and seeks.
#include <mxe/mxe.h>

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <string>

namespace {

// Exercises the editing library through its public calls, with a fresh temporary directory for
// each test. The fixture writes small text files that stand in for media, builds committed
// timelines from descriptions or project URIs, and turns timelines back into text for comparison.
// The tests cover the description round trip, saving and loading a project, rendering to a file
// and seeking in a preview. The framework is initialised once for the suite, before the editing
// library.
class Editing : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    mrw_init(nullptr, nullptr);
    ASSERT_TRUE(mxe_init());
  }
  void SetUp() override { dir_ = g_dir_make_tmp("editing-XXXXXX", nullptr); }
  void TearDown() override {
    // Runs whatever is still pending in the default main context, without blocking, before the
    // test's files disappear.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_autoptr(GDir) d = g_dir_open(dir_, 0, nullptr);
    // g_rmdir removes only an empty directory, so the files go first. This handles a flat
    // directory; a test that creates subdirectories with content would need a recursive removal.
    while (const gchar *name = g_dir_read_name(d)) {
      g_autofree gchar *path = g_build_filename(dir_, name, nullptr);
      g_remove(path);
    }
    g_rmdir(dir_);
    g_free(dir_);
  }
  std::string path(const char *name) {
    g_autofree gchar *p = g_build_filename(dir_, name, nullptr);
    return p;
  }
  std::string uri(const char *name) {
    g_autofree gchar *u = g_filename_to_uri(path(name).c_str(), nullptr, nullptr);
    return u;
  }
  // Writes a header that declares one video and one audio stream and returns the file's URI. The
  // duration is text in nanoseconds: "2000000000" is 2 s.
  std::string media(const char *name, const char *duration) {
    std::string text =
        std::string(MRW_STANDIN_MEDIA_MAGIC) +
        "\ncontainer: application/ogg\nstream: video/x-theora\nstream: audio/x-vorbis\nduration: " + duration +
        "\n--\n";
    g_file_set_contents(path(name).c_str(), text.c_str(), -1, nullptr);
    return uri(name);
  }
  // Accepts a description or the URI of a saved project. On failure it returns null with the error
  // set if the caller passed one. The local project reference is dropped on return; tests that
  // need the project get it back from the timeline.
  MXETimeline *timeline_of(const std::string &description, GError **error = nullptr) {
    g_autoptr(MXEProject) project = mxe_project_new(description.c_str());
    MXETimeline *timeline = mxe_asset_extract(MXE_ASSET(project), error);
    if (timeline != nullptr)
      mxe_timeline_commit(timeline); // what plays is what was committed
    return timeline;
  }
  std::string text_of(MXETimeline *timeline) {
    g_autofree gchar *text = mxe_command_line_formatter_get_timeline_uri(timeline);
    return text;
  }
  gchar *dir_ = nullptr;
};

TEST_F(Editing, DescriptionsReadBackIntoTheSameTimeline) {
  // The first clip has 2 s of media and starts 0.5 s into it, so it lasts 1.5 s. The test clip
  // follows at 1.5 s for 0.25 s, and the third runs from 1 s to 1.1 s on layer 2. The latest end
  // is 1.75 s, the duration checked last.
  std::string a = media("a.media", "2000000000");
  std::string in = "mxe: +track video restrictions=[video/x-raw, width=(int)320] +track audio +clip " + a +
                   " inpoint=0.5 name=\"first one\" +test-clip snow set-duration 0.25 +clip " + a +
                   " layer=2 start=1 duration=0.1";
  g_autoptr(GError) error = nullptr;
  g_autoptr(MXETimeline) t = timeline_of(in, &error);
  ASSERT_NE(t, nullptr) << error->message;
  std::string out = text_of(t);
  EXPECT_EQ(out, "mxe: +track video restrictions=[video/x-raw, width=(int)320] +track audio +clip " + a +
                     " name=\"first one\" start=0 inpoint=0.5 duration=1.5 +test-clip snow name=testclip1 "
                     "start=1.5 duration=0.25 +clip " +
                     a + " name=uriclip2 start=1 duration=0.1 layer=2");
  // The output spells out names, starts and durations that the input left to defaults, so reading
  // it back must reproduce exactly the same text.
  g_autoptr(MXETimeline) again = timeline_of(out);
  EXPECT_EQ(text_of(again), out);
  EXPECT_EQ(mxe_timeline_get_duration(t), 1750000000u);
}

TEST_F(Editing, ProjectsKeepTheTimelineAndNamedProfiles) {
  std::string a = media("a.media", "1000000000");
  g_autoptr(MXETimeline) t = timeline_of("mxe: +track audio +clip " + a);
  // The profile must be added to the project behind this timeline, since that is the one saved
  // below.
  MXEProject *project = MXE_PROJECT(mxe_extractable_get_asset(t));
  g_autoptr(MrwEncodingProfile) profile = mrw_encoding_profile_from_string("webm");
  mrw_encoding_profile_set_name(profile, "web");
  mxe_project_add_encoding_profile(project, profile);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(mxe_project_save(project, t, uri("p.mxe").c_str(), nullptr, FALSE, &error)) << error->message;
  EXPECT_FALSE(mxe_project_save(project, t, uri("p.mxe").c_str(), nullptr, FALSE, nullptr)); // no overwrite
  g_autoptr(MXETimeline) loaded = timeline_of(uri("p.mxe"));
  EXPECT_EQ(text_of(loaded), text_of(t));
  const GList *profiles = mxe_project_list_encoding_profiles(MXE_PROJECT(mxe_extractable_get_asset(loaded)));
  // Stops the test unless there is exactly one profile, because the next checks read the first
  // list node. The cast is needed as g_list_length takes a non-const list.
  ASSERT_EQ(g_list_length(const_cast<GList *>(profiles)), 1u);
  EXPECT_STREQ(mrw_encoding_profile_get_name(MRW_ENCODING_PROFILE(profiles->data)), "web");
  EXPECT_TRUE(mrw_encoding_profile_is_equal(MRW_ENCODING_PROFILE(profiles->data), profile));
}

TEST_F(Editing, RenderingWritesOneRecordPerStretchOfEachTrack) {
  g_autoptr(MXETimeline) t = timeline_of("mxe: +track video +track audio +test-clip smpte duration=0.1");
  // A new pipeline starts with a floating reference; sinking it gives the autoptr a reference of
  // its own to release.
  g_autoptr(MXEPipeline) pipeline = MXE_PIPELINE(g_object_ref_sink(mxe_pipeline_new()));
  g_autoptr(MrwEncodingProfile) profile = mrw_encoding_profile_from_string("application/ogg:audio/x-vorbis");
  // The order matters here: render mode is refused until render settings have been accepted, and
  // the http target is refused as a place to write.
  EXPECT_FALSE(mxe_pipeline_set_mode(pipeline, MXE_PIPELINE_MODE_RENDER)); // no settings yet
  EXPECT_FALSE(mxe_pipeline_set_render_settings(pipeline, "http://example.invalid/x", profile));
  ASSERT_TRUE(mxe_pipeline_set_render_settings(pipeline, uri("out.ogg").c_str(), profile));
  ASSERT_TRUE(mxe_pipeline_set_mode(pipeline, MXE_PIPELINE_MODE_RENDER));
  ASSERT_TRUE(mxe_pipeline_set_timeline(pipeline, t));
  // A pipeline that already has a timeline refuses another, even the same one.
  EXPECT_FALSE(mxe_pipeline_set_timeline(pipeline, t));
  gint64 duration = 0;
  ASSERT_TRUE(mrw_element_query_duration(MRW_ELEMENT(pipeline), MRW_FORMAT_TIME, &duration));
  EXPECT_EQ(duration, 100000000);
  ASSERT_NE(mrw_element_set_state(MRW_ELEMENT(pipeline), MRW_STATE_PLAYING), MRW_STATE_CHANGE_FAILURE);
  EXPECT_FALSE(mxe_pipeline_set_mode(pipeline, MXE_PIPELINE_MODE_PREVIEW)); // not while it runs
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(pipeline));
  // Waits at most 10 s. Errors are in the filter too, so a failed render ends the wait at once and
  // shows up as the wrong message type instead of a time-out.
  g_autoptr(MrwMessage) end = mrw_bus_timed_pop_filtered(bus, 10 * G_GINT64_CONSTANT(1000000000),
                                                         (MrwMessageType)(MRW_MESSAGE_EOS | MRW_MESSAGE_ERROR));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(mrw_message_get_message_type(end), MRW_MESSAGE_EOS);
  // Stops the pipeline before its output file is read.
  mrw_element_set_state(MRW_ELEMENT(pipeline), MRW_STATE_NULL);
  g_autofree gchar *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(path("out.ogg").c_str(), &text, nullptr, nullptr));
  // Only the audio track has a stream in the profile: 40 + 40 + 20 ms of it.
  EXPECT_STREQ(text, MRW_STANDIN_MEDIA_MAGIC "\ncontainer: application/ogg\nstream: audio/x-vorbis\n--\n"
                                             "0 0 40000000 test:smpte@0\n0 40000000 40000000 test:smpte@0.04\n"
                                             "0 80000000 20000000 test:smpte@0.08\n");
}

TEST_F(Editing, SeeksMoveThePositionForwardOnly) {
  g_autoptr(MXETimeline) t = timeline_of("mxe: +track video +test-clip smpte duration=10");
  g_autoptr(MXEPipeline) pipeline = MXE_PIPELINE(g_object_ref_sink(mxe_pipeline_new()));
  mxe_pipeline_preview_set_video_sink(pipeline, mrw_element_factory_make("fakevideosink", nullptr));
  ASSERT_TRUE(mxe_pipeline_set_timeline(pipeline, t));
  // Only the start is set; the stop type NONE with -1 leaves the end as it is.
  auto seek = [&](gdouble rate, gint64 start, MrwSeekFlags flags) {
    return mrw_element_send_event(
        MRW_ELEMENT(pipeline),
        mrw_event_new_seek(rate, MRW_FORMAT_TIME, flags, MRW_SEEK_TYPE_SET, start, MRW_SEEK_TYPE_NONE, -1));
  };
  ASSERT_NE(mrw_element_set_state(MRW_ELEMENT(pipeline), MRW_STATE_PAUSED), MRW_STATE_CHANGE_FAILURE);
  // Reaching PAUSED may finish later than set_state returns, so this waits without a time limit
  // before the first seek and position query.
  ASSERT_EQ(mrw_element_get_state(MRW_ELEMENT(pipeline), nullptr, nullptr, MRW_CLOCK_TIME_NONE),
            MRW_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE(seek(1.0, 4 * G_GINT64_CONSTANT(1000000000), MRW_SEEK_FLAG_FLUSH));
  gint64 position = -1;
  ASSERT_TRUE(mrw_element_query_position(MRW_ELEMENT(pipeline), MRW_FORMAT_TIME, &position));
  EXPECT_EQ(position, 4 * G_GINT64_CONSTANT(1000000000));
  // Reverse and zero rates are both refused; the position is still 4 s when it is next queried.
  EXPECT_FALSE(seek(-1.0, 0, MRW_SEEK_FLAG_FLUSH));
  EXPECT_FALSE(seek(0.0, 0, MRW_SEEK_FLAG_FLUSH));
  // An instant rate change with start -1 alters the rate alone. As the pipeline is paused, the
  // position must still read 4 s afterwards.
  EXPECT_TRUE(seek(2.0, -1, MRW_SEEK_FLAG_INSTANT_RATE_CHANGE));
  ASSERT_TRUE(mrw_element_query_position(MRW_ELEMENT(pipeline), MRW_FORMAT_TIME, &position));
  EXPECT_EQ(position, 4 * G_GINT64_CONSTANT(1000000000));
  // Past the end stops at the end.
  EXPECT_TRUE(seek(1.0, 60 * G_GINT64_CONSTANT(1000000000), MRW_SEEK_FLAG_FLUSH));
  ASSERT_TRUE(mrw_element_query_position(MRW_ELEMENT(pipeline), MRW_FORMAT_TIME, &position));
  EXPECT_EQ(position, 10 * G_GINT64_CONSTANT(1000000000));
  mrw_element_set_state(MRW_ELEMENT(pipeline), MRW_STATE_NULL);
}

} // namespace
