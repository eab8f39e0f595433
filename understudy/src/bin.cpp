/* Bins: elements that hold elements and take them through their state changes. */
#include "private.h"

#include <vector>

// Keeps an ordered list of child elements and drives their state changes along with the bin's own.
// The list holds one reference per child, taken in mrw_bin_add and given back in mrw_bin_remove or
// at dispose, and a child's parent pointer is set and cleared together with its place in the list.
// A state change walks the children first and chains up to the parent class last.
typedef struct {
  GList *children;
} MrwBinPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwBin, mrw_bin, MRW_TYPE_ELEMENT)

static MrwBinPrivate *bin_priv(MrwBin *b) { return static_cast<MrwBinPrivate *>(mrw_bin_get_instance_private(b)); }

static MrwStateChangeReturn mrw_bin_change_state(MrwElement *e, MrwStateChange transition) {
  // The low three bits hold the target state and the bits above them the current one: a transition
  // of 10 gives next 2 and from 1.
  auto next = static_cast<MrwState>(transition & 7);
  // Sinks first, then the rest from the last added back, so data has somewhere to go.
  std::vector<MrwElement *> order;
  for (GList *l = bin_priv(MRW_BIN(e))->children; l; l = l->next)
    if (mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK)
      order.push_back(MRW_ELEMENT(l->data));
  // For children added as source, filter, sink A, sink B the final order is sink A, sink B,
  // filter, source.
  for (GList *l = g_list_last(bin_priv(MRW_BIN(e))->children); l; l = l->prev)
    if (!(mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK))
      order.push_back(MRW_ELEMENT(l->data));
  auto from = static_cast<MrwState>(transition >> 3);
  MrwStateChangeReturn result = MRW_STATE_CHANGE_SUCCESS;
  for (size_t i = 0; i < order.size(); ++i) {
    MrwStateChangeReturn ret = mrw_element_set_state(order[i], next);
    // Only an upward change is undone on failure; on the way down the loop carries on with the
    // remaining children.
    if (ret == MRW_STATE_CHANGE_FAILURE && next > from) {
      // Children that already moved go back, so the bin and its children agree again.
      for (size_t j = 0; j < i; ++j)
        mrw_element_set_state(order[j], from);
      // The parent class has not run yet, so the bin's own state is still the old one.
      return MRW_STATE_CHANGE_FAILURE;
    }
    if (ret == MRW_STATE_CHANGE_NO_PREROLL)
      result = ret;
  }
  MrwStateChangeReturn own = MRW_ELEMENT_CLASS(mrw_bin_parent_class)->change_state(e, transition);
  return own == MRW_STATE_CHANGE_FAILURE ? own : result;
}

static void mrw_bin_dispose(GObject *obj) {
  MrwBinPrivate *priv = bin_priv(MRW_BIN(obj));
  for (GList *l = priv->children; l; l = l->next) {
    mrw_object_set_parent(MRW_OBJECT(l->data), nullptr);
    g_object_unref(l->data);
  }
  // Dispose can run more than once; the nulled list gives a second run nothing to release.
  g_clear_pointer(&priv->children, g_list_free);
  G_OBJECT_CLASS(mrw_bin_parent_class)->dispose(obj);
}

static void mrw_bin_class_init(MrwBinClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = mrw_bin_dispose;
  MRW_ELEMENT_CLASS(klass)->change_state = mrw_bin_change_state;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Generic bin", "Generic/Bin", "Simple container object",
                                 "The Morwen developers");
}

static void mrw_bin_init(MrwBin *) {}

MrwElement *mrw_bin_new(const gchar *name) { return MRW_ELEMENT(g_object_new(MRW_TYPE_BIN, "name", name, nullptr)); }

gboolean mrw_bin_add(MrwBin *bin, MrwElement *element) {
  g_return_val_if_fail(MRW_IS_ELEMENT(element), FALSE);
  MrwBinPrivate *priv = bin_priv(bin);
  if (mrw_object_get_parent(MRW_OBJECT(element)) != nullptr || MRW_ELEMENT(bin) == element)
    return FALSE;
  const gchar *name = mrw_object_get_name(MRW_OBJECT(element));
  // Names are unique within a bin, which lets mrw_bin_get_by_name stop at its first match.
  for (GList *l = priv->children; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return FALSE;
  // Sinking turns a floating reference into the bin's own, or adds one if it was already sunk.
  g_object_ref_sink(element);
  mrw_object_set_parent(MRW_OBJECT(element), MRW_OBJECT(bin));
  priv->children = g_list_append(priv->children, element);
  return TRUE;
}

void mrw_bin_add_many(MrwBin *bin, MrwElement *first, ...) {
  va_list args;
  va_start(args, first);
  // The arguments must end with a null pointer; an element that mrw_bin_add refuses is skipped.
  for (MrwElement *e = first; e != nullptr; e = va_arg(args, MrwElement *))
    mrw_bin_add(bin, e);
  va_end(args);
}

gboolean mrw_bin_remove(MrwBin *bin, MrwElement *element) {
  MrwBinPrivate *priv = bin_priv(bin);
  if (!g_list_find(priv->children, element))
    return FALSE;
  priv->children = g_list_remove(priv->children, element);
  mrw_object_set_parent(MRW_OBJECT(element), nullptr);
  // This may free the element unless the caller holds its own reference.
  g_object_unref(element);
  return TRUE;
}

// This is the bin's live list, still owned by the bin and changed by adding or removing.
const GList *mrw_bin_get_children(MrwBin *bin) { return bin_priv(bin)->children; }

// Looks at direct children only; the caller must release the returned reference.
MrwElement *mrw_bin_get_by_name(MrwBin *bin, const gchar *name) {
  for (GList *l = bin_priv(bin)->children; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return MRW_ELEMENT(g_object_ref(l->data));
  return nullptr;
}
