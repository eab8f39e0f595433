/* Internals shared by the stand-in editing library's sources. */
#pragma once

#include "mxe/mxe.h"

#include <mrw/pbutils/wav.h>

#include <string>
#include <vector>

/* What a track shows over one clip's stretch of the timeline. */
struct MxePiece {
  guint64 start;
  guint64 end;
  guint64 inpoint;
  guint priority;
  std::string source;     // the asset's id, or "test:<pattern>"
  std::string media_type; // of the media's stream that the track shows; empty for test patterns
  bool wav = false;       // the media is a WAVE file whose samples an audio track can play
};

/* ---- real audio (audio.cpp) ---- */

/* The samples of a track's WAVE clips (other clips are silence), in one format. */
struct MxePcmMix;
/* The format of a track's samples: the first WAVE clip's, with what the profile's caps fix. */
MrwPcmFormat mxe_pcm_track_format(const std::vector<MxePiece> &pieces, const MrwCaps *format_caps,
                                  const MrwCaps *restriction);
/* Opens the clips' files; NULL with an error when one cannot be read as a WAVE file. */
MxePcmMix *mxe_pcm_mix_new(const std::vector<MxePiece> &pieces, const MrwPcmFormat &format, gboolean mixing,
                           GError **error);
void mxe_pcm_mix_free(MxePcmMix *mix);
const MrwPcmFormat *mxe_pcm_mix_get_format(MxePcmMix *mix);
/* Frames [first, first + count) of the track, layers mixed (or the top one heard) and gaps
 * silent, as a buffer of the given times. */
GBytes *mxe_pcm_mix_render(MxePcmMix *mix, guint64 first, guint count, guint64 pts, guint64 duration, GError **error);
/* A sink that writes the samples it gets into a WAVE file of that format. */
#define MXE_TYPE_WAV_SINK (mxe_wav_sink_get_type())
G_DECLARE_FINAL_TYPE(MXEWavSink, mxe_wav_sink, MXE, WAV_SINK, MrwElement)
MrwElement *mxe_wav_sink_new(const gchar *location, const MrwPcmFormat *format);

/* The composition element of a track: the track's source, set from the committed clips. */
#define MXE_TYPE_COMPOSITION (mxe_composition_get_type())
G_DECLARE_FINAL_TYPE(MXEComposition, mxe_composition, MXE, COMPOSITION, MrwElement)
void mxe_composition_set_pieces(MXEComposition *comp, std::vector<MxePiece> pieces, guint64 duration, MXETrackType type,
                                gboolean mixing);
/* Paced to the clock (preview) or as fast as it goes (render). */
void mxe_composition_set_paced(MXEComposition *comp, gboolean paced);
/* The track's stream as PCM samples of its WAVE clips instead of records, in the format given
 * (NULL: the first clip's); its buffers carry running times for sinks that keep time. Takes
 * effect when the pipeline next goes to PAUSED. */
void mxe_composition_set_pcm(MXEComposition *comp, gboolean pcm, const MrwPcmFormat *format);
/* Whether a WAVE clip shows in the track. */
gboolean mxe_composition_shows_pcm(MXEComposition *comp);
/* The format its samples take with the profile's caps (see mxe_pcm_track_format). */
MrwPcmFormat mxe_composition_pcm_format(MXEComposition *comp, const MrwCaps *format_caps, const MrwCaps *restriction);
guint64 mxe_composition_get_position(MXEComposition *comp);
gboolean mxe_composition_is_done(MXEComposition *comp);
void mxe_composition_seek(MXEComposition *comp, guint64 position, gdouble rate);
void mxe_composition_set_rate(MXEComposition *comp, gdouble rate);

MXEComposition *mxe_track_get_composition(MXETrack *track);
MXETimeline *mxe_timeline_new_for_project(MXEProject *project);
MXELayer *mxe_timeline_get_or_add_layer(MXETimeline *timeline, guint priority);
/* The layer takes the clip; the start of a clip with no start is the end of the layer. */
void mxe_layer_add_clip(MXELayer *layer, MXEClip *clip, gboolean has_start);
gboolean mxe_layer_remove_clip(MXELayer *layer, MXEClip *clip);
MXEClip *mxe_uri_clip_new(MXEUriClipAsset *asset);
MXEClip *mxe_test_clip_new(const gchar *pattern);
const gchar *mxe_test_clip_get_pattern(MXETestClip *clip);
void mxe_clip_set(MXEClip *clip, const gchar *name, gint64 start, gint64 inpoint, gint64 duration);
void mxe_clip_set_layer_priority(MXEClip *clip, guint priority);

/* Builds the tracks, layers and clips of a description (without "mxe:") into the timeline;
 * assets that cannot be loaded are skipped and returned in asset_errors. */
gboolean mxe_description_load(MXETimeline *timeline, const gchar *description, GList **asset_errors, GError **error);
/* Seconds as the description writes them ("1.5", "0"). */
std::string mxe_time_text(guint64 t);

/* Adds to the track, once per media type its composition shows, the decoder of highest rank for
 * it; as with real media, decoders come when the pipeline starts, or at a commit while it runs. */
void mxe_track_add_decoders(MXETrack *track);

/* Elements of the editing library: compositions, the render multiplexer and preview sinks. */
gboolean mxe_register_elements(void);
