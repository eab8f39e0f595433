"""WebSocket helpers over the independent client library."""
import asyncio
import json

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
