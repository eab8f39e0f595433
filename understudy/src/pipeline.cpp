/* Pipelines: the top-level bin with the bus, the streaming thread that drives its sources, the
 * clock and the running time; and what elements answer from them (the end-of-stream event, the
 * position, the clock). */
#include "private.h"

#include <vector>

namespace {

struct SourceRun {
  MrwElement *element; // borrowed: the pipeline holds its children while it streams
  MrwPad *pad;
  guint64 offset = 0;
  bool done = false;
  bool reached_sink = false; // a block of it got to a sink: it prerolled
  bool timed = false;        // the source times its buffers
  guint64 end_time = 0;      // end of the last timed buffer that went downstream
};

} // namespace

struct MrwPipelinePrivate {
  MrwBus *bus;
  std::vector<SourceRun> *sources; // filled when PAUSED is reached, cleared at READY
  GThread *thread;
  gint stop;
  gint eos_requested;
  bool prerolling;      // sources run until each has data in a sink, then PAUSED completes
  bool playing;         // sources run freely; guarded by time_lock as the two around it
  bool eos_posted;      // the end of every stream went to the bus in this PLAYING stretch
  gint64 running_base;  // nanoseconds spent in PLAYING before the current stretch
  gint64 playing_since; // monotonic nanoseconds, -1 outside PLAYING
  GMutex time_lock;     // also guards the times of the sources and the clock below
  GCond time_cond;      // wakes sinks waiting on the clock when streaming stops
  MrwClock *clock;      // chosen when PLAYING starts; NULL: none
  bool clock_chosen;    // a choice was made (and announced) before
  bool sync;            // an element waits on the clock
  guint64 base_time;    // clock time at which the running time was 0
};

G_DEFINE_TYPE_WITH_PRIVATE(MrwPipeline, mrw_pipeline, MRW_TYPE_BIN)

static MrwPipelinePrivate *pipeline_priv(MrwPipeline *p) {
  return static_cast<MrwPipelinePrivate *>(mrw_pipeline_get_instance_private(p));
}

static void collect_sources(MrwBin *bin, std::vector<SourceRun> &out) {
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next) {
    MrwElement *child = MRW_ELEMENT(l->data);
    if (MRW_IS_BIN(child)) {
      collect_sources(MRW_BIN(child), out);
      continue;
    }
    if (!(mrw_element_get_flags(child) & MRW_ELEMENT_FLAG_SOURCE))
      continue;
    for (const GList *p = mrw_element_get_pads(child); p; p = p->next) {
      MrwPad *pad = MRW_PAD(p->data);
      // Unlinked pads take part too: their data has nowhere to go, which is an error.
      if (mrw_pad_get_direction(pad) == MRW_PAD_SRC && mrw_pad_has_getrange(pad))
        out.push_back({child, pad});
    }
  }
}

static const gchar *flow_name(MrwFlowReturn flow) {
  switch (flow) {
  case MRW_FLOW_NOT_LINKED:
    return "not-linked";
  case MRW_FLOW_NOT_NEGOTIATED:
    return "not-negotiated";
  case MRW_FLOW_ERROR:
    return "error";
  default:
    return "unknown";
  }
}

static thread_local SourceRun *serving_run = nullptr;

void mrw_pipeline_note_sink_data(void) {
  if (serving_run != nullptr)
    serving_run->reached_sink = true;
}

// One block of the run's stream downstream, or the end of it; false when the stream failed
// (with an error on the bus).
static bool serve_block(MrwPipelinePrivate *priv, SourceRun &run, bool end_now) {
  serving_run = &run;
  MrwFlowReturn flow = MRW_FLOW_EOS;
  if (!end_now) {
    guint blocksize = 4096;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(run.element), "blocksize"))
      g_object_get(run.element, "blocksize", &blocksize, nullptr);
    GBytes *buffer = nullptr;
    flow = mrw_pad_get_range_own(run.pad, run.offset, MAX(blocksize, 1u), &buffer);
    if (flow == MRW_FLOW_OK && buffer != nullptr && g_bytes_get_size(buffer) > 0) {
      run.offset += g_bytes_get_size(buffer);
      guint64 pts = 0, duration = 0;
      bool timed = mrw_buffer_get_times(buffer, &pts, &duration) && pts != MRW_CLOCK_TIME_NONE;
      flow = mrw_pad_push(run.pad, buffer);
      if (timed) {
        g_mutex_lock(&priv->time_lock);
        run.timed = true;
        run.end_time = pts + (duration != MRW_CLOCK_TIME_NONE ? duration : 0);
        g_mutex_unlock(&priv->time_lock);
      }
    } else if (flow == MRW_FLOW_OK) {
      flow = MRW_FLOW_EOS; // an empty block ends the stream
    }
    if (buffer != nullptr)
      g_bytes_unref(buffer);
  }
  if (flow == MRW_FLOW_EOS) {
    // Elements that hold data (a type finder still looking) hand it on at the end.
    run.done = true;
    flow = mrw_pad_push_eos(run.pad);
    if (flow == MRW_FLOW_EOS)
      flow = MRW_FLOW_OK;
  }
  serving_run = nullptr;
  if (flow == MRW_FLOW_OK)
    return true;
  // MRW_FLOW_ERROR means the failing element posted its error already.
  if (flow != MRW_FLOW_ERROR) {
    g_autofree gchar *debug = g_strdup_printf("streaming stopped, reason %s (%d)", flow_name(flow), flow);
    mrw_element_post_error(run.element, MRW_STREAM_ERROR, MRW_STREAM_ERROR_FAILED, debug,
                           "Internal data stream error.");
  }
  return false;
}

// Runs from PAUSED to READY. While prerolling it serves the sources whose data has not reached a
// sink yet and then completes PAUSED; in PLAYING it serves every source in turn and posts the end
// of stream when all have ended; otherwise it waits.
static gpointer streaming_thread(gpointer data) {
  MrwPipeline *pipeline = MRW_PIPELINE(data);
  MrwPipelinePrivate *priv = pipeline_priv(pipeline);
  for (;;) {
    g_mutex_lock(&priv->time_lock);
    for (;;) {
      if (g_atomic_int_get(&priv->stop)) {
        g_mutex_unlock(&priv->time_lock);
        return nullptr;
      }
      bool all_done = true, all_prerolled = true;
      for (const SourceRun &run : *priv->sources) {
        all_done = all_done && run.done;
        all_prerolled = all_prerolled && (run.done || run.reached_sink);
      }
      if (priv->prerolling && !all_prerolled)
        break;
      if (priv->prerolling) {
        priv->prerolling = false;
        g_mutex_unlock(&priv->time_lock);
        mrw_element_continue_state(MRW_ELEMENT(pipeline), &priv->stop);
        g_mutex_lock(&priv->time_lock);
        continue;
      }
      if (priv->playing && !all_done)
        break;
      if (priv->playing && !priv->eos_posted) {
        // Sinks that keep time play the last buffer out before the end is announced.
        priv->eos_posted = true;
        guint64 end = 0;
        for (const SourceRun &run : *priv->sources)
          end = MAX(end, run.end_time);
        bool sync = priv->sync;
        g_mutex_unlock(&priv->time_lock);
        if (!sync || mrw_element_wait_running_time(MRW_ELEMENT(pipeline), end))
          mrw_element_post_message(MRW_ELEMENT(pipeline), mrw_message_new_eos(MRW_OBJECT(pipeline)));
        g_mutex_lock(&priv->time_lock);
        continue;
      }
      g_cond_wait(&priv->time_cond, &priv->time_lock);
    }
    bool prerolling = priv->prerolling;
    g_mutex_unlock(&priv->time_lock);
    for (SourceRun &run : *priv->sources) {
      if (g_atomic_int_get(&priv->stop))
        return nullptr;
      if (run.done || (prerolling && run.reached_sink))
        continue;
      // An end of stream asked for ends each stream at its next block.
      if (!serve_block(priv, run, g_atomic_int_get(&priv->eos_requested))) {
        if (prerolling)
          mrw_element_abort_state(MRW_ELEMENT(pipeline), &priv->stop);
        return nullptr;
      }
    }
  }
}

static void stop_streaming(MrwPipelinePrivate *priv) {
  if (priv->thread == nullptr)
    return;
  g_mutex_lock(&priv->time_lock);
  g_atomic_int_set(&priv->stop, 1);
  g_cond_broadcast(&priv->time_cond);
  g_mutex_unlock(&priv->time_lock);
  // Stopped from its own thread (a bus handler there), it ends when it returns.
  if (priv->thread == g_thread_self())
    g_thread_unref(priv->thread);
  else
    g_thread_join(priv->thread);
  priv->thread = nullptr;
}

// What is inside a bin: a clock one of its elements provides (the first found, sinks first
// as for state changes), and whether any element needs a clock.
static void find_clock(MrwBin *bin, MrwClock **provided, bool *required) {
  std::vector<MrwElement *> order;
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next)
    if (mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK)
      order.push_back(MRW_ELEMENT(l->data));
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next)
    if (!(mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK))
      order.push_back(MRW_ELEMENT(l->data));
  for (MrwElement *child : order) {
    if (*provided == nullptr)
      *provided = mrw_element_provide_clock(child);
    if (mrw_element_get_flags(child) & MRW_ELEMENT_FLAG_REQUIRE_CLOCK)
      *required = true;
    if (MRW_IS_BIN(child))
      find_clock(MRW_BIN(child), provided, required);
  }
}

// Chooses the clock for the coming PLAYING stretch and sets the base time so that the
// running time goes on from where the last stretch ended.
static void choose_clock(MrwElement *e, MrwPipelinePrivate *priv) {
  MrwClock *provided = nullptr;
  bool required = false;
  find_clock(MRW_BIN(e), &provided, &required);
  MrwClock *chosen = provided ? provided : required ? mrw_system_clock_obtain() : nullptr;
  g_mutex_lock(&priv->time_lock);
  bool changed = chosen != priv->clock && (chosen != nullptr || priv->clock_chosen);
  MrwClock *old = priv->clock;
  priv->clock = chosen;
  priv->clock_chosen = priv->clock_chosen || chosen != nullptr;
  priv->sync = required;
  priv->base_time = chosen ? mrw_clock_get_time(chosen) - priv->running_base : 0;
  g_mutex_unlock(&priv->time_lock);
  if (old != nullptr)
    g_object_unref(old);
  if (changed)
    mrw_element_post_message(e, mrw_message_new_new_clock(MRW_OBJECT(e), chosen));
}

gboolean mrw_element_wait_running_time(MrwElement *e, guint64 running_time) {
  MrwPipeline *p = nullptr;
  for (MrwObject *o = MRW_OBJECT(e); o != nullptr; o = mrw_object_get_parent(o))
    if (MRW_IS_PIPELINE(o))
      p = MRW_PIPELINE(o);
  if (p == nullptr)
    return TRUE;
  MrwPipelinePrivate *priv = pipeline_priv(p);
  g_mutex_lock(&priv->time_lock);
  // The buffer a sink prerolls with is taken at once; later ones wait while the pipeline pauses.
  while (!g_atomic_int_get(&priv->stop) && !priv->prerolling) {
    if (!priv->playing) {
      g_cond_wait(&priv->time_cond, &priv->time_lock);
      continue;
    }
    if (priv->clock == nullptr)
      break;
    guint64 now = mrw_clock_get_time(priv->clock), target = priv->base_time + running_time;
    if (now >= target)
      break;
    g_cond_wait_until(&priv->time_cond, &priv->time_lock, g_get_monotonic_time() + (gint64)((target - now) / 1000) + 1);
  }
  gboolean going = !g_atomic_int_get(&priv->stop);
  g_mutex_unlock(&priv->time_lock);
  return going;
}

static MrwStateChangeReturn mrw_pipeline_change_state(MrwElement *e, MrwStateChange transition) {
  MrwPipelinePrivate *priv = pipeline_priv(MRW_PIPELINE(e));
  // Before the elements play, so that they start on the clock (and may give up their own).
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_PLAYING)
    choose_clock(e, priv);
  if (transition == MRW_STATE_CHANGE_PLAYING_TO_PAUSED) {
    g_mutex_lock(&priv->time_lock);
    priv->playing = false;
    priv->eos_posted = false;
    priv->running_base += (g_get_monotonic_time() * 1000 - priv->playing_since);
    priv->playing_since = -1;
    g_cond_broadcast(&priv->time_cond);
    g_mutex_unlock(&priv->time_lock);
  }
  // No data may flow while the elements leave PAUSED.
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_READY)
    stop_streaming(priv);
  if (transition == MRW_STATE_CHANGE_NULL_TO_READY)
    mrw_bus_set_flushing(priv->bus, FALSE);
  MrwStateChangeReturn ret = MRW_ELEMENT_CLASS(mrw_pipeline_parent_class)->change_state(e, transition);
  if (ret == MRW_STATE_CHANGE_FAILURE)
    return ret;
  switch (transition) {
  case MRW_STATE_CHANGE_READY_TO_PAUSED: {
    g_mutex_lock(&priv->time_lock);
    priv->sources->clear();
    collect_sources(MRW_BIN(e), *priv->sources);
    priv->running_base = 0;
    // Live sources make no data before PLAYING, so nothing prerolls.
    bool preroll = ret != MRW_STATE_CHANGE_NO_PREROLL && !priv->sources->empty();
    priv->prerolling = preroll;
    priv->playing = false;
    priv->eos_posted = false;
    g_mutex_unlock(&priv->time_lock);
    g_atomic_int_set(&priv->eos_requested, 0);
    g_atomic_int_set(&priv->stop, 0);
    // The thread may have prerolled already; its commit waits for this change to return.
    priv->thread = g_thread_new("mrw-streaming", streaming_thread, e);
    if (preroll)
      return MRW_STATE_CHANGE_ASYNC;
    break;
  }
  case MRW_STATE_CHANGE_PAUSED_TO_PLAYING:
    g_mutex_lock(&priv->time_lock);
    priv->playing_since = g_get_monotonic_time() * 1000;
    priv->playing = true;
    g_cond_broadcast(&priv->time_cond);
    g_mutex_unlock(&priv->time_lock);
    break;
  case MRW_STATE_CHANGE_PAUSED_TO_READY:
    g_mutex_lock(&priv->time_lock);
    priv->sources->clear();
    g_mutex_unlock(&priv->time_lock);
    break;
  case MRW_STATE_CHANGE_READY_TO_NULL:
    // Each message holds its source, so what nobody read would keep the pipeline and its
    // elements alive for good; a pipeline in NULL posts to its sync handler only.
    mrw_bus_set_flushing(priv->bus, TRUE);
    break;
  default:
    break;
  }
  return ret;
}

static void mrw_pipeline_dispose(GObject *obj) {
  stop_streaming(pipeline_priv(MRW_PIPELINE(obj)));
  G_OBJECT_CLASS(mrw_pipeline_parent_class)->dispose(obj);
}

static void mrw_pipeline_finalize(GObject *obj) {
  MrwPipelinePrivate *priv = pipeline_priv(MRW_PIPELINE(obj));
  g_clear_object(&priv->bus);
  g_clear_object(&priv->clock);
  delete priv->sources;
  g_mutex_clear(&priv->time_lock);
  g_cond_clear(&priv->time_cond);
  G_OBJECT_CLASS(mrw_pipeline_parent_class)->finalize(obj);
}

static void mrw_pipeline_class_init(MrwPipelineClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = mrw_pipeline_dispose;
  G_OBJECT_CLASS(klass)->finalize = mrw_pipeline_finalize;
  MRW_ELEMENT_CLASS(klass)->change_state = mrw_pipeline_change_state;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Pipeline object", "Generic/Bin", "Complete pipeline object",
                                 "The Morwen developers");
}

static void mrw_pipeline_init(MrwPipeline *p) {
  MrwPipelinePrivate *priv = pipeline_priv(p);
  priv->bus = MRW_BUS(g_object_ref_sink(mrw_bus_new()));
  priv->sources = new std::vector<SourceRun>;
  priv->playing_since = -1;
  g_mutex_init(&priv->time_lock);
  g_cond_init(&priv->time_cond);
}

MrwElement *mrw_pipeline_new(const gchar *name) {
  return MRW_ELEMENT(g_object_new(MRW_TYPE_PIPELINE, "name", name, nullptr));
}

MrwBus *mrw_pipeline_get_bus(MrwPipeline *p) { return MRW_BUS(g_object_ref(pipeline_priv(p)->bus)); }

gboolean mrw_bin_recalculate_latency(MrwBin *bin) {
  MRW_DEBUG_OBJECT(bin, "latency recalculated: no element reports one");
  return TRUE;
}

/* ---- what elements answer from their pipeline ---- */

gboolean mrw_element_default_send_event(MrwElement *e, MrwEvent *event) {
  gboolean handled = FALSE;
  if (MRW_IS_PIPELINE(e) && mrw_event_get_event_type(event) == MRW_EVENT_EOS) {
    // Sources end their streams at their next block; one that is not yet streaming does at the start.
    MrwPipelinePrivate *priv = pipeline_priv(MRW_PIPELINE(e));
    g_mutex_lock(&priv->time_lock);
    g_atomic_int_set(&priv->eos_requested, 1);
    g_cond_broadcast(&priv->time_cond);
    g_mutex_unlock(&priv->time_lock);
    handled = TRUE;
  }
  mrw_event_unref(event);
  return handled;
}

static MrwPipeline *top_pipeline(MrwElement *e) {
  MrwPipeline *found = nullptr;
  for (MrwObject *o = MRW_OBJECT(e); o != nullptr; o = mrw_object_get_parent(o))
    if (MRW_IS_PIPELINE(o))
      found = MRW_PIPELINE(o);
  return found;
}

MrwClock *mrw_element_get_clock(MrwElement *e) {
  MrwPipeline *p = top_pipeline(e);
  if (p == nullptr)
    return nullptr;
  MrwPipelinePrivate *priv = pipeline_priv(p);
  g_mutex_lock(&priv->time_lock);
  MrwClock *clock = priv->clock ? MRW_CLOCK(g_object_ref(priv->clock)) : nullptr;
  g_mutex_unlock(&priv->time_lock);
  return clock;
}

gboolean mrw_element_default_query_position(MrwElement *e, gint format, gint64 *cur) {
  MrwPipeline *p = top_pipeline(e);
  if (p == nullptr || format != MRW_FORMAT_TIME)
    return FALSE;
  MrwState state;
  mrw_element_get_state(MRW_ELEMENT(p), &state, nullptr, 0);
  if (state < MRW_STATE_PAUSED)
    return FALSE;
  MrwPipelinePrivate *priv = pipeline_priv(p);
  g_mutex_lock(&priv->time_lock);
  gint64 t = priv->running_base;
  if (priv->playing_since >= 0)
    t += g_get_monotonic_time() * 1000 - priv->playing_since;
  bool timed = false;
  guint64 slowest = G_MAXUINT64;
  for (const SourceRun &run : *priv->sources)
    if (run.timed) {
      timed = true;
      slowest = MIN(slowest, run.end_time);
    }
  bool sync = priv->sync;
  g_mutex_unlock(&priv->time_lock);
  // Sinks that keep time have played up to the running time, not to the end of what they hold.
  if (timed)
    t = sync ? MIN(t, (gint64)MIN(slowest, (guint64)G_MAXINT64)) : (gint64)MIN(slowest, (guint64)G_MAXINT64);
  if (cur)
    *cur = t;
  return TRUE;
}
