"""Tests of the pure parts of the network harnesses: the relay's link model, reading node
logs, and the figures of a run. Run: python3 -m unittest discover -s scripts/tests"""

import math
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import netsim_report as rep  # noqa: E402
from kestrel_sim import percentile, session_end_reason, timeline  # noqa: E402
from netsim_relay import MSS, RTO_MIN, LinkModel  # noqa: E402


class FixedRandom:
    """Draws that a test chooses: random() and uniform() return the next listed values."""

    def __init__(self, randoms=(), uniforms=()):
        self.randoms = list(randoms)
        self.uniforms = list(uniforms)

    def random(self):
        return self.randoms.pop(0)

    def uniform(self, lo, hi):
        return self.uniforms.pop(0) if self.uniforms else (lo + hi) / 2


class LinkModelTest(unittest.TestCase):
    def test_delay_stays_within_the_jitter_and_never_reorders(self):
        model = LinkModel(0.05, 0.01, 0.0, random.Random(7))
        last = 0.0
        for k in range(2000):
            now = k * 0.001           # chunks 1 ms apart: jitter would reorder them
            due = model.due(now, 1000)
            self.assertGreaterEqual(due, last)
            self.assertGreaterEqual(due, now + 0.04 - 1e-9)
            self.assertLessEqual(due, max(last, now + 0.06 + 1e-9))
            last = due

    def test_a_loss_costs_a_round_trip_or_a_time_out_and_blocks_what_follows(self):
        rtt, rto = 0.1, 0.1 + RTO_MIN
        cases = [
            # (chunk bytes, the uniform draw deciding the loss, expected penalty)
            ("nothing lost", 10 * MSS, 0.9999, 0.0),
            ("first of ten segments lost: fast retransmit", 10 * MSS, 0.0, rtt),
            ("the last of ten segments lost: time-out", 10 * MSS, 0.999, rto),
            ("a lone segment lost: time-out", 100, 0.0, rto),
            ("an empty read", 0, 0.0, 0.0),
        ]
        for name, nbytes, u, expected in cases:
            with self.subTest(name):
                model = LinkModel(0.05, 0.0, 0.5, FixedRandom(randoms=[u]))
                self.assertAlmostEqual(model.penalty(nbytes), expected)
        # Head-of-line blocking: the chunk after a lost one waits as long, though nothing of it was lost.
        model = LinkModel(0.05, 0.0, 0.5, FixedRandom(randoms=[0.0, 0.999]))
        first = model.due(0.0, 100)
        self.assertAlmostEqual(first, 0.05 + rto)
        self.assertAlmostEqual(model.due(0.001, 100), first)

    def test_the_share_of_chunks_hit_follows_the_segment_loss(self):
        for nbytes in (MSS, 20 * MSS, 200 * MSS):
            with self.subTest(nbytes=nbytes):
                model = LinkModel(0.05, 0.01, 0.005, random.Random(11))
                trials = 20000
                hit = sum(model.penalty(nbytes) > 0 for _ in range(trials)) / trials
                expected = 1 - (1 - 0.005) ** math.ceil(nbytes / MSS)
                self.assertAlmostEqual(hit, expected, delta=0.15 * expected + 0.002)


class LogReadingTest(unittest.TestCase):
    LOG = [
        "==== netsim: start #1\n",
        "2026/01/02 10:00:00.250000 Accepted bitcoin block #5 00ab12cd34ef\n",
        "2026/01/02 10:00:01.000000 peer 10.0.0.1:23000 session ended: read failed: end of stream\n",
        "not a log line\n",
        "==== netsim: start #2\n",
        "2026/01/02 10:00:09.500000 Adopted authenticated peer chain height 7\n",
        "2026/01/02 10:00:10.000000 Accepted digibyte block #8 00ffee\n",
    ]

    def test_timeline_reads_blocks_chains_and_starts(self):
        got = timeline(self.LOG, "==== netsim: start #")
        self.assertEqual([(s, h, p) for s, _, h, p in got], [(1, 5, "00ab12cd34ef"), (2, 7, None), (2, 8, "00ffee")])
        self.assertAlmostEqual(got[1][1] - got[0][1], 9.25, places=5)

    def test_session_end_reasons_count_alike_when_numbers_differ(self):
        cases = [
            ("read failed: line of 16200000 bytes exceeds 12582912", "read failed: line of N bytes exceeds N"),
            ("identity 0123456789abcdef0123 unknown", "identity N unknown"),
            ("end of stream", "end of stream"),
        ]
        for text, want in cases:
            self.assertEqual(session_end_reason(text), want)

    def test_dropped_payments_are_found_by_id_or_prefix_in_drop_lines_only(self):
        a, b, c = "a" * 64, "b" * 64, "c" * 64
        lines = [f"2026/01/02 10:00:00.000000 payment {a[:16]} dropped: input spent by another",
                 f"2026/01/02 10:00:00.000000 Pending payments: 3 of 4 taken up again, {b} kept",
                 f"2026/01/02 10:00:00.000000 Dropped {c}, no longer valid"]
        self.assertEqual(rep.dropped_ids(lines, [a, b, c]), {a, c})


class FiguresTest(unittest.TestCase):
    def test_percentile_is_nearest_rank(self):
        cases = [([5], 50, 5), ([5], 99, 5), ([1, 2, 3, 4], 50, 2), ([1, 2, 3, 4], 90, 4),
                 (list(range(1, 101)), 99, 99), ([3, 1, 2], 100, 3)]
        for values, p, want in cases:
            self.assertEqual(percentile(values, p), want, (values, p))

    def test_block_reach_takes_the_first_line_for_the_same_block(self):
        # Node 0 mined block 5 at t=100; node 1 accepted it, node 2 adopted a chain holding it,
        # node 3 accepted another block at height 5 (a fork) and nothing after, node 4 did not run.
        full = "00ab" + "0" * 60
        tl = {0: [(1, 100.0, 5, "00ab")],
              1: [(1, 100.3, 5, "00ab")],
              2: [(1, 99.0, 9, None), (1, 100.8, 6, None), (1, 101.5, 5, "00ab")],
              3: [(1, 100.1, 5, "00cd")],
              4: []}
        reach = rep.block_reach(tl, {5: full}, lambda node, t0: node != 4)
        t0, had = reach[5]
        self.assertEqual(t0, 100.0)
        self.assertEqual(set(had), {0, 1, 2, 3})
        self.assertAlmostEqual(had[1], 0.3)
        self.assertAlmostEqual(had[2], 0.8)     # the chain adopted at 99.0 was before the block
        self.assertIsNone(had[3])
        figures = rep.propagation(reach)
        self.assertAlmostEqual(figures[50][0], 0.3)   # 2 of 4 nodes
        self.assertEqual(figures[90][0], math.inf)    # node 3 never had it
        self.assertEqual(figures[100][0], math.inf)

    def test_payment_fates(self):
        pays = [{"id": i} for i in ("c", "d", "p", "x", "m")]
        fates = rep.payment_fates(pays, {"c": 1, "d": 2}, pending={"p", "c"}, dropped={"x", "p"})
        self.assertEqual({k: [p["id"] for p in v] for k, v in fates.items()},
                         {"confirmed": ["c", "d"], "pending": ["p"], "dropped": ["x"], "missing": ["m"],
                          "doubled": ["d"]})

    def test_flatness_over_the_window_only(self):
        samples = {0: [(0, 100), (10, 200), (20, 200), (30, 210)], 1: [(5, 300)], 2: [(25, 0), (26, 50), (27, 55)]}
        got = rep.flatness(samples, since=10)
        self.assertAlmostEqual(got[0][2], 0.05)
        self.assertNotIn(1, got)                        # a single sample says nothing
        self.assertEqual(got[2], (50, 55, 0.1))         # an unread sample (0 kB) is left out

    def test_bytes_per_node_count_each_direction_for_its_sender(self):
        stats = {"links": {"0-1": {"src": 0, "dst": 1, "conns": [[10, 20, 100, 7], [30, None, 5, 1]]},
                           "2-0": {"src": 2, "dst": 0, "conns": [[15, None, 40, 60]]}}}
        self.assertEqual(rep.relay_totals(stats), {0: 165, 1: 8, 2: 40})
        sessions, per_node = rep.session_bytes(stats, 12, 31)
        self.assertEqual(sorted(sessions), [("0-1", 5, 1), ("2-0", 40, 60)])
        self.assertEqual(per_node, {0: 65, 1: 1, 2: 40})

    def test_svg_chart_is_well_formed_with_and_without_data(self):
        import xml.dom.minidom
        charts = [rep.svg_chart("t", [("a", [(0, 1), (1, math.inf), (2, 3)], "#000")], "x", "y", marks=[(1, "m")]),
                  rep.svg_chart("empty", [("a", [], "#000")], "x", "y")]
        doc = xml.dom.minidom.parseString(rep.svg_document(charts))
        self.assertEqual(len(doc.getElementsByTagName("polyline")), 1)
        self.assertIn("no data", doc.toxml())


if __name__ == "__main__":
    unittest.main()


class TableTest(unittest.TestCase):
    """The table and chart render from the record of a run, also one whose heal never came."""

    def record(self, one_tip_s):
        from types import SimpleNamespace as NS
        args = NS(nodes=3, peers=2, delay=50, jitter=10, loss=0.5, bandwidth=20, miners=1, block_interval=10,
                  payments=1, prefix=0, seed=1, partition=60, converge_max=300)
        phases = [{"name": "steady", "start": 0.0, "end": 60.0, "load_end": (3.0, 2.0, 1.0)},
                  {"name": "partition", "start": 60.0, "end": 130.0, "load_end": (3.5, 2.0, 1.0)}]
        missing = {"id": "e" * 64, "from": 2, "to": 0, "phase": "partition", "wall": 100.0,
                   "parents": ["ab:0: not in the final chain"]}
        report = {
            "propagation": {"steady": {50: rep.spread([0.1, 0.2]), 90: rep.spread([0.3]), 100: None, "blocks": 2}},
            "reach": {5: [10.0, 0.3, math.inf]},
            "payments": {"admitted": 3, "confirmed": 2, "pending": 0, "dropped": 0, "missing": 1, "doubled": 0},
            "payments_by_phase": {"partition": {"missing": 1}}, "missing": [missing], "stuck": [],
            "bytes": {"steady": {"bytes": 3e6, "blocks": 6, "seconds": 60, "per_node_per_block": 1.7e5}},
            "sessions": {"count": 2, "bytes": rep.spread([1e3, 5e4])},
            "resources": {"window": ["steady", 0.0, 60.0], "flat_since": 30.0, "cpu_pct": {0: 1.0, 1: 2.0},
                          "rss_mib": {0: 20.0, 1: 22.0}, "rss_change": {0: 0.05, 1: 0.2},
                          "rss_growth": {0: 0.01, 1: 0.15}, "relay_cpu_pct": 0.5, "relay_cpu_s": 1.0},
            "relay_losses": 4, "session_ends": [("end of stream", 3)], "events": {"blocks accepted": 9},
            "chain_rejections": [("locked dual-confirmation checkpoint differs", 7)],
            "final": {"height": 9, "tip": "00" * 32}}
        partition = {"links_cut": 2, "one_tip_s": one_tip_s, "losing_side_payments": {"missing": 1},
                     "sides": {"A": {"nodes": [0], "height": 7, "tips": 1, "won": True},
                               "B": {"nodes": [1, 2], "height": 7, "tips": 1, "won": False}}}
        samples = [(t, i, 5, "00", 0, 1, t / 100, 20000 + t) for t in range(0, 130, 10) for i in range(3)]
        per = {i: [(t, c, r) for t, n, _, _, _, _, c, r in samples if n == i] for i in range(3)}
        return NS(args=args, phases=phases, nodes=[0, 1, 2], rejected={"mempool full": 2},
                  results={"report": report, "partition": partition}, samples=samples,
                  series={"per": per}, relay_cpu=[(0.0, 0.0), (60.0, 0.3), (120.0, 0.5)])

    def test_a_heal_that_never_came_and_a_missing_payment_are_in_the_table(self):
        from netsim_table import chart, table
        text = "\n".join(table(self.record(None)))
        self.assertIn("NEVER within 300s of the heal", text)
        self.assertIn("MISSING 1", text)
        self.assertIn("missing eeeeeeeeeeeeeeee: node 2 -> 0 during partition", text)
        self.assertIn("largest growth first to last sample +15.0% (node 1)", text)
        self.assertIn("7x locked dual-confirmation checkpoint differs", text)
        self.assertIn("one tip 4.20s after the heal", "\n".join(table(self.record(4.2))))
        import xml.dom.minidom
        doc = xml.dom.minidom.parseString(chart(self.record(4.2)))
        self.assertEqual(len(doc.getElementsByTagName("svg")), 1)
