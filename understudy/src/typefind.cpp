/* Type finding: the helper that runs every registered type finder over some bytes, and the
 * built-in type finders, which recognise common containers, images, audio and plain text by
 * their bytes. */
#include "private.h"

#include <cstring>

// Runs the registered type finders over a block of bytes and keeps the best suggestion, and
// supplies the built-in finders. Each finder reads through mrw_type_find_peek, which returns null
// for a range that is not at hand, and reports through mrw_type_find_suggest, which updates the
// best caps and probability in the shared MrwTypeFind. The run ends early once a suggestion
// reaches the maximum. The built-in finders cover RIFF, PNG, a table of fixed signatures and plain
// text, and are registered by the plugin's init function.
const guint8 *mrw_type_find_peek(MrwTypeFind *find, gint64 offset, guint size) {
  if (offset < 0) {
    // From the end: only possible when the whole stream is at hand.
    if (find->length != find->size || (guint64)(-offset) > find->size || (guint64)(-offset) < size)
      return nullptr;
    // Turns an offset from the end into one from the start: -128 in a 1000-byte stream becomes
    // 872, and at most 128 bytes may then be asked for.
    offset += (gint64)find->size;
  }
  // The offset is checked first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With 10 bytes at hand and offset 8, a size of 2 is served and 3 gives null.
  if ((guint64)offset > find->size || size > find->size - (guint64)offset)
    return nullptr;
  return find->data + offset;
}

void mrw_type_find_suggest(MrwTypeFind *find, guint probability, MrwCaps *caps) {
  g_return_if_fail(caps != nullptr);
  // Strictly greater, so among equal suggestions the first one stays. A probability of 0 is never
  // recorded when the search starts from 0.
  if (probability > find->best_probability) {
    if (find->best_caps)
      mrw_caps_unref(find->best_caps);
    // The search keeps its own reference; the caller still has to release the one it passed in.
    find->best_caps = mrw_caps_ref(caps);
    find->best_probability = probability;
  }
}

void mrw_type_find_suggest_empty_simple(MrwTypeFind *find, guint probability, const gchar *media_type) {
  g_autoptr(MrwCaps) caps = mrw_caps_new_empty_simple(media_type);
  mrw_type_find_suggest(find, probability, caps);
}

// The length of the whole stream, which can exceed the bytes at hand; the type-find element passes
// 0 when it does not know it.
guint64 mrw_type_find_get_length(MrwTypeFind *find) { return find->length; }

// The caller sets up the bytes and the starting best values and afterwards owns the reference in
// best_caps, which stays null if nothing matched.
void mrw_type_find_run(MrwTypeFind *find) {
  GList *factories = mrw_type_find_factory_get_list();
  for (GList *l = factories; l && find->best_probability < MRW_TYPE_FIND_MAXIMUM; l = l->next)
    mrw_type_find_factory_call_function(MRW_TYPE_FIND_FACTORY(l->data), find);
  mrw_plugin_feature_list_free(factories);
}

MrwCaps *mrw_type_find_helper_for_data(const guint8 *data, gsize size, guint *probability) {
  // Giving the size as the length too declares the data to be the complete stream, which allows
  // offsets from the end and lets the text finder treat its input as uncut.
  MrwTypeFind find = {data, size, size, 0, nullptr};
  mrw_type_find_run(&find);
  if (probability)
    *probability = find.best_probability;
  // The caller receives the reference and must release it. Null means that no finder recognised
  // the data.
  return find.best_caps;
}

/* ---- built-in type finders ---- */

namespace {

// One row of the signature table. The length is stored beside the bytes because they are compared
// with memcmp, not as a terminated string.
struct Magic {
  const char *name;
  const char *media_type;
  const char *extensions;
  gint64 offset;
  const char *bytes;
  guint length;
};

// Fixed byte signatures; each is certain enough to stop the search.
const Magic magics[] = {
    {"ogg", "application/ogg", "ogg,oga,ogv,ogx,opus,spx", 0, "OggS", 4},
    {"flac", "audio/x-flac", "flac", 0, "fLaC", 4},
    {"jpeg", "image/jpeg", "jpg,jpe,jpeg", 0, "\xff\xd8\xff", 3},
    {"gif", "image/gif", "gif", 0, "GIF8", 4},
    {"xml", "application/xml", "xml", 0, "<?xml", 5},
};

// The top byte is cast before shifting because a plain int could not hold a byte of 0x80 or more
// moved up by 24 bits.
guint32 read_be32(const guint8 *p) { return (guint32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// The lowest byte comes first: 44 AC 00 00 in hex reads as 44100.
guint32 read_le32(const guint8 *p) { return (guint32)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]; }
guint16 read_le16(const guint8 *p) { return (guint16)(p[1] << 8 | p[0]); }

void magic_find(MrwTypeFind *find, gpointer data) {
  // The user data is the row given at registration, so this one function serves the whole table.
  auto *m = static_cast<const Magic *>(data);
  const guint8 *p = mrw_type_find_peek(find, m->offset, m->length);
  if (p && memcmp(p, m->bytes, m->length) == 0)
    mrw_type_find_suggest_empty_simple(find, MRW_TYPE_FIND_MAXIMUM, m->media_type);
}

// RIFF files name their form at byte 8; WAVE files also say how the audio is laid out.
void riff_find(MrwTypeFind *find, gpointer) {
  // Twelve bytes cover the "RIFF" mark, a four-byte size and the four-byte form name.
  const guint8 *p = mrw_type_find_peek(find, 0, 12);
  if (!p || memcmp(p, "RIFF", 4) != 0)
    return;
  if (memcmp(p + 8, "AVI ", 4) == 0) {
    mrw_type_find_suggest_empty_simple(find, MRW_TYPE_FIND_MAXIMUM, "video/x-msvideo");
    return;
  }
  if (memcmp(p + 8, "WAVE", 4) != 0) {
    // An unknown form is suggested below the maximum, so the search goes on and a more specific
    // finder can still win.
    mrw_type_find_suggest_empty_simple(find, MRW_TYPE_FIND_LIKELY, "application/x-riff");
    return;
  }
  g_autoptr(MrwCaps) caps = mrw_caps_new_empty_simple("audio/x-wav");
  // The first chunk follows the 12-byte header: a four-byte name, a four-byte size, then the
  // format fields. Channels sit at fmt + 10 and the rate at fmt + 12. If the chunk is cut off, too
  // small or another one comes first, the caps simply go without these fields.
  const guint8 *fmt = mrw_type_find_peek(find, 12, 24);
  if (fmt && memcmp(fmt, "fmt ", 4) == 0 && read_le32(fmt + 4) >= 16) {
    MrwStructure *s = mrw_caps_get_structure(caps, 0);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    g_value_set_int(&v, read_le16(fmt + 10));
    mrw_structure_set_value(s, "channels", &v);
    // The file holds an unsigned 32-bit rate but the field is a signed int, so larger numbers are
    // capped: 3000000000 becomes 2147483647.
    g_value_set_int(&v, (gint)MIN(read_le32(fmt + 12), (guint32)G_MAXINT));
    mrw_structure_set_value(s, "rate", &v);
    g_value_unset(&v);
  }
  mrw_type_find_suggest(find, MRW_TYPE_FIND_MAXIMUM, caps);
}

void png_find(MrwTypeFind *find, gpointer) {
  static const guint8 signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  const guint8 *p = mrw_type_find_peek(find, 0, 8);
  if (!p || memcmp(p, signature, 8) != 0)
    return;
  g_autoptr(MrwCaps) caps = mrw_caps_new_empty_simple("image/png");
  // The bytes after the signature are a four-byte chunk length, the name "IHDR", then width and
  // height, each four bytes with the highest first.
  const guint8 *ihdr = mrw_type_find_peek(find, 8, 16);
  if (ihdr && memcmp(ihdr + 4, "IHDR", 4) == 0) {
    guint32 width = read_be32(ihdr + 8), height = read_be32(ihdr + 12);
    // A size of zero or one too large for a signed int is left out; the stream is still reported
    // as PNG, without dimensions.
    if (width > 0 && height > 0 && width <= G_MAXINT && height <= G_MAXINT) {
      MrwStructure *s = mrw_caps_get_structure(caps, 0);
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_INT);
      g_value_set_int(&v, (gint)width);
      mrw_structure_set_value(s, "width", &v);
      g_value_set_int(&v, (gint)height);
      mrw_structure_set_value(s, "height", &v);
      g_value_unset(&v);
    }
  }
  mrw_type_find_suggest(find, MRW_TYPE_FIND_MAXIMUM, caps);
}

// Text is valid UTF-8 without control characters other than white space. A cut in the middle
// of a character at the end of what was read is not held against it.
void text_find(MrwTypeFind *find, gpointer) {
  // Looks at no more than the first 4096 bytes, which bounds the work however much is held.
  gsize size = MIN(find->size, (gsize)4096);
  const guint8 *p = mrw_type_find_peek(find, 0, size);
  // An empty block would pass the checks below, so it is turned away here.
  if (!p || size == 0)
    return;
  const gchar *end = nullptr;
  if (!g_utf8_validate(reinterpret_cast<const gchar *>(p), size, &end)) {
    gsize valid = reinterpret_cast<const guint8 *>(end) - p;
    // If the whole stream was read, nothing was cut and the bad bytes are real. Otherwise up to 3
    // bytes may be left over, as a UTF-8 character has at most 4 and at least one is missing. With
    // 4096 bytes of which the last 2 begin a three-byte character, valid is 4094 and the check
    // goes on.
    if (size == find->length || size - valid >= 4)
      return;
    size = valid;
  }
  for (gsize i = 0; i < size; ++i)
    if (p[i] < 0x20 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r' && p[i] != '\f')
      return;
  // A 300-byte stream read in full counts as likely text; for one of 10000 bytes only the first
  // 4096 were checked, so it is just possible.
  mrw_type_find_suggest_empty_simple(find, size == find->length ? MRW_TYPE_FIND_LIKELY : MRW_TYPE_FIND_POSSIBLE,
                                     "text/plain");
}

gboolean type_finders_init(MrwPlugin *plugin) {
  auto simple_caps = [](const char *media) { return mrw_caps_new_empty_simple(media); };
  MrwCaps *caps = simple_caps("audio/x-wav");
  mrw_type_find_register(plugin, "riff", MRW_RANK_PRIMARY, riff_find, "wav,avi", caps, nullptr, nullptr);
  mrw_caps_unref(caps);
  caps = simple_caps("image/png");
  mrw_type_find_register(plugin, "png", MRW_RANK_PRIMARY, png_find, "png", caps, nullptr, nullptr);
  mrw_caps_unref(caps);
  // The loop variable must be a reference: its address is registered as user data and has to point
  // into the static table, not at a copy that dies with each turn.
  for (const Magic &m : magics) {
    caps = simple_caps(m.media_type);
    mrw_type_find_register(plugin, m.name, MRW_RANK_PRIMARY, magic_find, m.extensions, caps, const_cast<Magic *>(&m),
                           nullptr);
    mrw_caps_unref(caps);
  }
  caps = simple_caps("text/plain");
  // Ranked below the signature finders because its evidence is weaker; it never suggests the
  // maximum, so it cannot end the search.
  mrw_type_find_register(plugin, "plain-text", MRW_RANK_MARGINAL, text_find, "txt", caps, nullptr, nullptr);
  mrw_caps_unref(caps);
  return TRUE;
}

} // namespace

const MrwPluginDesc mrw_type_finders_desc = {
    MRW_VERSION_MAJOR, MRW_VERSION_MINOR, "typefinders",    "Type finders that recognise common formats by their bytes",
    type_finders_init, MRW_VERSION_TEXT,  "LGPL",           MRW_SOURCE_MODULE,
    MRW_PACKAGE_NAME,  MRW_ORIGIN_URL,    MRW_RELEASE_DATE, {}};
