"""An independent ICE peer for the interop tests: Debian's python3-aioice, driven over JSON lines.

Standard output, one JSON object a line:
  {"ufrag", "pwd", "candidates": ["a=candidate:..."]}   after gathering
  {"started": t}                                        when the checks start
  {"connected": true, "at": t}                          once the checks succeeded
(t: CLOCK_MONOTONIC in nanoseconds, the clock the C++ side uses)
  {"progress": n}                                       after every 25 of the other side's datagrams
  {"received": n, "intact": bool}                       after the data exchange
Standard input: one line {"ufrag", "pwd", "candidates": [...]} with the other side's details.
Then COUNT datagrams go each way: ours are "aioice <i> " padded with a pattern, theirs must be
"kelp <i> " padded the same way, in order (the other side keeps its sends within a window of our
progress reports, so no socket buffer overflows). Exit status 0 when everything arrived intact.
"""
import argparse
import asyncio
import json
import sys
import time

import aioice


def payload(prefix, i):
    head = f"{prefix} {i} ".encode()
    return head + bytes((i + k) % 251 for k in range(200 - len(head)))


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, sys.stdin.readline)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--controlling", type=int, required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()

    conn = aioice.Connection(ice_controlling=bool(args.controlling))
    await conn.gather_candidates()
    say({"ufrag": conn.local_username, "pwd": conn.local_password,
         "candidates": ["a=candidate:" + c.to_sdp() for c in conn.local_candidates]})

    other = json.loads(await read_line())
    conn.remote_username = other["ufrag"]
    conn.remote_password = other["pwd"]
    for line in other["candidates"]:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[len("a=candidate:"):]))
    await conn.add_remote_candidate(None)

    say({"started": time.monotonic_ns()})
    await asyncio.wait_for(conn.connect(), args.timeout)
    say({"connected": True, "at": time.monotonic_ns()})

    async def receive():
        for i in range(args.count):
            data = await conn.recv()
            if data != payload("kelp", i):
                return i, False
            if i % 25 == 24:
                say({"progress": i + 1})
        return args.count, True

    receiver = asyncio.ensure_future(receive())
    for i in range(args.count):
        await conn.send(payload("aioice", i))
        if i % 25 == 24:
            await asyncio.sleep(0.002)  # a little pacing keeps loopback buffers from overflowing
    received, intact = await asyncio.wait_for(receiver, args.timeout)
    say({"received": received, "intact": intact})
    # Let the last acknowledgements and checks leave before closing.
    await asyncio.sleep(0.2)
    await conn.close()
    return 0 if intact and received == args.count else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
