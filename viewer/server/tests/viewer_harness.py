"""Starts mrw-dots-viewer on a free loopback port with its own dot directory, for the tests."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

VIEWER = os.environ.get("MRW_DOTS_VIEWER", "mrw-dots-viewer")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Viewer:
    """One viewer process; its standard error (the log) is collected line by line."""

    def __init__(self, *extra, dotdir=None, port=None, env=None, wait=True, address="127.0.0.1", wrapper=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="mrw-viewer-")
        self.dotdir = dotdir or os.path.join(self.tmp.name, "dots")
        self.port = free_port() if port is None else port
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.update(env or {})
        address_args = ["-a", address] if address is not None else []
        self.args = [*wrapper, VIEWER, *address_args, "-p", str(self.port), "-d", self.dotdir, *extra]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, text=True, errors="replace")
        self.out_lines = []
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._out_reader = threading.Thread(target=self._read_out, daemon=True)
        self._out_reader.start()
        if wait:
            self.wait_listening()

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def _read_out(self):
        for line in self.proc.stdout:
            with self._cond:
                self.out_lines.append(line.rstrip("\n"))

    def wait_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line with {text!r}; log:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def log_text(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._reader.join(5)
                raise AssertionError("viewer ended early: " + self.log_text())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("viewer did not listen")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        self._out_reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_viewer(*extra, env=None, timeout=20):
    """Runs the program to its end; returns (status, stdout, stderr)."""
    full_env = dict(os.environ, NO_COLOR="1")
    full_env.update(env or {})
    p = subprocess.run([VIEWER, *extra], capture_output=True, text=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z ")


def without_log(text):
    """The text less its log lines: what the program printed besides logging."""
    return "".join(l for l in text.splitlines(keepends=True) if not LOG_LINE.match(l))


def rename_into(dotdir, name, content, tmpdir=None):
    """Writes `content` under a temporary name and renames it to `name` inside `dotdir`."""
    dest = os.path.join(dotdir, name)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    tmp = os.path.join(tmpdir or os.path.dirname(dest), "." + os.path.basename(name) + ".part")
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(tmp, mode) as f:
        f.write(content)
    os.rename(tmp, dest)
    return dest


# Runs a program in a namespace of its own: with "--hosts FILE" its /etc/hosts is FILE, otherwise
# its network is a fresh one whose loopback interface is brought up (SIOCSIFFLAGS: up, loopback,
# running), so that it may bind wildcard addresses without being reachable from anywhere else.
_ISOLATE = """
import ctypes, fcntl, os, socket, struct, sys
args = sys.argv[1:]
if args[0] == "--hosts":
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(args[1].encode(), b"/etc/hosts", None, 4096, None) != 0:
        raise OSError(ctypes.get_errno(), "bind mount of " + args[1])
    args = args[2:]
else:
    fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sH22x", b"lo", 0x49))
os.execvp(args[0], args)
"""

_isolation_works = None


def isolation_available():
    """Namespaces need root (CI runs as root) and a system that allows them."""
    global _isolation_works
    if _isolation_works is None:
        _isolation_works = False
        if os.geteuid() == 0 and shutil.which("unshare"):
            probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
            _isolation_works = probe.returncode == 0
    return _isolation_works


def in_private_network():
    """A wrapper for Viewer(): the program runs in a network namespace of its own."""
    return ["unshare", "--net", "--", sys.executable, "-c", _ISOLATE]


def with_hosts_file(path):
    """A wrapper for Viewer(): the program resolves names through the hosts file at `path`."""
    return ["unshare", "--mount", "--", sys.executable, "-c", _ISOLATE, "--hosts", path]
