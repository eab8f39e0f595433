/* Real audio in tracks: the samples of a track's WAVE clips mixed into one PCM stream, and the sink
 * that writes such a stream into a WAVE file. */
#include "private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// One clip's stretch of the track, in frames of the track's format.
struct Part {
  guint64 first, end;   // output frames it covers
  guint64 source_first; // its first frame in the file (the in-point)
  guint priority;
  int fd; // -1: a clip without samples (a test pattern), heard as silence
  MrwWavLayout layout;
};

} // namespace

// The mix owns one open descriptor per WAVE part, from mxe_pcm_mix_new until the destructor closes
// them. Silent parts carry -1 and are skipped there. Closing here also covers the early return of
// mxe_pcm_mix_new, which drops a half-built mix.
struct MxePcmMix {
  MrwPcmFormat format;
  gboolean mixing;
  std::vector<Part> parts;
  ~MxePcmMix() {
    for (Part &p : parts)
      if (p.fd >= 0)
        close(p.fd);
  }
};

// Opens the WAVE file and reads its layout, giving back a descriptor the caller must close, or -1
// with the error set. O_NONBLOCK keeps the open from hanging when the path names a pipe; the
// S_ISREG check then turns such a path down.
static int open_wav(const std::string &uri, MrwWavLayout *layout, GError **error) {
  g_autofree gchar *path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    g_set_error(error, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_OPEN_READ, "Could not open %s: %s", uri.c_str(),
                fd < 0 ? g_strerror(errno) : "not a regular file");
    if (fd >= 0)
      close(fd);
    return -1;
  }
  // The reader gets an error of its own because its message is read below to put the URI in front,
  // which would not work through the caller's pointer when that is NULL.
  GError *wav_error = nullptr;
  if (!mrw_wav_read_layout(fd, (guint64)st.st_size, layout, &wav_error)) {
    g_set_error(error, MRW_STREAM_ERROR, MRW_STREAM_ERROR_FAILED, "%s: %s", uri.c_str(), wav_error->message);
    g_error_free(wav_error);
    close(fd);
    return -1;
  }
  return fd;
}

// Starts from 16-bit stereo at 44100 Hz, replaces that with the format of the earliest WAVE piece
// that opens, then applies both caps in turn, the restriction last. A file that does not open is
// passed over without an error here; mxe_pcm_mix_new reports it when it opens the same source.
MrwPcmFormat mxe_pcm_track_format(const std::vector<MxePiece> &pieces, const MrwCaps *format_caps,
                                  const MrwCaps *restriction) {
  MrwPcmFormat format = {MRW_PCM_INTEGER, 16, 2, 44100};
  // What the first WAVE clip holds, unless the profile says otherwise.
  std::vector<const MxePiece *> ordered;
  for (const MxePiece &p : pieces)
    if (p.wav)
      ordered.push_back(&p);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const MxePiece *a, const MxePiece *b) { return a->start < b->start; });
  for (const MxePiece *p : ordered) {
    MrwWavLayout layout;
    int fd = open_wav(p->source, &layout, nullptr);
    if (fd < 0)
      continue;
    close(fd);
    format = layout.format;
    break;
  }
  mrw_pcm_format_update_from_caps(&format, format_caps);
  mrw_pcm_format_update_from_caps(&format, restriction);
  return format;
}

// Opens the file of each WAVE piece up front, so mxe_pcm_mix_render needs no opening of its own.
// When one fails, NULL is returned with the error set. The caller owns the result and gives it to
// mxe_pcm_mix_free.
MxePcmMix *mxe_pcm_mix_new(const std::vector<MxePiece> &pieces, const MrwPcmFormat &format, gboolean mixing,
                           GError **error) {
  auto mix = std::make_unique<MxePcmMix>();
  mix->format = format;
  mix->mixing = mixing;
  for (const MxePiece &p : pieces) {
    // Start and end are each converted from time, rather than start and length. Two clips that
    // touch at the same time therefore get the same boundary frame, with neither a gap nor an
    // overlap from rounding.
    Part part = {
        mrw_pcm_frames_for_time(&format, p.start), mrw_pcm_frames_for_time(&format, p.end), 0, p.priority, -1, {}};
    if (p.wav) {
      part.fd = open_wav(p.source, &part.layout, error);
      if (part.fd < 0)
        return nullptr;
      // The in-point counts in the file's own rate, unlike first and end: 2 s into a 48000 Hz file
      // is source frame 96000 even when the track runs at 44100 Hz.
      part.source_first = mrw_pcm_frames_for_time(&part.layout.format, p.inpoint);
    }
    if (part.end > part.first)
      mix->parts.push_back(part);
  }
  // The top layer first: without mixing it is the one heard.
  std::stable_sort(mix->parts.begin(), mix->parts.end(),
                   [](const Part &a, const Part &b) { return a.priority < b.priority; });
  return mix.release();
}

void mxe_pcm_mix_free(MxePcmMix *mix) { delete mix; }

// The pointer is into the mix and ends with it.
const MrwPcmFormat *mxe_pcm_mix_get_format(MxePcmMix *mix) { return &mix->format; }

// Adds the part's samples for the output frames [from, to) into sum, which starts at frame first.
static bool add_part(const MxePcmMix *mix, const Part &part, guint64 first, guint64 from, guint64 to,
                     std::vector<gdouble> &sum, GError **error) {
  const MrwPcmFormat &out = mix->format, &in = part.layout.format;
  // Cutting the range to the part lets mixing callers pass the whole window for each part; one
  // that lies outside it ends up with from >= to and adds nothing.
  from = MAX(from, part.first);
  to = MIN(to, part.end);
  if (part.fd < 0 || from >= to)
    return true;
  // Output frame f shows source position source_first + (f - part.first) * in.rate / out.rate;
  // between two source frames the value is taken on the line that joins them.
  auto position = [&](guint64 f) {
    return (gdouble)part.source_first + (gdouble)(f - part.first) * in.rate / out.rate;
  };
  // hi is exclusive and takes in one frame beyond the last position, for the interpolation. With a
  // 22050 Hz source, 44100 Hz output, source_first 0 and output frames 0 to 3 of the part, the
  // positions are 0, 0.5, 1 and 1.5, so lo is 0, hi is 3 and source frames 0, 1 and 2 are read.
  // Near the end of the file hi stops at the frame count.
  guint64 lo = (guint64)position(from), hi = MIN((guint64)position(to - 1) + 2, part.layout.frames);
  if (lo >= hi)
    return true; // past the end of the file: silence
  guint frame_size = mrw_pcm_format_frame_size(&in);
  std::vector<guint8> raw((hi - lo) * frame_size);
  if (!mrw_file_read_exact(part.fd, part.layout.data_offset + lo * frame_size, raw.data(), raw.size(), error))
    return false;
  // Continuing that example, output frame 3 has position 1.5: k is 1 and frac 0.5, so its value
  // lies halfway between source frames 1 and 2. When k reaches hi the file has run out, and the
  // remaining output frames keep what sum already holds.
  for (guint64 f = from; f < to; ++f) {
    gdouble pos = position(f);
    guint64 k = (guint64)pos;
    if (k >= hi)
      break;
    gdouble frac = pos - (gdouble)k;
    const guint8 *a = raw.data() + (k - lo) * frame_size;
    // The last frame read has no successor, so b falls back to a and the value is held instead of
    // reading beyond raw.
    const guint8 *b = k + 1 < hi ? a + frame_size : a;
    // A mono source gives sc 0 for both channels of a stereo track. The other way round, a
    // six-channel source in a stereo track gives its first two channels and the others are not
    // heard.
    for (guint c = 0; c < out.channels; ++c) {
      // A source with fewer channels repeats them.
      guint sc = c % in.channels;
      gdouble v = mrw_pcm_sample_read(&in, a, sc);
      if (frac > 0)
        v += (mrw_pcm_sample_read(&in, b, sc) - v) * frac;
      sum[(f - first) * out.channels + c] += v;
    }
  }
  return true;
}

// Renders count frames from output frame first; pts and duration are passed on to the buffer and
// play no part in the choice of samples. The mix keeps no playing position, so each call must say
// where it starts.
GBytes *mxe_pcm_mix_render(MxePcmMix *mix, guint64 first, guint count, guint64 pts, guint64 duration, GError **error) {
  const MrwPcmFormat &out = mix->format;
  // Zeros are silence, so frames that no part covers need no handling. Doubles hold the sum of
  // overlapping clips until the conversion to the output format at the end.
  std::vector<gdouble> sum((gsize)count * out.channels, 0.0);
  if (mix->mixing) {
    for (const Part &part : mix->parts)
      if (!add_part(mix, part, first, first, first + count, sum, error))
        return nullptr;
  } else {
    // Without mixing, each frame is the highest layer's that covers it.
    std::vector<gint> owner(count, -1);
    // Parts are in priority order, so the first to claim a frame keeps it. Silent parts claim
    // frames too: a test clip on the top layer mutes the WAVE clips below it.
    for (size_t k = 0; k < mix->parts.size(); ++k)
      for (guint64 f = MAX(first, mix->parts[k].first); f < MIN(first + count, mix->parts[k].end); ++f)
        if (owner[f - first] < 0)
          owner[f - first] = (gint)k;
    // Neighbouring frames of one owner go to add_part as one run, to read the file once per run.
    // Owners 0 0 1 1 1 -1 give the runs [0, 2) for part 0 and [2, 5) for part 1, and the last
    // frame stays silent.
    for (guint i = 0; i < count;) {
      guint j = i;
      while (j < count && owner[j] == owner[i])
        ++j;
      if (owner[i] >= 0 && !add_part(mix, mix->parts[owner[i]], first, first + i, first + j, sum, error))
        return nullptr;
      i = j;
    }
  }
  guint frame_size = mrw_pcm_format_frame_size(&out);
  auto *data = static_cast<guint8 *>(g_malloc((gsize)count * frame_size));
  for (guint i = 0; i < count; ++i)
    for (guint c = 0; c < out.channels; ++c)
      mrw_pcm_sample_write(&out, data + (gsize)i * frame_size, c, sum[(gsize)i * out.channels + c]);
  return mrw_buffer_new_timed(data, (gsize)count * frame_size, pts, duration);
}

/* ---- WAVE file sink ---- */

struct _MXEWavSink {
  MrwElement parent_instance;
  gchar *location;
  int fd;
  MrwPcmFormat format;
  // Counts sample bytes, without the header and the padding byte. It is both the size given to the
  // header and the place of the next write.
  guint64 written;
};
G_DEFINE_TYPE(MXEWavSink, mxe_wav_sink, MRW_TYPE_ELEMENT)

static const MrwStaticPadTemplate wav_sink_template = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS, "audio/x-raw"};

// The header tells what was written so far; it is written again whenever the stream ends.
static gboolean wav_sink_write_header(MXEWavSink *self) {
  guint8 header[MRW_WAV_HEADER_MAX];
  mrw_wav_write_header(&self->format, self->written, header);
  // The header's size follows from the format alone, so rewriting it with a larger count leaves
  // the samples behind it where they are. The format must not change while the file is open.
  gsize size = mrw_wav_header_size(&self->format);
  return pwrite(self->fd, header, size, 0) == (ssize_t)size;
}

static MrwFlowReturn wav_sink_fail(MXEWavSink *self, int err) {
  mrw_element_post_error(MRW_ELEMENT(self), MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_FAILED, nullptr,
                         "Error while writing to file \"%s\": %s", self->location, g_strerror(err));
  return MRW_FLOW_ERROR;
}

static MrwFlowReturn wav_sink_chain(MrwPad *, MrwObject *parent, GBytes *buffer) {
  MXEWavSink *self = MXE_WAV_SINK(parent);
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(buffer, &size));
  while (size > 0) {
    // The offset is worked out from written on each turn, so after a partial write the loop goes
    // on with the next byte.
    ssize_t n = pwrite(self->fd, data, size, (off_t)(mrw_wav_header_size(&self->format) + self->written));
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0)
      return wav_sink_fail(self, n < 0 ? errno : EIO);
    data += n;
    size -= (gsize)n;
    self->written += (guint64)n;
  }
  return MRW_FLOW_OK;
}

// Ends the stream by padding the data to an even size and then bringing the header up to date.
// With 3 data bytes, one more goes behind them, but written stays 3, so the header still tells the
// true length.
static MrwFlowReturn wav_sink_eos(MrwPad *, MrwObject *parent) {
  MXEWavSink *self = MXE_WAV_SINK(parent);
  // Chunks have even sizes.
  if ((self->written & 1) && pwrite(self->fd, "", 1, (off_t)(mrw_wav_header_size(&self->format) + self->written)) != 1)
    return wav_sink_fail(self, errno);
  return wav_sink_write_header(self) ? MRW_FLOW_OK : wav_sink_fail(self, errno);
}

// The file is opened before the parent class handles NULL to READY, so a failed open refuses the
// change before the parent has acted on it.
static MrwStateChangeReturn mxe_wav_sink_change_state(MrwElement *e, MrwStateChange transition) {
  MXEWavSink *self = MXE_WAV_SINK(e);
  if (transition == MRW_STATE_CHANGE_NULL_TO_READY) {
    self->fd = self->location ? open(self->location, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    self->written = 0;
    // Writing the header now, with a count of zero, leaves a valid empty file if no samples
    // follow, and shows early that the file takes writes.
    if (self->fd < 0 || !wav_sink_write_header(self)) {
      int err = self->location ? errno : ENOENT;
      mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_OPEN_READ, nullptr,
                             "Could not open file \"%s\" for writing: %s", self->location ? self->location : "",
                             g_strerror(err));
      if (self->fd >= 0)
        close(self->fd);
      self->fd = -1;
      return MRW_STATE_CHANGE_FAILURE;
    }
  }
  if (transition == MRW_STATE_CHANGE_READY_TO_NULL && self->fd >= 0) {
    // A stopped render keeps what it wrote, readable; a failed close can mean lost samples.
    wav_sink_write_header(self);
    if (close(self->fd) != 0)
      mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_FAILED, nullptr, "Error closing file \"%s\": %s",
                             self->location, g_strerror(errno));
    self->fd = -1;
  }
  return MRW_ELEMENT_CLASS(mxe_wav_sink_parent_class)->change_state(e, transition);
}

static void mxe_wav_sink_finalize(GObject *obj) {
  MXEWavSink *self = MXE_WAV_SINK(obj);
  if (self->fd >= 0)
    close(self->fd);
  g_free(self->location);
  G_OBJECT_CLASS(mxe_wav_sink_parent_class)->finalize(obj);
}

static void mxe_wav_sink_class_init(MXEWavSinkClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_wav_sink_finalize;
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mxe_wav_sink_change_state;
  mrw_element_class_set_metadata(ec, "WAVE file sink", "Sink/File/Audio", "Writes PCM samples into a WAVE file",
                                 "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &wav_sink_template);
}

// The descriptor must be set to -1 because new objects are zero-filled and 0 is a valid
// descriptor, which finalize would close.
static void mxe_wav_sink_init(MXEWavSink *self) {
  self->fd = -1;
  self->format = {MRW_PCM_INTEGER, 16, 2, 44100};
  mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_SINK);
  MrwPad *pad = mrw_pad_new_from_static_template(&wav_sink_template, "sink");
  mrw_pad_set_chain_function(pad, wav_sink_chain);
  mrw_pad_set_eos_function(pad, wav_sink_eos);
  mrw_element_add_pad(MRW_ELEMENT(self), pad);
}

// Location and format are copied, so the caller's may go away. Both are set before the element can
// leave NULL, where the file is opened and the header written.
MrwElement *mxe_wav_sink_new(const gchar *location, const MrwPcmFormat *format) {
  auto *self = MXE_WAV_SINK(g_object_new(MXE_TYPE_WAV_SINK, nullptr));
  self->location = g_strdup(location);
  self->format = *format;
  return MRW_ELEMENT(self);
}
