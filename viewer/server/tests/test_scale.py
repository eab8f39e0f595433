"""Large trees and many viewers: what the server holds in memory while it serves them."""
import asyncio
import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from viewer_harness import Viewer
from ws_client import expected_json, run

import websockets

KIB = 1024
MIB = 1024 * 1024


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class MemoryProbe:
    """The server's resident memory: sampled every few milliseconds, and the kernel's own peak where
    it can be reset, so that a short peak between two samples is not missed."""

    def __init__(self, pid):
        self.pid = pid
        self.baseline = status_kib(pid, "VmRSS") * KIB
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            self.kernel_peak = True
        except OSError:
            self.kernel_peak = False
        self.sampled = self.baseline
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.is_set():
            try:
                self.sampled = max(self.sampled, status_kib(self.pid, "VmRSS") * KIB)
            except (OSError, AssertionError):
                return
            time.sleep(0.005)

    def growth(self):
        """Peak resident memory above the baseline, in bytes."""
        self._stop.set()
        self._thread.join()
        peak = self.sampled
        if self.kernel_peak:
            peak = max(peak, status_kib(self.pid, "VmHWM") * KIB)
        return peak - self.baseline


def dot_text(tag, size):
    """A graph of exactly `size` bytes whose text names `tag`."""
    head = f"digraph g{tag} {{\n  label=\"{tag}\";\n  // "
    tail = "\n}\n"
    return head + ("x" * (size - len(head) - len(tail))) + tail


class LargeListing(unittest.TestCase):
    """A tree of many 256 KB graphs lists completely to a client that reads, with the server holding
    a few MiB at a time. The files are hard links to a few distinct graphs, so that 2 GB of tree
    take a few MiB of disk; each message is checked against the graph its name links to."""

    FILE_SIZE = 256 * KIB
    DISTINCT = 16

    def list_tree(self, count):
        # The tree is made before the viewer starts, so that only the listing reports it.
        tmp = tempfile.TemporaryDirectory(prefix="mrw-tree-")
        self.addCleanup(tmp.cleanup)
        dotdir = os.path.join(tmp.name, "dots")
        bases = os.path.join(tmp.name, "bases")
        os.makedirs(bases)
        contents = []
        for b in range(self.DISTINCT):
            text = dot_text(b, self.FILE_SIZE)
            with open(os.path.join(bases, f"{b}.dot"), "w") as f:
                f.write(text)
            contents.append(text)
        expected = {}
        for k in range(count):
            name = f"d{k // 500:02}/f{k:05}.dot"
            path = os.path.join(dotdir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.link(os.path.join(bases, f"{k % self.DISTINCT}.dot"), path)
            expected[name] = k % self.DISTINCT
        times = [os.stat(os.path.join(bases, f"{b}.dot")).st_mtime_ns // 1_000_000
                 for b in range(self.DISTINCT)]
        with Viewer(dotdir=dotdir) as v:
            # A first viewer warms the server up (threads, allocator) before the baseline.
            async def warm_up():
                ws = await websockets.connect(f"ws://127.0.0.1:{v.port}/ws/", max_size=None)
                await ws.recv()
                await ws.close()
            run(warm_up())
            time.sleep(0.3)

            probe = MemoryProbe(v.proc.pid)

            async def scenario():
                ws = await websockets.connect(f"ws://127.0.0.1:{v.port}/ws/", max_size=None)
                seen = {}
                exact_checked = set()
                while len(seen) < count:
                    text = await asyncio.wait_for(ws.recv(), 60)
                    obj = json.loads(text)
                    name = obj["name"]
                    self.assertFalse(name in seen, f"{name} listed twice")
                    base = expected[name]
                    self.assertEqual(obj["content"], contents[base], name)
                    self.assertEqual(obj["creation_time"], times[base], name)
                    if base not in exact_checked:
                        self.assertEqual(text, expected_json(obj))
                        exact_checked.add(base)
                    seen[name] = True
                await ws.close()
                return seen

            seen = run(scenario())
            growth = probe.growth()
            self.assertEqual(set(seen), set(expected))
            # The listing holds a window of messages and one file at a time, whatever the tree.
            self.assertLess(growth, 8 * MIB + 2 * self.FILE_SIZE,
                            f"server grew by {growth / MIB:.1f} MiB listing {count} files")
            self.assertNotIn("does not read its messages", v.log_text())

    def test_tree_larger_than_the_outbox_bound(self):
        self.list_tree(300)

    def test_two_gigabyte_tree(self):
        self.list_tree(8000)


class SharedMessages(unittest.TestCase):
    """One graph announced to many viewers is held once, not once per viewer."""

    VIEWERS = 200
    GRAPH = 10 * MIB

    def test_one_large_graph_to_many_viewers(self):
        with Viewer() as v:
            outside = tempfile.mkdtemp(prefix="mrw-outside-")
            try:
                self.fan_out(v, outside)
            finally:
                shutil.rmtree(outside)

    def fan_out(self, v, outside):
        text = dot_text("big", self.GRAPH)
        staged = os.path.join(outside, "big.dot")
        with open(staged, "w") as f:
            f.write(text)

        async def scenario():
            clients = []
            for _ in range(self.VIEWERS):
                # A small receive buffer keeps what waits in the kernel for a paused client small.
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
                sock.connect(("127.0.0.1", v.port))
                ws = await websockets.connect(f"ws://127.0.0.1:{v.port}/ws/", sock=sock, max_size=None)
                clients.append(ws)
            deadline = time.monotonic() + 30
            while v.log_text().count("Viewer Client added") < self.VIEWERS and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            # Every client stops reading: the message then waits in all outboxes at once.
            for ws in clients:
                ws.transport.pause_reading()
            await asyncio.sleep(0.3)
            probe = MemoryProbe(v.proc.pid)
            final = os.path.join(v.dotdir, "big.dot")
            os.rename(staged, final)
            await asyncio.sleep(1.0)
            expected = expected_json({"content": text, "creation_time": os.stat(final).st_mtime_ns // 1_000_000,
                                      "name": "big.dot", "type": "NewDot"})
            matches = 0
            for ws in clients:
                ws.transport.resume_reading()
                message = await asyncio.wait_for(ws.recv(), 60)
                matches += message == expected
                del message
                await ws.close()
            return matches, probe.growth()

        matches, growth = run(scenario())
        self.assertEqual(matches, self.VIEWERS)
        self.assertLess(growth, 3 * self.GRAPH,
                        f"server grew by {growth / MIB:.1f} MiB for one {self.GRAPH // MIB} MiB graph")


if __name__ == "__main__":
    unittest.main()
