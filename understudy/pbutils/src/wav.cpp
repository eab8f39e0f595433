/* PCM sample layouts and RIFF WAVE files. */
#include "mrw/pbutils/wav.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

// Converts PCM samples between bytes and doubles, maps sample formats to caps and back, and reads
// and writes WAVE headers. The table of these entries decides which pairs of kind and bit width
// have a name, and both the caps conversion and the header reader refuse what it does not list.
// Reading a file starts with its layout, which gives the format, the offset of the samples and the
// frame count; the sample functions then work on one frame in memory. They keep no state between
// calls.
struct NamedLayout {
  const char *name;
  MrwPcmKind kind;
  guint bits;
};
// U8 is the one unsigned layout, with silence at 128; the other integers are signed.
const NamedLayout layouts[] = {{"U8", MRW_PCM_INTEGER, 8},     {"S16LE", MRW_PCM_INTEGER, 16},
                               {"S24LE", MRW_PCM_INTEGER, 24}, {"S32LE", MRW_PCM_INTEGER, 32},
                               {"F32LE", MRW_PCM_FLOAT, 32},   {"F64LE", MRW_PCM_FLOAT, 64}};

const guint16 tag_pcm = 1, tag_float = 3, tag_extensible = 0xfffe;

// Builds the value byte by byte, so the host's byte order does not matter: 44 ac 00 00 gives
// 44100. The top byte is cast before its shift because 0x80 or more would otherwise reach the sign
// bit of an int.
guint32 le32(const guint8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (guint32)p[3] << 24; }
guint16 le16(const guint8 *p) { return (guint16)(p[0] | p[1] << 8); }
void put32(guint8 *p, guint32 v) {
  for (int i = 0; i < 4; ++i)
    p[i] = (guint8)(v >> (8 * i));
}
void put16(guint8 *p, guint16 v) {
  p[0] = (guint8)v;
  p[1] = (guint8)(v >> 8);
}

// Returns false in each case, so a caller can set the error and leave in one statement.
bool bad(GError **error, const char *why) {
  g_set_error(error, MRW_STREAM_ERROR, MRW_STREAM_ERROR_FAILED, "not a WAVE file of PCM samples: %s", why);
  return false;
}

} // namespace

guint mrw_pcm_format_frame_size(const MrwPcmFormat *f) { return f->channels * (f->bits / 8); }

// Null means the pair is not supported, such as 12-bit integers; the header reader uses that as
// its test. The string is static and must not be freed.
const gchar *mrw_pcm_format_name(const MrwPcmFormat *f) {
  for (const NamedLayout &l : layouts)
    if (l.kind == f->kind && l.bits == f->bits)
      return l.name;
  return nullptr;
}

MrwCaps *mrw_pcm_format_to_caps(const MrwPcmFormat *f) {
  MrwCaps *caps = mrw_caps_new_empty();
  mrw_caps_append_structure(caps, mrw_structure_new("audio/x-raw", "format", G_TYPE_STRING, mrw_pcm_format_name(f),
                                                    "layout", G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                                    (gint)f->rate, "channels", G_TYPE_INT, (gint)f->channels, nullptr));
  return caps;
}

// Fields absent from the caps keep their current values, so caps with just a rate change just the
// rate. The work is done on a copy, which leaves the caller's format untouched on FALSE.
gboolean mrw_pcm_format_update_from_caps(MrwPcmFormat *format, const MrwCaps *caps) {
  if (caps == nullptr || mrw_caps_get_size(caps) == 0)
    return FALSE;
  const MrwStructure *s = mrw_caps_get_structure(caps, 0);
  if (!mrw_structure_has_name(s, "audio/x-raw"))
    return FALSE;
  MrwPcmFormat out = *format;
  const GValue *v = mrw_structure_get_value(s, "format");
  if (v != nullptr) {
    const NamedLayout *found = nullptr;
    for (const NamedLayout &l : layouts)
      if (G_VALUE_HOLDS_STRING(v) && !g_strcmp0(g_value_get_string(v), l.name))
        found = &l;
    if (found == nullptr)
      return FALSE;
    out.kind = found->kind;
    out.bits = found->bits;
  }
  for (const char *field : {"rate", "channels"}) {
    v = mrw_structure_get_value(s, field);
    if (v == nullptr)
      continue;
    // The type is checked before the value is fetched, so a range or list is refused, as is
    // anything outside 1 to 1000000.
    if (!G_VALUE_HOLDS_INT(v) || g_value_get_int(v) <= 0 || g_value_get_int(v) > 1000000)
      return FALSE;
    (strcmp(field, "rate") == 0 ? out.rate : out.channels) = (guint)g_value_get_int(v);
  }
  *format = out;
  return TRUE;
}

guint64 mrw_pcm_frames_for_time(const MrwPcmFormat *f, guint64 ns) {
  // Split so that the product stays in range for any time a file can hold.
  const guint64 second = G_GUINT64_CONSTANT(1000000000);
  // Rounds to the nearest frame, halves upwards: 500000000 ns at 11025 Hz is 5512.5 frames and
  // gives 5513.
  return ns / second * f->rate + (ns % second * f->rate + second / 2) / second;
}

// Integers map to -1.0 up to just below 1.0; for U8, byte 0 gives -1.0 and 255 gives 0.9921875.
// Floats are returned as stored, unclamped. The channel counts from 0 and must be below
// f->channels.
gdouble mrw_pcm_sample_read(const MrwPcmFormat *f, const guint8 *frame, guint channel) {
  const guint8 *p = frame + channel * (f->bits / 8);
  if (f->kind == MRW_PCM_FLOAT) {
    if (f->bits == 32) {
      gfloat v;
      guint32 raw = le32(p);
      memcpy(&v, &raw, sizeof v);
      return v;
    }
    guint64 raw = le32(p) | (guint64)le32(p + 4) << 32;
    gdouble v;
    memcpy(&v, &raw, sizeof v);
    return v;
  }
  switch (f->bits) {
  case 8:
    return ((gint)p[0] - 128) / 128.0;
  case 16:
    return (gint16)le16(p) / 32768.0;
  case 24: {
    gint32 v = (gint32)(p[0] | p[1] << 8 | p[2] << 16);
    // Extends the sign of the 24-bit value: ff ff ff is 16777215, and less 16777216 that is -1.
    if (v & 0x800000)
      v -= 0x1000000;
    return v / 8388608.0;
  }
  default:
    return (gint32)le32(p) / 2147483648.0;
  }
}

void mrw_pcm_sample_write(const MrwPcmFormat *f, guint8 *frame, guint channel, gdouble value) {
  guint8 *p = frame + channel * (f->bits / 8);
  // NaN is handled first because it fails both comparisons in CLAMP and would come through
  // unchanged.
  value = std::isnan(value) ? 0.0 : CLAMP(value, -1.0, 1.0);
  if (f->kind == MRW_PCM_FLOAT) {
    if (f->bits == 32) {
      gfloat v = (gfloat)value;
      guint32 raw;
      memcpy(&raw, &v, sizeof raw);
      put32(p, raw);
    } else {
      guint64 raw;
      memcpy(&raw, &value, sizeof raw);
      put32(p, (guint32)raw);
      put32(p + 4, (guint32)(raw >> 32));
    }
    return;
  }
  // Scaled as when read, so that a sample read and written back is the same integer.
  switch (f->bits) {
  case 8:
    // Full scale does not fit: 1.0 scales to 128, is held at 127 and stored as 255. The wider
    // integers are clamped for the same reason.
    p[0] = (guint8)(CLAMP(std::lround(value * 128.0), -128L, 127L) + 128);
    break;
  case 16:
    put16(p, (guint16)(gint16)CLAMP(std::lround(value * 32768.0), -32768L, 32767L));
    break;
  case 24: {
    gint32 v = (gint32)CLAMP(std::lround(value * 8388608.0), -8388608L, 8388607L);
    p[0] = (guint8)v;
    p[1] = (guint8)(v >> 8);
    p[2] = (guint8)(v >> 16);
    break;
  }
  default:
    // Uses llround because 2147483648 overflows a long on platforms where that has 32 bits.
    put32(p, (guint32)(gint32)CLAMP(std::llround(value * 2147483648.0), -2147483648LL, 2147483647LL));
  }
}

// Loops because pread may return fewer bytes than asked for. An interrupted call is retried, and
// reaching the end of the file early is an error. The descriptor's own position does not move.
gboolean mrw_file_read_exact(int fd, guint64 offset, guint8 *out, gsize size, GError **error) {
  gsize done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out + done, size - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      g_set_error(error, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_READ, "%s",
                  n < 0 ? g_strerror(errno) : "the file ends early");
      return FALSE;
    }
    done += (gsize)n;
  }
  return TRUE;
}

gboolean mrw_wav_has_signature(const guint8 *data, gsize size) {
  return size >= 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0;
}

// Walks the chunks from offset 12 and stops at the first data chunk; layout is written only on
// success. With a plain 44-byte header, the format chunk is at 12, the data chunk at 36 and the
// samples at 44.
gboolean mrw_wav_read_layout(int fd, guint64 file_size, MrwWavLayout *layout, GError **error) {
  guint8 head[12];
  if (!mrw_file_read_exact(fd, 0, head, sizeof head, error))
    return FALSE;
  if (!mrw_wav_has_signature(head, sizeof head))
    return bad(error, "no RIFF WAVE signature");
  bool have_format = false;
  MrwPcmFormat format = {};
  guint64 offset = 12;
  // Chunks follow one another, each padded to an even size, until the samples.
  while (offset + 8 <= file_size) {
    guint8 chunk[8];
    if (!mrw_file_read_exact(fd, offset, chunk, sizeof chunk, error))
      return FALSE;
    // Kept in 64 bits so that adding a claimed size near 4 GiB to the offset does not wrap.
    guint64 size = le32(chunk + 4), body = offset + 8;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      guint8 fmt[40] = {};
      if (size < 16 || body + size > file_size)
        return bad(error, "a format chunk that is too short");
      if (!mrw_file_read_exact(fd, body, fmt, (gsize)MIN(size, (guint64)sizeof fmt), error))
        return FALSE;
      guint16 tag = le16(fmt);
      // The extensible form names its sample kind in the first two bytes of its sub-format.
      if (tag == tag_extensible && size >= 40)
        tag = le16(fmt + 24);
      // Provisional: any tag other than PCM is marked as float here, and the tag test below
      // refuses those that are not.
      format.kind = tag == tag_pcm ? MRW_PCM_INTEGER : MRW_PCM_FLOAT;
      format.channels = le16(fmt + 2);
      format.rate = le32(fmt + 4);
      format.bits = le16(fmt + 14);
      if (tag != tag_pcm && tag != tag_float)
        return bad(error, "samples that are not PCM");
      if (mrw_pcm_format_name(&format) == nullptr)
        return bad(error, "a sample size it does not take");
      // Two channels of 16 bits must state a frame size of 4. Past this point the frame size is
      // not zero, so the division for the frame count is valid.
      if (format.channels == 0 || format.rate == 0 || le16(fmt + 12) != mrw_pcm_format_frame_size(&format))
        return bad(error, "no channels, no rate, or a frame size that does not fit them");
      have_format = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!have_format)
        return bad(error, "samples before their format");
      // The claimed size may exceed what the file holds, so the smaller one counts, and the
      // division drops a partial last frame: 16002 bytes in frames of 4 give 4000.
      guint64 held = MIN(size, file_size - body);
      layout->format = format;
      layout->data_offset = body;
      layout->frames = held / mrw_pcm_format_frame_size(&format);
      return TRUE;
    }
    // An odd size is followed by one pad byte that the size leaves out, so a chunk of 3 bytes
    // takes up 4.
    offset = body + size + (size & 1);
  }
  return bad(error, have_format ? "no data chunk" : "no format chunk");
}

// Integers need 12 + 8 + 16 + 8 = 44 bytes. Floats add a 2-byte extension size and a 12-byte fact
// chunk, which makes 58.
gsize mrw_wav_header_size(const MrwPcmFormat *f) { return f->kind == MRW_PCM_FLOAT ? 58 : 44; }

void mrw_wav_write_header(const MrwPcmFormat *f, guint64 data_size, guint8 h[MRW_WAV_HEADER_MAX]) {
  const bool is_float = f->kind == MRW_PCM_FLOAT;
  const guint32 head = (guint32)mrw_wav_header_size(f);
  // Sizes that do not fit the 32-bit fields are given as the largest; readers take the rest
  // from the file's end.
  guint32 data = (guint32)MIN(data_size, (guint64)G_MAXUINT32 - head - 1);
  guint frame = mrw_pcm_format_frame_size(f);
  memcpy(h, "RIFF", 4);
  // Counts all that follows the first 8 bytes, including the pad byte after odd data: 11025 bytes
  // of U8 give 36 + 11025 + 1 = 11062. The limit on data above keeps this sum within 32 bits.
  put32(h + 4, head - 8 + data + (data & 1));
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, is_float ? 18 : 16);
  put16(h + 20, is_float ? tag_float : tag_pcm);
  put16(h + 22, (guint16)f->channels);
  put32(h + 24, f->rate);
  put32(h + 28, f->rate * frame);
  put16(h + 32, (guint16)frame);
  put16(h + 34, (guint16)f->bits);
  guint8 *p = h + 36;
  // Float samples come with an empty format extension and the count of frames.
  if (is_float) {
    put16(p, 0);
    memcpy(p + 2, "fact", 4);
    put32(p + 6, 4);
    put32(p + 10, data / frame);
    p += 14;
  }
  memcpy(p, "data", 4);
  // The data chunk states its size without the pad byte. The header ends here, at byte 44 or 58.
  put32(p + 4, data);
}
