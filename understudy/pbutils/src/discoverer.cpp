/* Discovery of what a stand-in media file holds: its container, streams and duration. */
#include "mrw/pbutils/pbutils.h"

#include <cstring>
#include <string>

typedef struct {
  MrwCaps *caps;
} MrwDiscovererStreamInfoPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwDiscovererStreamInfo, mrw_discoverer_stream_info, G_TYPE_OBJECT)

static void mrw_discoverer_stream_info_finalize(GObject *obj) {
  auto *priv = static_cast<MrwDiscovererStreamInfoPrivate *>(
      mrw_discoverer_stream_info_get_instance_private(MRW_DISCOVERER_STREAM_INFO(obj)));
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
  guint64 duration;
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

static GList *streams_of_type(MrwDiscovererInfo *info, GType type) {
  GList *out = nullptr;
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

G_DEFINE_QUARK(mrw-discoverer-error-quark, mrw_discoverer_error)

static MrwDiscovererStreamInfo *stream_info_new(GType type, MrwCaps *caps) {
  auto *info = MRW_DISCOVERER_STREAM_INFO(g_object_new(type, nullptr));
  auto *priv = static_cast<MrwDiscovererStreamInfoPrivate *>(mrw_discoverer_stream_info_get_instance_private(info));
  priv->caps = mrw_caps_ref(caps);
  return info;
}

MrwDiscovererInfo *mrw_discoverer_discover_uri(const gchar *uri, GError **error) {
  g_autofree gchar *path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path == nullptr) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_URI, "Not a file URI: %s", uri);
    return nullptr;
  }
  g_autofree gchar *text = nullptr;
  GError *read_error = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, &read_error)) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_READ, "%s", read_error->message);
    g_error_free(read_error);
    return nullptr;
  }
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  auto bad = [&](const char *why) {
    g_set_error(error, MRW_DISCOVERER_ERROR, MRW_DISCOVERER_ERROR_FORMAT, "%s is not a media file: %s", uri, why);
    return nullptr;
  };
  if (lines[0] == nullptr || strcmp(lines[0], MRW_STANDIN_MEDIA_MAGIC) != 0)
    return bad("unknown format");
  g_autoptr(MrwCaps) container = nullptr;
  GList *streams = nullptr;
  gint64 duration = -1, end = 0;
  bool records = false;
  for (gchar **l = lines + 1; *l; ++l) {
    gchar *line = g_strstrip(*l);
    if (*line == '\0')
      continue;
    if (records) {
      // "<stream> <start> <length> ...": the file lasts until the last stretch ends.
      g_auto(GStrv) f = g_strsplit(line, " ", 4);
      if (g_strv_length(f) >= 3)
        end = MAX(end, g_ascii_strtoll(f[1], nullptr, 10) + g_ascii_strtoll(f[2], nullptr, 10));
      continue;
    }
    if (!strcmp(line, "--")) {
      records = true;
    } else if (g_str_has_prefix(line, "container:")) {
      g_clear_pointer(&container, mrw_caps_unref);
      if ((container = mrw_caps_from_string(g_strstrip(line + 10))) == nullptr) {
        g_list_free_full(streams, g_object_unref);
        return bad("unreadable container caps");
      }
    } else if (g_str_has_prefix(line, "stream:")) {
      g_autoptr(MrwCaps) caps = mrw_caps_from_string(g_strstrip(line + 7));
      if (caps == nullptr || mrw_caps_get_size(caps) == 0) {
        g_list_free_full(streams, g_object_unref);
        return bad("unreadable stream caps");
      }
      const gchar *media = mrw_structure_get_name(mrw_caps_get_structure(caps, 0));
      GType type = g_str_has_prefix(media, "audio/") ? MRW_TYPE_DISCOVERER_AUDIO_INFO
                                                     : MRW_TYPE_DISCOVERER_VIDEO_INFO;
      streams = g_list_append(streams, stream_info_new(type, caps));
    } else if (g_str_has_prefix(line, "duration:")) {
      gchar *stop = nullptr;
      duration = g_ascii_strtoll(line + 9, &stop, 10);
      if (stop == line + 9 || duration < 0) {
        g_list_free_full(streams, g_object_unref);
        return bad("unreadable duration");
      }
    }
  }
  if (streams == nullptr)
    return bad("no streams");
  auto *info = MRW_DISCOVERER_INFO(g_object_new(MRW_TYPE_DISCOVERER_INFO, nullptr));
  info->uri = g_strdup(uri);
  info->duration = duration >= 0 ? (guint64)duration : (guint64)end;
  if (container != nullptr) {
    auto *top = MRW_DISCOVERER_CONTAINER_INFO(stream_info_new(MRW_TYPE_DISCOVERER_CONTAINER_INFO, container));
    top->streams = streams;
    info->top = MRW_DISCOVERER_STREAM_INFO(top);
  } else if (streams->next == nullptr) {
    info->top = MRW_DISCOVERER_STREAM_INFO(streams->data);
    g_list_free(streams);
  } else {
    g_list_free_full(streams, g_object_unref);
    g_object_unref(info);
    return bad("several streams without a container");
  }
  return info;
}

MrwEncodingProfile *mrw_encoding_profile_from_discoverer(MrwDiscovererInfo *info) {
  g_return_val_if_fail(MRW_IS_DISCOVERER_INFO(info), nullptr);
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
    mrw_encoding_container_profile_add_profile(profile, child);
  }
  return MRW_ENCODING_PROFILE(profile);
}
