/* Stand-in editing services: timelines of layers and clips over tracks, projects that load and
 * save them, the command-line timeline description, and a pipeline that previews or renders a
 * timeline. */
#pragma once

#include <mrw/mrw.h>
#include <mrw/pbutils/pbutils.h>

G_BEGIN_DECLS

/* Registers the library's elements; FALSE when the framework is not initialised. */
gboolean mxe_init(void);
gboolean mxe_init_check(int *argc, char ***argv, GError **error);
void mxe_deinit(void);
GOptionGroup *mxe_init_get_option_group(void);

#define MXE_ERROR (mxe_error_quark())
GQuark mxe_error_quark(void);
typedef enum {
  MXE_ERROR_ASSET_LOADING = 1,
  MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE,
  MXE_ERROR_INVALID_FRAME_NUMBER,
  MXE_ERROR_NOT_ENOUGH_INTERNAL_PRIORITIES,
  MXE_ERROR_INVALID_OVERLAP_IN_TRACK,
} MXEError;

typedef enum {
  MXE_TRACK_TYPE_UNKNOWN = 1 << 0,
  MXE_TRACK_TYPE_AUDIO = 1 << 1,
  MXE_TRACK_TYPE_VIDEO = 1 << 2,
  MXE_TRACK_TYPE_TEXT = 1 << 3,
} MXETrackType;
GType mxe_track_type_get_type(void);
#define MXE_TYPE_TRACK_TYPE (mxe_track_type_get_type())
/* "audio", "video", ... */
const gchar *mxe_track_type_name(MXETrackType type);

typedef enum {
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_NONE = 0,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_BAR_WIPE_LR = 1,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_BAR_WIPE_TB = 2,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_BOX_WIPE_TL = 3,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_BOX_WIPE_TR = 4,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_IRIS_RECT = 7,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_CLOCK_CW12 = 201,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_CROSSFADE = 512,
  MXE_VIDEO_STANDARD_TRANSITION_TYPE_FADE_IN = 513,
} MXEVideoStandardTransitionType;
GType mxe_video_standard_transition_type_get_type(void);
#define MXE_TYPE_VIDEO_STANDARD_TRANSITION_TYPE (mxe_video_standard_transition_type_get_type())

typedef enum {
  MXE_PIPELINE_MODE_NONE = 0,
  MXE_PIPELINE_MODE_PREVIEW_AUDIO = 1 << 0,
  MXE_PIPELINE_MODE_PREVIEW_VIDEO = 1 << 1,
  MXE_PIPELINE_MODE_PREVIEW = MXE_PIPELINE_MODE_PREVIEW_AUDIO | MXE_PIPELINE_MODE_PREVIEW_VIDEO,
  MXE_PIPELINE_MODE_RENDER = 1 << 2,
  MXE_PIPELINE_MODE_SMART_RENDER = 1 << 3,
} MXEPipelineFlags;

typedef struct _MXETimeline MXETimeline;

/* ---- assets: projects and the media that clips show ---- */

#define MXE_TYPE_ASSET (mxe_asset_get_type())
G_DECLARE_DERIVABLE_TYPE(MXEAsset, mxe_asset, MXE, ASSET, GObject)
struct _MXEAssetClass {
  GObjectClass parent_class;
};
const gchar *mxe_asset_get_id(MXEAsset *asset);
/* The type of object the asset makes (MXE_TYPE_TIMELINE for projects and timeline assets). */
GType mxe_asset_get_extractable_type(MXEAsset *asset);
/* An asset for the type and id: a media asset (its file is discovered at once) for
 * MXE_TYPE_URI_CLIP, a plain timeline asset for MXE_TYPE_TIMELINE. */
MXEAsset *mxe_asset_request(GType extractable_type, const gchar *id, GError **error);

#define MXE_TYPE_URI_CLIP_ASSET (mxe_uri_clip_asset_get_type())
G_DECLARE_FINAL_TYPE(MXEUriClipAsset, mxe_uri_clip_asset, MXE, URI_CLIP_ASSET, MXEAsset)
MrwDiscovererInfo *mxe_uri_clip_asset_get_info(MXEUriClipAsset *asset); /* borrowed */
guint64 mxe_uri_clip_asset_get_duration(MXEUriClipAsset *asset);

/* A project: the timeline's asset. Signals: "loaded" (MXETimeline), "error-loading" (GError),
 * "error-loading-asset" (GError, asset id, extractable type), emitted from the main loop after
 * the timeline was extracted. */
#define MXE_TYPE_PROJECT (mxe_project_get_type())
G_DECLARE_FINAL_TYPE(MXEProject, mxe_project, MXE, PROJECT, MXEAsset)
/* uri: a project file, a timeline description ("mxe:" followed by it), or NULL for an empty
 * timeline. */
MXEProject *mxe_project_new(const gchar *uri);
/* The project's file or description, NULL for a new project (newly allocated). */
gchar *mxe_project_get_uri(MXEProject *project);
gboolean mxe_project_add_asset(MXEProject *project, MXEAsset *asset);
GList *mxe_project_list_assets(MXEProject *project, GType filter); /* new references */
/* The project keeps a reference. */
gboolean mxe_project_add_encoding_profile(MXEProject *project, MrwEncodingProfile *profile);
const GList *mxe_project_list_encoding_profiles(MXEProject *project); /* borrowed */
/* Writes the project file; formatter_asset is accepted for callers and may be NULL. */
gboolean mxe_project_save(MXEProject *project, MXETimeline *timeline, const gchar *uri, MXEAsset *formatter_asset,
                          gboolean overwrite, GError **error);
/* The timeline of a project (new reference), or NULL with an error when its description does
 * not read. */
MXETimeline *mxe_asset_extract(MXEAsset *asset, GError **error);
/* Reads the project's description or file into an existing timeline, at once and without the
 * loading signals, and commits it. */
gboolean mxe_project_load(MXEProject *project, MXETimeline *timeline, GError **error);
/* The asset a timeline or URI clip comes from (borrowed). */
MXEAsset *mxe_extractable_get_asset(gpointer extractable);

/* ---- tracks ---- */

/* A track is a bin holding its composition ("nlecomposition") and, once the pipeline leaves NULL
 * (or at a commit while it runs), one decoder per media type of the clips it shows: the element
 * factory of highest rank whose "klass" names a decoder and whose sink template takes the type. */
#define MXE_TYPE_TRACK (mxe_track_get_type())
G_DECLARE_FINAL_TYPE(MXETrack, mxe_track, MXE, TRACK, MrwBin)
MXETrack *mxe_video_track_new(void);
MXETrack *mxe_audio_track_new(void);
MXETrackType mxe_track_get_track_type(MXETrack *track);
void mxe_track_set_mixing(MXETrack *track, gboolean mixing);
gboolean mxe_track_get_mixing(MXETrack *track);
/* Takes no reference on the caps. */
void mxe_track_set_restriction_caps(MXETrack *track, MrwCaps *caps);
MrwCaps *mxe_track_get_restriction_caps(MXETrack *track); /* new reference or NULL */

/* ---- clips and layers ---- */

#define MXE_TYPE_CLIP (mxe_clip_get_type())
G_DECLARE_DERIVABLE_TYPE(MXEClip, mxe_clip, MXE, CLIP, GObject)
struct _MXEClipClass {
  GObjectClass parent_class;
};
#define MXE_TYPE_URI_CLIP (mxe_uri_clip_get_type())
G_DECLARE_FINAL_TYPE(MXEUriClip, mxe_uri_clip, MXE, URI_CLIP, MXEClip)
/* A clip of a generated test pattern, not of a file. */
#define MXE_TYPE_TEST_CLIP (mxe_test_clip_get_type())
G_DECLARE_FINAL_TYPE(MXETestClip, mxe_test_clip, MXE, TEST_CLIP, MXEClip)

const gchar *mxe_timeline_element_get_name(MXEClip *clip);
guint64 mxe_timeline_element_get_start(MXEClip *clip);
guint64 mxe_timeline_element_get_inpoint(MXEClip *clip);
guint64 mxe_timeline_element_get_duration(MXEClip *clip);
const gchar *mxe_uri_clip_get_uri(MXEUriClip *clip);

#define MXE_TYPE_LAYER (mxe_layer_get_type())
G_DECLARE_FINAL_TYPE(MXELayer, mxe_layer, MXE, LAYER, GObject)
guint mxe_layer_get_priority(MXELayer *layer);
const GList *mxe_layer_get_clips(MXELayer *layer); /* borrowed, by start */

/* ---- timelines ---- */

#define MXE_TYPE_TIMELINE (mxe_timeline_get_type())
G_DECLARE_FINAL_TYPE(MXETimeline, mxe_timeline, MXE, TIMELINE, MrwBin)
const GList *mxe_timeline_get_layers(MXETimeline *timeline); /* borrowed, by priority */
const GList *mxe_timeline_get_tracks(MXETimeline *timeline); /* borrowed */
/* The timeline takes the (floating) track. */
gboolean mxe_timeline_add_track(MXETimeline *timeline, MXETrack *track);
gboolean mxe_timeline_remove_track(MXETimeline *timeline, MXETrack *track);
guint64 mxe_timeline_get_duration(MXETimeline *timeline);
/* Hands the clips over to the tracks' compositions; what plays is what was last committed. */
gboolean mxe_timeline_commit(MXETimeline *timeline);
gboolean mxe_timeline_save_to_uri(MXETimeline *timeline, const gchar *uri, MXEAsset *formatter_asset,
                                  gboolean overwrite, GError **error);

/* ---- the command-line timeline description ---- */

/* Help on the named topics ("clip", "test-clip", "track", "set-", "profile", "transition"), or
 * on all of them when no word names one. Newly allocated. */
gchar *mxe_command_line_formatter_get_help(gint nargs, gchar **commands);
/* "mxe: " followed by the description that rebuilds the timeline. Newly allocated. */
gchar *mxe_command_line_formatter_get_timeline_uri(MXETimeline *timeline);

/* ---- the timeline pipeline ---- */

/* Signal "deep-element-added" (MrwBin *bin, MrwElement *element) for every element the pipeline
 * adds anywhere inside it. */
#define MXE_TYPE_PIPELINE (mxe_pipeline_get_type())
G_DECLARE_FINAL_TYPE(MXEPipeline, mxe_pipeline, MXE, PIPELINE, MrwPipeline)
MXEPipeline *mxe_pipeline_new(void);
/* Modes change only while the pipeline is in NULL. */
gboolean mxe_pipeline_set_mode(MXEPipeline *pipeline, MXEPipelineFlags mode);
MXEPipelineFlags mxe_pipeline_get_mode(MXEPipeline *pipeline);
/* Takes a reference; FALSE when the pipeline already has one. */
gboolean mxe_pipeline_set_timeline(MXEPipeline *pipeline, MXETimeline *timeline);
MXETimeline *mxe_pipeline_get_timeline(MXEPipeline *pipeline); /* borrowed or NULL */
/* Only "file" URIs; the profile is referenced. */
gboolean mxe_pipeline_set_render_settings(MXEPipeline *pipeline, const gchar *output_uri, MrwEncodingProfile *profile);
/* The pipeline takes the (floating) sink; any element with a free sink pad, or a bin holding one. */
void mxe_pipeline_preview_set_video_sink(MXEPipeline *pipeline, MrwElement *sink);
void mxe_pipeline_preview_set_audio_sink(MXEPipeline *pipeline, MrwElement *sink);

/* ---- validation ---- */

/* Registers the scenario actions on timelines: "add-clip" (asset-id, name, layer-priority,
 * start, inpoint, duration) and "remove-clip" (name), both on the timeline of the scenario's
 * pipeline, committed at once. */
void mxe_validate_register_action_types(void);

G_END_DECLS
