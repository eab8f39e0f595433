"""Client sessions over real sockets: listing, messages, snapshot fan-out, frames, exit rule."""
import asyncio
import http.client
import json
import os
import shutil
import socket
import stat
import struct
import tempfile
import time
import unittest

import websockets

from viewer_harness import Viewer
from ws_client import (connect, drain, expected_json, masked_frame, raw_connect, read_raw_frame, recv_until,
                       run)

DEBUG = {"SPDLOG_LEVEL": "warn,mrw_dots_viewer=debug"}


def write(path, data, mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w", encoding=None if isinstance(data, bytes) else "utf-8") as f:
        f.write(data)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def wait_count(viewer, text, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while viewer.log_text().count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    if viewer.log_text().count(text) != count:
        raise AssertionError(f"expected {count} lines with {text!r}:\n" + viewer.log_text())


class Listing(unittest.TestCase):
    def test_new_viewer_gets_every_dot_file_oldest_first_with_exact_bytes(self):
        tricky = 'digraph "q\\"uote" {\n\ta [label="back\\\\slash \x01\x1f\x7f /"];\r\n\b\f é € 😀 }\n'
        with Viewer(env=DEBUG) as v:
            d = v.dotdir
            base = 1_700_000_000_000_000_000
            write(f"{d}/a.dot", "x\n", base + 3_000_700_000)
            write(f"{d}/b.dot", tricky, base + 1_000_000_000)
            write(f"{d}/sub/deep/c.dot", "digraph { c }", base + 2_000_000_000)
            for excluded in ("x.DOT", ".dot", "y.dot.tmp", "z.gv"):
                write(f"{d}/{excluded}", "digraph {}", base)
            write(f"{d}/e.dot", "", base)
            write(f"{d}/f.dot", b"digraph { \xff\xfe }", base)
            os.mkfifo(f"{d}/fifo.dot")

            async def scenario():
                ws = await connect(v)
                got = await recv_until(ws, 3) + await drain(ws, 0.3)
                await ws.close()
                return got

            got = run(scenario())
            expected = [
                expected_json({"content": tricky, "creation_time": (base + 1_000_000_000) // 1_000_000,
                               "name": "b.dot", "type": "NewDot"}),
                expected_json({"content": "digraph { c }", "creation_time": (base + 2_000_000_000) // 1_000_000,
                               "name": "sub/deep/c.dot", "type": "NewDot"}),
                expected_json({"content": "x\n", "creation_time": (base + 3_000_700_000) // 1_000_000,
                               "name": "a.dot", "type": "NewDot"}),
            ]
            self.assertEqual(got, expected)
            v.wait_log("ERROR mrw_dots_viewer: ===>Empty file: %s/e.dot" % d)
            v.wait_log("ERROR mrw_dots_viewer: ===>Error reading file: %s/f.dot" % d)
            v.wait_log("Listing dot files in %s" % d)
            v.wait_log("Viewer Client added: ")

    def test_empty_directory_sends_nothing_and_links_do_not_loop(self):
        with Viewer() as v:
            os.symlink(v.dotdir, os.path.join(v.dotdir, "loop"))

            async def scenario():
                ws = await connect(v)
                got = await drain(ws, 0.3)
                await ws.close()
                return got

            self.assertEqual(run(scenario()), [])


class Snapshots(unittest.TestCase):
    def test_request_from_any_client_reaches_every_snapshot_client(self):
        with Viewer() as v:
            async def scenario():
                viewer = await connect(v)
                s1 = await connect(v, "/snapshot/")
                s2 = await connect(v, "/snapshot/")
                await asyncio.sleep(0.1)
                await viewer.send('{"type":"Snapshot","from":"page"}')
                r1 = await recv_until(s1, 1)
                r2 = await recv_until(s2, 1)
                await s1.send('["Snapshot"]')
                r1 += await recv_until(s1, 1)
                r2 += await recv_until(s2, 1)
                leftover = await drain(viewer, 0.3)
                for ws in (viewer, s1, s2):
                    await ws.close()
                return r1, r2, leftover

            r1, r2, leftover = run(scenario())
            self.assertEqual(r1, ['{"type":"Snapshot"}'] * 2)
            self.assertEqual(r2, ['{"type":"Snapshot"}'] * 2)
            self.assertEqual(leftover, [])
            v.wait_log("Snapshot Client added: ")

    def test_incoming_acceptance(self):
        accepted = ['{"type":"Snapshot"}', '{"type":"Snapshot","x":[1,{"y":null}]}',
                    '{"type":{"Snapshot":null}}', '["Snapshot"]', ' \n {"type" : "Snapshot"}\t']
        refused = ['{"type":"snapshot"}', '{"kind":"Snapshot"}', '{"type":"Snapshot","type":"Snapshot"}',
                   '{"type":7}', '[]', '["Snapshot","Hello"]', '"Snapshot"', 'not json',
                   '{"type":"Snapshot"} trailing',
                   # Numbers out of range must not stop the server.
                   '[1e999]', '{"type":1e999}', '-1e400']
        with Viewer(env=DEBUG) as v:
            async def scenario():
                sender = await connect(v)
                snap = await connect(v, "/snapshot/")
                await asyncio.sleep(0.1)
                results = {}
                for text in accepted:
                    await sender.send(text)
                    results[text] = await recv_until(snap, 1)
                for text in refused:
                    await sender.send(text)
                    results[text] = await drain(snap, 0.25)
                await sender.send('{"type":"Hello"}')
                await sender.send(b'{"type":"Snapshot"}')  # binary frames are ignored
                results["binary"] = await drain(snap, 0.3)
                # A fragmented text message is put back together.
                await sender.send(['{"type":', '"Snap', 'shot"}'])
                results["fragmented"] = await recv_until(snap, 1) + await drain(snap, 0.2)
                await sender.close()
                await snap.close()
                return results

            results = run(scenario())
            for text in accepted:
                self.assertEqual(results[text], ['{"type":"Snapshot"}'], text)
            for text in refused:
                self.assertEqual(results[text], [], text)
                v.wait_log("ERROR mrw_dots_viewer: Failed to parse message `%s`: " % text.replace("\n", "\\x0a").replace("\t", "\\x09"))
            self.assertEqual(results["binary"], [])
            self.assertEqual(results["fragmented"], ['{"type":"Snapshot"}'])
            v.wait_log("DEBUG mrw_dots_viewer: Got Hello message")


class Frames(unittest.TestCase):
    def test_ping_close_and_dropped_connection(self):
        with Viewer() as v:
            async def scenario():
                ws = await connect(v)
                pong = await ws.ping(b"abc")
                await asyncio.wait_for(pong, 5)
                await ws.close(code=1000)
                codes = [ws.close_code]
                ws = await connect(v)
                await ws.close(code=3001, reason="bye")
                codes.append(ws.close_code)
                return codes

            self.assertEqual(run(scenario()), [1000, 3001])
            wait_count(v, "Client removed: ", 2)
            # A client that drops the connection without a close frame is removed too.
            raw_connect(v).close()
            wait_count(v, "Client removed: ", 3)

    def test_failures_are_logged_with_their_step_and_normal_ends_are_not(self):
        with Viewer(env=DEBUG) as v:
            async def normal():
                ws = await connect(v)
                await ws.close()
            run(normal())
            wait_count(v, "Client removed: ", 1)
            reset = raw_connect(v)
            reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            reset.close()
            v.wait_log("Client Addr(#2): read failed: ")
            # HTTP: a request that is not HTTP fails its read; a client that leaves between two
            # requests is the normal end of a connection.
            garbage = socket.create_connection(("127.0.0.1", v.port))
            garbage.sendall(b"\x01\x02 nonsense\r\n\r\n")
            garbage.recv(1024)
            garbage.close()
            v.wait_log("read failed: ")
            res = http.client.HTTPConnection("127.0.0.1", v.port, timeout=10)
            res.request("GET", "/")
            res.getresponse().read()
            res.close()
            wait_count(v, "Client removed: ", 2)
            time.sleep(0.3)
            failures = [line for line in v.log_text().split("\n") if "failed: " in line]
            self.assertEqual(len(failures), 2, failures)
            self.assertTrue(all(" DEBUG " in line for line in failures), failures)
            self.assertTrue(failures[1].split("DEBUG mrw_dots_viewer: ")[1].startswith("HTTP connection from 127.0.0.1:"),
                            failures)

    def test_close_frames_are_answered_with_their_code_or_none(self):
        cases = [
            (b"", b"\x88\x00"),
            (b"\x03\xe8", b"\x88\x02\x03\xe8"),
            (b"\x0b\xb9bye", b"\x88\x02\x0b\xb9"),
        ]
        with Viewer() as v:
            for sent, answer in cases:
                s = raw_connect(v)
                s.sendall(masked_frame(0x8, sent))
                self.assertEqual(read_raw_frame(s), answer, sent)
                s.close()
            wait_count(v, "Client removed: ", len(cases))

    def test_client_that_keeps_its_end_open_after_closing_is_dropped(self):
        with Viewer() as v:
            s = raw_connect(v)
            s.sendall(masked_frame(0x8, b"\x03\xe8"))
            self.assertEqual(read_raw_frame(s), b"\x88\x02\x03\xe8")
            # The client neither closes nor sends: after a few seconds the server stops waiting.
            started = time.monotonic()
            v.wait_log("Client removed: ", timeout=30)
            self.assertGreater(time.monotonic() - started, 4)
            s.close()

    def test_client_that_never_reads_is_closed_once_its_outbox_is_huge(self):
        with Viewer() as v:
            s = raw_connect(v, rcvbuf=4096)
            v.wait_log("Viewer Client added")
            big = "digraph { " + "n" * (9 * 1024 * 1024) + " }"
            outside = tempfile.mkdtemp()
            try:
                for i in range(10):
                    tmp = os.path.join(outside, "big.dot")
                    with open(tmp, "w") as f:
                        f.write(big)
                    os.rename(tmp, os.path.join(v.dotdir, f"big{i}.dot"))
                v.wait_log("does not read its messages, closing it", timeout=30)
                v.wait_log("Client removed: ")
            finally:
                s.close()
                shutil.rmtree(outside)

    def test_failed_handshakes_leave_the_registry_alone(self):
        with Viewer() as v:
            def get(path, headers):
                conn = http.client.HTTPConnection("127.0.0.1", v.port, timeout=5)
                conn.request("GET", path, headers=headers)
                res = conn.getresponse()
                res.read()
                conn.close()
                return res.status, res.reason

            ok = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
            cases = [
                ({}, (400, "No WebSocket Upgrade header found")),
                ({k: val for k, val in ok.items() if k != "Connection"}, (400, "No Connection upgrade")),
                ({k: val for k, val in ok.items() if k != "Sec-WebSocket-Version"},
                 (400, "WebSocket version header is required")),
                (dict(ok, **{"Sec-WebSocket-Version": "99"}), (400, "Unsupported WebSocket version")),
                ({k: val for k, val in ok.items() if k != "Sec-WebSocket-Key"}, (400, "Handshake error")),
                (dict(ok, Origin="http://evil.example"), (403, "Forbidden")),
            ]
            for headers, expected in cases:
                for route in ("/ws/", "/snapshot/"):
                    self.assertEqual(get(route, headers), expected, (route, headers))
            self.assertNotIn("Client added", v.log_text())

            async def same_origin():
                ws = await connect(v, origin=f"http://127.0.0.1:{v.port}")
                await ws.close()
            run(same_origin())
            v.wait_log("Viewer Client added")


FAKE_OPENER = "#!/bin/sh\nexit 0\n"


class ExitRule(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        opener = os.path.join(self.tmp.name, "xdg-open")
        with open(opener, "w") as f:
            f.write(FAKE_OPENER)
        os.chmod(opener, stat.S_IRWXU)
        self.env = {"PATH": self.tmp.name + ":" + os.environ["PATH"]}

    def tearDown(self):
        self.tmp.cleanup()

    def test_last_viewer_leaving_ends_the_process(self):
        with Viewer("--open", env=self.env) as v:
            async def scenario():
                a = await connect(v)
                b = await connect(v)
                await a.close()
                await asyncio.sleep(2.5)
                alive = v.proc.poll() is None
                await b.close()
                return alive

            self.assertTrue(run(scenario()), "one viewer left, the other is still there")
            self.assertEqual(v.proc.wait(10), 0)
            v.wait_log("No more clients, exiting")

    def test_reload_within_the_grace_period_keeps_serving(self):
        with Viewer("--open", env=self.env) as v:
            async def scenario():
                a = await connect(v)
                await a.close()
                await asyncio.sleep(0.3)
                b = await connect(v)
                await asyncio.sleep(2.5)
                alive = v.proc.poll() is None
                await b.close()
                return alive

            self.assertTrue(run(scenario()))
            self.assertEqual(v.proc.wait(10), 0)

    def test_snapshot_client_leaving_with_no_viewer_ends_the_process(self):
        with Viewer("--open", env=self.env) as v:
            async def scenario():
                s = await connect(v, "/snapshot/")
                await s.close()
            run(scenario())
            self.assertEqual(v.proc.wait(10), 0)

    def test_without_open_mode_the_server_stays(self):
        with Viewer() as v:
            async def scenario():
                a = await connect(v)
                await a.close()
                await asyncio.sleep(2.5)
            run(scenario())
            self.assertIsNone(v.proc.poll())


if __name__ == "__main__":
    unittest.main()
