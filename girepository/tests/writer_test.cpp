/* The typelib writer on small namespaces: header strings, cross-references and the restart,
 * shared type blobs, the attribute table order, constant values, enum values and layouts, read
 * back through libgirepository. */
#include "girnode.h"
#include "girparser.h"
#include "gitypelib-runtime.h"

#include <girepository.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Compiles small GIR fragments and checks the result twice: as raw bytes at known offsets, and
// through the libgirepository readers. Each test hands a fragment to Writer::build, which parses,
// builds, validates and loads it, and returns the bytes as a Built; the test then reads words from
// it or looks infos up by name. The default repository is shared by the whole process and outlives
// a test, so every build uses a namespace name of its own. The log handler keeps errors, criticals
// and warnings and drops the chatter below them.
void
quiet_handler (const char *domain, GLogLevelFlags level, const char *message, gpointer data)
{
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    g_log_default_handler (domain, level, message, data);
}

// A view of one compiled typelib. data stays null when the parse failed, so the tests assert on it
// before they read any offset. The accessors do no bounds check: an offset must come from the
// header or from a word already read.
struct Built
{
  const guint8 *data = nullptr;
  gsize len = 0;
  GITypelib *typelib = nullptr;

  guint32
  u32 (gsize at) const
  {
    // Copying avoids an unaligned or wrongly typed read; the value is taken in the byte order of
    // the host.
    guint32 v;
    memcpy (&v, data + at, 4);
    return v;
  }
  guint16
  u16 (gsize at) const
  {
    guint16 v;
    memcpy (&v, data + at, 2);
    return v;
  }
  const char *
  str (gsize at) const
  {
    return reinterpret_cast<const char *> (data + at);
  }
};

// GoogleTest makes a new fixture for each test, so each gets its own parser, while the log
// handler, the search path and the loaded namespaces are process-wide and stay behind.
class Writer : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    g_log_set_default_handler (quiet_handler, nullptr);
    parser = _g_ir_parser_new ();
    // GIR_DIR serves the parser when a fragment includes another namespace. TYPELIB_DIR below
    // serves the repository, which needs the compiled form of the same dependency when it loads
    // the result.
    const char *includes[] = { GIR_DIR, nullptr };
    _g_ir_parser_set_includes (parser, includes);
    g_irepository_prepend_search_path (TYPELIB_DIR);
  }
  void
  TearDown () override
  {
    _g_ir_parser_free (parser);
  }

  /* Builds a namespace, validates it and loads it into the default repository. */
  Built
  build (const std::string &ns, const std::string &inner, const std::string &extra = "",
         const std::string &includes = "")
  {
    std::string text = "<repository version=\"1.2\" xmlns:c=\"c\" xmlns:glib=\"glib\">" + includes
                       + "<namespace name=\"" + ns + "\" version=\"1.0\" " + extra + ">" + inner
                       + "</namespace></repository>";
    GError *error = nullptr;
    std::string file = ns + "-1.0.gir";
    GIrModule *module
        = _g_ir_parser_parse_string (parser, ns.c_str (), file.c_str (), text.c_str (), -1, &error);
    Built b;
    // The fatal ASSERT macros need a function that returns void, so this one records the failure
    // and returns an empty Built; the caller stops on its null data.
    EXPECT_NE (module, nullptr) << (error ? error->message : "");
    if (!module)
      return b;
    b.typelib = _g_ir_module_build_typelib (module, &b.data, &b.len);
    EXPECT_TRUE (g_typelib_validate (b.typelib, &error)) << (error ? error->message : "");
    // The header word at offset 40 holds the size of the whole typelib and has to agree with the
    // length reported by the builder.
    EXPECT_EQ (b.u32 (40), b.len);
    // Loading is what makes the namespace visible to the g_irepository_find_by_name calls in the
    // tests.
    EXPECT_NE (g_irepository_load_typelib (nullptr, b.typelib, GIRepositoryLoadFlags (0), &error),
               nullptr)
        << (error ? error->message : "");
    return b;
  }

  GIrParser *parser = nullptr;
};

// The return value of a function that returns nothing, shared by the fragments. It is a plain
// pointer, so a concatenation needs a std::string on one side, which is why many uses wrap it.
const char *const none_return
    = "<return-value transfer-ownership=\"none\"><type name=\"none\"/></return-value>";

TEST_F (Writer, HeaderLeavesAbsentStringsAtZeroAndSharesThePrefix)
{
  Built plain
      = build ("WPlain", "<constant name=\"A\" value=\"1\"><type name=\"gint\"/></constant>");
  ASSERT_NE (plain.data, nullptr);
  EXPECT_EQ (plain.u32 (36), 0u); /* dependencies */
  EXPECT_EQ (plain.u32 (52), 0u); /* shared library */
  EXPECT_EQ (plain.u32 (56), 0u); /* C prefix */
  // The namespace name starts at 112. "WPlain" takes 7 bytes with its NUL and ends before 119; the
  // next string starts at a multiple of 4, so the version is expected at 120.
  EXPECT_EQ (plain.u32 (44), 112u);
  EXPECT_STREQ (plain.str (112), "WPlain");
  EXPECT_EQ (plain.u32 (48), 120u);
  EXPECT_STREQ (plain.str (120), "1.0");

  Built prefixed
      = build ("WPre", "<constant name=\"A\" value=\"1\"><type name=\"gint\"/></constant>",
               "c:prefix=\"WPre\"");
  ASSERT_NE (prefixed.data, nullptr);
  // The prefix has the same text as the namespace name, so both header words must hold one offset:
  // the string is stored once.
  EXPECT_EQ (prefixed.u32 (56), prefixed.u32 (44));
  EXPECT_STREQ (g_irepository_get_c_prefix (nullptr, "WPre"), "WPre");
}

TEST_F (Writer, CrossReferencesAreAppendedOnceAfterTheLocalEntries)
{
  // Used by both functions below, so Gio.File is mentioned four times in all, yet only one
  // directory entry may come of it.
  std::string params = "<parameters><parameter name=\"a\" transfer-ownership=\"none\">"
                       "<type name=\"Gio.File\" c:type=\"GFile*\"/></parameter>"
                       "<parameter name=\"b\" transfer-ownership=\"none\">"
                       "<type name=\"Gio.File\" c:type=\"GFile*\"/></parameter></parameters>";
  Built b = build ("WXref",
                   "<function name=\"first\" c:identifier=\"f1\">" + std::string (none_return)
                       + params + "</function><function name=\"second\" c:identifier=\"f2\">"
                       + none_return + params + "</function>",
                   "", "<include name=\"Gio\" version=\"2.0\"/>");
  ASSERT_NE (b.data, nullptr);
  EXPECT_EQ (b.u16 (22), 2); /* local entries */
  EXPECT_EQ (b.u16 (20), 3); /* with the one cross-reference */
  guint32 dir = b.u32 (24);
  // A directory entry takes 12 bytes, and the local ones come first: with two functions the
  // cross-reference is the third entry, at dir + 24. Within it the blob type is at 0, the local
  // flag at 2, the name at 4, and the word at 8, which for a local entry is a blob offset, leads
  // to the namespace name.
  guint32 xref = dir + 12 * 2;
  EXPECT_EQ (b.u16 (xref), 0);     /* blob type of a cross-reference */
  EXPECT_EQ (b.u16 (xref + 2), 0); /* not local */
  EXPECT_STREQ (b.str (b.u32 (xref + 4)), "File");
  EXPECT_STREQ (b.str (b.u32 (xref + 8)), "Gio");

  // Follows the last of the four mentions, the second argument of the second function, to show
  // that a reference which added no entry of its own still resolves to the right type.
  GIBaseInfo *f = g_irepository_find_by_name (nullptr, "WXref", "second");
  ASSERT_NE (f, nullptr);
  GIArgInfo *arg = g_callable_info_get_arg (f, 1);
  GITypeInfo *type = g_arg_info_get_type (arg);
  GIBaseInfo *iface = g_type_info_get_interface (type);
  ASSERT_NE (iface, nullptr);
  EXPECT_STREQ (g_base_info_get_namespace (iface), "Gio");
  EXPECT_STREQ (g_base_info_get_name (iface), "File");
  // Each getter above returned a reference that the test owns, so all four are released.
  for (GIBaseInfo *i :
       { iface, static_cast<GIBaseInfo *> (type), static_cast<GIBaseInfo *> (arg), f })
    g_base_info_unref (i);
}

TEST_F (Writer, ComplexTypesAreSharedAndAttributesFoundOnEveryNode)
{
  /* The second method's blob lies before the first one's signature: the attribute table has to
   * be sorted by blob offset for readers to find both. */
  std::string list_param = "<parameters><parameter name=\"l\" transfer-ownership=\"none\">"
                           "<type name=\"GLib.List\"><type name=\"utf8\"/></type></parameter>"
                           "</parameters>";
  // Method a carries its attribute on the return value and method b on the method itself, so the
  // two are found through different reader calls and belong to different kinds of blob.
  Built b = build ("WShare",
                   "<record name=\"R\"><method name=\"a\" c:identifier=\"ra\"><return-value "
                   "transfer-ownership=\"none\"><attribute name=\"on-return\" value=\"ra\"/><type "
                   "name=\"none\"/></return-value>"
                       + list_param
                       + "</method><method name=\"b\" "
                         "c:identifier=\"rb\"><attribute name=\"on-method\" value=\"rb\"/>"
                       + none_return + list_param + "</method></record>");
  ASSERT_NE (b.data, nullptr);
  GIBaseInfo *r = g_irepository_find_by_name (nullptr, "WShare", "R");
  ASSERT_NE (r, nullptr);
  GIFunctionInfo *a = g_struct_info_get_method (r, 0);
  GIFunctionInfo *m = g_struct_info_get_method (r, 1);
  EXPECT_STREQ (g_callable_info_get_return_attribute (a, "on-return"), "ra");
  EXPECT_STREQ (g_base_info_get_attribute (m, "on-method"), "rb");

  /* Both arguments point at one GList blob: the type word of each arg blob is the same. */
  guint32 dir = b.u32 (24);
  // R is the only entry, so the first directory entry is its own, and the word at 8 within it is
  // the offset of its blob.
  guint32 blob = b.u32 (dir + 8);
  // The struct blob takes 32 bytes, and with no fields the methods follow at once. A function blob
  // takes 20 bytes and keeps its signature offset at 12, so the two words are at blob + 44 and
  // blob + 64.
  guint32 first_sig = b.u32 (blob + 32 + 12);
  guint32 second_sig = b.u32 (blob + 32 + 20 + 12);
  // A signature blob has 8 bytes ahead of its first argument, and an argument blob keeps its type
  // word at 12, so the word is read at signature + 20.
  guint32 first_type = b.u32 (first_sig + 8 + 12), second_type = b.u32 (second_sig + 8 + 12);
  EXPECT_EQ (first_type, second_type);
  // For a type that is not simple the type word is itself an offset. The tag fills the upper five
  // bits of the first byte there, hence the shift by 3.
  EXPECT_EQ (b.data[first_type] >> 3, GI_TYPE_TAG_GLIST);
  for (GIBaseInfo *i : { a, m, r })
    g_base_info_unref (i);
}

// One row of the constant test. size is the byte count stored in the constant blob, which for a
// string includes the NUL. The gdouble row leaves expected unused as well, since its value is
// compared with a literal.
struct ConstantCase
{
  const char *type;
  const char *value;
  guint32 size;
  gint64 expected; /* for strings: unused */
};

TEST_F (Writer, ConstantValuesAreStoredByTheirType)
{
  // The rows cover number forms and widths: any nonzero boolean is stored as 1, "FALSE" is read
  // without regard to case, and hexadecimal is accepted. The two strings show that size is not
  // rounded up: "abc" takes 4 bytes and "abcd" takes 5, not 8.
  const ConstantCase cases[] = {
    { "gboolean", "true", 4, 1 },
    { "gboolean", "2", 4, 1 },
    { "gboolean", "FALSE", 4, 0 },
    { "gint32", "0x10", 4, 16 },
    { "gint8", "-1", 1, -1 },
    { "guint16", "0xffff", 2, 65535 },
    { "gint64", "-9000000000", 8, -9000000000LL },
    { "utf8", "abc", 4, 0 },
    { "utf8", "abcd", 5, 0 },
    { "gdouble", "2.5", 8, 0 },
  };
  std::string inner;
  // Row i becomes constant "C" plus i, in the same order, so the loop below can reach it both by
  // directory index and by name.
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    inner += "<constant name=\"C" + std::to_string (i) + "\" value=\"" + cases[i].value
             + "\"><type name=\"" + cases[i].type + "\"/></constant>";
  Built b = build ("WConst", inner);
  ASSERT_NE (b.data, nullptr);
  guint32 dir = b.u32 (24);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      const ConstantCase &c = cases[i];
      std::string name = "C" + std::to_string (i);
      // The inner read takes the blob offset from entry i, and the outer one the size word at 12
      // in that blob. For i = 2 the offset is read at dir + 32.
      EXPECT_EQ (b.u32 (b.u32 (dir + 12 * i + 8) + 12), c.size) << name;
      GIBaseInfo *info = g_irepository_find_by_name (nullptr, "WConst", name.c_str ());
      ASSERT_NE (info, nullptr);
      GIArgument v;
      g_constant_info_get_value (info, &v);
      std::string type = c.type;
      if (type == "utf8")
        EXPECT_STREQ (v.v_string, c.value);
      else if (type == "gdouble")
        EXPECT_DOUBLE_EQ (v.v_double, 2.5);
      else if (type == "gboolean")
        EXPECT_EQ (v.v_boolean, c.expected) << name;
      else if (type == "gint32")
        EXPECT_EQ (v.v_int32, c.expected);
      else if (type == "gint8")
        EXPECT_EQ (v.v_int8, c.expected);
      else if (type == "guint16")
        EXPECT_EQ (v.v_uint16, c.expected);
      else
        EXPECT_EQ (v.v_int64, c.expected);
      // This releases what the getter may have allocated for the value, so v.v_string must not be
      // used after it.
      g_constant_info_free_value (info, &v);
      g_base_info_unref (info);
    }
}

// 4294967295 and -1 have the same low 32 bits, all ones, so the reader can tell them apart only if
// the sign is kept beside the value. The third member is written as the shift 1 << 31, which has
// to come back as 2147483648 and not as its negative.
TEST_F (Writer, EnumValuesKeepTheirLow32BitsAndSign)
{
  Built b = build ("WEnum", "<bitfield name=\"B\"><member name=\"all\" value=\"4294967295\"/>"
                            "<member name=\"neg\" value=\"-1\"/><member name=\"bit\" "
                            "value=\"1 &lt;&lt; 31\"/></bitfield>");
  ASSERT_NE (b.data, nullptr);
  GIBaseInfo *e = g_irepository_find_by_name (nullptr, "WEnum", "B");
  ASSERT_NE (e, nullptr);
  // The storage type is a signed 32-bit integer although two of the members exceed its largest
  // value, 2147483647; the values are read as 64-bit numbers all the same.
  EXPECT_EQ (g_enum_info_get_storage_type (e), GI_TYPE_TAG_INT32);
  const gint64 expected[] = { 4294967295LL, -1, 2147483648LL };
  for (int i = 0; i < 3; i++)
    {
      GIValueInfo *v = g_enum_info_get_value (e, i);
      EXPECT_EQ (g_value_info_get_value (v), expected[i]) << i;
      g_base_info_unref (v);
    }
  g_base_info_unref (e);
}

// Checks computed sizes, alignments and field offsets against figures worked out by hand. They
// hold for 8-byte pointers and 8-byte alignment of gdouble.
TEST_F (Writer, LayoutsOfSmallRecordsUnionsAndObjects)
{
  Built b = build (
      "WLay",
      "<record name=\"Mixed\"><field name=\"a\"><type name=\"gint8\"/></field><field name=\"b\">"
      "<type name=\"gint32\"/></field><field name=\"c\"><type name=\"gint8\"/></field></record>"
      "<union name=\"U\"><field name=\"a\"><type name=\"gint8\"/></field><field name=\"b\">"
      "<type name=\"gdouble\"/></field></union>"
      "<record name=\"Arr\"><field name=\"p\"><array fixed-size=\"4\"><type name=\"gpointer\"/>"
      "</array></field><field name=\"after\"><type name=\"gint8\"/></field></record>"
      "<record name=\"WithCallback\"><callback name=\"cb\">"
          + std::string (none_return)
          + "</callback><field name=\"x\"><type name=\"gint\"/></field></record>"
            "<interface name=\"I1\" glib:type-name=\"I1\" glib:get-type=\"i1\"/>"
            "<interface name=\"I2\" glib:type-name=\"I2\" glib:get-type=\"i2\"/>"
            "<interface name=\"I3\" glib:type-name=\"I3\" glib:get-type=\"i3\"/>"
            "<class name=\"K\" glib:type-name=\"K\" glib:get-type=\"k\"><implements name=\"I1\"/>"
            "<implements name=\"I2\"/><implements name=\"I3\"/><field name=\"f\"><type "
            "name=\"gint64\"/></field></class>");
  ASSERT_NE (b.data, nullptr);
  // Mixed puts b at 4 after three bytes of padding and c at 8, and the 9 bytes used round up to
  // 12. U starts both members at 0 and is as large as its gdouble. Arr has four pointers, 32
  // bytes, then one byte at 32, and 33 rounds up to 40. WithCallback spends 8 bytes on the
  // callback, so x is at 8, and 12 rounds up to 16; the callback is not read back as a field, so x
  // has index 0.
  struct
  {
    const char *name;
    gsize size, alignment;
    std::vector<gint> offsets;
  } expected[] = { { "Mixed", 12, 4, { 0, 4, 8 } },
                   { "U", 8, 8, { 0, 0 } },
                   { "Arr", 40, 8, { 0, 32 } },
                   { "WithCallback", 16, 8, { 8 } } };
  for (auto &e : expected)
    {
      GIBaseInfo *info = g_irepository_find_by_name (nullptr, "WLay", e.name);
      ASSERT_NE (info, nullptr) << e.name;
      // Structs and unions have separate reader functions, so each query below picks the one that
      // fits the info.
      bool is_union = g_base_info_get_type (info) == GI_INFO_TYPE_UNION;
      EXPECT_EQ (is_union ? g_union_info_get_size (info) : g_struct_info_get_size (info), e.size)
          << e.name;
      EXPECT_EQ (is_union ? g_union_info_get_alignment (info) : g_struct_info_get_alignment (info),
                 e.alignment)
          << e.name;
      for (gsize i = 0; i < e.offsets.size (); i++)
        {
          GIFieldInfo *f
              = is_union ? g_union_info_get_field (info, i) : g_struct_info_get_field (info, i);
          EXPECT_EQ (g_field_info_get_offset (f), e.offsets[i]) << e.name << " " << i;
          g_base_info_unref (f);
        }
      g_base_info_unref (info);
    }
  GIBaseInfo *k = g_irepository_find_by_name (nullptr, "WLay", "K");
  // Three is an odd number on purpose for this layout: interface indexes are 16-bit, so the list
  // is padded before the fields that follow it. Finding "f" as field 0 shows that the padding is
  // written where the reader skips it.
  ASSERT_EQ (g_object_info_get_n_interfaces (k), 3);
  GIInterfaceInfo *third = g_object_info_get_interface (k, 2);
  EXPECT_STREQ (g_base_info_get_name (third), "I3");
  GIFieldInfo *f = g_object_info_get_field (k, 0);
  EXPECT_STREQ (g_base_info_get_name (f), "f");
  for (GIBaseInfo *i : { f, third, k })
    g_base_info_unref (i);
}

// Members marked introspectable="0" are not written, so a property or virtual method that names
// one must read back with a null accessor. The opposite direction is covered too: get_q names a
// property that is itself left out.
TEST_F (Writer, AccessorsLeftOutOfTheTypelibAreNoneInsteadOfAnError)
{
  std::string self = "<parameters><instance-parameter name=\"self\" transfer-ownership=\"none\">"
                     "<type name=\"K\"/></instance-parameter></parameters>";
  // The virtual method and the property p come before the methods they name, so the references
  // also point forward in the document. Of the accessors of p only get_p is kept.
  Built b = build (
      "WSkip", "<class name=\"K\" glib:type-name=\"WSkipK\" glib:get-type=\"k\">"
               "<virtual-method name=\"hidden\" invoker=\"hidden\">"
                   + std::string (none_return) + self
                   + "</virtual-method><property name=\"p\" writable=\"1\" setter=\"set_p\" "
                     "getter=\"get_p\" transfer-ownership=\"none\"><type name=\"gint\"/></property>"
                     "<method name=\"hidden\" c:identifier=\"k_hidden\" introspectable=\"0\"/>"
                     "<method name=\"set_p\" c:identifier=\"k_set_p\" introspectable=\"0\"/>"
                     "<method name=\"get_p\" c:identifier=\"k_get_p\" glib:get-property=\"p\">"
                   + none_return + self
                   + "</method>"
                     "<method name=\"get_q\" c:identifier=\"k_get_q\" glib:get-property=\"q\">"
                   + none_return + self
                   + "</method>"
                     "<property name=\"q\" introspectable=\"0\" transfer-ownership=\"none\"><type "
                     "name=\"gint\"/></property></class>");
  ASSERT_NE (b.data, nullptr);
  GIBaseInfo *k = g_irepository_find_by_name (nullptr, "WSkip", "K");
  ASSERT_NE (k, nullptr);
  GIPropertyInfo *p = g_object_info_get_property (k, 0);
  // set_p is left out, so the property has no setter, while the getter beside it still resolves.
  EXPECT_EQ (g_property_info_get_setter (p), nullptr);
  GIFunctionInfo *getter = g_property_info_get_getter (p);
  ASSERT_NE (getter, nullptr);
  EXPECT_STREQ (g_function_info_get_symbol (getter), "k_get_p");
  GIVFuncInfo *v = g_object_info_get_vfunc (k, 0);
  EXPECT_EQ (g_vfunc_info_get_invoker (v), nullptr);
  GIFunctionInfo *get_q = g_object_info_find_method (k, "get_q");
  ASSERT_NE (get_q, nullptr);
  // The method itself stays in the typelib, but with q gone it is an ordinary method without the
  // getter flag.
  EXPECT_FALSE (g_function_info_get_flags (get_q) & GI_FUNCTION_IS_GETTER);
  for (GIBaseInfo *i : { get_q, v, getter, p, k })
    g_base_info_unref (i);
}

/* Types and anonymous records nested as deep as a file may nest them build into a typelib that
 * validates and reads back level by level; one level more is refused. */
TEST_F (Writer, TypesAndRecordsNestedToTheLimitBuildAndReadBack)
{
  // With a limit of 1000, the five levels repository, namespace, function, parameters and
  // parameter leave 995 for nested types.
  const int type_room = G_IR_MAX_DEPTH - 5;   /* below repository, namespace, function, ... */
  // Repository, namespace and R are three levels, the innermost field and its type two more, so
  // 995 records inside R fill the limit exactly.
  const int record_room = G_IR_MAX_DEPTH - 5; /* and above a field and its type */
  // Builds R around n nameless records, each inside the one before. x lies in the innermost, and
  // "after" belongs to R itself, behind the whole nest.
  auto records = [] (int n) {
    std::string text = "<record name=\"R\">";
    for (int i = 0; i < n; i++)
      text += "<record>";
    text += "<field name=\"x\"><type name=\"gint64\"/></field>";
    for (int i = 0; i < n; i++)
      text += "</record>";
    return text + "<field name=\"after\"><type name=\"gint8\"/></field></record>";
  };
  std::string inner = "<function name=\"f\" c:identifier=\"f\">" + std::string (none_return)
                      + "<parameters><parameter name=\"p\" transfer-ownership=\"none\">";
  // Opens type_room - 1 containers, lists at odd levels and arrays at even ones, so that gint
  // takes the last level. The closing loop counts down, because each end tag has to match the
  // start tag of its own level.
  for (int i = 1; i < type_room; i++)
    inner += i % 2 ? "<type name=\"GLib.List\">" : "<array>";
  inner += "<type name=\"gint\"/>";
  for (int i = type_room - 1; i >= 1; i--)
    inner += i % 2 ? "</type>" : "</array>";
  inner += "</parameter></parameters></function>" + records (record_room);

  Built b = build ("WDeep", inner);
  ASSERT_NE (b.data, nullptr);
  GIBaseInfo *f = g_irepository_find_by_name (nullptr, "WDeep", "f");
  ASSERT_NE (f, nullptr);
  GIArgInfo *arg = g_callable_info_get_arg (f, 0);
  GITypeInfo *type = g_arg_info_get_type (arg);
  // Counts levels as the building loop does: 1 is the outermost list, and the walk must reach gint
  // at 995.
  int depth = 1;
  while (g_type_info_get_tag (type) != GI_TYPE_TAG_INT32)
    {
      EXPECT_EQ (g_type_info_get_tag (type), depth % 2 ? GI_TYPE_TAG_GLIST : GI_TYPE_TAG_ARRAY)
          << depth;
      // The element is fetched while its parent is still held; only then is the parent released
      // and replaced, so one type info is held between steps however deep the nest is.
      GITypeInfo *element = g_type_info_get_param_type (type, 0);
      g_base_info_unref (type);
      type = element;
      ASSERT_NE (type, nullptr) << depth;
      depth++;
    }
  EXPECT_EQ (depth, type_room);
  for (GIBaseInfo *i : { static_cast<GIBaseInfo *> (type), static_cast<GIBaseInfo *> (arg), f })
    g_base_info_unref (i);

  GIBaseInfo *r = g_irepository_find_by_name (nullptr, "WDeep", "R");
  ASSERT_NE (r, nullptr);
  // The nest has the size of its single gint64, 8 bytes, so "after" is at 8, and the 9 bytes used
  // round up to 16. The nameless record takes up space but is not listed as a field, which is why
  // "after" has index 0.
  EXPECT_EQ (g_struct_info_get_size (r), 16u);
  EXPECT_EQ (g_struct_info_get_alignment (r), 8u);
  GIFieldInfo *after = g_struct_info_get_field (r, 0);
  EXPECT_STREQ (g_base_info_get_name (after), "after");
  EXPECT_EQ (g_field_info_get_offset (after), 8);
  g_base_info_unref (after);
  g_base_info_unref (r);

  // One record more makes 1001 levels. The parser is called directly because build would count the
  // expected refusal as a failure.
  std::string deeper = "<repository version=\"1.2\"><namespace name=\"WDeeper\" version=\"1.0\">"
                       + records (record_room + 1) + "</namespace></repository>";
  GError *error = nullptr;
  EXPECT_EQ (
      _g_ir_parser_parse_string (parser, "WDeeper", "WDeeper-1.0.gir", deeper.c_str (), -1, &error),
      nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_NE (strstr (error->message, "is nested more than 1000 elements deep"), nullptr)
      << error->message;
  g_error_free (error);
}

// GPrintFunc has no user data argument, so the captured text has to live outside the test. The
// test clears it before installing the handler.
std::string captured_stderr;

void
capture_printerr (const char *text)
{
  captured_stderr += text;
}

/* glib:get-property and glib:set-property make accessors of class and interface methods only:
 * on a record, boxed or union method they are dropped with a warning, and the typelib, whose
 * validator refuses accessor bits there, stays valid. */
TEST_F (Writer, AccessorAttributesCountOnlyOnClassAndInterfaceMethods)
{
  std::string self = "<parameters><instance-parameter name=\"self\" transfer-ownership=\"none\">"
                     "<type name=\"R\"/></instance-parameter></parameters>";
  captured_stderr.clear ();
  GPrintFunc old_handler = g_set_printerr_handler (capture_printerr);
  Built b = build (
      "WAcc",
      "<record name=\"R\"><field name=\"size\"><type name=\"gint\"/></field>"
      "<method name=\"get_size\" c:identifier=\"r_get_size\" glib:get-property=\"size\">"
          + std::string (none_return) + self
          + "</method></record>"
            "<glib:boxed glib:name=\"B\" glib:type-name=\"WAccB\" glib:get-type=\"b\">"
            "<method name=\"set_size\" c:identifier=\"b_set_size\" glib:set-property=\"size\">"
          + none_return + self
          + "</method></glib:boxed>"
            "<union name=\"U\"><method name=\"get_x\" c:identifier=\"u_get_x\" "
            "glib:get-property=\"x\">"
          + none_return + self
          + "</method></union>"
            "<class name=\"K\" glib:type-name=\"WAccK\" glib:get-type=\"k\"><property "
            "name=\"size\" transfer-ownership=\"none\" getter=\"get_size\"><type name=\"gint\"/>"
            "</property><method name=\"get_size\" c:identifier=\"k_get_size\" "
            "glib:get-property=\"size\">"
          + none_return + self + "</method></class>");
  // Restored before the first assertion that could leave the test, so that later messages reach
  // standard error again.
  g_set_printerr_handler (old_handler);
  ASSERT_NE (b.data, nullptr);
  // The pieces are looked for separately: the file and line, one complete warning for the record,
  // and the method names of the boxed type and the union.
  for (const char *ignored : { "WAcc-1.0.gir:1:",
                               "warning: property accessor attribute on method "
                               "get_size ignored",
                               "on method set_size ignored", "on method get_x ignored" })
    EXPECT_NE (captured_stderr.find (ignored), std::string::npos) << captured_stderr;
  EXPECT_EQ (captured_stderr.find ("k_get_size"), std::string::npos) << captured_stderr;

  struct
  {
    const char *container, *method;
  } plain[] = { { "R", "get_size" }, { "B", "set_size" }, { "U", "get_x" } };
  for (const auto &p : plain)
    {
      GIBaseInfo *container = g_irepository_find_by_name (nullptr, "WAcc", p.container);
      ASSERT_NE (container, nullptr) << p.container;
      // The boxed type is read through the struct functions like the record; only the union needs
      // its own lookup.
      GIFunctionInfo *m = g_base_info_get_type (container) == GI_INFO_TYPE_UNION
                              ? g_union_info_find_method (container, p.method)
                              : g_struct_info_find_method (container, p.method);
      ASSERT_NE (m, nullptr) << p.method;
      EXPECT_FALSE (g_function_info_get_flags (m) & (GI_FUNCTION_IS_GETTER | GI_FUNCTION_IS_SETTER))
          << p.method;
      g_base_info_unref (m);
      g_base_info_unref (container);
    }
  GIBaseInfo *k = g_irepository_find_by_name (nullptr, "WAcc", "K");
  // The counterpart to the loop above: on a class the same attribute does give the method its
  // getter flag.
  GIFunctionInfo *getter = g_object_info_find_method (k, "get_size");
  ASSERT_NE (getter, nullptr);
  EXPECT_TRUE (g_function_info_get_flags (getter) & GI_FUNCTION_IS_GETTER);
  g_base_info_unref (getter);
  g_base_info_unref (k);
}

} // namespace
