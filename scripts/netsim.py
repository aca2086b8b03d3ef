#!/usr/bin/env python3
"""A network of Kestrel-Core nodes over internet-like links; started by scripts/netsim.

N nodes, each in a network namespace of its own with its own data directory, each dialling K
random others. Every link runs through one relay process (netsim_relay.py) that gives it a
one-way delay with jitter and segment loss, and a token bucket on each node's link limits
its bandwidth both ways. Some nodes mine (staggered, so that the network gets a block every
--block-interval seconds), and a payment load goes through random funded nodes. Scenarios run
one after another on the same network (see SCENARIOS); the run ends by letting mining confirm
what was admitted, then writes a table (stdout and report.txt), report.json and netsim.svg to
the output directory, with the node logs.

Usage: netsim.py BINARY [options] (netsim.py --help). Needs root. Everything it made
(nodes, relay, namespaces, links, temporary directory, gpg-agents) is removed on every way out.
"""

import argparse
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

import netsim_analysis
import netsim_report
import netsim_scenarios
from kestrel_sim import Bridge, kill_leftovers, write_prefix
from netsim_nodes import P2P_PORT, RelayProcess, SimNode

SCENARIOS = ("steady", "partition", "churn", "join", "large")
RELAY_PORT_BASE = 23000
START_WAIT = 120        # seconds for every node to answer after the start
POLL = 1.0              # seconds between status polls of every node


def log(msg):
    print(f"[netsim {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def dial_graph(n, k, rng):
    """node -> the k distinct others it dials, drawn again until the whole graph is connected."""
    k = min(k, n - 1)
    for _ in range(100):
        dials = {i: rng.sample([j for j in range(n) if j != i], k) for i in range(n)}
        seen, todo = {0}, [0]
        while todo:
            i = todo.pop()
            for j in range(n):
                if j not in seen and (j in dials[i] or i in dials[j]):
                    seen.add(j)
                    todo.append(j)
        if len(seen) == n:
            return dials
    raise RuntimeError(f"no connected graph of {n} nodes dialling {k} each")


class Sim:
    def __init__(self, binary, args):
        self.binary = os.path.abspath(binary)
        self.args = args
        self.rng = random.Random(args.seed)
        self.tag = f"kn{os.getpid() % 100000}"
        self.base = None
        self.net = None
        self.relay = None
        self.nodes = []                 # the network's nodes, then the joiner (if any)
        self.joiner = None
        self.stop_event = threading.Event()
        self.threads = []
        self.failures = []              # faults: the run fails
        self.notes = []                 # lines for the report
        self.phases = []                # (name, start wall, end wall)
        self.results = {}               # scenario -> figures
        self.payments = []              # admitted: id, from, to, amount, wall, phase
        self.rejected = {}              # reason -> count
        self.refusals = []              # (wall, node, reason, phase) of refused sends
        self.pay_on = threading.Event()
        self.phase = "start"
        self.statuses = {}              # node index -> last status (or None)
        self.samples = []               # (wall, node, height, tip, mempool, peers, cpu, rss kB)
        self.relay_cpu = []             # (wall, relay cpu seconds)
        self.lock = threading.Lock()
        self.prefix_tips = {}

    # -- set-up ----------------------------------------------------------------------------

    def setup(self):
        a = self.args
        self.base = tempfile.mkdtemp(prefix="kestrel-netsim-")
        extra = 1 if "join" in a.scenarios else 0
        self.net = Bridge(self.tag, a.nodes + extra, rate_mbit=a.bandwidth or None)
        self.net.up()
        dials = dial_graph(a.nodes, a.peers, self.rng)
        if extra:
            dials[a.nodes] = self.rng.sample(range(a.nodes), min(a.peers, a.nodes))
        links, endpoints = [], {i: [] for i in dials}
        for i in sorted(dials):
            for j in dials[i]:
                port = RELAY_PORT_BASE + len(links)
                links.append({"id": f"{i}-{j}", "src": i, "dst": j, "listen": [self.net.host_ip(), port],
                              "target": [self.net.ip(j), P2P_PORT]})
                endpoints[i].append(f"{self.net.host_ip()}:{port}")
        self.links = links
        self.relay = RelayProcess(self.base, links, a.delay, a.jitter, a.loss / 100.0, a.seed)
        self.relay.start()
        miners = [m * a.nodes // a.miners for m in range(a.miners)]
        interval = f"{a.block_interval * a.miners:g}s"
        for i in range(a.nodes + extra):
            node = SimNode(i, self.binary, self.base, self.net.namespace(i), self.net.ip(i), endpoints[i],
                           interval if i in miners else None)
            if i < a.nodes:
                self.nodes.append(node)
            else:
                self.joiner = node
        log(f"network: {a.nodes} nodes{' and a joiner' if extra else ''}, each dialling {a.peers} "
            f"({len(links)} links), {a.delay:g} ms +/- {a.jitter:g} ms one way, {a.loss:g}% loss, "
            f"{a.bandwidth:g} Mbit/s per node each way; miners {miners} every {interval} (staggered)")

    def seed_prefixes(self, plan):
        """plan: node -> (block count or 0, wallet file name in the fixture or None)."""
        fixture = self.args.fixture
        counts = sorted({c for c, _ in plan.values() if c})
        if counts:
            with open(os.path.join(fixture, "chain.TESTNET.json")) as f:
                chain = json.load(f)
            for c in counts:
                if c not in self.prefix_tips:
                    log(f"writing and validating the {c}-block prefix of the fixture")
                    self.prefix_tips[c] = write_prefix(chain, c, os.path.join(self.base, f"prefix{c}"),
                                                       self.binary, self.base)
            del chain
        for node, (count, wallet) in plan.items():
            os.makedirs(node.data, mode=0o700, exist_ok=True)
            copies = [(self.prefix_tips[count][0], "chain.TESTNET.json")] if count else []
            if wallet:
                copies.append((os.path.join(fixture, wallet), "wallet.TESTNET.json"))
            for src, name in copies:
                shutil.copyfile(src, os.path.join(node.data, name))
                os.chmod(os.path.join(node.data, name), 0o600)

    def start_network(self):
        """Starts the nodes (miners last, one block interval apart) and waits until every
        node answers and all hold one tip. Records the start-up figures."""
        a = self.args
        if a.prefix:
            plan = {n: (a.prefix, None) for n in self.nodes}
            funded = [n for n in self.nodes if not n.interval]
            plan[funded[0]] = (a.prefix, "wallet.TESTNET.json")
            plan[funded[len(funded) // 2]] = (a.prefix, "second.wallet.json")
            self.seed_prefixes(plan)
        started = time.time()
        for n in self.nodes:
            if not n.interval:
                n.start()
        self.start_threads()
        for k, n in enumerate(m for m in self.nodes if m.interval):
            if k:
                time.sleep(a.block_interval)
            n.start()
        up = self.wait(lambda: all(self.statuses.get(n.index) for n in self.nodes), START_WAIT)
        if not up:
            down = [n.index for n in self.nodes if not self.statuses.get(n.index)]
            raise RuntimeError(f"nodes {down} did not answer within {START_WAIT}s")
        for n in self.nodes:
            n.wallet = self.statuses[n.index]["wallet"]
        all_up = time.time() - started
        one_tip = self.wait(lambda: self.one_tip(self.nodes) and self.min_peers(self.nodes) >= 1, a.converge_max)
        took = time.time() - started
        rss = [f[1] for f in (n.figures() for n in self.nodes) if f]
        self.results["start"] = {"all_answering_s": all_up, "one_tip_s": took if one_tip else None,
                                 "rss_mib_median": sorted(rss)[len(rss) // 2] / 1024 if rss else None,
                                 "rss_mib_max": max(rss) / 1024 if rss else None}
        if not one_tip:
            self.failures.append(f"start: the nodes did not reach one tip within {a.converge_max}s")
        log(f"start: all answering after {all_up:.1f}s, one tip after "
            f"{f'{took:.1f}s' if one_tip else 'NEVER'}; RSS median "
            f"{self.results['start']['rss_mib_median'] or 0:.0f} MiB")

    # -- background threads -----------------------------------------------------------------

    def start_threads(self):
        for target in (self.monitor, self.pay_loop):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)

    def monitor(self):
        while not self.stop_event.is_set():
            t0 = time.time()
            for n in self.running():
                code = n.check_crash()
                if code is not None:
                    self.failures.append(f"node {n.index} exited by itself with status {code} ({self.phase})")
                    log(f"node {n.index} CRASHED with status {code}: " + "".join(n.log_lines()[-5:]))
                st = n.status()
                fig = n.figures()
                with self.lock:
                    self.statuses[n.index] = st
                    if st or fig:
                        self.samples.append((t0, n.index, st and st["block_height"], st and st["chain_tip"],
                                             st and st["mempool"], st and st["pgp_peer_count"],
                                             fig and fig[0], fig and fig[1]))
            rf = self.relay.figures()
            if rf:
                self.relay_cpu.append((t0, rf[0]))
            self.stop_event.wait(max(0.0, POLL - (time.time() - t0)))

    def running(self):
        return [n for n in self.nodes + ([self.joiner] if self.joiner else []) if n.proc]

    def pay_loop(self):
        period = 1.0 / self.args.payments if self.args.payments > 0 else None
        next_pay = time.monotonic()
        while period and not self.stop_event.is_set():
            self.stop_event.wait(max(0.0, next_pay - time.monotonic()))
            next_pay = max(next_pay + period, time.monotonic())
            if self.pay_on.is_set():
                self.pay()

    def pay(self):
        """One payment from a random funded node with a peer to another node's wallet. The
        sender's free amount comes from its wallet view, which leaves out what its pending
        payments already spend."""
        with self.lock:
            st = dict(self.statuses)
        senders = [n for n in self.nodes if n.alive() and st.get(n.index) and st[n.index]["pgp_peer_count"] > 0
                   and float(st[n.index]["wallet_spendable_KRL"]) >= 0.05 and n.wallet]
        self.rng.shuffle(senders)
        for sender in senders[:4]:
            _, view = sender.get(f"/wallet?address={sender.wallet}")
            free = (view["spendable"] / 1e8 if isinstance(view, dict) and "spendable" in view
                    else float(st[sender.index]["wallet_spendable_KRL"]))
            if free < 0.05:
                continue
            receiver = self.rng.choice([n for n in self.nodes if n is not sender and n.wallet])
            amount = f"{self.rng.uniform(0.01, min(1.0, free / 4)):.8f}"
            txid, why = sender.send(receiver.wallet, amount)
            if txid:
                wall = time.time()
                # What it spends, for the report on a payment that goes missing.
                _, tx = sender.get(f"/tx?id={txid}")
                inputs = [f"{i.get('txid')}:{i.get('index')}" for i in (tx or {}).get("inputs") or []
                          if isinstance(i, dict)] if isinstance(tx, dict) else []
                with self.lock:
                    self.payments.append({"id": txid, "from": sender.index, "to": receiver.index, "amount": amount,
                                          "wall": wall, "phase": self.phase, "inputs": inputs})
            else:
                self.count_rejected(why, sender.index)
            return
        self.count_rejected("no running wallet with a peer and free funds")

    def count_rejected(self, reason, node=None):
        reason = netsim_analysis.mask(reason.replace("ERROR: ", ""))
        with self.lock:
            self.rejected[reason] = self.rejected.get(reason, 0) + 1
            if node is not None and len(self.refusals) < 500:
                self.refusals.append((time.time(), node, reason, self.phase))

    # -- queries ---------------------------------------------------------------------------

    def wait(self, cond, timeout, step=0.5):
        end = time.monotonic() + timeout
        while time.monotonic() < end and not self.stop_event.is_set():
            if cond():
                return True
            time.sleep(step)
        return cond()

    def fresh(self, nodes):
        """Statuses of the nodes now (asked directly, not from the last poll)."""
        return {n.index: n.status() for n in nodes}

    def one_tip(self, nodes):
        st = self.fresh(nodes)
        return all(st.values()) and len({s["chain_tip"] for s in st.values()}) == 1

    def min_peers(self, nodes):
        with self.lock:
            return min((self.statuses.get(n.index) or {}).get("pgp_peer_count", 0) for n in nodes)

    def relay_sent(self):
        """Bytes each node has sent through the relay so far, by node index."""
        try:
            return netsim_report.relay_totals(self.relay.stats())
        except (RuntimeError, ValueError, OSError):
            return {}

    def begin(self, name):
        self.phase = name
        self.phases.append({"name": name, "start": time.time(), "end": None, "bytes_start": self.relay_sent(),
                            "load": os.getloadavg()})
        log(f"== {name} (load average {os.getloadavg()[0]:.1f})")

    def end(self):
        ph = self.phases[-1]
        ph["end"] = time.time()
        ph["bytes_end"] = self.relay_sent()
        ph["load_end"] = os.getloadavg()

    # -- the run ---------------------------------------------------------------------------

    def main(self):
        self.setup()
        self.begin("start")
        self.start_network()
        self.end()
        self.pay_on.set()
        for name in self.args.scenarios:
            if name == "large":
                continue
            self.begin(name)
            getattr(netsim_scenarios, name)(self)
            self.end()
        self.pay_on.clear()
        self.begin("settle")
        netsim_scenarios.settle(self)
        self.end()
        netsim_analysis.finish(self)
        if "large" in self.args.scenarios:
            self.begin("large")
            netsim_scenarios.large(self)
            self.end()

    def cleanup(self):
        self.stop_event.set()
        self.pay_on.clear()
        for t in self.threads:
            t.join(40)
        for n in self.running():
            try:
                n.stop(timeout=10)
            except Exception:
                pass
        if self.relay:
            self.relay.stop()
        if self.base:
            kill_leftovers(self.base)
        if self.net:
            self.net.down()
        if self.base:
            out = self.args.out
            if os.path.isdir(out):
                logs = os.path.join(out, "logs")
                os.makedirs(logs, exist_ok=True)
                for n in self.nodes + ([self.joiner] if self.joiner else []):
                    if os.path.exists(n.logpath):
                        shutil.copy(n.logpath, logs)
            shutil.rmtree(self.base, ignore_errors=True)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="scripts/netsim", description="A simulated network of Kestrel-Core nodes.")
    p.add_argument("binary")
    p.add_argument("--nodes", type=int, default=32, help="nodes in the network (default 32)")
    p.add_argument("--peers", type=int, default=4, help="peers each node dials (default 4)")
    p.add_argument("--delay", type=float, default=50, help="one-way delay of a link in ms (default 50)")
    p.add_argument("--jitter", type=float, default=10, help="+/- jitter of the delay in ms (default 10)")
    p.add_argument("--loss", type=float, default=0.5, help="segment loss in percent (default 0.5)")
    p.add_argument("--bandwidth", type=float, default=20, help="Mbit/s per node each way, 0: unlimited (default 20)")
    p.add_argument("--miners", type=int, default=2, help="mining nodes (default 2)")
    p.add_argument("--block-interval", type=float, default=10, help="seconds between blocks network-wide (default 10)")
    p.add_argument("--payments", type=float, default=1, help="payments per second (default 1)")
    p.add_argument("--fixture", default=os.environ.get("KESTREL_NETSIM_FIXTURE", ""),
                   help="the 30,000-block fixture data directory (for --prefix and the large scenario)")
    p.add_argument("--prefix", type=int, default=0, help="start every node from the fixture's first N blocks")
    p.add_argument("--scenario", default="steady",
                   help=f"comma-separated, run in this order: {', '.join(SCENARIOS)}, or all (default steady)")
    p.add_argument("--steady", type=float, default=600, help="seconds of steady state (default 600)")
    p.add_argument("--partition", type=float, default=60, help="seconds the halves mine apart (default 60)")
    p.add_argument("--quiet-partition", action="store_true",
                   help="no payments from the cut until 20 s after the heal (payments made around a heal "
                        "are what the program loses today)")
    p.add_argument("--churn", type=float, default=180, help="seconds of churn (default 180)")
    p.add_argument("--converge-max", type=float, default=300, help="bound for convergence waits in s (default 300)")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    p.add_argument("--out", default=None, help="output directory (default netsim-out/TIME)")
    p.add_argument("--ci", action="store_true", help="the short CI run: 12 nodes, 2 min steady, 30 s partition")
    a = p.parse_args(argv)
    if a.ci:
        a.nodes, a.steady, a.partition, a.scenario = 12, 120, 30, "steady,partition"
        a.converge_max = min(a.converge_max, 180)
    a.scenarios = SCENARIOS if a.scenario == "all" else tuple(s.strip() for s in a.scenario.split(",") if s.strip())
    bad = [s for s in a.scenarios if s not in SCENARIOS]
    if bad or not a.scenarios:
        p.error(f"unknown scenario {bad[0] if bad else '(none)'}; choose from {', '.join(SCENARIOS)} or all")
    if a.nodes < 2 or a.peers < 1 or a.miners < 1 or a.miners > a.nodes or a.block_interval < 1:
        p.error("needs at least 2 nodes, 1 peer each and 1 to --nodes miners, and blocks at least 1 s apart")
    if (a.prefix or "large" in a.scenarios) and not os.path.isfile(os.path.join(a.fixture, "chain.TESTNET.json")):
        p.error("--prefix and the large scenario need the fixture: --fixture DIR (or KESTREL_NETSIM_FIXTURE)")
    if a.seed is None:
        a.seed = int(time.time())
    a.out = os.path.abspath(a.out or os.path.join("netsim-out", time.strftime("%Y%m%d-%H%M%S")))
    return a


def main():
    args = parse_args(sys.argv[1:])
    os.makedirs(args.out, exist_ok=True)
    sim = Sim(args.binary, args)

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    # SIGINT too: a shell starts a background job with it ignored, which Python keeps.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    log(f"seed {args.seed}; output in {args.out}")
    try:
        sim.main()
    except KeyboardInterrupt:
        sim.failures.append("interrupted")
    except Exception as e:  # a harness error fails the run, after cleaning up
        sim.failures.append(f"harness error: {type(e).__name__}: {e}")
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        sim.cleanup()
    netsim_analysis.verdict(sim)
    return 1 if sim.failures else 0


if __name__ == "__main__":
    sys.exit(main())
