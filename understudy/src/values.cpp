/* Fraction and value-array values with their property specs, and the preset interface. */
#include "private.h"

#include <string>
#include <vector>

/* ---- fractions ---- */

namespace {

// Supplies fraction and value-array types for GValue, with property specs to describe, default and
// compare them, and thin wrappers for the preset interface. A fraction is a small heap object
// whose denominator mrw_value_set_fraction keeps positive, which the comparison shared by
// validation, ordering and spec creation relies on. A value array boxes a MrwValueList that owns a
// copy of each element; the same list type and its text function also serve tags with several
// values. Types are registered on first use through static locals.
struct Fraction {
  gint num, den;
};

Fraction *fraction_copy(const Fraction *f) { return new Fraction(*f); }
void fraction_free(Fraction *f) { delete f; }

void fraction_to_string(const GValue *src, GValue *dest) {
  // Uses the getters, so a value that holds no fraction yet is written as "0/1".
  g_value_take_string(
      dest, g_strdup_printf("%d/%d", mrw_value_get_fraction_numerator(src), mrw_value_get_fraction_denominator(src)));
}

// Sign of a/b - c/d for positive denominators.
int fraction_compare(gint a, gint b, gint c, gint d) {
  // Cross-multiplying avoids division and rounding, and 64 bits hold any product of two ints. For
  // 30000/1001 against 30/1 it compares 30000 with 30030 and gives -1.
  gint64 left = (gint64)a * d, right = (gint64)c * b;
  return left < right ? -1 : left > right;
}

} // namespace

GType mrw_fraction_get_type(void) {
  static GType type =
      mrw_boxed_type_register_with_text("MrwFraction", reinterpret_cast<GBoxedCopyFunc>(fraction_copy),
                                        reinterpret_cast<GBoxedFreeFunc>(fraction_free), fraction_to_string);
  return type;
}

void mrw_value_set_fraction(GValue *value, gint numerator, gint denominator) {
  g_return_if_fail(G_VALUE_HOLDS(value, MRW_TYPE_FRACTION));
  // A zero denominator gives a critical warning and leaves the value as it was.
  g_return_if_fail(denominator != 0);
  // Moves the sign to the numerator, so 1/-2 is stored as -1/2. The fraction is not reduced: 2/4
  // stays 2/4, although it compares equal to 1/2.
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  // The value takes over the new fraction and frees the one it held.
  g_value_take_boxed(value, new Fraction{numerator, denominator});
}

gint mrw_value_get_fraction_numerator(const GValue *value) {
  auto *f = static_cast<const Fraction *>(g_value_get_boxed(value));
  return f ? f->num : 0;
}

gint mrw_value_get_fraction_denominator(const GValue *value) {
  auto *f = static_cast<const Fraction *>(g_value_get_boxed(value));
  // An unset value reads as 0/1, so callers can divide by the denominator without a check.
  return f ? f->den : 1;
}

static void param_fraction_set_default(GParamSpec *pspec, GValue *value) {
  auto *p = MRW_PARAM_SPEC_FRACTION(pspec);
  mrw_value_set_fraction(value, p->def_num, p->def_den);
}

// Clamps the value into the range; GObject expects TRUE exactly when the value was changed. With a
// minimum of 1/1, the value 1/2 compares 1 with 2, is too small and becomes 1/1.
static gboolean param_fraction_validate(GParamSpec *pspec, GValue *value) {
  auto *p = MRW_PARAM_SPEC_FRACTION(pspec);
  gint n = mrw_value_get_fraction_numerator(value), d = mrw_value_get_fraction_denominator(value);
  if (fraction_compare(n, d, p->min_num, p->min_den) < 0) {
    mrw_value_set_fraction(value, p->min_num, p->min_den);
    return TRUE;
  }
  if (fraction_compare(n, d, p->max_num, p->max_den) > 0) {
    mrw_value_set_fraction(value, p->max_num, p->max_den);
    return TRUE;
  }
  return FALSE;
}

static gint param_fraction_cmp(GParamSpec *, const GValue *a, const GValue *b) {
  return fraction_compare(mrw_value_get_fraction_numerator(a), mrw_value_get_fraction_denominator(a),
                          mrw_value_get_fraction_numerator(b), mrw_value_get_fraction_denominator(b));
}

GType mrw_param_spec_fraction_get_type(void) {
  // The lambda runs once, on the first call, so the type is registered a single time.
  static GType type = [] {
    GParamSpecTypeInfo info = {};
    // GObject allocates this many bytes for each spec, which makes room for the range and default
    // fields behind the common part.
    info.instance_size = sizeof(MrwParamSpecFraction);
    info.value_type = MRW_TYPE_FRACTION;
    info.value_set_default = param_fraction_set_default;
    info.value_validate = param_fraction_validate;
    info.values_cmp = param_fraction_cmp;
    return g_param_type_register_static("MrwParamFraction", &info);
  }();
  return type;
}

GParamSpec *mrw_param_spec_fraction(const gchar *name, const gchar *nick, const gchar *blurb, gint min_num,
                                    gint min_den, gint max_num, gint max_den, gint default_num, gint default_den,
                                    GParamFlags flags) {
  // This comes before the range check because fraction_compare gives the right sign only for
  // positive denominators.
  g_return_val_if_fail(min_den > 0 && max_den > 0 && default_den > 0, nullptr);
  // The default must lie within the range, ends included; otherwise the result is null.
  g_return_val_if_fail(fraction_compare(min_num, min_den, default_num, default_den) <= 0 &&
                           fraction_compare(default_num, default_den, max_num, max_den) <= 0,
                       nullptr);
  auto *p =
      static_cast<MrwParamSpecFraction *>(g_param_spec_internal(MRW_TYPE_PARAM_FRACTION, name, nick, blurb, flags));
  p->min_num = min_num;
  p->min_den = min_den;
  p->max_num = max_num;
  p->max_den = max_den;
  p->def_num = default_num;
  p->def_den = default_den;
  return G_PARAM_SPEC(p);
}

/* ---- value arrays ---- */

MrwValueList *mrw_value_list_copy(const MrwValueList *from) {
  // A deep copy: appending duplicates each element, so the two lists can be changed and freed
  // independently.
  auto *to = new MrwValueList;
  for (const GValue &v : from->values)
    mrw_value_list_append(to, &v);
  return to;
}

// A GValue has no destructor, so deleting the vector alone would leak the strings and objects
// inside; each must be unset first. The list must not be null.
void mrw_value_list_free(MrwValueList *list) {
  for (GValue &v : list->values)
    g_value_unset(&v);
  delete list;
}

void mrw_value_list_append(MrwValueList *list, const GValue *value) {
  GValue copy = G_VALUE_INIT;
  g_value_init(&copy, G_VALUE_TYPE(value));
  g_value_copy(value, &copy);
  // The vector takes the struct as it stands, contents included, so the local must not be unset.
  // Growing the vector can move its elements, which ends the life of pointers lent out earlier by
  // mrw_value_array_get_value.
  list->values.push_back(copy);
}

// Integers 1 and 2 between "<" and ">" give "< 1, 2 >" if they serialise as plain digits. An empty
// or null list gives "< >".
std::string mrw_value_list_to_text(const MrwValueList *list, const char *open, const char *close) {
  std::string out = open;
  for (size_t i = 0; list && i < list->values.size(); ++i) {
    g_autofree gchar *text = mrw_value_serialize(&list->values[i]);
    // The first element is preceded by a space and later ones by a comma and a space; an element
    // that cannot be serialised appears as NULL.
    out += std::string(i ? ", " : " ") + (text ? text : "NULL");
  }
  return out + " " + close;
}

static void value_array_to_string(const GValue *src, GValue *dest) {
  auto *values = static_cast<const MrwValueList *>(g_value_get_boxed(src));
  g_value_set_string(dest, mrw_value_list_to_text(values, "<", ">").c_str());
}

GType mrw_value_array_get_type(void) {
  static GType type =
      mrw_boxed_type_register_with_text("MrwValueArray", reinterpret_cast<GBoxedCopyFunc>(mrw_value_list_copy),
                                        reinterpret_cast<GBoxedFreeFunc>(mrw_value_list_free), value_array_to_string);
  return type;
}

void mrw_value_array_append_value(GValue *value, const GValue *append_value) {
  g_return_if_fail(G_VALUE_HOLDS(value, MRW_TYPE_VALUE_ARRAY));
  // This is the list inside the value, not a copy, so the append below changes the value in place.
  auto *array = static_cast<MrwValueList *>(g_value_get_boxed(value));
  if (array == nullptr) {
    array = new MrwValueList;
    // The value becomes the owner without copying, so the local pointer still refers to the stored
    // list.
    g_value_take_boxed(value, array);
  }
  mrw_value_list_append(array, append_value);
}

guint mrw_value_array_get_size(const GValue *value) {
  auto *array = static_cast<const MrwValueList *>(g_value_get_boxed(value));
  return array ? array->values.size() : 0;
}

// The element is lent and stays owned by the array. A value without a list or an index past the
// end gives null.
const GValue *mrw_value_array_get_value(const GValue *value, guint index) {
  auto *array = static_cast<const MrwValueList *>(g_value_get_boxed(value));
  return array && index < array->values.size() ? &array->values[index] : nullptr;
}

static void param_array_finalize(GParamSpec *pspec) {
  auto *p = MRW_PARAM_SPEC_ARRAY_LIST(pspec);
  // The element spec is optional, and the reference released here is the one mrw_param_spec_array
  // took.
  if (p->element_spec)
    g_param_spec_unref(p->element_spec);
  GParamSpecClass *parent = static_cast<GParamSpecClass *>(g_type_class_peek(g_type_parent(MRW_TYPE_PARAM_ARRAY_LIST)));
  // The parent's finalize frees the common part and the spec itself, so it must come last.
  parent->finalize(pspec);
}

// The default is an empty list, not null.
static void param_array_set_default(GParamSpec *, GValue *value) { g_value_take_boxed(value, new MrwValueList); }

// Arrays are equal when their serialised text is equal. The order is that of the text, so it need
// not follow the numeric order of the elements. g_strcmp0 also copes with a null text.
static gint param_array_cmp(GParamSpec *, const GValue *a, const GValue *b) {
  g_autofree gchar *ta = mrw_value_serialize(a);
  g_autofree gchar *tb = mrw_value_serialize(b);
  return g_strcmp0(ta, tb);
}

GType mrw_param_spec_array_get_type(void) {
  static GType type = [] {
    GParamSpecTypeInfo info = {};
    info.instance_size = sizeof(MrwParamSpecArray);
    info.value_type = MRW_TYPE_VALUE_ARRAY;
    info.finalize = param_array_finalize;
    info.value_set_default = param_array_set_default;
    info.values_cmp = param_array_cmp;
    return g_param_type_register_static("MrwParamArray", &info);
  }();
  return type;
}

GParamSpec *mrw_param_spec_array(const gchar *name, const gchar *nick, const gchar *blurb, GParamSpec *element_spec,
                                 GParamFlags flags) {
  auto *p =
      static_cast<MrwParamSpecArray *>(g_param_spec_internal(MRW_TYPE_PARAM_ARRAY_LIST, name, nick, blurb, flags));
  // Sinking the floating reference makes this spec an owner, so a newly created element spec can
  // be passed in directly and needs no release by the caller.
  if (element_spec != nullptr)
    p->element_spec = g_param_spec_ref_sink(element_spec);
  return G_PARAM_SPEC(p);
}

/* ---- presets ---- */

G_DEFINE_INTERFACE(MrwPreset, mrw_preset, G_TYPE_OBJECT)

static void mrw_preset_default_init(MrwPresetInterface *) {}

// Implementing the method is optional; without it the result is null, the same as having no names
// to offer.
gchar **mrw_preset_get_preset_names(MrwPreset *preset) {
  MrwPresetInterface *iface = MRW_PRESET_GET_IFACE(preset);
  return iface->get_preset_names ? iface->get_preset_names(preset) : nullptr;
}

gboolean mrw_preset_get_meta(MrwPreset *preset, const gchar *name, const gchar *tag, gchar **value) {
  MrwPresetInterface *iface = MRW_PRESET_GET_IFACE(preset);
  // Cleared before the method is looked up, so the caller reads null and not stale data when the
  // interface does not implement it.
  if (value)
    *value = nullptr;
  return iface->get_meta ? iface->get_meta(preset, name, tag, value) : FALSE;
}
