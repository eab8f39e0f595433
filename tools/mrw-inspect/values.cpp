/* Value printing of mrw-inspect-1.0: caps and structure fields, and properties with their
 * flags, ranges and default or current values. */
#include "inspect.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mrw_inspect {

/* ---- caps and structure fields ---- */

namespace {

// GLib's own name for the string type is "gchararray", so strings get a more readable word; other
// types keep their registered name.
const char *value_type_word(GType type) { return type == G_TYPE_STRING ? "string" : g_type_name(type); }

// Prints one field according to its type. Caps and nested structures are expanded over several
// lines with a longer prefix, and other values are serialised onto a single line. Null caps or a
// null structure print nothing.
void print_field(const char *field, const GValue *value, const char *prefix) {
  GType type = G_VALUE_TYPE(value);
  if (type == MRW_TYPE_CAPS) {
    // The longer prefix sets nested caps two columns deeper than the structure that holds them;
    // g_autofree releases it after print_caps() has used it.
    g_autofree gchar *p = g_strconcat(prefix, "  ", nullptr);
    if (auto *caps = static_cast<const MrwCaps *>(g_value_get_boxed(value)))
      print_caps(caps, p, field);
    return;
  }
  if (type == MRW_TYPE_STRUCTURE) {
    auto *s = static_cast<const MrwStructure *>(g_value_get_boxed(value));
    if (s == nullptr)
      return;
    n_print("%s  %s%s: %s%s%s (MrwStructure)\n", prefix, col.V, field, col.Y, mrw_structure_get_name(s), col.O);
    g_autofree gchar *p = g_strconcat(prefix, "    ", nullptr);
    for (guint i = 0; i < mrw_structure_n_fields(s); ++i) {
      const gchar *name = mrw_structure_nth_field_name(s, i);
      // Recursion handles structures inside structures. Each level adds four spaces to the prefix,
      // so depth shows as indentation.
      print_field(name, mrw_structure_get_value(s, name), p);
    }
    return;
  }
  // Serialising can yield null, which is printed as NULL. The name is right-aligned to 15 columns,
  // so the colons of neighbouring short names line up.
  g_autofree gchar *text = mrw_value_serialize(value);
  n_print("%s  %s%15s%s: %s%s%s %s(%s)%s\n", prefix, col.V, field, col.O, col.B, text ? text : "NULL", col.O, col.G,
          value_type_word(type), col.O);
}

} // namespace

void print_structure_fields(const MrwStructure *s, const char *prefix) {
  for (guint i = 0; i < mrw_structure_n_fields(s); ++i) {
    const gchar *name = mrw_structure_nth_field_name(s, i);
    print_field(name, mrw_structure_get_value(s, name), prefix);
  }
}

// caps must not be null, and field_name must be a string, empty when there is no label, because
// its first character is read below. ANY and EMPTY are handled before the loop, as they have no
// structures to walk through.
void print_caps(const MrwCaps *caps, const char *prefix, const char *field_name) {
  g_return_if_fail(caps != NULL);
  if (mrw_caps_is_any(caps)) {
    n_print("%s%sANY%s\n", col.Y, prefix, col.O);
    return;
  }
  if (mrw_caps_is_empty(caps)) {
    n_print("%s%sEMPTY%s\n", col.Y, prefix, col.O);
    return;
  }
  // Caps can hold several alternative structures; each gets a line with its name, and its features
  // if there are some, followed by its fields.
  for (guint i = 0; i < mrw_caps_get_size(caps); ++i) {
    const MrwStructure *s = mrw_caps_get_structure(caps, i);
    const gchar *features = mrw_caps_get_features(caps, i);
    if (features != nullptr)
      n_print("%s%s%s%s%s%s(%s%s%s)\n", prefix, col.V, field_name, col.Y, mrw_structure_get_name(s), col.O, col.G,
              features, col.O);
    else
      n_print("%s%s%s%s%s%s%s\n", prefix, col.V, field_name, *field_name ? ": " : "", col.Y, mrw_structure_get_name(s),
              col.O);
    print_structure_fields(s, prefix);
  }
}

/* ---- properties ---- */

namespace {

void print_flags_text(GFlagsClass *klass, guint value) {
  // An exact match comes first, so a named combination or a named zero value is shown by its own
  // nick instead of being taken apart.
  for (guint i = 0; i < klass->n_values; ++i)
    if (klass->values[i].value == value) {
      g_print("%s", klass->values[i].value_nick);
      return;
    }
  std::string text;
  guint rest = value;
  // Walks from the last entry to the first and removes the bits each match covers, so a bit is not
  // named twice. With entries 1 "a" and 4 "c", the value 5 becomes "c+a". The loop ends early once
  // no bits are left.
  for (guint i = klass->n_values; i-- > 0 && rest != 0;) {
    guint bits = klass->values[i].value;
    // An entry counts only when all its bits are still left. The zero test is needed because a
    // zero entry would otherwise match whatever the value.
    if (bits != 0 && (rest & bits) == bits) {
      text += (text.empty() ? "" : "+") + std::string(klass->values[i].value_nick);
      rest &= ~bits;
    }
  }
  // "(none)" appears when no entry matched. Bits without an entry are not named here, but
  // print_flags_line() has already printed the full value in hexadecimal.
  g_print("%s", text.empty() ? "(none)" : text.c_str());
}

// Reports through the framework's log, so the message stays apart from the property text being
// printed.
void log_odd_type(GObjectClass *klass, GParamSpec *pspec, const char *kind, const char *advice) {
  MRW_ERROR("%s: property '%s' of type %s: consider changing to %s", G_OBJECT_CLASS_NAME(klass),
            g_param_spec_get_name(pspec), kind, advice);
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it on a definition.
std::string number_text(const char *format, ...) G_GNUC_PRINTF(1, 2);
std::string number_text(const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  return text;
}

// "Integer. Range: 0 - 10 Default: 5 ", the numbers already in their text form.
void print_range_line(const char *kind, const std::string &min, const std::string &max, const std::string &def) {
  n_print("%s%s%s. %sRange%s: %s%s - %s%s %sDefault%s: %s%s%s ", col.G, kind, col.O, col.Y, col.O, col.V, min.c_str(),
          max.c_str(), col.O, col.Y, col.O, col.V, def.c_str(), col.O);
}

// The numeric kinds print their range and value; long and unsigned long are also logged as odd.
bool print_number_line(GObjectClass *klass, GParamSpec *pspec, const GValue *value) {
  // Switching on the fundamental type also catches types derived from a number. The limits come
  // from the param spec, while the last number comes from value, which is the current setting when
  // an object was read.
  switch (G_TYPE_FUNDAMENTAL(G_PARAM_SPEC_VALUE_TYPE(pspec))) {
  case G_TYPE_INT: {
    auto *p = G_PARAM_SPEC_INT(pspec);
    print_range_line("Integer", number_text("%d", p->minimum), number_text("%d", p->maximum),
                     number_text("%d", g_value_get_int(value)));
    return true;
  }
  case G_TYPE_UINT: {
    auto *p = G_PARAM_SPEC_UINT(pspec);
    print_range_line("Unsigned Integer", number_text("%u", p->minimum), number_text("%u", p->maximum),
                     number_text("%u", g_value_get_uint(value)));
    return true;
  }
  case G_TYPE_LONG: {
    auto *p = G_PARAM_SPEC_LONG(pspec);
    print_range_line("Long", number_text("%ld", p->minimum), number_text("%ld", p->maximum),
                     number_text("%ld", g_value_get_long(value)));
    log_odd_type(klass, pspec, "long", "int/int64");
    return true;
  }
  case G_TYPE_ULONG: {
    auto *p = G_PARAM_SPEC_ULONG(pspec);
    print_range_line("Unsigned Long", number_text("%lu", p->minimum), number_text("%lu", p->maximum),
                     number_text("%lu", g_value_get_ulong(value)));
    log_odd_type(klass, pspec, "ulong", "uint/uint64");
    return true;
  }
  case G_TYPE_INT64: {
    auto *p = G_PARAM_SPEC_INT64(pspec);
    // gint64 is long on some platforms and long long on others, so the casts make the arguments
    // fit "%lli" on both.
    print_range_line("Integer64", number_text("%lli", (long long)p->minimum),
                     number_text("%lli", (long long)p->maximum),
                     number_text("%lli", (long long)g_value_get_int64(value)));
    return true;
  }
  case G_TYPE_UINT64: {
    auto *p = G_PARAM_SPEC_UINT64(pspec);
    print_range_line("Unsigned Integer64", number_text("%llu", (unsigned long long)p->minimum),
                     number_text("%llu", (unsigned long long)p->maximum),
                     number_text("%llu", (unsigned long long)g_value_get_uint64(value)));
    return true;
  }
  case G_TYPE_FLOAT: {
    auto *p = G_PARAM_SPEC_FLOAT(pspec);
    // "%15.7g" gives seven significant digits in at least 15 columns, so 0.5 is printed after
    // twelve spaces.
    print_range_line("Float", number_text("%15.7g", p->minimum), number_text("%15.7g", p->maximum),
                     number_text("%15.7g", g_value_get_float(value)));
    return true;
  }
  case G_TYPE_DOUBLE: {
    auto *p = G_PARAM_SPEC_DOUBLE(pspec);
    print_range_line("Double", number_text("%15.7g", p->minimum), number_text("%15.7g", p->maximum),
                     number_text("%15.7g", g_value_get_double(value)));
    return true;
  }
  default:
    return false;
  }
}

// Array and fraction values are boxed underneath, so they are told apart before the fundamental
// types; false for any other value.
bool print_array_or_fraction_line(GParamSpec *pspec, const GValue *value) {
  // GLib's value array is deprecated, so its macros are avoided; the type is found by name.
  if (G_TYPE_CHECK_INSTANCE_TYPE(pspec, g_type_from_name("GParamValueArray"))) {
    // The element spec is optional; without it the line does not name an element type.
    GParamSpec *element = reinterpret_cast<GParamSpecValueArray *>(pspec)->element_spec;
    if (element != nullptr)
      n_print("%sArray of GValues of type%s %s\"%s\"%s", col.O, col.O, col.G,
              g_type_name(G_PARAM_SPEC_VALUE_TYPE(element)), col.O);
    else
      n_print("%sArray of GValues%s", col.O, col.O);
    return true;
  }
  if (MRW_IS_PARAM_SPEC_FRACTION(pspec)) {
    auto *p = MRW_PARAM_SPEC_FRACTION(pspec);
    n_print("%sFraction%s. %sRange%s: %s%d/%d - %d/%d%s %sDefault%s: %s%d/%d%s ", col.G, col.O, col.Y, col.O, col.V,
            p->min_num, p->min_den, p->max_num, p->max_den, col.O, col.Y, col.O, col.V,
            mrw_value_get_fraction_numerator(value), mrw_value_get_fraction_denominator(value), col.O);
    return true;
  }
  if (MRW_IS_PARAM_SPEC_ARRAY_LIST(pspec)) {
    auto *p = MRW_PARAM_SPEC_ARRAY_LIST(pspec);
    // The serialised text is owned here, and a null result is shown as an empty pair of quotes.
    g_autofree gchar *text = mrw_value_serialize(value);
    n_print("%sDefault%s: \"%s\"\n", col.V, col.O, text ? text : "");
    if (p->element_spec != nullptr)
      n_print("%sMrwValueArray of GValues of type%s %s\"%s\"%s", col.O, col.O, col.G,
              g_type_name(G_PARAM_SPEC_VALUE_TYPE(p->element_spec)), col.O);
    else
      n_print("%sMrwValueArray of GValues%s", col.O, col.O);
    return true;
  }
  return false;
}

// A null string is printed as a bare null and an empty one as "", so the two can be told apart.
void print_string_line(const GValue *value) {
  const gchar *text = g_value_get_string(value);
  n_print("%sString%s. ", col.G, col.O);
  if (text != nullptr)
    g_print("%sDefault%s: %s\"%s\"%s", col.Y, col.O, col.V, text, col.O);
  else
    g_print("%sDefault%s: %snull%s", col.Y, col.O, col.V, col.O);
}

void print_enum_line(GType type, const GValue *value) {
  // The class reference keeps the value table alive. ev points into that table, so the unref has
  // to stay after its last use.
  GEnumClass *ec = G_ENUM_CLASS(g_type_class_ref(type));
  gint v = g_value_get_enum(value);
  GEnumValue *ev = g_enum_get_value(ec, v);
  // A value outside the enum has no entry, so its number is printed with an empty nick.
  n_print("%sEnum \"%s\"%s %sDefault%s: %s%d, \"%s\"%s", col.G, g_type_name(type), col.O, col.Y, col.O, col.V, v,
          ev ? ev->value_nick : "", col.O);
  for (guint i = 0; i < ec->n_values; ++i) {
    // The newline comes before each row instead of after it, so the last row stays open for
    // print_object_properties_info() to end, like the one-line kinds.
    g_print("\n");
    n_print("   %s(%d)%s: %s%-16s%s - %s%s%s", col.Y, ec->values[i].value, col.O, col.V, ec->values[i].value_nick,
            col.O, col.O, ec->values[i].value_name, col.O);
  }
  g_type_class_unref(ec);
}

void print_flags_line(GType type, const GValue *value) {
  // As with enums, the class stays referenced until the table of values has been printed.
  GFlagsClass *fc = G_FLAGS_CLASS(g_type_class_ref(type));
  guint v = g_value_get_flags(value);
  n_print("%sFlags \"%s\"%s %sDefault%s: %s0x%08x, \"", col.G, g_type_name(type), col.O, col.Y, col.O, col.V, v);
  print_flags_text(fc, v);
  g_print("\"%s", col.O);
  for (guint i = 0; i < fc->n_values; ++i) {
    g_print("\n");
    n_print("   %s(0x%08x)%s: %s%-16s%s - %s%s%s", col.Y, fc->values[i].value, col.O, col.V, fc->values[i].value_nick,
            col.O, col.O, fc->values[i].value_name, col.O);
  }
  g_type_class_unref(fc);
}

void print_boxed_line(GType type, const GValue *value) {
  // Caps get the full listing from print_caps(), with an empty field name because there is no
  // label to show. Null is caught first, since print_caps() does not accept it.
  if (type == MRW_TYPE_CAPS) {
    auto *caps = static_cast<const MrwCaps *>(g_value_get_boxed(value));
    if (caps != nullptr)
      print_caps(caps, "                           ", "");
    else
      n_print("%sCaps%s (NULL)", col.G, col.O);
    return;
  }
  n_print("%sBoxed pointer of type%s %s\"%s\"%s", col.O, col.O, col.G, g_type_name(type), col.O);
  // The content of a structure can be listed field by field; other boxed types stop at the type
  // name, as nothing here knows their layout.
  if (type == MRW_TYPE_STRUCTURE) {
    if (auto *s = static_cast<const MrwStructure *>(g_value_get_boxed(value))) {
      g_print("\n");
      print_structure_fields(s, "                           ");
    }
  }
}

// Picks the layout for a property value. The two helpers go first and return true when they have
// printed the line, so the switch sees just what they turned down.
void print_value_line(GObjectClass *klass, GParamSpec *pspec, const GValue *value) {
  GType type = G_PARAM_SPEC_VALUE_TYPE(pspec);
  if (print_array_or_fraction_line(pspec, value) || print_number_line(klass, pspec, value))
    return;
  switch (G_TYPE_FUNDAMENTAL(type)) {
  case G_TYPE_BOOLEAN:
    n_print("%sBoolean%s. %sDefault%s: %s%s%s", col.G, col.O, col.Y, col.O, col.V,
            g_value_get_boolean(value) ? "true" : "false", col.O);
    return;
  case G_TYPE_STRING:
    print_string_line(value);
    return;
  case G_TYPE_CHAR:
  case G_TYPE_UCHAR:
    // char and uchar are logged and then leave the switch, so they end on the unknown-type line
    // below.
    log_odd_type(klass, pspec, "char", "int/string");
    break;
  case G_TYPE_ENUM:
    print_enum_line(type, value);
    return;
  case G_TYPE_FLAGS:
    print_flags_line(type, value);
    return;
  case G_TYPE_OBJECT:
    n_print("%sObject of type%s %s\"%s\"%s", col.O, col.O, col.G, g_type_name(type), col.O);
    return;
  case G_TYPE_BOXED:
    print_boxed_line(type, value);
    return;
  case G_TYPE_POINTER:
    // The plain pointer type has no name worth adding; a type derived from it is shown by name.
    if (type == G_TYPE_POINTER)
      n_print("%sPointer.%s", col.O, col.O);
    else
      n_print("%sPointer of type%s %s\"%s\"%s.", col.O, col.O, col.G, g_type_name(type), col.O);
    return;
  default:
    break;
  }
  n_print("%sUnknown type %ld%s %s\"%s\"%s", col.O, (long)type, col.O, col.G, g_type_name(type), col.O);
}

// Finishes the "flags:" line that the caller has begun, which is why it uses g_print() and ends
// with a newline. first records whether a word has been written, so that a comma does not open the
// list.
void print_flag_words(GParamSpec *pspec) {
  guint flags = pspec->flags;
  bool first = true;
  auto word = [&first](const char *sep, const char *text) {
    g_print("%s%s%s%s", sep, col.V, text, col.O);
    first = false;
  };
  if (flags & G_PARAM_READABLE)
    word("", _("readable"));
  if (flags & G_PARAM_WRITABLE)
    word(first ? "" : ", ", _("writable"));
  if (flags & G_PARAM_DEPRECATED)
    word(first ? "" : ", ", _("deprecated"));
  if (flags & MRW_PARAM_CONTROLLABLE)
    word(", ", _("controllable"));
  if (flags & MRW_PARAM_CONDITIONALLY_AVAILABLE)
    word(", ", _("conditionally available"));
  const char *state_text = nullptr;
  // At most one of these texts is printed. Construct-only is tested first, then the states from
  // the widest to the narrowest, so a property that carries several of the flags gets the widest
  // one.
  if (flags & G_PARAM_CONSTRUCT_ONLY)
    state_text = _("can be set only at object construction time");
  else if (flags & MRW_PARAM_MUTABLE_PLAYING)
    state_text = _("changeable in NULL, READY, PAUSED or PLAYING state");
  else if (flags & MRW_PARAM_MUTABLE_PAUSED)
    state_text = _("changeable only in NULL, READY or PAUSED state");
  else if (flags & MRW_PARAM_MUTABLE_READY)
    state_text = _("changeable only in NULL or READY state");
  if (state_text != nullptr)
    g_print(", %s%s%s", col.V, state_text, col.O);
  // Flags inside this mask are shown together as one hexadecimal number, and the part is left out
  // when none is set. With 0x8100 left after masking, "0x8100" is printed.
  if (guint extra = flags & 0x7fff8100u)
    g_print("%s0x%s%0x%s", first ? "" : ", ", col.V, extra, col.O);
  g_print("\n");
}

} // namespace

// With an object, readable properties show their current value; with a null object, or for a
// property that cannot be read, the default is shown. klass is needed in both cases, as it
// supplies the list of properties.
void print_object_properties_info(GObject *object, GObjectClass *klass, const char *title) {
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(klass, &n);
  // Sorting by name gives a stable order for reading. It moves pointers within the array, which
  // belongs to this function, while the param specs stay with the class.
  std::sort(specs, specs + n, [](GParamSpec *a, GParamSpec *b) {
    return strcmp(g_param_spec_get_name(a), g_param_spec_get_name(b)) < 0;
  });
  n_print("%s%s%s:\n", col.Y, title, col.O);
  n_print("\n");
  push_indent();
  bool printed = false;
  for (guint i = 0; i < n; ++i) {
    GParamSpec *pspec = specs[i];
    // Without an object, properties that come from these base types are skipped, so the list keeps
    // to what more specific classes add.
    if (object == nullptr && (pspec->owner_type == G_TYPE_OBJECT || pspec->owner_type == MRW_TYPE_OBJECT ||
                              pspec->owner_type == MRW_TYPE_PAD))
      continue;
    // The "params" property of a tracer is left out of the listing. Like the skip above, this
    // happens before printed is set, so a list with nothing else still ends in "none".
    if (object != nullptr && MRW_IS_TRACER(object) && !strcmp(g_param_spec_get_name(pspec), "params"))
      continue;
    printed = true;
    n_print("%s%-20s%s: %s%s%s\n", col.B, g_param_spec_get_name(pspec), col.O, col.O, g_param_spec_get_blurb(pspec),
            col.O);
    // Eleven levels of two spaces are 22 columns, the same as a name padded to 20 plus ": ", so
    // the details line up under the blurb. pop_indent_n() below must use the same number.
    push_indent_n(11);
    n_print("%sflags%s: ", col.Y, col.O);
    print_flag_words(pspec);
    GValue value = G_VALUE_INIT;
    // The value has to carry the property's type before it can be read into or copied to.
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
    bool readable = (pspec->flags & G_PARAM_READABLE) != 0;
    if (readable && object != nullptr)
      g_object_get_property(object, g_param_spec_get_name(pspec), &value);
    else
      g_value_copy(g_param_spec_get_default_value(pspec), &value);
    print_value_line(klass, pspec, &value);
    g_value_unset(&value);
    // Ends the line that print_value_line() left open, and marks properties whose value could not
    // be read.
    if (readable)
      g_print("\n");
    else
      g_print(" %sWrite only%s\n", col.O, col.O);
    pop_indent_n(11);
    n_print("\n");
  }
  if (!printed)
    n_print("%snone%s\n", col.O, col.O);
  pop_indent();
  // Frees the array alone; the param specs in it are not owned here.
  g_free(specs);
}

} // namespace mrw_inspect
