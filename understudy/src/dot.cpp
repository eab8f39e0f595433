/* Pipeline graphs as Graphviz text, and timestamped dumps of them into the dump directory. */
#include "private.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Graphviz identifiers made of the object's address, so that names need no escaping there.
std::string node_id(gconstpointer p) { return "node_" + std::to_string(reinterpret_cast<guintptr>(p)); }

// Makes a quoted Graphviz string: a"b becomes "a\"b", and a real newline becomes the two
// characters \n, which Graphviz draws as a line break. Null gives an empty string.
std::string quoted(const gchar *text) {
  std::string out = "\"";
  for (const gchar *p = text ? text : ""; *p; ++p) {
    if (*p == '"' || *p == '\\')
      out += '\\';
    if (*p == '\n') {
      out += "\\n";
      continue;
    }
    out += *p;
  }
  return out + "\"";
}

// Writes one element as a cluster with its pads as nodes, and calls itself for the children of a
// bin. Edges go to a string of their own, because an edge written inside a cluster would make the
// pad at its other end a member of that cluster too.
void write_element(MrwElement *e, std::string &out, std::string &edges, const std::string &indent) {
  MrwState state;
  // A timeout of 0 never waits for an unfinished change, so a graph can be taken in the middle of
  // one; it then shows the state last reached.
  mrw_element_get_state(e, &state, nullptr, 0);
  MrwElementFactory *factory = mrw_element_get_factory(e);
  g_autofree gchar *label = g_strdup_printf("%s\n%s\n[%s]", G_OBJECT_TYPE_NAME(e), mrw_object_get_name(MRW_OBJECT(e)),
                                            mrw_state_get_name(state));
  out += indent + "subgraph cluster_" + node_id(e) + " {\n";
  out += indent + "  label=" + quoted(label) + ";\n";
  out += indent + "  style=\"filled,rounded\";\n  color=black;\n";
  out += indent + "  fillcolor=" + std::string(MRW_IS_BIN(e) ? "\"#ffffff\"" : "\"#aaffaa\"") + ";\n";
  // An element that no factory made has no tooltip.
  if (factory != nullptr)
    out += indent + "  tooltip=" + quoted(mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory))) + ";\n";
  for (const GList *l = mrw_element_get_pads(e); l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    bool src = mrw_pad_get_direction(pad) == MRW_PAD_SRC;
    out += indent + "  " + node_id(pad) +
           " [shape=box, style=filled, fillcolor=" + (src ? "\"#ffaaaa\"" : "\"#aaaaff\"") +
           ", label=" + quoted(mrw_object_get_name(MRW_OBJECT(pad))) + "];\n";
    g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad);
    // Links into a ghost pad's inner proxy are drawn to the ghost pad on the bin's edge; a ghost
    // sink pad is drawn linked to its target.
    MrwPad *shown = peer ? mrw_ghost_pad_of_proxy(peer) : nullptr;
    // Only the source end writes the edge, so that a link is drawn once although both of its pads
    // are visited.
    if (src && peer != nullptr)
      edges += "  " + node_id(pad) + " -> " + node_id(shown ? shown : static_cast<MrwPad *>(peer)) + ";\n";
    if (!src)
      if (g_autoptr(MrwPad) target = mrw_ghost_pad_get_target(pad))
        edges += "  " + node_id(pad) + " -> " + node_id(target) + ";\n";
  }
  // Inner bins become clusters inside this one, each level indented by two more spaces.
  if (MRW_IS_BIN(e))
    for (const GList *l = mrw_bin_get_children(MRW_BIN(e)); l; l = l->next)
      write_element(MRW_ELEMENT(l->data), out, edges, indent + "  ");
  if (mrw_element_get_pads(e) == nullptr && !MRW_IS_BIN(e))
    out += indent + "  " + node_id(e) + " [style=invis, label=\"\"];\n"; // clusters need a node
  out += indent + "}\n";
}

} // namespace

// The bin itself is the graph, so its type, name and state form the graph's label and only its
// children become clusters. The caller frees the text with g_free.
gchar *mrw_debug_bin_to_dot_data(MrwBin *bin, MrwDebugGraphDetails) {
  std::string body, edges;
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next)
    write_element(MRW_ELEMENT(l->data), body, edges, "  ");
  MrwState state;
  mrw_element_get_state(MRW_ELEMENT(bin), &state, nullptr, 0);
  g_autofree gchar *label = g_strdup_printf("<%s>\n%s\n[%s]", G_OBJECT_TYPE_NAME(bin),
                                            mrw_object_get_name(MRW_OBJECT(bin)), mrw_state_get_name(state));
  std::string out = "digraph pipeline {\n  rankdir=LR;\n  fontname=\"sans\";\n  fontsize=\"10\";\n";
  out += "  labelloc=t;\n  nodesep=.1;\n  ranksep=.2;\n  label=" + quoted(label) + ";\n";
  out += "  node [style=\"filled,rounded\", shape=box, fontsize=\"9\", fontname=\"sans\", margin=\"0.0,0.0\"];\n";
  out += "  edge [labelfontsize=\"6\", fontsize=\"9\", fontname=\"monospace\"];\n";
  // An empty bin gets one invisible node, so that the graph still has something to lay out under
  // its label.
  if (body.empty())
    body = "  " + node_id(bin) + " [style=invis, label=\"\"];\n";
  // The edges follow all the clusters, at the top level of the graph, where they can join pads of
  // any two clusters.
  out += body + edges + "}\n";
  return g_strdup(out.c_str());
}

// Does nothing unless the dump directory is set in the environment, so callers need not test for
// it themselves.
void mrw_debug_bin_to_dot_file_with_ts(MrwBin *bin, MrwDebugGraphDetails details, const gchar *name) {
  const gchar *dir = g_getenv("MRW_DEBUG_DUMP_DOT_DIR");
  if (dir == nullptr || *dir == '\0' || bin == nullptr || name == nullptr)
    return;
  guint64 t = mrw_util_get_timestamp() - mrw_init_timestamp();
  // The elapsed time is split into hours, minutes, seconds and nanoseconds: 3725 seconds and 5
  // nanoseconds give 1.02.05.000000005 before the name. The padded fields make dumps of the same
  // hour sort by time.
  g_autofree gchar *base = g_strdup_printf(
      "%u.%02u.%02u.%09u-%s.dot", (guint)(t / (3600 * G_GUINT64_CONSTANT(1000000000))),
      (guint)((t / (60 * G_GUINT64_CONSTANT(1000000000))) % 60), (guint)((t / G_GUINT64_CONSTANT(1000000000)) % 60),
      (guint)(t % G_GUINT64_CONSTANT(1000000000)), name);
  // A name with a separator would write outside the dump directory.
  if (strchr(name, G_DIR_SEPARATOR) != nullptr) {
    g_warning("graph dump name \"%s\" holds a directory separator; not written", name);
    return;
  }
  g_autofree gchar *path = g_build_filename(dir, base, nullptr);
  // The text is first written under a hidden name and then renamed, so that a program watching for
  // .dot files does not meet a half-written one. Both names are in the same directory, which keeps
  // the rename within one file system.
  g_autofree gchar *tmp_base = g_strconcat(".", base, ".tmp", nullptr);
  g_autofree gchar *tmp = g_build_filename(dir, tmp_base, nullptr);
  g_autofree gchar *data = mrw_debug_bin_to_dot_data(bin, details);
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(tmp, data, -1, &error)) {
    g_warning("could not write pipeline graph %s: %s", tmp, error->message);
    return;
  }
  if (g_rename(tmp, path) != 0) {
    g_warning("could not move pipeline graph into place as %s: %s", path, g_strerror(errno));
    // Without this a failed rename would leave the hidden file behind.
    g_unlink(tmp);
  }
}
