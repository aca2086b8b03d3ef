"""The scenarios of scripts/netsim, each a function of the running Sim (netsim.py).

steady     the load runs for --steady seconds; nothing else happens.
partition  the relay holds every link between the two halves of the nodes (each half has a
           miner when there are two) for --partition seconds, then lets them carry bytes
           again; measured: time from the heal to one tip on every node.
churn      a quarter of the nodes that do not mine (at least one) are each killed with
           SIGKILL at a random time and started again 2-10 s later on the same data, over
           --churn seconds; measured: time from each restart to the common tip.
join       a node with an empty data directory starts and dials --peers random nodes;
           measured: time to the common tip and the bytes it took.
large      (after the others, on the same namespaces, needs the fixture) every node starts
           again from the fixture's first 29,000 blocks, one of them mining with the
           fixture's wallet, which makes 200 payments of 100 inputs each (consolidate): the
           chain's wire form passes the 12 MiB line limit. Then a quarter of the nodes start
           again from the first 15,000 blocks: do they reach the tip?
settle     (after the scenarios) no more payments; mining goes on until every mempool is
           empty and every node holds one tip, two blocks past the load.

Each records its figures in sim.results[name]; netsim_analysis turns them into the report.
"""

import collections
import json
import os
import shutil
import threading
import time

from kestrel_sim import session_ends
from netsim_analysis import lines_between

SETTLE_MAX = 180        # seconds for mempools to drain and tips to agree at the end
LINE_LIMIT = 12582912   # the longest line a node reads, line feed included


def log(msg):
    print(f"[netsim {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def progress(sim, seconds, what):
    """Sleeps for `seconds`, logging a line every 30 s."""
    end = time.monotonic() + seconds
    while not sim.stop_event.is_set():
        left = end - time.monotonic()
        if left <= 0:
            return
        sim.stop_event.wait(min(30.0, left))
        with sim.lock:
            st = [s for s in sim.statuses.values() if s]
            admitted = len(sim.payments)
        heights = [s["block_height"] for s in st]
        rf = sim.relay.figures()
        log(f"{what}: {len(st)} answering, heights {min(heights, default=0)}-{max(heights, default=0)}, "
            f"{len({s['chain_tip'] for s in st})} tips, {admitted} payments admitted, "
            f"relay CPU {rf[0] if rf else 0:.0f}s, load {os.getloadavg()[0]:.1f}")


def common_tip(sim, node):
    """Whether the node holds a tip that other nodes hold, at least as high as the median
    height of the others (from the last poll)."""
    st = node.status()
    if not st:
        return False
    with sim.lock:
        others = [s for i, s in sim.statuses.items() if s and i != node.index]
    if not others:
        return False
    heights = sorted(s["block_height"] for s in others)
    tips = {s["chain_tip"] for s in others}
    return st["chain_tip"] in tips and st["block_height"] >= heights[len(heights) // 2]


def steady(sim):
    """The load alone. Sessions of a network started on a long chain may still be sending
    their first chains for a while, so the bytes of the second half are kept apart."""
    progress(sim, sim.args.steady / 2, "steady")
    half = {"at": time.time(), "bytes": sim.relay_sent()}
    progress(sim, sim.args.steady / 2, "steady")
    half.update(end=time.time(), bytes_end=sim.relay_sent())
    sim.results["steady"] = {"second_half": half}


def partition(sim):
    a = sim.args
    half = set(range(a.nodes // 2))
    cut = [l["id"] for l in sim.links if l["src"] < a.nodes and l["dst"] < a.nodes
           and (l["src"] in half) != (l["dst"] in half)]
    if a.quiet_partition:
        sim.pay_on.clear()
    sim.relay.block(cut)
    cut_at = time.time()
    log(f"partition: {len(cut)} links held between nodes 0-{a.nodes // 2 - 1} and {a.nodes // 2}-{a.nodes - 1}")
    progress(sim, a.partition, "partitioned")
    before = sim.fresh(sim.nodes)
    sim.relay.unblock()
    healed = time.time()
    one = sim.wait(lambda: sim.one_tip(sim.nodes), a.converge_max, step=0.25)
    took = time.time() - healed
    sides = {}
    for name, members in (("A", [n for n in sim.nodes if n.index in half]),
                          ("B", [n for n in sim.nodes if n.index not in half])):
        tips = collections.Counter(before[n.index]["chain_tip"] for n in members if before[n.index])
        heights = [before[n.index]["block_height"] for n in members if before[n.index]]
        sides[name] = {"nodes": [n.index for n in members], "tip": tips.most_common(1)[0][0] if tips else None,
                       "tips": len(tips), "height": max(heights, default=0)}
    sim.results["partition"] = {"cut_at": cut_at, "healed_at": healed, "links_cut": len(cut),
                                "one_tip_s": took if one else None, "sides": sides}
    if not one:
        sim.failures.append(f"partition: no single tip within {a.converge_max:g}s of the heal")
    log(f"partition healed: heights at the heal A {sides['A']['height']} / B {sides['B']['height']}; one tip "
        f"{f'after {took:.1f}s' if one else 'NEVER'}")
    # The rest of the phase: the load goes on while everything settles back.
    progress(sim, 20, "after the heal")
    sim.pay_on.set()


def churn(sim):
    a = sim.args
    candidates = [n for n in sim.nodes if not n.interval]
    victims = sim.rng.sample(candidates, max(1, len(sim.nodes) // 4))
    plan = sorted((sim.rng.uniform(0, a.churn * 0.6), sim.rng.uniform(2, 10), n) for n in victims)
    log("churn: nodes " + ", ".join(f"{n.index} at +{t:.0f}s for {d:.0f}s" for t, d, n in plan))
    results, threads = [], []
    t0 = time.monotonic()

    def back(node, restarted, down):
        ok = sim.wait(lambda: common_tip(sim, node), a.converge_max, step=0.25)
        results.append({"node": node.index, "down_s": down, "back_s": time.time() - restarted if ok else None})
        log(f"churn: node {node.index} {'back on the common tip after %.1fs' % (time.time() - restarted) if ok else 'NOT back on the common tip'}")

    for at, down, node in plan:
        sim.stop_event.wait(max(0.0, t0 + at - time.monotonic()))
        if sim.stop_event.is_set():
            return
        node.kill()
        sim.stop_event.wait(down)
        node.start()
        t = threading.Thread(target=back, args=(node, time.time(), down), daemon=True)
        t.start()
        threads.append(t)
    progress(sim, max(0.0, a.churn - (time.monotonic() - t0)), "churn")
    for t in threads:
        t.join(a.converge_max + 30)
    sim.results["churn"] = {"restarts": sorted(results, key=lambda r: r["node"])}
    for r in results:
        if r["back_s"] is None:
            sim.failures.append(f"churn: node {r['node']} not back on the common tip within {a.converge_max:g}s")


def join(sim):
    a = sim.args
    node = sim.joiner
    node.start()
    started = time.time()
    ok = sim.wait(lambda: common_tip(sim, node), a.converge_max, step=0.25)
    took = time.time() - started
    fig = node.figures()
    sim.results["join"] = {"node": node.index, "one_tip_s": took if ok else None, "started": started,
                           "rss_mib": fig[1] / 1024 if fig else None,
                           "height": (node.status() or {}).get("block_height")}
    if not ok:
        sim.failures.append(f"join: the empty node was not on the common tip within {a.converge_max:g}s")
    log(f"join: the empty node {'on the common tip after %.1fs' % took if ok else 'NOT on the common tip'}")
    progress(sim, 20, "after the join")


def settle(sim):
    nodes = [n for n in sim.running() if n.alive()]
    st = sim.fresh(nodes)
    stop_height = max((s or {}).get("block_height", 0) for s in st.values())

    def settled():
        now = sim.fresh(nodes)
        return (all(now.values()) and len({s["chain_tip"] for s in now.values()}) == 1
                and all(s["mempool"] == 0 for s in now.values())
                and min(s["block_height"] for s in now.values()) >= stop_height + 2)
    ok = sim.wait(settled, SETTLE_MAX, step=1.0)
    sim.results["settle"] = {"settled": ok}
    if not ok:
        now = sim.fresh(nodes)
        desc = ", ".join(f"{i}: h={s['block_height']} {s['chain_tip'][:8]} mempool={s['mempool']}" if s
                         else f"{i}: no answer" for i, s in now.items())
        tips = {s["chain_tip"] for s in now.values() if s}
        sim.failures.append(f"settle: {'tips differ' if len(tips) > 1 else 'mempools not drained'} "
                            f"after {SETTLE_MAX}s ({desc})")


def wire_size(chain_path):
    """The length of the "chain" line that carries this chain file's blocks."""
    with open(chain_path) as f:
        blocks = json.load(f).get("blocks") or []
    return len(json.dumps({"kind": "chain", "blocks": blocks}, separators=(",", ":"), ensure_ascii=False)) + 1


def large(sim):
    a = sim.args
    for n in sim.running():
        n.stop()
    for n in sim.nodes:
        shutil.rmtree(n.data, ignore_errors=True)
    miner = sim.nodes[0]
    late = [n for n in sim.nodes[1:] if n.index % 4 == 1]
    early = [n for n in sim.nodes if n not in late]
    plan = {n: (29000, None) for n in early}
    plan[miner] = (29000, "wallet.TESTNET.json")
    plan.update({n: (15000, None) for n in late})
    sim.seed_prefixes(plan)
    for n in early:
        n.interval = None
    miner.interval = f"{a.block_interval:g}s"
    for n in early:
        n.start()
    ok = sim.wait(lambda: sim.one_tip(early) and sim.min_peers(early) >= 1, a.converge_max)
    log(f"large: {len(early)} nodes on the 29,000-block prefix {'on one tip' if ok else 'NOT on one tip'}")
    r = miner.cli("consolidate", "--data", miner.data, "--rpc", "127.0.0.1:18445", "--max-tx", "200", "--json",
                  timeout=300)
    try:
        made = len(json.loads(r.stdout.strip().splitlines()[-1])["transactions"])
    except (ValueError, IndexError, KeyError):
        made = 0
    log(f"large: consolidate submitted {made} transfers ({(r.stderr.strip() or 'no error')[-200:]})")
    mined = sim.wait(lambda: (miner.status() or {}).get("mempool", 1) == 0, 120)
    tip_ok = sim.wait(lambda: sim.one_tip(early), a.converge_max)
    size = wire_size(os.path.join(miner.data, "chain.TESTNET.json"))
    height = (miner.status() or {}).get("block_height")
    log(f"large: mined {'all' if mined else 'NOT all'}, height {height}, the chain line is {size:,} bytes "
        f"({'over' if size > LINE_LIMIT else 'within'} the {LINE_LIMIT:,}-byte limit); early nodes "
        f"{'on one tip' if tip_ok else 'NOT on one tip'}")
    before = sim.relay.stats()
    started = time.time()
    for n in late:
        n.start()
    reached = {}

    def all_late():
        for n in late:
            if n.index not in reached and common_tip(sim, n):
                reached[n.index] = time.time() - started
        return len(reached) == len(late)
    sim.wait(all_late, min(a.converge_max, 180), step=1.0)
    after = sim.relay.stats()
    ends = session_ends(lines_between(n.log_lines(), started, time.time()) for n in sim.nodes)
    sim.results["large"] = {"session_ends": ends, "transfers": made, "mined": mined, "height": height, "chain_line_bytes": size,
                            "late_nodes": [n.index for n in late], "reached": reached,
                            "started": started, "ended": time.time(), "relay_before": before, "relay_after": after}
    log(f"large: {len(reached)} of {len(late)} nodes from 15,000 blocks reached the tip")
    if len(reached) < len(late):
        sim.failures.append(f"large: {len(late) - len(reached)} of {len(late)} nodes started from 15,000 blocks "
                            f"did not reach the tip of a chain whose line is {size:,} bytes")
