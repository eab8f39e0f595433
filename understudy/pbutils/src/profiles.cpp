/* Encoding profiles, their text form, and codec descriptions. */
#include "mrw/pbutils/pbutils.h"

#include <cstring>
#include <string>

// Builds encoding profiles, compares them, and converts them to and from text such as
// application/ogg:video/x-theora:audio/x-vorbis. The base type keeps its strings and caps in this
// private struct, so container, video and audio profiles share the same accessors; the container
// type adds a list of children. Parsing splits the text at colons, makes a container from the
// first part and hands it a stream profile for each later part, reference included. Printing walks
// that list in order and writes the same notation. Codec descriptions are a separate lookup by
// media type.
typedef struct {
  gchar *name;
  gchar *description;
  gchar *preset;
  MrwCaps *format;
  MrwCaps *restriction;
} MrwEncodingProfilePrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwEncodingProfile, mrw_encoding_profile, G_TYPE_OBJECT)

static MrwEncodingProfilePrivate *profile_priv(MrwEncodingProfile *p) {
  return static_cast<MrwEncodingProfilePrivate *>(mrw_encoding_profile_get_instance_private(p));
}

// g_free and g_clear_pointer both accept fields that were never set, so a partly filled profile
// needs no special case. The parent's finalize must still run, and last, so that GObject can
// finish its own cleanup.
static void mrw_encoding_profile_finalize(GObject *obj) {
  MrwEncodingProfilePrivate *priv = profile_priv(MRW_ENCODING_PROFILE(obj));
  g_free(priv->name);
  g_free(priv->description);
  g_free(priv->preset);
  g_clear_pointer(&priv->format, mrw_caps_unref);
  g_clear_pointer(&priv->restriction, mrw_caps_unref);
  G_OBJECT_CLASS(mrw_encoding_profile_parent_class)->finalize(obj);
}

static void mrw_encoding_profile_class_init(MrwEncodingProfileClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_encoding_profile_finalize;
}
static void mrw_encoding_profile_init(MrwEncodingProfile *) {}

struct _MrwEncodingContainerProfile {
  MrwEncodingProfile parent_instance;
  // Each element owns one reference to its profile. The order is that of adding, and both the text
  // form and the comparison depend on it.
  GList *profiles;
};
G_DEFINE_TYPE(MrwEncodingContainerProfile, mrw_encoding_container_profile, MRW_TYPE_ENCODING_PROFILE)
static void mrw_encoding_container_profile_finalize(GObject *obj) {
  // Drops the children first; the parent's finalize then frees the container's own strings and
  // caps.
  g_list_free_full(MRW_ENCODING_CONTAINER_PROFILE(obj)->profiles, g_object_unref);
  G_OBJECT_CLASS(mrw_encoding_container_profile_parent_class)->finalize(obj);
}
static void mrw_encoding_container_profile_class_init(MrwEncodingContainerProfileClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_encoding_container_profile_finalize;
}
static void mrw_encoding_container_profile_init(MrwEncodingContainerProfile *) {}

struct _MrwEncodingVideoProfile {
  MrwEncodingProfile parent_instance;
};
G_DEFINE_TYPE(MrwEncodingVideoProfile, mrw_encoding_video_profile, MRW_TYPE_ENCODING_PROFILE)
static void mrw_encoding_video_profile_class_init(MrwEncodingVideoProfileClass *) {}
static void mrw_encoding_video_profile_init(MrwEncodingVideoProfile *) {}

struct _MrwEncodingAudioProfile {
  MrwEncodingProfile parent_instance;
};
G_DEFINE_TYPE(MrwEncodingAudioProfile, mrw_encoding_audio_profile, MRW_TYPE_ENCODING_PROFILE)
static void mrw_encoding_audio_profile_class_init(MrwEncodingAudioProfileClass *) {}
static void mrw_encoding_audio_profile_init(MrwEncodingAudioProfile *) {}

// Meant for a freshly created object, since the fields are overwritten without releasing what they
// held. Strings are copied and each caps gains a reference, so the caller still owns what it
// passed in; null stays null.
static MrwEncodingProfile *profile_setup(gpointer obj, const gchar *name, const gchar *description, MrwCaps *format,
                                         const gchar *preset, MrwCaps *restriction) {
  auto *p = MRW_ENCODING_PROFILE(obj);
  MrwEncodingProfilePrivate *priv = profile_priv(p);
  priv->name = g_strdup(name);
  priv->description = g_strdup(description);
  priv->preset = g_strdup(preset);
  priv->format = format ? mrw_caps_ref(format) : nullptr;
  priv->restriction = restriction ? mrw_caps_ref(restriction) : nullptr;
  return p;
}

MrwEncodingContainerProfile *mrw_encoding_container_profile_new(const gchar *name, const gchar *description,
                                                                MrwCaps *format, const gchar *preset) {
  return MRW_ENCODING_CONTAINER_PROFILE(profile_setup(g_object_new(MRW_TYPE_ENCODING_CONTAINER_PROFILE, nullptr), name,
                                                      description, format, preset, nullptr));
}

MrwEncodingVideoProfile *mrw_encoding_video_profile_new(MrwCaps *format, const gchar *preset, MrwCaps *restriction,
                                                        guint) {
  return MRW_ENCODING_VIDEO_PROFILE(profile_setup(g_object_new(MRW_TYPE_ENCODING_VIDEO_PROFILE, nullptr), nullptr,
                                                  nullptr, format, preset, restriction));
}

MrwEncodingAudioProfile *mrw_encoding_audio_profile_new(MrwCaps *format, const gchar *preset, MrwCaps *restriction,
                                                        guint) {
  return MRW_ENCODING_AUDIO_PROFILE(profile_setup(g_object_new(MRW_TYPE_ENCODING_AUDIO_PROFILE, nullptr), nullptr,
                                                  nullptr, format, preset, restriction));
}

// Past the type check this takes over the caller's reference to profile: it is stored in the list
// or, when an equal child is already there, released. After FALSE for a duplicate the caller must
// not touch the pointer unless it holds another reference.
gboolean mrw_encoding_container_profile_add_profile(MrwEncodingContainerProfile *container,
                                                    MrwEncodingProfile *profile) {
  g_return_val_if_fail(MRW_IS_ENCODING_CONTAINER_PROFILE(container), FALSE);
  for (GList *l = container->profiles; l; l = l->next)
    if (mrw_encoding_profile_is_equal(MRW_ENCODING_PROFILE(l->data), profile)) {
      g_object_unref(profile);
      return FALSE;
    }
  container->profiles = g_list_append(container->profiles, profile);
  return TRUE;
}

// The list and its elements still belong to the container, so the caller frees neither.
const GList *mrw_encoding_container_profile_get_profiles(MrwEncodingContainerProfile *container) {
  return container->profiles;
}

// Borrowed: the string is valid until the name is set again or the profile is finalized.
const gchar *mrw_encoding_profile_get_name(MrwEncodingProfile *p) { return profile_priv(p)->name; }
void mrw_encoding_profile_set_name(MrwEncodingProfile *p, const gchar *name) {
  g_free(profile_priv(p)->name);
  profile_priv(p)->name = g_strdup(name);
}
const gchar *mrw_encoding_profile_get_description(MrwEncodingProfile *p) { return profile_priv(p)->description; }
void mrw_encoding_profile_set_description(MrwEncodingProfile *p, const gchar *description) {
  g_free(profile_priv(p)->description);
  profile_priv(p)->description = g_strdup(description);
}
// Unlike the string getters, this gives the caller a new reference to release, or null when no
// format is set.
MrwCaps *mrw_encoding_profile_get_format(MrwEncodingProfile *p) {
  return profile_priv(p)->format ? mrw_caps_ref(profile_priv(p)->format) : nullptr;
}
MrwCaps *mrw_encoding_profile_get_restriction(MrwEncodingProfile *p) {
  return profile_priv(p)->restriction ? mrw_caps_ref(profile_priv(p)->restriction) : nullptr;
}
void mrw_encoding_profile_set_restriction(MrwEncodingProfile *p, MrwCaps *restriction) {
  g_clear_pointer(&profile_priv(p)->restriction, mrw_caps_unref);
  profile_priv(p)->restriction = restriction ? mrw_caps_ref(restriction) : nullptr;
}

const gchar *mrw_encoding_profile_get_type_nick(MrwEncodingProfile *p) {
  if (MRW_IS_ENCODING_CONTAINER_PROFILE(p))
    return "container";
  return MRW_IS_ENCODING_VIDEO_PROFILE(p) ? "video" : "audio";
}

// If either side is null, they match only when both are. Otherwise the serialised texts are
// compared, so separate objects match when they print the same.
static bool same_caps(MrwCaps *a, MrwCaps *b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  g_autofree gchar *ta = mrw_caps_to_string(a);
  g_autofree gchar *tb = mrw_caps_to_string(b);
  return g_strcmp0(ta, tb) == 0;
}

// Name, description and preset take no part. The exact type check comes first, which also makes it
// valid to cast b to a container once a has proved to be one.
gboolean mrw_encoding_profile_is_equal(MrwEncodingProfile *a, MrwEncodingProfile *b) {
  if (G_OBJECT_TYPE(a) != G_OBJECT_TYPE(b))
    return FALSE;
  if (!same_caps(profile_priv(a)->format, profile_priv(b)->format) ||
      !same_caps(profile_priv(a)->restriction, profile_priv(b)->restriction))
    return FALSE;
  if (!MRW_IS_ENCODING_CONTAINER_PROFILE(a))
    return TRUE;
  GList *la = MRW_ENCODING_CONTAINER_PROFILE(a)->profiles, *lb = MRW_ENCODING_CONTAINER_PROFILE(b)->profiles;
  for (; la && lb; la = la->next, lb = lb->next)
    if (!mrw_encoding_profile_is_equal(MRW_ENCODING_PROFILE(la->data), MRW_ENCODING_PROFILE(lb->data)))
      return FALSE;
  // The loop ends with the shorter list, so both pointers are null only if the lengths agree too.
  return la == nullptr && lb == nullptr;
}

/* ---- text form ---- */

namespace {

struct Known {
  const char *name;
  const char *text;
};

// The formats a short name (or an output file's extension) stands for.
const Known known_formats[] = {
    {"ogg", "application/ogg:video/x-theora:audio/x-vorbis"},
    {"ogv", "application/ogg:video/x-theora:audio/x-vorbis"},
    {"oga", "application/ogg:audio/x-vorbis"},
    {"webm", "video/webm:video/x-vp8:audio/x-vorbis"},
    {"mkv", "video/x-matroska:video/x-h264:audio/x-vorbis"},
    {"mp4", "video/quicktime, variant=(string)iso:video/x-h264:audio/mpeg, mpegversion=(int)4"},
    {"wav", "audio/x-wav:audio/x-raw"},
    {"raw", "video/x-raw"},
};

bool is_container_type(const gchar *media) {
  static const char *const containers[] = {"video/webm",  "video/x-matroska", "video/quicktime",
                                           "audio/x-wav", "video/x-msvideo",  "video/mpegts"};
  // The prefix is 12 characters long, so media[12] is the first character after the slash; the
  // bare prefix is refused.
  if (g_str_has_prefix(media, "application/") && media[12] != '\0')
    return true;
  for (const char *c : containers)
    if (!strcmp(media, c))
      return true;
  return false;
}

// Reads one stream, written as format or format->restriction, into a profile the caller owns, or
// returns null. In video/x-h264->video/x-raw, width=(int)320 the arrow is at index 12, so the
// format is the first 12 characters and the restriction starts at index 14.
MrwEncodingProfile *stream_profile(const std::string &part) {
  std::string format = part, restriction;
  size_t arrow = part.find("->");
  if (arrow != std::string::npos) {
    format = part.substr(0, arrow);
    restriction = part.substr(arrow + 2);
  }
  g_autoptr(MrwCaps) caps = mrw_caps_from_string(format.c_str());
  // Empty and any caps have no first structure to take a media type from, so they must be turned
  // away before the name is read.
  if (caps == nullptr || mrw_caps_get_size(caps) == 0 || mrw_caps_is_any(caps))
    return nullptr;
  g_autoptr(MrwCaps) rest = nullptr;
  // The order matters: rest is assigned, checked for null, then for being empty, and only then is
  // its first structure read. The slash test refuses a bare word that parses as caps but is no
  // media type.
  if (!restriction.empty() &&
      ((rest = mrw_caps_from_string(restriction.c_str())) == nullptr || mrw_caps_get_size(rest) == 0 ||
       !strchr(mrw_structure_get_name(mrw_caps_get_structure(rest, 0)), '/')))
    return nullptr;
  const gchar *media = mrw_structure_get_name(mrw_caps_get_structure(caps, 0));
  // Still images become video profiles. The profile holds its own references, so caps and rest can
  // be released on return.
  if (g_str_has_prefix(media, "video/") || g_str_has_prefix(media, "image/"))
    return MRW_ENCODING_PROFILE(mrw_encoding_video_profile_new(caps, nullptr, rest, 0));
  if (g_str_has_prefix(media, "audio/"))
    return MRW_ENCODING_PROFILE(mrw_encoding_audio_profile_new(caps, nullptr, rest, 0));
  return nullptr;
}

} // namespace

// Takes a short name in any letter case, a single type, or a container followed by its streams.
// The caller owns the result; text that cannot be read in full gives null.
MrwEncodingProfile *mrw_encoding_profile_from_string(const gchar *text) {
  if (text == nullptr || *text == '\0')
    return nullptr;
  // The table's texts contain slashes and so match no short name, which keeps this recursion one
  // level deep.
  for (const Known &k : known_formats)
    if (!g_ascii_strcasecmp(text, k.name))
      return mrw_encoding_profile_from_string(k.text);
  g_auto(GStrv) parts = g_strsplit(text, ":", -1);
  guint n = g_strv_length(parts);
  if (n == 1) {
    // g_strstrip trims in place, so parts[0] is already trimmed when it is parsed again below.
    if (MrwEncodingProfile *stream = stream_profile(g_strstrip(parts[0])))
      return stream;
    // Any other single media type is a container without streams yet.
    g_autoptr(MrwCaps) caps = mrw_caps_from_string(parts[0]);
    // Text with an arrow that gets this far was refused as a stream, and the test for > keeps it
    // from passing as a container.
    if (caps == nullptr || mrw_caps_get_size(caps) != 1 || strchr(parts[0], '>') != nullptr ||
        !is_container_type(mrw_structure_get_name(mrw_caps_get_structure(caps, 0))))
      return nullptr;
    return MRW_ENCODING_PROFILE(mrw_encoding_container_profile_new(nullptr, nullptr, caps, nullptr));
  }
  g_autoptr(MrwCaps) caps = mrw_caps_from_string(g_strstrip(parts[0]));
  if (caps == nullptr || mrw_caps_get_size(caps) == 0 || mrw_caps_is_any(caps))
    return nullptr;
  MrwEncodingContainerProfile *container = mrw_encoding_container_profile_new(nullptr, nullptr, caps, nullptr);
  for (guint i = 1; i < n; ++i) {
    MrwEncodingProfile *child = stream_profile(g_strstrip(parts[i]));
    // One bad stream voids the whole text; dropping the container also drops the children added so
    // far.
    if (child == nullptr) {
      g_object_unref(container);
      return nullptr;
    }
    // A repeated stream is released inside this call and parsing goes on, so
    // application/ogg:audio/x-vorbis:audio/x-vorbis yields one child.
    mrw_encoding_container_profile_add_profile(container, child);
  }
  return MRW_ENCODING_PROFILE(container);
}

static std::string stream_text(MrwEncodingProfile *p) {
  g_autofree gchar *format = mrw_caps_to_string(profile_priv(p)->format);
  std::string text = format;
  if (profile_priv(p)->restriction != nullptr) {
    g_autofree gchar *rest = mrw_caps_to_string(profile_priv(p)->restriction);
    text += std::string("->") + rest;
  }
  return text;
}

// Name, description and preset are not written, so they do not survive a round trip through text.
// The caller frees the string.
gchar *mrw_encoding_profile_to_string(MrwEncodingProfile *p) {
  if (!MRW_IS_ENCODING_CONTAINER_PROFILE(p))
    return g_strdup(stream_text(p).c_str());
  g_autofree gchar *format = mrw_caps_to_string(profile_priv(p)->format);
  std::string text = format;
  for (GList *l = MRW_ENCODING_CONTAINER_PROFILE(p)->profiles; l; l = l->next)
    text += ":" + stream_text(MRW_ENCODING_PROFILE(l->data));
  return g_strdup(text.c_str());
}

/* ---- codec descriptions ---- */

gboolean mrw_caps_is_fixed(const MrwCaps *caps) {
  // The null test must come first, and a size of exactly one means that structure 0 exists for the
  // caller below.
  return caps != nullptr && !mrw_caps_is_any(caps) && mrw_caps_get_size(caps) == 1;
}

// Looks at the media type alone: video/x-theora, width=(int)2 gives Theora. The caller frees the
// returned copy; null means the caps are not fixed or the type is not in the table.
gchar *mrw_pb_utils_get_codec_description(const MrwCaps *caps) {
  static const Known names[] = {
      {"application/ogg", "Ogg"},       {"video/webm", "WebM"},       {"video/x-matroska", "Matroska"},
      {"video/quicktime", "Quicktime"}, {"video/x-theora", "Theora"}, {"video/x-vp8", "On2 VP8"},
      {"video/x-h264", "H.264"},        {"audio/x-vorbis", "Vorbis"}, {"audio/mpeg", "MPEG audio"},
      {"audio/x-wav", "WAV"},           {"audio/x-raw", "Raw audio"}, {"video/x-raw", "Raw video"},
      {"image/png", "PNG image"},
  };
  if (!mrw_caps_is_fixed(caps))
    return nullptr;
  const gchar *media = mrw_structure_get_name(mrw_caps_get_structure(caps, 0));
  for (const Known &k : names)
    if (!strcmp(media, k.name))
      return g_strdup(k.text);
  return nullptr;
}
