"""The nodes and the relay of scripts/netsim, each a process the harness starts and ends.

A SimNode is one Kestrel-Core node in its own network namespace, with its own data directory,
temporary directory and log; the harness reads its control API through a socket made in the
namespace (kestrel_sim.http_get), so polling dozens of nodes starts no process. RelayProcess
is the link relay (netsim_relay.py) as a child process, spoken to through its standard input
and output.

Thread-safety: a SimNode is started, stopped and killed from one harness thread at a time;
status() and figures() may be called from any thread. RelayProcess serialises its commands.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

from kestrel_sim import http_get, proc_figures, run, stop_process

P2P_PORT = 18444
RPC_HOST, RPC_PORT = "127.0.0.1", 18445
START_MARK = "==== netsim: start #"
SUBMITTED = re.compile(r"TESTNET transaction submitted: ([0-9a-f]{64})")


class SimNode:
    def __init__(self, index, binary, base, ns, ip, dials, interval=None):
        self.index = index
        self.binary = binary
        self.ns = ns
        self.ip = ip
        self.data = os.path.join(base, f"node{index}")
        self.tmp = os.path.join(base, f"tmp{index}")
        self.logpath = os.path.join(base, f"node{index}.log")
        self.dials = dials              # relay endpoints this node dials
        self.interval = interval        # mining cadence ("20s"), None when not mining
        self.proc = None
        self.starts = 0
        self.wallet = None
        self.up = []                    # [start wall time, end wall time or None]
        self.expected_exit = False
        self.crashes = []               # exit statuses of exits nobody asked for

    def start(self):
        os.makedirs(self.tmp, exist_ok=True)
        args = ["ip", "netns", "exec", self.ns, self.binary, "start", "--data", self.data,
                "--listen", f"{self.ip}:{P2P_PORT}", "--rpc", f"{RPC_HOST}:{RPC_PORT}",
                "--peer", ",".join(self.dials)]
        if self.interval:
            args += ["--mine", "--interval", self.interval]
        with open(self.logpath, "a") as logf:
            logf.write(f"{START_MARK}{self.starts + 1}\n")
            logf.flush()
            # ip netns exec runs the program in its own process, so the pid is the node's.
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                                         env=dict(os.environ, TMPDIR=self.tmp), start_new_session=True)
        self.starts += 1
        self.expected_exit = False
        self.up.append([time.time(), None])

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _ended(self):
        if self.up and self.up[-1][1] is None:
            self.up[-1][1] = time.time()

    def stop(self, timeout=15):
        """SIGTERM and wait; the exit status, or None when it had to be killed."""
        if not self.alive():
            return self.proc.returncode if self.proc else 0
        self.expected_exit = True
        try:
            return stop_process(self.proc, timeout)
        finally:
            self._ended()

    def kill(self):
        """SIGKILL, as a crash or a power cut would end it."""
        if self.alive():
            self.expected_exit = True
            self.proc.kill()
            self.proc.wait(5)
        self._ended()

    def check_crash(self):
        """Records and returns the exit status when the node ended without being asked."""
        if self.proc and not self.expected_exit and self.proc.poll() is not None:
            self.crashes.append(self.proc.returncode)
            self.expected_exit = True
            self._ended()
            return self.proc.returncode
        return None

    def was_up(self, since, until):
        """Whether the node ran through the whole of [since, until]."""
        return any(s <= since and (e is None or e >= until) for s, e in self.up)

    def status(self, timeout=5):
        if not self.alive():
            return None
        try:
            code, body = http_get(self.ns, RPC_HOST, RPC_PORT, "/status", timeout)
        except OSError:
            return None
        return body if code == 200 and isinstance(body, dict) else None

    def get(self, path, timeout=10):
        try:
            return http_get(self.ns, RPC_HOST, RPC_PORT, path, timeout)
        except OSError:
            return None, None

    def figures(self):
        return proc_figures(self.proc.pid) if self.alive() else None

    def cli(self, *args, timeout=30):
        return run(["ip", "netns", "exec", self.ns, self.binary, *args], check=False, timeout=timeout,
                   env=dict(os.environ, TMPDIR=self.tmp))

    def send(self, to, amount, timeout=30):
        """(txid, None) for an admitted payment, else (None, the reason)."""
        try:
            r = self.cli("send", "--data", self.data, "--rpc", f"{RPC_HOST}:{RPC_PORT}", "--to", to,
                         "--amount", amount, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, "send timed out"
        m = SUBMITTED.search(r.stdout)
        if r.returncode == 0 and m:
            return m.group(1), None
        err = r.stderr.strip().splitlines()
        return None, (err[-1] if err else f"exit {r.returncode}, no output")

    def log_lines(self):
        try:
            with open(self.logpath, errors="replace") as f:
                return f.readlines()
        except OSError:
            return []


class RelayProcess:
    """netsim_relay.py as a child process; see its docstring for the commands."""

    def __init__(self, base, links, delay_ms, jitter_ms, loss, seed):
        self.path = os.path.join(base, "links.json")
        with open(self.path, "w") as f:
            json.dump({"links": links, "delay_ms": delay_ms, "jitter_ms": jitter_ms, "loss": loss,
                       "seed": seed}, f)
        self.proc = None
        self.lock = threading.Lock()

    def start(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netsim_relay.py")
        self.proc = subprocess.Popen([sys.executable, script, self.path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"relay did not start: {line or 'no output'}")

    def command(self, text, answer=False):
        with self.lock:
            if not self.proc or self.proc.poll() is not None:
                raise RuntimeError("the relay is not running")
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline()) if answer else None

    def block(self, link_ids):
        self.command("block " + " ".join(link_ids))

    def unblock(self):
        self.command("unblock")

    def stats(self):
        return self.command("stats", answer=True)

    def figures(self):
        return proc_figures(self.proc.pid) if self.proc and self.proc.poll() is None else None

    def stop(self):
        if not self.proc:
            return
        try:
            if self.proc.poll() is None:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired, ValueError):
            self.proc.kill()
            self.proc.wait(5)
