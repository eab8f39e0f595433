/* PCM samples and the RIFF WAVE files that hold them: the sample layouts, their caps, reading a
 * file's layout and writing its header. */
#pragma once

#include <mrw/mrw.h>

G_BEGIN_DECLS

typedef enum { MRW_PCM_INTEGER = 1, MRW_PCM_FLOAT = 3 } MrwPcmKind;

/* Interleaved little-endian samples: unsigned 8-bit, signed 16/24/32-bit, or 32/64-bit float. */
typedef struct {
  MrwPcmKind kind;
  guint bits;
  guint channels;
  guint rate;
} MrwPcmFormat;

/* Bytes of one frame (a sample of every channel). */
guint mrw_pcm_format_frame_size(const MrwPcmFormat *format);
/* "U8", "S16LE", "S24LE", "S32LE", "F32LE", "F64LE"; NULL for a layout that is none of them. */
const gchar *mrw_pcm_format_name(const MrwPcmFormat *format);
/* "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)..., channels=(int)...". */
MrwCaps *mrw_pcm_format_to_caps(const MrwPcmFormat *format);
/* Takes the format, rate and channels that audio/x-raw caps fix into the format and leaves the
 * rest; FALSE (the format unchanged) for other caps or values that are no PCM layout. */
gboolean mrw_pcm_format_update_from_caps(MrwPcmFormat *format, const MrwCaps *caps);
/* The frames that a stretch of nanoseconds covers, rounded to the nearest frame. */
guint64 mrw_pcm_frames_for_time(const MrwPcmFormat *format, guint64 nanoseconds);
/* Sample i of the frame at data as a value in [-1, 1]; writing one clips it into that range. A
 * sample read and written back in the same layout comes back unchanged. */
gdouble mrw_pcm_sample_read(const MrwPcmFormat *format, const guint8 *frame, guint channel);
void mrw_pcm_sample_write(const MrwPcmFormat *format, guint8 *frame, guint channel, gdouble value);

/* Reads exactly size bytes at the offset of an open file, FALSE with an error when it cannot
 * (the file ends first, or a read fails). */
gboolean mrw_file_read_exact(int fd, guint64 offset, guint8 *out, gsize size, GError **error);

/* Where a WAVE file keeps its samples. */
typedef struct {
  MrwPcmFormat format;
  guint64 data_offset;
  guint64 frames;
} MrwWavLayout;

/* TRUE when the bytes start like a RIFF WAVE file (12 bytes suffice). */
gboolean mrw_wav_has_signature(const guint8 *data, gsize size);
/* Reads the chunks of the open file (a regular file of the size given) up to its samples. A data
 * chunk that claims more than the file holds (a file still being written) ends with the file.
 * FALSE with an error when the file is not a WAVE file of PCM samples. */
gboolean mrw_wav_read_layout(int fd, guint64 file_size, MrwWavLayout *layout, GError **error);

/* The header of a file whose samples (data_size bytes) follow it: 44 bytes for integer samples,
 * 58 for float ones, which also say how many frames there are. */
#define MRW_WAV_HEADER_MAX 58
gsize mrw_wav_header_size(const MrwPcmFormat *format);
void mrw_wav_write_header(const MrwPcmFormat *format, guint64 data_size, guint8 header[MRW_WAV_HEADER_MAX]);

G_END_DECLS
