/* Initialisation, the library's enumerations, assets and projects, clips, layers, tracks and
 * timelines. */
#include "private.h"

#include <cstring>

// Holds the editing model and turns it into what the tracks play. A project creates a timeline and
// loads a description into it; the timeline keeps layers sorted by priority, and each layer keeps
// clips sorted by start. Edits change just this model until mxe_timeline_commit flattens the
// layers into one list of pieces per track and hands it to that track's composition. Loading
// through mxe_asset_extract reports its outcome later, through signals of the project. mxe_init
// has to succeed first, since tracks are built from an element made by factory name.
G_DEFINE_QUARK(mxe - error - quark, mxe_error)

static gboolean initialized = FALSE;

// May be called repeatedly: after a success it returns at once. A failure leaves the flag unset,
// so a caller can initialise the framework and try again.
gboolean mxe_init(void) {
  if (initialized)
    return TRUE;
  // The framework is tested first, so that elements are not registered with a framework that is
  // not up.
  if (!mrw_is_initialized() || !mxe_register_elements())
    return FALSE;
  initialized = TRUE;
  return TRUE;
}

// Leaves the command line arguments untouched, as the library takes no options from them, and adds
// an error to what mxe_init reports.
gboolean mxe_init_check(int *, char ***, GError **error) {
  if (mxe_init())
    return TRUE;
  g_set_error(error, MXE_ERROR, MXE_ERROR_ASSET_LOADING, "The framework is not initialised");
  return FALSE;
}

// Clears just the flag; the elements stay registered. The next mxe_init therefore calls
// mxe_register_elements again.
void mxe_deinit(void) { initialized = FALSE; }

GOptionGroup *mxe_init_get_option_group(void) {
  // The stand-in has no options of its own; the group keeps the place of the library's.
  return g_option_group_new("mxe", "MXE Options", "Show MXE Options", nullptr, nullptr);
}

// Registers the type on first use. g_once_init_enter lets one thread register while others wait
// for the id. The value table is static because the type system keeps the pointer, and its last
// entry of zeros marks the end.
GType mxe_track_type_get_type(void) {
  static gsize id = 0;
  static const GFlagsValue values[] = {{MXE_TRACK_TYPE_UNKNOWN, "MXE_TRACK_TYPE_UNKNOWN", "unknown"},
                                       {MXE_TRACK_TYPE_AUDIO, "MXE_TRACK_TYPE_AUDIO", "audio"},
                                       {MXE_TRACK_TYPE_VIDEO, "MXE_TRACK_TYPE_VIDEO", "video"},
                                       {MXE_TRACK_TYPE_TEXT, "MXE_TRACK_TYPE_TEXT", "text"},
                                       {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_flags_register_static("MXETrackType", values));
  return id;
}

// Gives the same words as the nicknames in the flags table above. The types are flags, so a
// combination such as audio with video matches no case and gives "unknown". track_new builds
// element names from the result.
const gchar *mxe_track_type_name(MXETrackType type) {
  switch (type) {
  case MXE_TRACK_TYPE_AUDIO:
    return "audio";
  case MXE_TRACK_TYPE_VIDEO:
    return "video";
  case MXE_TRACK_TYPE_TEXT:
    return "text";
  default:
    return "unknown";
  }
}

// Follows the same once-only registration as the track types. In each entry the second string is
// the value's name and the third its nickname, the short form for lookups by text.
GType mxe_video_standard_transition_type_get_type(void) {
  static gsize id = 0;
  static const GEnumValue values[] = {
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_NONE, "No transition", "none"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_BAR_WIPE_LR, "A bar moves from left to right", "bar-wipe-lr"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_BAR_WIPE_TB, "A bar moves from top to bottom", "bar-wipe-tb"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_BOX_WIPE_TL, "A box expands from the upper-left corner", "box-wipe-tl"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_BOX_WIPE_TR, "A box expands from the upper-right corner", "box-wipe-tr"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_IRIS_RECT, "A rectangle expands from the centre", "iris-rect"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_CLOCK_CW12, "A hand sweeps clockwise from twelve", "clock-cw12"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_CROSSFADE, "Crossfade", "crossfade"},
      {MXE_VIDEO_STANDARD_TRANSITION_TYPE_FADE_IN, "Fade in", "fade-in"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_enum_register_static("MXEVideoStandardTransitionType", values));
  return id;
}

/* ---- assets ---- */

typedef struct {
  // Owned copy. It is the media's URI for a clip asset and the project's URI for a project, where
  // it may be NULL.
  gchar *id;
  // The type of object the asset stands for, not the asset's own class: MXE_TYPE_URI_CLIP for an
  // MXEUriClipAsset, MXE_TYPE_TIMELINE for a project.
  GType extractable_type;
} MXEAssetPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MXEAsset, mxe_asset, G_TYPE_OBJECT)

static MXEAssetPrivate *asset_priv(MXEAsset *a) {
  return static_cast<MXEAssetPrivate *>(mxe_asset_get_instance_private(a));
}
static void mxe_asset_finalize(GObject *obj) {
  g_free(asset_priv(MXE_ASSET(obj))->id);
  G_OBJECT_CLASS(mxe_asset_parent_class)->finalize(obj);
}
static void mxe_asset_class_init(MXEAssetClass *klass) { G_OBJECT_CLASS(klass)->finalize = mxe_asset_finalize; }
static void mxe_asset_init(MXEAsset *) {}

const gchar *mxe_asset_get_id(MXEAsset *asset) { return asset_priv(asset)->id; }
GType mxe_asset_get_extractable_type(MXEAsset *asset) { return asset_priv(asset)->extractable_type; }

// Completes an asset straight after g_object_new. It expects a fresh object, as an id set earlier
// would not be freed.
static void asset_setup(MXEAsset *asset, GType type, const gchar *id) {
  asset_priv(asset)->id = g_strdup(id);
  asset_priv(asset)->extractable_type = type;
}

struct _MXEUriClipAsset {
  MXEAsset parent_instance;
  // Owned by the asset and set by mxe_asset_request. The duration and the streams of the media are
  // read from it, so an asset made without it cannot answer for them.
  MrwDiscovererInfo *info;
};
G_DEFINE_TYPE(MXEUriClipAsset, mxe_uri_clip_asset, MXE_TYPE_ASSET)
enum { URI_ASSET_PROP_0, URI_ASSET_PROP_NESTED };
static void mxe_uri_clip_asset_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  if (id == URI_ASSET_PROP_NESTED)
    g_value_set_boolean(value, FALSE); // media files only: no timeline files inside timelines
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}
static void mxe_uri_clip_asset_finalize(GObject *obj) {
  g_clear_object(&MXE_URI_CLIP_ASSET(obj)->info);
  G_OBJECT_CLASS(mxe_uri_clip_asset_parent_class)->finalize(obj);
}
static void mxe_uri_clip_asset_class_init(MXEUriClipAssetClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->finalize = mxe_uri_clip_asset_finalize;
  oc->get_property = mxe_uri_clip_asset_get_property;
  g_object_class_install_property(
      oc, URI_ASSET_PROP_NESTED,
      g_param_spec_boolean("is-nested-timeline", "Is nested timeline", "Whether the media is a timeline", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}
static void mxe_uri_clip_asset_init(MXEUriClipAsset *) {}

// The info stays the asset's; a caller that keeps it beyond the asset's life needs its own
// reference.
MrwDiscovererInfo *mxe_uri_clip_asset_get_info(MXEUriClipAsset *asset) { return asset->info; }
guint64 mxe_uri_clip_asset_get_duration(MXEUriClipAsset *asset) {
  return mrw_discoverer_info_get_duration(asset->info);
}

// Makes a new asset at each call, without looking for an earlier one of the same id; duplicates
// are sorted out by mxe_project_add_asset. The caller owns the result. Types other than URI clips
// and timelines are refused with an error.
MXEAsset *mxe_asset_request(GType extractable_type, const gchar *id, GError **error) {
  if (extractable_type == MXE_TYPE_URI_CLIP) {
    // Discovery comes before the object is created, so a failure leaves nothing to release and its
    // error reaches the caller as it is.
    MrwDiscovererInfo *info = mrw_discoverer_discover_uri(id, error);
    if (info == nullptr)
      return nullptr;
    auto *asset = MXE_URI_CLIP_ASSET(g_object_new(MXE_TYPE_URI_CLIP_ASSET, nullptr));
    asset_setup(MXE_ASSET(asset), extractable_type, id);
    // The asset takes over the reference that discovery returned and drops it in its finalizer.
    asset->info = info;
    return MXE_ASSET(asset);
  }
  if (extractable_type == MXE_TYPE_TIMELINE) {
    // A plain asset that carries just the id. mxe_asset_extract wants a project, which
    // mxe_project_new makes.
    auto *asset = MXE_ASSET(g_object_new(MXE_TYPE_ASSET, nullptr));
    asset_setup(asset, extractable_type, id);
    return asset;
  }
  g_set_error(error, MXE_ERROR, MXE_ERROR_ASSET_LOADING, "No assets of type %s", g_type_name(extractable_type));
  return nullptr;
}

/* ---- projects ---- */

struct _MXEProject {
  MXEAsset parent_instance;
  // The source to load: a description when it starts with "mxe:", otherwise the URI of a project
  // file. NULL means a project that starts empty.
  gchar *uri;
  // The project holds a reference to each asset, and no two share both extractable type and id.
  GList *assets;
  // Kept in the order added, which is also the order in which they are written to a project file.
  GList *profiles;
};
G_DEFINE_TYPE(MXEProject, mxe_project, MXE_TYPE_ASSET)
enum { PROJECT_LOADED, PROJECT_ERROR_LOADING, PROJECT_ERROR_LOADING_ASSET, N_PROJECT_SIGNALS };
static guint project_signals[N_PROJECT_SIGNALS];

static void mxe_project_finalize(GObject *obj) {
  MXEProject *p = MXE_PROJECT(obj);
  g_free(p->uri);
  g_list_free_full(p->assets, g_object_unref);
  g_list_free_full(p->profiles, g_object_unref);
  G_OBJECT_CLASS(mxe_project_parent_class)->finalize(obj);
}

static void mxe_project_class_init(MXEProjectClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_project_finalize;
  GType type = G_TYPE_FROM_CLASS(klass);
  // Handlers get the timeline for "loaded", the error for "error-loading", and the error, the
  // asset's id and its extractable type for "error-loading-asset". emit_load_result passes its
  // arguments in this order, so the two have to change together.
  project_signals[PROJECT_LOADED] =
      g_signal_new("loaded", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, MXE_TYPE_TIMELINE);
  project_signals[PROJECT_ERROR_LOADING] = g_signal_new("error-loading", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                        nullptr, G_TYPE_NONE, 1, G_TYPE_ERROR);
  project_signals[PROJECT_ERROR_LOADING_ASSET] =
      g_signal_new("error-loading-asset", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_ERROR, G_TYPE_STRING, G_TYPE_GTYPE);
}
static void mxe_project_init(MXEProject *) {}

// The URI is stored twice: as the asset's id, for lookups that treat the project as an asset, and
// in the project itself, for loading. Nothing is read yet; that waits for mxe_asset_extract or
// mxe_project_load.
MXEProject *mxe_project_new(const gchar *uri) {
  auto *p = MXE_PROJECT(g_object_new(MXE_TYPE_PROJECT, nullptr));
  asset_setup(MXE_ASSET(p), MXE_TYPE_TIMELINE, uri);
  p->uri = g_strdup(uri);
  return p;
}

gchar *mxe_project_get_uri(MXEProject *project) { return g_strdup(project->uri); }

// Two assets count as the same when both type and id match, so one id may appear once per type.
// g_strcmp0 allows NULL ids, two of which are equal. The project takes its own reference, and the
// caller keeps its own whether the answer is TRUE or FALSE.
gboolean mxe_project_add_asset(MXEProject *project, MXEAsset *asset) {
  for (GList *l = project->assets; l; l = l->next)
    if (mxe_asset_get_extractable_type(MXE_ASSET(l->data)) == mxe_asset_get_extractable_type(asset) &&
        !g_strcmp0(mxe_asset_get_id(MXE_ASSET(l->data)), mxe_asset_get_id(asset)))
      return FALSE;
  project->assets = g_list_append(project->assets, g_object_ref(asset));
  return TRUE;
}

// The filter matches either what an asset extracts to or the asset's own class: MXE_TYPE_URI_CLIP
// finds media by the first test, MXE_TYPE_URI_CLIP_ASSET finds the same media by the second.
// G_TYPE_NONE lists everything. The caller frees the list and drops a reference on each entry.
GList *mxe_project_list_assets(MXEProject *project, GType filter) {
  GList *out = nullptr;
  for (GList *l = project->assets; l; l = l->next)
    if (filter == G_TYPE_NONE || g_type_is_a(mxe_asset_get_extractable_type(MXE_ASSET(l->data)), filter) ||
        G_TYPE_CHECK_INSTANCE_TYPE(l->data, filter))
      out = g_list_append(out, g_object_ref(l->data));
  return out;
}

gboolean mxe_project_add_encoding_profile(MXEProject *project, MrwEncodingProfile *profile) {
  project->profiles = g_list_append(project->profiles, g_object_ref(profile));
  return TRUE;
}

// The list belongs to the project and may change with the next profile added; it must not be
// freed.
const GList *mxe_project_list_encoding_profiles(MXEProject *project) { return project->profiles; }

/* A project file is a key file: the timeline as its description, and the encoding profiles. */
gboolean mxe_project_save(MXEProject *project, MXETimeline *timeline, const gchar *uri, MXEAsset *, gboolean overwrite,
                          GError **error) {
  // A URI that does not name a local file fails here, before anything is written.
  g_autofree gchar *path = g_filename_from_uri(uri, nullptr, error);
  if (path == nullptr)
    return FALSE;
  if (!overwrite && g_file_test(path, G_FILE_TEST_EXISTS)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_EXIST, "%s already exists", path);
    return FALSE;
  }
  g_autoptr(GKeyFile) kf = g_key_file_new();
  // load_project_file accepts this text just when it starts with "mxe:", so the formatter and the
  // loader have to agree on that prefix.
  g_autofree gchar *description = mxe_command_line_formatter_get_timeline_uri(timeline);
  g_key_file_set_string(kf, "project", "format", "mxe-project 1");
  g_key_file_set_string(kf, "timeline", "description", description);
  guint n = 0;
  for (GList *l = project->profiles; l; l = l->next, ++n) {
    MrwEncodingProfile *profile = MRW_ENCODING_PROFILE(l->data);
    // Groups are numbered from 0 in list order: two profiles give "encoding-profile 0" and
    // "encoding-profile 1". The number keeps group names distinct; the loader looks at the part
    // before it.
    g_autofree gchar *group = g_strdup_printf("encoding-profile %u", n);
    g_autofree gchar *text = mrw_encoding_profile_to_string(profile);
    g_key_file_set_string(kf, group, "profile", text);
    // Name and description are optional and go into keys of their own; an unset one is left out,
    // and the loader then reads it back as NULL.
    if (const gchar *name = mrw_encoding_profile_get_name(profile))
      g_key_file_set_string(kf, group, "name", name);
    if (const gchar *desc = mrw_encoding_profile_get_description(profile))
      g_key_file_set_string(kf, group, "description", desc);
  }
  // Written beside the target and renamed, so that a failed save leaves the old project intact.
  return g_key_file_save_to_file(kf, path, error);
}

namespace {

// The outcome of a load, kept until the main loop can announce it. It holds a reference to the
// project and the timeline, so both outlive a caller that drops them before the signals are sent.
struct PendingLoad {
  MXEProject *project;
  MXETimeline *timeline;
  GError *error;       // the whole project failed
  GList *asset_errors; // GError, message "<id>\n<text>"
};

// Sends one kind of signal per load. An error of the whole project comes first, then one signal
// per asset that failed, and "loaded" follows just when neither occurred. A timeline with one
// missing asset thus never announces "loaded", though its other clips are there.
gboolean emit_load_result(gpointer data) {
  auto *load = static_cast<PendingLoad *>(data);
  if (load->error != nullptr) {
    g_signal_emit(load->project, project_signals[PROJECT_ERROR_LOADING], 0, load->error);
  } else if (load->asset_errors != nullptr) {
    for (GList *l = load->asset_errors; l; l = l->next) {
      auto *e = static_cast<GError *>(l->data);
      // The message carries the id and the text in one string. "clip-a\nno such file" is split
      // into the id "clip-a" and an error reading "no such file". Without a newline, the whole
      // message serves as both.
      gchar *nl = strchr(e->message, '\n');
      g_autofree gchar *asset_id = g_strndup(e->message, nl ? nl - e->message : strlen(e->message));
      g_autoptr(GError) shown = g_error_new_literal(e->domain, e->code, nl ? nl + 1 : e->message);
      g_signal_emit(load->project, project_signals[PROJECT_ERROR_LOADING_ASSET], 0, shown, asset_id, MXE_TYPE_URI_CLIP);
    }
  } else {
    g_signal_emit(load->project, project_signals[PROJECT_LOADED], 0, load->timeline);
  }
  // Ends the idle source after one run; removing the source is what calls free_load.
  return G_SOURCE_REMOVE;
}

// Runs as the idle source's destroy notify, so the load is released even if the source is removed
// before it runs. mxe_asset_extract also calls it directly when it gives up before the source
// exists.
void free_load(gpointer data) {
  auto *load = static_cast<PendingLoad *>(data);
  g_object_unref(load->project);
  g_object_unref(load->timeline);
  g_clear_error(&load->error);
  g_list_free_full(load->asset_errors, (GDestroyNotify)g_error_free);
  delete load;
}

// Reads a project file's description and profiles into the timeline and project.
gboolean load_project_file(MXEProject *project, MXETimeline *timeline, GList **asset_errors, GError **error) {
  g_autofree gchar *path = g_filename_from_uri(project->uri, nullptr, error);
  if (path == nullptr)
    return FALSE;
  g_autoptr(GKeyFile) kf = g_key_file_new();
  if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, error))
    return FALSE;
  g_autofree gchar *description = g_key_file_get_string(kf, "timeline", "description", error);
  if (description == nullptr)
    return FALSE;
  if (!g_str_has_prefix(description, "mxe:")) {
    g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "%s holds no timeline description", path);
    return FALSE;
  }
  // The 4 skips "mxe:", as mxe_description_load takes the text without its prefix.
  if (!mxe_description_load(timeline, description + 4, asset_errors, error))
    return FALSE;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, nullptr);
  for (gchar **g = groups; *g; ++g) {
    // The trailing space belongs to the prefix that mxe_project_save writes. Other groups, such as
    // "project" and "timeline", are passed over.
    if (!g_str_has_prefix(*g, "encoding-profile "))
      continue;
    g_autofree gchar *text = g_key_file_get_string(kf, *g, "profile", nullptr);
    // A missing "profile" key and text that does not parse both end as NULL, and so as the same
    // error below.
    g_autoptr(MrwEncodingProfile) profile = text ? mrw_encoding_profile_from_string(text) : nullptr;
    if (profile == nullptr) {
      g_set_error(error, MXE_ERROR, MXE_ERROR_FORMATTER_MALFORMED_INPUT_FILE, "unreadable encoding profile in %s", *g);
      return FALSE;
    }
    g_autofree gchar *name = g_key_file_get_string(kf, *g, "name", nullptr);
    g_autofree gchar *desc = g_key_file_get_string(kf, *g, "description", nullptr);
    mrw_encoding_profile_set_name(profile, name);
    mrw_encoding_profile_set_description(profile, desc);
    // The project takes its own reference; the one held here is dropped at the end of the turn.
    mxe_project_add_encoding_profile(project, profile);
  }
  return TRUE;
}

} // namespace

// The immediate counterpart of mxe_asset_extract: it fills a timeline the caller already has,
// returns the outcome and sends no signals. A project without a URI loads nothing and succeeds.
gboolean mxe_project_load(MXEProject *project, MXETimeline *timeline, GError **error) {
  GList *asset_errors = nullptr;
  gboolean ok = TRUE;
  if (project->uri != nullptr && g_str_has_prefix(project->uri, "mxe:"))
    ok = mxe_description_load(timeline, project->uri + 4, &asset_errors, error);
  else if (project->uri != nullptr)
    ok = load_project_file(project, timeline, &asset_errors, error);
  // One GError can hold one failure, so the first asset error is handed over and the rest are
  // freed. Its link must leave the list first, because g_propagate_error takes the error and
  // freeing the list would free it again. The message keeps its "<id>\n<text>" form.
  if (ok && asset_errors != nullptr) {
    g_propagate_error(error, static_cast<GError *>(asset_errors->data));
    asset_errors = g_list_delete_link(asset_errors, asset_errors);
    ok = FALSE;
  }
  g_list_free_full(asset_errors, (GDestroyNotify)g_error_free);
  // Committed on failure too, so that the tracks show whatever clips did load.
  mxe_timeline_commit(timeline);
  return ok;
}

// Returns the timeline before the outcome is announced, which gives a caller on the main loop's
// thread time to connect to the project's signals. The caller owns the returned reference. Without
// a URI the timeline is empty and "loaded" still follows.
MXETimeline *mxe_asset_extract(MXEAsset *asset, GError **error) {
  g_return_val_if_fail(MXE_IS_PROJECT(asset), nullptr);
  MXEProject *project = MXE_PROJECT(asset);
  MXETimeline *timeline = mxe_timeline_new_for_project(project);
  // The load takes references of its own beside the caller's, which is why the failure path below
  // releases the timeline twice: once in free_load and once directly.
  auto *load =
      new PendingLoad{MXE_PROJECT(g_object_ref(project)), MXE_TIMELINE(g_object_ref(timeline)), nullptr, nullptr};
  if (project->uri != nullptr && g_str_has_prefix(project->uri, "mxe:")) {
    // A description that does not read is the caller's mistake, told at once.
    if (!mxe_description_load(timeline, project->uri + 4, &load->asset_errors, error)) {
      free_load(load);
      g_object_unref(timeline);
      return nullptr;
    }
  } else if (project->uri != nullptr) {
    // The result is not tested here: a failure is left in load->error, and the idle callback turns
    // it into "error-loading". The caller gets a timeline either way.
    load_project_file(project, timeline, &load->asset_errors, &load->error);
    mxe_timeline_commit(timeline);
  }
  // Loading ends in the main loop, as with media that takes time to discover.
  g_idle_add_full(G_PRIORITY_DEFAULT, emit_load_result, load, free_load);
  return timeline;
}

/* ---- tracks ---- */

struct _MXETrack {
  MrwBin parent_instance;
  MXETrackType type;
  // Handed to the composition at commit, so a change shows from the next commit on.
  gboolean mixing;
  // Owned reference, or NULL for no restriction.
  MrwCaps *restriction;
  // Borrowed: the bin holds the element, so the finalizer does not release it.
  MXEComposition *composition;
};
G_DEFINE_TYPE(MXETrack, mxe_track, MRW_TYPE_BIN)
static void mxe_track_finalize(GObject *obj) {
  g_clear_pointer(&MXE_TRACK(obj)->restriction, mrw_caps_unref);
  G_OBJECT_CLASS(mxe_track_parent_class)->finalize(obj);
}
static void mxe_track_class_init(MXETrackClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_track_finalize;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Track", "Generic/Bin", "A track of a timeline",
                                 "The Morwen developers");
}
// Tracks mix their layers unless told otherwise.
static void mxe_track_init(MXETrack *track) { track->mixing = TRUE; }

// One counter serves all track types, so names differ across them: a video track made first is
// "videotrack0" and an audio track after it "audiotrack1".
static MXETrack *track_new(MXETrackType type) {
  static gint counter = 0;
  g_autofree gchar *name = g_strdup_printf("%strack%d", mxe_track_type_name(type), g_atomic_int_add(&counter, 1));
  auto *track = MXE_TRACK(g_object_new(MXE_TYPE_TRACK, "name", name, nullptr));
  track->type = type;
  MrwElement *comp = mrw_element_factory_make("nlecomposition", nullptr);
  mrw_bin_add(MRW_BIN(track), comp);
  track->composition = MXE_COMPOSITION(comp);
  return track;
}
MXETrack *mxe_video_track_new(void) { return track_new(MXE_TRACK_TYPE_VIDEO); }
MXETrack *mxe_audio_track_new(void) { return track_new(MXE_TRACK_TYPE_AUDIO); }
MXETrackType mxe_track_get_track_type(MXETrack *track) { return track->type; }
void mxe_track_set_mixing(MXETrack *track, gboolean mixing) { track->mixing = mixing; }
gboolean mxe_track_get_mixing(MXETrack *track) { return track->mixing; }
// NULL lifts the restriction. The track keeps its own reference to the caps.
void mxe_track_set_restriction_caps(MXETrack *track, MrwCaps *caps) {
  g_clear_pointer(&track->restriction, mrw_caps_unref);
  track->restriction = caps ? mrw_caps_ref(caps) : nullptr;
}
// Returns a new reference that the caller releases, or NULL when there is no restriction.
MrwCaps *mxe_track_get_restriction_caps(MXETrack *track) {
  return track->restriction ? mrw_caps_ref(track->restriction) : nullptr;
}
MXEComposition *mxe_track_get_composition(MXETrack *track) { return track->composition; }

/* ---- clips ---- */

typedef struct {
  gchar *name;
  // The start is a place on the timeline, the inpoint a place in the media. A new clip has 0 for
  // both, as GObject clears instance memory.
  guint64 start, inpoint, duration;
  // A copy of the layer's priority, written by mxe_layer_add_clip. A commit reads this copy and
  // not the layer.
  guint priority;
} MXEClipPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MXEClip, mxe_clip, G_TYPE_OBJECT)
static MXEClipPrivate *clip_priv(MXEClip *c) { return static_cast<MXEClipPrivate *>(mxe_clip_get_instance_private(c)); }
static void mxe_clip_finalize(GObject *obj) {
  g_free(clip_priv(MXE_CLIP(obj))->name);
  G_OBJECT_CLASS(mxe_clip_parent_class)->finalize(obj);
}
static void mxe_clip_class_init(MXEClipClass *klass) { G_OBJECT_CLASS(klass)->finalize = mxe_clip_finalize; }
static void mxe_clip_init(MXEClip *) {}

struct _MXEUriClip {
  MXEClip parent_instance;
  MXEUriClipAsset *asset;
};
G_DEFINE_TYPE(MXEUriClip, mxe_uri_clip, MXE_TYPE_CLIP)
static void mxe_uri_clip_finalize(GObject *obj) {
  g_clear_object(&MXE_URI_CLIP(obj)->asset);
  G_OBJECT_CLASS(mxe_uri_clip_parent_class)->finalize(obj);
}
static void mxe_uri_clip_class_init(MXEUriClipClass *klass) { G_OBJECT_CLASS(klass)->finalize = mxe_uri_clip_finalize; }
static void mxe_uri_clip_init(MXEUriClip *) {}

struct _MXETestClip {
  MXEClip parent_instance;
  gchar *pattern;
};
G_DEFINE_TYPE(MXETestClip, mxe_test_clip, MXE_TYPE_CLIP)
static void mxe_test_clip_finalize(GObject *obj) {
  g_free(MXE_TEST_CLIP(obj)->pattern);
  G_OBJECT_CLASS(mxe_test_clip_parent_class)->finalize(obj);
}
static void mxe_test_clip_class_init(MXETestClipClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_test_clip_finalize;
}
static void mxe_test_clip_init(MXETestClip *) {}

static gint clip_counter = 0;

// Gives a new clip its first name from a counter shared by all kinds, such as "uriclip0" and then
// "testclip1". It does not free an earlier name, so it is for construction; mxe_clip_set renames.
static void clip_name_default(MXEClip *clip, const gchar *kind) {
  clip_priv(clip)->name = g_strdup_printf("%s%d", kind, g_atomic_int_add(&clip_counter, 1));
}

// The clip keeps a reference to its asset and starts out as long as the whole media.
MXEClip *mxe_uri_clip_new(MXEUriClipAsset *asset) {
  auto *clip = MXE_URI_CLIP(g_object_new(MXE_TYPE_URI_CLIP, nullptr));
  clip->asset = MXE_URI_CLIP_ASSET(g_object_ref(asset));
  clip_name_default(MXE_CLIP(clip), "uriclip");
  clip_priv(MXE_CLIP(clip))->duration = mxe_uri_clip_asset_get_duration(asset);
  return MXE_CLIP(clip);
}

MXEClip *mxe_test_clip_new(const gchar *pattern) {
  auto *clip = MXE_TEST_CLIP(g_object_new(MXE_TYPE_TEST_CLIP, nullptr));
  clip->pattern = g_strdup(pattern);
  clip_name_default(MXE_CLIP(clip), "testclip");
  // A pattern has no length of its own, so the clip gets a fixed one that mxe_clip_set can
  // replace.
  clip_priv(MXE_CLIP(clip))->duration = G_GUINT64_CONSTANT(1000000000);
  return MXE_CLIP(clip);
}

const gchar *mxe_test_clip_get_pattern(MXETestClip *clip) { return clip->pattern; }

// NULL or a negative number leaves a value as it is, while 0 is set. The values are independent:
// with media of length 10, setting just an inpoint of 4 keeps the duration at 10, so a caller that
// trims the beginning passes both. Layers sort clips when they are added, so the start has to be
// set before mxe_layer_add_clip.
void mxe_clip_set(MXEClip *clip, const gchar *name, gint64 start, gint64 inpoint, gint64 duration) {
  MXEClipPrivate *priv = clip_priv(clip);
  if (name != nullptr) {
    g_free(priv->name);
    priv->name = g_strdup(name);
  }
  if (start >= 0)
    priv->start = start;
  if (inpoint >= 0)
    priv->inpoint = inpoint;
  if (duration >= 0)
    priv->duration = duration;
}

void mxe_clip_set_layer_priority(MXEClip *clip, guint priority) { clip_priv(clip)->priority = priority; }

const gchar *mxe_timeline_element_get_name(MXEClip *clip) { return clip_priv(clip)->name; }
guint64 mxe_timeline_element_get_start(MXEClip *clip) { return clip_priv(clip)->start; }
guint64 mxe_timeline_element_get_inpoint(MXEClip *clip) { return clip_priv(clip)->inpoint; }
guint64 mxe_timeline_element_get_duration(MXEClip *clip) { return clip_priv(clip)->duration; }
const gchar *mxe_uri_clip_get_uri(MXEUriClip *clip) { return mxe_asset_get_id(MXE_ASSET(clip->asset)); }

/* ---- layers ---- */

struct _MXELayer {
  GObject parent_instance;
  guint priority;
  // Owned references, sorted by start.
  GList *clips;
};
G_DEFINE_TYPE(MXELayer, mxe_layer, G_TYPE_OBJECT)
static void mxe_layer_finalize(GObject *obj) {
  g_list_free_full(MXE_LAYER(obj)->clips, g_object_unref);
  G_OBJECT_CLASS(mxe_layer_parent_class)->finalize(obj);
}
static void mxe_layer_class_init(MXELayerClass *klass) { G_OBJECT_CLASS(klass)->finalize = mxe_layer_finalize; }
static void mxe_layer_init(MXELayer *) {}

guint mxe_layer_get_priority(MXELayer *layer) { return layer->priority; }
const GList *mxe_layer_get_clips(MXELayer *layer) { return layer->clips; }

// Compares instead of subtracting, as a difference of 64-bit unsigned times does not fit the gint
// result.
static gint by_start(gconstpointer a, gconstpointer b) {
  guint64 sa = clip_priv(MXE_CLIP(const_cast<gpointer>(a)))->start;
  guint64 sb = clip_priv(MXE_CLIP(const_cast<gpointer>(b)))->start;
  return sa < sb ? -1 : sa > sb;
}

// Takes over the caller's reference without adding one. The start must be final before the sorted
// insert, which is why a missing one is worked out first.
void mxe_layer_add_clip(MXELayer *layer, MXEClip *clip, gboolean has_start) {
  if (!has_start) {
    // The latest end is not always that of the last clip in the list. With clips at 0 to 10 and at
    // 3 to 4, the new clip starts at 10. In an empty layer it starts at 0.
    guint64 end = 0;
    for (GList *l = layer->clips; l; l = l->next)
      end = MAX(end, clip_priv(MXE_CLIP(l->data))->start + clip_priv(MXE_CLIP(l->data))->duration);
    clip_priv(clip)->start = end;
  }
  clip_priv(clip)->priority = layer->priority;
  layer->clips = g_list_insert_sorted(layer->clips, clip, by_start);
}

// Drops the layer's reference, which may be the last; a caller that goes on using the clip needs
// its own. A clip that is not in the layer is left alone and gives FALSE.
gboolean mxe_layer_remove_clip(MXELayer *layer, MXEClip *clip) {
  GList *link = g_list_find(layer->clips, clip);
  if (link == nullptr)
    return FALSE;
  layer->clips = g_list_delete_link(layer->clips, link);
  g_object_unref(clip);
  return TRUE;
}

/* ---- timelines ---- */

struct _MXETimeline {
  MrwBin parent_instance;
  // Owned reference. The project does not refer back to the timeline, so the two form no cycle.
  MXEProject *project;
  // Owned references, sorted by ascending priority, with one layer per priority.
  GList *layers;
  GList *tracks; // borrowed: the bin holds them
};
G_DEFINE_TYPE(MXETimeline, mxe_timeline, MRW_TYPE_BIN)
static void mxe_timeline_finalize(GObject *obj) {
  MXETimeline *t = MXE_TIMELINE(obj);
  g_clear_object(&t->project);
  g_list_free_full(t->layers, g_object_unref);
  g_list_free(t->tracks);
  G_OBJECT_CLASS(mxe_timeline_parent_class)->finalize(obj);
}
static void mxe_timeline_class_init(MXETimelineClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_timeline_finalize;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Timeline", "Generic/Bin", "An editing timeline",
                                 "The Morwen developers");
}
static void mxe_timeline_init(MXETimeline *) {}

MXETimeline *mxe_timeline_new_for_project(MXEProject *project) {
  // Sinking the floating reference makes the caller a full owner, who releases the timeline with
  // g_object_unref even if no bin or pipeline ever takes it.
  auto *t = MXE_TIMELINE(g_object_ref_sink(g_object_new(MXE_TYPE_TIMELINE, "name", "timeline", nullptr)));
  t->project = MXE_PROJECT(g_object_ref(project));
  return t;
}

// The asset is borrowed from the object. Test clips have none and give NULL, as does anything that
// is neither a timeline nor a media clip.
MXEAsset *mxe_extractable_get_asset(gpointer extractable) {
  if (MXE_IS_TIMELINE(extractable))
    return MXE_ASSET(MXE_TIMELINE(extractable)->project);
  if (MXE_IS_URI_CLIP(extractable))
    return MXE_ASSET(MXE_URI_CLIP(extractable)->asset);
  return nullptr;
}

const GList *mxe_timeline_get_layers(MXETimeline *timeline) { return timeline->layers; }
const GList *mxe_timeline_get_tracks(MXETimeline *timeline) { return timeline->tracks; }

static gint by_priority(gconstpointer a, gconstpointer b) {
  guint pa = MXE_LAYER(const_cast<gpointer>(a))->priority, pb = MXE_LAYER(const_cast<gpointer>(b))->priority;
  return pa < pb ? -1 : pa > pb;
}

// The layer returned belongs to the timeline, whether found or new.
MXELayer *mxe_timeline_get_or_add_layer(MXETimeline *timeline, guint priority) {
  for (GList *l = timeline->layers; l; l = l->next)
    if (MXE_LAYER(l->data)->priority == priority)
      return MXE_LAYER(l->data);
  auto *layer = MXE_LAYER(g_object_new(MXE_TYPE_LAYER, nullptr));
  // Must be set before the insert, because by_priority reads it to find the place.
  layer->priority = priority;
  timeline->layers = g_list_insert_sorted(timeline->layers, layer, by_priority);
  return layer;
}

// The track is listed just when the bin accepts it, which keeps the list and the bin's contents in
// step. A new track shows nothing until the next commit.
gboolean mxe_timeline_add_track(MXETimeline *timeline, MXETrack *track) {
  if (!mrw_bin_add(MRW_BIN(timeline), MRW_ELEMENT(track)))
    return FALSE;
  timeline->tracks = g_list_append(timeline->tracks, track);
  return TRUE;
}

gboolean mxe_timeline_remove_track(MXETimeline *timeline, MXETrack *track) {
  // Keeps a track that belongs elsewhere from being taken out of this bin.
  if (!g_list_find(timeline->tracks, track))
    return FALSE;
  // The list entry goes first, since the bin may hold the last reference and the pointer would
  // then dangle.
  timeline->tracks = g_list_remove(timeline->tracks, track);
  return mrw_bin_remove(MRW_BIN(timeline), MRW_ELEMENT(track));
}

// The latest end over all layers, so gaps count: a single clip at 5 lasting 3 gives 8. An empty
// timeline gives 0. The model is read directly, so edits count before they are committed.
guint64 mxe_timeline_get_duration(MXETimeline *timeline) {
  guint64 end = 0;
  for (GList *l = timeline->layers; l; l = l->next)
    for (GList *c = MXE_LAYER(l->data)->clips; c; c = c->next)
      end = MAX(end, clip_priv(MXE_CLIP(c->data))->start + clip_priv(MXE_CLIP(c->data))->duration);
  return end;
}

// Rebuilds every track's pieces from scratch, so it can be called after any number of edits.
// Pieces come in layer order and, within a layer, in order of start.
gboolean mxe_timeline_commit(MXETimeline *timeline) {
  // The length of the whole timeline goes to each track, not the end of its own clips. With video
  // to 8 and audio to 5, both compositions are given 8.
  guint64 duration = mxe_timeline_get_duration(timeline);
  for (GList *t = timeline->tracks; t; t = t->next) {
    MXETrack *track = MXE_TRACK(t->data);
    std::vector<MxePiece> pieces;
    for (GList *l = timeline->layers; l; l = l->next)
      for (GList *c = MXE_LAYER(l->data)->clips; c; c = c->next) {
        MXEClip *clip = MXE_CLIP(c->data);
        MXEClipPrivate *priv = clip_priv(clip);
        // A clip that is not a media clip is taken for a test clip; a further kind of clip would
        // need its own case here. Test clips go into every track, with an empty media type.
        std::string source = MXE_IS_URI_CLIP(clip) ? mxe_uri_clip_get_uri(MXE_URI_CLIP(clip))
                                                   : std::string("test:") + MXE_TEST_CLIP(clip)->pattern;
        std::string media_type;
        bool wav = false;
        // A media clip shows only in tracks of a kind of stream the media has.
        if (MXE_IS_URI_CLIP(clip)) {
          MrwDiscovererInfo *info = mxe_uri_clip_asset_get_info(MXE_URI_CLIP(clip)->asset);
          // Tracks of any type other than audio look at the video streams.
          GList *streams = track->type == MXE_TRACK_TYPE_AUDIO ? mrw_discoverer_info_get_audio_streams(info)
                                                               : mrw_discoverer_info_get_video_streams(info);
          // The clip is left out of this track alone. It still counts in the timeline's duration.
          if (streams == nullptr)
            continue;
          // Where the media has several streams of the kind, the first one stands for the clip.
          g_autoptr(MrwCaps) caps = mrw_discoverer_stream_info_get_caps(MRW_DISCOVERER_STREAM_INFO(streams->data));
          g_list_free(streams);
          if (caps != nullptr && mrw_caps_get_size(caps) > 0)
            media_type = mrw_structure_get_name(mrw_caps_get_structure(caps, 0));
          // These are the caps of the media as a whole, while those above describe one stream
          // inside it. The WAVE test needs the former, as the stream's caps name the samples and
          // not the file type.
          g_autoptr(MrwCaps) top = mrw_discoverer_stream_info_get_caps(mrw_discoverer_info_get_stream_info(info));
          wav = track->type == MXE_TRACK_TYPE_AUDIO && top != nullptr && mrw_caps_get_size(top) > 0 &&
                mrw_structure_has_name(mrw_caps_get_structure(top, 0), "audio/x-wav");
        }
        // Turns a duration into an end: a clip at 2 with inpoint 1 and duration 3 becomes a piece
        // from 2 to 5 that begins at 1 in its media.
        pieces.push_back(
            {priv->start, priv->start + priv->duration, priv->inpoint, priv->priority, source, media_type, wav});
      }
    mxe_composition_set_pieces(track->composition, std::move(pieces), duration, track->type, track->mixing);
    MrwState state;
    // Decoders are added here just for a track that has left the NULL state. This follows
    // set_pieces, because the decoders are chosen from the media types the composition now shows.
    mrw_element_get_state(MRW_ELEMENT(track), &state, nullptr, 0);
    if (state > MRW_STATE_NULL)
      mxe_track_add_decoders(track);
  }
  return TRUE;
}

// Saves through the timeline's own project, so that project's encoding profiles go into the file
// as well.
gboolean mxe_timeline_save_to_uri(MXETimeline *timeline, const gchar *uri, MXEAsset *formatter_asset,
                                  gboolean overwrite, GError **error) {
  return mxe_project_save(timeline->project, timeline, uri, formatter_asset, overwrite, error);
}
