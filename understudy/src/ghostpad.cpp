/* Ghost pads: a bin's own pads that stand for pads of the elements inside it. A ghost pad has an
 * inner proxy pad linked to its target, so that data crosses the bin's edge in both ways. */
#include "private.h"

namespace {

const gchar *const other_key = "mrw-ghost-other";   // the ghost's proxy, the proxy's ghost
const gchar *const target_key = "mrw-ghost-target"; // the inner pad a ghost stands for

MrwPad *other(MrwPad *pad) { return static_cast<MrwPad *>(g_object_get_data(G_OBJECT(pad), other_key)); }

MrwFlowReturn forward_chain(MrwPad *pad, MrwObject *, GBytes *buffer) { return mrw_pad_push(other(pad), buffer); }

MrwFlowReturn forward_getrange(MrwPad *pad, MrwObject *, guint64 offset, guint size, GBytes **buffer) {
  return mrw_pad_pull_range(other(pad), offset, size, buffer);
}

MrwFlowReturn forward_eos(MrwPad *pad, MrwObject *) { return mrw_pad_push_eos(other(pad)); }

gboolean forward_query_length(MrwPad *pad, MrwObject *, guint64 *length) {
  return mrw_pad_peer_query_length(other(pad), length);
}

// The proxy goes with its ghost, unlinked from the target first.
void release_proxy(gpointer data) {
  MrwPad *proxy = MRW_PAD(data);
  if (g_autoptr(MrwPad) peer = mrw_pad_get_peer(proxy)) {
    if (mrw_pad_get_direction(proxy) == MRW_PAD_SRC)
      mrw_pad_unlink(proxy, peer);
    else
      mrw_pad_unlink(peer, proxy);
  }
  g_object_unref(proxy);
}

} // namespace

MrwPad *mrw_ghost_pad_new(const gchar *name, MrwPad *target) {
  g_return_val_if_fail(MRW_IS_PAD(target), nullptr);
  g_autoptr(MrwPad) peer = mrw_pad_get_peer(target);
  g_return_val_if_fail(peer == nullptr, nullptr);
  MrwPadDirection direction = mrw_pad_get_direction(target);
  MrwPad *ghost = mrw_pad_new(name, direction);
  MrwPad *proxy =
      MRW_PAD(g_object_ref_sink(mrw_pad_new(nullptr, direction == MRW_PAD_SRC ? MRW_PAD_SINK : MRW_PAD_SRC)));
  if (direction == MRW_PAD_SRC) {
    mrw_pad_link(target, proxy);
    mrw_pad_set_chain_function(proxy, forward_chain);
    mrw_pad_set_eos_function(proxy, forward_eos);
    mrw_pad_set_getrange_function(ghost, forward_getrange);
    mrw_pad_set_query_length_function(ghost, forward_query_length);
  } else {
    mrw_pad_link(proxy, target);
    mrw_pad_set_chain_function(ghost, forward_chain);
    mrw_pad_set_eos_function(ghost, forward_eos);
    mrw_pad_set_getrange_function(proxy, forward_getrange);
    mrw_pad_set_query_length_function(proxy, forward_query_length);
  }
  g_object_set_data(G_OBJECT(proxy), other_key, ghost);
  g_object_set_data_full(G_OBJECT(ghost), other_key, proxy, release_proxy);
  g_object_set_data(G_OBJECT(ghost), target_key, target);
  return ghost;
}

MrwPad *mrw_ghost_pad_get_target(MrwPad *pad) {
  auto *target = static_cast<MrwPad *>(g_object_get_data(G_OBJECT(pad), target_key));
  g_autoptr(MrwPad) linked = target ? mrw_pad_get_peer(target) : nullptr;
  // The target counts while it is still linked to this ghost's proxy.
  return linked != nullptr && linked == other(pad) ? MRW_PAD(g_object_ref(target)) : nullptr;
}

MrwPad *mrw_ghost_pad_of_proxy(MrwPad *pad) {
  if (g_object_get_data(G_OBJECT(pad), target_key) != nullptr)
    return nullptr;
  return other(pad);
}
