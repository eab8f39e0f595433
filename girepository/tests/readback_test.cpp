/* Our typelibs of the system's GIR files, read back through libgirepository and compared with
 * the GIR files as an independent reader sees them: every entry is found by name and its
 * functions, values, members, properties, signals, constants and fields match. */
#include "test_support.h"

#include <gio/gio.h>
#include <girepository.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>

namespace
{

// Namespace and version of each library under test. The pair gives the file name, such as
// "Gio-2.0", and each test in this file walks the whole table.
const char *const namespaces[][2] = { { "GLib", "2.0" },
                                      { "GModule", "2.0" },
                                      { "GObject", "2.0" },
                                      { "Gio", "2.0" },
                                      { "GIRepository", "2.0" } };

// The parsed GIR trees by namespace, without the version. The map is a function-local static that
// owns the trees, so the plain XmlElement pointers handed around below remain valid for the whole
// run.
std::map<std::string, std::unique_ptr<XmlElement>> &
girs ()
{
  static std::map<std::string, std::unique_ptr<XmlElement>> files;
  return files;
}

// Filled once in SetUpTestSuite. The target is stored as the GIR writes it, so a name without a
// dot is relative to the namespace of the alias.
std::map<std::string, std::string> aliases; /* "NS.Name" -> target type name */

// Loads both sides of the comparison: the GIR trees once for the suite, and the typelibs through
// the default repository before each test.
class ReadBack : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite ()
  {
    // Prepended so that the typelibs in TYPELIB_DIR are found ahead of any installed on the
    // system. SetUp then checks that this really happened.
    g_irepository_prepend_search_path (TYPELIB_DIR);
    for (auto &ns : namespaces)
      {
        std::string name = std::string (ns[0]) + "-" + ns[1];
        girs ()[ns[0]] = xml_read_file (std::string (GIR_DIR) + "/" + name + ".gir");
        const XmlElement *nsel = girs ()[ns[0]]->first ("namespace");
        // The aliases of each namespace are gathered before any test runs, because a type in one
        // namespace may refer to an alias of another. An alias with no type child is left out.
        for (const XmlElement *a : nsel->all ("alias"))
          if (const XmlElement *t = a->first ("type"))
            aliases[std::string (ns[0]) + "." + a->attr ("name")] = t->attr ("name");
      }
  }

  void
  SetUp () override
  {
    for (auto &ns : namespaces)
      {
        GError *error = nullptr;
        // The null repository means the process-wide default one. Requiring a namespace that is
        // already loaded just returns it, so repeating this for each test costs little.
        ASSERT_NE (g_irepository_require (nullptr, ns[0], ns[1], GIRepositoryLoadFlags (0), &error),
                   nullptr)
            << ns[0] << ": " << (error ? error->message : "");
        std::string path = g_irepository_get_typelib_path (nullptr, ns[0]);
        // rfind with position 0 tests for a prefix. If a system typelib had been loaded instead,
        // the comparisons would say nothing about the files under test.
        ASSERT_EQ (path.rfind (TYPELIB_DIR, 0), 0u) << path << " is not one of ours";
      }
  }
};

// True for elements that get no entry: those marked introspectable="0" and those replaced by
// another through shadowed-by. A missing introspectable attribute counts as introspectable.
bool
skipped (const XmlElement *e)
{
  const char *introspectable = e->attr ("introspectable");
  return (introspectable && atoi (introspectable) == 0) || e->attr ("shadowed-by");
}

// An element that shadows another is stored under the other's name: with name="new" and
// shadows="old" the result is "old". An element without a name gives an empty string.
std::string
expected_name (const XmlElement *e)
{
  if (const char *shadows = e->attr ("shadows"))
    return shadows;
  const char *name = e->attr ("name");
  return name ? name : "";
}

// Collects the direct children with one of the given names, minus the skipped ones. The outer loop
// runs over the children, so document order is kept even across different names; the callers
// depend on that, since they compare item i with index i in the typelib.
std::vector<const XmlElement *>
kept (const XmlElement *parent, std::initializer_list<const char *> names)
{
  std::vector<const XmlElement *> out;
  for (const auto &c : parent->children)
    for (const char *n : names)
      if (c->name == n && !skipped (c.get ()))
        out.push_back (c.get ());
  return out;
}

// Works out the tag that a GIR type name should have, independently of the parser under test. It
// tries the basic types, follows aliases in between, then the GLib containers, and treats whatever
// is left as an interface type. name is taken by value because the alias steps overwrite it.
std::optional<GITypeTag>
tag_of_name (std::string name, const std::string &ns)
{
  // The C types whose width depends on the platform, such as glong, gsize and time_t, are listed
  // as 64-bit, so the table fits only targets where they have that size.
  static const std::map<std::string, GITypeTag> basic = {
    { "none", GI_TYPE_TAG_VOID },          { "gpointer", GI_TYPE_TAG_VOID },
    { "gconstpointer", GI_TYPE_TAG_VOID }, { "gboolean", GI_TYPE_TAG_BOOLEAN },
    { "gint8", GI_TYPE_TAG_INT8 },         { "guint8", GI_TYPE_TAG_UINT8 },
    { "gint16", GI_TYPE_TAG_INT16 },       { "guint16", GI_TYPE_TAG_UINT16 },
    { "gint32", GI_TYPE_TAG_INT32 },       { "guint32", GI_TYPE_TAG_UINT32 },
    { "gint64", GI_TYPE_TAG_INT64 },       { "guint64", GI_TYPE_TAG_UINT64 },
    { "gchar", GI_TYPE_TAG_INT8 },         { "guchar", GI_TYPE_TAG_UINT8 },
    { "gshort", GI_TYPE_TAG_INT16 },       { "gushort", GI_TYPE_TAG_UINT16 },
    { "gint", GI_TYPE_TAG_INT32 },         { "guint", GI_TYPE_TAG_UINT32 },
    { "glong", GI_TYPE_TAG_INT64 },        { "gulong", GI_TYPE_TAG_UINT64 },
    { "gsize", GI_TYPE_TAG_UINT64 },       { "gssize", GI_TYPE_TAG_INT64 },
    { "gintptr", GI_TYPE_TAG_INT64 },      { "guintptr", GI_TYPE_TAG_UINT64 },
    { "off_t", GI_TYPE_TAG_INT64 },        { "time_t", GI_TYPE_TAG_INT64 },
    { "gfloat", GI_TYPE_TAG_FLOAT },       { "gdouble", GI_TYPE_TAG_DOUBLE },
    { "GType", GI_TYPE_TAG_GTYPE },        { "utf8", GI_TYPE_TAG_UTF8 },
    { "filename", GI_TYPE_TAG_FILENAME },  { "gunichar", GI_TYPE_TAG_UNICHAR },
  };
  // Each round tries the basic table first and then takes one alias step. For example GLib.Quark
  // is an alias of guint32, so the second round finds the 32-bit tag. The limit of eight keeps a
  // circular alias from looping forever.
  for (int depth = 0; depth < 8; depth++)
    {
      auto b = basic.find (name);
      if (b != basic.end ())
        return b->second;
      // A name without a dot belongs to the current namespace, while the alias map is keyed by
      // full names.
      std::string qualified = name.find ('.') == std::string::npos ? ns + "." + name : name;
      auto a = aliases.find (qualified);
      if (a == aliases.end ())
        break;
      name = a->second;
    }
  // Qualified again because the loop may have changed the name. This way "List" inside GLib and
  // "GLib.List" elsewhere give the same answer.
  std::string qualified = name.find ('.') == std::string::npos ? ns + "." + name : name;
  if (qualified == "GLib.List")
    return GI_TYPE_TAG_GLIST;
  if (qualified == "GLib.SList")
    return GI_TYPE_TAG_GSLIST;
  if (qualified == "GLib.HashTable")
    return GI_TYPE_TAG_GHASH;
  if (qualified == "GLib.Error")
    return GI_TYPE_TAG_ERROR;
  return GI_TYPE_TAG_INTERFACE;
}

/* The type element of a typed GIR element, checked against the type info. */
void
check_type (const XmlElement *typed, GITypeInfo *info, const std::string &ns,
            const std::string &where)
{
  // A typed element holds either a type or an array child. Arrays are settled first and compared
  // by tag, fixed size and length.
  const XmlElement *t = typed->first ("type");
  const XmlElement *array = typed->first ("array");
  if (array)
    {
      EXPECT_EQ (g_type_info_get_tag (info), GI_TYPE_TAG_ARRAY) << where;
      // Compared only when the attribute is there, so an array without a fixed size or length
      // makes no claim about either.
      if (const char *fixed = array->attr ("fixed-size"))
        EXPECT_EQ (g_type_info_get_array_fixed_size (info), atoi (fixed)) << where;
      if (const char *len = array->attr ("length"))
        EXPECT_EQ (g_type_info_get_array_length (info), atoi (len)) << where;
      return;
    }
  // Neither child is present, so there is nothing to compare.
  if (t == nullptr)
    return;
  std::optional<GITypeTag> tag = tag_of_name (t->attr ("name"), ns);
  ASSERT_TRUE (tag.has_value ());
  EXPECT_EQ (g_type_info_get_tag (info), *tag) << where << " type " << t->attr ("name");
  // The second half guards the calls below. If the tag check above has just failed, asking a type
  // of another kind for its interface would be invalid.
  if (*tag == GI_TYPE_TAG_INTERFACE && g_type_info_get_tag (info) == GI_TYPE_TAG_INTERFACE)
    {
      std::string name = t->attr ("name");
      // Follows aliases down to the type that is finally referred to, since the typelib stores the
      // target and not the alias.
      for (int depth = 0; depth < 8; depth++)
        {
          auto a = aliases.find (name.find ('.') == std::string::npos ? ns + "." + name : name);
          if (a == aliases.end ())
            break;
          // A target without a dot is relative to the namespace of the alias, which may differ
          // from ns. For a key "NS.A" with target "B", the part before the dot is put in front,
          // giving "NS.B".
          name = a->second.find ('.') == std::string::npos
                     ? a->first.substr (0, a->first.find ('.')) + "." + a->second
                     : a->second;
        }
      std::string expected_ns = ns, expected = name;
      // Splits the name at its first dot into namespace and plain name. With no dot the defaults
      // above stay, so the type is expected in ns itself.
      if (gsize dot = name.find ('.'); dot != std::string::npos)
        {
          expected_ns = name.substr (0, dot);
          expected = name.substr (dot + 1);
        }
      // Returns a new reference that this function must release, like the other info getters used
      // in this file.
      GIBaseInfo *iface = g_type_info_get_interface (info);
      ASSERT_NE (iface, nullptr) << where;
      EXPECT_EQ (expected, g_base_info_get_name (iface)) << where;
      EXPECT_EQ (expected_ns, g_base_info_get_namespace (iface)) << where;
      g_base_info_unref (iface);
    }
}

// Only "full" and "container" transfer anything; "none", a missing attribute or any other text
// counts as no transfer.
GITransfer
expected_transfer (const XmlElement *e)
{
  const char *t = e->attr ("transfer-ownership");
  if (t && strcmp (t, "full") == 0)
    return GI_TRANSFER_EVERYTHING;
  if (t && strcmp (t, "container") == 0)
    return GI_TRANSFER_CONTAINER;
  return GI_TRANSFER_NOTHING;
}

// For flags that are off by default: only the exact text "1" turns them on, so a missing attribute
// and "0" both give false.
bool
is_one (const XmlElement *e, const char *attr)
{
  const char *v = e->attr (attr);
  return v && strcmp (v, "1") == 0;
}

// The part shared by functions, callbacks, signals and virtual methods: arguments, return value
// and instance ownership. where is a readable path that grows with each level, so a failure names
// the exact argument.
void
check_callable (const XmlElement *e, GICallableInfo *info, const std::string &ns,
                const std::string &where)
{
  // Only parameter children are taken. The instance-parameter has a different element name and is
  // not among the arguments that the typelib counts; its ownership is compared at the end.
  std::vector<const XmlElement *> params;
  const XmlElement *ps = e->first ("parameters");
  if (ps)
    params = ps->all ("parameter");
  // Fatal, because the loop asks the typelib for an argument at each GIR position.
  ASSERT_EQ (g_callable_info_get_n_args (info), gint (params.size ())) << where;
  for (gsize i = 0; i < params.size (); i++)
    {
      const XmlElement *p = params[i];
      GIArgInfo *arg = g_callable_info_get_arg (info, i);
      std::string argwhere = where + " arg " + (p->attr ("name") ? p->attr ("name") : "?");
      // A parameter without a name is stored as "unknown".
      EXPECT_STREQ (g_base_info_get_name (arg), p->attr ("name") ? p->attr ("name") : "unknown")
          << argwhere;
      const char *direction = p->attr ("direction");
      // In is the default when the attribute is missing or has another value.
      GIDirection expected = GI_DIRECTION_IN;
      if (direction && strcmp (direction, "out") == 0)
        expected = GI_DIRECTION_OUT;
      else if (direction && strcmp (direction, "inout") == 0)
        expected = GI_DIRECTION_INOUT;
      EXPECT_EQ (g_arg_info_get_direction (arg), expected) << argwhere;
      EXPECT_EQ (g_arg_info_get_ownership_transfer (arg), expected_transfer (p)) << argwhere;
      bool allow_none = is_one (p, "allow-none");
      bool out = expected == GI_DIRECTION_OUT;
      // allow-none has two meanings, chosen by direction. On an out parameter it says that the
      // caller may pass no location, so it counts as optional; on in and inout it says that the
      // value may be null. An out parameter with only allow-none="1" is therefore optional but not
      // nullable.
      EXPECT_EQ (bool (g_arg_info_may_be_null (arg)),
                 is_one (p, "nullable") || (allow_none && !out))
          << argwhere;
      EXPECT_EQ (bool (g_arg_info_is_optional (arg)), is_one (p, "optional") || (allow_none && out))
          << argwhere;
      // Compared only for out parameters, as the question of who allocates the storage arises
      // there.
      if (out)
        EXPECT_EQ (bool (g_arg_info_is_caller_allocates (arg)), is_one (p, "caller-allocates"))
            << argwhere;
      // Closure and destroy hold the index of another argument. Index 0 is valid, so absence is
      // shown by -1.
      EXPECT_EQ (g_arg_info_get_closure (arg),
                 p->attr ("closure") ? atoi (p->attr ("closure")) : -1)
          << argwhere;
      EXPECT_EQ (g_arg_info_get_destroy (arg),
                 p->attr ("destroy") ? atoi (p->attr ("destroy")) : -1)
          << argwhere;
      // "forever" is given as a number with a cast, so the table compiles without a named
      // enumerator for it.
      static const std::map<std::string, GIScopeType> scopes
          = { { "call", GI_SCOPE_TYPE_CALL },
              { "async", GI_SCOPE_TYPE_ASYNC },
              { "notified", GI_SCOPE_TYPE_NOTIFIED },
              { "forever", GIScopeType (4) } };
      const char *scope = p->attr ("scope");
      // A missing scope and an unknown one are both expected as invalid; the count call keeps at
      // from throwing.
      EXPECT_EQ (g_arg_info_get_scope (arg),
                 scope && scopes.count (scope) ? scopes.at (scope) : GI_SCOPE_TYPE_INVALID)
          << argwhere;
      GITypeInfo *type = g_arg_info_get_type (arg);
      check_type (p, type, ns, argwhere);
      g_base_info_unref (type);
      g_base_info_unref (arg);
    }
  const XmlElement *ret = e->first ("return-value");
  // Compared only if the GIR has a return-value element.
  if (ret)
    {
      EXPECT_EQ (g_callable_info_get_caller_owns (info), expected_transfer (ret)) << where;
      EXPECT_EQ (bool (g_callable_info_may_return_null (info)), is_one (ret, "nullable")) << where;
      GITypeInfo *type = g_callable_info_get_return_type (info);
      check_type (ret, type, ns, where + " return");
      g_base_info_unref (type);
    }
  // For the instance only full transfer counts; "container" is expected to read back as nothing,
  // unlike for ordinary arguments.
  if (const XmlElement *inst = ps ? ps->first ("instance-parameter") : nullptr)
    EXPECT_EQ (g_callable_info_get_instance_ownership_transfer (info),
               expected_transfer (inst) == GI_TRANSFER_EVERYTHING ? GI_TRANSFER_EVERYTHING
                                                                  : GI_TRANSFER_NOTHING)
        << where;
}

// Checks what only functions have, such as symbol, flags and property link, and then passes the
// rest to check_callable. Used for functions at the top level and inside types.
void
check_function (const XmlElement *e, GIFunctionInfo *info, const std::string &ns,
                const std::string &where)
{
  // Fatal, since the getters below are valid only for a function info.
  ASSERT_EQ (g_base_info_get_type (info), GI_INFO_TYPE_FUNCTION) << where;
  EXPECT_EQ (g_function_info_get_symbol (info), std::string (e->attr ("c:identifier"))) << where;
  GIFunctionInfoFlags flags = g_function_info_get_flags (info);
  // A plain function element, such as a static one inside a class, has to have both flags clear.
  bool method = e->name == "method";
  bool constructor = e->name == "constructor";
  EXPECT_EQ (bool (flags & GI_FUNCTION_IS_METHOD), method) << where;
  EXPECT_EQ (bool (flags & GI_FUNCTION_IS_CONSTRUCTOR), constructor) << where;
  EXPECT_EQ (bool (flags & GI_FUNCTION_THROWS), is_one (e, "throws")) << where;
  // The same fact read in two ways, once from the function flags and once through the general
  // callable interface; both have to agree with the GIR.
  EXPECT_EQ (bool (g_callable_info_can_throw_gerror (info)), is_one (e, "throws")) << where;
  // The link runs from the method to the property it sets or gets, and check_properties tests the
  // other direction. The setter attribute is looked at first, and the getter branch is taken only
  // if there is none.
  if (method && e->attr ("glib:set-property"))
    {
      EXPECT_TRUE (flags & GI_FUNCTION_IS_SETTER) << where;
      GIPropertyInfo *prop = g_function_info_get_property (info);
      ASSERT_NE (prop, nullptr) << where;
      EXPECT_STREQ (g_base_info_get_name (prop), e->attr ("glib:set-property")) << where;
      g_base_info_unref (prop);
    }
  else if (method && e->attr ("glib:get-property"))
    {
      EXPECT_TRUE (flags & GI_FUNCTION_IS_GETTER) << where;
      GIPropertyInfo *prop = g_function_info_get_property (info);
      ASSERT_NE (prop, nullptr) << where;
      EXPECT_STREQ (g_base_info_get_name (prop), e->attr ("glib:get-property")) << where;
      g_base_info_unref (prop);
    }
  if (const XmlElement *ret = e->first ("return-value"))
    EXPECT_EQ (bool (g_callable_info_skip_return (info)), is_one (ret, "skip")) << where;
  check_callable (e, info, ns, where);
}

/* The symbol of the method that a GIR member names by its own GIR name. */
std::string
method_symbol (const XmlElement *container, const char *gir_name)
{
  // Compares the name attribute and not expected_name, because property and invoker attributes
  // refer to a method by the name written in the GIR. Elements that were skipped are not
  // candidates.
  for (const XmlElement *m : kept (container, { "method", "function", "constructor" }))
    if (strcmp (m->attr ("name"), gir_name) == 0)
      return m->attr ("c:identifier");
  return "";
}

// Compares just count and names, position by position. The two callables hide whether the list
// belongs to a class or an interface, whose getters have different names in the library.
template <typename GetN, typename Get>
void
check_named_list (const std::vector<const XmlElement *> &expected, GetN get_n, Get get,
                  const std::string &where, const char *what)
{
  ASSERT_EQ (get_n (), gint (expected.size ())) << where << " " << what;
  for (gsize i = 0; i < expected.size (); i++)
    {
      GIBaseInfo *info = get (i);
      EXPECT_EQ (g_base_info_get_name (info), expected_name (expected[i]))
          << where << " " << what << " " << i;
      g_base_info_unref (info);
    }
}

// Serves classes and interfaces, which hold properties in the same shape but behind separate
// getters; object selects the family and has to match the kind of container.
void
check_properties (const XmlElement *e, GIBaseInfo *container, bool object, const std::string &ns,
                  const std::string &where)
{
  std::vector<const XmlElement *> props = kept (e, { "property" });
  gint n = object ? g_object_info_get_n_properties (container)
                  : g_interface_info_get_n_properties (container);
  ASSERT_EQ (n, gint (props.size ())) << where;
  for (gsize i = 0; i < props.size (); i++)
    {
      const XmlElement *p = props[i];
      GIPropertyInfo *prop = object ? g_object_info_get_property (container, i)
                                    : g_interface_info_get_property (container, i);
      std::string pw = where + " property " + p->attr ("name");
      EXPECT_STREQ (g_base_info_get_name (prop), p->attr ("name")) << pw;
      GParamFlags flags = g_property_info_get_flags (prop);
      const char *readable = p->attr ("readable");
      // Readable is on by default, so a missing attribute gives true, while writable and the
      // construct flags have to be set explicitly.
      EXPECT_EQ (bool (flags & G_PARAM_READABLE),
                 readable == nullptr || strcmp (readable, "1") == 0)
          << pw;
      EXPECT_EQ (bool (flags & G_PARAM_WRITABLE), is_one (p, "writable")) << pw;
      EXPECT_EQ (bool (flags & G_PARAM_CONSTRUCT), is_one (p, "construct")) << pw;
      EXPECT_EQ (bool (flags & G_PARAM_CONSTRUCT_ONLY), is_one (p, "construct-only")) << pw;
      EXPECT_EQ (g_property_info_get_ownership_transfer (prop), expected_transfer (p)) << pw;
      // The attribute names an accessor method of the same container. Comparing C symbols shows
      // that the typelib points at that very method: setter="set_x" has to lead to the
      // c:identifier of the method set_x.
      for (const char *accessor : { "setter", "getter" })
        if (const char *name = p->attr (accessor))
          {
            GIFunctionInfo *f = strcmp (accessor, "setter") == 0
                                    ? g_property_info_get_setter (prop)
                                    : g_property_info_get_getter (prop);
            ASSERT_NE (f, nullptr) << pw << " " << accessor;
            EXPECT_EQ (g_function_info_get_symbol (f), method_symbol (e, name)) << pw;
            g_base_info_unref (f);
          }
      GITypeInfo *type = g_property_info_get_type (prop);
      check_type (p, type, ns, pw);
      g_base_info_unref (type);
      g_base_info_unref (prop);
    }
}

// Like check_properties, object selects between the class and interface getters. The arguments and
// return value go through check_callable.
void
check_signals (const XmlElement *e, GIBaseInfo *container, bool object, const std::string &ns,
               const std::string &where)
{
  std::vector<const XmlElement *> signals = kept (e, { "glib:signal" });
  gint n = object ? g_object_info_get_n_signals (container)
                  : g_interface_info_get_n_signals (container);
  ASSERT_EQ (n, gint (signals.size ())) << where;
  for (gsize i = 0; i < signals.size (); i++)
    {
      const XmlElement *s = signals[i];
      GISignalInfo *sig = object ? g_object_info_get_signal (container, i)
                                 : g_interface_info_get_signal (container, i);
      std::string sw = where + " signal " + s->attr ("name");
      EXPECT_STREQ (g_base_info_get_name (sig), s->attr ("name")) << sw;
      GSignalFlags flags = g_signal_info_get_flags (sig);
      const char *when = s->attr ("when");
      // Exactly one of the three run stages is expected. A missing attribute means last, the
      // comparison ignores case, and a value that is neither first nor last counts as cleanup.
      bool last = when == nullptr || g_ascii_strcasecmp (when, "last") == 0;
      bool first = when && g_ascii_strcasecmp (when, "first") == 0;
      EXPECT_EQ (bool (flags & G_SIGNAL_RUN_LAST), last) << sw;
      EXPECT_EQ (bool (flags & G_SIGNAL_RUN_FIRST), first) << sw;
      EXPECT_EQ (bool (flags & G_SIGNAL_RUN_CLEANUP), !last && !first) << sw;
      EXPECT_EQ (bool (flags & G_SIGNAL_DETAILED), is_one (s, "detailed")) << sw;
      EXPECT_EQ (bool (flags & G_SIGNAL_ACTION), is_one (s, "action")) << sw;
      EXPECT_EQ (bool (flags & G_SIGNAL_NO_RECURSE), is_one (s, "no-recurse")) << sw;
      EXPECT_EQ (bool (flags & G_SIGNAL_NO_HOOKS), is_one (s, "no-hooks")) << sw;
      check_callable (s, sig, ns, sw);
      g_base_info_unref (sig);
    }
}

// Compares the virtual methods by position, with the same choice of getters through object as for
// properties and signals.
void
check_vfuncs (const XmlElement *e, GIBaseInfo *container, bool object, const std::string &ns,
              const std::string &where)
{
  std::vector<const XmlElement *> vfuncs = kept (e, { "virtual-method" });
  gint n
      = object ? g_object_info_get_n_vfuncs (container) : g_interface_info_get_n_vfuncs (container);
  ASSERT_EQ (n, gint (vfuncs.size ())) << where;
  for (gsize i = 0; i < vfuncs.size (); i++)
    {
      const XmlElement *v = vfuncs[i];
      GIVFuncInfo *vf = object ? g_object_info_get_vfunc (container, i)
                               : g_interface_info_get_vfunc (container, i);
      std::string vw = where + " vfunc " + v->attr ("name");
      EXPECT_STREQ (g_base_info_get_name (vf), v->attr ("name")) << vw;
      EXPECT_EQ (bool (g_callable_info_can_throw_gerror (vf)), is_one (v, "throws")) << vw;
      // The invoker is the ordinary method that calls this virtual one. It is named as in the GIR,
      // so method_symbol turns it into a C symbol before the comparison.
      if (const char *invoker = v->attr ("invoker"))
        {
          GIFunctionInfo *f = g_vfunc_info_get_invoker (vf);
          ASSERT_NE (f, nullptr) << vw;
          EXPECT_EQ (g_function_info_get_symbol (f), method_symbol (e, invoker)) << vw;
          g_base_info_unref (f);
        }
      check_callable (v, vf, ns, vw);
      g_base_info_unref (vf);
    }
}

// Compares the type first and then the value. Which member of the GIArgument union may be read
// depends on the tag, so the switch goes by the type in the typelib.
void
check_constant (const XmlElement *e, GIConstantInfo *info, const std::string &ns,
                const std::string &where)
{
  GITypeInfo *type = g_constant_info_get_type (info);
  check_type (e, type, ns, where);
  GIArgument value;
  g_constant_info_get_value (info, &value);
  const char *text = e->attr ("value");
  switch (g_type_info_get_tag (type))
    {
    case GI_TYPE_TAG_UTF8:
    case GI_TYPE_TAG_FILENAME: EXPECT_STREQ (value.v_string, text) << where; break;
    case GI_TYPE_TAG_BOOLEAN:
      // Accepts words as well as numbers: "true" in any case is true, "false" is false, and other
      // text is read as a number, so "1" is true and "0" is false.
      EXPECT_EQ (bool (value.v_boolean), g_ascii_strcasecmp (text, "true") == 0
                                             || (g_ascii_strcasecmp (text, "false") != 0
                                                 && g_ascii_strtoll (text, nullptr, 0)))
          << where;
      break;
    case GI_TYPE_TAG_INT8:
      // The text is read at 64 bits and then narrowed to the width of the constant. Base 0 lets a
      // prefix decide the radix, so "0x10" is 16 here, whereas enum members are read as decimal.
      EXPECT_EQ (value.v_int8, gint8 (g_ascii_strtoll (text, nullptr, 0))) << where;
      break;
    case GI_TYPE_TAG_UINT8:
      EXPECT_EQ (value.v_uint8, guint8 (g_ascii_strtoull (text, nullptr, 0))) << where;
      break;
    case GI_TYPE_TAG_INT16:
      EXPECT_EQ (value.v_int16, gint16 (g_ascii_strtoll (text, nullptr, 0))) << where;
      break;
    case GI_TYPE_TAG_UINT16:
      EXPECT_EQ (value.v_uint16, guint16 (g_ascii_strtoull (text, nullptr, 0))) << where;
      break;
    case GI_TYPE_TAG_INT32:
      EXPECT_EQ (value.v_int32, gint32 (g_ascii_strtoll (text, nullptr, 0))) << where;
      break;
    case GI_TYPE_TAG_UINT32:
      EXPECT_EQ (value.v_uint32, guint32 (g_ascii_strtoull (text, nullptr, 0))) << where;
      break;
    case GI_TYPE_TAG_INT64:
      EXPECT_EQ (value.v_int64, g_ascii_strtoll (text, nullptr, 0)) << where;
      break;
    case GI_TYPE_TAG_UINT64:
      // Needs the unsigned reader: values above the signed 64-bit maximum would be cut off by the
      // signed one.
      EXPECT_EQ (value.v_uint64, g_ascii_strtoull (text, nullptr, 0)) << where;
      break;
    case GI_TYPE_TAG_DOUBLE:
      // Allows a few units in the last place, so a tiny rounding difference between text and
      // stored value does not fail the test.
      EXPECT_DOUBLE_EQ (value.v_double, g_ascii_strtod (text, nullptr)) << where;
      break;
    case GI_TYPE_TAG_FLOAT:
      EXPECT_FLOAT_EQ (value.v_float, gfloat (g_ascii_strtod (text, nullptr))) << where;
      break;
    // For other tags only the type is compared.
    default: break;
    }
  // The library may have allocated memory for the value, as it does for strings, so it has to be
  // released with this call while info is still valid.
  g_constant_info_free_value (info, &value);
  g_base_info_unref (type);
}

// Works out the number stored for an enum member: a decimal value, optionally shifted, then
// reduced to 32 bits.
gint64
expected_member_value (const char *text)
{
  gint64 v = g_ascii_strtoll (text, nullptr, 10);
  if (const char *shift = strstr (text, "<<"))
    v <<= g_ascii_strtoll (shift + 3, nullptr, 10);
  // The value keeps 32 bits, and its sign decides how they are read back. 4294967295 is not
  // negative and stays 4294967295; -1 goes through the signed type and stays -1.
  return v >= 0 ? gint64 (guint32 (v)) : gint64 (gint32 (v));
}

// Compares members, then the functions attached to the enum, then the error domain and type name.
// Also used for bitfields.
void
check_enum (const XmlElement *e, GIEnumInfo *info, const std::string &ns, const std::string &where)
{
  // Taken with all and not kept, so members are expected in the typelib whatever their
  // introspectable attribute says.
  std::vector<const XmlElement *> members = e->all ("member");
  ASSERT_EQ (g_enum_info_get_n_values (info), gint (members.size ())) << where;
  for (gsize i = 0; i < members.size (); i++)
    {
      GIValueInfo *v = g_enum_info_get_value (info, i);
      std::string vw = where + " member " + members[i]->attr ("name");
      EXPECT_STREQ (g_base_info_get_name (v), members[i]->attr ("name")) << vw;
      EXPECT_EQ (g_value_info_get_value (v), expected_member_value (members[i]->attr ("value")))
          << vw;
      const char *cid = g_base_info_get_attribute (v, "c:identifier");
      // EXPECT_STREQ treats two null pointers as equal, so a member without the attribute passes
      // only if the typelib has none either. The error domain and type name below work the same
      // way.
      EXPECT_STREQ (cid, members[i]->attr ("c:identifier")) << vw;
      g_base_info_unref (v);
    }
  std::vector<const XmlElement *> methods = kept (e, { "function" });
  ASSERT_EQ (g_enum_info_get_n_methods (info), gint (methods.size ())) << where;
  for (gsize i = 0; i < methods.size (); i++)
    {
      GIFunctionInfo *f = g_enum_info_get_method (info, i);
      check_function (methods[i], f, ns, where + " method " + expected_name (methods[i]));
      g_base_info_unref (f);
    }
  const char *domain = g_enum_info_get_error_domain (info);
  const char *expected = e->attr ("glib:error-domain");
  EXPECT_STREQ (domain, expected) << where;
  EXPECT_STREQ (g_registered_type_info_get_type_name (info), e->attr ("glib:type-name")) << where;
}

// The count comes as a value and the getter as a function, since structs, unions and classes have
// their own calls for both.
void
check_fields (const XmlElement *e, gint n, const std::function<GIFieldInfo *(gint)> &get,
              const std::string &ns, const std::string &where)
{
  // Hidden fields are included: they keep their position in the typelib, so leaving them out would
  // shift every later index.
  std::vector<const XmlElement *> fields = e->all ("field");
  ASSERT_EQ (n, gint (fields.size ())) << where;
  for (gsize i = 0; i < fields.size (); i++)
    {
      GIFieldInfo *f = get (i);
      std::string fw = where + " field " + fields[i]->attr ("name");
      EXPECT_STREQ (g_base_info_get_name (f), fields[i]->attr ("name")) << fw;
      GIFieldInfoFlags flags = g_field_info_get_flags (f);
      const char *readable = fields[i]->attr ("readable");
      // On by default like for properties, but here only "0" turns it off, whereas a property
      // needs exactly "1" if the attribute is present.
      EXPECT_EQ (bool (flags & GI_FIELD_IS_READABLE),
                 readable == nullptr || strcmp (readable, "0") != 0)
          << fw;
      EXPECT_EQ (bool (flags & GI_FIELD_IS_WRITABLE), is_one (fields[i], "writable")) << fw;
      // The type of a hidden field is replaced when the GIR is read, so the declared one cannot be
      // expected back. A field holding a callback describes it in place and has no type reference
      // to compare.
      if (!skipped (fields[i]) && !fields[i]->first ("callback"))
        {
          GITypeInfo *type = g_field_info_get_type (f);
          check_type (fields[i], type, ns, fw);
          g_base_info_unref (type);
        }
      g_base_info_unref (f);
    }
}

// Functions, methods and constructors share one list in the typelib, in document order, so they
// are collected together and matched by position. Names follow expected_name, which takes
// shadowing into account.
template <typename GetN, typename Get>
void
check_methods (const XmlElement *e, GetN get_n, Get get, const std::string &ns,
               const std::string &where)
{
  std::vector<const XmlElement *> methods = kept (e, { "function", "method", "constructor" });
  ASSERT_EQ (get_n (), gint (methods.size ())) << where;
  for (gsize i = 0; i < methods.size (); i++)
    {
      GIFunctionInfo *f = get (i);
      std::string mw = where + "." + expected_name (methods[i]);
      EXPECT_EQ (g_base_info_get_name (f), expected_name (methods[i])) << mw;
      check_function (methods[i], f, ns, mw);
      g_base_info_unref (f);
    }
}

// Compares one top-level entry by first checking its kind and then running the checks that fit
// that kind. The branches share the helpers above and add only what is special to them.
void
check_entry (const XmlElement *e, GIBaseInfo *info, const std::string &ns)
{
  std::string where = ns + "." + expected_name (e);
  GIInfoType type = g_base_info_get_type (info);
  static const std::map<std::string, GIInfoType> kinds
      = { { "function", GI_INFO_TYPE_FUNCTION }, { "callback", GI_INFO_TYPE_CALLBACK },
          { "record", GI_INFO_TYPE_STRUCT },     { "glib:boxed", GI_INFO_TYPE_BOXED },
          { "enumeration", GI_INFO_TYPE_ENUM },  { "bitfield", GI_INFO_TYPE_FLAGS },
          { "class", GI_INFO_TYPE_OBJECT },      { "interface", GI_INFO_TYPE_INTERFACE },
          { "constant", GI_INFO_TYPE_CONSTANT }, { "union", GI_INFO_TYPE_UNION } };
  // Fatal, because the getters below are valid only for the matching kind of info. at throws for
  // an element name that is not in the map, so a kind added to the caller's list has to be added
  // here too.
  ASSERT_EQ (type, kinds.at (e->name)) << where;

  if (e->name == "function")
    check_function (e, info, ns, where);
  else if (e->name == "callback")
    check_callable (e, info, ns, where);
  else if (e->name == "constant")
    check_constant (e, info, ns, where);
  else if (e->name == "enumeration" || e->name == "bitfield")
    check_enum (e, info, ns, where);
  else if (e->name == "record")
    {
      // The attribute holds the name of the class or interface that the struct belongs to; only
      // its presence is compared with the flag.
      EXPECT_EQ (bool (g_struct_info_is_gtype_struct (info)),
                 e->attr ("glib:is-gtype-struct-for") != nullptr)
          << where;
      EXPECT_EQ (bool (g_struct_info_is_foreign (info)), is_one (e, "foreign")) << where;
      // The lambdas adapt the struct getters to the common helpers; the union, class and interface
      // branches do the same with theirs.
      check_fields (
          e, g_struct_info_get_n_fields (info),
          [&] (gint i) { return g_struct_info_get_field (info, i); }, ns, where);
      check_methods (
          e, [&] { return g_struct_info_get_n_methods (info); },
          [&] (gint i) { return g_struct_info_get_method (info, i); }, ns, where);
    }
  else if (e->name == "union")
    {
      check_fields (
          e, g_union_info_get_n_fields (info),
          [&] (gint i) { return g_union_info_get_field (info, i); }, ns, where);
      check_methods (
          e, [&] { return g_union_info_get_n_methods (info); },
          [&] (gint i) { return g_union_info_get_method (info, i); }, ns, where);
    }
  else if (e->name == "class")
    {
      EXPECT_STREQ (g_object_info_get_type_name (info), e->attr ("glib:type-name")) << where;
      // Only claimed if the GIR names a get-type function.
      if (e->attr ("glib:get-type"))
        EXPECT_STREQ (g_object_info_get_type_init (info), e->attr ("glib:get-type")) << where;
      EXPECT_EQ (bool (g_object_info_get_abstract (info)), is_one (e, "abstract")) << where;
      EXPECT_EQ (bool (g_object_info_get_final (info)), is_one (e, "final")) << where;
      EXPECT_EQ (bool (g_object_info_get_fundamental (info)),
                 e->attr ("glib:fundamental") != nullptr)
          << where;
      // Null for a class at the root of its hierarchy, which has to agree with a missing parent
      // attribute. When set, it is a reference that must be released below.
      GIObjectInfo *parent = g_object_info_get_parent (info);
      if (const char *p = e->attr ("parent"))
        {
          ASSERT_NE (parent, nullptr) << where;
          std::string full = std::string (g_base_info_get_namespace (parent)) + "."
                             + g_base_info_get_name (parent);
          // The GIR leaves out the namespace for a parent in the same one, while the typelib gives
          // namespace and name apart. Both are brought to the full form: "Object" inside GObject
          // becomes "GObject.Object".
          EXPECT_EQ (full, strchr (p, '.') ? std::string (p) : ns + "." + p) << where;
        }
      else
        EXPECT_EQ (parent, nullptr) << where;
      if (parent)
        g_base_info_unref (parent);
      if (const char *ts = e->attr ("glib:type-struct"))
        {
          GIStructInfo *cs = g_object_info_get_class_struct (info);
          ASSERT_NE (cs, nullptr) << where;
          EXPECT_STREQ (g_base_info_get_name (cs), ts) << where;
          g_base_info_unref (cs);
        }
      if (const char *ref = e->attr ("glib:ref-func"))
        EXPECT_STREQ (g_object_info_get_ref_function (info), ref) << where;
      std::vector<const XmlElement *> impls = e->all ("implements");
      // The interfaces are compared by position as well, so their order has to follow the
      // implements elements.
      ASSERT_EQ (g_object_info_get_n_interfaces (info), gint (impls.size ())) << where;
      for (gsize i = 0; i < impls.size (); i++)
        {
          GIInterfaceInfo *iface = g_object_info_get_interface (info, i);
          std::string full = std::string (g_base_info_get_namespace (iface)) + "."
                             + g_base_info_get_name (iface);
          const char *n = impls[i]->attr ("name");
          EXPECT_EQ (full, strchr (n, '.') ? std::string (n) : ns + "." + n) << where;
          g_base_info_unref (iface);
        }
      check_fields (
          e, g_object_info_get_n_fields (info),
          [&] (gint i) { return g_object_info_get_field (info, i); }, ns, where);
      check_properties (e, info, true, ns, where);
      check_methods (
          e, [&] { return g_object_info_get_n_methods (info); },
          [&] (gint i) { return g_object_info_get_method (info, i); }, ns, where);
      // The list above was read by index; this also looks each method up by name, which is a
      // separate path through the library.
      for (const XmlElement *m : kept (e, { "method", "function", "constructor" }))
        {
          GIFunctionInfo *f = g_object_info_find_method (info, expected_name (m).c_str ());
          EXPECT_NE (f, nullptr) << where << " find " << expected_name (m);
          if (f)
            g_base_info_unref (f);
        }
      check_signals (e, info, true, ns, where);
      check_vfuncs (e, info, true, ns, where);
      check_named_list (
          kept (e, { "constant" }), [&] { return g_object_info_get_n_constants (info); },
          [&] (gint i) { return g_object_info_get_constant (info, i); }, where, "constants");
    }
  else if (e->name == "interface")
    {
      EXPECT_STREQ (g_registered_type_info_get_type_name (info), e->attr ("glib:type-name"))
          << where;
      // Prerequisites may be classes or interfaces, so they come back as general infos and are
      // compared by full name only.
      std::vector<const XmlElement *> prereqs = e->all ("prerequisite");
      ASSERT_EQ (g_interface_info_get_n_prerequisites (info), gint (prereqs.size ())) << where;
      for (gsize i = 0; i < prereqs.size (); i++)
        {
          GIBaseInfo *p = g_interface_info_get_prerequisite (info, i);
          std::string full
              = std::string (g_base_info_get_namespace (p)) + "." + g_base_info_get_name (p);
          const char *n = prereqs[i]->attr ("name");
          EXPECT_EQ (full, strchr (n, '.') ? std::string (n) : ns + "." + n) << where;
          g_base_info_unref (p);
        }
      if (const char *ts = e->attr ("glib:type-struct"))
        {
          GIStructInfo *is = g_interface_info_get_iface_struct (info);
          ASSERT_NE (is, nullptr) << where;
          EXPECT_STREQ (g_base_info_get_name (is), ts) << where;
          g_base_info_unref (is);
        }
      // false selects the interface getters in the helpers that classes and interfaces share.
      check_properties (e, info, false, ns, where);
      check_methods (
          e, [&] { return g_interface_info_get_n_methods (info); },
          [&] (gint i) { return g_interface_info_get_method (info, i); }, ns, where);
      check_signals (e, info, false, ns, where);
      check_vfuncs (e, info, false, ns, where);
      check_named_list (
          kept (e, { "constant" }), [&] { return g_interface_info_get_n_constants (info); },
          [&] (gint i) { return g_interface_info_get_constant (info, i); }, where, "constants");
    }
  else if (e->name == "glib:boxed")
    EXPECT_STREQ (g_registered_type_info_get_type_name (info), e->attr ("glib:type-name")) << where;
}

// Walks from the GIR to the typelib: each kept element has to be found by name and match in
// detail. Together with the equal counts this also shows that the typelib has no extra entries.
TEST_F (ReadBack, EveryEntryIsFoundByNameAndMatchesItsGir)
{
  for (auto &ns : namespaces)
    {
      const XmlElement *nsel = girs ()[ns[0]]->first ("namespace");
      // These are the kinds that become entries. Aliases are missing from the list because they
      // are resolved into the types that use them and have no entry of their own.
      std::vector<const XmlElement *> entries
          = kept (nsel, { "function", "callback", "record", "glib:boxed", "enumeration", "bitfield",
                          "class", "interface", "constant", "union" });
      EXPECT_EQ (g_irepository_get_n_infos (nullptr, ns[0]), gint (entries.size ())) << ns[0];
      EXPECT_GT (entries.size (), 0u);
      for (const XmlElement *e : entries)
        {
          std::string name = expected_name (e);
          GIBaseInfo *info = g_irepository_find_by_name (nullptr, ns[0], name.c_str ());
          ASSERT_NE (info, nullptr) << ns[0] << "." << name << " not found by name";
          EXPECT_EQ (name, g_base_info_get_name (info));
          check_entry (e, info, ns[0]);
          g_base_info_unref (info);
          // A failed ASSERT in a helper only returns from that helper, so the test has to ask for
          // it here in order to stop. info has been released by then.
          if (HasFatalFailure ())
            return;
        }
    }
}

// Compares the data kept once per typelib, outside the entries: shared library, C prefix, version
// and dependencies.
TEST_F (ReadBack, HeaderFieldsComeFromTheNamespaceElement)
{
  for (auto &ns : namespaces)
    {
      const XmlElement *nsel = girs ()[ns[0]]->first ("namespace");
      const char *shlib = nsel->attr ("shared-library");
      EXPECT_STREQ (g_irepository_get_shared_library (nullptr, ns[0]), shlib) << ns[0];
      // The newer attribute wins and c:prefix is only a fallback. If both are missing, a null
      // prefix is expected.
      const char *prefix = nsel->attr ("c:identifier-prefixes");
      if (!prefix)
        prefix = nsel->attr ("c:prefix");
      EXPECT_STREQ (g_irepository_get_c_prefix (nullptr, ns[0]), prefix) << ns[0];
      EXPECT_STREQ (g_irepository_get_version (nullptr, ns[0]), ns[1]);

      // Sets, because only the members are compared here and not the order of the dependencies.
      std::set<std::string> expected, actual;
      for (const XmlElement *inc : girs ()[ns[0]]->all ("include"))
        expected.insert (std::string (inc->attr ("name")) + "-" + inc->attr ("version"));
      // g_auto frees the string array at the end of each round; the loop below also copes with a
      // null result.
      g_auto (GStrv) deps = g_irepository_get_immediate_dependencies (nullptr, ns[0]);
      for (char **d = deps; d && *d; d++)
        actual.insert (*d);
      EXPECT_EQ (actual, expected) << ns[0];

      /* Lookups by name go through the directory index, the first section. */
      std::string bytes
          = read_file (std::string (TYPELIB_DIR) + "/" + ns[0] + "-" + ns[1] + ".typelib");
      guint32 sections, id;
      // Reads a 32-bit offset at byte 96 and follows it to the first section, whose first four
      // bytes are its id. memcpy is used because the buffer need not be aligned for a guint32; the
      // values are taken in the byte order of the machine.
      memcpy (&sections, bytes.data () + 96, 4);
      memcpy (&id, bytes.data () + sections, 4);
      EXPECT_EQ (id, 1u) << ns[0];
    }
}

// Goes from runtime values back to entries, which works only if the registered names in the
// typelib are right.
TEST_F (ReadBack, GTypesResolveThroughTheTypelib)
{
  /* Looking an entry up by its registered type goes through the gtype name and init symbol. */
  GIBaseInfo *info = g_irepository_find_by_gtype (nullptr, G_TYPE_FILE);
  // Fatal, because the calls below need a valid info.
  ASSERT_NE (info, nullptr);
  EXPECT_STREQ (g_base_info_get_name (info), "File");
  EXPECT_STREQ (g_base_info_get_namespace (info), "Gio");
  g_base_info_unref (info);
  // The error domain is a quark made at run time, and the library has to find the enum whose
  // stored domain string matches it. The earlier info was released just before, so the variable
  // can be used again.
  info = g_irepository_find_by_error_domain (nullptr, G_IO_ERROR);
  ASSERT_NE (info, nullptr);
  EXPECT_STREQ (g_base_info_get_name (info), "IOErrorEnum");
  g_base_info_unref (info);
}

} // namespace
