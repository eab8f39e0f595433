/* Pipeline descriptions: elements with properties, "!" links, named references and bins. */
#include "private.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Turns a textual description into a tree of elements inside a new pipeline. The text is first
// split into tokens, then a recursive-descent parser creates the elements, sets their properties
// and records the links by position. Links are made only after the whole text is read, so a
// reference may name an element that appears later. Faults come in two grades: a fatal one
// discards everything and returns NULL, while a recoverable one still returns the result with the
// error set beside it.
G_DEFINE_QUARK(mrw - parse - error - quark, mrw_parse_error)

namespace {

enum class Tok { Word, Bang, Open, Close, End };

struct Token {
  Token(Tok k, std::string t) : kind(k), text(std::move(t)) {}
  Tok kind;
  std::string text;
  bool has_assign = false; // "key=value" with the value already unquoted
  std::string key, value;
};

// Words end at blanks and at the separators; quotes and backslashes protect them.
bool tokenize(const char *p, std::vector<Token> &out, GError **error) {
  for (;;) {
    while (g_ascii_isspace(*p))
      ++p;
    if (*p == '\0')
      break;
    if (*p == '!' || *p == '(' || *p == ')') {
      out.emplace_back(*p == '!' ? Tok::Bang : *p == '(' ? Tok::Open : Tok::Close, std::string(1, *p));
      ++p;
      continue;
    }
    Token t(Tok::Word, "");
    std::string raw;
    bool quoted = false, escaped_any = false;
    size_t eq = std::string::npos;
    while (*p && (quoted || (!g_ascii_isspace(*p) && *p != '!' && *p != '(' && *p != ')'))) {
      // A backslash as the very last character has nothing to protect and is kept as an ordinary
      // character.
      if (*p == '\\' && p[1]) {
        raw += p[1];
        p += 2;
        escaped_any = true;
        continue;
      }
      if (*p == '"') {
        quoted = !quoted;
        ++p;
        escaped_any = true;
        continue;
      }
      // Only an "=" before any quote or backslash splits the word, so a wholly quoted "a=b" stays
      // plain text. The index is taken from raw, not from the input, because quotes and
      // backslashes are dropped there: location="a b" gives raw text location=a b, eq 8, key
      // location and value a b.
      if (*p == '=' && eq == std::string::npos && !escaped_any)
        eq = raw.size();
      raw += *p++;
    }
    if (quoted) {
      g_set_error(error, MRW_PARSE_ERROR, MRW_PARSE_ERROR_SYNTAX, "unterminated quoted text");
      return false;
    }
    t.text = raw;
    // A word that starts with "=" has no key and stays a plain word.
    if (eq != std::string::npos && eq > 0) {
      t.has_assign = true;
      t.key = raw.substr(0, eq);
      t.value = raw.substr(eq + 1);
    }
    out.push_back(t);
  }
  // The closing End token lets the parser peek without a bounds check: pos moves only past tokens
  // of other kinds.
  out.emplace_back(Tok::End, "");
  return true;
}

// One end of a link: an element, or a reference to a named one resolved at the end.
struct End {
  // Borrowed: the bin the element was added to keeps it alive until the links are made.
  MrwElement *element = nullptr;
  std::string ref;
};

struct Parser {
  std::vector<Token> toks;
  size_t pos = 0;
  GError *fatal = nullptr;
  GError *soft = nullptr; // the first recoverable fault
  std::vector<std::pair<End, End>> links;

  const Token &peek() const { return toks[pos]; }

  // The format is argument 3, not 2, because the implicit this counts as the first.
  void soft_error(gint code, const gchar *format, ...) G_GNUC_PRINTF(3, 4) {
    if (soft != nullptr)
      return;
    va_list args;
    va_start(args, format);
    soft = g_error_new_valist(MRW_PARSE_ERROR, code, format, args);
    va_end(args);
  }

  void fail(gint code, const std::string &text) {
    if (fatal == nullptr)
      fatal = g_error_new_literal(MRW_PARSE_ERROR, code, text.c_str());
  }

  void set_property(GObject *obj, const Token &t) {
    const gchar *who = mrw_object_get_name(MRW_OBJECT(obj));
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), t.key.c_str());
    if (spec == nullptr) {
      soft_error(MRW_PARSE_ERROR_NO_SUCH_PROPERTY, "no property \"%s\" in element \"%s\"", t.key.c_str(), who);
      return;
    }
    // The object already exists here, so a construct-only property is as much out of reach as a
    // read-only one.
    if (!(spec->flags & G_PARAM_WRITABLE) || (spec->flags & G_PARAM_CONSTRUCT_ONLY)) {
      soft_error(MRW_PARSE_ERROR_COULD_NOT_SET_PROPERTY, "property \"%s\" in element \"%s\" cannot be set",
                 t.key.c_str(), who);
      return;
    }
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    // g_param_value_validate returns TRUE when it had to change the value, so one out of range is
    // refused, not silently clamped.
    if (!mrw_value_deserialize(&v, t.value.c_str()) || g_param_value_validate(spec, &v)) {
      soft_error(MRW_PARSE_ERROR_COULD_NOT_SET_PROPERTY, "could not set property \"%s\" in element \"%s\" to \"%s\"",
                 t.key.c_str(), who, t.value.c_str());
    } else {
      g_object_set_property(obj, t.key.c_str(), &v);
    }
    g_value_unset(&v);
  }

  void assignments(GObject *obj) {
    while (peek().kind == Tok::Word && peek().has_assign)
      set_property(obj, toks[pos++]);
  }

  // An element, a bin or a reference; added to the bin. False on a fatal fault.
  bool item(MrwBin *into, End &end) {
    const Token &t = peek();
    if (t.kind == Tok::Open) {
      // The bin joins its parent before its contents are parsed, so a fatal fault further in frees
      // it along with the top pipeline.
      ++pos;
      MrwElement *bin = mrw_bin_new(nullptr);
      mrw_bin_add(into, bin);
      assignments(G_OBJECT(bin));
      if (!chains(MRW_BIN(bin)))
        return false;
      if (peek().kind != Tok::Close) {
        fail(MRW_PARSE_ERROR_SYNTAX, "a bin was not closed with \")\"");
        return false;
      }
      ++pos;
      end.element = bin;
      return true;
    }
    if (t.kind != Tok::Word || t.has_assign) {
      fail(MRW_PARSE_ERROR_SYNTAX, t.kind == Tok::End ? "the description ends where an element was expected"
                                                      : "syntax error near \"" + t.text + "\"");
      return false;
    }
    ++pos;
    // "src." refers to the element named src; a lone "." is too short for that and is looked up as
    // an element type.
    if (t.text.size() > 1 && t.text.back() == '.') {
      end.ref = t.text.substr(0, t.text.size() - 1);
      return true;
    }
    MrwElement *e = mrw_element_factory_make(t.text.c_str(), nullptr);
    if (e == nullptr) {
      fail(MRW_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"" + t.text + "\"");
      return false;
    }
    // Properties go in before the add, so that a name given in the text is the one the bin checks
    // for duplicates.
    assignments(G_OBJECT(e));
    if (!mrw_bin_add(into, e)) {
      fail(MRW_PARSE_ERROR_SYNTAX,
           std::string("the name \"") + mrw_object_get_name(MRW_OBJECT(e)) + "\" is used twice");
      // The bin did not take the element; sinking its floating reference first makes the unref
      // release it.
      g_object_unref(g_object_ref_sink(e));
      return false;
    }
    end.element = e;
    return true;
  }

  // Reads chains until a ")" or the end and leaves that token for the caller to judge. Each
  // element after a "!" becomes the left side of the next link, so a ! b ! c records (a, b) and
  // (b, c).
  bool chains(MrwBin *into) {
    while (peek().kind == Tok::Word || peek().kind == Tok::Open) {
      End prev;
      if (!item(into, prev))
        return false;
      while (peek().kind == Tok::Bang) {
        ++pos;
        End next;
        if (!item(into, next))
          return false;
        links.emplace_back(prev, next);
        prev = next;
      }
    }
    if (peek().kind == Tok::Bang) {
      fail(MRW_PARSE_ERROR_SYNTAX, "a link \"!\" has no element before it");
      return false;
    }
    return true;
  }
};

// Searches depth first and returns the first match, borrowed; a bin is compared before its
// contents.
MrwElement *find_named(MrwBin *bin, const std::string &name) {
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next) {
    MrwElement *child = MRW_ELEMENT(l->data);
    if (name == mrw_object_get_name(MRW_OBJECT(child)))
      return child;
    if (MRW_IS_BIN(child))
      if (MrwElement *found = find_named(MRW_BIN(child), name))
        return found;
  }
  return nullptr;
}

} // namespace

MrwElement *mrw_parse_launch(const gchar *description, GError **error) {
  g_return_val_if_fail(description != nullptr, nullptr);
  Parser parser;
  GError *tok_error = nullptr;
  if (!tokenize(description, parser.toks, &tok_error)) {
    g_propagate_error(error, tok_error);
    return nullptr;
  }
  // Only the End token is present, so the text was empty or blank.
  if (parser.toks.size() == 1) {
    g_set_error(error, MRW_PARSE_ERROR, MRW_PARSE_ERROR_EMPTY, "empty pipeline not allowed");
    return nullptr;
  }
  static gint counter = 0;
  g_autofree gchar *name = g_strdup_printf("pipeline%d", g_atomic_int_add(&counter, 1));
  MrwElement *top = MRW_ELEMENT(g_object_ref_sink(mrw_pipeline_new(name)));
  bool ok = parser.chains(MRW_BIN(top));
  // Only an unmatched ")" can be left over here.
  if (ok && parser.peek().kind != Tok::End)
    parser.fail(MRW_PARSE_ERROR_SYNTAX, "syntax error near \"" + parser.peek().text + "\"");
  if (parser.fatal != nullptr) {
    g_object_unref(top);
    // One error at most reaches the caller, and the fatal one wins.
    g_clear_error(&parser.soft);
    g_propagate_error(error, parser.fatal);
    return nullptr;
  }
  for (auto &[a, b] : parser.links) {
    for (End *end : {&a, &b})
      if (end->element == nullptr) {
        // The search starts at the top, so a reference inside a bin also finds elements outside
        // it. If either end stays unresolved, this link is skipped and the others are still tried.
        end->element = find_named(MRW_BIN(top), end->ref);
        if (end->element == nullptr)
          parser.soft_error(MRW_PARSE_ERROR_NO_SUCH_ELEMENT, "no element named \"%s\" to link", end->ref.c_str());
      }
    if (a.element && b.element && !mrw_element_link(a.element, b.element))
      parser.soft_error(MRW_PARSE_ERROR_LINK, "could not link %s to %s", mrw_object_get_name(MRW_OBJECT(a.element)),
                        mrw_object_get_name(MRW_OBJECT(b.element)));
  }
  if (parser.soft != nullptr)
    g_propagate_error(error, parser.soft);
  const GList *children = mrw_bin_get_children(MRW_BIN(top));
  if (children != nullptr && children->next == nullptr) {
    // One element (a bin too) stands alone, without the pipeline made for it.
    MrwElement *only = MRW_ELEMENT(g_object_ref(children->data));
    // The extra reference taken above keeps the element alive when the bin lets go of it.
    mrw_bin_remove(MRW_BIN(top), only);
    g_object_unref(top);
    // Gives the reference back as floating, so that whoever adds or sinks the result becomes its
    // owner.
    g_object_force_floating(G_OBJECT(only));
    return only;
  }
  g_object_force_floating(G_OBJECT(top));
  return top;
}

MrwElement *mrw_parse_launchv(const gchar **words, GError **error) {
  g_return_val_if_fail(words != nullptr, nullptr);
  // A word "key=value" is one assignment whatever its value holds (a shell-quoted file name with
  // blanks); any other word is description text of its own.
  std::string text;
  for (const gchar **w = words; *w; ++w) {
    std::string word = *w;
    size_t eq = word.find('=');
    // The "=" must come before any blank or special character: location=my file counts as an
    // assignment, but "a b=c" is passed on as description text. When no such character exists,
    // npos compares greater than eq.
    bool assignment = eq != std::string::npos && eq > 0 && word.find_first_of(" \t\n!()\"\\") > eq;
    if (assignment) {
      std::string quoted = word.substr(0, eq + 1) + "\"";
      for (char c : word.substr(eq + 1)) {
        // Escaping these two lets the tokenizer restore the value exactly: title=a"b becomes
        // title="a\"b" and is read back as a"b.
        if (c == '"' || c == '\\')
          quoted += '\\';
        quoted += c;
      }
      word = quoted + "\"";
    }
    if (!text.empty())
      text += ' ';
    text += word;
  }
  return mrw_parse_launch(text.c_str(), error);
}
