"""The viewer program as a process: lock, HTTP answers, hand-over, exit statuses."""
import http.client
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from viewer_harness import Viewer, free_port, run_viewer, without_log


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def request(port, method, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, path, headers=headers or {})
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res, body


class CommandLine(unittest.TestCase):
    def test_version_help_and_usage_errors(self):
        status, out, _ = run_viewer("--version")
        self.assertEqual((status, out), (0, "mrw-dots-viewer 0.1.0\n"))
        status, out, _ = run_viewer("--help")
        self.assertEqual(status, 0)
        self.assertIn("Simple web server that watches a directory for Morwen `*.dot` files", out)
        for bad in (["-p", "70000"], ["-p", "abc"], ["--bogus"]):
            status, _, err = run_viewer(*bad)
            self.assertEqual(status, 2, bad)
            self.assertTrue(err.strip(), bad)

    def test_dotdir_that_is_a_file_fails_start_up(self):
        with tempfile.NamedTemporaryFile() as f:
            status, out, err = run_viewer("-p", str(free_port()), "-d", f.name)
        self.assertEqual(status, 1)
        self.assertTrue(without_log(err).startswith("Error: Failed to create dot directory\n\nCaused by:\n    "), err)
        self.assertNotIn("Instance", err)
        self.assertEqual(out, "")

    def test_missing_dotdir_is_created_with_parents(self):
        with tempfile.TemporaryDirectory() as tmp:
            deep = os.path.join(tmp, "a", "b", "c")
            with Viewer(dotdir=deep) as v:
                self.assertTrue(os.path.isdir(deep))
                v.wait_log("Instance mrwdots-127.0.0.1-%d is single: true" % v.port)
                v.wait_log('Watching dot files in "%s"' % deep)
                v.wait_log("Starting server on http://127.0.0.1:%d" % v.port)


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.viewer = Viewer()

    @classmethod
    def tearDownClass(cls):
        status = cls.viewer.stop()
        if status != 0:
            raise AssertionError("viewer ended with status %d" % status)

    def test_index_served_for_root_and_by_name(self):
        index = read(os.path.join(os.path.dirname(__file__), "../../web/index.html"), "rb")
        for path in ("/", "/index.html", "/?pipeline=a.dot"):
            res, body = request(self.viewer.port, "GET", path)
            self.assertEqual(res.status, 200, path)
            self.assertEqual(res.getheader("Content-Type"), "text/html")
            self.assertEqual(body, index)

    def test_errors(self):
        res, body = request(self.viewer.port, "GET", "/no/such/file")
        self.assertEqual((res.status, body), (404, b"Not found"))
        for path in ("/ws", "/snapshot"):
            self.assertEqual(request(self.viewer.port, "GET", path)[0].status, 404)
        res, body = request(self.viewer.port, "POST", "/ws/")
        self.assertEqual(res.status, 405)
        self.assertEqual(res.getheader("Allow"), "GET, HEAD")
        self.assertEqual(body, b"This resource only supports GET and HEAD.")
        res, _ = request(self.viewer.port, "DELETE", "/index.html")
        self.assertEqual(res.status, 405)

    def test_head_etag_and_conditions(self):
        res, body = request(self.viewer.port, "GET", "/")
        tag = res.getheader("ETag")
        size = len(body)
        self.assertRegex(tag, r'^"[0-9a-f]+:[0-9a-f]+"$')
        self.assertEqual(tag.split(":")[0], '"%x' % size)
        head, head_body = request(self.viewer.port, "HEAD", "/")
        self.assertEqual((head.status, head_body, head.getheader("ETag")), (200, b"", tag))
        self.assertEqual(int(head.getheader("Content-Length")), size)
        res, body = request(self.viewer.port, "GET", "/", {"If-None-Match": tag})
        self.assertEqual((res.status, body), (304, b""))
        res, body = request(self.viewer.port, "GET", "/", {"If-Match": '"nope"'})
        self.assertEqual((res.status, body), (412, b""))
        res, _ = request(self.viewer.port, "GET", "/", {"If-Match": tag})
        self.assertEqual(res.status, 200)


class InstanceLock(unittest.TestCase):
    def test_second_start_without_file_fails_to_bind(self):
        with Viewer() as first:
            status, out, err = run_viewer("-a", "127.0.0.1", "-p", str(first.port), "-d", first.dotdir)
            self.assertEqual(status, 1)
            self.assertEqual(out, "")
            self.assertIn("is single: false", err)
            self.assertIn("Server already running, trying to open dot file", err)
            self.assertIn("Starting server on http://127.0.0.1:%d" % first.port, err)
            self.assertTrue(without_log(err).startswith("Error: Couldn't bind adresss\n\nCaused by:\n    "), err)
            # A different port is a different instance.
            with Viewer(dotdir=first.dotdir) as other:
                other.wait_log("is single: true")

    def test_log_goes_to_standard_error_without_colours_in_a_pipe(self):
        with Viewer() as first:
            # NO_COLOR empty counts as unset: only the pipe keeps the colours out.
            status, out, err = run_viewer("-a", "127.0.0.1", "-p", str(first.port), "-d", first.dotdir,
                                          env={"NO_COLOR": ""})
            self.assertEqual(status, 1)
            self.assertEqual(out, "")
            self.assertIn(" INFO mrw_dots_viewer: ", err)
            self.assertNotIn("\x1b[", err)

    def test_killed_instance_frees_the_lock(self):
        v = Viewer()
        v.proc.send_signal(signal.SIGKILL)
        v.proc.wait()
        with Viewer(port=v.port) as again:
            again.wait_log("is single: true")
        v.stop()

    def test_interrupt_ends_with_status_zero(self):
        v = Viewer()
        self.assertEqual(v.stop(), 0)


FAKE_OPENER = """#!/bin/sh
# Records its arguments and the descriptors it inherited.
out="$FAKE_OPENER_LOG"
printf '%s\\n' "$@" > "$out.args"
ls -l /proc/$$/fd > "$out.fds" 2>&1
for fd in /proc/$$/fd/*; do readlink "$fd"; done > "$out.links" 2>&1
"""


class HandOver(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        bindir = os.path.join(self.tmp.name, "bin")
        os.mkdir(bindir)
        opener = os.path.join(bindir, "xdg-open")
        with open(opener, "w") as f:
            f.write(FAKE_OPENER)
        os.chmod(opener, stat.S_IRWXU)
        self.log = os.path.join(self.tmp.name, "opener")
        self.env = {"PATH": bindir + ":" + os.environ["PATH"], "FAKE_OPENER_LOG": self.log}

    def tearDown(self):
        self.tmp.cleanup()

    def wait_opened(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.log + ".links"):
                time.sleep(0.1)
                return read(self.log + ".args").split("\n")[0]
            time.sleep(0.05)
        self.fail("the opener was not started")

    def test_second_start_copies_file_and_opens_page(self):
        src = os.path.join(self.tmp.name, "my graph#1.dot")
        with open(src, "w") as f:
            f.write("digraph { a -> b }\n")
        with Viewer() as first:
            status, out, err = run_viewer("-a", "127.0.0.1", "-p", str(first.port), "-d", first.dotdir,
                                          src, env=self.env)
            self.assertEqual(status, 0, err)
            self.assertIn("Copying %s to %s" % (src, os.path.join(first.dotdir, "my graph#1.dot")), err)
            url = "http://127.0.0.1:%d?pipeline=my%%20graph%%231.dot" % first.port
            self.assertIn("Openning " + url, err)
            self.assertEqual(self.wait_opened(), url)
            self.assertEqual(read(os.path.join(first.dotdir, "my graph#1.dot")), "digraph { a -> b }\n")
            # Only the standard descriptors reach the opener: no listening socket, no lock.
            links = [l for l in read(self.log + ".links").split("\n") if l]
            self.assertFalse([l for l in links if l.startswith("socket:")], links)

    def test_second_start_with_missing_file_fails(self):
        with Viewer() as first:
            status, _, err = run_viewer("-a", "127.0.0.1", "-p", str(first.port), "-d", first.dotdir,
                                        os.path.join(self.tmp.name, "absent.dot"), env=self.env)
            self.assertEqual(status, 1)
            self.assertTrue(without_log(err).startswith("Error: Failed to copy .dot file\n\nCaused by:\n"), err)

    def test_file_already_in_the_dot_directory_keeps_its_bytes(self):
        with Viewer() as first:
            inside = os.path.join(first.dotdir, "same.dot")
            with open(inside, "w") as f:
                f.write("digraph { keep }\n")
            status, _, err = run_viewer("-a", "127.0.0.1", "-p", str(first.port), "-d", first.dotdir,
                                        inside, env=self.env)
            self.assertEqual(status, 1)
            self.assertIn("Failed to copy .dot file", err)
            self.assertEqual(read(inside), "digraph { keep }\n")

    def test_second_start_with_open_only(self):
        with Viewer() as first:
            status, out, _ = run_viewer("-a", "127.0.0.1", "-p", str(first.port), "-d", first.dotdir,
                                        "--open", env=self.env)
            self.assertEqual(status, 0)
            self.assertEqual(self.wait_opened(), first.url)

    def test_first_start_opens_after_a_second(self):
        src = os.path.join(self.tmp.name, "a.dot")
        with open(src, "w") as f:
            f.write("digraph {}\n")
        started = time.monotonic()
        with Viewer(src, env=self.env) as v:
            url = self.wait_opened()
            self.assertGreaterEqual(time.monotonic() - started, 0.9)
            self.assertEqual(url, v.url + "?pipeline=a.dot")
            v.wait_log("Openning " + url)

    def test_first_start_with_missing_file_keeps_serving(self):
        with Viewer(os.path.join(self.tmp.name, "gone.dot"), env=self.env) as v:
            v.wait_log("Error opening dot file: Failed to copy .dot file")
            self.assertEqual(request(v.port, "GET", "/")[0].status, 200)


if __name__ == "__main__":
    unittest.main()
