/* Clocks, buffers that carry their times, and the duration that a source pad reports. */
#include "private.h"

#include <mutex>
#include <unordered_map>

struct _MrwClock {
  MrwObject parent_instance;
};

G_DEFINE_TYPE(MrwClock, mrw_clock, MRW_TYPE_OBJECT)

// A clock in a structure's text (a new-clock message under --messages) reads as its name.
static void clock_to_string(const GValue *src, GValue *dest) {
  auto *clock = static_cast<MrwObject *>(g_value_get_object(src));
  const gchar *name = clock ? mrw_object_get_name(clock) : nullptr;
  g_value_set_string(dest, name ? name : "NULL");
}

static void mrw_clock_class_init(MrwClockClass *klass) {
  g_value_register_transform_func(G_TYPE_FROM_CLASS(klass), G_TYPE_STRING, clock_to_string);
}

static void mrw_clock_init(MrwClock *) {}

MrwClock *mrw_clock_new(const gchar *name) {
  return MRW_CLOCK(g_object_ref_sink(g_object_new(MRW_TYPE_CLOCK, "name", name, nullptr)));
}

MrwClock *mrw_system_clock_obtain(void) {
  static MrwClock *system_clock = nullptr;
  static gsize done = 0;
  if (g_once_init_enter(&done)) {
    system_clock = mrw_clock_new("MrwSystemClock");
    g_once_init_leave(&done, 1);
  }
  return MRW_CLOCK(g_object_ref(system_clock));
}

guint64 mrw_clock_get_time(MrwClock *) { return (guint64)g_get_monotonic_time() * 1000; }

/* ---- timed buffers ---- */

namespace {

struct BufferTimes {
  guint64 pts;
  guint64 duration;
};

struct TimedData {
  gpointer data;
  const void *bytes; // the GBytes that owns this, for the table below
};

// Times of the timed buffers alive, by buffer; an entry goes when its buffer is freed, so an
// address used again by a later buffer never finds old times.
std::mutex times_lock;
std::unordered_map<const void *, BufferTimes> &times_table() {
  static auto *table = new std::unordered_map<const void *, BufferTimes>;
  return *table;
}

void timed_data_free(gpointer p) {
  auto *timed = static_cast<TimedData *>(p);
  {
    std::lock_guard<std::mutex> hold(times_lock);
    times_table().erase(timed->bytes);
  }
  g_free(timed->data);
  delete timed;
}

} // namespace

GBytes *mrw_buffer_new_timed(gpointer data, gsize size, guint64 pts, guint64 duration) {
  auto *timed = new TimedData{data, nullptr};
  GBytes *bytes = g_bytes_new_with_free_func(data, size, timed_data_free, timed);
  timed->bytes = bytes;
  std::lock_guard<std::mutex> hold(times_lock);
  times_table()[bytes] = {pts, duration};
  return bytes;
}

gboolean mrw_buffer_get_times(GBytes *buffer, guint64 *pts, guint64 *duration) {
  std::lock_guard<std::mutex> hold(times_lock);
  auto it = times_table().find(buffer);
  if (it == times_table().end())
    return FALSE;
  if (pts)
    *pts = it->second.pts;
  if (duration)
    *duration = it->second.duration;
  return TRUE;
}

/* ---- durations of source pads ---- */

namespace {
struct DurationQuery {
  MrwPadQueryDurationFunction func;
};
} // namespace

void mrw_pad_set_query_duration_function(MrwPad *pad, MrwPadQueryDurationFunction query) {
  g_object_set_data_full(G_OBJECT(pad), "mrw-query-duration", new DurationQuery{query},
                         [](gpointer p) { delete static_cast<DurationQuery *>(p); });
}

gboolean mrw_pad_query_duration(MrwPad *pad, guint64 *duration) {
  auto *query = static_cast<DurationQuery *>(g_object_get_data(G_OBJECT(pad), "mrw-query-duration"));
  return query != nullptr && query->func != nullptr &&
         query->func(pad, mrw_object_get_parent(MRW_OBJECT(pad)), duration);
}

guint64 mrw_util_get_timestamp(void) { return (guint64)g_get_monotonic_time() * 1000; }
