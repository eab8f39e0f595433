"""A real introspection client on our typelibs only: Debian's python3-gi calls GLib and Gio
functions through the typelibs this build compiled (GI_TYPELIB_PATH points at them)."""
import os
import sys
import tempfile

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
gi.require_version("GIRepository", "2.0")
from gi.repository import GIRepository, GLib, Gio, GObject  # noqa: E402

ours = os.path.realpath(os.environ["GI_TYPELIB_PATH"].split(":")[0])
repo = GIRepository.Repository.get_default()
for ns in ("GLib", "GObject", "Gio", "GIRepository"):
    path = os.path.realpath(repo.get_typelib_path(ns))
    if os.path.dirname(path) != ours:
        sys.exit(f"{ns} was loaded from {path}, not from {ours}")

assert GLib.path_get_basename("/a/b/c.txt") == "c.txt"
assert GLib.utf8_strup("héllo", -1) == "HÉLLO"
assert GLib.Variant("(si)", ("x", 3)).unpack() == ("x", 3)
assert GLib.markup_escape_text("<a&b>", -1) == "&lt;a&amp;b&gt;"

with tempfile.TemporaryDirectory() as d:
    f = Gio.File.new_for_path(os.path.join(d, "hello.txt"))
    stream = f.create(Gio.FileCreateFlags.NONE, None)
    stream.write_all(b"hello typelib", None)
    stream.close(None)
    ok, data, _etag = f.load_contents(None)
    assert ok and data == b"hello typelib", data
    info = f.query_info("standard::size", Gio.FileQueryInfoFlags.NONE, None)
    assert info.get_size() == 13
    children = [i.get_name() for i in Gio.File.new_for_path(d).enumerate_children(
        "standard::name", Gio.FileQueryInfoFlags.NONE, None)]
    assert children == ["hello.txt"], children

content_type, _uncertain = Gio.content_type_guess("notes.txt", None)
assert content_type == "text/plain", content_type

store = Gio.ListStore.new(GObject.Object)
store.append(Gio.SimpleAction.new("quit", None))
assert store.get_n_items() == 1 and store.get_item(0).get_name() == "quit"

loop = GLib.MainLoop()
fired = []
GLib.timeout_add(10, lambda: (fired.append(True), loop.quit(), False)[-1])
loop.run()
assert fired == [True]
print("python3-gi client ok")
