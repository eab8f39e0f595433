"""The directory watcher: what reaches connected viewers when files move in and out."""
import asyncio
import json
import os
import shutil
import tempfile
import unittest

from viewer_harness import Viewer, rename_into
from ws_client import connect, drain, expected_json, recv_until, run


def summary(messages):
    """(type, name, content) of each message, in order."""
    out = []
    for m in messages:
        obj = json.loads(m)
        out.append((obj["type"], obj["name"], obj.get("content")))
    return out


class Watcher(unittest.TestCase):
    def setUp(self):
        self.viewer = Viewer(env={"SPDLOG_LEVEL": "warn,mrw_dots_viewer=debug"})
        self.d = self.viewer.dotdir
        self.outside = tempfile.mkdtemp(prefix="mrw-outside-")

    def tearDown(self):
        self.viewer.stop()
        shutil.rmtree(self.outside, ignore_errors=True)

    def watch(self, action, expect, viewers=1, listed=None):
        """Connects viewers and a snapshot client, runs `action`, returns what each received:
        `expect` messages, waited for as long as a loaded machine needs, and any extra ones.
        `listed` is how many files the listing brings (by default the top-level .dot files)."""
        if listed is None:
            listed = len([n for n in os.listdir(self.d) if n.endswith(".dot") and not n.startswith(".")])

        async def scenario():
            clients = [await connect(self.viewer) for _ in range(viewers)]
            snap = await connect(self.viewer, "/snapshot/")
            for c in clients:
                await recv_until(c, listed)  # the listing
            await asyncio.get_running_loop().run_in_executor(None, action)
            got = [await recv_until(c, expect, 30.0) + await drain(c, 0.5) for c in clients]
            snap_got = await drain(snap, 0.1)
            for c in clients + [snap]:
                await c.close()
            return got, snap_got

        got, snap_got = run(scenario())
        self.assertEqual(snap_got, [], "snapshot clients get no graphs")
        return got

    def test_rename_in_at_any_depth_reaches_every_viewer(self):
        def action():
            rename_into(self.d, "a.dot", "digraph { a }\n", self.outside)
            os.makedirs(os.path.join(self.d, "sub", "deep"))
            rename_into(self.d, "sub/deep/b.dot", "digraph { b }\n", self.outside)

        got = self.watch(action, 2, viewers=2)
        for messages in got:
            self.assertEqual(summary(messages), [("NewDot", "a.dot", "digraph { a }\n"),
                                                 ("NewDot", "sub/deep/b.dot", "digraph { b }\n")])
        first = json.loads(got[0][0])
        st = os.stat(os.path.join(self.d, "a.dot"))
        self.assertEqual(first["creation_time"], st.st_mtime_ns // 1_000_000)
        self.assertEqual(got[0][0], expected_json(first))

    def test_file_renamed_into_a_brand_new_directory_is_not_lost(self):
        def action():
            for i in range(20):
                new_dir = os.path.join(self.d, f"fresh{i}", "inner")
                os.makedirs(new_dir)
                rename_into(self.d, f"fresh{i}/inner/g.dot", f"digraph {{ g{i} }}", self.outside)

        got = self.watch(action, 20)[0]
        names = sorted({name for _, name, _ in summary(got)})
        self.assertEqual(names, sorted(f"fresh{i}/inner/g.dot" for i in range(20)))

    def test_removal_and_renames_withdraw_old_names(self):
        for name in ("gone.dot", "moved.dot", "old.dot"):
            with open(os.path.join(self.d, name), "w") as f:
                f.write("digraph {}")

        def action():
            os.remove(os.path.join(self.d, "gone.dot"))
            os.rename(os.path.join(self.d, "moved.dot"), os.path.join(self.outside, "moved.dot"))
            os.rename(os.path.join(self.d, "old.dot"), os.path.join(self.d, "new.dot"))
            rename_into(self.d, "t.dot", "digraph { t }", None)  # from t.dot.part inside the tree

        got = summary(self.watch(action, 5)[0])
        self.assertEqual(got, [("DotRemoved", "gone.dot", None), ("DotRemoved", "moved.dot", None),
                               ("DotRemoved", "old.dot", None), ("NewDot", "new.dot", "digraph {}"),
                               ("NewDot", "t.dot", "digraph { t }")])
        removed = self.viewer.wait_log('Sending {"creation_time":0,"name":"gone.dot","type":"DotRemoved"} to client')
        self.assertIn("DEBUG", removed)

    def test_directory_moves_withdraw_the_old_names(self):
        for name in ("sub/a.dot", "sub/deep/b.dot"):
            os.makedirs(os.path.dirname(os.path.join(self.d, name)), exist_ok=True)
            with open(os.path.join(self.d, name), "w") as f:
                f.write("digraph { %s }" % name)

        def within():
            # The old names go, the new ones come, and the moved directory is still watched
            # under its new name.
            os.rename(os.path.join(self.d, "sub"), os.path.join(self.d, "moved"))
            rename_into(self.d, "moved/deep/late.dot", "digraph { late }", self.outside)

        def out_of_tree():
            # Every name below it goes, and what happens there afterwards is not reported.
            os.rename(os.path.join(self.d, "moved"), os.path.join(self.outside, "moved"))
            rename_into(self.outside, "moved/deep/after.dot", "digraph { after }", None)
            rename_into(self.d, "marker.dot", "digraph { marker }", self.outside)

        async def scenario():
            clients = [await connect(self.viewer) for _ in range(2)]
            for c in clients:
                await recv_until(c, 2)  # the listing
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, within)
            first = [await recv_until(c, 5, 30.0) for c in clients]
            await loop.run_in_executor(None, out_of_tree)
            second = [await recv_until(c, 4, 30.0) + await drain(c, 0.5) for c in clients]
            for c in clients:
                await c.close()
            return first, second

        def kinds(messages):
            return sorted((kind, name) for kind, name, _ in summary(messages))

        first, second = run(scenario())
        for got in first:
            self.assertEqual(kinds(got[:2]), [("DotRemoved", "sub/a.dot"), ("DotRemoved", "sub/deep/b.dot")])
            self.assertEqual(kinds(got[2:]), [("NewDot", "moved/a.dot"), ("NewDot", "moved/deep/b.dot"),
                                              ("NewDot", "moved/deep/late.dot")])
        for got in second:
            self.assertEqual(kinds(got[:3]), [("DotRemoved", "moved/a.dot"), ("DotRemoved", "moved/deep/b.dot"),
                                              ("DotRemoved", "moved/deep/late.dot")])
            self.assertEqual(kinds(got[3:]), [("NewDot", "marker.dot")])

    def test_removed_dot_directory_is_reported(self):
        os.rmdir(self.d)
        self.viewer.wait_log("WARN")
        self.assertIn("WARN mrw_dots_viewer: ", self.viewer.wait_log("dot directory"))

    def test_in_place_writes_and_other_names_are_not_announced(self):
        def action():
            with open(os.path.join(self.d, "inplace.dot"), "w") as f:
                f.write("digraph { in place }")
            for name in ("x.DOT", ".dot", "y.dot.tmp"):
                rename_into(self.d, name, "digraph {}", self.outside)

        self.assertEqual(self.watch(action, 0)[0], [])

    def test_empty_and_unreadable_files(self):
        def action():
            rename_into(self.d, "empty.dot", "", self.outside)
            rename_into(self.d, "bad.dot", b"digraph { \xff }", self.outside)

        got = summary(self.watch(action, 1)[0])
        self.assertEqual(got, [("NewDot", "empty.dot", "")])
        self.viewer.wait_log('Could not read file "%s/bad.dot"' % self.d)

    def test_many_renames_none_lost_or_repeated(self):
        count = 300

        def action():
            for i in range(count):
                rename_into(self.d, f"burst{i:03}.dot", f"digraph {{ n{i} }}", self.outside)

        got = summary(self.watch(action, count)[0])
        self.assertEqual([name for _, name, _ in got], [f"burst{i:03}.dot" for i in range(count)])


if __name__ == "__main__":
    unittest.main()
