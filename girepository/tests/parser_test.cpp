/* The GIR reader: its diagnostics, skipped elements, aliases, type references and includes. */
#include "girparser.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Global because the handler type g_set_printerr_handler takes has no user data argument; SetUp
// empties it so text printed during one test cannot satisfy a search in the next.
std::string captured_stderr;

// Appends rather than assigns, since one test may trigger several g_printerr calls and the checks
// search the joined text.
void
capture_printerr (const char *text)
{
  captured_stderr += text;
}

// Gives each test a parser of its own and diverts g_printerr into captured_stderr while it runs.
// The helpers wrap short GIR fragments into complete documents, so a test states only the elements
// it is about.
class Parser : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    captured_stderr.clear ();
    // The call returns the handler that was in place, which TearDown needs to put back; otherwise
    // later output in this process would still land in the capture.
    old_handler = g_set_printerr_handler (capture_printerr);
    parser = _g_ir_parser_new ();
  }
  void
  TearDown () override
  {
    // The parser goes first, while the capture is still installed, so anything printed during its
    // release is captured too.
    _g_ir_parser_free (parser);
    g_set_printerr_handler (old_handler);
  }

  GIrModule *
  parse (const std::string &body, const char *ns = "Foo", GError **error = nullptr)
  {
    std::string text = "<?xml version=\"1.0\"?>\n<repository version=\"1.2\" "
                       "xmlns:c=\"http://www.gtk.org/introspection/c/1.0\" "
                       "xmlns:glib=\"http://www.gtk.org/introspection/glib/1.0\">\n"
                       + body + "</repository>\n";
    // Nothing is written to disk under this name. The parser is handed it as the file's name and
    // puts it in front of printed messages, as in "Foo-1.0.gir:3:".
    std::string path = std::string (ns) + "-1.0.gir";
    return _g_ir_parser_parse_string (parser, ns, path.c_str (), text.c_str (), text.size (),
                                      error);
  }

  GIrModule *
  parse_ns (const std::string &inner, GError **error = nullptr)
  {
    return parse ("<namespace name=\"Foo\" version=\"1.0\">\n" + inner + "</namespace>\n", "Foo",
                  error);
  }

  // Linear search through the top-level entries; returns the first match, or null if there is
  // none. Callers cast the result with static_cast, which checks nothing, so the name must belong
  // to a node of the kind they expect.
  GIrNode *
  entry (GIrModule *module, const char *name)
  {
    for (GIrNode *n : module->entries)
      if (n->name == name)
        return n;
    return nullptr;
  }

  GIrParser *parser = nullptr;
  GPrintFunc old_handler = nullptr;
};

// One row of the failure table: a document and the texts its failure has to produce. Both error
// and printed are matched as substrings, so a row can leave out the parts of a message that it
// does not care about.
struct Diagnostic
{
  // Serves as the test's name once other characters are turned into underscores, so it must stay
  // unique among the rows after that. The test body also compares it to pick out the repository
  // version row.
  const char *what;
  const char *body; /* inside <repository> */
  const char *error;
  const char *printed; /* expected on standard error, or nullptr */
};

const Diagnostic diagnostics[] = {
  { "no namespace", "", "Expected namespace element in the gir file", nullptr },
  { "namespace differs from the file name", "<namespace name=\"Bar\" version=\"1.0\"/>",
    "<namespace/> name element 'Bar' doesn't match file name 'Foo'", nullptr },
  { "second namespace",
    "<namespace name=\"Foo\" version=\"1.0\"/><namespace name=\"Foo\" version=\"1.0\"/>",
    "Only one <namespace/> element is currently allowed per <repository/>", nullptr },
  { "namespace without version", "<namespace name=\"Foo\"/>",
    "The attribute 'version' on the element 'namespace' must be specified", nullptr },
  { "class without type name",
    "<namespace name=\"Foo\" version=\"1.0\"><class name=\"K\"/></namespace>", "Line 3, character ",
    "Foo-1.0.gir:3:" },
  { "parameter without transfer",
    "<namespace name=\"Foo\" version=\"1.0\"><function name=\"f\" c:identifier=\"f\">"
    "<parameters><parameter name=\"a\"><type name=\"gint\"/></parameter></parameters>"
    "</function></namespace>",
    "required attribute 'transfer-ownership' missing", "error: required attribute" },
  { "parameter with a bad transfer",
    "<namespace name=\"Foo\" version=\"1.0\"><function name=\"f\" c:identifier=\"f\">"
    "<parameters><parameter name=\"a\" transfer-ownership=\"bogus\"/></parameters>"
    "</function></namespace>",
    "invalid value for 'transfer-ownership': bogus", nullptr },
  { "instance parameter with a bad transfer",
    "<namespace name=\"Foo\" version=\"1.0\"><record name=\"R\"><method name=\"m\" "
    "c:identifier=\"m\"><parameters><instance-parameter name=\"self\"/></parameters></method>"
    "</record></namespace>",
    "invalid value for 'transfer-ownership' for instance parameter: (null)", nullptr },
  { "closure that does not fit its byte",
    "<namespace name=\"Foo\" version=\"1.0\"><function name=\"f\" c:identifier=\"f\">"
    "<parameters><parameter name=\"a\" transfer-ownership=\"none\" closure=\"300\"/>"
    "</parameters></function></namespace>",
    "invalid value for 'closure': 300", nullptr },
  { "end tag that does not fit the state",
    "<namespace name=\"Foo\" version=\"1.0\"><record name=\"R\"><field name=\"f\">"
    "<type name=\"gint\"/><callback name=\"cb\"/></field></record></namespace>",
    "Unexpected end tag 'field' on line 3 char 119; current state=24 (prev=10)", nullptr },
  { "type outside a typed element",
    "<namespace name=\"Foo\" version=\"1.0\"><record name=\"R\"><field name=\"f\">"
    "<callback name=\"cb\"/><type name=\"gint\"/></field></record></namespace>",
    "The element <type> is invalid here", nullptr },
  { "unsupported repository version", "", "Unsupported version '1.0'", nullptr },
  { "malformed XML", "<namespace name=\"Foo\" version=\"1.0\"><record", "", nullptr },
};

// Parser derives from plain ::testing::Test, so the parameter support has to be mixed in through
// WithParamInterface.
class ParserDiagnostics : public Parser, public ::testing::WithParamInterface<Diagnostic>
{
};

// Each row must fail in the same way: no module, an error in the G_MARKUP_ERROR domain, and the
// row's text inside the message. That holds for faults found by the reader as well as for XML that
// is not well formed.
TEST_P (ParserDiagnostics, FailWithTheirMessage)
{
  const Diagnostic &d = GetParam ();
  GError *error = nullptr;
  GIrModule *module;
  // parse writes version 1.2 into the repository element, so a document with another version has
  // to be built by hand. The row's body is not used.
  if (strcmp (d.what, "unsupported repository version") == 0)
    {
      const char *text = "<repository version=\"1.0\"></repository>";
      module = _g_ir_parser_parse_string (parser, "Foo", "Foo-1.0.gir", text, -1, &error);
    }
  else
    module = parse (d.body, "Foo", &error);
  EXPECT_EQ (module, nullptr);
  // Fatal, because the lines below dereference error.
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, G_MARKUP_ERROR);
  EXPECT_NE (std::string (error->message).find (d.error), std::string::npos) << error->message;
  // A null printed means that the row makes no claim about standard error, not that nothing may be
  // printed.
  if (d.printed)
    EXPECT_NE (captured_stderr.find (d.printed), std::string::npos) << captured_stderr;
  g_error_free (error);
}

// Test names may hold only letters, digits and underscores, so the generator replaces the rest:
// "no namespace" becomes "no_namespace".
INSTANTIATE_TEST_SUITE_P (Table, ParserDiagnostics, ::testing::ValuesIn (diagnostics),
                          [] (const ::testing::TestParamInfo<Diagnostic> &p) {
                            std::string name;
                            for (const char *c = p.param.what; *c; c++)
                              name += g_ascii_isalnum (*c) ? *c : '_';
                            return name;
                          });

// Covers both uses of the file name: its suffix is checked, and the part before the version has to
// agree with the namespace element.
TEST_F (Parser, FileNameMustEndInGirAndGivesTheNamespace)
{
  GError *error = nullptr;
  // The file is not created by this test, yet the error expected is about the suffix, so the
  // suffix check has to come before any attempt to read.
  EXPECT_EQ (_g_ir_parser_parse_file (parser, "foo.xml", &error), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_STREQ (error->message, "Expected filename to end with '.gir'");
  // Resets error to null as well as freeing it, which GLib requires before the same location is
  // handed to another call.
  g_clear_error (&error);

  TempDir dir;
  std::string path = dir.write ("Gtk-3.0.gir", "<repository version=\"1.2\"><namespace "
                                               "name=\"Gtk\" version=\"3.0\"/></repository>");
  // Here no namespace argument is passed. "Gtk-3.0.gir" has to yield "Gtk", or the comparison with
  // the namespace element would reject the file.
  GIrModule *module = _g_ir_parser_parse_file (parser, path.c_str (), &error);
  ASSERT_NE (module, nullptr) << error->message;
  EXPECT_EQ (module->name, "Gtk");
  EXPECT_EQ (module->version, "3.0");
}

// Skipping an element has to cover its whole subtree and then resume with the next sibling:
// "hidden" sits inside the unknown element and must vanish, "shown" follows it and must survive.
TEST_F (Parser, UnknownElementsAreSkippedWithTheirContents)
{
  GIrModule *module = parse_ns ("<frobnicate><function name=\"hidden\" c:identifier=\"h\"/>"
                                "</frobnicate><c:whatever/><function name=\"shown\" "
                                "c:identifier=\"s\"><return-value transfer-ownership=\"none\">"
                                "<type name=\"none\"/></return-value></function>");
  ASSERT_NE (module, nullptr);
  EXPECT_NE (captured_stderr.find ("Foo-1.0.gir:4:"), std::string::npos) << captured_stderr;
  // The number is the parser's internal state when it met the element, so renumbering the states
  // breaks this expectation.
  EXPECT_NE (captured_stderr.find ("warning: element frobnicate from state 7 is unknown, ignoring"),
             std::string::npos)
      << captured_stderr;
  // An unknown element with a prefix, here c:whatever, is skipped without a warning, unlike the
  // one without a prefix.
  EXPECT_EQ (captured_stderr.find ("whatever"), std::string::npos);
  EXPECT_EQ (entry (module, "hidden"), nullptr);
  EXPECT_NE (entry (module, "shown"), nullptr);
}

// Shows three treatments side by side: a hidden function disappears, a shadowing function takes
// over the name of the one it shadows, and a hidden field keeps its place with a replaced type.
TEST_F (Parser, NonIntrospectableElementsMakeNoNodeButFieldsStayAsPointers)
{
  GIrModule *module = parse_ns (
      "<function name=\"gone\" c:identifier=\"g\" introspectable=\"0\"/>"
      "<function name=\"old\" c:identifier=\"o\" shadowed-by=\"new\"/>"
      "<function name=\"new\" c:identifier=\"n\" shadows=\"old\"><return-value "
      "transfer-ownership=\"none\"><type name=\"none\"/></return-value></function>"
      "<record name=\"R\"><field name=\"hidden\" introspectable=\"0\"><type name=\"gint\"/>"
      "</field></record>"
      "<class name=\"K\" glib:type-name=\"K\" glib:get-type=\"k\"><constant name=\"C\" "
      "value=\"1\"><type name=\"gint\"/></constant></class>");
  ASSERT_NE (module, nullptr);
  EXPECT_EQ (entry (module, "gone"), nullptr);
  // The node found as "old" is built from the element named "new": its symbol is "n", not "o". The
  // original "old" is dropped because of shadowed-by, and no entry keeps the name "new".
  auto *shadow = static_cast<GIrNodeFunction *> (entry (module, "old"));
  ASSERT_NE (shadow, nullptr);
  EXPECT_EQ (shadow->symbol, "n");
  EXPECT_EQ (entry (module, "new"), nullptr);
  auto *record = static_cast<GIrNodeStruct *> (entry (module, "R"));
  // The hidden field still counts as a member. Its declared gint is replaced by a void pointer, so
  // the type is present but tells nothing about the original.
  ASSERT_EQ (record->members.size (), 1u);
  auto *field = static_cast<GIrNodeField *> (record->members[0]);
  ASSERT_NE (field->type, nullptr);
  EXPECT_EQ (field->type->tag, GI_TYPE_TAG_VOID);
  EXPECT_TRUE (field->type->is_pointer);
  // A constant inside a class belongs to the class's members and must not leak into the entries of
  // the module.
  EXPECT_EQ (entry (module, "C"), nullptr);
  auto *klass = static_cast<GIrNodeInterface *> (entry (module, "K"));
  ASSERT_EQ (klass->members.size (), 1u);
  EXPECT_EQ (klass->members[0]->type, G_IR_NODE_CONSTANT);
}

// Both aliases come after the record that uses them, so they cannot be resolved in one forward
// pass. Field f takes one step, Later to gulong; field g takes two, Chain to Later to gulong.
TEST_F (Parser, AliasesResolveEvenWhenDefinedAfterUse)
{
  GIrModule *module = parse_ns ("<record name=\"R\"><field name=\"f\"><type name=\"Later\"/>"
                                "</field><field name=\"g\"><type name=\"Chain\"/></field></record>"
                                "<alias name=\"Chain\"><type name=\"Later\"/></alias>"
                                "<alias name=\"Later\"><type name=\"gulong\"/></alias>");
  ASSERT_NE (module, nullptr);
  auto *record = static_cast<GIrNodeStruct *> (entry (module, "R"));
  for (GIrNode *m : record->members)
    {
      auto *field = static_cast<GIrNodeField *> (m);
      // gulong is expected as a 64-bit integer, so the test assumes that width for the C type.
      EXPECT_EQ (field->type->tag, GI_TYPE_TAG_UINT64) << field->name;
      EXPECT_FALSE (field->type->is_pointer);
    }
}

// One type reference and what it must turn into. The element is placed inside the single parameter
// of a function.
struct TypeCase
{
  const char *what;
  // Namespace of the document, which decides how a type name without a dot is resolved.
  const char *ns;
  const char *element; /* the type element of an in parameter, or of an out one with "out:" */
  GITypeTag tag;
  bool pointer;
};

// The first two rows differ only in direction: gint* is a pointer for an in parameter, but for an
// out parameter one level of indirection belongs to the direction and is taken off. The three
// record rows have no star in their C type, so there the pointer comes from the disguised or
// pointer attribute of the record itself.
const TypeCase type_cases[] = {
  { "gint in", "Foo", "<type name=\"gint\" c:type=\"gint*\"/>", GI_TYPE_TAG_INT32, true },
  { "gint out", "Foo", "out:<type name=\"gint\" c:type=\"gint*\"/>", GI_TYPE_TAG_INT32, false },
  { "gpointer", "Foo", "<type name=\"gpointer\" c:type=\"gpointer\"/>", GI_TYPE_TAG_VOID, true },
  { "disguised record", "Foo", "<type name=\"Hidden\" c:type=\"FooHidden\"/>",
    GI_TYPE_TAG_INTERFACE, true },
  { "pointer record", "Foo", "<type name=\"Ptr\" c:type=\"FooPtr\"/>", GI_TYPE_TAG_INTERFACE,
    true },
  { "plain record", "Foo", "<type name=\"Plain\" c:type=\"FooPlain\"/>", GI_TYPE_TAG_INTERFACE,
    false },
  { "list in GLib", "GLib", "<type name=\"List\" c:type=\"GList*\"/>", GI_TYPE_TAG_GLIST, true },
  { "error", "Foo", "<type name=\"GLib.Error\" c:type=\"GError*\"/>", GI_TYPE_TAG_ERROR, true },
  { "hash table", "Foo", "<type name=\"GLib.HashTable\" c:type=\"GHashTable*\"/>",
    GI_TYPE_TAG_GHASH, true },
  { "glong", "Foo", "<type name=\"glong\" c:type=\"glong\"/>", GI_TYPE_TAG_INT64, false },
  { "utf8", "Foo", "<type name=\"utf8\" c:type=\"const gchar*\"/>", GI_TYPE_TAG_UTF8, true },
};

class TypeReferences : public Parser, public ::testing::WithParamInterface<TypeCase>
{
};

// Builds a document with one function and one parameter per row, then compares the tag and the
// pointer flag of the type that the parameter ends up with.
TEST_P (TypeReferences, GiveTagAndPointer)
{
  const TypeCase &c = GetParam ();
  std::string element = c.element;
  std::string direction;
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the marker; the marker's four characters are then cut off and become a direction attribute.
  if (element.rfind ("out:", 0) == 0)
    {
      element = element.substr (4);
      direction = " direction=\"out\"";
    }
  // The three records are declared in every case, so the rows that refer to them need no setup of
  // their own. The namespace comes from the row because a bare "List" means GLib.List only inside
  // GLib.
  std::string body
      = std::string ("<namespace name=\"") + c.ns
        + "\" version=\"1.0\">"
          "<record name=\"Hidden\" disguised=\"1\"/><record name=\"Ptr\" pointer=\"1\"/>"
          "<record name=\"Plain\"/><function name=\"f\" c:identifier=\"f\"><parameters>"
          "<parameter name=\"a\" transfer-ownership=\"none\""
        + direction + ">" + element + "</parameter></parameters></function></namespace>";
  GError *error = nullptr;
  GIrModule *module = parse (body, c.ns, &error);
  ASSERT_NE (module, nullptr) << error->message;
  auto *f = static_cast<GIrNodeFunction *> (entry (module, "f"));
  // Fatal, since the next line indexes the first parameter.
  ASSERT_EQ (f->parameters.size (), 1u);
  GIrNodeType *type = static_cast<GIrNodeParam *> (f->parameters[0])->type;
  ASSERT_NE (type, nullptr);
  EXPECT_EQ (type->tag, c.tag);
  EXPECT_EQ (type->is_pointer, c.pointer);
  // The list row names no element type, and the parser has to fill one in: a void pointer.
  if (c.tag == GI_TYPE_TAG_GLIST)
    {
      ASSERT_NE (type->parameter_type1, nullptr);
      EXPECT_EQ (type->parameter_type1->tag, GI_TYPE_TAG_VOID);
      EXPECT_TRUE (type->parameter_type1->is_pointer);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, TypeReferences, ::testing::ValuesIn (type_cases),
                          [] (const ::testing::TestParamInfo<TypeCase> &p) {
                            std::string name;
                            for (const char *c = p.param.what; *c; c++)
                              name += g_ascii_isalnum (*c) ? *c : '_';
                            return name;
                          });

// Covers the defaults of array elements and the small expression syntax of member values in one
// document.
TEST_F (Parser, ArraysAndMemberValues)
{
  // Field order matters, as the checks address the fields by position. In the member values,
  // &lt;&lt; reaches the parser as two less-than signs once the XML is decoded.
  GIrModule *module = parse_ns (
      "<record name=\"R\"><field name=\"zt\"><array><type name=\"utf8\"/></array></field>"
      "<field name=\"fixed\"><array fixed-size=\"4\"><type name=\"gpointer\"/></array></field>"
      "<field name=\"counted\"><array length=\"2\"><type name=\"guint8\"/></array></field>"
      "<field name=\"bytes\"><array name=\"GLib.ByteArray\"><type name=\"guint8\"/></array>"
      "</field></record>"
      "<bitfield name=\"B\"><member name=\"shift\" value=\"1 &lt;&lt; 4\" c:identifier=\"S\"/>"
      "<member name=\"neg\" value=\"-1\"/><member name=\"hex\" value=\"0x10\"/>"
      "<member name=\"big\" value=\"4294967295\"/><member name=\"tight\" value=\"1&lt;&lt;4\"/>"
      "<member name=\"lopsided\" value=\"2 &lt;&lt;3\"/></bitfield>");
  ASSERT_NE (module, nullptr);
  auto *record = static_cast<GIrNodeStruct *> (entry (module, "R"));
  auto field_type = [&] (int i) { return static_cast<GIrNodeField *> (record->members[i])->type; };
  // A bare array counts as zero-terminated. Giving a fixed size, a length or the GLib.ByteArray
  // name turns that default off, as the next checks show.
  EXPECT_TRUE (field_type (0)->zero_terminated);
  EXPECT_FALSE (field_type (1)->zero_terminated);
  EXPECT_TRUE (field_type (1)->has_size);
  EXPECT_EQ (field_type (1)->size, 4);
  // The type of a fixed-size array in a field is not flagged as a pointer.
  EXPECT_FALSE (field_type (1)->is_pointer);
  EXPECT_TRUE (field_type (2)->has_length);
  EXPECT_FALSE (field_type (2)->zero_terminated);
  EXPECT_EQ (field_type (3)->array_type, GI_ARRAY_TYPE_BYTE_ARRAY);
  EXPECT_FALSE (field_type (3)->zero_terminated);

  auto *flags = static_cast<GIrNodeEnum *> (entry (module, "B"));
  ASSERT_EQ (flags->values.size (), 6u);
  // Values are read as decimal with an optional shift: "1 << 4" gives 16 with or without spaces,
  // and "2 <<3" gives 2 * 8 = 16. "0x10" gives 0, because decimal reading stops at the x.
  // 4294967295 must stay positive rather than wrap to -1.
  const gint64 expected[] = { 16, -1, 0, 4294967295, 16, 16 };
  for (int i = 0; i < 6; i++)
    EXPECT_EQ (static_cast<GIrNodeValue *> (flags->values[i])->value, expected[i]) << i;
  EXPECT_EQ (flags->values[0]->attributes.at ("c:identifier"), "S");
}

/* Elements nest at most G_IR_MAX_DEPTH deep: up to there a file parses (one node per level),
 * one level more is a parse error, however much deeper the file goes. */
TEST_F (Parser, NestingIsBoundedByADocumentedDepth)
{
  /* <type> below repository, namespace, function, parameters and parameter; anonymous records
   * below repository, namespace and the named record, and above a field and its type. */
  const int type_room = G_IR_MAX_DEPTH - 5;
  // Both kinds have five other elements on the deepest path. With the limit of 1000 that the
  // message names, 995 nested levels fit and the 996th is refused.
  const int record_room = G_IR_MAX_DEPTH - 5;
  // Each kind is tried at the smallest depth, at the last one accepted, at the first one refused
  // and at one far beyond the limit.
  struct
  {
    bool types;
    int depth;
  } cases[]
      = { { true, 1 },  { true, type_room },    { true, type_room + 1 },    { true, 1000000 },
          { false, 1 }, { false, record_room }, { false, record_room + 1 }, { false, 200000 } };
  for (const auto &c : cases)
    {
      std::string inner;
      if (c.types)
        {
          inner = "<function name=\"f\" c:identifier=\"f\"><return-value transfer-ownership="
                  "\"none\"><type name=\"none\"/></return-value><parameters><parameter name="
                  "\"p\" transfer-ownership=\"none\">";
          // Starts at 1 because the innermost gint is a level itself: depth 1 is just gint, depth
          // 3 is a list of lists of gint. The closing loop has to run the same number of times.
          for (int i = 1; i < c.depth; i++)
            inner += "<type name=\"GLib.List\">";
          inner += "<type name=\"gint\"/>";
          for (int i = 1; i < c.depth; i++)
            inner += "</type>";
          inner += "</parameter></parameters></function>";
        }
      else
        {
          inner = "<record name=\"R\">";
          // Starts at 0, unlike the type loop, because the named record R is not counted in depth:
          // depth 1 is R holding one anonymous record.
          for (int i = 0; i < c.depth; i++)
            inner += "<record>";
          // Gives the innermost record a single member that is not a record, which is what ends
          // the walk further down.
          inner += "<field name=\"x\"><type name=\"gint\"/></field>";
          for (int i = 0; i < c.depth; i++)
            inner += "</record>";
          inner += "</record>";
        }
      const bool accepted = c.depth <= (c.types ? type_room : record_room);
      const std::string what
          = std::string (c.types ? "types " : "records ") + std::to_string (c.depth);
      GError *error = nullptr;
      // The same parser serves each case, so a document that fails must leave no state behind that
      // spoils the next one.
      GIrModule *module = parse_ns (inner, &error);
      if (!accepted)
        {
          EXPECT_EQ (module, nullptr) << what;
          ASSERT_NE (error, nullptr) << what;
          // The fragment starts after the element's name, so it matches whichever element was the
          // one to cross the limit.
          EXPECT_NE (std::string (error->message).find ("> is nested more than 1000 elements deep"),
                     std::string::npos)
              << what << ": " << error->message;
          g_clear_error (&error);
          continue;
        }
      ASSERT_NE (module, nullptr) << what << ": " << error->message;
      int depth = 0;
      if (c.types)
        {
          auto *f = static_cast<GIrNodeFunction *> (entry (module, "f"));
          // Follows the element type from list to list and counts the final gint too, which
          // matches how the input was built.
          for (GIrNodeType *t = static_cast<GIrNodeParam *> (f->parameters[0])->type; t;
               t = t->parameter_type1)
            depth++;
        }
      else
        {
          GIrNode *r = entry (module, "R");
          // Goes down through the only member of each record and stops at field x. For depth 1 it
          // counts R and the anonymous record, 2, and the decrement after the loop brings that to
          // 1.
          while (r->type == G_IR_NODE_STRUCT)
            {
              GIrNodeList &members = static_cast<GIrNodeStruct *> (r)->members;
              ASSERT_EQ (members.size (), 1u) << what;
              r = members[0];
              depth++;
            }
          depth--; /* the named record */
        }
      EXPECT_EQ (depth, c.depth) << what;
    }
}

/* Includes, resolved through directories on disk. */
class Includes : public Parser
{
protected:
  // Puts the whole document on one line, with the includes ahead of the namespace element. Used
  // both for files on disk and for the main document.
  std::string
  gir (const char *ns, const std::string &inner, const std::string &includes = "")
  {
    return std::string ("<repository version=\"1.2\">") + includes + "<namespace name=\"" + ns
           + "\" version=\"1.0\">" + inner + "</namespace></repository>";
  }
  // Only the main document is parsed from memory; what it includes has to be found in directories.
  GIrModule *
  parse_main (const std::string &includes, GError **error)
  {
    std::string text = gir ("Main", "", includes);
    return _g_ir_parser_parse_string (parser, "Main", "Main-1.0.gir", text.c_str (), -1, error);
  }
  // Belongs to the fixture, so the directory is still there when TearDown frees the parser.
  TempDir dir;
};

TEST_F (Includes, IncludeDirectoriesAreSearchedInOrderBeforeTheGirPath)
{
  // Three files with the same name and namespace, told apart by their constant, so the test can
  // see which copy was chosen.
  dir.write ("a/Inc-1.0.gir", gir ("Inc", "<constant name=\"FROM_A\" value=\"1\"/>"));
  dir.write ("b/Inc-1.0.gir", gir ("Inc", "<constant name=\"FROM_B\" value=\"1\"/>"));
  dir.write ("c/Inc-1.0.gir", gir ("Inc", "<constant name=\"FROM_C\" value=\"1\"/>"));
  // The variable is set before a new parser is created and removed straight after. The last case
  // still expects the copy in c, so the parser has to take the path in at creation. The parser
  // from SetUp was made without it and is replaced; TearDown frees the new one.
  g_setenv ("GI_GIR_PATH", dir.file ("c").c_str (), TRUE);
  _g_ir_parser_free (parser);
  parser = _g_ir_parser_new ();
  g_unsetenv ("GI_GIR_PATH");

  struct Case
  {
    std::vector<std::string> includes;
    // Name of the constant that reveals the directory used. The case without include directories
    // falls back to the GIR path.
    const char *expected;
  } cases[] = { { { "b", "a" }, "FROM_B" }, { { "a", "b" }, "FROM_A" }, { {}, "FROM_C" } };
  for (const Case &c : cases)
    {
      GIrParser *p = parser;
      std::vector<std::string> paths;
      std::vector<const char *> argv;
      for (const std::string &i : c.includes)
        paths.push_back (dir.file (i));
      // A second loop on purpose: the pointers are taken only after paths has stopped growing,
      // since a reallocation could move the strings and leave earlier pointers dangling.
      for (const std::string &pth : paths)
        argv.push_back (pth.c_str ());
      // The include list is passed without a count, so a null entry has to mark its end.
      argv.push_back (nullptr);
      _g_ir_parser_set_includes (p, argv.data ());
      // Forgets the modules of the previous case. Otherwise Inc would already be known and its
      // first copy would be used again, whatever the new search order says.
      p->parsed_modules.clear ();
      GError *error = nullptr;
      GIrModule *main = parse_main ("<include name=\"Inc\" version=\"1.0\"/>", &error);
      ASSERT_NE (main, nullptr) << error->message;
      ASSERT_EQ (main->include_modules.size (), 1u);
      EXPECT_EQ (main->include_modules[0]->entries.at (0)->name, c.expected);
      EXPECT_EQ (main->dependencies, std::vector<std::string>{ "Inc-1.0" });
    }
}

// Main reaches Base twice, once through Mid and once directly, and both routes must lead to a
// single parsed module.
TEST_F (Includes, AFileIncludedTwiceIsParsedOnce)
{
  dir.write ("Base-1.0.gir", gir ("Base", ""));
  dir.write ("Mid-1.0.gir", gir ("Mid", "", "<include name=\"Base\" version=\"1.0\"/>"));
  const char *includes[] = { dir.path ().c_str (), nullptr };
  _g_ir_parser_set_includes (parser, includes);
  GError *error = nullptr;
  GIrModule *main = parse_main ("<include name=\"Mid\" version=\"1.0\"/>"
                                "<include name=\"Base\" version=\"1.0\"/>",
                                &error);
  ASSERT_NE (main, nullptr) << error->message;
  int base_count = 0;
  // Counts through the parser's own list of modules; the comparison adds 1 for a match and 0
  // otherwise.
  for (GIrModule *m : parser->parsed_modules)
    base_count += m->name == "Base";
  EXPECT_EQ (base_count, 1);
  // Base is expected before Mid although Main includes Mid first, so the list does not follow the
  // order of the include elements.
  EXPECT_EQ (main->dependencies, (std::vector<std::string>{ "Base-1.0", "Mid-1.0" }));
}

// One row of the include failures. The cause is printed to standard error, while the returned
// error names just the include that failed, so the two texts are checked separately.
struct IncludeFailure
{
  const char *what;
  const char *include;
  const char *printed;
  const char *failed; /* the include that this file reports as failed */
};

// GoogleTest finds this function by argument-dependent lookup, so it has to be in the same
// namespace as the struct. Without it a failing row would be shown as raw bytes.
void
PrintTo (const IncludeFailure &f, std::ostream *os)
{
  *os << f.what;
}

void
PrintTo (const Diagnostic &d, std::ostream *os)
{
  *os << d.what;
}

void
PrintTo (const TypeCase &c, std::ostream *os)
{
  *os << c.what;
}

// The rows rely on the files that the test writes. Base exists only as 1.0, so asking for 2.0 as
// well has to be reported as a conflict and not as a missing file.
const IncludeFailure include_failures[] = {
  { "missing", "<include name=\"Nope\" version=\"1.0\"/>",
    "Could not find GIR file 'Nope-1.0.gir'; check XDG_DATA_DIRS or use --includedir\n",
    "Nope-1.0" },
  { "conflicting versions",
    "<include name=\"Base\" version=\"1.0\"/><include name=\"Base\" version=\"2.0\"/>",
    "Module 'Base' imported with conflicting versions '1.0' and '2.0'\n", "Base-2.0" },
  { "outside the search directories", "<include name=\"../Escape\" version=\"1.0\"/>",
    "Invalid include name '../Escape-1.0.gir'", "../Escape-1.0" },
  { "cycle", "<include name=\"Loop\" version=\"1.0\"/>", "include cycle", "Loop-1.0" },
  { "broken include", "<include name=\"Broken\" version=\"1.0\"/>",
    "Broken-1.0.gir:1:", "Broken-1.0" },
};

class IncludeFailures : public Includes, public ::testing::WithParamInterface<IncludeFailure>
{
};

// Sets up one directory tree for the whole table and searches only its sub directory.
TEST_P (IncludeFailures, StopTheParseWithTheIncludeNamed)
{
  const IncludeFailure &f = GetParam ();
  dir.write ("sub/Base-1.0.gir", gir ("Base", ""));
  // Lies one level above the search directory, so "../Escape" does name an existing file. The
  // failure therefore has to come from the check of the name.
  dir.write ("Escape-1.0.gir", gir ("Escape", ""));
  dir.write ("sub/Loop-1.0.gir", gir ("Loop", "", "<include name=\"Main\" version=\"1.0\"/>"));
  // Main also exists on disk and includes Loop again, which closes the cycle from Main to Loop to
  // Main. Without this file the inner include could fail simply because nothing was found.
  dir.write ("sub/Main-1.0.gir", gir ("Main", "", "<include name=\"Loop\" version=\"1.0\"/>"));
  // The namespace "Wrong" does not match the file name, and the document is a single line, hence
  // the expected "Broken-1.0.gir:1:".
  dir.write ("sub/Broken-1.0.gir", "<repository version=\"1.2\"><namespace name=\"Wrong\" "
                                   "version=\"1.0\"/></repository>");
  // Held in a variable because the array below keeps only a pointer to its characters.
  std::string sub = dir.file ("sub");
  const char *includes[] = { sub.c_str (), nullptr };
  _g_ir_parser_set_includes (parser, includes);
  GError *error = nullptr;
  EXPECT_EQ (parse_main (f.include, &error), nullptr);
  ASSERT_NE (error, nullptr);
  std::string failed = std::string ("Failed to parse included gir ") + f.failed;
  // Compared in full, not as a substring. For the cycle it names Loop-1.0, the include written in
  // the main document, even though the fault shows up deeper.
  EXPECT_EQ (error->message, failed);
  EXPECT_NE (captured_stderr.find (f.printed), std::string::npos) << captured_stderr;
  // The summary is returned through the error only; the parser must not print it as well.
  EXPECT_EQ (captured_stderr.find ("error: " + failed), std::string::npos) << captured_stderr;
  g_error_free (error);
}

INSTANTIATE_TEST_SUITE_P (Table, IncludeFailures, ::testing::ValuesIn (include_failures),
                          [] (const ::testing::TestParamInfo<IncludeFailure> &p) {
                            std::string name;
                            for (const char *c = p.param.what; *c; c++)
                              name += g_ascii_isalnum (*c) ? *c : '_';
                            return name;
                          });

} // namespace
