/* Structure files (scenarios, test files): lines of structures (the framework's structure text,
 * string lists included), comments and continued lines; string arrays out of structures;
 * $(variable) replacement. */
#include "private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// Reads a regular file whole. On success the caller frees *contents; on failure it is left unset
// and error is filled in. length may be null.
gboolean mrw_validate_read_file(const gchar *path, gchar **contents, gsize *length, GError **error) {
  // Non-blocking, so that a FIFO is refused below instead of waited on.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved at once, because building the message or closing the descriptor could change errno.
    // When the file opened but is not a regular one, errno is not used.
    int err = errno;
    g_set_error(error, G_FILE_ERROR, fd < 0 ? g_file_error_from_errno(err) : G_FILE_ERROR_INVAL,
                "Failed to open file “%s”: %s", path, fd < 0 ? g_strerror(err) : "not a regular file");
    if (fd >= 0)
      close(fd);
    return FALSE;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not a failure, so the read is tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      if (n < 0) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Failed to read from file “%s”: %s", path,
                    g_strerror(err));
        return FALSE;
      }
      break;
    }
    data.append(buf, (size_t)n);
  }
  // The length leaves out the terminating NUL, which is copied with the data: a file of 5 bytes
  // gives length 5 and a block of 6.
  if (length != nullptr)
    *length = data.size();
  *contents = static_cast<gchar *>(g_memdup2(data.c_str(), data.size() + 1));
  return TRUE;
}

// Gives the structures in file order, owned by the caller. One bad line discards those already
// parsed and returns null with an error. Null without an error means that nothing was found, so
// callers must tell the two apart.
GList *mrw_validate_utils_structs_parse_from_filename(const gchar *path, GError **error) {
  g_autofree gchar *contents = nullptr;
  if (!mrw_validate_read_file(path, &contents, nullptr, error))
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
    // Stripping both ends also removes a carriage return, and lets a backslash followed by spaces
    // still count as a continuation.
    std::string line = g_strstrip(lines[i]);
    // Blank lines and comments are skipped between structures only. Inside a continued structure a
    // blank line ends it, and a line with '#' is taken as part of its text.
    if (pending.empty() && (line.empty() || line[0] == '#'))
      continue;
    // Errors name the line where the structure starts, counted from 1, even if the mistake is on a
    // continued line.
    if (pending.empty())
      first_line = i + 1;
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      // The backslash becomes a space, so that words on either side of the break stay apart.
      pending += line + " ";
      // A backslash on the very last line has nothing to join, so what was gathered is parsed
      // instead of being dropped.
      if (lines[i + 1] != nullptr)
        continue;
    } else {
      pending += line;
    }
    MrwStructure *s = mrw_structure_from_string(pending.c_str());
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

// Gives a new array that the caller frees with g_strfreev. A plain string counts as a list of one,
// so a field may be written either way; a missing field or another type gives null.
gchar **mrw_validate_utils_get_strv(const MrwStructure *structure, const gchar *field) {
  const GValue *value = mrw_structure_get_value(structure, field);
  if (value == nullptr)
    return nullptr;
  if (G_VALUE_HOLDS(value, G_TYPE_STRV))
    return g_strdupv(static_cast<gchar **>(g_value_get_boxed(value)));
  if (G_VALUE_HOLDS_STRING(value)) {
    // Two zeroed slots: the string and the null that ends the array.
    gchar **one = g_new0(gchar *, 2);
    one[0] = g_value_dup_string(value);
    return one;
  }
  return nullptr;
}

// Goes through the text once, so a "$(...)" inside a replacement is not expanded again and a
// variable cannot loop on itself.
std::string mrw_validate_substitute(const std::string &text, const MrwStructure *extra) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find("$(", i);
    // In "a$(x)b" start is 1 and end is 4, so the name is the 1 character at 3, and the search
    // goes on at 5. Without a closing parenthesis the rest is copied as it is.
    size_t end = start == std::string::npos ? start : text.find(')', start);
    if (end == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, start - i);
    std::string name = text.substr(start + 2, end - start - 2);
    const GValue *value = nullptr;
    // extra is asked first and globals only if it lacks the field. A field in extra that is not a
    // string still hides the one in globals.
    for (const MrwStructure *vars : {extra, mrw_validate_get_globals()})
      if (value == nullptr && vars != nullptr)
        value = mrw_structure_get_value(vars, name.c_str());
    // Unknown names and values that are not strings keep their "$(name)" text.
    if (value != nullptr && G_VALUE_HOLDS_STRING(value) && g_value_get_string(value) != nullptr)
      out += g_value_get_string(value);
    else
      out += text.substr(start, end - start + 1);
    i = end + 1;
  }
  return out;
}

// Returns a new structure for the caller to free and leaves s as it was. Strings and string arrays
// are expanded; other types, field names and the structure's own name are not.
MrwStructure *mrw_validate_structure_substitute(const MrwStructure *s, const MrwStructure *extra) {
  MrwStructure *copy = mrw_structure_copy(s);
  // Values are set under names that already exist, so the number of fields stays the same during
  // the walk.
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
      // One slot more than there are items, zeroed, ends the array: 3 items take 4 slots. A null
      // array becomes an empty one.
      gchar **replaced_items = g_new0(gchar *, items ? g_strv_length(items) + 1 : 1);
      for (guint k = 0; items && items[k]; ++k)
        replaced_items[k] = g_strdup(mrw_validate_substitute(items[k], extra).c_str());
      GValue replaced = G_VALUE_INIT;
      g_value_init(&replaced, G_TYPE_STRV);
      // The array passes to the value, and the value to the copy, so neither is freed here.
      g_value_take_boxed(&replaced, replaced_items);
      mrw_structure_take_value(copy, field, &replaced);
    }
  }
  return copy;
}
