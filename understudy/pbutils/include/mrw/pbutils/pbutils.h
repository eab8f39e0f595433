/* Stand-in plugin-base utilities: encoding profiles (from their text form, from what a media file
 * holds, compared and described) and the discovery of what a stand-in media file holds. */
#pragma once

#include <mrw/mrw.h>

G_BEGIN_DECLS

/* ---- codec descriptions ---- */

/* A human-readable name of the media type of fixed caps ("Theora", "Ogg"), or NULL. */
gchar *mrw_pb_utils_get_codec_description(const MrwCaps *caps);
/* One structure whose values are all single values. */
gboolean mrw_caps_is_fixed(const MrwCaps *caps);

/* ---- encoding profiles ---- */

#define MRW_TYPE_ENCODING_PROFILE (mrw_encoding_profile_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwEncodingProfile, mrw_encoding_profile, MRW, ENCODING_PROFILE, GObject)
struct _MrwEncodingProfileClass {
  GObjectClass parent_class;
};

#define MRW_TYPE_ENCODING_CONTAINER_PROFILE (mrw_encoding_container_profile_get_type())
G_DECLARE_FINAL_TYPE(MrwEncodingContainerProfile, mrw_encoding_container_profile, MRW, ENCODING_CONTAINER_PROFILE,
                     MrwEncodingProfile)
#define MRW_TYPE_ENCODING_VIDEO_PROFILE (mrw_encoding_video_profile_get_type())
G_DECLARE_FINAL_TYPE(MrwEncodingVideoProfile, mrw_encoding_video_profile, MRW, ENCODING_VIDEO_PROFILE,
                     MrwEncodingProfile)
#define MRW_TYPE_ENCODING_AUDIO_PROFILE (mrw_encoding_audio_profile_get_type())
G_DECLARE_FINAL_TYPE(MrwEncodingAudioProfile, mrw_encoding_audio_profile, MRW, ENCODING_AUDIO_PROFILE,
                     MrwEncodingProfile)

/* Each takes no reference on the caps; name, description and restriction may be NULL. */
MrwEncodingContainerProfile *mrw_encoding_container_profile_new(const gchar *name, const gchar *description,
                                                                MrwCaps *format, const gchar *preset);
MrwEncodingVideoProfile *mrw_encoding_video_profile_new(MrwCaps *format, const gchar *preset, MrwCaps *restriction,
                                                        guint presence);
MrwEncodingAudioProfile *mrw_encoding_audio_profile_new(MrwCaps *format, const gchar *preset, MrwCaps *restriction,
                                                        guint presence);
/* The container takes the profile; FALSE (and the profile released) when an equal one is there. */
gboolean mrw_encoding_container_profile_add_profile(MrwEncodingContainerProfile *container,
                                                    MrwEncodingProfile *profile);
const GList *mrw_encoding_container_profile_get_profiles(MrwEncodingContainerProfile *container);

const gchar *mrw_encoding_profile_get_name(MrwEncodingProfile *profile);
void mrw_encoding_profile_set_name(MrwEncodingProfile *profile, const gchar *name);
const gchar *mrw_encoding_profile_get_description(MrwEncodingProfile *profile);
void mrw_encoding_profile_set_description(MrwEncodingProfile *profile, const gchar *description);
MrwCaps *mrw_encoding_profile_get_format(MrwEncodingProfile *profile);      /* new reference */
MrwCaps *mrw_encoding_profile_get_restriction(MrwEncodingProfile *profile); /* new reference or NULL */
void mrw_encoding_profile_set_restriction(MrwEncodingProfile *profile, MrwCaps *restriction);
/* "container", "video" or "audio". */
const gchar *mrw_encoding_profile_get_type_nick(MrwEncodingProfile *profile);
/* Same kind, format, restriction and (for containers) equal children in the same order. */
gboolean mrw_encoding_profile_is_equal(MrwEncodingProfile *a, MrwEncodingProfile *b);

/* The text form: a known format name ("ogg", "webm", "mkv", "mp4", "wav", "raw"), or caps texts
 * joined by ":" where the first is the container when there are several ("application/ogg:
 * video/x-theora:audio/x-vorbis"); a stream caps text may carry restrictions after "->"
 * ("video/x-theora->video/x-raw, width=(int)320, height=(int)240"). A single audio or video type
 * is a stream profile of its own; a single container
 * type ("application/...", "video/webm", ...) a container without streams yet. NULL when
 * the text does not read as a profile. */
MrwEncodingProfile *mrw_encoding_profile_from_string(const gchar *text);
/* Text that mrw_encoding_profile_from_string reads back into an equal profile. */
gchar *mrw_encoding_profile_to_string(MrwEncodingProfile *profile);

/* ---- discovery ---- */

#define MRW_TYPE_DISCOVERER_STREAM_INFO (mrw_discoverer_stream_info_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwDiscovererStreamInfo, mrw_discoverer_stream_info, MRW, DISCOVERER_STREAM_INFO, GObject)
struct _MrwDiscovererStreamInfoClass {
  GObjectClass parent_class;
};
#define MRW_TYPE_DISCOVERER_CONTAINER_INFO (mrw_discoverer_container_info_get_type())
G_DECLARE_FINAL_TYPE(MrwDiscovererContainerInfo, mrw_discoverer_container_info, MRW, DISCOVERER_CONTAINER_INFO,
                     MrwDiscovererStreamInfo)
#define MRW_TYPE_DISCOVERER_VIDEO_INFO (mrw_discoverer_video_info_get_type())
G_DECLARE_FINAL_TYPE(MrwDiscovererVideoInfo, mrw_discoverer_video_info, MRW, DISCOVERER_VIDEO_INFO,
                     MrwDiscovererStreamInfo)
#define MRW_TYPE_DISCOVERER_AUDIO_INFO (mrw_discoverer_audio_info_get_type())
G_DECLARE_FINAL_TYPE(MrwDiscovererAudioInfo, mrw_discoverer_audio_info, MRW, DISCOVERER_AUDIO_INFO,
                     MrwDiscovererStreamInfo)

MrwCaps *mrw_discoverer_stream_info_get_caps(MrwDiscovererStreamInfo *info); /* new reference */
/* Children of a container stream, in file order (borrowed). */
const GList *mrw_discoverer_container_info_get_streams(MrwDiscovererContainerInfo *info);

#define MRW_TYPE_DISCOVERER_INFO (mrw_discoverer_info_get_type())
G_DECLARE_FINAL_TYPE(MrwDiscovererInfo, mrw_discoverer_info, MRW, DISCOVERER_INFO, GObject)
const gchar *mrw_discoverer_info_get_uri(MrwDiscovererInfo *info);
guint64 mrw_discoverer_info_get_duration(MrwDiscovererInfo *info);
/* The top stream: a container, or the single stream of a file without one (borrowed). */
MrwDiscovererStreamInfo *mrw_discoverer_info_get_stream_info(MrwDiscovererInfo *info);
/* New lists of borrowed streams, in file order. */
GList *mrw_discoverer_info_get_video_streams(MrwDiscovererInfo *info);
GList *mrw_discoverer_info_get_audio_streams(MrwDiscovererInfo *info);

#define MRW_DISCOVERER_ERROR (mrw_discoverer_error_quark())
GQuark mrw_discoverer_error_quark(void);
typedef enum {
  MRW_DISCOVERER_ERROR_URI = 1,
  MRW_DISCOVERER_ERROR_READ,
  MRW_DISCOVERER_ERROR_FORMAT
} MrwDiscovererError;

/* Reads a media file (a "file" URI): a WAVE file (an "audio/x-wav" container of one "audio/x-raw"
 * stream whose caps give the sample format, rate and channels), or a stand-in media file, whose
 * header names the container and streams and whose records give the times they cover. NULL with
 * an error when the file is missing, not a regular file, or neither kind. */
MrwDiscovererInfo *mrw_discoverer_discover_uri(const gchar *uri, GError **error);

/* A container profile with one stream profile per stream of the media, in its order; a stream
 * profile for media without a container. */
MrwEncodingProfile *mrw_encoding_profile_from_discoverer(MrwDiscovererInfo *info);

/* The first line of every stand-in media file. Then "container: <caps>" (optional), one
 * "stream: <caps>" line per stream, "duration: <nanoseconds>" (optional), a line "--", and one
 * record line per stretch of data: "<stream index> <start ns> <length ns> <what it shows>". */
#define MRW_STANDIN_MEDIA_MAGIC "MRW-STANDIN-MEDIA 1"

G_END_DECLS
