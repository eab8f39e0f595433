"""WebSocket helpers over the independent client library."""
import asyncio
import json
import os
import socket
import struct

import websockets


def expected_json(obj):
    """The server's form, produced independently: sorted keys, compact, UTF-8 kept as is."""
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


async def connect(viewer, route="/ws/", **kw):
    return await websockets.connect(f"ws://127.0.0.1:{viewer.port}{route}", max_size=None, **kw)


async def drain(ws, quiet=0.5):
    """Every message until none has arrived for `quiet` seconds."""
    out = []
    while True:
        try:
            out.append(await asyncio.wait_for(ws.recv(), quiet))
        except asyncio.TimeoutError:
            return out


async def recv_until(ws, count, timeout=10.0):
    out = []
    while len(out) < count:
        out.append(await asyncio.wait_for(ws.recv(), timeout))
    return out


def run(coro):
    return asyncio.run(coro)


def raw_connect(viewer, route="/ws/", rcvbuf=None):
    """A WebSocket opened over a plain socket, for frames the client library will not send."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", viewer.port))
    s.sendall(f"GET {route} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise AssertionError("connection closed during the handshake: %r" % head)
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise AssertionError("handshake refused: %r" % head)
    return s


def masked_frame(opcode, payload=b""):
    """One final client frame (masked, as clients must), payload under 126 bytes."""
    key = os.urandom(4)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + masked


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise AssertionError(f"connection closed after {len(out)} of {n} bytes")
        out += chunk
    return out


def read_raw_frame(sock):
    """The next server frame as its exact bytes (server frames are not masked)."""
    head = recv_exactly(sock, 2)
    length = head[1] & 0x7F
    if length == 126:
        ext = recv_exactly(sock, 2)
        head += ext
        length = struct.unpack("!H", ext)[0]
    elif length == 127:
        ext = recv_exactly(sock, 8)
        head += ext
        length = struct.unpack("!Q", ext)[0]
    return head + recv_exactly(sock, length)
