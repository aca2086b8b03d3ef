"""The text table and the SVG chart of a scripts/netsim run (see netsim_analysis.verdict)."""

import os
import statistics

import netsim_report as rep


def _s(v, unit="s"):
    return "-" if v is None else ("inf" if v == float("inf") else f"{v:.2f}{unit}")


def _spread(sp):
    return "-" if not sp else f"{_s(sp['p50'])} / {_s(sp['p90'])} / {_s(sp['p99'])}"


def _mid(values):
    values = [v for v in values if v is not None]
    return (statistics.median(values), max(values)) if values else (None, None)


def table(sim):
    a = sim.args
    start = (f"the first {a.prefix:,} fixture blocks" if a.prefix else "nothing (empty data directories)")
    out = ["", f"==== netsim: {a.nodes} nodes, each dialling {a.peers}; links {a.delay:g} ms +/- {a.jitter:g} ms "
           f"one way, {a.loss:g}% segment loss, {a.bandwidth:g} Mbit/s per node each way; {a.miners} miner(s), a "
           f"block every {a.block_interval:g} s; {a.payments:g} payment(s)/s; nodes from {start}; seed {a.seed}",
           f"machine: {os.cpu_count()} cores; load average (1 min) at the end of each phase: " +
           ", ".join(f"{ph['name']} {ph['load_end'][0]:.1f}" for ph in sim.phases if ph.get("load_end"))]
    st = sim.results.get("start")
    if st:
        out.append(f"start: every node answering after {_s(st['all_answering_s'])}, one tip on all after "
                   f"{_s(st['one_tip_s'])}; RSS per node median {_s(st['rss_mib_median'], ' MiB')}, "
                   f"max {_s(st['rss_mib_max'], ' MiB')}")
    r = sim.results.get("report")
    if r:
        out.append("block propagation, seconds from the miner's \"Accepted\" line until a share of the nodes "
                   "running then had the block (p50 / p90 / p99 over blocks):")
        out.append(f"  {'phase':10} {'blocks':>6}  {'to 50%':^26} {'to 90%':^26} {'to 100%':^26}")
        for name, f in r["propagation"].items():
            out.append(f"  {name:10} {f['blocks']:>6}  {_spread(f[50]):^26} {_spread(f[90]):^26} {_spread(f[100]):^26}")
    part = sim.results.get("partition")
    if part:
        sides = part["sides"]
        won = [k for k, s in sides.items() if s.get("won")]
        out.append(f"partition: {part['links_cut']} links held for {a.partition:g}s; at the heal side A (nodes "
                   f"{sides['A']['nodes'][0]}-{sides['A']['nodes'][-1]}) at height {sides['A']['height']} "
                   f"({sides['A']['tips']} tips), side B at {sides['B']['height']} ({sides['B']['tips']} tips); one tip "
                   + (f"{_s(part['one_tip_s'])} after the heal" if part["one_tip_s"] is not None
                      else f"NEVER within {a.converge_max:g}s of the heal")
                   + f" (goal under 30 s); side {' and '.join(won) or 'none'} won")
        if "losing_side_payments" in part:
            lp = part["losing_side_payments"]
            out.append("  payments admitted on the losing side while apart: " +
                       ", ".join(f"{k} {v}" for k, v in lp.items() if k != "doubled"))
    ch = sim.results.get("churn")
    if ch:
        backs = [x["back_s"] for x in ch["restarts"]]
        out.append(f"churn: {len(backs)} nodes killed (SIGKILL) and restarted; back on the common tip after " +
                   ", ".join(f"node {x['node']} {_s(x['back_s'])}" for x in ch["restarts"]) +
                   f" (goal every one under 30 s; worst {_s(max((b if b is not None else float('inf')) for b in backs))})")
    j = sim.results.get("join")
    if j:
        out.append(f"join: the empty node on the common tip after {_s(j['one_tip_s'])} at height {j['height']}, "
                   f"RSS {_s(j['rss_mib'], ' MiB')}")
    if r:
        p = r["payments"]
        out.append(f"payments: admitted {p['admitted']}, confirmed {p['confirmed']}, still pending {p['pending']}, "
                   f"reported dropped {p['dropped']}, MISSING {p['missing']}, confirmed twice {p['doubled']}; "
                   f"refused by send {sum(sim.rejected.values())}")
        for reason, count in sorted(sim.rejected.items(), key=lambda kv: -kv[1])[:6]:
            out.append(f"  {count:6d}  {reason}")
        out.append("  by phase: " + "; ".join(f"{ph}: " + ", ".join(f"{k} {v}" for k, v in f.items())
                                            for ph, f in r["payments_by_phase"].items()))
        for m in r["missing"][:5]:
            out.append(f"  missing {m['id'][:16]}: node {m['from']} -> {m['to']} during {m['phase']} at "
                       f"{m['wall']:.1f}; it spent " + ("; ".join(m["parents"]) or "inputs unknown"))
        for m in r["stuck"][:5]:
            out.append(f"  pending at the end {m['id'][:16]}: node {m['from']} -> {m['to']} during {m['phase']}; "
                       f"held by nodes {m['held_by']}, {'a miner among them' if m['miner_has'] else 'no miner'}")
        out.append("bytes every node sent through the relay (TLS included), per phase:")
        for name, b in r["bytes"].items():
            per = b["per_node_per_block"]
            out.append(f"  {name:15} {b['bytes'] / 1e6:10.1f} MB in {b['seconds']:6.0f}s, {b['blocks']:4d} blocks, "
                       f"{'-' if per is None else f'{per / 1e3:.1f} kB'} per node per block, "
                       f"{b['bytes'] / len(sim.nodes) / max(1.0, b['seconds']) / 1e3:.1f} kB/s per node")
        ss = r["sessions"]
        if ss["bytes"]:
            out.append(f"  sessions: {ss['count']} relayed connections, bytes both ways per connection p50 "
                       f"{ss['bytes']['p50'] / 1e3:.1f} kB, p90 {ss['bytes']['p90'] / 1e3:.1f} kB, "
                       f"max {ss['bytes']['max'] / 1e6:.2f} MB")
        res = r["resources"]
        cpu_mid, cpu_max = _mid(res["cpu_pct"].values())
        rss_mid, rss_max = _mid(res["rss_mib"].values())
        chg = max(res["rss_change"].values(), default=None)
        worst = max(res["rss_change"], key=res["rss_change"].get) if res["rss_change"] else None
        out.append(f"resources over the {res['window'][0]} phase ({res['window'][2] - res['window'][1]:.0f}s): "
                   f"CPU per node median {_s(cpu_mid, '%')}, max {_s(cpu_max, '%')}; RSS per node median "
                   f"{_s(rss_mid, ' MiB')}, max {_s(rss_max, ' MiB')}; relay CPU {_s(res['relay_cpu_pct'], '%')} "
                   f"({_s(res['relay_cpu_s'])} in all), {r['relay_losses']} chunks hit by loss")
        growth = res.get("rss_growth") or {}
        if chg is not None:
            grew = max(growth, key=growth.get) if growth else None
            out.append(f"  RSS over its last {res['window'][2] - res['flat_since']:.0f}s (goal flat within 10%): "
                       + (f"largest growth first to last sample {100 * growth[grew]:+.1f}% (node {grew}), "
                          if grew is not None else "")
                       + f"largest (max - min) / min {100 * chg:.1f}% (node {worst})")
        out.append("sessions ended, by reason: " + (", ".join(f"{c}x {w}" for w, c in r["session_ends"][:8]) or "none"))
        if r.get("session_ends_partition"):
            out.append("  of which from the cut to a minute after the heal: " +
                       ", ".join(f"{c}x {w}" for w, c in r["session_ends_partition"][:6]))
        out.append("log events: " + ", ".join(f"{k} {v}" for k, v in r["events"].items()))
        if r.get("chain_rejections"):
            out.append("peer chains rejected, by reason: " + ", ".join(f"{c}x {w}" for w, c in r["chain_rejections"]))
        out.append(f"final tip: height {r['final']['height']} {str(r['final']['tip'])[:16]}")
    lg = sim.results.get("large")
    if lg:
        out.append(f"large: {lg['transfers']} transfers of up to 100 inputs; height {lg['height']}; the chain line "
                   f"is {lg['chain_line_bytes']:,} bytes (limit 12,582,912); {len(lg['reached'])} of "
                   f"{len(lg['late_nodes'])} nodes started from 15,000 blocks reached the tip "
                   f"({', '.join(f'node {k} {v:.1f}s' for k, v in lg['reached'].items()) or 'none'})")
        sent = (sum(rep.relay_totals(lg["relay_after"]).values()) - sum(rep.relay_totals(lg["relay_before"]).values()))
        out.append(f"  meanwhile {sent / 1e6:.1f} MB went through the relay in {lg['ended'] - lg['started']:.0f}s; "
                   "sessions ended: " + (", ".join(f"{c}x {w}" for w, c in lg.get("session_ends", [])[:5]) or "none"))
    return out


def chart(sim):
    r = sim.results.get("report")
    if not r or not sim.phases:
        return None
    t0 = sim.phases[0]["start"]
    span = (0, (sim.phases[-1]["end"] or sim.phases[-1]["start"]) - t0)
    marks = [(ph["start"] - t0, ph["name"]) for ph in sim.phases]
    reach = sorted(r["reach"].items(), key=lambda kv: kv[1][0])
    charts = [rep.svg_chart("Block propagation (s) to 90% and 100% of the nodes",
                            [("90%", [(v[0] - t0, v[1]) for _, v in reach], rep.PALETTE[0]),
                             ("100%", [(v[0] - t0, v[2]) for _, v in reach], rep.PALETTE[1])],
                            "seconds since the start", "seconds", marks=marks, x_range=span)]
    per = sim.series["per"]
    rss = [(f"node {i}", [(t - t0, r_ / 1024) for t, c, r_ in v if r_], rep.PALETTE[k % len(rep.PALETTE)])
           for k, (i, v) in enumerate(sorted(per.items())[:8])]
    charts.append(rep.svg_chart("Resident memory (MiB), first 8 nodes", rss, "seconds since the start", "MiB",
                                marks=marks, x_range=span))
    heights = {}
    for t, i, h, *_ in sim.samples:
        if h is not None:
            lo, hi = heights.get(round(t - t0), (h, h))
            heights[round(t - t0)] = (min(lo, h), max(hi, h))
    charts.append(rep.svg_chart("Chain height: highest minus lowest node", [
        ("spread", sorted((t, hi - lo) for t, (lo, hi) in heights.items()), rep.PALETTE[2])],
        "seconds since the start", "blocks", marks=marks, x_range=span))
    cpu = []
    for i, v in sorted(per.items())[:8]:
        pts = [((a[0] + b[0]) / 2 - t0, 100 * (b[1] - a[1]) / (b[0] - a[0]))
               for a, b in zip(v[::5], v[5::5]) if a[1] is not None and b[1] is not None and b[0] > a[0] and b[1] >= a[1]]
        cpu.append((f"node {i}", pts, rep.PALETTE[len(cpu) % len(rep.PALETTE)]))
    rc = sim.relay_cpu
    cpu.append(("relay", [((a[0] + b[0]) / 2 - t0, 100 * (b[1] - a[1]) / (b[0] - a[0]))
                          for a, b in zip(rc[::5], rc[5::5]) if b[0] > a[0]], "#000"))
    charts.append(rep.svg_chart("CPU (% of one core), first 8 nodes and the relay", cpu, "seconds since the start",
                                "%", marks=marks, x_range=span))
    return rep.svg_document(charts)
