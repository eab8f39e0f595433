/* The rendering set-up of mxe-launch-1.0: the encoding profile a render uses (from --format,
 * a project's stored profiles, a clip, the input files or the output file's extension), the
 * container it goes in, and the texts that describe profiles and media. */
#include "mxe-launcher.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* ---- encoding profile and stream texts ---- */

const gchar *profile_icon(MrwEncodingProfile *profile) {
  // The results are string literals, so callers must not free them. A profile of some other type
  // gets an empty string rather than null, which lets describe_one_profile pass the icon straight
  // to a %s.
  if (MRW_IS_ENCODING_AUDIO_PROFILE(profile))
    return "♫";
  if (MRW_IS_ENCODING_VIDEO_PROFILE(profile))
    return "▶";
  if (MRW_IS_ENCODING_CONTAINER_PROFILE(profile))
    return "∋";
  return "";
}

// The result is a newly allocated string that the caller frees, which both callers do through
// g_autofree. A codec description is asked for only when the caps are fixed; caps that still hold
// ranges or lists, and fixed caps for which no description comes back, are written out in caps
// notation instead.
gchar *caps_description(MrwCaps *caps) {
  gchar *desc = mrw_caps_is_fixed(caps) ? mrw_pb_utils_get_codec_description(caps) : nullptr;
  return desc ? desc : mrw_caps_to_string(caps);
}

// Reads an integer field whether it is stored as signed or unsigned. A missing field, or one of
// another type such as a range, gives FALSE and leaves *out untouched, so callers must test the
// result before they use the number.
gboolean field_int(const MrwStructure *s, const gchar *field, gint *out) {
  const GValue *v = mrw_structure_get_value(s, field);
  if (v == nullptr)
    return FALSE;
  if (G_VALUE_HOLDS_INT(v)) {
    *out = g_value_get_int(v);
    return TRUE;
  }
  if (G_VALUE_HOLDS_UINT(v)) {
    *out = (gint)g_value_get_uint(v);
    return TRUE;
  }
  return FALSE;
}

// The video details of caps: width and height, and a frame rate "n/d" when there is one.
gboolean video_info_from_caps(MrwCaps *caps, gint *width, gint *height, gint *fps_n, gint *fps_d) {
  // Null is an expected input here: describe_one_profile passes null when a profile has neither a
  // restriction nor a fixed format. Empty caps are turned away too, because structure 0 is read
  // next.
  if (caps == nullptr || mrw_caps_get_size(caps) == 0)
    return FALSE;
  const MrwStructure *s = mrw_caps_get_structure(caps, 0);
  // On this return the frame rate outputs have not been written, and width may have been written
  // without height. The four outputs are meaningful only after TRUE.
  if (!field_int(s, "width", width) || !field_int(s, "height", height))
    return FALSE;
  *fps_n = 0;
  *fps_d = 1;
  const GValue *v = mrw_structure_get_value(s, "framerate");
  if (v != nullptr && G_VALUE_HOLDS_STRING(v))
    sscanf(g_value_get_string(v), "%d/%d", fps_n, fps_d);
  return TRUE;
}

// Prints one profile without descending into a container's children; describe_encoding_profile
// does that and picks the indent. A stream's line is built from several prints, and the newline
// comes last, after the optional details in brackets.
void describe_one_profile(MrwEncodingProfile *profile, const gchar *indent) {
  g_autoptr(MrwCaps) format = mrw_encoding_profile_get_format(profile);
  g_autofree gchar *format_text = caps_description(format);
  const gchar *name = mrw_encoding_profile_get_name(profile);
  const gchar *desc = mrw_encoding_profile_get_description(profile);
  const gchar *icon = profile_icon(profile);
  // A container has no picture size or sample rate to add, so its line is completed here, with the
  // format first and the name after the colon.
  if (MRW_IS_ENCODING_CONTAINER_PROFILE(profile)) {
    mrw_print("%s> %s %s: %s%s%s%s\n", indent, icon, format_text, name ? name : "", desc ? " (" : "", desc ? desc : "",
              desc ? ")" : "");
    return;
  }
  // The name leads when there is one and the format follows in brackets; otherwise the format
  // takes the name's place and is not repeated. A video profile named "hd", described as "HD
  // video" and with format text "H.264", gives "▶ hd: HD video (H.264)"; with neither name nor
  // description it gives "▶ H.264".
  mrw_print("%s%s %s%s%s%s%s%s", indent, icon, name ? name : format_text, desc ? ": " : "", desc ? desc : "",
            name ? " (" : "", name ? format_text : "", name ? ")" : "");
  g_autoptr(MrwCaps) restriction = mrw_encoding_profile_get_restriction(profile);
  // The restriction describes the raw media going into the encoder, so it is preferred as the
  // source of size or rate. The format stands in only when it is fixed. The pointer borrows from
  // one of the two g_autoptr variables and must not be unreferenced.
  MrwCaps *details = restriction ? restriction : (mrw_caps_is_fixed(format) ? format : nullptr);
  if (MRW_IS_ENCODING_VIDEO_PROFILE(profile)) {
    gint width, height, fps_n, fps_d;
    // The four numbers start uninitialised and are read only after the call has returned TRUE. A
    // restriction with width 1280 and height 720 but no rate prints " (1280x720)", since a
    // numerator of 0 means that no rate was found.
    if (video_info_from_caps(details, &width, &height, &fps_n, &fps_d)) {
      mrw_print(" (%dx%d", width, height);
      if (fps_n != 0)
        mrw_print("@%d/%dfps", fps_n, fps_d);
      mrw_print(")");
    }
  } else if (MRW_IS_ENCODING_AUDIO_PROFILE(profile) && details != nullptr && mrw_caps_is_fixed(details)) {
    gint channels, rate;
    const MrwStructure *s = mrw_caps_get_structure(details, 0);
    // The second field is looked up only if the first was found, and the print needs both, so
    // neither variable is read before it is set. Caps with a rate but no channel count add nothing
    // to the line.
    if (field_int(s, "channels", &channels) && field_int(s, "rate", &rate))
      mrw_print(" (%d channels @ %dhz)", channels, rate);
  }
  mrw_print("\n");
}

// Prints the profile and, for a container, one further line per direct child. The child list still
// belongs to the container, so it is walked without being freed.
void describe_encoding_profile(MrwEncodingProfile *profile) {
  g_return_if_fail(MRW_IS_ENCODING_PROFILE(profile));
  describe_one_profile(profile, "     ");
  if (MRW_IS_ENCODING_CONTAINER_PROFILE(profile))
    for (const GList *l = mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(profile)); l;
         l = l->next)
      describe_one_profile(MRW_ENCODING_PROFILE(l->data), "       - ");
}

// Appends to the text the caller passes in and calls itself for the streams of a container, so
// nested containers are flattened depth first into one line, with the parent ahead of its
// children.
void describe_stream(MrwDiscovererStreamInfo *info, std::string &out) {
  g_autoptr(MrwCaps) caps = mrw_discoverer_stream_info_get_caps(info);
  g_autofree gchar *desc = caps_description(caps);
  const gchar *icon = MRW_IS_DISCOVERER_AUDIO_INFO(info)       ? "♫"
                      : MRW_IS_DISCOVERER_VIDEO_INFO(info)     ? "▶"
                      : MRW_IS_DISCOVERER_CONTAINER_INFO(info) ? "∋"
                                                               : "";
  // The separator depends on whether anything has been written yet, which also holds across the
  // recursive calls. A Matroska file with one video and one audio stream reads like "∋Matroska,
  // ▶H.264, ♫AAC".
  out += std::string(out.empty() ? "" : ", ") + icon + desc;
  if (MRW_IS_DISCOVERER_CONTAINER_INFO(info))
    for (const GList *l = mrw_discoverer_container_info_get_streams(MRW_DISCOVERER_CONTAINER_INFO(info)); l;
         l = l->next)
      describe_stream(MRW_DISCOVERER_STREAM_INFO(l->data), out);
}

} // namespace

// The text is gathered in a std::string and then copied with g_strdup, because the string dies
// with this function; the caller owns the copy and releases it with g_free.
gchar *mxe_launcher_describe_media(MrwDiscovererInfo *info) {
  std::string out;
  describe_stream(mrw_discoverer_info_get_stream_info(info), out);
  return g_strdup(out.c_str());
}

namespace {

/* ---- rendering details ---- */

MrwEncodingProfile *profile_from_clip(MXETimeline *timeline, const gchar *name) {
  // Returns null when the timeline has no clip of that name, and profile_from_options then goes on
  // to the output file's extension.
  MXEUriClip *clip = mxe_launcher_find_uri_clip(timeline, name);
  if (clip == nullptr)
    return nullptr;
  return mrw_encoding_profile_from_discoverer(
      mxe_uri_clip_asset_get_info(MXE_URI_CLIP_ASSET(mxe_extractable_get_asset(clip))));
}

// Key of the object data in which get_smart_profile counts, on the profile object itself, how many
// clips share that profile. An object without the key reads as 0.
const gchar *instances_key = "__n_instances";

gint by_instances(gconstpointer a, gconstpointer b) {
  gint na = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(a), instances_key));
  gint nb = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), instances_key));
  return na < nb ? -1 : na > nb;
}

// Gathers the distinct profiles of the timeline's clips, counts the clips behind each, and returns
// one of them with a reference that the caller owns. Null means that no clip qualified, in which
// case profile_from_options falls back on the output file's extension.
MrwEncodingProfile *get_smart_profile(MXETimeline *timeline, MXELauncherParsedOptions *opts) {
  if (opts->profile_from != nullptr)
    return profile_from_clip(timeline, opts->profile_from);
  // The number of video and audio tracks is the least number of such streams a clip's file must
  // have. With one track of each kind, a file holding only sound is passed over, while one with
  // two audio streams and a video stream is accepted.
  guint n_video = 0, n_audio = 0;
  for (const GList *t = mxe_timeline_get_tracks(timeline); t; t = t->next) {
    MXETrackType type = mxe_track_get_track_type(MXE_TRACK(t->data));
    n_video += type == MXE_TRACK_TYPE_VIDEO;
    n_audio += type == MXE_TRACK_TYPE_AUDIO;
  }
  GList *candidates = nullptr;
  for (const GList *l = mxe_timeline_get_layers(timeline); l; l = l->next)
    for (const GList *c = mxe_layer_get_clips(MXE_LAYER(l->data)); c; c = c->next) {
      // Clips that are not backed by a media file, such as titles or test sources, have no
      // discovered streams to copy a profile from.
      if (!MXE_IS_URI_CLIP(c->data))
        continue;
      MXEAsset *asset = mxe_extractable_get_asset(c->data);
      if (!MXE_IS_URI_CLIP_ASSET(asset))
        continue;
      MrwDiscovererInfo *info = mxe_uri_clip_asset_get_info(MXE_URI_CLIP_ASSET(asset));
      GList *audio = mrw_discoverer_info_get_audio_streams(info), *video = mrw_discoverer_info_get_video_streams(info);
      gboolean enough = g_list_length(audio) >= n_audio && g_list_length(video) >= n_video;
      g_list_free(audio);
      g_list_free(video);
      if (!enough)
        continue;
      MrwEncodingProfile *profile = mrw_encoding_profile_from_discoverer(info);
      if (profile == nullptr)
        continue;
      GList *same = nullptr;
      for (GList *k = candidates; k && !same; k = k->next)
        if (mrw_encoding_profile_is_equal(MRW_ENCODING_PROFILE(k->data), profile))
          same = k;
      // An equal profile is already in the list, so the new one is dropped and the count goes to
      // the listed object. The list thus holds one reference to each distinct profile.
      if (same != nullptr) {
        g_object_unref(profile);
        profile = MRW_ENCODING_PROFILE(same->data);
      } else {
        candidates = g_list_prepend(candidates, profile);
      }
      gint n = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(profile), instances_key));
      // The count is stored as a pointer-sized integer, so it needs no memory of its own. The
      // first clip with a profile takes it from 0 to 1.
      g_object_set_data(G_OBJECT(profile), instances_key, GINT_TO_POINTER(n + 1));
    }
  if (candidates == nullptr)
    return nullptr;
  candidates = g_list_sort(candidates, by_instances); // a merge sort: stable
  // The extra reference must be taken before the list is freed, as that drops the list's reference
  // to each candidate, the chosen one included.
  MrwEncodingProfile *chosen = MRW_ENCODING_PROFILE(g_object_ref(candidates->data));
  g_list_free_full(candidates, g_object_unref);
  return chosen;
}

// Signal handler for elements added anywhere below the pipeline, connected only for a smart
// render. It must cope with elements that did not come from a factory, and it leaves those not
// made by "x264enc" alone. With bframes at 0 the encoder puts out no B-frames, so pictures leave
// it in display order.
void disable_bframes(MrwBin *, MrwElement *element, gpointer) {
  MrwElementFactory *factory = mrw_element_get_factory(element);
  if (factory && !g_strcmp0(mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory)), "x264enc"))
    g_object_set(element, "b-adapt", FALSE, "b-pyramid", FALSE, "bframes", 0, nullptr);
}

// The project's stored profile that --encoding-profile names, or its first one.
MrwEncodingProfile *stored_profile(const GList *stored, const gchar *name) {
  // The list must not be empty, which the caller checks. This first profile stays the answer when
  // no name is given or none matches. The loop does not stop at a match, so among profiles with
  // the same name the last one wins.
  MrwEncodingProfile *profile = MRW_ENCODING_PROFILE(stored->data);
  if (name != nullptr)
    for (const GList *l = stored; l; l = l->next)
      if (!g_strcmp0(mrw_encoding_profile_get_name(MRW_ENCODING_PROFILE(l->data)), name))
        profile = MRW_ENCODING_PROFILE(l->data);
  // The list keeps its own reference; the added one makes the result the caller's, in line with
  // new_profile, so both can end in the same g_autoptr.
  return MRW_ENCODING_PROFILE(g_object_ref(profile));
}

// The profile of --format, of the clip --profile-from names or of the input files for a smart
// render, else of the output file's extension, else theora and vorbis in ogg; NULL (told) when
// none reads. from_inputs says whether it came from the input files.
MrwEncodingProfile *profile_from_options(MXETimeline *timeline, MXELauncherParsedOptions *opts, gboolean *from_inputs) {
  MrwEncodingProfile *profile = nullptr;
  // A format given by the user is final: if it does not parse, the function fails here instead of
  // trying the extension. Past this chain, a null profile therefore means that no format was
  // given.
  if (opts->format != nullptr) {
    profile = mrw_encoding_profile_from_string(opts->format);
    if (profile == nullptr) {
      mxe_launcher_error("Invalid format specified: %s", opts->format);
      return nullptr;
    }
  } else if (opts->profile_from != nullptr) {
    profile = profile_from_clip(timeline, opts->profile_from);
    *from_inputs = TRUE;
  } else if (opts->smartrender && (profile = get_smart_profile(timeline, opts)) != nullptr) {
    *from_inputs = TRUE;
  }
  if (profile == nullptr) {
    const gchar *dot = strrchr(opts->outputuri, '.');
    // A dot in first place does not count as the start of an extension. For "out.webm" the text
    // passed on is "webm"; for "out" or ".webm" this step is skipped.
    if (dot != nullptr && dot != opts->outputuri) {
      g_free(opts->format);
      // The parsed text is also kept in opts->format, which owns its string: it must come from
      // GLib's allocator, and the old one is freed before it is replaced.
      opts->format = g_strdup(dot + 1);
      profile = mrw_encoding_profile_from_string(opts->format);
    }
  }
  if (profile == nullptr) {
    mxe_launcher_warning("No format specified and couldn't find one from output file extension, falling back to "
                         "theora+vorbis in ogg.");
    // By now opts->format may hold an extension that did not parse, such as "xyz" from "out.xyz",
    // so it is freed before the fallback takes its place.
    g_free(opts->format);
    opts->format = g_strdup("application/ogg:video/x-theora:audio/x-vorbis");
    profile = mrw_encoding_profile_from_string(opts->format);
    if (profile == nullptr)
      mxe_launcher_error("Could not find any encoding format for %s\n", opts->format);
  }
  return profile;
}

// The profile (taken) inside the container of --container-profile: the profile itself, or a
// container profile's streams; NULL (told) when the text is no empty container profile.
MrwEncodingProfile *wrap_in_container(MrwEncodingProfile *profile, const gchar *container_text) {
  // This function consumes the profile passed to it on success and on failure alike, so the caller
  // may use only what is returned.
  MrwEncodingProfile *container = mrw_encoding_profile_from_string(container_text);
  gboolean usable = FALSE;
  if (container == nullptr)
    mxe_launcher_error("Failed to parse container profile %s", container_text);
  else if (!MRW_IS_ENCODING_CONTAINER_PROFILE(container))
    mxe_launcher_error("Top level profile should be container profile");
  else if (mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(container)) != nullptr)
    mxe_launcher_error("--container-profile cannot contain children profiles");
  else
    usable = TRUE;
  if (!usable) {
    // The container is null when the text did not parse, which g_clear_object accepts. The profile
    // is released here because the caller overwrites its own pointer with the null result.
    g_clear_object(&container);
    g_object_unref(profile);
    return nullptr;
  }
  auto *wrap = MRW_ENCODING_CONTAINER_PROFILE(container);
  // A container is not put inside another one; its streams move to the new container instead.
  // Adding a profile hands over a reference, so each child gets an extra one first, and the old
  // container can then be released together with its own references.
  if (MRW_IS_ENCODING_CONTAINER_PROFILE(profile)) {
    for (const GList *l = mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(profile)); l;
         l = l->next)
      mrw_encoding_container_profile_add_profile(wrap, MRW_ENCODING_PROFILE(g_object_ref(l->data)));
    g_object_unref(profile);
  } else {
    // Here the caller's reference itself passes to the container, so the profile is not
    // unreferenced.
    mrw_encoding_container_profile_add_profile(wrap, profile);
  }
  return container;
}

void print_encoding_details(MrwEncodingProfile *profile, const gchar *outputuri, gboolean from_inputs) {
  mrw_print("\nEncoding details:\n");
  mrw_print("================\n");
  mrw_print("  -> Output file: %s\n", outputuri);
  mrw_print("  -> Profile:%s\n", from_inputs ? " (selected from input files format for efficient smart rendering" : "");
  describe_encoding_profile(profile);
  mrw_print("\n");
}

// A profile chosen from the options, told and kept in the project; NULL (told) when none is had.
MrwEncodingProfile *new_profile(MXETimeline *timeline, MXEProject *project, MXELauncherParsedOptions *opts) {
  gboolean from_inputs = FALSE;
  MrwEncodingProfile *profile = profile_from_options(timeline, opts, &from_inputs);
  if (profile == nullptr)
    return nullptr;
  // The assignment inside the condition replaces the profile by its container. The old pointer
  // must not be used after this line, since wrap_in_container has consumed it.
  if (opts->container_profile != nullptr && (profile = wrap_in_container(profile, opts->container_profile)) == nullptr)
    return nullptr;
  print_encoding_details(profile, opts->outputuri, from_inputs);
  if (project != nullptr)
    mxe_project_add_encoding_profile(project, profile);
  return profile;
}

} // namespace

gboolean mxe_launcher_set_rendering_details(MXEPipeline *pipeline, MXETimeline *timeline,
                                            MXELauncherParsedOptions *opts) {
  MXEPipelineFlags mode = mxe_pipeline_get_mode(pipeline);
  // A pipeline already in either render mode keeps its settings, and the options are not looked
  // at. This makes a second call harmless.
  if (mode & (MXE_PIPELINE_MODE_RENDER | MXE_PIPELINE_MODE_SMART_RENDER)) {
    MRW_LOG_AT(MRW_LEVEL_INFO, nullptr, "Rendering settings already set");
    return TRUE;
  }
  // Without an output the pipeline only plays. The code below, including the extension search in
  // profile_from_options, relies on outputuri not being null.
  if (opts->outputuri == nullptr)
    return mxe_pipeline_set_mode(pipeline, MXE_PIPELINE_MODE_PREVIEW);
  MXEProject *project = MXE_PROJECT(mxe_extractable_get_asset(timeline));
  const GList *stored = project ? mxe_project_list_encoding_profiles(project) : nullptr;
  // A --format on the command line overrides the project's stored profiles. Without it, a project
  // that has stored profiles uses one of them, and the choice by clip, input files or extension in
  // new_profile is not made. Both branches return a reference that g_autoptr drops on leaving.
  g_autoptr(MrwEncodingProfile) profile = opts->format == nullptr && stored != nullptr
                                              ? stored_profile(stored, opts->encoding_profile)
                                              : new_profile(timeline, project, opts);
  if (profile == nullptr)
    return FALSE;
  g_autofree gchar *uri = mxe_launcher_ensure_uri(opts->outputuri);
  if (uri == nullptr)
    mxe_launcher_fatal("couldn't create uri for '%s", opts->outputuri);
  // Connected before the render mode is set, so that encoders added to the pipeline from then on
  // pass through disable_bframes.
  if (opts->smartrender)
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(disable_bframes), nullptr);
  // The mode is changed only if the render settings were accepted; a failure of either step gives
  // FALSE.
  return mxe_pipeline_set_render_settings(pipeline, uri, profile) &&
         mxe_pipeline_set_mode(pipeline, opts->smartrender ? MXE_PIPELINE_MODE_SMART_RENDER : MXE_PIPELINE_MODE_RENDER);
}
