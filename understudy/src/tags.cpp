/* Samples, date-times and the values of tags, as tag lists carry them. */
#include "private.h"

#include <cmath>
#include <string>
#include <vector>

// Boxes samples, date-times and multi-value tags as GLib types that can also be turned into text.
// The helper below registers a boxed type together with its string transform, and each get_type
// function calls it once through a static local. Samples and date-times are reference counted, so
// copying a boxed value just adds a reference, while a list of tag values is copied in full. The
// tag functions keep a single value as it is and switch to a MrwTagValues list once a second one
// is added; the readers go through mrw_tag_list_get_value_index, which hides that difference.
GType mrw_boxed_type_register_with_text(const gchar *name, GBoxedCopyFunc copy, GBoxedFreeFunc free_func,
                                        GValueTransform to_text) {
  GType type = g_boxed_type_register_static(name, copy, free_func);
  g_value_register_transform_func(type, G_TYPE_STRING, to_text);
  return type;
}

/* ---- samples ---- */

struct _MrwSample {
  gint refcount = 1;
  GBytes *buffer = nullptr;
  MrwCaps *caps = nullptr;
};

static void sample_to_string(const GValue *src, GValue *dest);

GType mrw_sample_get_type(void) {
  static GType type =
      mrw_boxed_type_register_with_text("MrwSample", reinterpret_cast<GBoxedCopyFunc>(mrw_sample_ref),
                                        reinterpret_cast<GBoxedFreeFunc>(mrw_sample_unref), sample_to_string);
  return type;
}

// Takes its own references to buffer and caps, so the caller keeps the ones it had. Either may be
// null, and the new sample starts with one reference that belongs to the caller.
MrwSample *mrw_sample_new(GBytes *buffer, MrwCaps *caps) {
  auto *sample = new _MrwSample;
  sample->buffer = buffer ? g_bytes_ref(buffer) : nullptr;
  sample->caps = caps ? mrw_caps_ref(caps) : nullptr;
  return sample;
}

MrwSample *mrw_sample_ref(MrwSample *sample) {
  g_atomic_int_inc(&sample->refcount);
  return sample;
}

// Only the caller that drops the last reference goes on to release the buffer and caps. Null is
// accepted and ignored.
void mrw_sample_unref(MrwSample *sample) {
  if (sample == nullptr || !g_atomic_int_dec_and_test(&sample->refcount))
    return;
  if (sample->buffer)
    g_bytes_unref(sample->buffer);
  if (sample->caps)
    mrw_caps_unref(sample->caps);
  delete sample;
}

// The buffer and caps are lent, not referenced: they last as long as the sample does, and either
// can be null.
GBytes *mrw_sample_get_buffer(MrwSample *sample) { return sample->buffer; }
MrwCaps *mrw_sample_get_caps(MrwSample *sample) { return sample->caps; }

static void sample_to_string(const GValue *src, GValue *dest) {
  auto *sample = static_cast<MrwSample *>(g_value_get_boxed(src));
  if (sample == nullptr || sample->buffer == nullptr) {
    g_value_set_string(dest, "NULL");
    return;
  }
  // The formatted string is handed over to dest, which frees it. A buffer of 1024 bytes gives
  // "<sample of 1024 bytes>".
  g_value_take_string(dest, g_strdup_printf("<sample of %" G_GSIZE_FORMAT " bytes>", g_bytes_get_size(sample->buffer)));
}

/* ---- date-times ---- */

struct _MrwDateTime {
  gint refcount = 1;
  gint year, month, day;
  // False for a bare date; the time fields and the offset are then zero and carry no meaning.
  bool has_time;
  gint hour, minute;
  gdouble seconds;
  // Hours east of UTC, with fractions for part hours, such as 5.5 or -3.5.
  gfloat tzoffset;
};

static void date_time_to_string(const GValue *src, GValue *dest) {
  auto *dt = static_cast<const MrwDateTime *>(g_value_get_boxed(src));
  // Null has to be caught here because mrw_date_time_to_iso8601_string reads its argument
  // unchecked.
  g_value_take_string(dest, dt ? mrw_date_time_to_iso8601_string(dt) : g_strdup("NULL"));
}

GType mrw_date_time_get_type(void) {
  static GType type =
      mrw_boxed_type_register_with_text("MrwDateTime", reinterpret_cast<GBoxedCopyFunc>(mrw_date_time_ref),
                                        reinterpret_cast<GBoxedFreeFunc>(mrw_date_time_unref), date_time_to_string);
  return type;
}

// The month and year ranges are tested first, so g_date_get_days_in_month is asked only about a
// real month. For 2023-02-29 it answers 28 and the date is refused; 2024-02-29 passes.
static bool valid_date(gint year, gint month, gint day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= g_date_get_days_in_month(static_cast<GDateMonth>(month), static_cast<GDateYear>(year));
}

// Any field out of range gives a critical warning and null instead of an object. Seconds must stay
// below 60, so a leap second is refused, and the offset must lie between -12 and +14 hours.
MrwDateTime *mrw_date_time_new(gfloat tzoffset, gint year, gint month, gint day, gint hour, gint minute,
                               gdouble seconds) {
  g_return_val_if_fail(valid_date(year, month, day), nullptr);
  g_return_val_if_fail(hour >= 0 && hour < 24 && minute >= 0 && minute < 60, nullptr);
  g_return_val_if_fail(seconds >= 0 && seconds < 60, nullptr);
  g_return_val_if_fail(tzoffset >= -12.0f && tzoffset <= 14.0f, nullptr);
  // The initialiser is positional and starts with the reference count, so it must follow the order
  // of the fields in the struct.
  return new _MrwDateTime{1, year, month, day, true, hour, minute, seconds, tzoffset};
}

MrwDateTime *mrw_date_time_new_ymd(gint year, gint month, gint day) {
  g_return_val_if_fail(valid_date(year, month, day), nullptr);
  return new _MrwDateTime{1, year, month, day, false, 0, 0, 0.0, 0.0f};
}

MrwDateTime *mrw_date_time_ref(MrwDateTime *dt) {
  g_atomic_int_inc(&dt->refcount);
  return dt;
}

void mrw_date_time_unref(MrwDateTime *dt) {
  if (dt != nullptr && g_atomic_int_dec_and_test(&dt->refcount))
    delete dt;
}

// Callers should ask this before using the hour, minute, second or offset, since those read as 0
// for a date without a time.
gboolean mrw_date_time_has_time(const MrwDateTime *dt) { return dt->has_time; }
gint mrw_date_time_get_year(const MrwDateTime *dt) { return dt->year; }
gint mrw_date_time_get_month(const MrwDateTime *dt) { return dt->month; }
gint mrw_date_time_get_day(const MrwDateTime *dt) { return dt->day; }
gint mrw_date_time_get_hour(const MrwDateTime *dt) { return dt->hour; }
gint mrw_date_time_get_minute(const MrwDateTime *dt) { return dt->minute; }
// The fraction is dropped, not rounded: 59.9 gives 59, so the result never reaches 60.
gint mrw_date_time_get_second(const MrwDateTime *dt) { return (gint)dt->seconds; }
gfloat mrw_date_time_get_time_zone_offset(const MrwDateTime *dt) { return dt->tzoffset; }

gchar *mrw_date_time_to_iso8601_string(const MrwDateTime *dt) {
  if (!dt->has_time)
    return g_strdup_printf("%04d-%02d-%02d", dt->year, dt->month, dt->day);
  // Working in whole minutes keeps part-hour offsets exact, and rounding absorbs the small error
  // of a float. 5.5 becomes 330 and is written "+05:30"; -3.5 becomes -210 and is written
  // "-03:30".
  gint offset_minutes = (gint)std::lround(dt->tzoffset * 60.0);
  if (offset_minutes == 0)
    return g_strdup_printf("%04d-%02d-%02dT%02d:%02d:%02dZ", dt->year, dt->month, dt->day, dt->hour, dt->minute,
                           (gint)dt->seconds);
  // The sign is printed on its own, so the division and remainder work on the absolute value;
  // otherwise both parts of a negative offset would carry a minus.
  gint a = ABS(offset_minutes);
  return g_strdup_printf("%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", dt->year, dt->month, dt->day, dt->hour, dt->minute,
                         (gint)dt->seconds, offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

/* ---- values of tags ---- */

namespace {

// Several values of one tag, in the order they were added.
void tag_values_to_string(const GValue *src, GValue *dest) {
  auto *values = static_cast<const MrwValueList *>(g_value_get_boxed(src));
  g_value_set_string(dest, mrw_value_list_to_text(values, "{", "}").c_str());
}

GType tag_values_get_type() {
  static GType type =
      mrw_boxed_type_register_with_text("MrwTagValues", reinterpret_cast<GBoxedCopyFunc>(mrw_value_list_copy),
                                        reinterpret_cast<GBoxedFreeFunc>(mrw_value_list_free), tag_values_to_string);
  return type;
}

} // namespace

// Adding "a", "b" and "c" in turn stores a plain string, then the list { a, b }, then a copied and
// extended list { a, b, c }. The value passed in is copied when it joins a list, so the caller
// still owns it.
void mrw_tag_list_add_value(MrwStructure *list, const gchar *tag, const GValue *value) {
  const GValue *existing = mrw_structure_get_value(list, tag);
  if (existing == nullptr) {
    mrw_structure_set_value(list, tag, value);
    return;
  }
  MrwValueList *values;
  if (G_VALUE_HOLDS(existing, tag_values_get_type())) {
    // The stored value is const and belongs to the structure, so the list is copied, extended and
    // put back in place of the old one.
    values = mrw_value_list_copy(static_cast<const MrwValueList *>(g_value_get_boxed(existing)));
  } else {
    values = new MrwValueList;
    mrw_value_list_append(values, existing);
  }
  mrw_value_list_append(values, value);
  // The holder is allocated on the heap because it is handed to the structure with its contents;
  // nothing here frees it afterwards.
  auto *holder = g_new0(GValue, 1);
  g_value_init(holder, tag_values_get_type());
  g_value_take_boxed(holder, values);
  mrw_structure_take_value(list, tag, holder);
}

guint mrw_tag_list_get_tag_size(const MrwStructure *list, const gchar *tag) {
  const GValue *v = mrw_structure_get_value(list, tag);
  if (v == nullptr)
    return 0;
  if (G_VALUE_HOLDS(v, tag_values_get_type())) {
    auto *values = static_cast<const MrwValueList *>(g_value_get_boxed(v));
    return values ? values->values.size() : 0;
  }
  // A value that is not a MrwTagValues list counts as a single one.
  return 1;
}

// The result is lent from the structure and must not be freed or kept across a change to the tag.
// An absent tag or an index past the end gives null; a plain value answers to index 0 only.
const GValue *mrw_tag_list_get_value_index(const MrwStructure *list, const gchar *tag, guint index) {
  const GValue *v = mrw_structure_get_value(list, tag);
  if (v == nullptr)
    return nullptr;
  if (G_VALUE_HOLDS(v, tag_values_get_type())) {
    auto *values = static_cast<const MrwValueList *>(g_value_get_boxed(v));
    return values && index < values->values.size() ? &values->values[index] : nullptr;
  }
  return index == 0 ? v : nullptr;
}

// Looks at the first value, so a tag with several strings reports the string type and not the list
// type that holds them.
GType mrw_tag_list_get_tag_type(const MrwStructure *list, const gchar *tag) {
  const GValue *v = mrw_tag_list_get_value_index(list, tag, 0);
  return v ? G_VALUE_TYPE(v) : G_TYPE_INVALID;
}

// Returns a new string that the caller frees with g_free. A value of another type or a null string
// counts as not found, and then *value is left as it was. Pass null for value to test only for
// presence.
gboolean mrw_tag_list_get_string_index(const MrwStructure *list, const gchar *tag, guint index, gchar **value) {
  const GValue *v = mrw_tag_list_get_value_index(list, tag, index);
  if (v == nullptr || !G_VALUE_HOLDS_STRING(v) || g_value_get_string(v) == nullptr)
    return FALSE;
  if (value)
    *value = g_value_dup_string(v);
  return TRUE;
}

gboolean mrw_tag_list_get_sample_index(const MrwStructure *list, const gchar *tag, guint index, MrwSample **sample) {
  const GValue *v = mrw_tag_list_get_value_index(list, tag, index);
  if (v == nullptr || !G_VALUE_HOLDS(v, MRW_TYPE_SAMPLE) || g_value_get_boxed(v) == nullptr)
    return FALSE;
  // Duplicating the boxed value calls mrw_sample_ref, so the caller gets a reference of its own
  // and must drop it with mrw_sample_unref.
  if (sample)
    *sample = static_cast<MrwSample *>(g_value_dup_boxed(v));
  return TRUE;
}
