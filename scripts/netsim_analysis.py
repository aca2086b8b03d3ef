"""The report of a scripts/netsim run: figures from the Sim (netsim.py) while its nodes still
run (finish), and the table, report.json and netsim.svg once everything is down (verdict).
The computations themselves are in netsim_report.py."""

import collections
import json
import os
import re
import time

import netsim_report as rep
from kestrel_sim import LOG_TIME, chain_tx_ids, log_wall, session_ends, timeline
from netsim_nodes import START_MARK

# Generous bounds of the pass/fail verdict: a busy 2-core machine stays within them, a
# network that loses payments, never converges or crashes does not.
VERDICT_P90_P99 = 10.0      # seconds: propagation to 90% of the nodes, p99 over blocks
CATCH_UP = 30.0             # seconds after a start before a node counts for propagation
CHAIN_REJECTED = re.compile(r"chain rejected: (.*)$")


def mask(text):
    return re.sub(r"[0-9a-f]{16,}", "…", text)[:100]


def lines_between(lines, since, until):
    """The log lines stamped within [since, until)."""
    out = []
    for line in lines:
        m = LOG_TIME.match(line)
        if m and since <= log_wall(m.group(1)) < until:
            out.append(line)
    return out


def explain(payment, chain_ids, payments, fates):
    """A missing payment with what became of the transfers whose outputs it spent."""
    ours = {p["id"]: p for p in payments}
    fate_of = {p["id"]: f for f, ps in fates.items() if f != "doubled" for p in ps}
    parents = []
    for outpoint in payment.get("inputs") or []:
        txid = outpoint.split(":")[0]
        if txid in chain_ids:
            what = "confirmed"
        elif txid in ours:
            what = f"a payment of node {ours[txid]['from']} at {ours[txid]['wall']:.1f}, {fate_of.get(txid)}"
        else:
            what = "not in the final chain (a block replaced at the heal?)"
        parents.append(f"{outpoint[:20]}: {what}")
    return dict(payment, parents=parents)


def finish(sim):
    """Reads the final chain, every log and the relay's counters while the nodes still run,
    and fills sim.results["report"]."""
    nodes = sim.nodes + ([sim.joiner] if sim.joiner and sim.joiner.proc else [])
    logs = {n.index: n.log_lines() for n in nodes}
    tl = {i: timeline(lines, START_MARK) for i, lines in logs.items()}
    ref = max((n for n in nodes if n.alive()), key=lambda n: (n.status() or {}).get("block_height", -1))
    with open(os.path.join(ref.data, "chain.TESTNET.json")) as f:
        blocks = json.load(f).get("blocks") or []
    hashes = {b["height"]: nxt["previous"] for b, nxt in zip(blocks, blocks[1:])}
    st = ref.status() or {}
    if blocks and st.get("block_height") == blocks[-1]["height"]:
        hashes[blocks[-1]["height"]] = st["chain_tip"]
    byname = {n.index: n for n in nodes}

    def eligible(i, t0):
        return byname[i].was_up(t0 - CATCH_UP, t0 + CATCH_UP)
    reach = rep.block_reach(tl, hashes, eligible)
    report = {"propagation": {}, "phases": []}
    for ph in sim.phases:
        if ph["name"] in ("partition", "settle", "start") or ph["end"] is None:
            continue
        inside = {h: v for h, v in reach.items() if ph["start"] <= v[0] < ph["end"]}
        figures = rep.propagation(inside)
        report["propagation"][ph["name"]] = {s: rep.spread(v) for s, v in figures.items()}
        report["propagation"][ph["name"]]["blocks"] = len(inside)
    report["reach"] = {h: [t0, rep.propagation({h: (t0, had)})[90][0] if had else None,
                           rep.propagation({h: (t0, had)})[100][0] if had else None]
                       for h, (t0, had) in reach.items()}

    # Payments: confirmed in the final chain, else pending in some mempool, else reported
    # dropped in some log, else missing.
    ids = chain_tx_ids(blocks)
    pending, holders = set(), {}
    for p in sim.payments:
        if p["id"] in ids:
            continue
        for n in nodes:
            if n.alive():
                _, body = n.get(f"/tx?id={p['id']}")
                if isinstance(body, dict) and body.get("state") == "pending":
                    pending.add(p["id"])
                    holders.setdefault(p["id"], []).append(n.index)
    all_lines = [line for lines in logs.values() for line in lines]
    dropped = rep.dropped_ids(all_lines, [p["id"] for p in sim.payments])
    fates = rep.payment_fates(sim.payments, ids, pending, dropped)
    report["payments"] = {k: len(v) for k, v in fates.items()}
    report["payments"]["admitted"] = len(sim.payments)
    report["fates"] = {k: [p["id"] for p in v] for k, v in fates.items()}
    report["missing"] = [explain(p, ids, sim.payments, fates) for p in fates["missing"][:20]]
    miners = {n.index for n in sim.nodes if n.interval}
    report["stuck"] = [dict(p, held_by=holders.get(p["id"], []),
                            miner_has=bool(miners & set(holders.get(p["id"], [])))) for p in fates["pending"][:20]]
    by_phase = collections.defaultdict(lambda: collections.Counter())
    for fate, ps in fates.items():
        for p in ps:
            by_phase[p["phase"]][fate] += 1
    report["payments_by_phase"] = {k: dict(v) for k, v in by_phase.items()}
    part = sim.results.get("partition")
    if part:
        final = {hashes.get(s["height"]) for s in part["sides"].values()}
        for name, s in part["sides"].items():
            s["won"] = s["tip"] in final
        losers = [s for s in part["sides"].values() if not s["won"]]
        lost_nodes = {i for s in losers for i in s["nodes"]}
        during = [p for p in sim.payments if p["phase"] == "partition" and p["from"] in lost_nodes
                  and p["wall"] < part["healed_at"]]
        part["losing_side_payments"] = {f: sum(1 for p in ps if p in during) for f, ps in fates.items()}

    # Resources: CPU share and resident memory per node, relay CPU.
    per = collections.defaultdict(list)
    for t, i, h, tip, mem, peers, cpu, rss in sim.samples:
        per[i].append((t, cpu, rss))
    steady = next((ph for ph in sim.phases if ph["name"] == "steady" and ph["end"]), None)
    window = steady or next((ph for ph in sim.phases if ph["end"] and ph["name"] not in ("start",)), sim.phases[-1])
    w0, w1 = window["start"], window["end"] or time.time()
    cpu_pct, rss_end = {}, {}
    for i, values in per.items():
        inside = [(t, c, r) for t, c, r in values if w0 <= t <= w1 and c is not None]
        if len(inside) >= 2 and inside[-1][0] > inside[0][0] and byname[i].was_up(inside[0][0], inside[-1][0]):
            cpu_pct[i] = 100 * (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])
            rss_end[i] = inside[-1][2] / 1024
    last = max(w0, w1 - min(300.0, (w1 - w0) / 2))
    flat = rep.flatness({i: [(t, r) for t, c, r in v if t <= w1 and byname[i].was_up(last, w1)]
                         for i, v in per.items()}, last)
    relay = [(t, c) for t, c in sim.relay_cpu if w0 <= t <= w1]
    report["resources"] = {
        "window": [window["name"], w0, w1], "flat_since": last,
        "cpu_pct": cpu_pct, "rss_mib": rss_end,
        "rss_change": {i: v[2] for i, v in flat.items()},
        "rss_growth": {i: (v[1] - v[0]) / v[0] for i, v in flat.items()},
        "relay_cpu_pct": 100 * (relay[-1][1] - relay[0][1]) / (relay[-1][0] - relay[0][0]) if len(relay) > 1 else None,
        "relay_cpu_s": sim.relay_cpu[-1][1] if sim.relay_cpu else None,
    }

    # Bytes: per node and block over each phase, per relayed session.
    stats = sim.relay.stats()
    report["relay_losses"] = stats.get("losses")
    byte_rows = {}
    for ph in sim.phases:
        if ph["end"] is None or not ph.get("bytes_end"):
            continue
        sent = sum(ph["bytes_end"].values()) - sum(ph["bytes_start"].values())
        heights = [h for h, (t0, _) in reach.items() if ph["start"] <= t0 < ph["end"]]
        byte_rows[ph["name"]] = {"bytes": sent, "blocks": len(heights), "seconds": ph["end"] - ph["start"],
                                 "per_node_per_block": sent / len(sim.nodes) / len(heights) if heights else None}
    half = sim.results.get("steady", {}).get("second_half")
    if half and half.get("bytes_end"):
        sent = sum(half["bytes_end"].values()) - sum(half["bytes"].values())
        heights = [h for h, (t0, _) in reach.items() if half["at"] <= t0 < half["end"]]
        byte_rows["steady 2nd half"] = {"bytes": sent, "blocks": len(heights), "seconds": half["end"] - half["at"],
                                        "per_node_per_block": sent / len(sim.nodes) / len(heights) if heights else None}
    report["bytes"] = byte_rows
    sessions, _ = rep.session_bytes(stats, 0, time.time())
    sizes = [s + r for _, s, r in sessions]
    report["sessions"] = {"count": len(sizes), "bytes": rep.spread(sizes)}
    report["session_ends"] = session_ends(logs.values())
    if part:
        report["session_ends_partition"] = session_ends(
            lines_between(lines, part["cut_at"], part["healed_at"] + 60) for lines in logs.values())
    events = collections.Counter()
    for line in all_lines:
        for name, text in (("blocks accepted", "Accepted "), ("chains adopted", "Adopted authenticated peer chain"),
                           ("peer blocks rejected", "peer block rejected"), ("chains rejected", "chain rejected"),
                           ("send errors", "peer send error"), ("mining aborted", "mining aborted"),
                           ("sessions authenticated", "PGP-authenticated peer")):
            if text in line:
                events[name] += 1
    report["events"] = dict(events)
    rejections = collections.Counter()
    for line in all_lines:
        m = CHAIN_REJECTED.search(line)
        if m:
            rejections[mask(m.group(1))] += 1
    report["chain_rejections"] = rejections.most_common(6)
    report["final"] = {"height": blocks[-1]["height"] if blocks else 0, "tip": st.get("chain_tip")}
    sim.results["report"] = report
    sim.series = {"per": dict(per), "samples": sim.samples}


def verdict(sim):
    """Prints the table, writes report.txt, report.json and netsim.svg, and adds the faults
    the figures show to sim.failures (which fail the run)."""
    from netsim_table import table, chart
    r = sim.results.get("report")
    lines = table(sim)
    if r:
        prop = r["propagation"].get("steady") or next(iter(r["propagation"].values()), None)
        p99 = prop and prop[90] and prop[90]["p99"]
        if r["payments"]["missing"]:
            sim.failures.append(f"{r['payments']['missing']} admitted payments missing: in no chain, no mempool, "
                                "and no log line reports them dropped")
        if r["payments"]["doubled"]:
            sim.failures.append(f"{r['payments']['doubled']} payments confirmed more than once")
        paying = [s for s in sim.args.scenarios if s != "large"]
        if not r["payments"]["admitted"] and sim.args.payments > 0 and paying:
            sim.failures.append("no payment was admitted")
        if p99 is not None and p99 > VERDICT_P90_P99:
            sim.failures.append(f"propagation to 90% of the nodes p99 {p99:.1f}s over {VERDICT_P90_P99:g}s")
    if sim.failures:
        lines.append("NETSIM FAILED:")
        lines += [f"  - {f}" for f in sim.failures]
    else:
        lines.append("NETSIM PASSED")
    text = "\n".join(lines) + "\n"
    print("\n" + text, end="", flush=True)
    out = sim.args.out
    with open(os.path.join(out, "report.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump({"args": {k: v for k, v in vars(sim.args).items()}, "phases": sim.phases,
                   "results": {k: v for k, v in sim.results.items()}, "payments": sim.payments,
                   "rejected": sim.rejected, "refusals": sim.refusals, "failures": sim.failures,
                   # (wall, node, height, tip, mempool, peers, cpu s, rss kB) of every poll
                   "samples": sim.samples, "relay_cpu": sim.relay_cpu}, f, indent=1, default=str)
    svg = chart(sim)
    if svg:
        with open(os.path.join(out, "netsim.svg"), "w") as f:
            f.write(svg)
