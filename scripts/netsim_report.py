"""Figures and pictures of a scripts/netsim run, from what the harness recorded.

Pure functions over plain data (log timelines, status samples, relay counters, payments),
so they can be tested without a network: block propagation to a share of the nodes, the
fate of each payment, resident-memory flatness, bytes per node and per session, and an SVG
chart written without any plotting library.

Example:
    reach = block_reach(timelines, {5: "00ab..."}, lambda node, t: True)
    figures = propagation(reach, node_count=12)
    figures[90]   # [seconds to 90% of the nodes, one per block]
"""

import math

from kestrel_sim import percentile

SHARES = (50, 90, 100)


def block_reach(timelines, chain, eligible):
    """For each block of the final chain (height -> full hash), the seconds until each
    eligible node had it, counted from the first "Accepted" line for it in any log (its
    miner's). A node had it at its own "Accepted" line for the block or at its first
    "Adopted" chain at least that high after the miner's line, whichever came first.
    timelines: node -> [(start number, wall time, height, hash prefix or None)].
    eligible(node, t0): whether the node counts for a block first accepted at t0 (it ran).
    Returns {height: (t0, {node: seconds or None})}, leaving out blocks without a line."""
    accepted, adopted = {}, {}
    for node, events in timelines.items():
        acc = accepted.setdefault(node, {})
        adopted[node] = sorted((t, h) for _, t, h, prefix in events if prefix is None)
        for _, t, h, prefix in events:
            if prefix is not None and (h, prefix) not in acc:
                acc[(h, prefix)] = t
    out = {}
    for height, full in chain.items():
        firsts = [acc[key] for acc in accepted.values() for key in acc
                  if key[0] == height and full.startswith(key[1])]
        if not firsts:
            continue
        t0 = min(firsts)
        had = {}
        for node in timelines:
            if not eligible(node, t0):
                continue
            took = [t for (h, prefix), t in accepted[node].items()
                    if h == height and full.startswith(prefix) and t >= t0]
            took += [t for t, h in adopted[node] if h >= height and t >= t0][:1]
            had[node] = min(took) - t0 if took else None
        out[height] = (t0, had)
    return out


def propagation(reach, shares=SHARES):
    """{share: [seconds until that share of the block's eligible nodes had it, per block]}.
    A block some eligible node never had counts as infinite for the shares it misses."""
    out = {s: [] for s in shares}
    for _, had in reach.values():
        if not had:
            continue
        times = sorted(math.inf if v is None else v for v in had.values())
        for s in shares:
            need = max(1, math.ceil(len(times) * s / 100))
            out[s].append(times[need - 1])
    return out


def spread(values):
    """p50/p90/p99/max of a list of seconds, or None for an empty one."""
    if not values:
        return None
    return {"p50": percentile(values, 50), "p90": percentile(values, 90), "p99": percentile(values, 99),
            "max": max(values), "count": len(values)}


def payment_fates(payments, confirmed, pending, dropped):
    """Sorts admitted payments: "confirmed" (in the final chain), "pending" (still in some
    mempool), "dropped" (a node log said so) or "missing" (none of these: lost silently).
    confirmed: txid -> times in the final chain; pending and dropped: sets of txids."""
    fates = {"confirmed": [], "pending": [], "dropped": [], "missing": [], "doubled": []}
    for p in payments:
        n = confirmed.get(p["id"], 0)
        if n > 1:
            fates["doubled"].append(p)
        if n:
            fates["confirmed"].append(p)
        elif p["id"] in pending:
            fates["pending"].append(p)
        elif p["id"] in dropped:
            fates["dropped"].append(p)
        else:
            fates["missing"].append(p)
    return fates


def dropped_ids(lines, ids):
    """The IDs of `ids` that some log line reporting a drop names (in full or by a prefix of
    at least 12 digits)."""
    found = set()
    prefixes = {i[:12]: i for i in ids}
    for line in lines:
        if "dropped" not in line.lower():
            continue
        for word in line.replace(",", " ").replace(":", " ").split():
            if len(word) >= 12 and word[:12] in prefixes and prefixes[word[:12]].startswith(word):
                found.add(prefixes[word[:12]])
    return found


def flatness(samples, since):
    """Resident memory over a window, per node: samples node -> [(time, kB)]; only those at
    or after `since` count. Returns node -> (first kB, last kB, (max - min) / min)."""
    out = {}
    for node, values in samples.items():
        window = [kb for t, kb in values if t >= since and kb > 0]
        if len(window) >= 2:
            out[node] = (window[0], window[-1], (max(window) - min(window)) / min(window))
    return out


def session_bytes(relay_stats, since, until):
    """Bytes of every relayed connection that started in [since, until): (each way, per
    node sent) where each way is a list of (link, sent, received)."""
    sessions, per_node = [], {}
    for link, s in relay_stats["links"].items():
        for started, _, sent, received in s["conns"]:
            if since <= started < until:
                sessions.append((link, sent, received))
                per_node[s["src"]] = per_node.get(s["src"], 0) + sent
                per_node[s["dst"]] = per_node.get(s["dst"], 0) + received
    return sessions, per_node


def relay_totals(relay_stats):
    """Bytes per node sent into the relay over every connection so far."""
    out = {}
    for s in relay_stats["links"].values():
        for _, _, sent, received in s["conns"]:
            out[s["src"]] = out.get(s["src"], 0) + sent
            out[s["dst"]] = out.get(s["dst"], 0) + received
    return out


# ---------------------------------------------------------------------------------------
# SVG


def _esc(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def svg_chart(title, series, x_label, y_label, width=900, height=300, marks=(), x_range=None):
    """One line chart: series is [(name, [(x, y)], colour)]; marks are (x, label) drawn as
    vertical lines (scenario phases); x_range fixes the x axis. Returns SVG text of a <g>
    sized width x height."""
    left, right, top, bottom = 70, 160, 30, 40
    xs = [x for _, pts, _ in series for x, _ in pts] + [x for x, _ in marks]
    ys = [y for _, pts, _ in series for _, y in pts if y is not None and math.isfinite(y)]
    if not xs or not ys:
        return f'<g><text x="{left}" y="{top}" font-size="14">{_esc(title)}: no data</text></g>'
    x0, x1 = x_range or (min(xs), max(xs))
    y0, y1 = 0.0, max(ys) * 1.1 or 1.0
    x1 = x1 if x1 > x0 else x0 + 1

    def px(x):
        return left + (x - x0) / (x1 - x0) * (width - left - right)

    def py(y):
        return height - bottom - (y - y0) / (y1 - y0) * (height - top - bottom)

    out = [f'<g font-family="sans-serif" font-size="11">',
           f'<text x="{left}" y="18" font-size="14" font-weight="bold">{_esc(title)}</text>',
           f'<rect x="{left}" y="{top}" width="{width - left - right}" height="{height - top - bottom}" '
           'fill="none" stroke="#999"/>']
    for k in range(5):
        y = y0 + (y1 - y0) * k / 4
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{py(y):.1f}" y2="{py(y):.1f}" stroke="#eee"/>')
        out.append(f'<text x="{left - 4}" y="{py(y) + 4:.1f}" text-anchor="end">{y:.3g}</text>')
    for k in range(6):
        x = x0 + (x1 - x0) * k / 5
        out.append(f'<text x="{px(x):.1f}" y="{height - bottom + 14}" text-anchor="middle">{x:.0f}</text>')
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 6}" text-anchor="middle">{_esc(x_label)}</text>')
    out.append(f'<text x="14" y="{(top + height - bottom) / 2}" transform="rotate(-90 14 '
               f'{(top + height - bottom) / 2})" text-anchor="middle">{_esc(y_label)}</text>')
    for x, label in marks:
        out.append(f'<line x1="{px(x):.1f}" x2="{px(x):.1f}" y1="{top}" y2="{height - bottom}" '
                   'stroke="#c33" stroke-dasharray="4 3"/>')
        out.append(f'<text x="{px(x) + 3:.1f}" y="{top + 12}" fill="#c33">{_esc(label)}</text>')
    for n, (name, pts, colour) in enumerate(series):
        pts = [(x, y) for x, y in pts if y is not None and math.isfinite(y)]
        if len(pts) == 1:
            x, y = pts[0]
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="2" fill="{colour}"/>')
        elif pts:
            path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in pts)
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="1.2"/>')
        if name:
            ly = top + 12 + 14 * n
            out.append(f'<line x1="{width - right + 8}" x2="{width - right + 24}" y1="{ly - 4}" y2="{ly - 4}" '
                       f'stroke="{colour}" stroke-width="2"/>')
            out.append(f'<text x="{width - right + 28}" y="{ly}">{_esc(name)}</text>')
    out.append("</g>")
    return "\n".join(out)


def svg_document(charts, width=900, height=300):
    """Stacks charts (from svg_chart) into one SVG document."""
    body = [f'<g transform="translate(0 {k * height})">{c}</g>' for k, c in enumerate(charts)]
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height * len(charts)}" '
            f'viewBox="0 0 {width} {height * len(charts)}">\n<rect width="100%" height="100%" fill="white"/>\n'
            + "\n".join(body) + "\n</svg>\n")


PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f")
