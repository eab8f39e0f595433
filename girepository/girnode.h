/* The node tree between the GIR parser and the typelib writer: the module, its nodes by kind,
 * their blob sizes and the build state of one typelib. */
#pragma once

#include <girepository.h>
#include <glib.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct GIrModule;

/* How deep GIR elements may nest, and how deep records may contain one another by value: far
 * beyond real GIR files (about ten levels), and shallow enough that the recursions over the
 * node tree stay within a small stack. */
constexpr int G_IR_MAX_DEPTH = 1000;

/* Rounds v up to a multiple of a, a power of two. */
#define ALIGN_VALUE(v, a) (((v) + ((a) -1)) & ~((a) -1))

enum GIrNodeTypeId
{
  G_IR_NODE_INVALID = 0,
  G_IR_NODE_FUNCTION = 1,
  G_IR_NODE_CALLBACK = 2,
  G_IR_NODE_STRUCT = 3,
  G_IR_NODE_BOXED = 4,
  G_IR_NODE_ENUM = 5,
  G_IR_NODE_FLAGS = 6,
  G_IR_NODE_OBJECT = 7,
  G_IR_NODE_INTERFACE = 8,
  G_IR_NODE_CONSTANT = 9,
  G_IR_NODE_INVALID_0 = 10,
  G_IR_NODE_UNION = 11,
  G_IR_NODE_PARAM = 12,
  G_IR_NODE_TYPE = 13,
  G_IR_NODE_PROPERTY = 14,
  G_IR_NODE_SIGNAL = 15,
  G_IR_NODE_VALUE = 16,
  G_IR_NODE_VFUNC = 17,
  G_IR_NODE_FIELD = 18,
  G_IR_NODE_XREF = 19,
};

struct GIrNode
{
  GIrNodeTypeId type;
  std::string name;
  bool has_name = false;
  GIrModule *module;
  guint32 offset = 0;
  std::map<std::string, std::string> attributes;

  GIrNode (GIrNodeTypeId t, GIrModule *m) : type (t), module (m) {}
  virtual ~GIrNode () = default;
  GIrNode (const GIrNode &) = delete;
  GIrNode &operator= (const GIrNode &) = delete;

  void
  set_name (const char *n)
  {
    has_name = n != nullptr;
    name = n ? n : "";
  }
};

/* The tree's links are plain pointers: every node is owned by its module (GIrModule::nodes). */
using GIrNodeList = std::vector<GIrNode *>;

struct GIrNodeType;
struct GIrNodeParam;

struct GIrNodeFunction : GIrNode
{
  bool deprecated = false, is_varargs = false, is_method = false, is_setter = false,
       is_getter = false, is_constructor = false, wraps_vfunc = false, throws = false,
       instance_transfer_full = false;
  std::string symbol;
  std::string property;
  std::string gir_name; /* the GIR name when "shadows" renamed the function */
  GIrNodeParam *result = nullptr;
  GIrNodeList parameters;
  using GIrNode::GIrNode;
};

struct GIrNodeType : GIrNode
{
  bool is_pointer = false, is_basic = false, is_array = false, is_glist = false, is_gslist = false,
       is_ghashtable = false, is_interface = false, is_error = false;
  GITypeTag tag = GI_TYPE_TAG_VOID;
  std::string unparsed;
  bool zero_terminated = false, has_length = false, has_size = false;
  int length = -1, size = -1;
  GIArrayType array_type = GI_ARRAY_TYPE_C;
  GIrNodeType *parameter_type1 = nullptr, *parameter_type2 = nullptr;
  std::string giinterface;
  std::vector<std::string> errors;
  bool has_errors = false;
  guint32 full_size = 0; /* once measured: nested types would otherwise be measured per level */
  using GIrNode::GIrNode;
};

struct GIrNodeParam : GIrNode
{
  bool in = false, out = false, caller_allocates = false, optional = false, retval = false,
       nullable = false, skip = false, transfer = false, shallow_transfer = false;
  GIScopeType scope = GI_SCOPE_TYPE_INVALID;
  int closure = -1, destroy = -1; /* -1 to 127: stored in a signed byte */
  GIrNodeType *type = nullptr;
  using GIrNode::GIrNode;
};

struct GIrNodeProperty : GIrNode
{
  bool deprecated = false, readable = false, writable = false, construct = false,
       construct_only = false, transfer = false, shallow_transfer = false;
  std::string setter, getter;
  GIrNodeType *type = nullptr;
  using GIrNode::GIrNode;
};

struct GIrNodeSignal : GIrNode
{
  bool deprecated = false, run_first = false, run_last = false, run_cleanup = false,
       no_recurse = false, detailed = false, action = false, no_hooks = false,
       instance_transfer_full = false, has_class_closure = false, true_stops_emit = false;
  int class_closure = 0;
  GIrNodeList parameters;
  GIrNodeParam *result = nullptr;
  using GIrNode::GIrNode;
};

struct GIrNodeVFunc : GIrNode
{
  bool is_varargs = false, must_chain_up = false, must_be_implemented = false,
       must_not_be_implemented = false, is_class_closure = false, throws = false,
       instance_transfer_full = false;
  std::string invoker;
  GIrNodeList parameters;
  GIrNodeParam *result = nullptr;
  gint struct_offset = 0; /* offset of the slot in the class struct */
  using GIrNode::GIrNode;
};

struct GIrNodeField : GIrNode
{
  bool readable = false, writable = false;
  int bits = 0;
  int field_offset = 0; /* byte offset in the containing type, -1 unknown */
  GIrNodeFunction *callback = nullptr;
  GIrNodeType *type = nullptr;
  using GIrNode::GIrNode;
};

/* Object and interface share one record. */
struct GIrNodeInterface : GIrNode
{
  bool abstract = false, deprecated = false, fundamental = false, final_ = false;
  std::string gtype_name, gtype_init, ref_func, unref_func, set_value_func, get_value_func;
  std::string parent, glib_type_struct;
  std::vector<std::string> interfaces, prerequisites;
  gint alignment = 0, size = 0;
  GIrNodeList members;
  /* Methods left out as not introspectable: accessors naming them have none in the typelib. */
  std::set<std::string> skipped_functions, skipped_properties;
  using GIrNode::GIrNode;
};

struct GIrNodeValue : GIrNode
{
  bool deprecated = false;
  gint64 value = 0;
  using GIrNode::GIrNode;
};

struct GIrNodeConstant : GIrNode
{
  bool deprecated = false;
  GIrNodeType *type = nullptr;
  std::string value;
  using GIrNode::GIrNode;
};

/* Enum and flags. */
struct GIrNodeEnum : GIrNode
{
  bool deprecated = false;
  gint storage_type = GI_TYPE_TAG_VOID;
  std::string gtype_name, gtype_init, error_domain;
  GIrNodeList values, methods;
  using GIrNode::GIrNode;
};

struct GIrNodeBoxed : GIrNode
{
  bool deprecated = false;
  std::string gtype_name, gtype_init;
  gint alignment = 0, size = 0;
  GIrNodeList members;
  using GIrNode::GIrNode;
};

struct GIrNodeStruct : GIrNode
{
  bool deprecated = false, disguised = false, opaque = false, pointer = false,
       is_gtype_struct = false, foreign = false;
  std::string gtype_name, gtype_init, copy_func, free_func;
  gint alignment = 0, size = 0;
  GIrNodeList members;
  /* A record or union nested in this one: part of the layout, not written as a member. */
  bool nested = false;
  using GIrNode::GIrNode;
};

struct GIrNodeUnion : GIrNode
{
  bool deprecated = false;
  GIrNodeList members, discriminators;
  std::string gtype_name, gtype_init, copy_func, free_func;
  gint alignment = 0, size = 0;
  gint discriminator_offset = 0;
  GIrNodeType *discriminator_type = nullptr;
  bool nested = false;
  using GIrNode::GIrNode;
};

struct GIrNodeXRef : GIrNode
{
  std::string namespace_;
  using GIrNode::GIrNode;
};

/* State of one typelib build. */
struct GIrTypelibBuild
{
  GIrModule *module = nullptr;
  std::unordered_map<std::string, guint32> strings;
  /* Complex types by key: the type's own part of its canonical text, with each complex
   * element type given by the number of its own key, so that a type nested n deep costs n
   * short keys rather than n texts of up to n levels. Equal keys mean equal texts. */
  std::unordered_map<std::string, guint32> type_key_numbers;
  std::unordered_map<const GIrNode *, guint32> type_keys; /* type node -> number of its key */
  std::unordered_map<guint32, guint32> types;             /* key number -> shared blob */
  std::vector<GIrNode *> nodes_with_attributes;
  guint32 n_attributes = 0;
  guint8 *data = nullptr;
  guint32 data_size = 0;        /* bytes allocated behind data; every write is checked against it */
  std::vector<GIrNode *> stack; /* innermost last */
  int layout_depth = 0;         /* layouts being computed, each waiting for the next */
};

/* Kinds and lookups (girnode.cpp). */
const char *_g_ir_node_type_to_string (GIrNodeTypeId type);
/* A record or union inside another: part of its layout, with no blob of its own. */
bool _g_ir_node_is_nested_aggregate (const GIrNode *node);
guint16 _g_ir_node_find_member_index (GIrNode *container, GIrNodeTypeId type, const char *name,
                                      gboolean *found);
GIrNode *_g_ir_find_node (GIrTypelibBuild *build, GIrModule *module, const char *name);

/* Blob sizes (girnode-size.cpp). */
guint32 _g_ir_node_get_size (GIrNode *node);
guint32 _g_ir_node_get_full_size (GIrNode *node);

/* Layouts (giroffsets.cpp). */
void _g_ir_node_compute_offsets (GIrTypelibBuild *build, GIrNode *node);

/* Writing (girnode-write.cpp). */
void _g_ir_node_build_typelib (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build,
                               guint32 *offset, guint32 *offset2, guint16 *count2);
guint32 _g_ir_write_string (const char *str, GIrTypelibBuild *build, guint32 *offset);
void _g_ir_node_reset_counters (void);
/* {strings before sharing, strings, bytes before sharing, bytes, types before sharing, types} */
void _g_ir_node_get_counters (gulong out[6]);

/* Checked writes into the build's image: an overrun is a build error, never a stray write. */
void _g_ir_put8 (GIrTypelibBuild *build, guint32 at, guint8 value);
void _g_ir_put16 (GIrTypelibBuild *build, guint32 at, guint16 value);
void _g_ir_put32 (GIrTypelibBuild *build, guint32 at, guint32 value);
void _g_ir_put_bytes (GIrTypelibBuild *build, guint32 at, const void *bytes, gsize n);
/* A count or index that has to fit in a field of `bits` bits; larger ones stop the build. */
guint32 _g_ir_checked (GIrTypelibBuild *build, guint64 value, guint bits, const char *what);
