"""What the multi-node harnesses (scripts/soak.py, scripts/netsim.py) share.

Pure parts: reading the nodes' log lines (time stamps, accepted blocks, adopted chains, ended
sessions), nearest-rank percentiles, transaction IDs from a chain file. Parts that act on the
machine (root only): a bridge with one network namespace per node, optionally with a token
bucket on each node's link; sockets opened inside a namespace, so that the harness reaches a
node's loopback-only control API without starting a process; fixture prefixes written as
chain files; and the clean-up of every gpg-agent or node left behind under a run directory.

Example:
    net = Bridge("kn123", count=12, rate_mbit=20)
    net.up()
    ...
    status, body = http_get(net.namespace(3), "127.0.0.1", 18445, "/status")
    ...
    net.down()
"""

import ctypes
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

LOG_TIME = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) (.*)$")
ACCEPTED = re.compile(r"Accepted \w+ block #(\d+) ([0-9a-f]+)")
ADOPTED = re.compile(r"Adopted authenticated peer chain height (\d+)")
SESSION_END = re.compile(r"session ended: (.*)$")


def run(args, check=True, timeout=30, **kw):
    r = subprocess.run(args, timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


# ---------------------------------------------------------------------------------------
# Pure helpers


def log_wall(stamp):
    """The wall time of a log line's stamp ("2026/12/16 12:51:54.779268", local time)."""
    whole, _, fraction = stamp.partition(".")
    return time.mktime(time.strptime(whole, "%Y/%m/%d %H:%M:%S")) + float("0." + (fraction or "0"))


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


def tx_id(tx):
    """A transaction's ID: double SHA-256 of its canonical JSON (keys in stored order,
    no white space). The chain file keeps the canonical member order, and all its texts
    are plain ASCII, so json.dumps with tight separators reproduces the canonical bytes."""
    raw = json.dumps(tx, separators=(",", ":"), ensure_ascii=False).encode()
    return hashlib.sha256(hashlib.sha256(raw).digest()).hexdigest()


def session_end_reason(text):
    """A "session ended" reason with numbers and hexadecimal strings masked, so that like
    reasons count as one."""
    return re.sub(r"\b[0-9a-fA-F]{8,}\b|\d+", "N", text)[:90]


def timeline(lines, start_marker):
    """The chain lines of a node log, in order: (start number, wall time, height, hash prefix)
    for each "Accepted" block, and hash prefix None for an "Adopted" chain (its height). A line
    beginning with start_marker counts one more start of the node."""
    out, start = [], 0
    for line in lines:
        if line.startswith(start_marker):
            start += 1
            continue
        m = LOG_TIME.match(line)
        if not m:
            continue
        a = ACCEPTED.match(m.group(2))
        d = not a and ADOPTED.match(m.group(2))
        if a:
            out.append((start, log_wall(m.group(1)), int(a.group(1)), a.group(2)))
        elif d:
            out.append((start, log_wall(m.group(1)), int(d.group(1)), None))
    return out


def session_ends(lines_of_nodes):
    """Reasons of the "session ended" lines of some node logs, most frequent first."""
    counts = {}
    for lines in lines_of_nodes:
        for line in lines:
            m = SESSION_END.search(line.rstrip("\n"))
            if m:
                reason = session_end_reason(m.group(1))
                counts[reason] = counts.get(reason, 0) + 1
    return sorted(counts.items(), key=lambda kv: -kv[1])


def chain_tx_ids(blocks):
    """How often each transaction ID occurs in a chain's blocks."""
    ids = {}
    for b in blocks:
        for tx in b.get("transactions") or []:
            tid = tx_id(tx)
            ids[tid] = ids.get(tid, 0) + 1
    return ids


# ---------------------------------------------------------------------------------------
# The machine (root)


def free_subnet():
    used = run(["ip", "-4", "-o", "addr"]).stdout + run(["ip", "-4", "route"]).stdout
    for x in range(77, 255):
        if f"10.{x}.0." not in used and f"10.{x}.0.0/" not in used:
            return f"10.{x}.0"
    raise RuntimeError("no free 10.x.0.0/24 subnet")


class Bridge:
    """A bridge in the root namespace with the subnet's .1, and `count` namespaces named
    TAG n0, TAG n1, ..., namespace i on .(10 + i) behind a veth whose host end is TAG v i.
    With rate_mbit, each node's link gets a token bucket of that rate both ways: on eth0
    inside the namespace (what the node sends) and on the host end (what it receives)."""

    def __init__(self, tag, count, rate_mbit=None):
        if count > 240:
            raise ValueError("at most 240 namespaces on one /24 subnet")
        self.tag = tag
        self.count = count
        self.rate_mbit = rate_mbit
        self.subnet = None
        self.bridge = None
        self.made = []

    def namespace(self, i):
        return f"{self.tag}n{i}"

    def ip(self, i):
        return f"{self.subnet}.{10 + i}"

    def host_ip(self):
        return f"{self.subnet}.1"

    def up(self):
        self.subnet = free_subnet()
        self.bridge = f"{self.tag}br"
        run(["ip", "link", "add", self.bridge, "type", "bridge"])
        run(["ip", "addr", "add", f"{self.host_ip()}/24", "dev", self.bridge])
        run(["ip", "link", "set", self.bridge, "up"])
        for i in range(self.count):
            ns, veth = self.namespace(i), f"{self.tag}v{i}"
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
            run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns])
            run(["ip", "link", "set", veth, "master", self.bridge, "up"])
            run(["ip", "netns", "exec", ns, "ip", "addr", "add", f"{self.ip(i)}/24", "dev", "eth0"])
            run(["ip", "netns", "exec", ns, "ip", "link", "set", "eth0", "up"])
            run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
            if self.rate_mbit:
                bucket = token_bucket(self.rate_mbit)
                run(["ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "eth0", "root", *bucket])
                run(["tc", "qdisc", "add", "dev", veth, "root", *bucket])

    def down(self):
        for ns in self.made:
            run(["ip", "netns", "del", ns], check=False)
        self.made = []
        if self.bridge:
            run(["ip", "link", "del", self.bridge], check=False)
            self.bridge = None
        # The host ends of the veths go with their namespaces; remove any left over.
        for i in range(self.count):
            if os.path.exists(f"/sys/class/net/{self.tag}v{i}"):
                run(["ip", "link", "del", f"{self.tag}v{i}"], check=False)


def token_bucket(rate_mbit):
    """tc arguments of a token bucket of rate_mbit: a burst of 10 ms of traffic (at least
    64 KiB, so that a segmentation-offloaded packet passes) and a queue of 200 ms."""
    burst = max(64 * 1024, int(rate_mbit * 1e6 / 8 / 100))
    return ["tbf", "rate", f"{rate_mbit}mbit", "burst", str(burst), "latency", "200ms"]


_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def ns_socket(ns):
    """A TCP socket of network namespace ns (by name, as `ip netns` made it). Only the
    calling thread enters the namespace, and only while the socket is made."""
    target = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if _libc.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            if _libc.setns(home, _CLONE_NEWNET) != 0:
                os._exit(70)  # this thread would go on in the wrong namespace
    finally:
        os.close(target)
        os.close(home)


def http_get(ns, host, port, path, timeout=5):
    """GET http://host:port/path inside namespace ns: (status, decoded JSON or None)."""
    sock = ns_socket(ns)
    sock.settimeout(timeout)
    try:
        sock.connect((host, port))
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
        conn.sock = sock
        conn.request("GET", path, headers={"Connection": "close"})
        r = conn.getresponse()
        body = r.read()
        try:
            return r.status, json.loads(body)
        except ValueError:
            return r.status, None
    finally:
        sock.close()


def proc_figures(pid):
    """CPU seconds (user + system) and resident kB of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return cpu, rss
    except (OSError, IndexError, ValueError):
        return None


def write_prefix(chain, count, directory, binary, tmp):
    """Writes the first `count` blocks of a chain (its decoded file) as the chain file of a
    new data directory, as the program writes one (indented by two spaces, no line feed at
    the end), and has the program validate it. Returns (path, tip)."""
    os.makedirs(directory, mode=0o700)
    path = os.path.join(directory, "chain.TESTNET.json")
    with open(path, "w") as f:
        f.write(json.dumps({"network": chain["network"], "blocks": (chain.get("blocks") or [])[:count]},
                           indent=2, ensure_ascii=False))
    os.chmod(path, 0o600)
    r = run([binary, "validate", "--data", directory], check=False, timeout=600, env=dict(os.environ, TMPDIR=tmp))
    m = re.search(rf"VALIDATED {count} testnet blocks\. Tip=([0-9a-f]{{64}})", r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"the {count}-block prefix does not validate: {(r.stdout + r.stderr).strip()}")
    return path, m.group(1)


def stop_process(proc, timeout):
    """SIGTERM and wait: the exit status, or None when it had to be killed after timeout s."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
        return None


def kill_leftovers(base):
    """Stops, by pid, every gpg-agent or node whose arguments name the run's directory
    (agents of the nodes' GnuPG homes, and any node that outlived its stop)."""
    for round_ in range(50):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and os.path.basename(argv[0]) in (b"gpg-agent", b"Kestrel-Core") and any(
                    a.startswith(base.encode()) for a in argv):
                found.append(int(pid))
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGTERM if round_ < 30 else signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)
