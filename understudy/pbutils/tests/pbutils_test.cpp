// Encoding profiles from and to their text form, their comparison, and the discovery of stand-in
// media files.
#include <mrw/pbutils/pbutils.h>

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <string>

namespace {

class Profiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mrw_init(nullptr, nullptr); }
};

std::string text_of(MrwEncodingProfile *p) {
  if (p == nullptr)
    return "<null>";
  g_autofree gchar *text = mrw_encoding_profile_to_string(p);
  return std::string(mrw_encoding_profile_get_type_nick(p)) + " " + text;
}

TEST_F(Profiles, TextFormsReadIntoTheirKindOfProfile) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"ogg", "container application/ogg:video/x-theora:audio/x-vorbis"},
      {"WEBM", "container video/webm:video/x-vp8:audio/x-vorbis"},
      {"application/ogg:audio/x-vorbis", "container application/ogg:audio/x-vorbis"},
      {"video/x-h264->video/x-raw, width=(int)320", "video video/x-h264->video/x-raw, width=(int)320"},
      {"audio/mpeg", "audio audio/mpeg"},
      {"application/ogg", "container application/ogg"},
      {"", "<null>"},
      {"nonsense", "<null>"},
      {"hidden", "<null>"},
      {"/out", "<null>"},
      {"application/ogg:text/plain", "<null>"},
      {"application/ogg:video/x-vp8->(", "<null>"},
  };
  for (const auto &c : cases) {
    g_autoptr(MrwEncodingProfile) p = mrw_encoding_profile_from_string(c.in);
    EXPECT_EQ(text_of(p), c.out) << c.in;
    if (p == nullptr)
      continue;
    // The text form reads back into an equal profile.
    g_autofree gchar *text = mrw_encoding_profile_to_string(p);
    g_autoptr(MrwEncodingProfile) again = mrw_encoding_profile_from_string(text);
    ASSERT_NE(again, nullptr) << text;
    EXPECT_TRUE(mrw_encoding_profile_is_equal(p, again)) << text;
  }
}

TEST_F(Profiles, EqualityLooksAtKindFormatRestrictionAndChildOrder) {
  auto equal = [](const char *a, const char *b) {
    g_autoptr(MrwEncodingProfile) pa = mrw_encoding_profile_from_string(a);
    g_autoptr(MrwEncodingProfile) pb = mrw_encoding_profile_from_string(b);
    return mrw_encoding_profile_is_equal(pa, pb);
  };
  EXPECT_TRUE(equal("ogg", "application/ogg:video/x-theora:audio/x-vorbis"));
  EXPECT_FALSE(equal("ogg", "application/ogg:audio/x-vorbis:video/x-theora"));
  EXPECT_FALSE(equal("video/x-vp8", "video/x-vp8->video/x-raw, width=(int)2"));
  EXPECT_FALSE(equal("application/ogg", "ogg"));
  // A container keeps one of equal children.
  g_autoptr(MrwEncodingProfile) c = mrw_encoding_profile_from_string("application/ogg:audio/x-vorbis:audio/x-vorbis");
  EXPECT_EQ(g_list_length(const_cast<GList *>(
                mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(c)))),
            1u);
}

TEST_F(Profiles, CodecDescriptionsOfFixedCapsOnly) {
  g_autoptr(MrwCaps) theora = mrw_caps_from_string("video/x-theora, width=(int)2");
  g_autoptr(MrwCaps) two = mrw_caps_from_string("video/x-theora; video/x-vp8");
  g_autoptr(MrwCaps) unknown = mrw_caps_from_string("video/x-unknown");
  g_autofree gchar *name = mrw_pb_utils_get_codec_description(theora);
  EXPECT_STREQ(name, "Theora");
  EXPECT_EQ(mrw_pb_utils_get_codec_description(two), nullptr);
  EXPECT_EQ(mrw_pb_utils_get_codec_description(unknown), nullptr);
}

class Discovery : public Profiles {
 protected:
  void SetUp() override { dir_ = g_dir_make_tmp("pbutils-XXXXXX", nullptr); }
  void TearDown() override {
    for (const auto &f : files_)
      g_remove(f.c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  std::string file(const char *name, const char *text) {
    g_autofree gchar *path = g_build_filename(dir_, name, nullptr);
    g_file_set_contents(path, text, -1, nullptr);
    files_.emplace_back(path);
    g_autofree gchar *uri = g_filename_to_uri(path, nullptr, nullptr);
    return uri;
  }
  gchar *dir_ = nullptr;
  std::vector<std::string> files_;
};

TEST_F(Discovery, StreamsAndDurationFromTheHeaderOrTheRecords) {
  std::string with = file("a.media", MRW_STANDIN_MEDIA_MAGIC "\ncontainer: application/ogg\nstream: video/x-theora\n"
                                     "stream: audio/x-vorbis\nduration: 5\n--\n0 0 40 x\n");
  std::string without = file("b.media", MRW_STANDIN_MEDIA_MAGIC "\nstream: audio/x-vorbis\n--\n0 0 40 x\n0 40 30 y\n");
  g_autoptr(MrwDiscovererInfo) a = mrw_discoverer_discover_uri(with.c_str(), nullptr);
  g_autoptr(MrwDiscovererInfo) b = mrw_discoverer_discover_uri(without.c_str(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mrw_discoverer_info_get_duration(a), 5u);
  EXPECT_EQ(mrw_discoverer_info_get_duration(b), 70u);
  GList *video = mrw_discoverer_info_get_video_streams(a), *audio = mrw_discoverer_info_get_audio_streams(b);
  EXPECT_EQ(g_list_length(video), 1u);
  EXPECT_EQ(g_list_length(audio), 1u);
  g_list_free(video);
  g_list_free(audio);
  g_autoptr(MrwEncodingProfile) pa = mrw_encoding_profile_from_discoverer(a);
  g_autoptr(MrwEncodingProfile) pb = mrw_encoding_profile_from_discoverer(b);
  EXPECT_EQ(text_of(pa), "container application/ogg:video/x-theora:audio/x-vorbis");
  EXPECT_EQ(text_of(pb), "audio audio/x-vorbis");
}

TEST_F(Discovery, FilesThatAreNotMediaAreErrors) {
  const struct {
    std::string uri;
    gint code;
  } cases[] = {
      {"http://example.invalid/a.media", MRW_DISCOVERER_ERROR_URI},
      {"file:///no/such/file.media", MRW_DISCOVERER_ERROR_READ},
      {file("t.txt", "plain text\n"), MRW_DISCOVERER_ERROR_FORMAT},
      {file("n.media", MRW_STANDIN_MEDIA_MAGIC "\n--\n"), MRW_DISCOVERER_ERROR_FORMAT},
      {file("s.media", MRW_STANDIN_MEDIA_MAGIC "\nstream: video/x-vp8\nstream: audio/x-vorbis\n"),
       MRW_DISCOVERER_ERROR_FORMAT},
      {file("d.media", MRW_STANDIN_MEDIA_MAGIC "\nstream: video/x-vp8\nduration: soon\n"),
       MRW_DISCOVERER_ERROR_FORMAT},
  };
  for (const auto &c : cases) {
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(mrw_discoverer_discover_uri(c.uri.c_str(), &error), nullptr) << c.uri;
    ASSERT_NE(error, nullptr) << c.uri;
    EXPECT_EQ(error->code, c.code) << c.uri << ": " << error->message;
  }
}

}  // namespace
