"""The viewer program as a process: lock, HTTP answers, hand-over, exit statuses."""
import http.client
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from viewer_harness import (Viewer, free_port, in_private_network, isolation_available, run_viewer,
                            with_hosts_file, without_log)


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


def request_with_host(port, path, host, extra=None):
    """A GET with exactly the Host header given (none for None); WebSocket routes get the
    upgrade headers. Returns the status."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
    if host is not None:
        conn.putheader("Host", host)
    if path != "/":
        for name, value in (("Upgrade", "websocket"), ("Connection", "Upgrade"),
                            ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")):
            conn.putheader(name, value)
    for name, value in (extra or {}).items():
        conn.putheader(name, value)
    conn.endheaders()
    res = conn.getresponse()
    if res.status != 101:
        res.read()
    conn.close()
    return res.status


class HostNames(unittest.TestCase):
    """Only requests naming this server by an IP literal, localhost, its started name or the
    machine's name are served: a page of another site whose name resolves to 127.0.0.1 gets 403."""

    ROUTES = (("/", 200), ("/ws/", 101), ("/snapshot/", 101))

    def check_table(self, v, cases):
        for host, allowed, extra in cases:
            for path, ok in self.ROUTES:
                expected = ok if allowed else 403
                if extra and path == "/":
                    continue  # Origin concerns the WebSocket routes
                self.assertEqual(request_with_host(v.port, path, host, extra), expected, (host, path, extra))

    def test_host_and_origin_table(self):
        with Viewer() as v:
            p = v.port
            cases = [
                (f"127.0.0.1:{p}", True, None),
                ("127.0.0.1", True, None),
                (f"[::1]:{p}", True, None),
                (f"localhost:{p}", True, None),
                ("LocalHost", True, None),
                (f"{socket.gethostname()}:{p}", True, None),
                (f"evil.example:{p}", False, None),
                ("evil.example", False, None),
                (f"localhost.evil.example:{p}", False, None),
                (f"127.0.0.1.evil.example:{p}", False, None),
                ("", False, None),
                (None, False, None),
                (f"127.0.0.1:{p}", False, {"Origin": "http://evil.example"}),
                (f"evil.example:{p}", False, {"Origin": f"http://evil.example:{p}"}),
                (f"localhost:{p}", True, {"Origin": f"http://localhost:{p}"}),
            ]
            self.check_table(v, cases)

    def test_started_name_is_allowed(self):
        if not isolation_available():
            self.skipTest("needs root and namespaces")
        name = f"mrw-viewer-test-{os.getpid()}"
        with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
            hosts.write(f"127.0.0.1 localhost\n127.0.0.1 {name}\n")
            hosts.flush()
            with Viewer(address=name, wrapper=with_hosts_file(hosts.name)) as v:
                v.wait_log(f"Starting server on http://{name}:{v.port}")
                self.check_table(v, [(f"{name}:{v.port}", True, None), (name.upper(), True, None),
                                     (f"other-{name}:{v.port}", False, None)])


def listening_addresses(port):
    """The local addresses of the sockets listening on `port`, from the kernel's tables."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                address, port_hex = fields[1].rsplit(":", 1)
                if fields[3] == "0A" and int(port_hex, 16) == port:
                    found.append(address)
    return found


class DefaultAddress(unittest.TestCase):
    def test_default_serves_loopback_only(self):
        with Viewer(address=None) as v:
            v.wait_log(f"Instance mrwdots-127.0.0.1-{v.port} is single: true")
            v.wait_log(f"Starting server on http://127.0.0.1:{v.port}")
            self.assertEqual(listening_addresses(v.port), ["0100007F"])
        status, out, _ = run_viewer("--help")
        self.assertRegex(out, r"--address.*127\.0\.0\.1")


# Records the address it is handed, then opens it as a browser would: the page must be there.
CHECKING_OPENER = """#!/bin/sh
printf '%s\\n' "$1" > "$FAKE_OPENER_LOG.url"
"$FAKE_OPENER_PYTHON" -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).status)' "$1" > "$FAKE_OPENER_LOG.status" 2>&1
touch "$FAKE_OPENER_LOG.done"
"""


class WithFakeOpener(unittest.TestCase):
    """Puts the script OPENER first on the PATH given to the viewer, as the desktop opener."""

    OPENER = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        bindir = os.path.join(self.tmp.name, "bin")
        os.mkdir(bindir)
        opener = os.path.join(bindir, "xdg-open")
        with open(opener, "w") as f:
            f.write(self.OPENER)
        os.chmod(opener, stat.S_IRWXU)
        self.log = os.path.join(self.tmp.name, "opener")
        self.env = {"PATH": bindir + ":" + os.environ["PATH"], "FAKE_OPENER_LOG": self.log,
                    "FAKE_OPENER_PYTHON": sys.executable}

    def tearDown(self):
        self.tmp.cleanup()


class PageAddress(WithFakeOpener):
    """The page address handed to the browser and logged can be opened, whatever was bound."""

    OPENER = CHECKING_OPENER

    def opened(self, v, timeout=20):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.log + ".done"):
            if time.monotonic() > deadline or v.proc.poll() is not None:
                self.fail("the opener did not finish; log:\n" + v.log_text())
            time.sleep(0.05)
        url = read(self.log + ".url").strip()
        status = read(self.log + ".status").strip()
        for suffix in (".url", ".status", ".done"):
            os.remove(self.log + suffix)
        return url, status

    def test_address_table(self):
        src = os.path.join(self.tmp.name, "a.dot")
        with open(src, "w") as f:
            f.write("digraph {}\n")
        # address, port (None: a free one), isolated network, expected page base ({} is the port)
        cases = [
            ("0.0.0.0", None, True, "http://127.0.0.1:{}"),
            ("::", None, True, "http://[::1]:{}"),
            ("::1", None, True, "http://[::1]:{}"),
            ("127.0.0.1", 0, False, "http://127.0.0.1:{}"),
            ("localhost", None, False, "http://localhost:{}"),
        ]
        for address, port, isolated, base in cases:
            if isolated and not isolation_available():
                continue
            for extra, suffix in ((["--open"], ""), ([src], "?pipeline=a.dot")):
                with self.subTest(address=address, port=port, extra=extra):
                    wrapper = in_private_network() if isolated else ()
                    with Viewer(*extra, address=address, port=port, env=self.env, wrapper=wrapper,
                                wait=False) as v:
                        url, status = self.opened(v)
                        pattern = re.escape(base.format("PORT") + suffix).replace("PORT", r"(\d+)")
                        match = re.fullmatch(pattern, url)
                        self.assertTrue(match, url)
                        bound = int(match.group(1))
                        self.assertNotEqual(bound, 0)
                        if port is None:
                            self.assertEqual(bound, v.port)
                        self.assertEqual(status, "200", url)
                        v.wait_log("Starting server on " + base.format(bound))
                        v.wait_log("Openning " + url)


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
            self.assertIn("bind 127.0.0.1:%d: " % first.port, err, "the step that failed")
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


class HandOver(WithFakeOpener):
    OPENER = FAKE_OPENER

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
