/* Structures (a name and ordered typed fields), caps (lists of structures) and their text form. */
#include "private.h"

#include <gobject/gvaluecollector.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Stores named, ordered lists of typed values, groups them into reference-counted caps, and
// converts both to and from text. Values live in plain GValues, which are not released by C++
// destructors, so the structure functions unset them by hand and move them by copying their bits
// and resetting the source. The parsing helpers share a moving cursor: each leaves it just behind
// what it consumed, and the caller decides whether what follows is acceptable. Structure text
// calls the value functions for its fields, and these in turn call back for nested structures and
// caps.
struct Field {
  std::string name;
  GValue value = G_VALUE_INIT;
};

// Field names are unique because storing under an existing name replaces the value. Fields keep
// the order in which they were first added, and the text form follows it.
struct _MrwStructure {
  std::string name;
  std::vector<Field> fields;
};

struct CapsEntry {
  // Owned by the caps and freed together with them.
  MrwStructure *structure;
  std::string features; // empty: system memory
};

struct _MrwCaps {
  gint refcount = 1;
  // Kept apart from the entries: caps with no entries mean "nothing" unless this is set, in which
  // case they mean "anything".
  bool any = false;
  std::vector<CapsEntry> entries;
};

// Copying a boxed structure makes a deep copy, while copying boxed caps only adds a reference.
G_DEFINE_BOXED_TYPE(MrwStructure, mrw_structure, mrw_structure_copy, mrw_structure_free)
G_DEFINE_BOXED_TYPE(MrwCaps, mrw_caps, mrw_caps_ref, mrw_caps_unref)

namespace {

Field *find_field(const MrwStructure *s, const gchar *name) {
  // The const is cast away so one lookup serves readers and writers. The returned pointer holds
  // only until the field list changes.
  for (auto &f : const_cast<MrwStructure *>(s)->fields)
    if (f.name == name)
      return &f;
  return nullptr;
}

const char *short_type_name(GType type) {
  // Enum, flags and boxed types have fundamentals not listed here, so they are written under their
  // full registered name.
  switch (G_TYPE_FUNDAMENTAL(type)) {
  case G_TYPE_INT:
    return "int";
  case G_TYPE_UINT:
    return "uint";
  case G_TYPE_INT64:
    return "int64";
  case G_TYPE_UINT64:
    return "uint64";
  case G_TYPE_BOOLEAN:
    return "boolean";
  case G_TYPE_STRING:
    return "string";
  case G_TYPE_DOUBLE:
    return "double";
  case G_TYPE_FLOAT:
    return "float";
  default:
    return g_type_name(type);
  }
}

GType type_from_short_name(const std::string &name) {
  if (name == "int" || name == "i")
    return G_TYPE_INT;
  if (name == "uint" || name == "u")
    return G_TYPE_UINT;
  if (name == "int64")
    return G_TYPE_INT64;
  if (name == "uint64")
    return G_TYPE_UINT64;
  if (name == "boolean" || name == "bool" || name == "b")
    return G_TYPE_BOOLEAN;
  if (name == "string" || name == "s")
    return G_TYPE_STRING;
  if (name == "double" || name == "d")
    return G_TYPE_DOUBLE;
  if (name == "float" || name == "f")
    return G_TYPE_FLOAT;
  // Anything else must be a registered GLib type name; an unknown one gives G_TYPE_INVALID, which
  // read_value rejects.
  return g_type_from_name(name.c_str());
}

// Strings that would not read back as one word are quoted.
bool needs_quotes(const char *s) {
  // An empty text has to be written as a pair of quotes, since read_word refuses an empty bare
  // word.
  if (*s == '\0')
    return true;
  for (const char *p = s; *p; ++p)
    if (!(g_ascii_isalnum(*p) || strchr("_-+/:.", *p) != nullptr))
      return true;
  return false;
}

void skip_spaces(const char *&p) {
  while (g_ascii_isspace(*p))
    ++p;
}

// A quoted text with \" and \\ escapes; p stands on the opening quote.
bool read_quoted(const char *&p, std::string &out) {
  ++p;
  while (*p && *p != '"') {
    // The character after a backslash is taken as it is, so \n yields the letter n and not a line
    // break. A backslash at the very end of the text is kept.
    if (*p == '\\' && p[1])
      ++p;
    out += *p++;
  }
  if (*p != '"')
    return false;
  ++p;
  return true;
}

// One value word: quoted, or up to one of the stop characters with trailing blanks cut.
bool read_word(const char *&p, std::string &out, bool &quoted, const char *stops) {
  out.clear();
  skip_spaces(p);
  quoted = *p == '"';
  if (quoted)
    return read_quoted(p, out);
  // Blanks inside a bare word survive: "a b , c" gives "a b". The stop character is left for the
  // caller to examine.
  while (*p && !strchr(stops, *p))
    out += *p++;
  while (!out.empty() && g_ascii_isspace(out.back()))
    out.pop_back();
  // Only a bare word can fail for being empty; an empty quoted text is a valid value.
  return !out.empty();
}

// "{ a, "b c" }": a list of texts, into a string array; p stands on the brace.
bool read_list(const char *&p, GValue *value) {
  ++p;
  g_autoptr(GPtrArray) items = g_ptr_array_new_with_free_func(g_free);
  skip_spaces(p);
  // "{ }" gives an empty array and a comma before the closing brace is accepted, but a list that
  // ends without its brace fails.
  while (*p != '}') {
    std::string item;
    bool quoted = false;
    if (!read_word(p, item, quoted, ",}"))
      return false;
    g_ptr_array_add(items, g_strdup(item.c_str()));
    skip_spaces(p);
    if (*p == ',')
      ++p;
    else if (*p != '}')
      return false;
    skip_spaces(p);
  }
  ++p;
  // A string array ends with a null pointer. The stealing below then hands the storage to the
  // value, so the automatic cleanup frees only the empty container.
  g_ptr_array_add(items, nullptr);
  g_value_init(value, G_TYPE_STRV);
  g_value_take_boxed(value, g_ptr_array_steal(items, nullptr));
  return true;
}

// "(type)value", "value" (a number, a truth value or text, whichever reads first), or a list.
bool read_value(const char *&p, GValue *value) {
  std::string type_name;
  if (*p == '(') {
    ++p;
    while (*p && *p != ')')
      type_name += *p++;
    if (*p != ')')
      return false;
    ++p;
    skip_spaces(p);
  }
  GType type = type_name.empty() ? G_TYPE_INVALID : type_from_short_name(type_name);
  if (!type_name.empty() && type == G_TYPE_INVALID)
    return false;
  // Braces are accepted only without a type or with the string array type; "(int){ 1 }" fails.
  if (*p == '{')
    return (type == G_TYPE_INVALID || type == G_TYPE_STRV) && read_list(p, value);
  std::string word;
  bool quoted = false;
  // A bare value ends at a comma or semicolon, so text containing either has to be quoted.
  if (!read_word(p, word, quoted, ",;"))
    return false;
  if (type != G_TYPE_INVALID) {
    g_value_init(value, type);
    if (mrw_value_deserialize(value, word.c_str()))
      return true;
    // A failed read leaves the value unset, because parse_structure returns at once without
    // cleaning it up.
    g_value_unset(value);
    return false;
  }
  // The first type that accepts the word wins: 30 is an int, 29.97 a double, yes a boolean and
  // 30/1 a string. A bare 1 is an int and not a truth value, and 5000000000 is too large for an
  // int and becomes a double.
  for (GType guess : {G_TYPE_INT, G_TYPE_DOUBLE, G_TYPE_BOOLEAN, G_TYPE_STRING}) {
    // Quotes force text, so a quoted 30 stays a string.
    if (quoted && guess != G_TYPE_STRING)
      continue;
    g_value_init(value, guess);
    if (mrw_value_deserialize(value, word.c_str()))
      return true;
    g_value_unset(value);
  }
  return false;
}

// "name, field=value, ..." up to the end or a ";".
MrwStructure *parse_structure(const char *&p) {
  skip_spaces(p);
  std::string name;
  while (*p && *p != ',' && *p != ';' && !g_ascii_isspace(*p))
    name += *p++;
  if (name.empty())
    return nullptr;
  // Cleaned up automatically on the early failure returns; the steal at the end hands it to the
  // caller instead.
  g_autoptr(MrwStructure) s = mrw_structure_new_empty(name.c_str());
  skip_spaces(p);
  // Without a comma the structure is finished, and the caller judges whatever stands at the
  // cursor.
  while (*p == ',') {
    ++p;
    skip_spaces(p);
    std::string key;
    // The key ends at a blank or the equals sign, so spaces around the sign are allowed.
    while (*p && *p != '=' && !g_ascii_isspace(*p))
      key += *p++;
    skip_spaces(p);
    if (key.empty() || *p != '=')
      return nullptr;
    ++p;
    skip_spaces(p);
    GValue value = G_VALUE_INIT;
    if (!read_value(p, &value))
      return nullptr;
    // A key that occurs twice keeps its first position but ends up with the last value.
    mrw_structure_take_value(s, key.c_str(), &value);
    skip_spaces(p);
  }
  return static_cast<MrwStructure *>(g_steal_pointer(&s));
}

// The counterpart of read_quoted: it puts a backslash before quotes and backslashes and leaves
// simple words bare.
std::string quoted_text(const char *s) {
  if (!needs_quotes(s))
    return s;
  std::string out = "\"";
  for (const char *p = s; *p; ++p) {
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += *p;
  }
  return out + "\"";
}

} // namespace

MrwStructure *mrw_structure_new_empty(const gchar *name) {
  g_return_val_if_fail(name != nullptr, nullptr);
  auto *s = new _MrwStructure;
  s->name = name;
  return s;
}

MrwStructure *mrw_structure_new(const gchar *name, const gchar *first_field, ...) {
  MrwStructure *s = mrw_structure_new_empty(name);
  va_list args;
  va_start(args, first_field);
  // The arguments come as name, type and value, ending with a null name.
  for (const gchar *field = first_field; field != nullptr; field = va_arg(args, const gchar *)) {
    GType type = va_arg(args, GType);
    GValue value = G_VALUE_INIT;
    g_autofree gchar *err = nullptr;
    // Initialises the value and takes as many arguments as its type needs. With flags of 0 strings
    // are copied, so the caller keeps its own.
    G_VALUE_COLLECT_INIT(&value, type, args, 0, &err);
    if (err != nullptr) {
      g_critical("%s", err);
      // After a failed collection the position of the next argument is unknown, so the fields read
      // so far are returned.
      break;
    }
    mrw_structure_take_value(s, field, &value);
  }
  va_end(args);
  return s;
}

MrwStructure *mrw_structure_copy(const MrwStructure *structure) {
  g_return_val_if_fail(structure != nullptr, nullptr);
  MrwStructure *copy = mrw_structure_new_empty(structure->name.c_str());
  for (const auto &f : structure->fields)
    mrw_structure_set_value(copy, f.name.c_str(), &f.value);
  return copy;
}

void mrw_structure_free(MrwStructure *structure) {
  if (structure == nullptr)
    return;
  for (auto &f : structure->fields)
    g_value_unset(&f.value);
  delete structure;
}

const gchar *mrw_structure_get_name(const MrwStructure *s) { return s->name.c_str(); }
gboolean mrw_structure_has_name(const MrwStructure *s, const gchar *name) { return s->name == name; }

void mrw_structure_set_value(MrwStructure *s, const gchar *field, const GValue *value) {
  // Copying before storing keeps this correct even when the value passed in belongs to the field
  // being replaced.
  GValue copy = G_VALUE_INIT;
  g_value_init(&copy, G_VALUE_TYPE(value));
  g_value_copy(value, &copy);
  mrw_structure_take_value(s, field, &copy);
}

// Moves the contents of an initialised value into the structure. The caller's value is reset at
// the end, so the same contents are not released twice.
void mrw_structure_take_value(MrwStructure *s, const gchar *field, GValue *value) {
  if (Field *f = find_field(s, field)) {
    g_value_unset(&f->value);
    f->value = *value;
  } else {
    Field nf;
    nf.name = field;
    nf.value = *value;
    s->fields.push_back(nf);
  }
  *value = G_VALUE_INIT;
}

// The pointer is borrowed and null for an absent field; adding or removing fields can make it
// dangle.
const GValue *mrw_structure_get_value(const MrwStructure *s, const gchar *field) {
  Field *f = find_field(s, field);
  return f ? &f->value : nullptr;
}

void mrw_structure_remove_field(MrwStructure *s, const gchar *field) {
  for (auto it = s->fields.begin(); it != s->fields.end(); ++it)
    if (it->name == field) {
      g_value_unset(&it->value);
      s->fields.erase(it);
      // Erasing invalidates the iterator, and names are unique, so the search ends here.
      return;
    }
}

guint mrw_structure_n_fields(const MrwStructure *s) { return s->fields.size(); }

const gchar *mrw_structure_nth_field_name(const MrwStructure *s, guint index) {
  return index < s->fields.size() ? s->fields[index].name.c_str() : nullptr;
}

// Stops at the first callback that returns FALSE and reports that as FALSE. The callback must not
// add or remove fields, since that would upset the running loop.
gboolean mrw_structure_foreach(const MrwStructure *s, MrwStructureForeachFunc func, gpointer data) {
  for (const auto &f : s->fields)
    if (!func(f.name.c_str(), &f.value, data))
      return FALSE;
  return TRUE;
}

gchar *mrw_structure_to_string(const MrwStructure *s) {
  std::string out = s->name;
  // Produces text such as "video/x-raw, width=(int)320, names={ a, b }".
  for (const auto &f : s->fields) {
    g_autofree gchar *text = mrw_value_serialize(&f.value);
    out += ", " + f.name + "=";
    // A list says what it is by its braces.
    if (G_VALUE_TYPE(&f.value) != G_TYPE_STRV)
      out += std::string("(") + short_type_name(G_VALUE_TYPE(&f.value)) + ")";
    out += text ? text : "NULL";
  }
  return g_strdup(out.c_str());
}

MrwStructure *mrw_structure_from_string(const gchar *text) {
  const char *p = text;
  MrwStructure *s = parse_structure(p);
  skip_spaces(p);
  // A structure's text may end with the ";" that separates structures in lists.
  if (*p == ';') {
    ++p;
    skip_spaces(p);
  }
  // Text left over after the structure makes the whole parse fail, so a second structure is not
  // silently ignored.
  if (s != nullptr && *p != '\0') {
    mrw_structure_free(s);
    return nullptr;
  }
  return s;
}

// Returns newly allocated text, or null when the type has no text form.
gchar *mrw_value_serialize(const GValue *value) {
  GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_STRING) {
    const gchar *s = g_value_get_string(value);
    return s ? g_strdup(quoted_text(s).c_str()) : g_strdup("NULL");
  }
  if (type == G_TYPE_STRV) {
    std::string out = "{";
    // The size test tells the first item from the rest: a and b give "{ a, b }", and an empty
    // array gives "{ }".
    for (auto **item = static_cast<gchar **>(g_value_get_boxed(value)); item && *item; ++item)
      out += std::string(out.size() > 1 ? ", " : " ") + quoted_text(*item);
    return g_strdup((out + " }").c_str());
  }
  if (type == G_TYPE_BOOLEAN)
    return g_strdup(g_value_get_boolean(value) ? "true" : "false");
  if (type == G_TYPE_DOUBLE || type == G_TYPE_FLOAT) {
    gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
    double d = type == G_TYPE_DOUBLE ? g_value_get_double(value) : g_value_get_float(value);
    // Writes a decimal point whatever the locale, as the reader expects.
    return g_strdup(g_ascii_dtostr(buf, sizeof buf, d));
  }
  if (type == MRW_TYPE_CAPS) {
    auto *caps = static_cast<const MrwCaps *>(g_value_get_boxed(value));
    return caps ? mrw_caps_to_string(caps) : g_strdup("NULL");
  }
  if (type == MRW_TYPE_STRUCTURE) {
    auto *s = static_cast<const MrwStructure *>(g_value_get_boxed(value));
    return s ? mrw_structure_to_string(s) : g_strdup("NULL");
  }
  if (G_TYPE_IS_ENUM(type)) {
    // The class may not exist yet when no value of the type was read from text.
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(type));
    GEnumValue *ev = g_enum_get_value(klass, g_value_get_enum(value));
    // A number with no registered enum value is written in digits instead of a nick.
    gchar *out = ev ? g_strdup(ev->value_nick) : g_strdup_printf("%d", g_value_get_enum(value));
    g_type_class_unref(klass);
    return out;
  }
  if (G_TYPE_IS_FLAGS(type))
    return g_strdup_printf("0x%08x", g_value_get_flags(value));
  // Integers end up here, along with other types GLib can turn into a string.
  if (g_value_type_transformable(type, G_TYPE_STRING)) {
    GValue str = G_VALUE_INIT;
    g_value_init(&str, G_TYPE_STRING);
    g_value_transform(value, &str);
    gchar *out = g_value_dup_string(&str);
    g_value_unset(&str);
    return out;
  }
  return nullptr;
}

// The value must already be initialised, since its type selects the parser. On failure it keeps
// its former contents.
gboolean mrw_value_deserialize(GValue *value, const gchar *text) {
  GType type = G_VALUE_TYPE(value);
  gchar *end = nullptr;
  // Switching on the fundamental type covers every registered enum and flags type; boxed types
  // fall through to the comparisons below.
  switch (G_TYPE_FUNDAMENTAL(type)) {
  case G_TYPE_STRING:
    g_value_set_string(value, text);
    return TRUE;
  case G_TYPE_BOOLEAN:
    if (!g_ascii_strcasecmp(text, "true") || !g_ascii_strcasecmp(text, "yes") || !strcmp(text, "1"))
      g_value_set_boolean(value, TRUE);
    else if (!g_ascii_strcasecmp(text, "false") || !g_ascii_strcasecmp(text, "no") || !strcmp(text, "0"))
      g_value_set_boolean(value, FALSE);
    else
      return FALSE;
    return TRUE;
  case G_TYPE_INT: {
    // Base 0 accepts prefixes, so 0x10 reads as 16 and 010 as 8. Parsing in 64 bits lets the range
    // check catch numbers too big for an int, and the test on end refuses trailing text as in
    // "12px".
    gint64 v = g_ascii_strtoll(text, &end, 0);
    if (end == text || *end || v < G_MININT || v > G_MAXINT)
      return FALSE;
    g_value_set_int(value, (gint)v);
    return TRUE;
  }
  case G_TYPE_UINT: {
    // The unsigned parser accepts a minus sign and wraps the number, so a leading one is refused
    // first.
    if (*text == '-')
      return FALSE;
    guint64 v = g_ascii_strtoull(text, &end, 0);
    if (end == text || *end || v > G_MAXUINT)
      return FALSE;
    g_value_set_uint(value, (guint)v);
    return TRUE;
  }
  case G_TYPE_INT64: {
    gint64 v = g_ascii_strtoll(text, &end, 0);
    if (end == text || *end)
      return FALSE;
    g_value_set_int64(value, v);
    return TRUE;
  }
  case G_TYPE_UINT64: {
    if (*text == '-')
      return FALSE;
    guint64 v = g_ascii_strtoull(text, &end, 0);
    if (end == text || *end)
      return FALSE;
    g_value_set_uint64(value, v);
    return TRUE;
  }
  case G_TYPE_DOUBLE:
  case G_TYPE_FLOAT: {
    double v = g_ascii_strtod(text, &end);
    if (end == text || *end)
      return FALSE;
    if (type == G_TYPE_DOUBLE)
      g_value_set_double(value, v);
    else
      g_value_set_float(value, (float)v);
    return TRUE;
  }
  case G_TYPE_ENUM: {
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(type));
    // Tries the nick, then the full name, then a number, which counts only if the enum registers
    // it.
    GEnumValue *ev = g_enum_get_value_by_nick(klass, text);
    if (!ev)
      ev = g_enum_get_value_by_name(klass, text);
    if (!ev) {
      gint64 v = g_ascii_strtoll(text, &end, 0);
      if (end != text && !*end)
        ev = g_enum_get_value(klass, (gint)v);
    }
    // The entry lies in the class's memory, so it is read before the class reference is dropped.
    if (ev)
      g_value_set_enum(value, ev->value);
    g_type_class_unref(klass);
    return ev != nullptr;
  }
  case G_TYPE_FLAGS: {
    GFlagsClass *klass = G_FLAGS_CLASS(g_type_class_ref(type));
    guint flags = 0;
    bool ok = true;
    gchar **parts = g_strsplit_set(text, "+|", -1);
    for (gchar **p = parts; *p && ok; ++p) {
      // Empty parts are skipped, so empty text means no flags and a leading separator does no
      // harm.
      if (**p == '\0')
        continue;
      GFlagsValue *fv = g_flags_get_value_by_nick(klass, *p);
      if (!fv)
        fv = g_flags_get_value_by_name(klass, *p);
      if (fv) {
        flags |= fv->value;
      } else {
        // Numbers may be mixed with names, which also reads back the hexadecimal form that
        // mrw_value_serialize writes. One bad part stops the loop and nothing is set.
        guint64 v = g_ascii_strtoull(*p, &end, 0);
        ok = end != *p && !*end;
        flags |= (guint)v;
      }
    }
    g_strfreev(parts);
    g_type_class_unref(klass);
    if (ok)
      g_value_set_flags(value, flags);
    return ok;
  }
  default:
    break;
  }
  if (type == G_TYPE_STRV) {
    const char *p = text;
    skip_spaces(p);
    GValue list = G_VALUE_INIT;
    if (*p != '{' || !read_list(p, &list))
      return FALSE;
    skip_spaces(p);
    // The value is changed only if nothing follows the closing brace; the temporary list is
    // released either way.
    if (*p == '\0')
      g_value_take_boxed(value, g_value_dup_boxed(&list));
    g_value_unset(&list);
    return *p == '\0';
  }
  if (type == MRW_TYPE_CAPS) {
    MrwCaps *caps = mrw_caps_from_string(text);
    if (!caps)
      return FALSE;
    g_value_take_boxed(value, caps);
    return TRUE;
  }
  if (type == MRW_TYPE_STRUCTURE) {
    MrwStructure *s = mrw_structure_from_string(text);
    if (!s)
      return FALSE;
    g_value_take_boxed(value, s);
    return TRUE;
  }
  return FALSE;
}

MrwCaps *mrw_caps_new_empty(void) { return new _MrwCaps; }

MrwCaps *mrw_caps_new_any(void) {
  MrwCaps *caps = mrw_caps_new_empty();
  caps->any = true;
  return caps;
}

MrwCaps *mrw_caps_new_empty_simple(const gchar *media_type) {
  MrwCaps *caps = mrw_caps_new_empty();
  mrw_caps_append_structure(caps, mrw_structure_new_empty(media_type));
  return caps;
}

MrwCaps *mrw_caps_ref(MrwCaps *caps) {
  g_atomic_int_inc(&caps->refcount);
  return caps;
}

void mrw_caps_unref(MrwCaps *caps) {
  if (caps == nullptr || !g_atomic_int_dec_and_test(&caps->refcount))
    return;
  for (auto &e : caps->entries)
    mrw_structure_free(e.structure);
  delete caps;
}

// Duplicates the structures as well, so the result shares nothing with the source and starts with
// a single reference.
MrwCaps *mrw_caps_copy(const MrwCaps *caps) {
  MrwCaps *copy = mrw_caps_new_empty();
  copy->any = caps->any;
  for (const auto &e : caps->entries)
    copy->entries.push_back({mrw_structure_copy(e.structure), e.features});
  return copy;
}

// Caps may be changed only while there is a single reference, because other holders would see the
// change.
gboolean mrw_caps_is_writable(const MrwCaps *caps) { return g_atomic_int_get(&caps->refcount) == 1; }

// Consumes the caller's reference and returns either the same caps or a private copy, so the
// caller must go on with the returned pointer.
MrwCaps *mrw_caps_make_writable(MrwCaps *caps) {
  if (mrw_caps_is_writable(caps))
    return caps;
  MrwCaps *copy = mrw_caps_copy(caps);
  mrw_caps_unref(caps);
  return copy;
}

gboolean mrw_caps_is_any(const MrwCaps *caps) { return caps->any; }
gboolean mrw_caps_is_empty(const MrwCaps *caps) { return !caps->any && caps->entries.empty(); }
// Caps fresh from mrw_caps_new_any also have size 0; mrw_caps_is_empty tells them from empty ones.
guint mrw_caps_get_size(const MrwCaps *caps) { return caps->entries.size(); }

MrwStructure *mrw_caps_get_structure(const MrwCaps *caps, guint index) {
  return index < caps->entries.size() ? caps->entries[index].structure : nullptr;
}

// Null stands for system memory as well as for an index out of range; other results are borrowed
// from the caps.
const gchar *mrw_caps_get_features(const MrwCaps *caps, guint index) {
  if (index >= caps->entries.size() || caps->entries[index].features.empty())
    return nullptr;
  return caps->entries[index].features.c_str();
}

void mrw_caps_append_structure(MrwCaps *caps, MrwStructure *structure) {
  mrw_caps_append_structure_full(caps, structure, nullptr);
}

void mrw_caps_append_structure_full(MrwCaps *caps, MrwStructure *structure, const gchar *features) {
  g_return_if_fail(mrw_caps_is_writable(caps));
  // The structure now belongs to the caps and must not be freed by the caller.
  caps->entries.push_back({structure, features ? features : ""});
}

gchar *mrw_caps_to_string(const MrwCaps *caps) {
  if (caps->any)
    return g_strdup("ANY");
  if (caps->entries.empty())
    return g_strdup("EMPTY");
  std::string out;
  for (const auto &e : caps->entries) {
    if (!out.empty())
      out += "; ";
    g_autofree gchar *s = mrw_structure_to_string(e.structure);
    if (!e.features.empty()) {
      // Features go in parentheses after the media type.
      std::string text = s;
      // With features F, "video/x-raw, width=(int)320" is cut at 11 and becomes "video/x-raw(F),
      // width=(int)320". A structure without fields has no comma, and taking a tail from npos
      // would throw, hence the test below.
      size_t cut = text.find(',');
      std::string head = text.substr(0, cut);
      out += head + "(" + e.features + ")" + (cut == std::string::npos ? "" : text.substr(cut));
    } else {
      out += s;
    }
  }
  return g_strdup(out.c_str());
}

MrwCaps *mrw_caps_from_string(const gchar *text) {
  g_return_val_if_fail(text != nullptr, nullptr);
  // Stripping works in place and returns the same pointer, so freeing the result frees the copy.
  g_autofree gchar *trimmed = g_strstrip(g_strdup(text));
  if (!strcmp(trimmed, "ANY"))
    return mrw_caps_new_any();
  // Blank text gives empty caps, whereas text that cannot be parsed gives null.
  if (!strcmp(trimmed, "EMPTY") || !strcmp(trimmed, "NONE") || *trimmed == '\0')
    return mrw_caps_new_empty();
  MrwCaps *caps = mrw_caps_new_empty();
  const char *p = trimmed;
  for (;;) {
    MrwStructure *s = parse_structure(p);
    if (s == nullptr) {
      // One bad structure discards the ones already read, so the caller never gets part of a list.
      mrw_caps_unref(caps);
      return nullptr;
    }
    mrw_caps_append_structure(caps, s);
    skip_spaces(p);
    if (*p == '\0')
      return caps;
    if (*p != ';') {
      mrw_caps_unref(caps);
      return nullptr;
    }
    ++p;
    skip_spaces(p);
    // A closing semicolon is allowed: "a; b;" gives two structures.
    if (*p == '\0')
      return caps;
  }
}
