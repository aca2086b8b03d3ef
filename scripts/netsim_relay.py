#!/usr/bin/env python3
"""The link relay of scripts/netsim: every peer link of the simulated network runs through it.

One process, one asyncio loop. For each dialled link "i->j" it listens on a port of its own
and forwards each connection made there to node j, giving both directions the delay, jitter
and loss of an internet path (see LinkModel). Bandwidth is not limited here: the harness puts
a token bucket (tc tbf) on each node's link, both ways.

Started by the harness with a JSON file of links ({"links": [{"id", "src", "dst", "listen":
[host, port], "target": [host, port]}], "delay_ms", "jitter_ms", "loss", "seed"}). It prints
"ready" once every port listens, then reads commands, one a line, on standard input:

  block ID ID ...   links that stop carrying bytes (a partition: held, not lost)
  unblock           every link carries bytes again
  stats             prints one JSON line: bytes and connections per link, and every
                    connection's bytes each way (open and closed)
  quit              closes everything and exits

A blocked link holds what it read (up to the window) and delivers it once unblocked, and a
connection accepted while it is blocked is forwarded only then, as TCP would after a cable
is plugged in again. Standard input closing is "quit".
"""

import asyncio
import collections
import json
import math
import random
import sys
import time

MSS = 1448                # payload bytes of one TCP segment on the emulated path
RTO_MIN = 0.2             # the smallest retransmission time-out (Linux)
WINDOW = 4 * 1024 * 1024  # bytes held per direction before the relay stops reading
READ_SIZE = 256 * 1024


class LinkModel:
    """Delivery times of one direction of one connection.

    Every chunk the relay reads gets a one-way delay of delay +/- jitter (uniform). A TCP
    stream is never reordered, so a chunk is never due before the one read before it. Loss is
    per segment of MSS bytes with probability `loss`: a chunk of n bytes is s = ceil(n / MSS)
    segments, and when any of them is lost the chunk (and, by the ordering rule, everything
    behind it: head-of-line blocking) waits for the retransmission. A loss with at least three
    segments behind it in the chunk is repaired by fast retransmit, one round trip later; a
    loss at the tail of a burst waits for the retransmission time-out, RTO = round trip +
    max(RTO_MIN, 4 x jitter), as a sender without later segments to trigger duplicate
    acknowledgements does. Several losses in one chunk are repaired in the same round
    (selective acknowledgements), so they cost one penalty.
    """

    def __init__(self, delay, jitter, loss, rng):
        self.delay = delay
        self.jitter = jitter
        self.loss = loss
        self.rng = rng
        self.last_due = 0.0
        self.losses = 0

    def rtt(self):
        return 2 * self.delay

    def rto(self):
        return self.rtt() + max(RTO_MIN, 4 * self.jitter)

    def penalty(self, nbytes):
        """Extra seconds the chunk waits for retransmissions (0 when nothing was lost)."""
        if self.loss <= 0 or nbytes <= 0:
            return 0.0
        segments = math.ceil(nbytes / MSS)
        # The first lost segment, drawn by inversion of the geometric distribution.
        u = self.rng.random()
        if u >= 1 - (1 - self.loss) ** segments:
            return 0.0
        first = int(math.log1p(-u) / math.log1p(-self.loss)) if self.loss < 1 else 0
        self.losses += 1
        behind = segments - 1 - min(first, segments - 1)
        return self.rtt() if behind >= 3 else self.rto()

    def due(self, now, nbytes):
        """The time a chunk of nbytes read at `now` reaches the other end."""
        delay = self.delay + self.rng.uniform(-self.jitter, self.jitter)
        due = max(self.last_due, now + max(0.0, delay) + self.penalty(nbytes))
        self.last_due = due
        return due


class Link:
    def __init__(self, spec):
        self.id = spec["id"]
        self.src = spec["src"]
        self.dst = spec["dst"]
        self.listen = tuple(spec["listen"])
        self.target = tuple(spec["target"])
        self.open = asyncio.Event()
        self.open.set()
        self.conns = []         # Connection records, open and closed
        self.live = set()       # transports of open connections


class Connection:
    def __init__(self, link, started):
        self.link = link
        self.started = started
        self.ended = None
        self.sent = 0           # bytes from the dialling node (src) to dst
        self.received = 0       # bytes from dst back to src


class Relay:
    def __init__(self, config):
        self.rng = random.Random(config.get("seed"))
        self.delay = config["delay_ms"] / 1000.0
        self.jitter = config["jitter_ms"] / 1000.0
        self.loss = config["loss"]
        self.links = {spec["id"]: Link(spec) for spec in config["links"]}
        self.servers = []
        self.losses = 0

    async def start(self):
        for link in self.links.values():
            self.servers.append(await asyncio.start_server(
                lambda r, w, link=link: self.serve(link, r, w), *link.listen, backlog=64))

    async def serve(self, link, cr, cw):
        conn = Connection(link, time.time())
        link.conns.append(conn)
        link.live.add(cw.transport)
        uw = None
        try:
            await link.open.wait()
            try:
                ur, uw = await asyncio.wait_for(asyncio.open_connection(*link.target), 10)
            except (OSError, asyncio.TimeoutError):
                return
            link.live.add(uw.transport)
            await asyncio.gather(self.pump(link, conn, cr, uw, True), self.pump(link, conn, ur, cw, False))
        finally:
            conn.ended = time.time()
            for w in (cw, uw):
                if w is not None:
                    link.live.discard(w.transport)
                    w.close()

    async def pump(self, link, conn, reader, writer, forward):
        model = LinkModel(self.delay, self.jitter, self.loss, self.rng)
        loop = asyncio.get_running_loop()
        queue = collections.deque()  # (due, data), due times never decreasing
        state = {"held": 0, "done": False}
        wake = asyncio.Event()
        room = asyncio.Event()
        room.set()

        async def deliver():
            while True:
                while not queue:
                    if state["done"]:
                        return
                    wake.clear()
                    await wake.wait()
                due, data = queue[0]
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                await link.open.wait()
                queue.popleft()
                writer.write(data)
                await writer.drain()
                state["held"] -= len(data)
                if state["held"] < WINDOW:
                    room.set()

        sender = asyncio.ensure_future(deliver())
        try:
            while True:
                if state["held"] >= WINDOW:
                    room.clear()
                    await room.wait()
                data = await reader.read(READ_SIZE)
                if not data:
                    break
                if forward:
                    conn.sent += len(data)
                else:
                    conn.received += len(data)
                before = model.losses
                queue.append((model.due(loop.time(), len(data)), data))
                self.losses += model.losses - before
                state["held"] += len(data)
                wake.set()
            state["done"] = True
            wake.set()
            await sender
            if writer.can_write_eof():
                writer.write_eof()
        except (OSError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            sender.cancel()
            writer.close()

    def block(self, ids):
        for i in ids:
            if i in self.links:
                self.links[i].open.clear()

    def unblock(self):
        for link in self.links.values():
            link.open.set()

    def stats(self):
        out = {"losses": self.losses, "links": {}}
        for link in self.links.values():
            out["links"][link.id] = {
                "src": link.src, "dst": link.dst, "blocked": not link.open.is_set(),
                "conns": [[c.started, c.ended, c.sent, c.received] for c in link.conns]}
        return out

    def close(self):
        for srv in self.servers:
            srv.close()
        for link in self.links.values():
            link.open.set()
            for t in list(link.live):
                t.abort()


async def main(path):
    with open(path) as f:
        relay = Relay(json.load(f))
    await relay.start()
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode().split()
        if not line or line[0] == "quit":
            break
        if line[0] == "block":
            relay.block(line[1:])
        elif line[0] == "unblock":
            relay.unblock()
        elif line[0] == "stats":
            print(json.dumps(relay.stats(), separators=(",", ":")), flush=True)
    relay.close()
    await asyncio.sleep(0.1)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: netsim_relay.py LINKS.json", file=sys.stderr)
        sys.exit(2)
    asyncio.run(main(sys.argv[1]))
