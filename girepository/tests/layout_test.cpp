/* Sizes, alignments and field offsets in our typelibs against what the C compiler makes of the
 * same GLib, GObject and Gio types: plain records, bitfields packed into their storage unit,
 * records holding nested unions and records, unions, and object instance structs. */
#include <gio/gio.h>
#include <girepository.h>
#include <glib-object.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace
{

// Compares the sizes, alignments and field offsets recorded in typelibs with sizeof, alignof and
// offsetof for the same C types. The compiler fills the layouts table through the macros F and L,
// so no number is written by hand. The fixture loads the three namespaces into the default
// repository once, and the parameterised test then looks up the type of one row and searches its
// fields by name. The expected values follow from the headers and platform this test is compiled
// with, so the typelibs must describe the same ones.
struct FieldOffset
{
  const char *name;
  gsize offset;
};

struct Layout
{
  const char *ns;
  const char *name;
  gsize size;
  gsize alignment;
  std::vector<FieldOffset> fields; /* bitfields have no offsetof and are left out */
};

// GoogleTest finds this function by name and argument type when it prints a parameter, so a
// failure shows GLib.List instead of the bytes of the struct.
void
PrintTo (const Layout &l, std::ostream *os)
{
  *os << l.ns << "." << l.name;
}

// The member name is used twice: as the text looked up in the typelib and as the member whose
// offset is taken. A field that has another name in the typelib is therefore reported as not
// found. On a 64-bit system F (GList, next) gives "next" and 8.
#define F(type, field)                                                                             \
  FieldOffset { #field, offsetof(type, field) }
// The arguments after the type become the list of fields. With none the list is empty, and for a
// record or a union just the size and alignment are compared, as for GHashTableIter. The namespace
// and name are given apart from the C type because the typelib knows GList as List in GLib.
#define L(ns, name, type, ...)                                                                     \
  Layout                                                                                           \
  {                                                                                                \
    ns, name, sizeof (type), alignof (type), { __VA_ARGS__ }                                       \
  }

// Each row lists chosen fields, and those left out are not compared. On 64-bit Linux, GList has
// size 24, alignment 8 and offsets 0, 8 and 16, while GPollFD has size 8, alignment 4 and offsets
// 0, 4 and 6, its two short members sharing the last word. In a union such as GMutex the offset of
// every member is 0. A misplaced early field usually moves the later ones too, so fields near the
// end of a long struct check much of what lies before them.
const Layout layouts[] = {
  L ("GLib", "String", GString, F (GString, str), F (GString, len), F (GString, allocated_len)),
  L ("GLib", "List", GList, F (GList, data), F (GList, next), F (GList, prev)),
  L ("GLib", "Error", GError, F (GError, domain), F (GError, code), F (GError, message)),
  L ("GLib", "Array", GArray, F (GArray, data), F (GArray, len)),
  L ("GLib", "HashTableIter", GHashTableIter),
  L ("GLib", "Date", GDate),
  L ("GLib", "HookList", GHookList, F (GHookList, seq_id), F (GHookList, hooks),
     F (GHookList, dummy3), F (GHookList, finalize_hook), F (GHookList, dummy)),
  L ("GLib", "Hook", GHook, F (GHook, data), F (GHook, next), F (GHook, ref_count),
     F (GHook, hook_id), F (GHook, flags), F (GHook, func), F (GHook, destroy)),
  L ("GLib", "IOChannel", GIOChannel, F (GIOChannel, ref_count), F (GIOChannel, funcs),
     F (GIOChannel, encoding), F (GIOChannel, line_term), F (GIOChannel, line_term_len),
     F (GIOChannel, buf_size), F (GIOChannel, read_buf), F (GIOChannel, write_buf),
     F (GIOChannel, partial_write_buf), F (GIOChannel, reserved1), F (GIOChannel, reserved2)),
  L ("GLib", "ScannerConfig", GScannerConfig, F (GScannerConfig, cset_skip_characters),
     F (GScannerConfig, cpair_comment_single), F (GScannerConfig, padding_dummy)),
  L ("GLib", "Scanner", GScanner, F (GScanner, user_data), F (GScanner, config),
     F (GScanner, token), F (GScanner, value), F (GScanner, line), F (GScanner, next_value),
     F (GScanner, symbol_table), F (GScanner, input_fd), F (GScanner, buffer),
     F (GScanner, msg_handler)),
  L ("GLib", "Source", GSource, F (GSource, callback_data), F (GSource, source_funcs),
     F (GSource, ref_count), F (GSource, priority), F (GSource, flags), F (GSource, source_id),
     F (GSource, poll_fds), F (GSource, name), F (GSource, priv)),
  L ("GLib", "PollFD", GPollFD, F (GPollFD, fd), F (GPollFD, events), F (GPollFD, revents)),
  L ("GLib", "Once", GOnce, F (GOnce, status), F (GOnce, retval)),
  L ("GLib", "VariantBuilder", GVariantBuilder),
  L ("GLib", "VariantDict", GVariantDict),
  L ("GLib", "DoubleIEEE754", GDoubleIEEE754, F (GDoubleIEEE754, v_double)),
  L ("GLib", "FloatIEEE754", GFloatIEEE754, F (GFloatIEEE754, v_float)),
  L ("GLib", "Mutex", GMutex, F (GMutex, p), F (GMutex, i)),
  L ("GLib", "Cond", GCond, F (GCond, p), F (GCond, i)),
  L ("GLib", "TokenValue", GTokenValue, F (GTokenValue, v_int64), F (GTokenValue, v_char)),
  L ("GLib", "DebugKey", GDebugKey, F (GDebugKey, key), F (GDebugKey, value)),
  L ("GLib", "OptionEntry", GOptionEntry, F (GOptionEntry, long_name), F (GOptionEntry, short_name),
     F (GOptionEntry, flags), F (GOptionEntry, arg), F (GOptionEntry, arg_data),
     F (GOptionEntry, description), F (GOptionEntry, arg_description)),
  L ("GLib", "MarkupParser", GMarkupParser, F (GMarkupParser, start_element),
     F (GMarkupParser, error)),
  L ("GObject", "Closure", GClosure, F (GClosure, marshal), F (GClosure, data),
     F (GClosure, notifiers)),
  L ("GObject", "CClosure", GCClosure, F (GCClosure, closure), F (GCClosure, callback)),
  L ("GObject", "Value", GValue, F (GValue, g_type), F (GValue, data)),
  L ("GObject", "TypeInstance", GTypeInstance, F (GTypeInstance, g_class)),
  L ("GObject", "ObjectClass", GObjectClass, F (GObjectClass, g_type_class),
     F (GObjectClass, construct_properties), F (GObjectClass, set_property),
     F (GObjectClass, dispose), F (GObjectClass, notify), F (GObjectClass, constructed),
     F (GObjectClass, flags), F (GObjectClass, n_construct_properties), F (GObjectClass, pspecs),
     F (GObjectClass, n_pspecs), F (GObjectClass, pdummy)),
  L ("GObject", "TypeInfo", GTypeInfo, F (GTypeInfo, class_size), F (GTypeInfo, base_init),
     F (GTypeInfo, class_data), F (GTypeInfo, instance_size), F (GTypeInfo, n_preallocs),
     F (GTypeInfo, instance_init), F (GTypeInfo, value_table)),
  L ("GObject", "TypeQuery", GTypeQuery, F (GTypeQuery, type), F (GTypeQuery, type_name),
     F (GTypeQuery, class_size), F (GTypeQuery, instance_size)),
  L ("GObject", "SignalQuery", GSignalQuery, F (GSignalQuery, signal_id),
     F (GSignalQuery, signal_name), F (GSignalQuery, itype), F (GSignalQuery, signal_flags),
     F (GSignalQuery, return_type), F (GSignalQuery, n_params), F (GSignalQuery, param_types)),
  L ("GObject", "WeakRef", GWeakRef),
  L ("GObject", "EnumValue", GEnumValue, F (GEnumValue, value), F (GEnumValue, value_name),
     F (GEnumValue, value_nick)),
  L ("GObject", "Object", GObject, F (GObject, g_type_instance), F (GObject, ref_count),
     F (GObject, qdata)),
  L ("GObject", "ParamSpec", GParamSpec, F (GParamSpec, g_type_instance), F (GParamSpec, name),
     F (GParamSpec, flags), F (GParamSpec, value_type), F (GParamSpec, owner_type),
     F (GParamSpec, _nick), F (GParamSpec, qdata), F (GParamSpec, ref_count),
     F (GParamSpec, param_id)),
  L ("Gio", "InputVector", GInputVector, F (GInputVector, buffer), F (GInputVector, size)),
  L ("Gio", "OutputMessage", GOutputMessage, F (GOutputMessage, address),
     F (GOutputMessage, vectors), F (GOutputMessage, num_vectors), F (GOutputMessage, bytes_sent),
     F (GOutputMessage, control_messages), F (GOutputMessage, num_control_messages)),
  L ("Gio", "ActionEntry", GActionEntry, F (GActionEntry, name), F (GActionEntry, activate),
     F (GActionEntry, parameter_type), F (GActionEntry, state), F (GActionEntry, change_state),
     F (GActionEntry, padding)),
  L ("Gio", "FileAttributeInfo", GFileAttributeInfo, F (GFileAttributeInfo, name),
     F (GFileAttributeInfo, type), F (GFileAttributeInfo, flags)),
  L ("Gio", "StaticResource", GStaticResource, F (GStaticResource, data),
     F (GStaticResource, data_len), F (GStaticResource, resource), F (GStaticResource, next),
     F (GStaticResource, padding)),
  L ("Gio", "DBusInterfaceVTable", GDBusInterfaceVTable, F (GDBusInterfaceVTable, method_call),
     F (GDBusInterfaceVTable, get_property), F (GDBusInterfaceVTable, set_property),
     F (GDBusInterfaceVTable, padding)),
  L ("Gio", "InputStream", GInputStream, F (GInputStream, parent_instance), F (GInputStream, priv)),
};

class LayoutMatchesC : public ::testing::TestWithParam<Layout>
{
protected:
  // GoogleTest calls this once before the first test of the suite. The namespaces stay loaded in
  // the default repository, so the rows share them and none has to load anything itself.
  static void
  SetUpTestSuite ()
  {
    // The search path must be set before the first require call; otherwise typelibs installed on
    // the system could be loaded and checked instead of those in TYPELIB_DIR.
    g_irepository_prepend_search_path (TYPELIB_DIR);
    // GObject depends on GLib, and Gio on both. Going from the bottom up makes the first failure
    // point at the lowest namespace that cannot be loaded.
    for (const char *ns : { "GLib", "GObject", "Gio" })
      {
        GError *error = nullptr;
        if (!g_irepository_require (nullptr, ns, "2.0", GIRepositoryLoadFlags (0), &error))
          FAIL () << error->message;
      }
  }
};

TEST_P (LayoutMatchesC, SizeAlignmentAndFieldOffsets)
{
  const Layout &l = GetParam ();
  GIBaseInfo *info = g_irepository_find_by_name (nullptr, l.ns, l.name);
  // This has to be fatal, because the calls below need a valid info.
  ASSERT_NE (info, nullptr) << l.ns << "." << l.name;
  GIInfoType type = g_base_info_get_type (info);
  gint n_fields;
  // The field getters for records, unions and objects have the same signature, so the switch can
  // choose one and a single loop below serves the three kinds.
  GIFieldInfo *(*get_field) (GIBaseInfo *, gint);
  switch (type)
    {
    case GI_INFO_TYPE_STRUCT:
      // The size and alignment checks are not fatal, so a wrong size still lets the field loop run
      // and show which offset is off.
      EXPECT_EQ (g_struct_info_get_size (info), l.size);
      EXPECT_EQ (g_struct_info_get_alignment (info), l.alignment);
      n_fields = g_struct_info_get_n_fields (info);
      get_field = g_struct_info_get_field;
      break;
    case GI_INFO_TYPE_UNION:
      EXPECT_EQ (g_union_info_get_size (info), l.size);
      EXPECT_EQ (g_union_info_get_alignment (info), l.alignment);
      n_fields = g_union_info_get_n_fields (info);
      get_field = g_union_info_get_field;
      break;
    // For objects just the field offsets are compared; the size and alignment in the row play no
    // part.
    case GI_INFO_TYPE_OBJECT:
      n_fields = g_object_info_get_n_fields (info);
      get_field = g_object_info_get_field;
      break;
    // FAIL returns from the test, so past the switch n_fields and get_field have been set by one
    // of the cases above.
    default: FAIL () << "unexpected info type " << type;
    }
  for (const FieldOffset &expected : l.fields)
    {
      // Without this flag, a field missing from the typelib would skip the offset check and let
      // the row pass.
      bool found = false;
      for (gint i = 0; i < n_fields; i++)
        {
          GIFieldInfo *field = get_field (info, i);
          // Wrapping one side in std::string makes this compare the text and not two pointers.
          if (g_base_info_get_name (field) == std::string (expected.name))
            {
              found = true;
              // The typelib's offset is a signed int. Converted to gsize, a negative one becomes a
              // huge number and cannot match by accident.
              EXPECT_EQ (gsize (g_field_info_get_offset (field)), expected.offset) << expected.name;
            }
          // get_field returns a new reference on each call, so it is released for fields that do
          // not match as well.
          g_base_info_unref (field);
        }
      EXPECT_TRUE (found) << expected.name;
    }
  // The lookup by name returned a reference that belongs to the caller, and this gives it back.
  g_base_info_unref (info);
}

// The namespace and name are joined without the dot that PrintTo uses, because GoogleTest does not
// allow it in a test name: GLib and List give GLibList. Names must be unique, so a type can have
// just one row.
INSTANTIATE_TEST_SUITE_P (GLibTypes, LayoutMatchesC, ::testing::ValuesIn (layouts),
                          [] (const ::testing::TestParamInfo<Layout> &p) {
                            return std::string (p.param.ns) + p.param.name;
                          });

} // namespace
