/* Media-info files: what a file to be played is expected to be (its URI, size and media type). */
#include "private.h"

#include <cstring>

// Reads a media-info XML file into a descriptor object that holds the expected URI, size and caps
// text of one media file. The parser type is a subclass without state of its own: its constructor
// function loads the file, runs GMarkup over it, and the element callbacks write straight into the
// base type's private fields through a ParseState. The root element supplies the URI and size, and
// its "streams" child supplies the caps. Values are checked while parsing, so a caller gets either
// a filled descriptor or null with the error set. After that the getters only read.
typedef struct {
  gchar *uri;
  // Bytes, or -1 when the file gives no size; 0 is a real size, that of an empty file.
  gint64 file_size;
  gchar *caps;
} MrwValidateMediaDescriptorPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwValidateMediaDescriptor, mrw_validate_media_descriptor, G_TYPE_OBJECT)

static MrwValidateMediaDescriptorPrivate *descriptor_priv(MrwValidateMediaDescriptor *d) {
  return static_cast<MrwValidateMediaDescriptorPrivate *>(mrw_validate_media_descriptor_get_instance_private(d));
}

static void mrw_validate_media_descriptor_finalize(GObject *obj) {
  MrwValidateMediaDescriptorPrivate *priv = descriptor_priv(MRW_VALIDATE_MEDIA_DESCRIPTOR(obj));
  g_free(priv->uri);
  g_free(priv->caps);
  G_OBJECT_CLASS(mrw_validate_media_descriptor_parent_class)->finalize(obj);
}

static void mrw_validate_media_descriptor_class_init(MrwValidateMediaDescriptorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_validate_media_descriptor_finalize;
}

static void mrw_validate_media_descriptor_init(MrwValidateMediaDescriptor *d) { descriptor_priv(d)->file_size = -1; }

// The string stays owned by the descriptor and lives only as long as it does.
const gchar *mrw_validate_media_descriptor_get_uri(MrwValidateMediaDescriptor *d) { return descriptor_priv(d)->uri; }
gint64 mrw_validate_media_descriptor_get_file_size(MrwValidateMediaDescriptor *d) {
  return descriptor_priv(d)->file_size;
}
const gchar *mrw_validate_media_descriptor_get_caps(MrwValidateMediaDescriptor *d) { return descriptor_priv(d)->caps; }

struct _MrwValidateMediaDescriptorParser {
  MrwValidateMediaDescriptor parent_instance;
};

G_DEFINE_TYPE(MrwValidateMediaDescriptorParser, mrw_validate_media_descriptor_parser,
              MRW_VALIDATE_TYPE_MEDIA_DESCRIPTOR)

static void mrw_validate_media_descriptor_parser_class_init(MrwValidateMediaDescriptorParserClass *) {}
static void mrw_validate_media_descriptor_parser_init(MrwValidateMediaDescriptorParser *) {}

namespace {

// Carried through the GMarkup callbacks as user data; it lives on the stack of the parser's
// constructor function, which outlasts the parse.
struct ParseState {
  MrwValidateMediaDescriptorPrivate *priv;
  int depth = 0;
  bool seen_root = false;
};

// Walks two parallel arrays, the names ending in null. The result is borrowed from GMarkup for the
// length of the callback, so values that are kept must be copied.
const gchar *attribute(const gchar **names, const gchar **values, const gchar *wanted) {
  for (int i = 0; names[i]; ++i)
    if (!strcmp(names[i], wanted))
      return values[i];
  return nullptr;
}

void start_element(GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values,
                   gpointer data, GError **error) {
  auto *state = static_cast<ParseState *>(data);
  // Takes the depth before raising it: the root sees 0, its children 1, their children 2.
  // end_element undoes the step, so siblings see the same depth.
  int depth = state->depth++;
  if (depth == 0) {
    if (strcmp(element, "file-node") != 0) {
      g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT, "the root element is <%s>, not <file-node>",
                  element);
      return;
    }
    state->seen_root = true;
    const gchar *uri = attribute(names, values, "uri");
    if (uri == nullptr || !g_uri_is_valid(uri, G_URI_FLAGS_NONE, nullptr)) {
      g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_MISSING_ATTRIBUTE, "<file-node> needs a valid \"uri\"");
      return;
    }
    state->priv->uri = g_strdup(uri);
    if (const gchar *size = attribute(names, values, "file-size")) {
      guint64 value = 0;
      // The upper bound of G_MAXINT64 is what makes the cast to gint64 below lossless. Signs,
      // trailing letters and larger numbers are refused.
      if (!g_ascii_string_to_unsigned(size, 10, 0, G_MAXINT64, &value, nullptr)) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "\"file-size\" is not a size: %s", size);
        return;
      }
      state->priv->file_size = (gint64)value;
    }
  } else if (depth == 1 && !strcmp(element, "streams")) {
    if (const gchar *caps = attribute(names, values, "caps")) {
      // Parsed only to prove that the text is valid; the text itself is what gets stored.
      g_autoptr(MrwCaps) parsed = mrw_caps_from_string(caps);
      if (parsed == nullptr) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "\"caps\" does not parse: %s", caps);
        return;
      }
      // A second "streams" element replaces the caps of the first, so the last one with a "caps"
      // attribute wins.
      g_free(state->priv->caps);
      state->priv->caps = g_strdup(caps);
    }
  }
}

void end_element(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
  static_cast<ParseState *>(data)->depth--;
}

} // namespace

MrwValidateMediaDescriptorParser *mrw_validate_media_descriptor_parser_new(MrwValidateRunner *, const gchar *xml_path,
                                                                           GError **error) {
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!mrw_validate_read_file(xml_path, &contents, &length, error))
    return nullptr;
  auto *parser = MRW_VALIDATE_MEDIA_DESCRIPTOR_PARSER(g_object_new(MRW_VALIDATE_TYPE_MEDIA_DESCRIPTOR_PARSER, nullptr));
  ParseState state{descriptor_priv(MRW_VALIDATE_MEDIA_DESCRIPTOR(parser))};
  GMarkupParser callbacks = {start_element, end_element, nullptr, nullptr, nullptr};
  GMarkupParseContext *ctx = g_markup_parse_context_new(&callbacks, G_MARKUP_PREFIX_ERROR_POSITION, &state, nullptr);
  // The end is checked only if the parse went well, so an error already set is not set twice.
  // Ending the parse catches elements left open.
  gboolean ok = g_markup_parse_context_parse(ctx, contents, (gssize)length, error) &&
                g_markup_parse_context_end_parse(ctx, error);
  g_markup_parse_context_free(ctx);
  if (ok && !state.seen_root) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_EMPTY, "%s holds no <file-node>", xml_path);
    ok = FALSE;
  }
  if (!ok) {
    // Finalizing the object also frees a URI or caps copied before the failure.
    g_object_unref(parser);
    return nullptr;
  }
  return parser;
}
