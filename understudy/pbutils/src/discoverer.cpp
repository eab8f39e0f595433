/* Discovery of what a media file holds: its container, streams and duration. WAVE files and
 * the stand-in's own media files are known. */
#include "mrw/pbutils/pbutils.h"
#include "mrw/pbutils/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

typedef struct {
  MrwCaps *caps;
} MrwDiscovererStreamInfoPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwDiscovererStreamInfo, mrw_discoverer_stream_info, G_TYPE_OBJECT)

static void mrw_discoverer_stream_info_finalize(GObject *obj) {
  auto *priv = static_cast<MrwDiscovererStreamInfoPrivate *>(
      mrw_discoverer_stream_info_get_instance_private(MRW_DISCOVERER_STREAM_INFO(obj)));
  // Stays NULL for an object that stream_info_new did not fill, so the reference is dropped only
  // when there is one.
  g_clear_pointer(&priv->caps, mrw_caps_unref);
  G_OBJECT_CLASS(mrw_discoverer_stream_info_parent_class)->finalize(obj);
}
static void mrw_discoverer_stream_info_class_init(MrwDiscovererStreamInfoClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_discoverer_stream_info_finalize;
}
static void mrw_discoverer_stream_info_init(MrwDiscovererStreamInfo *) {}

MrwCaps *mrw_discoverer_stream_info_get_caps(MrwDiscovererStreamInfo *info) {
  auto *priv = static_cast<MrwDiscovererStreamInfoPrivate *>(mrw_discoverer_stream_info_get_instance_private(info));
  return priv->caps ? mrw_caps_ref(priv->caps) : nullptr;
}

struct _MrwDiscovererContainerInfo {
  MrwDiscovererStreamInfo parent_instance;
  // Owns the list and one reference to each stream in it; NULL until a discovery function fills
  // it.
  GList *streams;
};
G_DEFINE_TYPE(MrwDiscovererContainerInfo, mrw_discoverer_container_info, MRW_TYPE_DISCOVERER_STREAM_INFO)
static void mrw_discoverer_container_info_finalize(GObject *obj) {
  g_list_free_full(MRW_DISCOVERER_CONTAINER_INFO(obj)->streams, g_object_unref);
  G_OBJECT_CLASS(mrw_discoverer_container_info_parent_class)->finalize(obj);
}
static void mrw_discoverer_container_info_class_init(MrwDiscovererContainerInfoClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_discoverer_container_info_finalize;
}
static void mrw_discoverer_container_info_init(MrwDiscovererContainerInfo *) {}
const GList *mrw_discoverer_container_info_get_streams(MrwDiscovererContainerInfo *info) { return info->streams; }

// Adds nothing to the base type. It exists so that a type check can tell a video stream from an
// audio one.
struct _MrwDiscovererVideoInfo {
  MrwDiscovererStreamInfo parent_instance;
};
G_DEFINE_TYPE(MrwDiscovererVideoInfo, mrw_discoverer_video_info, MRW_TYPE_DISCOVERER_STREAM_INFO)
static void mrw_discoverer_video_info_class_init(MrwDiscovererVideoInfoClass *) {}
static void mrw_discoverer_video_info_init(MrwDiscovererVideoInfo *) {}

struct _MrwDiscovererAudioInfo {
  MrwDiscovererStreamInfo parent_instance;
};
G_DEFINE_TYPE(MrwDiscovererAudioInfo, mrw_discoverer_audio_info, MRW_TYPE_DISCOVERER_STREAM_INFO)
static void mrw_discoverer_audio_info_class_init(MrwDiscovererAudioInfoClass *) {}
static void mrw_discoverer_audio_info_init(MrwDiscovererAudioInfo *) {}

struct _MrwDiscovererInfo {
  GObject parent_instance;
  gchar *uri;
  // In nanoseconds.
  guint64 duration;
  // Owned reference, handed over through info_new; the getters lend it out without adding one.
  MrwDiscovererStreamInfo *top;
};
G_DEFINE_TYPE(MrwDiscovererInfo, mrw_discoverer_info, G_TYPE_OBJECT)
static void mrw_discoverer_info_finalize(GObject *obj) {
  MrwDiscovererInfo *info = MRW_DISCOVERER_INFO(obj);
  g_free(info->uri);
  g_clear_object(&info->top);
  G_OBJECT_CLASS(mrw_discoverer_info_parent_class)->finalize(obj);
}
static void mrw_discoverer_info_class_init(MrwDiscovererInfoClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_discoverer_info_finalize;
}
static void mrw_discoverer_info_init(MrwDiscovererInfo *) {}

const gchar *mrw_discoverer_info_get_uri(MrwDiscovererInfo *info) { return info->uri; }
guint64 mrw_discoverer_info_get_duration(MrwDiscovererInfo *info) { return info->duration; }
MrwDiscovererStreamInfo *mrw_discoverer_info_get_stream_info(MrwDiscovererInfo *info) { return info->top; }

// Looks one level deep: at the children of a top container, or at the top stream itself. The new
// list holds no references, so a caller frees just the list, and its streams live no longer than
// the info does. Without a match the result is NULL, which is an empty GList.
static GList *streams_of_type(MrwDiscovererInfo *info, GType type) {
  GList *out = nullptr;
  // The check is false for a NULL top, so the NULL test is needed only in the other branch.
  if (MRW_IS_DISCOVERER_CONTAINER_INFO(info->top)) {
    for (const GList *l = MRW_DISCOVERER_CONTAINER_INFO(info->top)->streams; l; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type))
        out = g_list_append(out, l->data);
  } else if (info->top != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(info->top, type)) {
    out = g_list_append(out, info->top);
  }
  return out;
}
GList *mrw_discoverer_info_get_video_streams(MrwDiscovererInfo *info) {
  return streams_of_type(info, MRW_TYPE_DISCOVERER_VIDEO_INFO);
}
GList *mrw_discoverer_info_get_audio_streams(MrwDiscovererInfo *info) {
  return streams_of_type(info, MRW_TYPE_DISCOVERER_AUDIO_INFO);
}

G_DEFINE_QUARK(mrw - discoverer - error - quark, mrw_discoverer_error)

static MrwDiscovererStreamInfo *stream_info_new(GType type, MrwCaps *caps) {
  auto *info = MRW_DISCOVERER_STREAM_INFO(g_object_new(type, nullptr));
  auto *priv = static_cast<MrwDiscovererStreamInfoPrivate *>(mrw_discoverer_stream_info_get_instance_private(info));
  // Takes its own reference, so callers go on owning the caps they pass and may release them right
  // away.
  priv->caps = mrw_caps_ref(caps);
  return info;
}

// Copies the URI but takes over the caller's reference to top, which the caller must not release
// afterwards.
static MrwDiscovererInfo *info_new(const gchar *uri, guint64 duration, MrwDiscovererStreamInfo *top) {
  auto *info = MRW_DISCOVERER_INFO(g_object_new(MRW_TYPE_DISCOVERER_INFO, nullptr));
  info->uri = g_strdup(uri);
  info->duration = duration;
  info->top = top;
  return info;
}

// A WAVE file is a container of one raw audio stream.
static MrwDiscovererInfo *discover_wav(const gchar *uri, int fd, guint64 size, GError **error) {
  MrwWavLayout layout;
  GError *wav_error = nullptr;
  if (!mrw_wav_read_layout(fd, size, &layout, &wav_error)) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_FORMAT, "%s is not a media file: %s", uri,
                wav_error->message);
    g_error_free(wav_error);
    return nullptr;
  }
  g_autoptr(MrwCaps) stream_caps = mrw_pcm_format_to_caps(&layout.format);
  g_autoptr(MrwCaps) container_caps = mrw_caps_new_empty_simple("audio/x-wav");
  auto *top = MRW_DISCOVERER_CONTAINER_INFO(stream_info_new(MRW_TYPE_DISCOVERER_CONTAINER_INFO, container_caps));
  top->streams = g_list_append(nullptr, stream_info_new(MRW_TYPE_DISCOVERER_AUDIO_INFO, stream_caps));
  // Whole seconds and the leftover frames are converted apart, because frames times 1000000000
  // would overflow 64 bits on a very long file. The leftover is below the 32-bit rate, so its
  // product fits. For 72000 frames at 48000 Hz: 1 second, plus 24000 * 1000000000 / 48000 =
  // 500000000, gives 1500000000 ns.
  guint64 duration = layout.frames / layout.format.rate * G_GUINT64_CONSTANT(1000000000) +
                     layout.frames % layout.format.rate * G_GUINT64_CONSTANT(1000000000) / layout.format.rate;
  return info_new(uri, duration, MRW_DISCOVERER_STREAM_INFO(top));
}

// Reads the text line by line: header lines until "--", record lines after it. Header lines that
// match no known prefix are skipped. The stream list is a plain GList without automatic cleanup,
// so each error return after a stream was read has to free it, while lines and container clean up
// after themselves.
static MrwDiscovererInfo *discover_standin(const gchar *uri, const gchar *text, GError **error) {
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  auto bad = [&](const char *why) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_FORMAT, "%s is not a media file: %s", uri, why);
    return nullptr;
  };
  // Splitting an empty text gives no lines at all, hence the NULL test. This line is compared
  // before any stripping, so it must match to the byte; a trailing carriage return makes the file
  // unknown.
  if (lines[0] == nullptr || strcmp(lines[0], MRW_STANDIN_MEDIA_MAGIC) != 0)
    return bad("unknown format");
  g_autoptr(MrwCaps) container = nullptr;
  GList *streams = nullptr;
  // A duration of -1 means that no header line gave one; end collects the latest end seen in the
  // records.
  gint64 duration = -1, end = 0;
  bool records = false;
  for (gchar **l = lines + 1; *l; ++l) {
    // Strips in place, so line still points into the string that lines owns.
    gchar *line = g_strstrip(*l);
    if (*line == '\0')
      continue;
    if (records) {
      // "<stream> <start> <length> ...": the file lasts until the last stretch ends.
      g_auto(GStrv) f = g_strsplit(line, " ", 4);
      // The split stops at four parts, so spaces in the last text do no harm. Taking the maximum
      // lets records come in any order: "0 0 3000 a" followed by "1 500 1000 b" keeps 3000,
      // although the second ends at 1500.
      if (g_strv_length(f) >= 3)
        end = MAX(end, g_ascii_strtoll(f[1], nullptr, 10) + g_ascii_strtoll(f[2], nullptr, 10));
      continue;
    }
    if (!strcmp(line, "--")) {
      records = true;
    } else if (g_str_has_prefix(line, "container:")) {
      // A repeated container line replaces the earlier one, whose caps must be released before the
      // pointer is overwritten.
      g_clear_pointer(&container, mrw_caps_unref);
      if ((container = mrw_caps_from_string(g_strstrip(line + 10))) == nullptr) {
        g_list_free_full(streams, g_object_unref);
        return bad("unreadable container caps");
      }
    } else if (g_str_has_prefix(line, "stream:")) {
      g_autoptr(MrwCaps) caps = mrw_caps_from_string(g_strstrip(line + 7));
      // Empty caps are refused too, since the first structure is read next to choose the stream
      // type.
      if (caps == nullptr || mrw_caps_get_size(caps) == 0) {
        g_list_free_full(streams, g_object_unref);
        return bad("unreadable stream caps");
      }
      const gchar *media = mrw_structure_get_name(mrw_caps_get_structure(caps, 0));
      // Whatever does not start with "audio/" counts as video, "image/png" for example.
      GType type = g_str_has_prefix(media, "audio/") ? MRW_TYPE_DISCOVERER_AUDIO_INFO : MRW_TYPE_DISCOVERER_VIDEO_INFO;
      streams = g_list_append(streams, stream_info_new(type, caps));
    } else if (g_str_has_prefix(line, "duration:")) {
      gchar *stop = nullptr;
      duration = g_ascii_strtoll(line + 9, &stop, 10);
      // When no digits were read, stop has not moved from the start. Text after the digits is
      // ignored, so "duration: 500 ns" gives 500.
      if (stop == line + 9 || duration < 0) {
        g_list_free_full(streams, g_object_unref);
        return bad("unreadable duration");
      }
    }
  }
  if (streams == nullptr)
    return bad("no streams");
  // From here the streams change owner. A container takes the whole list, even with a single
  // stream in it; a lone stream becomes the top with its reference, and just the list node is
  // freed.
  MrwDiscovererStreamInfo *top = nullptr;
  if (container != nullptr) {
    top = stream_info_new(MRW_TYPE_DISCOVERER_CONTAINER_INFO, container);
    MRW_DISCOVERER_CONTAINER_INFO(top)->streams = streams;
  } else if (streams->next == nullptr) {
    top = MRW_DISCOVERER_STREAM_INFO(streams->data);
    g_list_free(streams);
  } else {
    g_list_free_full(streams, g_object_unref);
    return bad("several streams without a container");
  }
  // A stated duration wins over the records, even a stated 0; with neither, the result is 0.
  return info_new(uri, duration >= 0 ? (guint64)duration : (guint64)end, top);
}

MrwDiscovererInfo *mrw_discoverer_discover_uri(const gchar *uri, GError **error) {
  g_autofree gchar *path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path == nullptr) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_URI, "Not a file URI: %s", uri);
    return nullptr;
  }
  // O_NONBLOCK keeps the open itself from waiting for a writer when the path is a FIFO, which the
  // file type check then turns away.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because the calls that build the error may change errno.
    int err = errno;
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_READ, "Failed to open file “%s”: %s", path,
                g_strerror(err));
    return nullptr;
  }
  struct stat st;
  MrwDiscovererInfo *info = nullptr;
  // A FIFO would block a read and a directory has no bytes: only regular files are read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_READ, "%s is not a regular file", path);
  } else {
    guint8 head[12] = {};
    // pread leaves the file position alone. A file shorter than 12 bytes gives a smaller n, and
    // the signature check sees no more than those bytes; a failed read falls through to the text
    // branch.
    ssize_t n = pread(fd, head, sizeof head, 0);
    std::string text;
    if (n > 0 && mrw_wav_has_signature(head, (gsize)n))
      info = discover_wav(uri, fd, (guint64)st.st_size, error);
    else {
      // The whole file is loaded, at the size fstat reported; if it has shrunk since, the exact
      // read fails and a read error is returned.
      text.resize((gsize)st.st_size);
      GError *read_error = nullptr;
      if (mrw_file_read_exact(fd, 0, reinterpret_cast<guint8 *>(text.data()), text.size(), &read_error)) {
        info = discover_standin(uri, text.c_str(), error);
      } else {
        g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_READ, "Could not read %s: %s", path,
                    read_error->message);
        g_error_free(read_error);
      }
    }
  }
  // The discovery functions only borrow the descriptor, so every path after a successful open ends
  // here.
  close(fd);
  return info;
}

MrwEncodingProfile *mrw_encoding_profile_from_discoverer(MrwDiscovererInfo *info) {
  g_return_val_if_fail(MRW_IS_DISCOVERER_INFO(info), nullptr);
  // Without a container the top is itself the audio or video stream, and its caps become the
  // format of a lone stream profile.
  if (!MRW_IS_DISCOVERER_CONTAINER_INFO(info->top)) {
    g_autoptr(MrwCaps) caps = mrw_discoverer_stream_info_get_caps(info->top);
    if (MRW_IS_DISCOVERER_AUDIO_INFO(info->top))
      return MRW_ENCODING_PROFILE(mrw_encoding_audio_profile_new(caps, nullptr, nullptr, 0));
    return MRW_ENCODING_PROFILE(mrw_encoding_video_profile_new(caps, nullptr, nullptr, 0));
  }
  g_autoptr(MrwCaps) caps = mrw_discoverer_stream_info_get_caps(info->top);
  MrwEncodingContainerProfile *profile = mrw_encoding_container_profile_new(nullptr, nullptr, caps, nullptr);
  for (const GList *l = MRW_DISCOVERER_CONTAINER_INFO(info->top)->streams; l; l = l->next) {
    g_autoptr(MrwCaps) stream_caps = mrw_discoverer_stream_info_get_caps(MRW_DISCOVERER_STREAM_INFO(l->data));
    MrwEncodingProfile *child =
        MRW_IS_DISCOVERER_AUDIO_INFO(l->data)
            ? MRW_ENCODING_PROFILE(mrw_encoding_audio_profile_new(stream_caps, nullptr, nullptr, 0))
            : MRW_ENCODING_PROFILE(mrw_encoding_video_profile_new(stream_caps, nullptr, nullptr, 0));
    // The call consumes the child, so it must be neither used nor released afterwards.
    mrw_encoding_container_profile_add_profile(profile, child);
  }
  return MRW_ENCODING_PROFILE(profile);
}
