/* Structure files (scenarios, test files): lines of structures with string lists, comments and
 * continued lines; string arrays out of structures; $(variable) replacement. */
#include "private.h"

#include <cstring>

namespace {

void skip_spaces(const char *&p) {
  while (*p && g_ascii_isspace(*p))
    ++p;
}

// A quoted text with \" and \\ escapes; p stands on the opening quote.
bool read_quoted(const char *&p, std::string &out) {
  ++p;
  while (*p && *p != '"') {
    if (*p == '\\' && p[1])
      ++p;
    out += *p++;
  }
  if (*p != '"')
    return false;
  ++p;
  return true;
}

bool read_bare(const char *&p, std::string &out, const char *stops) {
  while (*p && !strchr(stops, *p))
    out += *p++;
  while (!out.empty() && g_ascii_isspace(out.back()))
    out.pop_back();
  return !out.empty();
}

GType type_from_name(const std::string &name) {
  if (name == "int" || name == "i") return G_TYPE_INT;
  if (name == "uint" || name == "u") return G_TYPE_UINT;
  if (name == "int64") return G_TYPE_INT64;
  if (name == "uint64") return G_TYPE_UINT64;
  if (name == "boolean" || name == "bool" || name == "b") return G_TYPE_BOOLEAN;
  if (name == "string" || name == "s") return G_TYPE_STRING;
  if (name == "double" || name == "d") return G_TYPE_DOUBLE;
  if (name == "float" || name == "f") return G_TYPE_FLOAT;
  return G_TYPE_INVALID;
}

bool read_list(const char *&p, GValue *value) {
  ++p;  // the brace
  g_autoptr(GPtrArray) items = g_ptr_array_new_with_free_func(g_free);
  for (;;) {
    skip_spaces(p);
    if (*p == '}') {
      ++p;
      break;
    }
    std::string item;
    if (*p == '"' ? !read_quoted(p, item) : !read_bare(p, item, ",}"))
      return false;
    g_ptr_array_add(items, g_strdup(item.c_str()));
    skip_spaces(p);
    if (*p == ',')
      ++p;
    else if (*p != '}')
      return false;
  }
  g_ptr_array_add(items, nullptr);
  g_value_init(value, G_TYPE_STRV);
  g_value_take_boxed(value, g_ptr_array_steal(items, nullptr));
  return true;
}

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
  if (*p == '{')
    return type_name.empty() && read_list(p, value);
  std::string word;
  bool quoted = *p == '"';
  if (quoted ? !read_quoted(p, word) : !read_bare(p, word, ",;"))
    return false;
  if (!type_name.empty()) {
    GType type = type_from_name(type_name);
    if (type == G_TYPE_INVALID)
      return false;
    g_value_init(value, type);
    if (mrw_value_deserialize(value, word.c_str()))
      return true;
    g_value_unset(value);
    return false;
  }
  for (GType guess : {G_TYPE_INT, G_TYPE_DOUBLE, G_TYPE_BOOLEAN, G_TYPE_STRING}) {
    if (quoted && guess != G_TYPE_STRING)
      continue;
    g_value_init(value, guess);
    if (mrw_value_deserialize(value, word.c_str()))
      return true;
    g_value_unset(value);
  }
  return false;
}

}  // namespace

MrwStructure *mrw_validate_structure_from_text(const gchar *text) {
  const char *p = text;
  skip_spaces(p);
  std::string name;
  while (*p && *p != ',' && *p != ';' && !g_ascii_isspace(*p))
    name += *p++;
  if (name.empty())
    return nullptr;
  g_autoptr(MrwStructure) s = mrw_structure_new_empty(name.c_str());
  skip_spaces(p);
  while (*p == ',') {
    ++p;
    skip_spaces(p);
    std::string key;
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
    mrw_structure_take_value(s, key.c_str(), &value);
    skip_spaces(p);
  }
  if (*p == ';')
    ++p;
  skip_spaces(p);
  return *p == '\0' ? static_cast<MrwStructure *>(g_steal_pointer(&s)) : nullptr;
}

GList *mrw_validate_utils_structs_parse_from_filename(const gchar *path, GError **error) {
  g_autofree gchar *contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, error))
    return nullptr;
  if (!g_utf8_validate(contents, -1, nullptr)) {
    g_set_error(error, MRW_VALIDATE_ERROR, 0, "%s: not UTF-8 text", path);
    return nullptr;
  }
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  GList *out = nullptr;
  std::string pending;
  int first_line = 0;
  for (int i = 0; lines[i]; ++i) {
    std::string line = g_strstrip(lines[i]);
    if (pending.empty() && (line.empty() || line[0] == '#'))
      continue;
    if (pending.empty())
      first_line = i + 1;
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      pending += line + " ";
      if (lines[i + 1] != nullptr)
        continue;
    } else {
      pending += line;
    }
    MrwStructure *s = mrw_validate_structure_from_text(pending.c_str());
    if (s == nullptr) {
      g_set_error(error, MRW_VALIDATE_ERROR, 0, "%s:%d: could not parse '%s'", path, first_line, pending.c_str());
      g_list_free_full(out, reinterpret_cast<GDestroyNotify>(mrw_structure_free));
      return nullptr;
    }
    out = g_list_append(out, s);
    pending.clear();
  }
  return out;
}

gchar **mrw_validate_utils_get_strv(const MrwStructure *structure, const gchar *field) {
  const GValue *value = mrw_structure_get_value(structure, field);
  if (value == nullptr)
    return nullptr;
  if (G_VALUE_HOLDS(value, G_TYPE_STRV))
    return g_strdupv(static_cast<gchar **>(g_value_get_boxed(value)));
  if (G_VALUE_HOLDS_STRING(value)) {
    gchar **one = g_new0(gchar *, 2);
    one[0] = g_value_dup_string(value);
    return one;
  }
  return nullptr;
}

std::string mrw_validate_substitute(const std::string &text, const MrwStructure *extra) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find("$(", i);
    size_t end = start == std::string::npos ? start : text.find(')', start);
    if (end == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, start - i);
    std::string name = text.substr(start + 2, end - start - 2);
    const GValue *value = nullptr;
    for (const MrwStructure *vars : {extra, mrw_validate_get_globals()})
      if (value == nullptr && vars != nullptr)
        value = mrw_structure_get_value(vars, name.c_str());
    if (value != nullptr && G_VALUE_HOLDS_STRING(value) && g_value_get_string(value) != nullptr)
      out += g_value_get_string(value);
    else
      out += text.substr(start, end - start + 1);
    i = end + 1;
  }
  return out;
}

MrwStructure *mrw_validate_structure_substitute(const MrwStructure *s, const MrwStructure *extra) {
  MrwStructure *copy = mrw_structure_copy(s);
  for (guint i = 0; i < mrw_structure_n_fields(copy); ++i) {
    const gchar *field = mrw_structure_nth_field_name(copy, i);
    const GValue *value = mrw_structure_get_value(copy, field);
    if (G_VALUE_HOLDS_STRING(value) && g_value_get_string(value) != nullptr) {
      GValue replaced = G_VALUE_INIT;
      g_value_init(&replaced, G_TYPE_STRING);
      g_value_set_string(&replaced, mrw_validate_substitute(g_value_get_string(value), extra).c_str());
      mrw_structure_take_value(copy, field, &replaced);
    } else if (G_VALUE_HOLDS(value, G_TYPE_STRV)) {
      auto *items = static_cast<gchar **>(g_value_get_boxed(value));
      gchar **replaced_items = g_new0(gchar *, items ? g_strv_length(items) + 1 : 1);
      for (guint k = 0; items && items[k]; ++k)
        replaced_items[k] = g_strdup(mrw_validate_substitute(items[k], extra).c_str());
      GValue replaced = G_VALUE_INIT;
      g_value_init(&replaced, G_TYPE_STRV);
      g_value_take_boxed(&replaced, replaced_items);
      mrw_structure_take_value(copy, field, &replaced);
    }
  }
  return copy;
}
