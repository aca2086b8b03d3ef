#!/usr/bin/env python3
"""Multi-node soak test of Kestrel-Core; started by scripts/soak, which installs and builds first.

Five nodes run side by side, each in a network namespace of its own with its own data
directory, joined by a bridge in the root namespace. Every peer link goes through a TCP
proxy in this process that delays traffic, stalls it now and then and cuts connections.
Two nodes mine. While the load runs, one payment a second goes from a random funded
wallet to a random other one, and now and then one node is stopped with SIGTERM and
started again on the same data directory. At the end the harness lets mining confirm what
was admitted, then checks that every admitted payment is in every node's chain exactly
once, that all tips agree, and that the nodes which ran the whole time are back near their
starting thread, descriptor and memory figures.

With --full FIXTURE (a data directory of 30,000 blocks, whose wallet.TESTNET.json mined them
all and whose second.wallet.json is the other side of its transfers) the run has two parts.
First the nodes start from prefixes of that chain (15,000, 20,000, 29,000, 30,000 and 20,000
blocks), none mining and no chaos, and each must reach the 30,000-block tip within a bound;
the time each took is reported. A chain holds at most 30,000 blocks, so the load then runs
on the 20,000-block prefix: every node is started again from it, node 4 with the fixture's
wallet (the coins of all 20,000 blocks) and node 3 with the second one, and the run goes on
as above for MINUTES. At the end it also reports how long each block took from its miner's
"Accepted" line to the last node that took it (p50/p99).

Usage: soak.py BINARY [MINUTES] [--full FIXTURE]. Needs root; prints "soak skipped: ..." and
exits 0 where namespaces cannot be made. Traffic stays on this machine: loopback inside each
namespace and the bridge's private subnet, which exists only for the run. Everything it made
(nodes, proxy, namespaces, links, temporary directory, gpg-agents) is removed on every way out.
"""

import asyncio
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from kestrel_sim import (LOG_TIME, Bridge, chain_tx_ids, kill_leftovers, log_wall, percentile, run,
                         session_ends, stop_process, timeline, write_prefix)

NODES = 5
MINERS = (0, 1)                 # node indices started with --mine
MINE_INTERVALS = ("4s", "5s")   # different cadences, so the miners' phases drift
RESTARTABLE = (1, 2, 3)         # nodes 0 and 4 run the whole time (resource checks)
P2P_PORT = 18444
RPC = "127.0.0.1:18445"         # each node's API, on the loopback of its own namespace
PROXY_PORT_BASE = 21000

THREAD_MARGIN = 3               # end threads may exceed start threads by this much
FD_MARGIN = 6                   # end descriptors may exceed start descriptors by this much
RSS_FACTOR = 3.0                # end VmRSS may be at most this multiple of the start value

START_WAIT = 90                 # seconds for a node to answer /status after start
STOP_WAIT = 15                  # seconds for a node to exit after SIGTERM
PEER_WAIT = 60                  # seconds for the nodes to connect before the load
SETTLE_MAX = 150                # seconds for confirmations and convergence at the end
ANY_SENDER = os.environ.get("KESTREL_SOAK_ANY_SENDER") == "1"

# --full: the chain prefixes the nodes converge from (node i starts with the first
# FULL_PREFIXES[i] blocks of the fixture), the bound for all of them to reach its tip, and
# the prefix the load then mines on. A chain holds at most FULL_BLOCKS blocks.
FULL_BLOCKS = 30000
FULL_PREFIXES = (15000, 20000, 29000, 30000, 20000)
FULL_LOAD_PREFIX = 20000
CONVERGE_MAX = 300
FULL_WALLETS = {4: "wallet.TESTNET.json", 3: "second.wallet.json"}   # node -> fixture file
SENDER_QUIET = 15               # seconds after a restart before a node sends payments

def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", flush=True)


# ---------------------------------------------------------------------------------------
# Proxy: one listening port per dialled link in the root namespace, forwarding to the
# target node. Delay is applied per chunk in arrival order; a stall holds a link's
# traffic (both directions, bytes kept and delivered later); a cut aborts a connection.
# Bytes are never changed, dropped from the middle of a stream or reordered.


class Link:
    def __init__(self, name, listen_host, port, target_host, target_port):
        self.name = name
        self.listen = (listen_host, port)
        self.target = (target_host, target_port)
        self.delay = random.uniform(0.02, 0.15)
        self.stalled_until = 0.0
        self.conns = set()       # open (client writer, upstream writer) pairs


class Proxy:
    def __init__(self, links):
        self.links = links
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._main, daemon=True)
        self.ready = threading.Event()
        self.error = None
        self.servers = []
        self.cuts = 0
        self.stalls = 0
        self.connections = 0

    def start(self):
        self.thread.start()
        self.ready.wait(10)
        if self.error:
            raise RuntimeError(f"proxy: {self.error}")

    def _main(self):
        asyncio.set_event_loop(self.loop)
        try:
            for link in self.links:
                srv = self.loop.run_until_complete(asyncio.start_server(
                    lambda r, w, link=link: self._serve(link, r, w), *link.listen))
                self.servers.append(srv)
        except OSError as e:
            self.error = e
        self.ready.set()
        if not self.error:
            self.loop.run_forever()

    async def _serve(self, link, cr, cw):
        try:
            ur, uw = await asyncio.wait_for(asyncio.open_connection(*link.target), 4)
        except (OSError, asyncio.TimeoutError):
            cw.close()
            return
        self.connections += 1
        pair = (cw, uw)
        link.conns.add(pair)
        try:
            await asyncio.gather(self._pump(link, cr, uw), self._pump(link, ur, cw))
        finally:
            link.conns.discard(pair)
            for w in pair:
                w.close()

    async def _pump(self, link, reader, writer):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                if data is None:
                    return
                while True:
                    now = self.loop.time()
                    wait = max(due - now, link.stalled_until - time.monotonic())
                    if wait <= 0:
                        break
                    await asyncio.sleep(min(wait, 0.25))
                writer.write(data)
                await writer.drain()

        sender = asyncio.ensure_future(deliver())
        last_due = 0.0
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                jitter = random.uniform(0, link.delay / 2)
                last_due = max(last_due, self.loop.time() + link.delay + jitter)
                queue.put_nowait((last_due, data))
            queue.put_nowait((last_due, None))
            await sender
            if writer.can_write_eof():
                writer.write_eof()
        except (OSError, asyncio.CancelledError, ConnectionError):
            pass
        finally:
            sender.cancel()
            writer.close()

    # Called from the harness thread.
    def stall(self, link, seconds):
        link.stalled_until = time.monotonic() + seconds
        self.stalls += 1

    def unstall_all(self):
        for link in self.links:
            link.stalled_until = 0.0

    def cut(self, link):
        def do():
            for cw, uw in list(link.conns):
                for w in (cw, uw):
                    if w.transport:
                        w.transport.abort()
        if link.conns:
            self.cuts += 1
            self.loop.call_soon_threadsafe(do)
            return True
        return False

    def stop(self):
        if not self.loop.is_running():
            return

        def do():
            for srv in self.servers:
                srv.close()
            for link in self.links:
                for cw, uw in list(link.conns):
                    for w in (cw, uw):
                        if w.transport:
                            w.transport.abort()
            self.loop.call_later(0.2, self.loop.stop)
        self.loop.call_soon_threadsafe(do)
        self.thread.join(5)


# ---------------------------------------------------------------------------------------
# Nodes


class Node:
    def __init__(self, index, binary, base, ns, ip, peers, mine_interval, logname=None):
        self.index = index
        self.binary = binary
        self.ns = ns
        self.ip = ip
        self.data = os.path.join(base, f"node{index}")
        self.tmp = os.path.join(base, f"tmp{index}")
        self.logpath = os.path.join(base, logname or f"node{index}.log")
        self.peers = peers
        self.mine_interval = mine_interval
        self.proc = None
        self.wallet = None
        self.starts = 0
        self.started = 0.0              # monotonic time of the last start
        self.stopping = False
        self.crashes = []

    def start(self):
        os.makedirs(self.tmp, exist_ok=True)
        args = ["ip", "netns", "exec", self.ns, self.binary, "start", "--data", self.data,
                "--listen", f"{self.ip}:{P2P_PORT}", "--rpc", RPC, "--peer", ",".join(self.peers)]
        if self.mine_interval:
            args += ["--mine", "--interval", self.mine_interval]
        env = dict(os.environ, TMPDIR=self.tmp)
        logf = open(self.logpath, "a")
        logf.write(f"==== soak: start #{self.starts + 1}\n")
        logf.flush()
        # ip netns exec runs the program in its own process, so the pid is the node's.
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                                     env=env, start_new_session=True)
        logf.close()
        self.starts += 1
        self.started = time.monotonic()
        self.stopping = False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=STOP_WAIT):
        """SIGTERM and wait; returns the exit status, or None when it had to be killed."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        self.stopping = True
        return stop_process(self.proc, timeout)

    def cli(self, *args, timeout=20):
        return run(["ip", "netns", "exec", self.ns, self.binary, *args],
                   check=False, timeout=timeout, env=dict(os.environ, TMPDIR=self.tmp))

    def status(self):
        try:
            r = self.cli("status", "--rpc", RPC, timeout=12)
        except subprocess.TimeoutExpired:
            return None
        if r.returncode != 0:
            return None
        try:
            return json.loads(r.stdout)
        except ValueError:
            return None

    def wait_ready(self, timeout=START_WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not self.alive():
                return None
            st = self.status()
            if st:
                self.wallet = st["wallet"]
                return st
            time.sleep(0.5)
        return None

    def resources(self):
        pid = self.proc.pid
        try:
            threads = len(os.listdir(f"/proc/{pid}/task"))
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            rss = 0
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            return {"threads": threads, "fds": fds, "rss_kb": rss}
        except OSError:
            return None

    def chain_blocks(self):
        with open(os.path.join(self.data, "chain.TESTNET.json")) as f:
            return json.load(f).get("blocks") or []

    def timeline(self):
        """The chain lines of the log, in order: (start number, wall time, height, hash prefix)
        for each "Accepted" block, with hash prefix None for an "Adopted" chain (its height)."""
        try:
            with open(self.logpath, errors="replace") as f:
                return timeline(f, "==== soak: start #")
        except OSError:
            return []

    def log_tail(self, lines=25):
        try:
            with open(self.logpath, errors="replace") as f:
                return f.readlines()[-lines:]
        except OSError:
            return []


# ---------------------------------------------------------------------------------------
# The run


class Soak:
    def __init__(self, binary, minutes, fixture=None):
        self.binary = os.path.abspath(binary)
        self.minutes = minutes
        self.fixture = fixture and os.path.abspath(fixture)   # --full: the 30,000-block data dir
        self.tag = f"{os.getpid() % 100000}"
        self.base = None
        self.net = None
        self.proxy = None
        self.nodes = []                 # the nodes of the part running now
        self.all_nodes = []             # and of earlier parts (for the clean-up)
        self.peers = {}                 # node index -> proxy endpoints it dials
        self.subnet = None
        self.failures = []
        self.payments = []              # admitted: dicts with id, from, to, amount
        self.rejected = {}              # reason -> count
        self.restarts = 0
        self.restart_thread = None
        self.restart_lock = threading.Lock()
        self.closing = False
        self.peak = {}
        self.res_start = {}
        self.restart_marks = []         # (node index, wall time of the stop, start number after)
        self.prefix_files = {}          # --full: block count -> chain file of that prefix
        self.prefix_tips = {}           # and its tip, as validate reports it
        self.converged = []             # --full: summary lines of the convergence part

    # -- network -------------------------------------------------------------------------

    def setup_network(self):
        self.net = Bridge(f"ks{self.tag}", NODES)
        self.net.up()
        self.subnet = self.net.subnet
        netem = 0
        for i in range(NODES):
            # A little extra latency and loss on the wire where netem exists (optional).
            r = run(["tc", "qdisc", "add", "dev", f"ks{self.tag}v{i}", "root", "netem", "delay", "5ms", "2ms",
                     "loss", "0.5%"], check=False)
            netem += r.returncode == 0
        log(f"network: bridge {self.net.bridge} {self.subnet}.1/24, {NODES} namespaces"
            f"{', netem on the veths' if netem == NODES else ', no netem (proxy delays only)'}")

    def teardown_network(self):
        if self.net:
            self.net.down()

    # -- setup ---------------------------------------------------------------------------

    def setup(self):
        self.base = tempfile.mkdtemp(prefix="kestrel-soak-")
        self.setup_network()
        self.setup_proxy()
        self.make_nodes(MINERS)
        self.start_nodes()

    def setup_proxy(self):
        # Each node dials the next two around the ring: a full mesh with one dialler per
        # pair, every link through its own proxy port.
        links, self.peers = [], {i: [] for i in range(NODES)}
        for i in range(NODES):
            for step in (1, 2):
                j = (i + step) % NODES
                port = PROXY_PORT_BASE + 10 * i + j
                links.append(Link(f"{i}->{j}", f"{self.subnet}.1", port, f"{self.subnet}.{10 + j}", P2P_PORT))
                self.peers[i].append(f"{self.subnet}.1:{port}")
        self.proxy = Proxy(links)
        self.proxy.start()

    def make_nodes(self, miners, logname="node{}.log"):
        """The nodes of the next part, on the same data directories as any earlier part's."""
        self.nodes = []
        for i in range(NODES):
            interval = MINE_INTERVALS[MINERS.index(i)] if i in miners else None
            self.nodes.append(Node(i, self.binary, self.base, f"ks{self.tag}n{i}",
                                   f"{self.subnet}.{10 + i}", self.peers[i], interval, logname.format(i)))
        self.all_nodes += self.nodes

    def start_nodes(self):
        for n in self.nodes:
            n.start()
        for n in self.nodes:
            if not n.wait_ready():
                raise RuntimeError(f"node {n.index} did not start:\n" + "".join(n.log_tail()))
        log("nodes up: " + ", ".join(f"{n.index}{'(miner)' if n.mine_interval else ''}={n.wallet[:8]}"
                                     for n in self.nodes))

    # -- --full: fixture prefixes and convergence ------------------------------------------

    def prepare_prefixes(self):
        """Writes every prefix of the fixture chain the run starts nodes from as a chain file
        of its own, the way the program writes one (JSON indented by two spaces, no line feed
        at the end), and has the program validate it, which also gives its tip."""
        with open(os.path.join(self.fixture, "chain.TESTNET.json")) as f:
            chain = json.load(f)
        blocks = chain.get("blocks") or []
        if len(blocks) != FULL_BLOCKS:
            raise RuntimeError(f"{self.fixture}: {len(blocks)} blocks, not {FULL_BLOCKS}")
        for count in sorted(set(FULL_PREFIXES) | {FULL_LOAD_PREFIX}):
            self.prefix_files[count], self.prefix_tips[count] = write_prefix(
                chain, count, os.path.join(self.base, f"prefix{count}"), self.binary, self.base)
        log("fixture prefixes written and validated: " + ", ".join(
            f"{c} blocks (tip {t[:12]})" for c, t in sorted(self.prefix_tips.items())))

    def seed(self, node, count):
        """Puts the count-block prefix in the node's data directory, and the fixture wallet
        the node holds, if any (FULL_WALLETS)."""
        os.makedirs(node.data, mode=0o700, exist_ok=True)
        copies = [(self.prefix_files[count], "chain.TESTNET.json")]
        if node.index in FULL_WALLETS:
            copies.append((os.path.join(self.fixture, FULL_WALLETS[node.index]), "wallet.TESTNET.json"))
        for src, name in copies:
            dst = os.path.join(node.data, name)
            shutil.copyfile(src, dst)
            os.chmod(dst, 0o600)

    def converge(self):
        """Starts the nodes from the prefixes of FULL_PREFIXES, none mining, with the proxy's
        delays but no stalls, cuts or restarts, and waits (bounded) until every node holds the
        fixture's tip. Records how long each took, then stops them and validates their files."""
        self.make_nodes((), "node{}.converge.log")
        for n in self.nodes:
            self.seed(n, FULL_PREFIXES[n.index])
        tip = self.prefix_tips[FULL_BLOCKS]
        log("convergence: nodes start from " + ", ".join(
            f"{n.index}={FULL_PREFIXES[n.index]}" for n in self.nodes) +
            f" blocks, none mining; each must reach the {FULL_BLOCKS}-block tip within {CONVERGE_MAX}s")
        started = time.time()
        for n in self.nodes:
            n.start()
        up, at_tip = {}, {}
        end = time.monotonic() + CONVERGE_MAX
        while time.monotonic() < end and len(at_tip) < NODES:
            self.check_crashes()
            for n in self.nodes:
                if n.index in at_tip:
                    continue
                st = n.status()
                if not st:
                    continue
                up.setdefault(n.index, time.time() - started)
                if st["block_height"] == FULL_BLOCKS and st["chain_tip"] == tip:
                    at_tip[n.index] = time.time() - started
            time.sleep(0.5)
        all_there = len(at_tip) == NODES
        if all_there:
            log(f"convergence: every node at the {FULL_BLOCKS}-block tip after {max(at_tip.values()):.1f}s")
        else:
            self.failures.append(f"convergence: nodes {sorted(set(range(NODES)) - set(at_tip))} not at the "
                                 f"{FULL_BLOCKS}-block tip within {CONVERGE_MAX}s")
        meshed = all_there and self.wait_peers()
        if all_there and not meshed:
            self.failures.append("convergence: the nodes did not all connect")

        for n in self.nodes:
            code = n.stop()
            if code != 0:
                self.failures.append(f"convergence: node {n.index} exit status {code} after SIGTERM")
        lines = [f"convergence from fixture prefixes, no mining, through the proxy's delays "
                 f"(bound {CONVERGE_MAX}s, times from the nodes' start):"]
        for n in self.nodes:
            prefix = FULL_PREFIXES[n.index]
            adopted = [t for _, t, h, hh in n.timeline() if hh is None and h == FULL_BLOCKS]
            v = n.cli("validate", "--data", n.data, timeout=300)
            valid = f"VALIDATED {FULL_BLOCKS} testnet blocks. Tip={tip}" in v.stdout
            if not valid:
                self.failures.append(f"convergence: node {n.index}'s chain file: "
                                     f"{(v.stdout + v.stderr).strip() or 'validate said nothing'}")
            if prefix == FULL_BLOCKS:
                how = "had the tip from the start"
            elif n.index in at_tip:
                how = (f"at the tip after {at_tip[n.index]:.1f}s (status), adopted at "
                       f"{adopted[0] - started:.1f}s (log)" if adopted else
                       f"at the tip after {at_tip[n.index]:.1f}s (status), no adoption line")
            else:
                how = "NOT at the tip"
            api = f"{up[n.index]:.1f}s" if n.index in up else "never"
            peered = [log_wall(m.group(1)) for m in map(LOG_TIME.match, n.log_tail(10 ** 9))
                      if m and m.group(2).startswith("PGP-authenticated peer ")]
            peer = f"{min(peered) - started:.1f}s" if peered else "never"
            if adopted and peered:
                how += f", {adopted[0] - min(peered):.1f}s after its first peer"
            lines.append(f"  node {n.index}: {prefix} blocks at start, API up after {api}, first peer after {peer}, "
                         f"{how}, chain file {'valid' if valid else 'NOT valid'}")
        events = self.log_events()
        lines.append("  node log events: " + ", ".join(f"{k} {v}" for k, v in events.items()))
        lines.append("  sessions ended: " + (", ".join(f"{c}x {r}" for r, c in self.session_ends()) or "none"))
        self.converged = lines
        for line in lines:
            log(line)

    def wait_peers(self, timeout=PEER_WAIT):
        """Until every node has all four peers (bounded); returns whether they do."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            counts = [(n.status() or {}).get("pgp_peer_count", 0) for n in self.nodes]
            if all(c == NODES - 1 for c in counts):
                return True
            time.sleep(1)
        log(f"peers not complete after {timeout}s: {counts}")
        return False

    # -- load ----------------------------------------------------------------------------

    def pay(self):
        running = [n for n in self.nodes if n.alive() and not n.stopping]
        random.shuffle(running)
        for sender in running:
            st = sender.status()
            if not st or float(st["wallet_spendable_KRL"]) < 0.1:
                continue
            # A node without any authenticated peer keeps what it admits to itself: nothing
            # relays a mempool to peers that connect later. Such senders are skipped unless
            # KESTREL_SOAK_ANY_SENDER=1 asks to exercise exactly that.
            if st["pgp_peer_count"] == 0 and not ANY_SENDER:
                continue
            # Nor does a restarted node know its own payments still pending elsewhere until
            # its peers have sent them, after their whole chain: its wallet would offer their
            # outputs again, and the double spend it admits is dropped once the first one is
            # mined. With big chains that takes seconds, so --full waits SENDER_QUIET.
            if self.fixture and sender.starts > 1 and time.monotonic() - sender.started < SENDER_QUIET:
                continue
            receiver = random.choice([n for n in self.nodes if n is not sender])
            amount = f"{random.uniform(0.01, min(1.0, float(st['wallet_spendable_KRL']) / 4)):.8f}"
            try:
                r = sender.cli("send", "--data", sender.data, "--rpc", RPC, "--to", receiver.wallet,
                               "--amount", amount, timeout=15)
            except subprocess.TimeoutExpired:
                self.count_rejected("send timed out")
                return
            m = re.search(r"TESTNET transaction submitted: ([0-9a-f]{64})", r.stdout)
            if r.returncode == 0 and m:
                self.payments.append({"id": m.group(1), "from": sender.index, "to": receiver.index,
                                      "amount": amount, "wall": time.time(), "peers": st["pgp_peer_count"],
                                      "start": sender.starts, "up": time.monotonic() - sender.started})
            else:
                self.count_rejected(r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "no output")
            return
        self.count_rejected("no funded running wallet")

    def count_rejected(self, reason):
        reason = re.sub(r"[0-9a-f]{16,}", "…", reason.replace("ERROR: ", ""))[:100]
        self.rejected[reason] = self.rejected.get(reason, 0) + 1

    def restart(self, node):
        with self.restart_lock:
            if self.closing:
                return
            self.restart_marks.append((node.index, time.time(), node.starts + 1))
            code = node.stop()
            if self.closing:
                return
            if code != 0:
                self.failures.append(f"node {node.index} exit status {code} after SIGTERM "
                                     f"({'killed after ' + str(STOP_WAIT) + 's' if code is None else 'non-zero'})")
            node.start()
            if not node.wait_ready():
                self.failures.append(f"node {node.index} did not come back after a restart")
            self.restarts += 1

    def chaos(self):
        links = self.proxy.links
        if random.random() < 0.5:
            link = random.choice(links)
            if self.proxy.cut(link):
                return
        self.proxy.stall(random.choice(links), random.uniform(0.5, 4.0))

    def check_crashes(self):
        for n in self.nodes:
            if n.proc and not n.stopping and n.proc.poll() is not None:
                msg = f"node {n.index} exited by itself with status {n.proc.returncode}"
                self.failures.append(msg)
                log(msg + ":\n" + "".join(n.log_tail(15)))
                self.restart_marks.append((n.index, time.time(), n.starts + 1))
                n.start()
                n.wait_ready()

    def sample(self):
        for i in (0, 4):
            r = self.nodes[i].resources()
            if r:
                p = self.peak.setdefault(i, dict(r))
                for k in r:
                    p[k] = max(p[k], r[k])

    def load(self):
        duration = self.minutes * 60
        log(f"load for {duration:.0f}s: a payment a second, chaos on {len(self.proxy.links)} links, "
            f"restarts of nodes {RESTARTABLE}")
        start = time.monotonic()
        next_pay = start
        next_chaos = start + random.uniform(2, 6)
        next_restart = start + random.uniform(15, 30)
        next_report = start + 30
        while time.monotonic() - start < duration:
            now = time.monotonic()
            if now >= next_pay:
                next_pay += 1.0
                self.pay()
                if next_pay < time.monotonic():     # fell behind: do not pile up
                    next_pay = time.monotonic() + 1.0
            if now >= next_chaos:
                self.chaos()
                next_chaos = now + random.uniform(2, 6)
            if now >= next_restart and not (self.restart_thread and self.restart_thread.is_alive()):
                victim = self.nodes[random.choice(RESTARTABLE)]
                log(f"restarting node {victim.index}")
                self.restart_thread = threading.Thread(target=self.restart, args=(victim,), daemon=True)
                self.restart_thread.start()
                next_restart = now + random.uniform(25, 45)
            if now >= next_report:
                next_report = now + 30

                # With big chains the memory of the nodes that run throughout is shown as it goes.
                rss = ""
                if self.fixture:
                    now_rss = {i: self.nodes[i].resources() for i in (0, 4)}
                    rss = ", RSS " + ", ".join(f"node {i} {r['rss_kb'] // 1024} MiB" if r else f"node {i} ?"
                                               for i, r in now_rss.items())
                log(f"{now - start:.0f}s: {len(self.payments)} admitted, "
                    f"{sum(self.rejected.values())} rejected, {self.restarts} restarts, "
                    f"{self.proxy.cuts} cuts, {self.proxy.stalls} stalls{rss}")
            self.check_crashes()
            self.sample()
            time.sleep(max(0.0, min(next_pay, next_chaos) - time.monotonic()))
        if self.restart_thread:
            self.restart_thread.join(START_WAIT + STOP_WAIT + 10)
        self.proxy.unstall_all()

    # -- end checks ----------------------------------------------------------------------

    def settle(self, height_at_stop):
        """Mining goes on until every mempool is empty, the chain grew by three blocks past
        the load and all nodes report the same tip (bounded). Returns the last statuses."""
        end = time.monotonic() + SETTLE_MAX
        statuses = []
        while time.monotonic() < end:
            self.check_crashes()
            statuses = [n.status() for n in self.nodes]
            if all(statuses):
                tips = {s["chain_tip"] for s in statuses}
                heights = [s["block_height"] for s in statuses]
                if (len(tips) == 1 and min(heights) >= height_at_stop + 3
                        and all(s["mempool"] == 0 for s in statuses)
                        and all(s["pgp_peer_count"] == NODES - 1 for s in statuses)):
                    return statuses, True
            time.sleep(2)
        return statuses, False

    def verify_chains(self):
        """Reads every stopped node's chain file: each admitted payment exactly once."""
        per_node = {}
        for n in self.nodes:
            blocks = n.chain_blocks()
            ids = chain_tx_ids(blocks)
            # The ID function must agree with the node's: every input names an earlier ID.
            for b in blocks:
                for tx in b.get("transactions") or []:
                    for inp in tx.get("inputs") or []:
                        if inp["txid"] not in ids:
                            raise RuntimeError(f"node {n.index}: input {inp['txid'][:16]} names no transaction "
                                               "of the chain (ID computation disagrees with the node)")
            missing = [p for p in self.payments if ids.get(p["id"], 0) == 0]
            doubled = [p for p in self.payments if ids.get(p["id"], 0) > 1]
            per_node[n.index] = (len(blocks), missing, doubled)
            v = n.cli("validate", "--data", n.data, timeout=120)
            if v.returncode != 0:
                self.failures.append(f"node {n.index}: validate failed: {v.stderr.strip()}")
        return per_node

    def finish(self):
        log("load stopped; letting mining confirm what was admitted")
        statuses = [n.status() for n in self.nodes]
        height_at_stop = max((s or {}).get("block_height", 0) for s in statuses)
        statuses, settled = self.settle(height_at_stop)
        if not settled:
            desc = ", ".join(f"{i}: h={s['block_height']} tip={s['chain_tip'][:12]} mempool={s['mempool']} "
                             f"peers={s['pgp_peer_count']}" if s else f"{i}: no answer"
                             for i, s in enumerate(statuses))
            tips_agree = all(statuses) and len({s["chain_tip"] for s in statuses}) == 1
            what = "mempools not drained" if tips_agree else "tips differ"
            self.failures.append(f"no settling within {SETTLE_MAX}s, {what} ({desc})")
        res_end = {i: self.nodes[i].resources() for i in range(NODES)}
        tip = statuses[0]["chain_tip"] if statuses and statuses[0] else "?"
        height = statuses[0]["block_height"] if statuses and statuses[0] else 0

        for n in self.nodes:
            code = n.stop()
            if code != 0:
                self.failures.append(f"node {n.index} exit status {code} after the final SIGTERM")
        per_node = self.verify_chains()
        confirmed_everywhere = sum(1 for p in self.payments
                                   if all(p not in missing for _, missing, _ in per_node.values()))
        for i, (count, missing, doubled) in per_node.items():
            if missing:
                self.failures.append(f"node {i}: {len(missing)} admitted payments not in its chain "
                                     f"(first: {missing[0]['id'][:16]} from node {missing[0]['from']})")
            if doubled:
                self.failures.append(f"node {i}: {len(doubled)} payments confirmed more than once")

        print("")
        print("==== soak summary")
        for line in self.converged:
            print(line)
        on = f" on the {FULL_LOAD_PREFIX}-block prefix" if self.fixture else ""
        print(f"duration: {self.minutes:g} min of load{on}, {NODES} nodes, miners {list(MINERS)}")
        print(f"payments admitted: {len(self.payments)}, confirmed on every node: {confirmed_everywhere}")
        print(f"payments rejected: {sum(self.rejected.values())}")
        for reason, count in sorted(self.rejected.items(), key=lambda kv: -kv[1]):
            print(f"  {count:5d}  {reason}")
        events = self.log_events()
        print("node log events: " + ", ".join(f"{k} {v}" for k, v in events.items()))
        print(f"restarts: {self.restarts}, proxy connections: {self.proxy.connections}, "
              f"cuts: {self.proxy.cuts}, stalls: {self.proxy.stalls}")
        print(f"tip: height {height} {tip[:16]} ({'all nodes agree' if settled else 'NOT settled'})")
        if self.fixture:
            self.report_propagation(tip)
            print("sessions ended: " + (", ".join(f"{c}x {r}" for r, c in self.session_ends()) or "none"))
        orphans = self.orphaned_blocks()
        print(f"blocks accepted by some node but not in the final chain: {len(orphans)}")
        missing_all = [p for p in self.payments if any(p in m for _, m, _ in per_node.values())]
        for p in missing_all[:10]:
            when = time.strftime("%H:%M:%S", time.localtime(p["wall"]))
            later = [f"#{h} {hh[:8]}@{time.strftime('%H:%M:%S', time.localtime(t))}"
                     for (t, node, h, hh) in orphans if node == p["from"] and 0 <= t - p["wall"] <= 30]
            stops = [t for i, t, k in self.restart_marks if i == p["from"] and k == p["start"]]
            before = (f", {sum(1 for q in self.payments if q['from'] == p['from'] and 0 <= stops[0] - q['wall'] <= 20)}"
                      " payments sent through it in the 20s before that start" if stops else "")
            print(f"  missing {p['id'][:16]}: node {p['from']} -> {p['to']} at {when}, sender had "
                  f"{p['peers']} peers and was up {p['up']:.0f}s{before}, sender restarted after it: "
                  f"{'yes' if self.nodes[p['from']].starts > p['start'] else 'no'}; "
                  f"sender's orphaned blocks within 30s: {', '.join(later) or 'none'}")
        for i, (count, missing, doubled) in per_node.items():
            print(f"  node {i}: chain file {count} blocks, {len(missing)} missing, {len(doubled)} doubled, "
                  f"started {self.nodes[i].starts}x")
        for i in RESTARTABLE:
            r = res_end.get(i)
            if r:
                print(f"  node {i} (started {self.nodes[i].starts}x, same chain): threads {r['threads']}, fds {r['fds']}, "
                      f"RSS {r['rss_kb'] // 1024} MiB")
        for i in (0, 4):
            s, e, p = self.res_start.get(i), res_end.get(i), self.peak.get(i, {})
            if not s or not e:
                self.failures.append(f"node {i}: no resource figures")
                continue
            print(f"  node {i} (ran throughout): threads {s['threads']} -> {e['threads']} (peak {p.get('threads', '?')}), "
                  f"fds {s['fds']} -> {e['fds']} (peak {p.get('fds', '?')}), "
                  f"RSS {s['rss_kb'] // 1024} -> {e['rss_kb'] // 1024} MiB (peak {p.get('rss_kb', 0) // 1024})")
            if e["threads"] > s["threads"] + THREAD_MARGIN:
                self.failures.append(f"node {i}: threads {s['threads']} -> {e['threads']}")
            if e["fds"] > s["fds"] + FD_MARGIN:
                self.failures.append(f"node {i}: file descriptors {s['fds']} -> {e['fds']}")
            if e["rss_kb"] > s["rss_kb"] * RSS_FACTOR:
                self.failures.append(f"node {i}: VmRSS {s['rss_kb']} kB -> {e['rss_kb']} kB")
        if not self.payments:
            self.failures.append("no payment was admitted")

    LOG_EVENTS = {
        "blocks accepted": "Accepted ",
        "peer chains adopted": "Adopted authenticated peer chain",
        "peer blocks rejected": "peer block rejected",
        "peer chains rejected": "chain rejected",
        "mining aborted": "mining aborted",
        "authenticated sessions": "PGP-authenticated peer",
    }

    def orphaned_blocks(self):
        """(time, node, height, hash) of every "Accepted" block in the node logs that is not
        the final chain's block at that height (blocks replaced by a peer chain). The chain's last
        block has no successor naming it and is left out."""
        blocks = self.nodes[0].chain_blocks()
        final = {b["height"] - 1: b["previous"] for b in blocks}   # the last block is left out
        out = set()
        for n in self.nodes:
            for line in n.log_tail(10 ** 9):
                m = LOG_TIME.match(line)
                a = m and re.match(r"Accepted \w+ block #(\d+) ([0-9a-f]+)", m.group(2))
                if not a:
                    continue
                h, hh = int(a.group(1)), a.group(2)
                if h in final and not final[h].startswith(hh):
                    t = time.mktime(time.strptime(m.group(1).split(".")[0], "%Y/%m/%d %H:%M:%S"))
                    out.add((t, n.index, h, hh))
        return sorted(out)

    def report_propagation(self, tip):
        """Prints how long the blocks of the load took from their miner to the last node."""
        blocks = self.nodes[0].chain_blocks()
        if not blocks or tip == "?":
            self.failures.append("no final chain to measure block propagation on")
            return
        hashes = {b["height"]: nxt["previous"] for b, nxt in zip(blocks, blocks[1:])}
        hashes[blocks[-1]["height"]] = tip
        clean, restarting, unseen = self.propagation({h: x for h, x in hashes.items() if h > FULL_LOAD_PREFIX})

        def figures(values):
            return (f"p50 {percentile(values, 50):.2f}s, p99 {percentile(values, 99):.2f}s, "
                    f"max {max(values):.2f}s" if values else "none")
        print(f"block propagation, miner's \"Accepted\" line to the last node's, {len(clean)} blocks "
              f"of the load: {figures(clean)}")
        print(f"  and {len(restarting)} blocks while a restarted node caught up (left out above): "
              f"{figures(restarting)}; {unseen} blocks not traced in the logs")
        if not clean:
            self.failures.append("no block propagation measured")

    def propagation(self, hashes):
        """For each block of the final chain (height -> hash) with an "Accepted" line of its
        miner: the seconds from the first "Accepted" line for it in any log (its miner's) to the
        latest time another node took it, which is that node's own "Accepted" line for it, or
        its first "Adopted" chain at least that high after the miner's line, whichever came
        first. Returns (times of blocks no restart touched, times of blocks whose span met a
        restarted node before it was caught up, number of blocks not found in the logs). A
        restart spans from the stop to the node's first chain line after starting again."""
        lines = {n.index: n.timeline() for n in self.nodes}
        accepted, adoptions = {}, {}
        for i, events in lines.items():
            acc, adopt = accepted.setdefault(i, {}), adoptions.setdefault(i, [])
            for _, t, h, hh in events:
                if hh is None:
                    adopt.append((t, h))
                elif (h, hh) not in acc:
                    acc[(h, hh)] = t
        windows = []
        for i, stopped, start in self.restart_marks:
            after = [t for s, t, _, _ in lines.get(i, []) if s >= start and t >= stopped]
            windows.append((stopped, min(after) if after else float("inf")))
        clean, restarting, unseen = [], [], 0
        for h, full in sorted(hashes.items()):
            key = (h, full[:12])
            firsts = [(acc[key], i) for i, acc in accepted.items() if key in acc]
            if not firsts:
                unseen += 1
                continue
            mined, miner = min(firsts)
            last = mined
            for i in lines:
                if i == miner:
                    continue
                took = [t for t, height in adoptions[i] if t >= mined and height >= h]
                if key in accepted[i]:
                    took.append(accepted[i][key])
                if not took:
                    last = None
                    break
                last = max(last, min(took))
            if last is None:
                unseen += 1
                continue
            if any(s <= last and e >= mined for s, e in windows):
                restarting.append(last - mined)
            else:
                clean.append(last - mined)
        return clean, restarting, unseen

    def session_ends(self):
        """Reasons of the "session ended" lines of the current nodes' logs, most frequent first;
        numbers and hexadecimal strings in a reason are masked so that like reasons count as one."""
        return session_ends(n.log_tail(10 ** 9) for n in self.nodes)

    def log_events(self):
        """How often some telling lines appear in all node logs together."""
        counts = dict.fromkeys(self.LOG_EVENTS, 0)
        for n in self.nodes:
            for line in n.log_tail(10 ** 9):
                for name, text in self.LOG_EVENTS.items():
                    if text in line:
                        counts[name] += 1
        return counts

    # -- whole run -----------------------------------------------------------------------

    def main(self):
        if self.fixture:
            self.base = tempfile.mkdtemp(prefix="kestrel-soak-")
            self.prepare_prefixes()
            self.setup_network()
            self.setup_proxy()
            self.converge()
            # A full chain takes no more blocks: the load mines on a shorter prefix, every
            # node keeping its identity and pins from the convergence part.
            self.make_nodes(MINERS)
            for n in self.nodes:
                self.seed(n, FULL_LOAD_PREFIX)
            log(f"load part: every node restarted from the {FULL_LOAD_PREFIX}-block prefix, node 4 with "
                f"the fixture's wallet, node 3 with its second one")
            self.start_nodes()
        else:
            self.setup()
        if not self.wait_peers():
            self.failures.append("the nodes did not all connect before the load")
        self.res_start = {i: self.nodes[i].resources() for i in (0, 4)}
        self.load()
        self.finish()

    def cleanup(self):
        self.closing = True
        if self.restart_thread:
            self.restart_thread.join(START_WAIT + STOP_WAIT + 10)
        for n in self.all_nodes:
            try:
                n.stop(timeout=5)
            except Exception:
                pass
        if self.proxy:
            self.proxy.stop()
        if self.base:
            self.kill_leftovers()
        self.teardown_network()
        if self.base:
            keep = os.environ.get("KESTREL_SOAK_LOGS")
            if keep and os.path.isdir(self.base):
                os.makedirs(keep, exist_ok=True)
                for n in self.all_nodes:
                    if os.path.exists(n.logpath):
                        shutil.copy(n.logpath, keep)
            shutil.rmtree(self.base, ignore_errors=True)

    def kill_leftovers(self):
        kill_leftovers(self.base)


def main():
    args = sys.argv[1:]
    fixture = None
    if "--full" in args:
        at = args.index("--full")
        fixture = args[at + 1] if at + 1 < len(args) else None
        del args[at:at + 2]
        if not fixture:
            args = []
    if not 1 <= len(args) <= 2:
        print("usage: soak.py BINARY [MINUTES] [--full FIXTURE_DIR]", file=sys.stderr)
        return 2
    minutes = float(args[1]) if len(args) > 1 else 10.0
    soak = Soak(args[0], minutes, fixture)

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        soak.main()
    except KeyboardInterrupt:
        soak.failures.append("interrupted")
    except Exception as e:  # any harness error is a failed soak, after cleaning up
        soak.failures.append(f"harness error: {type(e).__name__}: {e}")
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        soak.cleanup()
    if soak.failures:
        print("SOAK FAILED:")
        for f in soak.failures:
            print(f"  - {f}")
        return 1
    print("SOAK PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
