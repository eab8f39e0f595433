/* The timeline pipeline and the elements it is made of: a composition per track that turns the
 * committed clips into a stream of records, preview sinks, and the multiplexer that writes a
 * rendered stand-in media file. */
#include "private.h"

#include <algorithm>
#include <cstring>

namespace {

// Every record stands for this much of the timeline.
const guint64 frame_length = 40 * G_GUINT64_CONSTANT(1000000);

const MrwStaticPadTemplate any_src = {"src", MRW_PAD_SRC, MRW_PAD_ALWAYS, "ANY"};
const MrwStaticPadTemplate any_sink = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS, "ANY"};
const MrwStaticPadTemplate request_sink = {"sink_%u", MRW_PAD_SINK, MRW_PAD_REQUEST, "ANY"};

// The monotonic clock counts in microseconds and does not jump when the system time is set, so
// differences between two calls are true elapsed time.
gint64 now_ns() { return g_get_monotonic_time() * 1000; }

} // namespace

/* ---- composition ---- */

struct _MXEComposition {
  MrwElement parent_instance;
  // Guards the mutable state below, which the pulling thread shares with the control functions.
  // GMutex is not recursive, so code that holds it must not call the mxe_composition_ functions
  // that take it themselves.
  GMutex lock;
  // Held by pointer because GObject hands out zeroed memory and runs no C++ constructors; init
  // creates the vector and finalize deletes it.
  std::vector<MxePiece> *pieces;
  guint64 duration;
  MXETrackType type;
  gboolean mixing;
  gboolean paced;
  gboolean drop_tags;
  guint64 position; // start of the next record
  gdouble rate;
  gint64 wall_base; // when pos_base was due; -1 until the next record restarts the clock
  // Stream time that falls due at wall_base. The two are set together: a stream time t is due at
  // wall_base + (t - pos_base) / rate.
  guint64 pos_base;
  // A rate change counts here as well. A thread asleep in wait_due compares the value after each
  // nap to learn that its target may be out of date.
  guint generation; // changes with every seek
  // Set when a pull finds nothing left to hand out; mxe_composition_get_position then stops
  // reading the clock and reports position itself.
  gboolean done;
  gboolean pcm; // samples of WAVE clips instead of records
  gboolean pcm_format_set;
  MrwPcmFormat pcm_format;
  // Besides holding the samples this is the switch for getrange: while it is set, pulls return
  // samples, otherwise text records.
  MxePcmMix *mix; // open from PAUSED to READY in PCM mode
  // Counted in sample frames of the mix's format. In PCM mode this drives the stream, and position
  // is derived from it after each block.
  guint64 next_frame;
  // A seek moves next_frame but leaves this alone, so the times on the blocks keep rising across a
  // seek. Going from READY to PAUSED sets it back to zero.
  guint64 running; // running time of the samples handed out so far
};

G_DEFINE_TYPE(MXEComposition, mxe_composition, MRW_TYPE_ELEMENT)

enum { COMP_PROP_0, COMP_PROP_DROP_TAGS };

static void mxe_composition_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  if (id == COMP_PROP_DROP_TAGS)
    MXE_COMPOSITION(obj)->drop_tags = g_value_get_boolean(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}
static void mxe_composition_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  if (id == COMP_PROP_DROP_TAGS)
    g_value_set_boolean(value, MXE_COMPOSITION(obj)->drop_tags);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

// Names what the track shows at time t, as source@time entries joined by "+", or "gap" where
// nothing lies. Pieces cover start up to but not including end, so two that touch do not both show
// at the seam. A piece starting at 2 s with inpoint 5 s gives 6 s for t = 3 s. The caller holds
// the lock, since the pieces are read in place.
static std::string record_sources(MXEComposition *c, guint64 t) {
  const MxePiece *shown[64];
  size_t n = 0;
  // Once 64 pieces are found, further ones are left out in list order, before priorities are
  // looked at.
  for (const MxePiece &p : *c->pieces)
    if (p.start <= t && t < p.end && n < G_N_ELEMENTS(shown))
      shown[n++] = &p;
  // The lowest priority number is the top layer and comes first, which is what the cut to one
  // entry below relies on. std::sort is not stable, so pieces of equal priority have no promised
  // order.
  std::sort(shown, shown + n, [](const MxePiece *a, const MxePiece *b) { return a->priority < b->priority; });
  if (n == 0)
    return "gap";
  // Without mixing the top layer hides the ones below it.
  if (!c->mixing)
    n = 1;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i)
      out += "+";
    out += shown[i]->source + "@" + mxe_time_text(shown[i]->inpoint + (t - shown[i]->start));
  }
  return out;
}

// Waits until stream time t is due on the clock; FALSE when a seek moved the stream meanwhile.
static gboolean wait_due(MXEComposition *c, guint64 t) {
  // Called with the lock held and returns with it held in both cases, though it is released during
  // each nap. Anything read from the composition before the call may therefore be stale after a
  // FALSE.
  guint generation = c->generation;
  for (;;) {
    // Tested on every pass, not just once, because a state change can reset wall_base during a nap
    // without touching generation. The clock is then anchored to t, which makes t due at once.
    if (c->wall_base < 0) {
      c->wall_base = now_ns();
      c->pos_base = t;
    }
    // With pos_base 0 and rate 2, the record at 40 ms is due 20 ms after wall_base. The
    // subtraction is signed because a rate change can move pos_base past t; the result then lies
    // in the past and the record goes out at once.
    gint64 due = c->wall_base + (gint64)((gdouble)((gint64)t - (gint64)c->pos_base) / c->rate);
    gint64 left = due - now_ns();
    if (left <= 0)
      return TRUE;
    // Seeks, position queries and state changes need the lock while the stream waits. A nap lasts
    // 10 ms at most, so they take effect on the stream soon even when the next record is far off.
    g_mutex_unlock(&c->lock);
    g_usleep(MIN(left / 1000, 10000));
    g_mutex_lock(&c->lock);
    if (c->generation != generation)
      return FALSE;
  }
}

// Whole seconds and the remainder are converted apart, because frames times a thousand million
// would overflow 64 bits after about 18.4 thousand million frames. At 44100 Hz, 66150 frames give
// 1 s plus 22050 * 1000000000 / 44100 ns, so 1.5 s. The result is rounded down.
static guint64 frames_to_time(const MrwPcmFormat *f, guint64 frames) {
  const guint64 second = G_GUINT64_CONSTANT(1000000000);
  return frames / f->rate * second + frames % f->rate * second / f->rate;
}

// Blocks of 40 ms of samples; their times run on at the playing rate.
static MrwFlowReturn composition_pcm_getrange(MXEComposition *c, GBytes **out) {
  g_mutex_lock(&c->lock);
  const MrwPcmFormat *f = mxe_pcm_mix_get_format(c->mix);
  // The end is measured in frames of the mix's format, so that the last block stops exactly on a
  // frame.
  guint64 total = mrw_pcm_frames_for_time(f, c->duration), first = c->next_frame;
  if (first >= total) {
    c->done = TRUE;
    g_mutex_unlock(&c->lock);
    *out = g_bytes_new(nullptr, 0);
    return MRW_FLOW_EOS;
  }
  // At 44100 Hz a block holds 1764 frames. The lower bound of 1 keeps the stream moving for rates
  // below 25 Hz, where the division gives zero, and the last block shrinks to what is left.
  guint count = (guint)MIN((guint64)MAX(f->rate / 25, 1u), total - first);
  guint64 pts = c->running;
  // The length is the difference of two absolute times rather than the converted count, so
  // rounding does not add up over many blocks. Dividing by the rate gives the time the block takes
  // to play: 40 ms of samples last 20 ms at rate 2.
  guint64 length = (guint64)((gdouble)(frames_to_time(f, first + count) - frames_to_time(f, first)) / c->rate);
  // The counters move on before the lock is released and the samples are rendered. A seek that
  // arrives during rendering then sets them last and is not overwritten.
  c->running += length;
  c->next_frame = first + count;
  c->position = frames_to_time(f, c->next_frame);
  g_mutex_unlock(&c->lock);
  GError *error = nullptr;
  *out = mxe_pcm_mix_render(c->mix, first, count, pts, length, &error);
  if (*out != nullptr)
    return MRW_FLOW_OK;
  // A failed render also goes out as an error message on the element, since the flow return alone
  // carries no text.
  mrw_element_post_error(MRW_ELEMENT(c), MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_READ, nullptr, "%s", error->message);
  g_error_free(error);
  return MRW_FLOW_ERROR;
}

// Hands out the next piece of the stream each time it is pulled. The offset and size asked for are
// ignored, as the composition keeps its own place in position or next_frame. The end is reported
// as EOS with an empty buffer, so the caller has bytes to release there too.
static MrwFlowReturn composition_getrange(MrwPad *, MrwObject *parent, guint64, guint, GBytes **out) {
  MXEComposition *c = MXE_COMPOSITION(parent);
  if (c->mix != nullptr)
    return composition_pcm_getrange(c, out);
  g_mutex_lock(&c->lock);
  for (;;) {
    guint64 t = c->position;
    // A FALSE means position may have moved, so t is read afresh instead of sending a record from
    // before the seek. The end is waited for as well: with a duration of 100 ms the records start
    // at 0, 40 and 80 ms, and EOS comes when 100 ms is due, not right after the last record.
    if (c->paced && !wait_due(c, MIN(t, c->duration)))
      continue;
    if (t >= c->duration) {
      c->done = TRUE;
      g_mutex_unlock(&c->lock);
      *out = g_bytes_new(nullptr, 0);
      return MRW_FLOW_EOS;
    }
    // The last record covers what is left, such as 20 ms of a 100 ms timeline, so the lengths add
    // up to the duration.
    guint64 length = MIN(frame_length, c->duration - t);
    // One line of track type, start, length and sources, with times in nanoseconds. The render
    // multiplexer cuts at the first space, so the type must stay the first field and be free of
    // spaces.
    g_autofree gchar *record = g_strdup_printf("%s %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %s\n",
                                               mxe_track_type_name(c->type), t, length, record_sources(c, t).c_str());
    // The lock has been held since t was found due, so no seek can slip in between and be undone
    // by this step.
    c->position = t + length;
    g_mutex_unlock(&c->lock);
    *out = g_bytes_new(record, strlen(record));
    return MRW_FLOW_OK;
  }
}

// Prepares the stream before the parent class handles the transition, so that the mix and the
// counters are in place when pulling begins.
static MrwStateChangeReturn mxe_composition_change_state(MrwElement *e, MrwStateChange transition) {
  MXEComposition *c = MXE_COMPOSITION(e);
  g_mutex_lock(&c->lock);
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_READY)
    g_clear_pointer(&c->mix, mxe_pcm_mix_free);
  if (transition == MRW_STATE_CHANGE_READY_TO_PAUSED && c->pcm) {
    // A format given through mxe_composition_set_pcm wins; without one it is worked out from the
    // pieces themselves.
    MrwPcmFormat format = c->pcm_format_set ? c->pcm_format : mxe_pcm_track_format(*c->pieces, nullptr, nullptr);
    GError *error = nullptr;
    c->mix = mxe_pcm_mix_new(*c->pieces, format, c->mixing, &error);
    if (c->mix == nullptr) {
      // The lock goes before the error is posted, because a handler that asks this composition for
      // its position would otherwise block on it.
      g_mutex_unlock(&c->lock);
      mrw_element_post_error(e, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_OPEN_READ, nullptr, "%s", error->message);
      g_error_free(error);
      return MRW_STATE_CHANGE_FAILURE;
    }
  }
  if (transition == MRW_STATE_CHANGE_READY_TO_PAUSED) {
    c->position = 0;
    c->next_frame = 0;
    c->running = 0;
    c->done = FALSE;
    c->wall_base = -1;
  } else if (transition == MRW_STATE_CHANGE_PAUSED_TO_PLAYING || transition == MRW_STATE_CHANGE_PLAYING_TO_PAUSED) {
    c->wall_base = -1; // the clock starts again where the stream stands
  }
  g_mutex_unlock(&c->lock);
  return MRW_ELEMENT_CLASS(mxe_composition_parent_class)->change_state(e, transition);
}

// The mix is released here too, for a composition that is dropped without having gone back to
// READY.
static void mxe_composition_finalize(GObject *obj) {
  MXEComposition *c = MXE_COMPOSITION(obj);
  g_clear_pointer(&c->mix, mxe_pcm_mix_free);
  delete c->pieces;
  g_mutex_clear(&c->lock);
  G_OBJECT_CLASS(mxe_composition_parent_class)->finalize(obj);
}

static void mxe_composition_class_init(MXECompositionClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mxe_composition_set_property;
  oc->get_property = mxe_composition_get_property;
  oc->finalize = mxe_composition_finalize;
  g_object_class_install_property(
      oc, COMP_PROP_DROP_TAGS,
      g_param_spec_boolean("drop-tags", "Drop tags", "Whether the tags of the sources are dropped", TRUE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mxe_composition_change_state;
  mrw_element_class_set_metadata(ec, "Composition", "Source/Composition", "Plays the clips of a track in order",
                                 "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_src);
}

static void mxe_composition_init(MXEComposition *c) {
  g_mutex_init(&c->lock);
  c->pieces = new std::vector<MxePiece>;
  c->rate = 1.0;
  c->wall_base = -1;
  c->mixing = TRUE;
  c->drop_tags = TRUE;
  mrw_element_set_flags(MRW_ELEMENT(c), MRW_ELEMENT_FLAG_SOURCE);
  MrwPad *pad = mrw_pad_new_from_static_template(&any_src, "src");
  // The pad is pulled from: each call of this function yields one record or one block, and the
  // pacing happens inside the call.
  mrw_pad_set_getrange_function(pad, composition_getrange);
  mrw_element_add_pad(MRW_ELEMENT(c), pad);
}

// Replaces what the track plays, also while it plays. Position and clock stay as they are, so the
// next record is made from the new pieces at the old place; if the new duration ends before that
// place, the next pull returns EOS.
void mxe_composition_set_pieces(MXEComposition *c, std::vector<MxePiece> pieces, guint64 duration, MXETrackType type,
                                gboolean mixing) {
  g_mutex_lock(&c->lock);
  *c->pieces = std::move(pieces);
  c->duration = duration;
  c->type = type;
  c->mixing = mixing;
  g_mutex_unlock(&c->lock);
}

void mxe_composition_set_paced(MXEComposition *c, gboolean paced) {
  g_mutex_lock(&c->lock);
  c->paced = paced;
  g_mutex_unlock(&c->lock);
}

// Takes effect at the next change from READY to PAUSED, where the mix is opened, so it has to be
// called before that. A null format leaves the choice to the pieces.
void mxe_composition_set_pcm(MXEComposition *c, gboolean pcm, const MrwPcmFormat *format) {
  g_mutex_lock(&c->lock);
  c->pcm = pcm;
  c->pcm_format_set = format != nullptr;
  if (format != nullptr)
    c->pcm_format = *format;
  g_mutex_unlock(&c->lock);
}

gboolean mxe_composition_shows_pcm(MXEComposition *c) {
  g_mutex_lock(&c->lock);
  gboolean found = FALSE;
  for (const MxePiece &p : *c->pieces)
    found = found || p.wav;
  g_mutex_unlock(&c->lock);
  return found;
}

MrwPcmFormat mxe_composition_pcm_format(MXEComposition *c, const MrwCaps *format_caps, const MrwCaps *restriction) {
  g_mutex_lock(&c->lock);
  MrwPcmFormat format = mxe_pcm_track_format(*c->pieces, format_caps, restriction);
  g_mutex_unlock(&c->lock);
  return format;
}

guint64 mxe_composition_get_position(MXEComposition *c) {
  g_mutex_lock(&c->lock);
  // This is the start of the next record and so runs ahead of what is being shown. When paced, the
  // clock gives the finer answer: 15 ms after the record at 0 went out, position says 40 ms and
  // the result is 15 ms. Taking the smaller value keeps the clock from running past what was
  // handed out.
  guint64 pos = c->position;
  if (c->paced && c->wall_base >= 0 && !c->done) {
    gint64 elapsed = (gint64)((gdouble)(now_ns() - c->wall_base) * c->rate);
    pos = MIN(pos, c->pos_base + (guint64)MAX(elapsed, 0));
  }
  pos = MIN(pos, c->duration);
  g_mutex_unlock(&c->lock);
  return pos;
}

gboolean mxe_composition_is_done(MXEComposition *c) {
  g_mutex_lock(&c->lock);
  gboolean done = c->done;
  g_mutex_unlock(&c->lock);
  return done;
}

// Moves the stream to a new place and rate. Clearing wall_base makes the next record due at once,
// and the new generation turns away a thread that still waits for a record of the old place.
void mxe_composition_seek(MXEComposition *c, guint64 position, gdouble rate) {
  g_mutex_lock(&c->lock);
  // Clamped first, since next_frame is worked out from the clamped value; a seek past the end
  // lands on the end and the next pull returns EOS.
  c->position = MIN(position, c->duration);
  if (c->mix != nullptr)
    c->next_frame = mrw_pcm_frames_for_time(mxe_pcm_mix_get_format(c->mix), c->position);
  c->rate = rate;
  c->wall_base = -1;
  c->generation++;
  g_mutex_unlock(&c->lock);
}

// Changes the speed without moving the stream, where a seek would restart the clock at the next
// record.
void mxe_composition_set_rate(MXEComposition *c, gdouble rate) {
  g_mutex_lock(&c->lock);
  // The clock goes on from where the stream stands now, at the new speed.
  if (c->wall_base >= 0) {
    gint64 now = now_ns();
    // The time played so far is booked at the old rate, so this must come before rate is
    // overwritten. After 2 s at rate 1, pos_base moves on by 2 s and the new rate counts from
    // there; otherwise those 2 s would be reckoned at the new rate and the position would jump.
    c->pos_base += (guint64)MAX((gint64)((gdouble)(now - c->wall_base) * c->rate), (gint64)0);
    c->wall_base = now;
  }
  c->rate = rate;
  c->generation++;
  g_mutex_unlock(&c->lock);
}

/* ---- preview sinks ---- */

#define MXE_TYPE_PREVIEW_SINK (mxe_preview_sink_get_type())
G_DECLARE_DERIVABLE_TYPE(MXEPreviewSink, mxe_preview_sink, MXE, PREVIEW_SINK, MrwElement)
struct _MXEPreviewSinkClass {
  MrwElementClass parent_class;
};
typedef struct {
  gint rendered;
} MXEPreviewSinkPrivate;
G_DEFINE_TYPE_WITH_PRIVATE(MXEPreviewSink, mxe_preview_sink, MRW_TYPE_ELEMENT)

static MrwFlowReturn preview_sink_chain(MrwPad *, MrwObject *parent, GBytes *buffer) {
  // Nothing on this machine shows pictures or plays sound: what comes is counted and dropped,
  // samples when their time comes on the pipeline's clock.
  guint64 pts = 0;
  // Text records carry no time here and pass at once, as the composition has already paced them.
  // Sample blocks are stamped with their running time and are held back until the clock reaches
  // it; when that wait is broken off, the stream ends with EOS.
  if (mrw_buffer_get_times(buffer, &pts, nullptr) && pts != MRW_CLOCK_TIME_NONE &&
      !mrw_element_wait_running_time(MRW_ELEMENT(parent), pts))
    return MRW_FLOW_EOS;
  auto *priv = static_cast<MXEPreviewSinkPrivate *>(mxe_preview_sink_get_instance_private(MXE_PREVIEW_SINK(parent)));
  priv->rendered++;
  return MRW_FLOW_OK;
}
static void mxe_preview_sink_class_init(MXEPreviewSinkClass *klass) {
  mrw_element_class_add_static_pad_template(MRW_ELEMENT_CLASS(klass), &any_sink);
}
static void mxe_preview_sink_init(MXEPreviewSink *self) {
  mrw_element_set_flags(MRW_ELEMENT(self), MRW_ELEMENT_FLAG_SINK);
  MrwPad *pad = mrw_pad_new_from_static_template(&any_sink, "sink");
  mrw_pad_set_chain_function(pad, preview_sink_chain);
  mrw_element_add_pad(MRW_ELEMENT(self), pad);
}

// Makes a named subclass that differs from the base in its description and flags alone. GObject
// runs the base's instance init first, so the sink pad and its chain function are already there
// when the subclass sets its flags.
#define DEFINE_PREVIEW_SINK(TypeName, type_name, long_name, klass_text, flags)                                         \
  typedef struct {                                                                                                     \
    MXEPreviewSink parent_instance;                                                                                    \
  } TypeName;                                                                                                          \
  typedef struct {                                                                                                     \
    MXEPreviewSinkClass parent_class;                                                                                  \
  } TypeName##Class;                                                                                                   \
  G_DEFINE_TYPE(TypeName, type_name, MXE_TYPE_PREVIEW_SINK)                                                            \
  static void type_name##_class_init(TypeName##Class *klass) {                                                         \
    mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), long_name, klass_text, "Takes the stream of a preview",   \
                                   "The Morwen developers");                                                           \
  }                                                                                                                    \
  static void type_name##_init(TypeName *self) { mrw_element_set_flags(MRW_ELEMENT(self), flags); }

// Audio sinks play samples in real time, so they need the pipeline's clock.
DEFINE_PREVIEW_SINK(MXEAutoVideoSink, mxe_auto_video_sink, "Auto video sink", "Sink/Video", 0)
DEFINE_PREVIEW_SINK(MXEAutoAudioSink, mxe_auto_audio_sink, "Auto audio sink", "Sink/Audio",
                    MRW_ELEMENT_FLAG_REQUIRE_CLOCK)
DEFINE_PREVIEW_SINK(MXEFakeVideoSink, mxe_fake_video_sink, "Fake video sink", "Video/Sink", 0)
DEFINE_PREVIEW_SINK(MXEFakeAudioSink, mxe_fake_audio_sink, "Fake audio sink", "Audio/Sink",
                    MRW_ELEMENT_FLAG_REQUIRE_CLOCK)

/* ---- render multiplexer ---- */

#define MXE_TYPE_RENDER_MUX (mxe_render_mux_get_type())
G_DECLARE_FINAL_TYPE(MXERenderMux, mxe_render_mux, MXE, RENDER_MUX, MrwElement)
struct _MXERenderMux {
  MrwElement parent_instance;
  MrwPad *src;
  // Set by build() for container profiles; without it the header has no container line.
  gchar *container;                  // caps text or NULL
  // build() fills this on the way from NULL to READY and the header is written on the way from
  // READY to PAUSED, so an entry added later would not reach the file.
  std::vector<std::string> *streams; // caps text per sink pad, in pad order
};
G_DEFINE_TYPE(MXERenderMux, mxe_render_mux, MRW_TYPE_ELEMENT)

static MrwFlowReturn render_mux_chain(MrwPad *pad, MrwObject *parent, GBytes *buffer) {
  MXERenderMux *mux = MXE_RENDER_MUX(parent);
  gsize size = 0;
  auto *data = static_cast<const gchar *>(g_bytes_get_data(buffer, &size));
  // The bytes are not terminated, hence memchr with the size. A buffer without a space, such as an
  // empty one, is no record and is skipped without stopping the stream.
  const gchar *rest = static_cast<const gchar *>(memchr(data, ' ', size));
  if (rest == nullptr)
    return MRW_FLOW_OK;
  // The record's track type gives way to the index of its stream in the file.
  guint index = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(pad), "mxe-stream-index"));
  // For stream 1 a record of "0 40000000 gap" behind its type becomes "1 0 40000000 gap". The
  // precision limits the copy to the buffer, and the line break at the end of the record is kept.
  g_autofree gchar *line = g_strdup_printf("%u%.*s", index, (int)(size - (rest - data)), rest);
  g_autoptr(GBytes) out = g_bytes_new(line, strlen(line));
  return mrw_pad_push(mux->src, out);
}

static MrwPad *render_mux_request_pad(MrwElement *e, MrwPadTemplate *templ, const gchar *) {
  // Counts the sink pads alone, as the source pad is in the same list. The count gives the pad its
  // name, whatever name was asked for, and a first stream index that build() replaces with the
  // stream's place in the header.
  guint n = 0;
  for (const GList *l = mrw_element_get_pads(e); l; l = l->next)
    n += mrw_pad_get_direction(MRW_PAD(l->data)) == MRW_PAD_SINK;
  g_autofree gchar *name = g_strdup_printf("sink_%u", n);
  MrwPad *pad = mrw_pad_new_from_template(templ, name);
  g_object_set_data(G_OBJECT(pad), "mxe-stream-index", GUINT_TO_POINTER(n));
  mrw_pad_set_chain_function(pad, render_mux_chain);
  mrw_element_add_pad(e, pad);
  return pad;
}

static MrwStateChangeReturn mxe_render_mux_change_state(MrwElement *e, MrwStateChange transition) {
  MXERenderMux *mux = MXE_RENDER_MUX(e);
  // Pushed before the parent class handles the transition, so that no record can get ahead of the
  // header. If the push fails the state change fails with it.
  if (transition == MRW_STATE_CHANGE_READY_TO_PAUSED) {
    // The header goes first, so that even an empty timeline renders to a readable file.
    std::string header = MRW_STANDIN_MEDIA_MAGIC "\n";
    if (mux->container)
      header += std::string("container: ") + mux->container + "\n";
    for (const std::string &s : *mux->streams)
      header += "stream: " + s + "\n";
    // This line parts the header from the records that follow.
    header += "--\n";
    g_autoptr(GBytes) out = g_bytes_new(header.data(), header.size());
    if (mrw_pad_push(mux->src, out) != MRW_FLOW_OK)
      return MRW_STATE_CHANGE_FAILURE;
  }
  return MRW_ELEMENT_CLASS(mxe_render_mux_parent_class)->change_state(e, transition);
}

static void mxe_render_mux_finalize(GObject *obj) {
  MXERenderMux *mux = MXE_RENDER_MUX(obj);
  g_free(mux->container);
  delete mux->streams;
  G_OBJECT_CLASS(mxe_render_mux_parent_class)->finalize(obj);
}

static void mxe_render_mux_class_init(MXERenderMuxClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_render_mux_finalize;
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mxe_render_mux_change_state;
  ec->request_new_pad = render_mux_request_pad;
  mrw_element_class_set_metadata(ec, "Render multiplexer", "Codec/Muxer", "Writes the streams of a render",
                                 "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &request_sink);
  mrw_element_class_add_static_pad_template(ec, &any_src);
}

static void mxe_render_mux_init(MXERenderMux *mux) {
  mux->streams = new std::vector<std::string>;
  mux->src = mrw_pad_new_from_static_template(&any_src, "src");
  mrw_element_add_pad(MRW_ELEMENT(mux), mux->src);
}

/* ---- decoders ---- */

// A track holds a decoder for each kind of media it shows; the stand-in's media need no decoding,
// so these only stand where decoders stand.
#define MXE_TYPE_STANDIN_DECODER (mxe_standin_decoder_get_type())
G_DECLARE_DERIVABLE_TYPE(MXEStandinDecoder, mxe_standin_decoder, MXE, STANDIN_DECODER, MrwElement)
struct _MXEStandinDecoderClass {
  MrwElementClass parent_class;
};
G_DEFINE_TYPE(MXEStandinDecoder, mxe_standin_decoder, MRW_TYPE_ELEMENT)
static void mxe_standin_decoder_class_init(MXEStandinDecoderClass *) {}
// Instances get no pads and no data flows through them. The templates sit on the subclasses, where
// find_decoder reads them to match media types.
static void mxe_standin_decoder_init(MXEStandinDecoder *) {}

static const MrwStaticPadTemplate video_decoder_sink = {
    "sink", MRW_PAD_SINK, MRW_PAD_ALWAYS, "video/x-theora; video/x-vp8; video/x-h264; video/x-raw; image/png"};
static const MrwStaticPadTemplate audio_decoder_sink = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS,
                                                        "audio/x-vorbis; audio/mpeg; audio/x-raw; audio/x-wav"};

// The templ argument is taken by address and kept by the class, so it has to be an object with
// static lifetime.
#define DEFINE_DECODER(TypeName, type_name, long_name, klass_text, templ)                                              \
  typedef struct {                                                                                                     \
    MXEStandinDecoder parent_instance;                                                                                 \
  } TypeName;                                                                                                          \
  typedef struct {                                                                                                     \
    MXEStandinDecoderClass parent_class;                                                                               \
  } TypeName##Class;                                                                                                   \
  G_DEFINE_TYPE(TypeName, type_name, MXE_TYPE_STANDIN_DECODER)                                                         \
  static void type_name##_class_init(TypeName##Class *klass) {                                                         \
    mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), long_name, klass_text,                                    \
                                   "Stands for the decoder of a stream", "The Morwen developers");                     \
    mrw_element_class_add_static_pad_template(MRW_ELEMENT_CLASS(klass), &templ);                                       \
    mrw_element_class_add_static_pad_template(MRW_ELEMENT_CLASS(klass), &any_src);                                     \
  }                                                                                                                    \
  static void type_name##_init(TypeName *) {}

// These are registered at marginal rank, so any decoder of higher rank that takes the same media
// type is chosen instead.
DEFINE_DECODER(MXEVideoDecoder, mxe_video_decoder, "Video decoder", "Codec/Decoder/Video", video_decoder_sink)
DEFINE_DECODER(MXEAudioDecoder, mxe_audio_decoder, "Audio decoder", "Codec/Decoder/Audio", audio_decoder_sink)

// The decoder factory of highest rank whose sink template takes the media type.
static MrwElementFactory *find_decoder(const gchar *media_type) {
  MrwElementFactory *best = nullptr;
  GList *all = mrw_registry_get_feature_list(mrw_registry_get(), MRW_TYPE_ELEMENT_FACTORY);
  for (GList *l = all; l; l = l->next) {
    auto *factory = MRW_ELEMENT_FACTORY(l->data);
    const gchar *klass = mrw_element_factory_get_metadata(factory, "klass");
    if (klass == nullptr || !strstr(klass, "Decoder"))
      continue;
    for (const GList *t = mrw_element_factory_get_static_pad_templates(factory); t; t = t->next) {
      auto *templ = static_cast<const MrwStaticPadTemplate *>(t->data);
      g_autoptr(MrwCaps) caps = templ->direction == MRW_PAD_SINK ? mrw_caps_from_string(templ->caps) : nullptr;
      bool takes = false;
      // Just the media type names are compared, any further caps fields are ignored. On equal rank
      // the factory found first stays, as the test below asks for a strictly higher rank.
      for (guint k = 0; caps != nullptr && k < mrw_caps_get_size(caps) && !takes; ++k)
        takes = !strcmp(mrw_structure_get_name(mrw_caps_get_structure(caps, k)), media_type);
      if (takes && (best == nullptr || mrw_plugin_feature_get_rank(MRW_PLUGIN_FEATURE(factory)) >
                                           mrw_plugin_feature_get_rank(MRW_PLUGIN_FEATURE(best))))
        best = factory;
    }
  }
  if (best != nullptr)
    g_object_ref(best);
  // The list's hold on the factories ends here, which is why best took a reference of its own
  // first. The caller has to release it.
  mrw_plugin_feature_list_free(all);
  return best;
}

static void add_decoder(MrwBin *track, const std::string &media_type) {
  // The key marks on the track which media types already have a decoder, for example
  // "mxe-decoder-audio/mpeg". Several clips of one type thus share a decoder, and calling again
  // for the same track adds nothing.
  g_autofree gchar *key = g_strconcat("mxe-decoder-", media_type.c_str(), nullptr);
  if (media_type.empty() || g_object_get_data(G_OBJECT(track), key) != nullptr)
    return;
  g_autoptr(MrwElementFactory) factory = find_decoder(media_type.c_str());
  // A media type without a decoder is passed over silently; the track still plays.
  MrwElement *decoder = factory ? mrw_element_factory_create(factory, nullptr) : nullptr;
  if (decoder == nullptr || !mrw_bin_add(track, decoder))
    return;
  g_object_set_data(G_OBJECT(track), key, decoder);
  // The track may already be past NULL when a decoder is added, while a new element starts in
  // NULL. The zero timeout reads the state without waiting for a change in progress.
  MrwState state;
  mrw_element_get_state(MRW_ELEMENT(track), &state, nullptr, 0);
  mrw_element_set_state(decoder, state);
}

void mxe_track_add_decoders(MXETrack *track) {
  MXEComposition *c = mxe_track_get_composition(track);
  g_mutex_lock(&c->lock);
  // The types are copied under the lock and the decoders added after it is released, because
  // adding elements and changing their state runs code outside the composition. Duplicates are
  // left to add_decoder to filter.
  std::vector<std::string> types;
  for (const MxePiece &p : *c->pieces)
    types.push_back(p.media_type);
  g_mutex_unlock(&c->lock);
  for (const std::string &t : types)
    add_decoder(MRW_BIN(track), t);
}

/* ---- registration ---- */

static gboolean editing_elements_init(MrwPlugin *plugin) {
  // Registration stops at the first element that fails, and the plugin then reports failure as a
  // whole.
  return mrw_element_register(plugin, "nlecomposition", MRW_RANK_NONE, MXE_TYPE_COMPOSITION) &&
         mrw_element_register(plugin, "autovideosink", MRW_RANK_NONE, mxe_auto_video_sink_get_type()) &&
         mrw_element_register(plugin, "autoaudiosink", MRW_RANK_NONE, mxe_auto_audio_sink_get_type()) &&
         mrw_element_register(plugin, "fakevideosink", MRW_RANK_NONE, mxe_fake_video_sink_get_type()) &&
         mrw_element_register(plugin, "fakeaudiosink", MRW_RANK_NONE, mxe_fake_audio_sink_get_type()) &&
         mrw_element_register(plugin, "mxerendermux", MRW_RANK_NONE, MXE_TYPE_RENDER_MUX) &&
         mrw_element_register(plugin, "mxevideodec", MRW_RANK_MARGINAL, mxe_video_decoder_get_type()) &&
         mrw_element_register(plugin, "mxeaudiodec", MRW_RANK_MARGINAL, mxe_audio_decoder_get_type());
}

static const MrwPluginDesc editing_elements_desc = {1,
                                                    29,
                                                    "mxeelements",
                                                    "Elements of the editing services",
                                                    editing_elements_init,
                                                    "1.29.2",
                                                    "LGPL",
                                                    "morwen-editing",
                                                    "Morwen understudy",
                                                    "https://morwen.example/",
                                                    "2026-11-20T12:00Z",
                                                    {}};

gboolean mxe_register_elements(void) {
  // Makes repeated calls succeed without registering twice. The name must match the one in the
  // description above, as it is the key of the lookup.
  g_autoptr(MrwPlugin) known = mrw_registry_find_plugin(mrw_registry_get(), "mxeelements");
  return known != nullptr || mrw_plugin_register_static(&editing_elements_desc);
}

/* ---- the pipeline ---- */

struct _MXEPipeline {
  MrwPipeline parent_instance;
  MXEPipelineFlags mode;
  // A reference of its own, apart from the bin's. It is set once and stays for the life of the
  // pipeline.
  MXETimeline *timeline;
  // Either given by the application or made at the first preview that needs it. The pipeline keeps
  // its own reference, so the same sink serves again after unbuild has taken it out of the bin.
  MrwElement *video_sink;
  MrwElement *audio_sink;
  gchar *output_uri;
  MrwEncodingProfile *profile;
  GList *built; // elements added when the pipeline left NULL, removed when it returns there
};
G_DEFINE_TYPE(MXEPipeline, mxe_pipeline, MRW_TYPE_PIPELINE)
static guint deep_element_added_signal = 0;

// Searches a sink for a sink pad that is not linked, going down into bins depth first, so that a
// bin can serve as a preview sink. The pad returned carries no new reference.
static MrwPad *free_sink_pad(MrwElement *e) {
  if (MRW_IS_BIN(e)) {
    for (const GList *l = mrw_bin_get_children(MRW_BIN(e)); l; l = l->next)
      if (MrwPad *pad = free_sink_pad(MRW_ELEMENT(l->data)))
        return pad;
    return nullptr;
  }
  for (const GList *l = mrw_element_get_pads(e); l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad);
    if (mrw_pad_get_direction(pad) == MRW_PAD_SINK && peer == nullptr)
      return pad;
  }
  return nullptr;
}

// The list takes a reference of its own, so the element is still valid when unbuild removes it
// from the bin. The signal comes last, when handlers can already find the element in place.
static void add_built(MXEPipeline *p, MrwElement *e) {
  mrw_bin_add(MRW_BIN(p), e);
  p->built = g_list_append(p->built, g_object_ref(e));
  g_signal_emit(p, deep_element_added_signal, 0, MRW_BIN(p), e);
}

static gboolean link_to(MrwElement *comp, MrwElement *sink) {
  g_autoptr(MrwPad) src = mrw_element_get_static_pad(comp, "src");
  MrwPad *pad = free_sink_pad(sink);
  return pad != nullptr && mrw_pad_link(src, pad);
}

// Undoes build(), also one that stopped halfway: it works from the list of what was added and from
// the links that exist, not from the mode.
static void unbuild(MXEPipeline *p) {
  for (GList *l = p->built; l; l = l->next) {
    for (const GList *pl = mrw_element_get_pads(MRW_ELEMENT(l->data)); pl; pl = pl->next) {
      MrwPad *pad = MRW_PAD(pl->data);
      if (g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad)) {
        // Unlinking takes the source pad first, so the order depends on which end this pad is.
        if (mrw_pad_get_direction(pad) == MRW_PAD_SRC)
          mrw_pad_unlink(pad, peer);
        else
          mrw_pad_unlink(peer, pad);
      }
    }
    mrw_bin_remove(MRW_BIN(p), MRW_ELEMENT(l->data));
  }
  g_list_free_full(p->built, g_object_unref);
  p->built = nullptr;
  // The compositions belong to the timeline and are not in the list. One linked to a sink inside a
  // bin holds a link to the inner element's pad, which the loop above does not visit, so the
  // source pads are cleared from this side. A link left behind would stand in the way of the next
  // build.
  if (p->timeline != nullptr)
    for (const GList *t = mxe_timeline_get_tracks(p->timeline); t; t = t->next) {
      g_autoptr(MrwPad) src =
          mrw_element_get_static_pad(MRW_ELEMENT(mxe_track_get_composition(MXE_TRACK(t->data))), "src");
      if (g_autoptr(MrwPad) peer = mrw_pad_get_peer(src))
        mrw_pad_unlink(src, peer);
    }
}

// A WAVE render holds the samples of the first audio track, in the format of the profile's audio
// stream; other tracks go nowhere.
static gboolean build_wav_render(MXEPipeline *p, const gchar *path) {
  // A plain profile describes the stream itself; in a container the first audio profile counts. If
  // there is none, stream is null, no track is chosen and every track goes to a fakesink.
  MrwEncodingProfile *stream = p->profile;
  if (MRW_IS_ENCODING_CONTAINER_PROFILE(p->profile)) {
    stream = nullptr;
    for (const GList *l = mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(p->profile));
         l && stream == nullptr; l = l->next)
      if (MRW_IS_ENCODING_AUDIO_PROFILE(l->data))
        stream = MRW_ENCODING_PROFILE(l->data);
  }
  g_autoptr(MrwCaps) format_caps = stream ? mrw_encoding_profile_get_format(stream) : nullptr;
  g_autoptr(MrwCaps) restriction = stream ? mrw_encoding_profile_get_restriction(stream) : nullptr;
  MXEComposition *audio = nullptr;
  for (const GList *t = mxe_timeline_get_tracks(p->timeline); t && stream && !audio; t = t->next)
    if (mxe_track_get_track_type(MXE_TRACK(t->data)) == MXE_TRACK_TYPE_AUDIO)
      audio = mxe_track_get_composition(MXE_TRACK(t->data));
  // Without an audio track to ask, the file gets 16 bit integer stereo at 44100 Hz.
  MrwPcmFormat format =
      audio ? mxe_composition_pcm_format(audio, format_caps, restriction) : MrwPcmFormat{MRW_PCM_INTEGER, 16, 2, 44100};
  MrwElement *sink = mxe_wav_sink_new(path, &format);
  add_built(p, sink);
  for (const GList *t = mxe_timeline_get_tracks(p->timeline); t; t = t->next) {
    MXETrack *track = MXE_TRACK(t->data);
    MXEComposition *comp = mxe_track_get_composition(track);
    // A render runs as fast as the data can be written, so the compositions do not wait for the
    // clock.
    mxe_composition_set_paced(comp, FALSE);
    // The chosen track delivers samples in the very format the sink was made with. The others go
    // on making text records, which must not reach the WAVE file.
    mxe_composition_set_pcm(comp, comp == audio, &format);
    mxe_track_add_decoders(track);
    MrwElement *to = sink;
    if (comp != audio) {
      to = mrw_element_factory_make("fakesink", nullptr);
      add_built(p, to);
    }
    if (!link_to(MRW_ELEMENT(comp), to))
      return FALSE;
  }
  return TRUE;
}

// Judges by the first structure of the caps; for a container that is the container's own format,
// not that of its streams.
static gboolean is_wav_profile(MrwEncodingProfile *profile) {
  g_autoptr(MrwCaps) caps = mrw_encoding_profile_get_format(profile);
  return caps != nullptr && mrw_caps_get_size(caps) > 0 &&
         mrw_structure_has_name(mrw_caps_get_structure(caps, 0), "audio/x-wav");
}

// Links every track to where its stream goes in the current mode.
static gboolean build(MXEPipeline *p) {
  // A pipeline without a timeline has nothing to link and may still change state.
  if (p->timeline == nullptr)
    return TRUE;
  gboolean render = (p->mode & (MXE_PIPELINE_MODE_RENDER | MXE_PIPELINE_MODE_SMART_RENDER)) != 0;
  if (render && (p->profile == nullptr || p->output_uri == nullptr))
    return FALSE;
  if (render && is_wav_profile(p->profile)) {
    g_autofree gchar *path = g_filename_from_uri(p->output_uri, nullptr, nullptr);
    return build_wav_render(p, path);
  }
  MrwElement *mux = nullptr;
  // Holds the stream profiles in the profile's order, without references. Entries are not removed
  // when a track takes them; the taken flags record that, so an index stays valid throughout.
  std::vector<MrwEncodingProfile *> unused;
  if (render) {
    g_autofree gchar *path = g_filename_from_uri(p->output_uri, nullptr, nullptr);
    mux = mrw_element_factory_make("mxerendermux", nullptr);
    MrwElement *file = mrw_element_factory_make("filesink", nullptr);
    g_object_set(file, "location", path, nullptr);
    if (MRW_IS_ENCODING_CONTAINER_PROFILE(p->profile)) {
      g_autoptr(MrwCaps) caps = mrw_encoding_profile_get_format(p->profile);
      MXE_RENDER_MUX(mux)->container = mrw_caps_to_string(caps);
      for (const GList *l = mrw_encoding_container_profile_get_profiles(MRW_ENCODING_CONTAINER_PROFILE(p->profile)); l;
           l = l->next)
        unused.push_back(MRW_ENCODING_PROFILE(l->data));
    } else {
      unused.push_back(p->profile);
    }
    add_built(p, mux);
    add_built(p, file);
    mrw_element_link(mux, file);
  }
  // A track goes to the first stream profile of its kind that no other track took; the file
  // lists the streams that got a track in the profile's order.
  std::vector<gint> wanted;
  std::vector<bool> taken(unused.size(), false);
  for (const GList *t = mxe_timeline_get_tracks(p->timeline); t && render; t = t->next) {
    gboolean video = mxe_track_get_track_type(MXE_TRACK(t->data)) == MXE_TRACK_TYPE_VIDEO;
    // Stays -1 when no stream of the track's kind is free. With streams video, audio and tracks
    // audio, video, audio, wanted becomes 1, 0, -1, and the third track ends in a fakesink.
    gint found = -1;
    for (size_t k = 0; k < unused.size() && found < 0; ++k)
      if (!taken[k] && (video ? MRW_IS_ENCODING_VIDEO_PROFILE(unused[k]) : MRW_IS_ENCODING_AUDIO_PROFILE(unused[k])))
        found = (gint)k;
    if (found >= 0)
      taken[found] = true;
    wanted.push_back(found);
  }
  // Numbers the taken streams without gaps, to match the header lines written from the same loop.
  // If a profile has video and audio but the timeline has just an audio track, audio is stream 0
  // and no video line appears.
  std::vector<guint> stream_index(unused.size(), 0);
  for (size_t k = 0, n = 0; k < unused.size(); ++k)
    if (taken[k]) {
      stream_index[k] = (guint)n++;
      g_autoptr(MrwCaps) caps = mrw_encoding_profile_get_format(unused[k]);
      g_autofree gchar *text = mrw_caps_to_string(caps);
      MXE_RENDER_MUX(mux)->streams->push_back(text);
    }
  gboolean video_taken = FALSE, audio_taken = FALSE;
  size_t track_index = 0;
  for (const GList *t = mxe_timeline_get_tracks(p->timeline); t; t = t->next, ++track_index) {
    MXETrack *track = MXE_TRACK(t->data);
    MrwElement *comp = MRW_ELEMENT(mxe_track_get_composition(track));
    gboolean video = mxe_track_get_track_type(track) == MXE_TRACK_TYPE_VIDEO;
    // In a preview the composition sets the pace; in a render nothing should wait.
    mxe_composition_set_paced(MXE_COMPOSITION(comp), !render);
    mxe_composition_set_pcm(MXE_COMPOSITION(comp), FALSE, nullptr);
    mxe_track_add_decoders(track);
    MrwElement *sink = nullptr;
    if (render) {
      if (wanted[track_index] >= 0) {
        g_autoptr(MrwPad) pad = mrw_element_request_pad_simple(mux, "sink_%u");
        g_autoptr(MrwPad) src = mrw_element_get_static_pad(comp, "src");
        if (pad == nullptr || !mrw_pad_link(src, pad))
          return FALSE;
        // Pads are requested in track order but streams are listed in profile order, so the index
        // given at the request may be wrong. With streams video, audio and tracks audio, video,
        // the audio pad comes first with index 0 and has to become 1.
        g_object_set_data(G_OBJECT(pad), "mxe-stream-index", GUINT_TO_POINTER(stream_index[wanted[track_index]]));
        sink = mux;
      }
    } else if (video && !video_taken && (p->mode & MXE_PIPELINE_MODE_PREVIEW_VIDEO)) {
      // The sink from the factory is floating; sinking it makes the pipeline an owner, so it
      // survives its removal in unbuild and is there for the next preview.
      if (p->video_sink == nullptr)
        p->video_sink = MRW_ELEMENT(g_object_ref_sink(mrw_element_factory_make("autovideosink", nullptr)));
      add_built(p, p->video_sink);
      if (!link_to(comp, p->video_sink))
        return FALSE;
      sink = p->video_sink;
      video_taken = TRUE;
    } else if (!video && !audio_taken && (p->mode & MXE_PIPELINE_MODE_PREVIEW_AUDIO)) {
      if (p->audio_sink == nullptr)
        p->audio_sink = MRW_ELEMENT(g_object_ref_sink(mrw_element_factory_make("autoaudiosink", nullptr)));
      add_built(p, p->audio_sink);
      if (!link_to(comp, p->audio_sink))
        return FALSE;
      // The samples of WAVE clips are played on the pipeline's clock by the sink.
      if (mxe_composition_shows_pcm(MXE_COMPOSITION(comp))) {
        // Overrides the settings made at the top of the loop. Pulls of samples do not go through
        // wait_due, and the composition's position is then the end of the last block handed out.
        mxe_composition_set_pcm(MXE_COMPOSITION(comp), TRUE, nullptr);
        mxe_composition_set_paced(MXE_COMPOSITION(comp), FALSE);
      }
      sink = p->audio_sink;
      audio_taken = TRUE;
    }
    if (sink == nullptr) {
      // A stream that goes nowhere in this mode is dropped.
      MrwElement *drop = mrw_element_factory_make("fakesink", nullptr);
      add_built(p, drop);
      if (!link_to(comp, drop))
        return FALSE;
    }
  }
  return TRUE;
}

static MrwStateChangeReturn mxe_pipeline_change_state(MrwElement *e, MrwStateChange transition) {
  MXEPipeline *p = MXE_PIPELINE(e);
  // Building comes before the parent class acts, so that the new elements take part in the same
  // transition. A failed build may have added some of them, which are taken out again.
  if (transition == MRW_STATE_CHANGE_NULL_TO_READY && !build(p)) {
    unbuild(p);
    return MRW_STATE_CHANGE_FAILURE;
  }
  MrwStateChangeReturn ret = MRW_ELEMENT_CLASS(mxe_pipeline_parent_class)->change_state(e, transition);
  // After the parent class has run, so that the elements have been taken down with the pipeline
  // before they are unlinked and removed. If READY could not be reached the pipeline is back in
  // NULL and must not keep them, or the next build would add them twice.
  if (transition == MRW_STATE_CHANGE_READY_TO_NULL ||
      (transition == MRW_STATE_CHANGE_NULL_TO_READY && ret == MRW_STATE_CHANGE_FAILURE))
    unbuild(p);
  return ret;
}

static std::vector<MXEComposition *> compositions(MXEPipeline *p) {
  std::vector<MXEComposition *> out;
  if (p->timeline != nullptr)
    for (const GList *t = mxe_timeline_get_tracks(p->timeline); t; t = t->next)
      out.push_back(mxe_track_get_composition(MXE_TRACK(t->data)));
  return out;
}

// Handles seeks by steering each composition directly; other events go to the parent class. The
// event is used up on every path, either by the parent or by the unref below.
static gboolean mxe_pipeline_send_event(MrwElement *e, MrwEvent *event) {
  MXEPipeline *p = MXE_PIPELINE(e);
  if (mrw_event_get_event_type(event) != MRW_EVENT_SEEK)
    return MRW_ELEMENT_CLASS(mxe_pipeline_parent_class)->send_event(e, event);
  gdouble rate;
  gint format;
  MrwSeekFlags flags;
  MrwSeekType start_type, stop_type;
  gint64 start, stop;
  mrw_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  // Parsing has copied the values into the locals, so the event can go before they are checked.
  mrw_event_unref(event);
  // The stand-in plays forward only.
  if (p->timeline == nullptr || format != MRW_FORMAT_TIME || !(rate > 0))
    return FALSE;
  // An instant rate change leaves the place alone. Otherwise a start that is not set absolutely,
  // or is negative, means that each composition stays at its own current position and just takes
  // the new rate. That position is read before the seek takes the lock.
  for (MXEComposition *c : compositions(p)) {
    if (flags & MRW_SEEK_FLAG_INSTANT_RATE_CHANGE)
      mxe_composition_set_rate(c, rate);
    else
      mxe_composition_seek(
          c, start_type == MRW_SEEK_TYPE_SET && start >= 0 ? (guint64)start : mxe_composition_get_position(c), rate);
  }
  return TRUE;
}

static gboolean mxe_pipeline_query_position(MrwElement *e, gint format, gint64 *cur) {
  MXEPipeline *p = MXE_PIPELINE(e);
  MrwState state;
  mrw_element_get_state(e, &state, nullptr, 0);
  if (p->timeline == nullptr || format != MRW_FORMAT_TIME || state < MRW_STATE_PAUSED)
    return FALSE;
  // The slowest track decides, so the position does not run ahead of a track that is still behind.
  // Starting from the duration also gives an answer for a timeline without tracks.
  guint64 pos = mxe_timeline_get_duration(p->timeline);
  for (MXEComposition *c : compositions(p))
    pos = MIN(pos, mxe_composition_get_position(c));
  if (cur)
    *cur = (gint64)pos;
  return TRUE;
}

// Unlike the position this is answered in every state, since the duration comes from the timeline
// and not from the stream.
static gboolean mxe_pipeline_query_duration(MrwElement *e, gint format, gint64 *duration) {
  MXEPipeline *p = MXE_PIPELINE(e);
  if (p->timeline == nullptr || format != MRW_FORMAT_TIME)
    return FALSE;
  if (duration)
    *duration = (gint64)mxe_timeline_get_duration(p->timeline);
  return TRUE;
}

static void mxe_pipeline_dispose(GObject *obj) {
  MXEPipeline *p = MXE_PIPELINE(obj);
  // Dispose can run more than once, so each field is cleared as it is released. The plain string
  // output_uri can wait for finalize, which runs once.
  g_list_free_full(p->built, g_object_unref);
  p->built = nullptr;
  g_clear_object(&p->timeline);
  g_clear_object(&p->video_sink);
  g_clear_object(&p->audio_sink);
  g_clear_object(&p->profile);
  G_OBJECT_CLASS(mxe_pipeline_parent_class)->dispose(obj);
}

static void mxe_pipeline_finalize(GObject *obj) {
  g_free(MXE_PIPELINE(obj)->output_uri);
  G_OBJECT_CLASS(mxe_pipeline_parent_class)->finalize(obj);
}

static void mxe_pipeline_class_init(MXEPipelineClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = mxe_pipeline_dispose;
  G_OBJECT_CLASS(klass)->finalize = mxe_pipeline_finalize;
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mxe_pipeline_change_state;
  ec->send_event = mxe_pipeline_send_event;
  ec->query_position = mxe_pipeline_query_position;
  ec->query_duration = mxe_pipeline_query_duration;
  mrw_element_class_set_metadata(ec, "Timeline pipeline", "Generic/Bin", "Previews or renders a timeline",
                                 "The Morwen developers");
  deep_element_added_signal = g_signal_new("deep-element-added", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                           nullptr, nullptr, nullptr, G_TYPE_NONE, 2, MRW_TYPE_BIN, MRW_TYPE_ELEMENT);
}

static void mxe_pipeline_init(MXEPipeline *p) { p->mode = MXE_PIPELINE_MODE_PREVIEW; }

MXEPipeline *mxe_pipeline_new(void) {
  // The atomic add returns the value before the addition, so names start at mxepipeline0 and stay
  // distinct when pipelines are made from several threads.
  static gint counter = 0;
  g_autofree gchar *name = g_strdup_printf("mxepipeline%d", g_atomic_int_add(&counter, 1));
  return MXE_PIPELINE(g_object_new(MXE_TYPE_PIPELINE, "name", name, nullptr));
}

// The setters below refuse to work outside NULL, because build() reads their values on leaving it;
// a later change would not match what was built. The zero timeout keeps the test from blocking.
static gboolean in_null(MXEPipeline *p) {
  MrwState state;
  mrw_element_get_state(MRW_ELEMENT(p), &state, nullptr, 0);
  return state == MRW_STATE_NULL;
}

gboolean mxe_pipeline_set_mode(MXEPipeline *p, MXEPipelineFlags mode) {
  if (!in_null(p))
    return FALSE;
  // Render settings have to come before a render mode, since build() cannot do without a profile
  // and an output.
  if ((mode & (MXE_PIPELINE_MODE_RENDER | MXE_PIPELINE_MODE_SMART_RENDER)) && p->profile == nullptr)
    return FALSE;
  p->mode = mode;
  return TRUE;
}

MXEPipelineFlags mxe_pipeline_get_mode(MXEPipeline *p) { return p->mode; }

gboolean mxe_pipeline_set_timeline(MXEPipeline *p, MXETimeline *timeline) {
  // Adding to the bin is the last test, so a call refused for the other reasons leaves the
  // timeline untouched. A second timeline is refused even in NULL.
  if (p->timeline != nullptr || !in_null(p) || !mrw_bin_add(MRW_BIN(p), MRW_ELEMENT(timeline)))
    return FALSE;
  p->timeline = MXE_TIMELINE(g_object_ref(timeline));
  return TRUE;
}

// Returns the pipeline's own pointer, without a new reference, or null when none was set.
MXETimeline *mxe_pipeline_get_timeline(MXEPipeline *p) { return p->timeline; }

gboolean mxe_pipeline_set_render_settings(MXEPipeline *p, const gchar *output_uri, MrwEncodingProfile *profile) {
  // The path is made just to test that the URI names a local file; build() converts it again when
  // the render starts.
  g_autofree gchar *path = g_filename_from_uri(output_uri, nullptr, nullptr);
  if (path == nullptr || profile == nullptr || !in_null(p))
    return FALSE;
  g_free(p->output_uri);
  p->output_uri = g_strdup(output_uri);
  g_set_object(&p->profile, profile);
  return TRUE;
}

static void set_sink(MXEPipeline *p, MrwElement **slot, MrwElement *sink) {
  if (!in_null(p)) {
    // The setter takes over a floating sink even when it refuses it. Sinking and releasing it
    // frees one that nobody else owns and leaves the count of an owned one as it was.
    g_object_unref(g_object_ref_sink(sink));
    return;
  }
  // In NULL the old sink has already been taken out of the bin by unbuild, so dropping this
  // reference is all that is needed.
  g_clear_object(slot);
  *slot = MRW_ELEMENT(g_object_ref_sink(sink));
}

void mxe_pipeline_preview_set_video_sink(MXEPipeline *p, MrwElement *sink) { set_sink(p, &p->video_sink, sink); }
void mxe_pipeline_preview_set_audio_sink(MXEPipeline *p, MrwElement *sink) { set_sink(p, &p->audio_sink, sink); }
