/* Events and queries: the event record, how an element is asked, and the duration it answers by
 * default (the longest its sources report). The answers that need a pipeline are in pipeline.cpp. */
#include "private.h"

// Carries events as small heap records and passes events and queries on to an element's class. The
// default duration answer walks down from an element through nested bins, asks the source pads of
// elements flagged as sources, and keeps the longest value. An event belongs to whoever holds it
// until mrw_event_unref deletes it, as there is no count of holders.
struct _MrwEvent {
  MrwEventType type;
  gdouble rate = 1.0;
  gint format = MRW_FORMAT_UNDEFINED;
  MrwSeekFlags flags = MRW_SEEK_FLAG_NONE;
  MrwSeekType start_type = MRW_SEEK_TYPE_NONE;
  gint64 start = -1;
  MrwSeekType stop_type = MRW_SEEK_TYPE_NONE;
  gint64 stop = -1;
};

// Only the type is given, so the seek fields keep their defaults, such as rate 1.0 and start and
// stop -1.
MrwEvent *mrw_event_new_eos(void) { return new _MrwEvent{MRW_EVENT_EOS}; }
MrwEvent *mrw_event_new_seek(gdouble rate, gint format, MrwSeekFlags flags, MrwSeekType start_type, gint64 start,
                             MrwSeekType stop_type, gint64 stop) {
  return new _MrwEvent{MRW_EVENT_SEEK, rate, format, flags, start_type, start, stop_type, stop};
}
void mrw_event_parse_seek(const MrwEvent *event, gdouble *rate, gint *format, MrwSeekFlags *flags,
                          MrwSeekType *start_type, gint64 *start, MrwSeekType *stop_type, gint64 *stop) {
  if (rate)
    *rate = event->rate;
  if (format)
    *format = event->format;
  if (flags)
    *flags = event->flags;
  if (start_type)
    *start_type = event->start_type;
  if (start)
    *start = event->start;
  if (stop_type)
    *stop_type = event->stop_type;
  if (stop)
    *stop = event->stop;
}
MrwEventType mrw_event_get_event_type(const MrwEvent *event) { return event->type; }
void mrw_event_unref(MrwEvent *event) { delete event; }

gboolean mrw_element_send_event(MrwElement *e, MrwEvent *event) {
  return MRW_ELEMENT_GET_CLASS(e)->send_event(e, event);
}

gboolean mrw_element_query_position(MrwElement *e, MrwFormat format, gint64 *cur) {
  return MRW_ELEMENT_GET_CLASS(e)->query_position(e, format, cur);
}

gboolean mrw_element_query_duration(MrwElement *e, MrwFormat format, gint64 *duration) {
  return MRW_ELEMENT_GET_CLASS(e)->query_duration(e, format, duration);
}

// Both results are shared by reference through the recursion, so pads in nested bins add to one
// answer. A bin's own pads and flags are not looked at.
static void source_durations(MrwElement *e, bool &known, guint64 &longest) {
  if (MRW_IS_BIN(e)) {
    for (const GList *l = mrw_bin_get_children(MRW_BIN(e)); l; l = l->next)
      source_durations(MRW_ELEMENT(l->data), known, longest);
    return;
  }
  if (!(mrw_element_get_flags(e) & MRW_ELEMENT_FLAG_SOURCE))
    return;
  for (const GList *l = mrw_element_get_pads(e); l; l = l->next) {
    guint64 d = 0;
    if (mrw_pad_get_direction(MRW_PAD(l->data)) == MRW_PAD_SRC && mrw_pad_query_duration(MRW_PAD(l->data), &d)) {
      known = true;
      // Reports of 5 and 8 leave 8. A report of 0 still counts as known.
      longest = MAX(longest, d);
    }
  }
}

gboolean mrw_element_default_query_duration(MrwElement *e, gint format, gint64 *duration) {
  if (format != MRW_FORMAT_TIME)
    return FALSE;
  bool known = false;
  guint64 longest = 0;
  source_durations(e, known, longest);
  // The clamp keeps a value above G_MAXINT64 from turning negative in the cast. With nothing
  // known, *duration stays untouched.
  if (known && duration)
    *duration = (gint64)MIN(longest, (guint64)G_MAXINT64);
  return known;
}
