// Encoding profiles from and to their text form, their comparison, the discovery of WAVE and
// stand-in media files, and PCM samples.
#include <mrw/pbutils/pbutils.h>
#include <mrw/pbutils/wav.h>

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Exercises the library through its public calls, mostly with tables of inputs and expected
// results. The profile tests parse short texts and compare what is printed back. The discovery
// tests write small files into a temporary directory, pass their URIs to the discoverer and check
// streams, durations or error codes; their WAVE files are assembled byte by byte, independently of
// the library's own header writer. The PCM test needs neither fixture and works on random bytes in
// memory.
class Profiles : public ::testing::Test {
protected:
  // Runs once per suite, before its first test. Discovery inherits it, so that suite is
  // initialised as well.
  static void SetUpTestSuite() { mrw_init(nullptr, nullptr); }
};

// Puts the kind in front of the text, so a case fails if the right caps end up in the wrong kind
// of profile. Null gets a marker of its own, which lets refused inputs share the table with
// accepted ones.
std::string text_of(MrwEncodingProfile *p) {
  if (p == nullptr)
    return "<null>";
  g_autofree gchar *text = mrw_encoding_profile_to_string(p);
  return std::string(mrw_encoding_profile_get_type_nick(p)) + " " + text;
}

TEST_F(Profiles, TextFormsReadIntoTheirKindOfProfile) {
  // WEBM shows that short names ignore case, and application/ogg alone is a container without
  // children. The last two entries show that one unusable stream or restriction refuses the whole
  // text, even though the container part is fine.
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
    // A refused input has nothing to print or read back, so the round trip is skipped.
    if (p == nullptr)
      continue;
    // The text form reads back into an equal profile.
    g_autofree gchar *text = mrw_encoding_profile_to_string(p);
    g_autoptr(MrwEncodingProfile) again = mrw_encoding_profile_from_string(text);
    // Must be an ASSERT: the comparison below reads both profiles and cannot take a null.
    ASSERT_NE(again, nullptr) << text;
    EXPECT_TRUE(mrw_encoding_profile_is_equal(p, again)) << text;
  }
}

TEST_F(Profiles, EqualityLooksAtKindFormatRestrictionAndChildOrder) {
  // Both texts must parse, because the comparison does not accept null. The two profiles are
  // released when the lambda returns.
  auto equal = [](const char *a, const char *b) {
    g_autoptr(MrwEncodingProfile) pa = mrw_encoding_profile_from_string(a);
    g_autoptr(MrwEncodingProfile) pb = mrw_encoding_profile_from_string(b);
    return mrw_encoding_profile_is_equal(pa, pb);
  };
  EXPECT_TRUE(equal("ogg", "application/ogg:video/x-theora:audio/x-vorbis"));
  // The same children in the other order, which counts as different.
  EXPECT_FALSE(equal("ogg", "application/ogg:audio/x-vorbis:video/x-theora"));
  // Same format, but only one side has a restriction.
  EXPECT_FALSE(equal("video/x-vp8", "video/x-vp8->video/x-raw, width=(int)2"));
  // A container without children against one with two: the formats agree and the list lengths do
  // not.
  EXPECT_FALSE(equal("application/ogg", "ogg"));
  // A container keeps one of equal children.
  g_autoptr(MrwEncodingProfile) c = mrw_encoding_profile_from_string("application/ogg:audio/x-vorbis:audio/x-vorbis");
  // g_list_length takes a non-const list but does not change it. The list stays the container's
  // and is not freed here.
  EXPECT_EQ(g_list_length(
                const_cast<GList *>(mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(c)))),
            1u);
}

TEST_F(Profiles, CodecDescriptionsOfFixedCapsOnly) {
  // The extra width field must not get in the way of the match on the media type.
  g_autoptr(MrwCaps) theora = mrw_caps_from_string("video/x-theora, width=(int)2");
  // Two structures, so the caps are not fixed and get no description, although both types are in
  // the table.
  g_autoptr(MrwCaps) two = mrw_caps_from_string("video/x-theora; video/x-vp8");
  // Fixed caps whose type is not in the table; this also ends in null, by the other path.
  g_autoptr(MrwCaps) unknown = mrw_caps_from_string("video/x-unknown");
  g_autofree gchar *name = mrw_pb_utils_get_codec_description(theora);
  EXPECT_STREQ(name, "Theora");
  EXPECT_EQ(mrw_pb_utils_get_codec_description(two), nullptr);
  EXPECT_EQ(mrw_pb_utils_get_codec_description(unknown), nullptr);
}

// Gives each test a fresh temporary directory and removes it afterwards. Whatever a test creates
// there must be listed in files_, or the directory is not empty when it is to be removed.
class Discovery : public Profiles {
protected:
  void SetUp() override { dir_ = g_dir_make_tmp("pbutils-XXXXXX", nullptr); }
  void TearDown() override {
    // The files go first because g_rmdir removes only an empty directory.
    for (const auto &f : files_)
      g_remove(f.c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  // Writes a text file and returns its URI. The length of -1 makes GLib stop at the terminating
  // zero, so content with zero bytes has to go through file_bytes instead.
  std::string file(const char *name, const char *text) {
    g_autofree gchar *path = g_build_filename(dir_, name, nullptr);
    g_file_set_contents(path, text, -1, nullptr);
    files_.emplace_back(path);
    g_autofree gchar *uri = g_filename_to_uri(path, nullptr, nullptr);
    // The std::string is built from uri before g_autofree releases it.
    return uri;
  }
  std::string file_bytes(const char *name, const std::string &bytes) {
    g_autofree gchar *path = g_build_filename(dir_, name, nullptr);
    // Passes the size explicitly because WAVE headers contain zero bytes.
    g_file_set_contents(path, bytes.data(), (gssize)bytes.size(), nullptr);
    files_.emplace_back(path);
    g_autofree gchar *uri = g_filename_to_uri(path, nullptr, nullptr);
    return uri;
  }
  gchar *dir_ = nullptr;
  std::vector<std::string> files_;
};

// The lowest bytes of v, least significant first: le(8000, 4) is 40 1f 00 00.
std::string le(guint64 v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i)
    out += (char)(v >> (8 * i) & 0xff);
  return out;
}

// A WAVE file put together by hand; chunks may come before the samples, and the data chunk may
// claim a size of its own.
std::string wav_bytes(guint16 tag, guint16 channels, guint32 rate, guint16 bits, gsize sample_bytes,
                      const std::string &before_data = "", gint64 claimed = -1) {
  // Bytes per frame: two channels of 16 bits give 4. This goes into the header as it is, so a
  // channel count of 0 yields a frame size of 0.
  guint16 align = (guint16)(channels * bits / 8);
  std::string fmt =
      le(tag, 2) + le(channels, 2) + le(rate, 4) + le((guint64)rate * align, 4) + le(align, 2) + le(bits, 2);
  // Adds 24 bytes to the basic 16, for a format chunk of 40. The sub-format begins at byte 24,
  // where the reader looks for the real tag, here 1. The string needs its explicit length of 14
  // because it contains zero bytes.
  if (tag == 0xfffe) // the extensible form: valid bits, channel mask, and a PCM sub-format
    fmt += le(22, 2) + le(bits, 2) + le(0, 4) + le(1, 2) + std::string("\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 14);
  // A negative claimed size stands for the true one; any other value goes into the data header
  // whatever the number of sample bytes that follow.
  std::string body = "WAVEfmt " + le(fmt.size(), 4) + fmt + before_data + "data" +
                     le(claimed < 0 ? sample_bytes : (guint64)claimed, 4) + std::string(sample_bytes, '\x11');
  // The RIFF size covers everything after itself, including the WAVE mark that opens the body.
  return "RIFF" + le(body.size(), 4) + body;
}

TEST_F(Discovery, StreamsAndDurationFromTheHeaderOrTheRecords) {
  // The header says 5 while the record says 40, so the expected duration of 5 shows that the
  // header wins.
  std::string with = file("a.media", MRW_STANDIN_MEDIA_MAGIC "\ncontainer: application/ogg\nstream: video/x-theora\n"
                                                             "stream: audio/x-vorbis\nduration: 5\n--\n0 0 40 x\n");
  // Has no duration line, so the records decide: 40 plus the 30 of the last one makes 70. It has
  // no container line either, and its profile below is a plain audio one.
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
  // Frees the list cells only, not the stream infos they point to.
  g_list_free(video);
  g_list_free(audio);
  g_autoptr(MrwEncodingProfile) pa = mrw_encoding_profile_from_discoverer(a);
  g_autoptr(MrwEncodingProfile) pb = mrw_encoding_profile_from_discoverer(b);
  EXPECT_EQ(text_of(pa), "container application/ogg:video/x-theora:audio/x-vorbis");
  EXPECT_EQ(text_of(pb), "audio audio/x-vorbis");
}

TEST_F(Discovery, FilesThatAreNotMediaAreErrors) {
  // Building the table already writes the files, since file() runs for each entry that calls it.
  // Here only the error code is compared, not the message.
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
      {file("d.media", MRW_STANDIN_MEDIA_MAGIC "\nstream: video/x-vp8\nduration: soon\n"), MRW_DISCOVERER_ERROR_FORMAT},
  };
  for (const auto &c : cases) {
    // Declared inside the loop so that each call starts with a null error, as GError requires.
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(mrw_discoverer_discover_uri(c.uri.c_str(), &error), nullptr) << c.uri;
    ASSERT_NE(error, nullptr) << c.uri;
    EXPECT_EQ(error->code, c.code) << c.uri << ": " << error->message;
  }
}

TEST_F(Discovery, WaveFilesAreAContainerOfOneRawAudioStream) {
  // The size says 3 but four bytes follow, the last one being padding. A reader that forgot the
  // pad byte would look for the next chunk one byte too early.
  const std::string list = "LIST" + le(3, 4) + std::string("abc\0", 4); // odd sizes are padded
  // Durations follow from sample bytes / frame size / rate. For s16.wav that is 32000 / 4 = 8000
  // frames at 8000 Hz, or one second; for s24.wav it is 4410 frames of 18 bytes at 44100 Hz, a
  // tenth of a second. growing.wav claims 1000000 bytes but holds 16002, which is 4000 whole
  // frames and half a second.
  const struct {
    const char *name;
    std::string bytes;
    const char *stream;
    guint64 duration;
  } cases[] = {
      {"s16.wav", wav_bytes(1, 2, 8000, 16, 32000),
       "format=(string)S16LE, layout=(string)interleaved, rate=(int)8000, channels=(int)2", 1000000000},
      {"u8.wav", wav_bytes(1, 1, 11025, 8, 11025, list),
       "format=(string)U8, layout=(string)interleaved, rate=(int)11025, channels=(int)1", 1000000000},
      {"f32.wav", wav_bytes(3, 2, 48000, 32, 24000 * 8),
       "format=(string)F32LE, layout=(string)interleaved, rate=(int)48000, channels=(int)2", 500000000},
      {"s24.wav", wav_bytes(0xfffe, 6, 44100, 24, 4410 * 18),
       "format=(string)S24LE, layout=(string)interleaved, rate=(int)44100, channels=(int)6", 100000000},
      // A file still being written: its samples end with the file, whole frames only.
      {"growing.wav", wav_bytes(1, 2, 8000, 16, 16002, "", 1000000),
       "format=(string)S16LE, layout=(string)interleaved, rate=(int)8000, channels=(int)2", 500000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_autoptr(GError) error = nullptr;
    g_autoptr(MrwDiscovererInfo) info = mrw_discoverer_discover_uri(file_bytes(c.name, c.bytes).c_str(), &error);
    // The message is read only if the assertion fails; on success error is still null.
    ASSERT_NE(info, nullptr) << error->message;
    EXPECT_EQ(mrw_discoverer_info_get_duration(info), c.duration);
    MrwDiscovererStreamInfo *top = mrw_discoverer_info_get_stream_info(info);
    // Has to hold before the rest, which expects a container with one audio stream inside.
    ASSERT_TRUE(MRW_IS_DISCOVERER_CONTAINER_INFO(top));
    g_autoptr(MrwCaps) container = mrw_discoverer_stream_info_get_caps(top);
    g_autofree gchar *container_text = mrw_caps_to_string(container);
    EXPECT_STREQ(container_text, "audio/x-wav");
    GList *audio = mrw_discoverer_info_get_audio_streams(info);
    ASSERT_EQ(g_list_length(audio), 1u);
    g_autoptr(MrwCaps) caps = mrw_discoverer_stream_info_get_caps(MRW_DISCOVERER_STREAM_INFO(audio->data));
    // The list can go at once because caps is held by its own variable.
    g_list_free(audio);
    g_autofree gchar *text = mrw_caps_to_string(caps);
    EXPECT_EQ(std::string(text), std::string("audio/x-raw, ") + c.stream);
  }
}

TEST_F(Discovery, WaveFilesThatHoldNoPcmAndFilesThatAreNotRegularAreErrors) {
  g_autofree gchar *fifo = g_build_filename(dir_, "pipe.wav", nullptr);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so the test
  // would hang if discovery opened it like a regular file.
  ASSERT_EQ(mkfifo(fifo, 0600), 0);
  // Recorded by hand because the pipe was not made through file(), and TearDown has to remove it.
  files_.emplace_back(fifo);
  g_autofree gchar *fifo_uri = g_filename_to_uri(fifo, nullptr, nullptr);
  g_autofree gchar *dir_uri = g_filename_to_uri(dir_, nullptr, nullptr);
  std::string no_data = wav_bytes(1, 2, 8000, 16, 0);
  // With no sample bytes, the last 8 bytes are the data chunk's mark and size. Cutting them leaves
  // a file that ends after its format chunk.
  no_data.resize(no_data.size() - 8); // the data chunk's header gone
  std::string data_first = "RIFF" + le(20, 4) + "WAVEdata" + le(4, 4) + "abcd";
  // Each file passes the reader's earlier checks and fails at the one its message names: mute.wav
  // has a known tag and sample size but no channels, and odd.wav has a known tag but 12-bit
  // samples. short.wav is just the 12-byte signature, so the chunk loop is not entered at all.
  const struct {
    std::string uri;
    gint code;
    const char *message;
  } cases[] = {
      {fifo_uri, MRW_DISCOVERER_ERROR_READ, "is not a regular file"},
      {dir_uri, MRW_DISCOVERER_ERROR_READ, "is not a regular file"},
      {file_bytes("mp3.wav", wav_bytes(0x55, 2, 8000, 16, 400)), MRW_DISCOVERER_ERROR_FORMAT,
       "samples that are not PCM"},
      {file_bytes("mute.wav", wav_bytes(1, 0, 8000, 16, 400)), MRW_DISCOVERER_ERROR_FORMAT, "no channels"},
      {file_bytes("odd.wav", wav_bytes(1, 2, 8000, 12, 400)), MRW_DISCOVERER_ERROR_FORMAT,
       "a sample size it does not take"},
      {file_bytes("nodata.wav", no_data), MRW_DISCOVERER_ERROR_FORMAT, "no data chunk"},
      {file_bytes("first.wav", data_first), MRW_DISCOVERER_ERROR_FORMAT, "samples before their format"},
      {file_bytes("short.wav", std::string("RIFF\x04\0\0\0WAVE", 12)), MRW_DISCOVERER_ERROR_FORMAT, "no format chunk"},
  };
  for (const auto &c : cases) {
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(mrw_discoverer_discover_uri(c.uri.c_str(), &error), nullptr) << c.uri;
    ASSERT_NE(error, nullptr) << c.uri;
    EXPECT_EQ(error->code, c.code) << c.uri << ": " << error->message;
    // Looks for a fragment, because the full message has more text around it.
    EXPECT_NE(strstr(error->message, c.message), nullptr) << error->message;
  }
}

TEST(Pcm, SamplesReadAndWrittenBackAreTheSameBytesAndLouderOnesClip) {
  // Fields are kind, bits, channels and rate. Each entry of the library's layout table appears
  // once.
  const MrwPcmFormat formats[] = {{MRW_PCM_INTEGER, 8, 1, 8000},  {MRW_PCM_INTEGER, 16, 2, 8000},
                                  {MRW_PCM_INTEGER, 24, 2, 8000}, {MRW_PCM_INTEGER, 32, 1, 8000},
                                  {MRW_PCM_FLOAT, 32, 2, 8000},   {MRW_PCM_FLOAT, 64, 1, 8000}};
  for (const MrwPcmFormat &f : formats) {
    SCOPED_TRACE(mrw_pcm_format_name(&f));
    const guint size = mrw_pcm_format_frame_size(&f);
    for (int round = 0; round < 200; ++round) {
      std::vector<guint8> in(size), out(size, 0);
      for (guint8 &b : in)
        b = (guint8)g_random_int_range(0, 256);
      // Random bytes could form NaN or values beyond full scale, which writing would change. Float
      // input is therefore produced by the writer itself, replacing the random bytes.
      if (f.kind == MRW_PCM_FLOAT) // finite values in range only
        for (guint c = 0; c < f.channels; ++c)
          mrw_pcm_sample_write(&f, in.data(), c, g_random_double_range(-1, 1));
      // The trip is exact because reading and writing scale by the same power of two, and a double
      // holds 32-bit integers without loss.
      for (guint c = 0; c < f.channels; ++c)
        mrw_pcm_sample_write(&f, out.data(), c, mrw_pcm_sample_read(&f, in.data(), c));
      ASSERT_EQ(in, out);
    }
    std::vector<guint8> frame(size);
    mrw_pcm_sample_write(&f, frame.data(), 0, 3.0);
    EXPECT_LE(mrw_pcm_sample_read(&f, frame.data(), 0), 1.0);
    // U8 comes closest to the bound: its largest value reads as 127 / 128, about 0.992.
    EXPECT_GT(mrw_pcm_sample_read(&f, frame.data(), 0), 0.99);
    mrw_pcm_sample_write(&f, frame.data(), 0, -3.0);
    // Exact equality holds here because the lowest integer of each width reads as exactly -1.0,
    // and floats are clamped to that value.
    EXPECT_EQ(mrw_pcm_sample_read(&f, frame.data(), 0), -1.0);
  }
}

} // namespace
