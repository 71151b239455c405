#!/usr/bin/env python3
"""Benchmark suite of the client: what one operation costs, how far one
process scales, how it compares with its peers on the same server.

Every comparison runs in this one invocation, one after the other, against
the same reference web server, with the same connection count and the same
request (a static class-1 file over SSL 3.0 with RC4-SHA), and is printed
with ratios: absolute figures on shared machines are noisy, ratios much less.

CPU time is taken per measured process, user and system apart: the loops'
own getrusage over their measured interval, getrusage of the child (wait4)
for the peers, utime and stime from /proc/PID/stat of the client between its
entry into RUN and into RAMPDOWN (as WAITADV reports them).

  bench/run_bench.py --build build            # the full suite
  bench/run_bench.py --build build --smoke    # every comparison for a second or two
  bench/run_bench.py --sections throughput    # only some sections

Sections: throughput (bare loop, the client's HTTP layer alone, the client
with keep-alive off and on driven by kestrane-drive, s_time -reuse and -new,
wrk when available; at further connection counts of --conns the first three,
and the client's CPU ratios per count), cpu (only those three at every count,
not part of the default run: cheap enough for many repetitions), allocations
(OpenSSL's allocations per operation with and without
SSL_MODE_RELEASE_BUFFERS), scale (100 ... 10,000 paced generators: memory,
descriptors, threads, INIT time, timing accuracy, whole reports), pacing (2,000
paced generators beside unpaced ones at about the same operation rate: CPU and
context switches per operation, and the bare loop and an event loop paced
and unpaced beside them), results (time to deliver RESULTS of 5000
generators).
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The request every comparison makes: directory 0, class 1, file 4 (5120 bytes).
STATIC_PATH = "/file_set/dir00000/class1_4"
CLIENT_DIRS = 10  # directories of the file set the client draws from

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


class BenchError(Exception):
    pass


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 65536:
        hard = 65536
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise BenchError("process ended before it listened on port %d" % port)
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1.0)
            s.close()
            return
        except OSError:
            time.sleep(0.05)
    raise BenchError("nothing listens on port %d after %.0f s" % (port, timeout))


def proc_cpu(pid):
    """(utime, stime) of a live process, in seconds (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK


def proc_cpu_s(pid):
    u, s = proc_cpu(pid)
    return u + s


def proc_status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def proc_threads(pid):
    return proc_status_kib(pid, "Threads")


def stop_process(proc, timeout=10.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_measured(cmd, timeout, env=None, cwd=None):
    """Runs cmd to its end; returns (wall s, cpu s and user cpu s of the child, stdout, stderr, status)."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env, cwd=cwd)
    end = t0 + timeout
    status = None
    rusage = None
    while True:
        pid, st, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            status, rusage = st, ru
            break
        if time.monotonic() > end:
            proc.kill()
            pid, st, ru = os.wait4(proc.pid, 0)
            status, rusage = st, ru
            break
        time.sleep(0.005)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    return (wall, rusage.ru_utime + rusage.ru_stime, rusage.ru_utime, out.read().decode("latin-1"),
            err.read().decode("latin-1"), proc.returncode)


# ---------------------------------------------------------------- tools

class Tools:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.client = self._need("kestrane-client")
        self.bare = self._need("kestrane-bench-bare")
        self.http = self._need("kestrane-bench-http")
        self.events = self._need("kestrane-bench-events")
        self.client_wrapper = []  # e.g. a profiler that starts the client
        self.server = self._need("kestrane-webserver")
        self.drive = os.path.join(self.build, "kestrane-drive")
        if not os.access(self.drive, os.X_OK):
            self.drive = None
        self.openssl = os.path.join(ROOT, ".cache", "openssl", "bin", "openssl")
        if not os.access(self.openssl, os.X_OK):
            raise BenchError("no %s; run 'make build' first" % self.openssl)
        self.wrk = shutil.which("wrk")
        shared = os.path.join(ROOT, ".cache", "openssl-shared", "lib")
        self.shared_ssl = shared if os.path.exists(os.path.join(shared, "libssl.so.3")) else None

    def _need(self, name):
        path = os.path.join(self.build, name)
        if not os.access(path, os.X_OK):
            raise BenchError("%s is not built (looked for %s)" % (name, path))
        return path


class WebServer:
    """The reference web server on a free loopback port."""

    def __init__(self, tools, workdir, threads, delay_ms=0):
        self.port = free_port()
        self.cmd = [tools.server, "--port", str(self.port), "--dirs", str(CLIENT_DIRS),
                    "--threads", str(threads)]
        if delay_ms > 0:
            self.cmd += ["--delay-ms", str(delay_ms)]
        self.stats_path = os.path.join(workdir, "webserver-%d.stats" % self.port)
        self.cmd += ["--stats-file", self.stats_path]
        self.log_path = os.path.join(workdir, "webserver-%d.log" % self.port)
        self.logf = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.cmd, stdout=self.logf, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=workdir)
        try:
            wait_port(self.port, 30.0, self.proc)
        except BenchError:
            self.stop()
            raise BenchError("web server did not start: %s\n%s" % (" ".join(self.cmd), self.tail()))

    def cpu_s(self):
        return proc_cpu_s(self.proc.pid)

    def counters(self):
        """The server's counters now (it writes them on SIGUSR1)."""
        try:
            os.unlink(self.stats_path)
        except OSError:
            pass
        self.proc.send_signal(signal.SIGUSR1)
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            try:
                with open(self.stats_path) as f:
                    text = f.read()
                if "faults=" in text:
                    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", text)}
            except OSError:
                pass
            time.sleep(0.01)
        raise BenchError("the web server wrote no counters")

    def snapshot(self):
        return (self.cpu_s(), self.counters())

    def tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-2000:].decode("latin-1")
        except OSError:
            return ""

    def stop(self):
        stop_process(self.proc)
        self.logf.close()


def handshake_note(before, after):
    hs = after[1]["handshakes"] - before[1]["handshakes"]
    res = after[1]["resumed"] - before[1]["resumed"]
    fail = after[1]["handshake_failures"] - before[1]["handshake_failures"]
    return "server: %d handshakes, %d resumed%s" % (hs, res, (", %d failed" % fail) if fail else "")


# ---------------------------------------------------------------- control protocol

class Control:
    """One control connection to a client, speaking its line protocol."""

    def __init__(self, port, timeout=30.0):
        end = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5.0)
                break
            except OSError:
                if time.monotonic() > end:
                    raise BenchError("cannot connect to the client's control port %d" % port)
                time.sleep(0.05)
        self.buf = b""
        greeting = self.line(timeout)
        if not greeting.startswith("100 "):
            raise BenchError("unexpected greeting %r" % greeting)

    def line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise BenchError("no reply from the client within %.0f s" % timeout)
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise BenchError("the client closed the control connection")
            self.buf += data
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw.decode("latin-1").rstrip("\r")

    def command(self, text, timeout=30.0):
        """Sends one line; returns the reply lines up to and including "200 OK".
        A refusal (a 4xx or 5xx line standing alone) raises BenchError."""
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        lines = []
        while True:
            line = self.line(timeout)
            lines.append(line)
            if line == "200 OK":
                return lines
            if re.match(r"^[45]\d\d ", line):
                # The DO commands follow a refusal with "200 OK"; everything
                # used here treats any refusal as an error.
                raise BenchError("%s refused: %s" % (text.split()[0], line))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def workload99(server_port, line_speed_bits, pct_ka, requests_per_ka, classes=2, requested=1):
    root = "https://127.0.0.1:%d" % server_port
    # Only one class is requested (class 1 by default): the other classes
    # have probability 0 and get no deck slot, but each is still a column of
    # the report.
    pairs = []
    for c in range(classes):
        pairs += ["class%d" % c, "1" if c == requested else "0"]
    return " ".join([
        "WORKLOAD99", root, root + "/dyn/post", root + "/dyn/get", root + "/dyn/cookie", root + "/cgi/get",
        str(CLIENT_DIRS), "9", "0", "0", "0", "0", "%g" % pct_ka, str(requests_per_ka),
        "%.0f" % line_speed_bits, "%.0f" % (line_speed_bits * 0.5), "10,100"] + pairs)


class ClientProcess:
    def __init__(self, tools, workdir, client=None, env=None):
        self.port = free_port()
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.cmd = tools.client_wrapper + [client or tools.client, "-Z", "-C", "127.0.0.1", "-p", str(self.port), "-w",
                                           workdir, "-D", "0"]
        self.out = open(os.path.join(workdir, "client.out"), "wb")
        full_env = None
        if env:
            full_env = dict(os.environ)
            full_env.update(env)
        self.proc = subprocess.Popen(self.cmd, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=full_env)
        wait_port(self.port, 20.0, self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            try:
                c = Control(self.port, timeout=5.0)
                c.sock.sendall(b"TERMINATE\r\n")
                c.close()
                self.proc.wait(timeout=15.0)
            except (BenchError, OSError, subprocess.TimeoutExpired):
                pass
        stop_process(self.proc)
        self.out.close()


def parse_results(lines):
    """Totals over all classes from the 604 lines, and the 606 line."""
    tot = {"time": 0.0, "time2": 0.0, "good": 0, "bad": 0, "post": 0, "bytes": 0.0}
    n604 = 0
    summary = None
    for line in lines:
        if line.startswith("604 "):
            m = re.match(r'^604 (\d+) "[^"]*" (\S+) (.*)$', line)
            if not m:
                raise BenchError("cannot read %r" % line)
            f = m.group(3).split()
            tot["time"] += float(f[0])
            tot["time2"] += float(f[1])
            tot["good"] += int(f[2])
            tot["bad"] += int(f[3])
            tot["post"] += int(f[4])
            tot["bytes"] += float(f[8])
            n604 += 1
        elif line.startswith("606 "):
            summary = line
    if n604 == 0:
        raise BenchError("RESULTS without 604 lines")
    tot["summary"] = summary
    return tot


def proc_switches(pid):
    """Voluntary and involuntary context switches of all threads of a live process."""
    vol = invol = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return vol, invol


def proc_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def client_post_mortem(pid, workdir):
    """What a client that failed a run was doing, written to the log before
    it is stopped: its threads by state and kernel wait, their stacks
    grouped by their innermost frames outside the libraries (gdb, when
    installed), and the end of its output.  The work directory goes with
    the suite; this stays."""
    states = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        log("  post-mortem: the client (pid %d) is gone" % pid)
        tids = []
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                wchan = f.read().strip() or "-"
        except OSError:
            continue
        states[(state, wchan)] = states.get((state, wchan), 0) + 1
    if tids:
        log("  post-mortem: %d threads; by state and kernel wait: %s" % (len(tids), ", ".join(
            "%s %s %d" % (k[0], k[1], n) for k, n in sorted(states.items(), key=lambda kv: -kv[1]))))
    if tids and shutil.which("gdb"):
        try:
            out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 24"],
                                 capture_output=True, text=True, timeout=300).stdout
        except subprocess.TimeoutExpired:
            out = ""
        groups = {}
        frames = []
        for line in out.splitlines() + ["Thread"]:
            if line.startswith("Thread"):
                if frames:
                    key = " < ".join(frames[:6])
                    groups[key] = groups.get(key, 0) + 1
                frames = []
            else:
                m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)", line)
                if m and not m.group(1).startswith(("_", "std::")):  # library internals say little
                    frames.append(m.group(1))
        for key, n in sorted(groups.items(), key=lambda kv: -kv[1]):
            log("  post-mortem: %5d threads in %s" % (n, key))
    try:
        with open(os.path.join(workdir, "client.out"), "rb") as f:
            tail = f.read()[-4000:].decode("latin-1").splitlines()[-25:]
        for line in tail:
            log("  client.out: %s" % line)
    except OSError:
        pass


def memory_split_kib(pid, stack_kib):
    """Resident KiB of a process by kind of mapping: the load generators'
    stacks (read-write anonymous mappings of stack_kib, or of the default
    8 MiB, for a thread; of stack_kib and the page of its record at the top
    for a fiber), the main heap, the other anonymous mappings (malloc's
    thread arenas, OpenSSL's and the C library's large blocks), the rest
    (program, libraries)."""
    out = {"stacks": 0, "heap": 0, "anon": 0, "other": 0}
    size, perm, name = 0, "", ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                size = (int(m.group(2), 16) - int(m.group(1), 16)) // 1024
                perm, name = m.group(3), m.group(4).strip()
                continue
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
                if name == "[heap]":
                    out["heap"] += rss
                elif name == "" and perm.startswith("rw") and size in (stack_kib, stack_kib + 4, 8192):
                    out["stacks"] += rss
                elif name == "":
                    out["anon"] += rss
                else:
                    out["other"] += rss
    return out


# A load generator's thread stack (src/load/load_generate.h).
GENERATOR_STACK_KIB = 256


def client_run(tools, server, workdir, gens, line_speed_bits, pct_ka=0.0, requests_per_ka=0,
               rampup_s=1, run_s=3, rampdown_s=1, results_timeout=120.0, classes=2, client=None, env=None, requested_class=1,
               switches=False):
    """One complete run of one client process, driven over its control port.

    AUTOADV is off at INIT so that INIT's own time and the memory of the
    generators waiting at the gate can be taken; it is switched on before
    DORAMPUP, which then schedules RUN, RAMPDOWN, SHUTDOWN and RESULT.  CPU
    time and operations are counted between the entry into RUN and the entry
    into RAMPDOWN, as the client itself reports them through WAITADV (the
    control loop may enter a phase up to a second after its due time, so
    the callers give RUN at least 2 s)."""
    client = ClientProcess(tools, workdir, client, env)
    r = {"gens": gens, "classes": classes}
    try:
        c = Control(client.port)
        for cmd in ["SERVER 127.0.0.1", "HTTPPROTO 10", "SRANDOM 4242", "LOADGEN %d" % gens,
                    "RAMPUP %d" % rampup_s, "RUN %d" % run_s, "RAMPDOWN %d" % rampdown_s, "AUTOADV 0",
                    workload99(server.port, line_speed_bits, pct_ka, requests_per_ka, classes, requested_class)]:
            c.command(cmd)
        time.sleep(0.2)
        r["rss_base_kib"] = proc_status_kib(client.pid, "VmRSS")
        r["fds_base"] = proc_descriptors(client.pid)
        t0 = time.monotonic()
        c.command("INIT", timeout=120.0)
        r["init_s"] = time.monotonic() - t0
        r["rss_init_kib"] = proc_status_kib(client.pid, "VmRSS")
        r["threads"] = proc_threads(client.pid)
        c.command("AUTOADV 1")
        c.command("DORAMPUP")
        t_start = time.monotonic()
        # The phase changes are taken from the client itself: WAITADV is
        # answered in the pass of the control loop that enters the state.
        c.command("WAITADV RUN", timeout=rampup_s + 30.0)
        cpu0, w0, srv0 = proc_cpu(client.pid), time.monotonic(), server.snapshot()
        sw0 = proc_switches(client.pid) if switches else None
        r["rampup_actual_s"] = w0 - t_start
        time.sleep(run_s * 0.5)
        r["rss_run_kib"] = proc_status_kib(client.pid, "VmRSS")
        r["fds_run"] = proc_descriptors(client.pid)
        r["threads_run"] = proc_threads(client.pid)
        r["split_run"] = memory_split_kib(client.pid, GENERATOR_STACK_KIB)
        c.command("WAITADV RAMPDOWN", timeout=run_s + 30.0)
        cpu1, w1, srv1 = proc_cpu(client.pid), time.monotonic(), server.snapshot()
        if switches:
            sw1 = proc_switches(client.pid)
            r["switches"] = (sw1[0] - sw0[0], sw1[1] - sw0[1])
        r["rss_hwm_kib"] = proc_status_kib(client.pid, "VmHWM")
        c.command("WAITADV RESULT", timeout=results_timeout)
        t1 = time.monotonic()
        lines = c.command("RESULTS", timeout=results_timeout)
        r["results_s"] = time.monotonic() - t1
        r["results_lines"] = len(lines)
        r["results_bytes"] = sum(len(x) + 1 for x in lines)
        tot = parse_results(lines)
        c.close()
    except BenchError:
        client_post_mortem(client.pid, workdir)
        raise
    finally:
        client.stop()
    r.update(tot)
    r["secs"] = w1 - w0
    r["cpu_s"] = (cpu1[0] + cpu1[1]) - (cpu0[0] + cpu0[1])
    r["user_s"] = cpu1[0] - cpu0[0]
    r["server_cpu_s"] = srv1[0] - srv0[0]
    r["server_note"] = handshake_note(srv0, srv1)
    r["ops"] = tot["good"]
    if tot["good"] == 0:
        raise BenchError("the run of %d generators made no good operation (bad %d); client work directory %s"
                         % (gens, tot["bad"], workdir))
    return r


# ---------------------------------------------------------------- comparisons

def row(name, conns, ops, secs, cpu_s, user_s, server_cpu_s=None, nbytes=None, errors=0, note=""):
    nan = float("nan")
    return {"name": name, "conns": conns, "ops": ops, "secs": secs,
            "ops_per_s": ops / secs if secs > 0 else 0.0,
            "cpu_us": cpu_s * 1e6 / ops if ops > 0 else nan,
            "user_us": user_s * 1e6 / ops if (ops > 0 and user_s is not None) else nan,
            "srv_us": server_cpu_s * 1e6 / ops if (ops > 0 and server_cpu_s is not None) else nan,
            "bytes_per_op": nbytes / ops if (ops > 0 and nbytes) else nan,
            "errors": errors, "note": note}


def key_values(out, tag):
    if not out.startswith(tag + " "):
        return None
    return dict(kv.split("=", 1) for kv in out.split()[1:] if "=" in kv)


def bench_loop(tools, server, conns, seconds, program, keepalive=0):
    """The bare loop (program "bare") or the HTTP layer alone (program "http")."""
    s0 = server.snapshot()
    if program == "bare":
        cmd = [tools.bare, "--port", str(server.port), "--path", STATIC_PATH, "--threads", str(conns),
               "--seconds", "%g" % seconds, "--read-size", "1460"]
        if keepalive:
            cmd += ["--keepalive", str(keepalive)]
        name = "bare loop" if not keepalive else "bare loop, %d req/conn" % (keepalive + 1)
    else:
        cmd = [tools.http, "--port", str(server.port), "--path", STATIC_PATH.lstrip("/"), "--size", "5120",
               "--threads", str(conns), "--seconds", "%g" % seconds]
        name = "HTTP layer alone (http_execute loop)"
    _wall, _cpu, _user, out, err, st = run_measured(cmd, seconds + 60)
    s1 = server.snapshot()
    # The first line only: the HTTP loop's second line has a bytes= of its own (OpenSSL's allocations).
    m = key_values(out.split("\n", 1)[0], program)
    if st != 0 or not m:
        raise BenchError("%s failed (%d): %s %s" % (name, st, out, err[-600:]))
    # The loop's own CPU figures cover exactly its measured interval.
    return row(name, conns, int(m["ops"]), float(m["secs"]), float(m["cpu_s"]), float(m["user_s"]),
               s1[0] - s0[0], float(m["bytes"]), int(m["errors"]),
               "%s; %s" % ("resumed %s of %s handshakes" % (m["resumed"], m["handshakes"]), handshake_note(s0, s1)))


def bench_s_time(tools, server, conns, seconds, mode):
    """conns s_time processes side by side; each is one connection at a time."""
    secs = max(1, int(round(seconds)))
    cmd = [tools.openssl, "s_time", "-connect", "127.0.0.1:%d" % server.port, "-www", STATIC_PATH,
           mode, "-time", str(secs), "-ssl3", "-cipher", "RC4-SHA:@SECLEVEL=0",
           "-provider", "legacy", "-provider", "default"]
    env = dict(os.environ, OPENSSL_CONF="/dev/null")
    s0 = server.snapshot()
    procs = []
    for _ in range(conns):
        out = tempfile.TemporaryFile()
        procs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=env), out))
    t0 = time.monotonic()
    ops = 0
    cpu = 0.0
    user = 0.0
    nbytes = 0
    walls = []
    deadline = t0 + secs + 60
    for p, out in procs:
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                break
            if time.monotonic() > deadline:
                for q, _ in procs:
                    if q.returncode is None:
                        q.kill()
                raise BenchError("s_time %s did not end in time" % mode)
            time.sleep(0.005)
        walls.append(time.monotonic() - t0)
        p.returncode = os.waitstatus_to_exitcode(status)
        cpu += ru.ru_utime + ru.ru_stime
        user += ru.ru_utime
        out.seek(0)
        text = out.read().decode("latin-1")
        # s_time divides by the user CPU time it measured itself; a short run can
        # measure none and print "inf".  Only the counts are read from the line.
        m = re.search(r"(\d+) connections in [\d.]+s; (?:[\d.]+|inf|nan) connections/user sec, bytes read (\d+)", text)
        if not m:
            raise BenchError("s_time %s printed no figures:\n%s" % (mode, text[-600:]))
        ops += int(m.group(1))
        nbytes += int(m.group(2))
    s1 = server.snapshot()
    # The processes' own start-up is inside the wall time and the CPU time:
    # it makes the rate a little lower and the CPU per operation a little
    # higher than the loop alone would show.
    return row("s_time %s" % mode, conns, ops, max(walls), cpu, user, s1[0] - s0[0], nbytes, 0,
               "%d processes; %s" % (conns, handshake_note(s0, s1)))


def bench_wrk(tools, server, conns, seconds, close_each):
    secs = max(1, int(round(seconds)))
    conf = os.path.join(HERE, "peer-openssl.cnf")
    env = dict(os.environ, LD_LIBRARY_PATH=tools.shared_ssl, OPENSSL_CONF=conf)
    cmd = [tools.wrk, "-t", str(conns), "-c", str(conns), "-d", "%ds" % secs]
    if close_each:
        cmd += ["-H", "Connection: close"]
    cmd.append("https://127.0.0.1:%d%s" % (server.port, STATIC_PATH))
    s0 = server.snapshot()
    _wall, cpu, user, out, err, st = run_measured(cmd, secs + 60, env=env)
    s1 = server.snapshot()
    m = re.search(r"(\d+) requests in ([\d.]+)(m?s)", out)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if st != 0 or not m:
        raise BenchError("wrk failed (%d): %s %s" % (st, out[-600:], err[-300:]))
    t = float(m.group(2)) / (1000.0 if m.group(3) == "ms" else 1.0)
    nerr = (sum(int(x) for x in errs.groups()) if errs else 0) + (int(non2xx.group(1)) if non2xx else 0)
    return row("wrk, %s" % ("new connection per request" if close_each else "keep-alive"), conns,
               int(m.group(1)), t, cpu, user, s1[0] - s0[0], None, nerr,
               "%d threads; %s" % (conns, handshake_note(s0, s1)))


def drive_run(tools, server, workdir, conns, seconds, keepalive, extra=(), note=None):
    """One run of one client process driven by kestrane-drive.  The client's
    CPU time is taken when the driver prints that RUN and RAMPDOWN have been
    reached (it waits for them with WAITADV); the operations are the good
    ones of the RUN phase from the RESULTS it fetched.  extra: more driver
    options (a later one wins over the same option given here); note: the
    server's note from two snapshots (handshake_note by default)."""
    client = ClientProcess(tools, workdir)
    r = {}
    try:
        cmd = ["stdbuf", "-oL", tools.drive, "--client", "127.0.0.1:%d" % client.port,
               "--server", "127.0.0.1:%d" % server.port, "--server-name", "127.0.0.1",
               "--generators", str(conns), "--rampup", "1", "--run", str(seconds), "--rampdown", "1",
               "--http", "10", "--dirs", str(CLIENT_DIRS), "--dynamic", "0",
               "--keepalive", "1" if keepalive else "0", "--requests-per-ka", "5",
               # a line speed so high that the pacing never owes a sleep
               "--line-speed", "1e12", "--speed-limit", "1e6",
               "--classes", "class0:0,class1:1", "--quiet", "--timeout", str(seconds + 60)] + list(extra)
        err_file = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err_file, stdin=subprocess.DEVNULL,
                                text=True, errors="replace")
        out = []
        marks = {}
        try:
            # The driver ends by itself: every wait it makes has a time-out
            # (--timeout), after which it reports the failure and exits.
            for line in proc.stdout:
                out.append(line)
                m = re.match(r"^\[\s*[\d.]+ s\] (RUN|RAMPDOWN)\b", line)
                if m:
                    marks[m.group(1)] = (proc_cpu(client.pid), time.monotonic(), server.snapshot())
            proc.wait(timeout=60)
        finally:
            stop_process(proc)
        err_file.seek(0)
        err = err_file.read().decode("latin-1")
        text = "".join(out)
        if proc.returncode != 0 or "RUN" not in marks or "RAMPDOWN" not in marks:
            raise BenchError("kestrane-drive failed (%d):\n%s\n%s" % (proc.returncode, text[-1500:], err[-800:]))
        m = re.search(r"operations per second\s+[\d.]+\s+\((\d+) good operations in the RUN phase\)", text)
        allrow = re.search(r"^\s+all\s+(\d+)\s+(\d+)\s+(\d+)", text, re.M)
        if not m:
            raise BenchError("kestrane-drive printed no summary:\n%s" % text[-1500:])
    finally:
        client.stop()
    (cpu0, w0, srv0), (cpu1, w1, srv1) = marks["RUN"], marks["RAMPDOWN"]
    r["ops"] = int(m.group(1))
    r["bad"] = int(allrow.group(2)) if allrow else 0
    r["secs"] = w1 - w0
    r["cpu_s"] = (cpu1[0] + cpu1[1]) - (cpu0[0] + cpu0[1])
    r["user_s"] = cpu1[0] - cpu0[0]
    r["server_cpu_s"] = srv1[0] - srv0[0]
    r["server_note"] = (note or handshake_note)(srv0, srv1)
    # The driver gives bytes per second over the RUN time it asked for.
    bps = re.search(r"bytes per second\s+([\d.]+)", text)
    r["bytes"] = float(bps.group(1)) * seconds if bps else None
    if r["ops"] == 0:
        raise BenchError("the driven run made no good operation; client work directory %s" % workdir)
    return r


def bench_client(tools, server, workdir, conns, seconds, keepalive):
    name = CLIENT_KA_ON if keepalive else CLIENT_KA_OFF
    if tools.drive:
        r = drive_run(tools, server, workdir, conns, seconds, keepalive)
        how = "kestrane-drive"
    else:
        # A line speed so high that the pacing never owes a sleep.
        speed = 8e12
        if keepalive:
            r = client_run(tools, server, workdir, conns, speed, pct_ka=1.0, requests_per_ka=5,
                           rampup_s=1, run_s=seconds)
        else:
            r = client_run(tools, server, workdir, conns, speed, rampup_s=1, run_s=seconds)
        how = "own control session (no kestrane-drive built)"
    return row(name, conns, r["ops"], r["secs"], r["cpu_s"], r["user_s"], r["server_cpu_s"], r["bytes"], r["bad"],
               "validation on, %s; %s" % (how, r["server_note"]))


CLIENT_KA_OFF = "client, keep-alive off"
CLIENT_KA_ON = "client, keep-alive on (K=5)"


def fmt(v, spec):
    if isinstance(v, float) and v != v:
        return "-"
    return format(v, spec)


def print_rows(title, rows):
    print()
    print("## " + title)
    print()
    print("| comparison | conns | ops | secs | ops/s | CPU us/op | user us/op | server CPU us/op | bytes/op "
          "| errors | note |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        print("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %d | %s |" % (
            r["name"], r["conns"], r["ops"], fmt(r["secs"], ".2f"), fmt(r["ops_per_s"], ".0f"),
            fmt(r["cpu_us"], ".1f"), fmt(r["user_us"], ".1f"), fmt(r["srv_us"], ".1f"),
            fmt(r["bytes_per_op"], ".0f"), r["errors"], r["note"]))
    sys.stdout.flush()


def turn_order(pair, others, rep):
    """The runs of repetition rep: the two runs a target ratio compares next
    to each other, the first of them in turn, among the others, which rotate
    and put the pair at another place each repetition.  A slow spell of the
    machine then falls on both runs of a ratio, or on neither, instead of on
    one of two runs a whole repetition apart."""
    first, second = (pair[0], pair[1]) if rep % 2 == 0 else (pair[1], pair[0])
    if not others:
        return [first, second]
    k = rep % len(others)
    rest = list(others[k:]) + list(others[:k])
    at = rep % (len(rest) + 1)
    return rest[:at] + [first, second] + rest[at:]


def median(values):
    v = sorted(x for x in values if x == x)
    if not v:
        return float("nan")
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def ratio(a, b):
    return a / b if (a == a and b == b and b > 0) else float("nan")


def print_ratios(by_rep):
    """Ratios of each client row to each other row of the same repetition
    (they ran side by side), and their medians over the repetitions."""
    names = [r["name"] for r in by_rep[0]]
    clients = [n for n in names if n in (CLIENT_KA_OFF, CLIENT_KA_ON)]
    refs = [n for n in names if n not in clients]
    print()
    print("Ratios, client / reference, per repetition and their median: throughput = ops/s ratio "
          "(>= 1: the client is faster), CPU = CPU-per-operation ratio (<= 1: the client is cheaper).")
    print()
    print("| client | reference | throughput ratio | CPU/op ratio | user CPU/op ratio | per repetition (thr/CPU) |")
    print("|---|---|---:|---:|---:|---|")
    for c in clients:
        for ref in refs:
            thr, cpu, usr = [], [], []
            for rows in by_rep:
                rc = next(r for r in rows if r["name"] == c)
                rr = next(r for r in rows if r["name"] == ref)
                thr.append(ratio(rc["ops_per_s"], rr["ops_per_s"]))
                cpu.append(ratio(rc["cpu_us"], rr["cpu_us"]))
                usr.append(ratio(rc["user_us"], rr["user_us"]))
            per = ", ".join("%s/%s" % (fmt(a, ".2f"), fmt(b, ".2f")) for a, b in zip(thr, cpu))
            print("| %s | %s | %s | %s | %s | %s |" % (c, ref, fmt(median(thr), ".3f"), fmt(median(cpu), ".3f"),
                                                  fmt(median(usr), ".3f"), per))


def section_throughput(tools, workdir, args, only_cpu=False):
    """Every comparison at the first connection count of --conns; at the
    others the three of the CPU target: bare loop, client (keep-alive off),
    HTTP layer alone.  only_cpu (the cpu section): those three at every
    count, short enough to repeat often (--repeat), which the ratio needs on
    a machine whose CPU per operation drifts more from run to run than the
    margin."""
    by_count = []
    for i, conns in enumerate(args.conns_list):
        by_count.append((conns, throughput_at(tools, workdir, args, conns, only_cpu=only_cpu or i > 0)))
    print_cpu_targets(by_count)
    return by_count


def quartiles(values):
    """The lower and upper quartile (the middle half lies between)."""
    v = sorted(x for x in values if x == x)
    if not v:
        return float("nan"), float("nan")
    n = len(v)
    return median(v[:n // 2]) if n > 1 else v[0], median(v[(n + 1) // 2:]) if n > 1 else v[0]


def print_cpu_targets(by_count):
    """The client's CPU per operation beside the bare loop's and the HTTP
    layer's, per connection count: medians of the per-repetition ratios."""
    print()
    print("## The client's CPU per operation beside the bare loop and the HTTP layer alone, per connection count")
    print()
    print("Keep-alive off; ratios are medians of the per-repetition ratios (the rows of one repetition ran one "
          "after the other).")
    print()
    print("| conns | client / bare loop, CPU | client / bare loop, user | client / HTTP layer, CPU "
          "| client / HTTP layer, user | middle half, client / bare loop, CPU "
          "| per repetition, client / bare loop (CPU/user) |")
    print("|---:|---:|---:|---:|---:|---|---|")
    for conns, by_rep in by_count:
        def ratios(ref, key):
            out = []
            for rows in by_rep:
                rc = next(r for r in rows if r["name"] == CLIENT_KA_OFF)
                rr = next(r for r in rows if r["name"] == ref)
                out.append(ratio(rc[key], rr[key]))
            return out
        bare_cpu, bare_user = ratios("bare loop", "cpu_us"), ratios("bare loop", "user_us")
        http_cpu = ratios("HTTP layer alone (http_execute loop)", "cpu_us")
        http_user = ratios("HTTP layer alone (http_execute loop)", "user_us")
        low, high = quartiles(bare_cpu)
        print("| %d | %s | %s | %s | %s | %s to %s | %s |" % (
            conns, fmt(median(bare_cpu), ".3f"), fmt(median(bare_user), ".3f"), fmt(median(http_cpu), ".3f"),
            fmt(median(http_user), ".3f"), fmt(low, ".3f"), fmt(high, ".3f"),
            ", ".join("%s/%s" % (fmt(a, ".2f"), fmt(b, ".2f")) for a, b in zip(bare_cpu, bare_user))))
    sys.stdout.flush()


def server_threads_for(args, conns):
    """--server-threads, or the processors the connections leave (at least 4)."""
    if args.server_threads_asked > 0:
        return args.server_threads_asked
    return max(4, (os.cpu_count() or 2) - conns)


def throughput_at(tools, workdir, args, conns, only_cpu=False):
    seconds = args.seconds
    pair_seconds = args.pair_seconds
    server = WebServer(tools, workdir, threads=server_threads_for(args, conns))
    by_rep = []
    try:
        log("throughput: %d connections, %g s each (the bare loop and the client, keep-alive off: %g s), "
            "server port %d, %d repetition(s)" % (conns, seconds, pair_seconds, server.port, args.repeat))
        steps = [
            lambda rep: bench_loop(tools, server, conns, pair_seconds, "bare"),
            lambda rep: bench_client(tools, server, os.path.join(workdir, "c-off-%d-%d" % (conns, rep)), conns,
                                     max(2, int(round(pair_seconds))), False),
            lambda rep: bench_s_time(tools, server, conns, seconds, "-reuse"),
            lambda rep: bench_loop(tools, server, conns, seconds, "http"),
            lambda rep: bench_s_time(tools, server, conns, seconds, "-new"),
            lambda rep: bench_client(tools, server, os.path.join(workdir, "c-on-%d-%d" % (conns, rep)), conns,
                                     max(2, int(round(seconds))), True),
            lambda rep: bench_loop(tools, server, conns, seconds, "bare", keepalive=4),
        ]
        if tools.wrk and tools.shared_ssl:
            steps.append(lambda rep: bench_wrk(tools, server, conns, seconds, close_each=True))
            steps.append(lambda rep: bench_wrk(tools, server, conns, seconds, close_each=False))
        if only_cpu:
            steps = [steps[0], steps[1], steps[3]]  # bare loop, client keep-alive off, HTTP layer alone
        for rep in range(args.repeat):
            rows = []
            # The bare loop and the client (keep-alive off) run next to each
            # other: their ratio is the CPU target.
            for step in turn_order(steps[:2], steps[2:], rep):
                rows.append(step(rep))
                log("  %s: %.0f ops/s, %.1f us/op" % (rows[-1]["name"], rows[-1]["ops_per_s"], rows[-1]["cpu_us"]))
            rows.sort(key=lambda r: ORDER.index(r["name"]) if r["name"] in ORDER else len(ORDER))
            by_rep.append(rows)
            print_rows("Throughput and CPU per operation, repetition %d of %d (%d connections, static class-1 file)"
                       % (rep + 1, args.repeat, conns), rows)
    finally:
        server.stop()
    if args.repeat > 1:
        med = []
        for r0 in by_rep[0]:
            same = [next(r for r in rows if r["name"] == r0["name"]) for rows in by_rep]
            m = dict(r0)
            for k in ("ops_per_s", "cpu_us", "user_us", "srv_us", "bytes_per_op", "secs"):
                m[k] = median([x[k] for x in same])
            m["ops"] = int(median([x["ops"] for x in same]))
            m["errors"] = sum(x["errors"] for x in same)
            m["note"] = "median of %d" % len(same)
            med.append(m)
        print_rows("Throughput and CPU per operation, medians of %d repetitions" % args.repeat, med)
    print_ratios(by_rep)
    if not tools.wrk or not tools.shared_ssl:
        print()
        print("wrk rows skipped: %s" % ("wrk is not installed" if not tools.wrk else
                                        "no shared build of the project's OpenSSL (bench/build-shared-openssl.sh)"))
    return by_rep


ORDER = ["bare loop", CLIENT_KA_OFF, "HTTP layer alone (http_execute loop)", "s_time -reuse", "s_time -new",
         CLIENT_KA_ON, "bare loop, 5 req/conn", "wrk, new connection per request", "wrk, keep-alive"]


# The reader's first read of a reply asks for at most this many bytes.
FIRST_READ = 1460


def pacing_model_ms(delay_ms, nbytes, ls_bytes_per_ms):
    """Response time the line-speed pacing yields for a reply of nbytes that
    arrives in one burst delay_ms after the request (connection set-up and
    the truncation of the sleep to whole milliseconds left out)."""
    first = min(FIRST_READ, nbytes)
    return max(delay_ms, first / ls_bytes_per_ms) + (nbytes - first) / ls_bytes_per_ms


# The class the scale section requests: files of 10 to 90 KiB.
SCALE_CLASS = 2

# Descriptors a client needs beside one per generator: its standard
# streams, log, control port and connection, events, and room to spare.
SCALE_FD_MARGIN = 100


def scale_rampup_s(args, gens):
    """The ramp-up of a scale run: at least --scale-rampup, and a second per
    1,000 generators, so that the first (full) handshakes of all generators,
    which the server makes one after the other when the run starts, are over
    before RUN counts."""
    return max(args.scale_rampup, (gens + 999) // 1000)


def report_lines_expected(gens, classes):
    """Lines of a RESULTS report with its "200 OK": 600 and 601, one 602 per
    generator and class, 603, one 604 per class, 605 to 608, "200 OK"."""
    return 2 + gens * classes + 1 + classes + 4 + 1


def section_scale(tools, workdir, args):
    delay_ms = args.delay_ms
    speed_bits = args.paced_speed
    ls_bytes_per_ms = speed_bits * 0.125 / 1000.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    counts = [n for n in args.scale if n + SCALE_FD_MARGIN <= soft]
    left_out = [n for n in args.scale if n not in counts]
    clients = [("this build", tools.client)]
    if args.scale_baseline:
        clients.append(("baseline", os.path.join(os.path.abspath(args.scale_baseline), "kestrane-client")))
    server = WebServer(tools, workdir, threads=args.server_threads, delay_ms=delay_ms)
    runs = {}  # (client name, count) -> list of results, one per repetition
    try:
        for rep in range(args.scale_repeat):
            for n in counts:
                # Side by side: the clients take turns, starting with another one each repetition.
                order = clients[rep % len(clients):] + clients[:rep % len(clients)]
                for name, path in order:
                    log("scale: %s, %d generators, repetition %d, line speed %g bit/s, server delay %d ms"
                        % (name, n, rep + 1, speed_bits, delay_ms))
                    try:
                        r = client_run(tools, server, os.path.join(workdir, "scale-%d-%d-%d" % (n, rep, len(runs))),
                                       n, speed_bits, rampup_s=scale_rampup_s(args, n), run_s=args.scale_run,
                                       rampdown_s=args.scale_rampdown, results_timeout=300.0,
                                       classes=args.scale_classes, client=path, requested_class=SCALE_CLASS)
                    except BenchError as e:
                        # A client may not manage a count at all; that is a figure too.
                        log("  failed: %s" % e)
                        runs.setdefault((name, n), []).append({"failed": str(e)})
                        continue
                    good = r["good"]
                    mean_ms = r["time"] / good
                    mean_bytes = r["bytes"] / good
                    model_ms = pacing_model_ms(delay_ms, mean_bytes, ls_bytes_per_ms)
                    r["mean_ms"], r["model_ms"] = mean_ms, model_ms
                    r["model_dev_pct"] = (mean_ms - model_ms) / model_ms * 100.0
                    r["kib_init"] = (r["rss_init_kib"] - r["rss_base_kib"]) / n
                    r["kib_run"] = (r["rss_run_kib"] - r["rss_base_kib"]) / n
                    r["lines_expected"] = report_lines_expected(n, args.scale_classes)
                    runs.setdefault((name, n), []).append(r)
                    log("  INIT %.2f s, %.1f KiB/gen in RUN, %d bad, %d of %d report lines"
                        % (r["init_s"], r["kib_run"], r["bad"], r["results_lines"], r["lines_expected"]))
    finally:
        server.stop()
    print()
    print("## Scale: one client process, paced generators (class-%d files of 10 to 90 KiB, line speed %g bit/s "
          "= %.1f bytes/ms, server delay %d ms, %d classes, RAMPUP %d s or 1 s per 1,000 generators / RUN %d / "
          "RAMPDOWN %d s)" % (SCALE_CLASS, speed_bits, ls_bytes_per_ms, delay_ms, args.scale_classes,
                              args.scale_rampup, args.scale_run, args.scale_rampdown))
    print()
    print("Descriptor limit of the client: %d (hard %d); %s." % (
        soft, hard, "generator counts %s left out (each needs one descriptor, and the client %d more)"
        % (", ".join(str(n) for n in left_out), SCALE_FD_MARGIN) if left_out else "every count asked for fits"))
    print("Medians of %d repetitions%s; KiB/gen = (VmRSS after INIT, or in the middle of RUN, - VmRSS before "
          "INIT) / generators; descriptors and threads of the client process in the middle of RUN; CPU over RUN."
          % (args.scale_repeat, ", the clients taking turns" if len(clients) > 1 else ""))
    print()
    print("| client | generators | INIT s | KiB/gen after INIT | KiB/gen in RUN | descriptors | threads | ops/s | "
          "CPU us/op | bad | mean ms | pacing model ms | deviation from model % | RESULTS lines expected/got |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    failures = []
    for n in counts:
        for name, _ in clients:
            rs = [r for r in runs[(name, n)] if "failed" not in r]
            failures += ["%s, %d generators: %s" % (name, n, r["failed"]) for r in runs[(name, n)] if "failed" in r]
            if not rs:
                print("| %s | %d | failed in every repetition |||||||||||||" % (name, n))
                continue
            med = lambda key: median([r[key] for r in rs])
            got = sorted(set(r["results_lines"] for r in rs))
            print("| %s | %d | %.3f | %.1f | %.1f | %d | %d | %.0f | %.1f | %d | %.2f | %.2f | %+.2f | %d/%s |" % (
                name, n, med("init_s"), med("kib_init"), med("kib_run"), med("fds_run"), med("threads_run"),
                median([r["good"] / r["secs"] for r in rs]), median([r["cpu_s"] * 1e6 / r["good"] for r in rs]),
                sum(r["bad"] for r in rs), med("mean_ms"), med("model_ms"), med("model_dev_pct"),
                rs[0]["lines_expected"], ",".join(str(g) for g in got)))
    for f in failures:
        print()
        print("Failed run: %s" % f)
    print()
    print("KiB per generator in RUN by kind of memory (medians; stacks: the generators' stacks, of their threads or fibers; heap: the "
          "main heap; anonymous: malloc's thread arenas and other large blocks):")
    print()
    print("| client | generators | stacks | heap | anonymous | per repetition, KiB/gen in RUN |")
    print("|---|---:|---:|---:|---:|---|")
    for n in counts:
        for name, _ in clients:
            rs = [r for r in runs[(name, n)] if "failed" not in r]
            if not rs:
                continue
            part = lambda key: median([r["split_run"][key] / n for r in rs])
            print("| %s | %d | %.1f | %.1f | %.1f | %s |" % (
                name, n, part("stacks"), part("heap"), part("anon"), ", ".join("%.1f" % r["kib_run"] for r in rs)))
    if len(clients) > 1:
        print()
        print("Ratios, this build / baseline, medians of the per-repetition ratios:")
        print()
        print("| generators | KiB/gen in RUN | KiB/gen after INIT | CPU us/op | INIT s |")
        print("|---:|---:|---:|---:|---:|")
        for n in counts:
            pairs = [(x, y) for x, y in zip(runs[(clients[0][0], n)], runs[(clients[1][0], n)]) if "failed" not in y]
            if not pairs:
                print("| %d | baseline failed |||||" % n)
                continue
            rat = lambda f: median([ratio(f(x), f(y)) for x, y in pairs])
            print("| %d | %.3f | %.3f | %.3f | %.3f |" % (
                n, rat(lambda r: r["kib_run"]), rat(lambda r: r["kib_init"]),
                rat(lambda r: r["cpu_s"] / r["good"]), rat(lambda r: r["init_s"])))
    print()
    print("mean ms = time / good over all classes (RESULTS 604 lines); pacing model = what the reader's pacing "
          "yields for a reply that arrives all at once after the delay: each block is due its bytes / line speed "
          "after the previous block arrived, the first one after the start of the operation, so the first read "
          "(up to %d bytes) overlaps the delay." % FIRST_READ)
    return runs


# A line speed so high that the pacing never owes a sleep.
UNPACED_SPEED = 8e12


def loop_paced_run(tools, server, program, conns, line_speed_bits, warmup_s, seconds):
    """The bare loop (program "bare": a thread per connection) or the event
    loop (program "events": every connection on one thread) with the pacing
    run's files and phases: random class files of the file set, each
    connection paying its line-speed debt once per operation (nothing when
    the speed is UNPACED_SPEED), measured after warmup_s for seconds.
    Returns what a client run's dict has for the pacing tables."""
    if program == "bare":
        cmd = [tools.bare, "--threads", str(conns)]
    else:
        cmd = [tools.events, "--connections", str(conns), "--threads", "1"]
    cmd += ["--port", str(server.port), "--class", str(SCALE_CLASS), "--dirs", str(CLIENT_DIRS), "--read-size", "1460",
            "--seconds", "%g" % seconds, "--warmup", "%g" % warmup_s]
    if line_speed_bits != UNPACED_SPEED:
        cmd += ["--line-speed", "%g" % line_speed_bits]
    _wall, _cpu, _user, out, err, st = run_measured(cmd, warmup_s + seconds + 120)
    m = key_values(out.split("\n", 1)[0], program)
    if st != 0 or not m or int(m["ops"]) == 0:
        raise BenchError("paced %s loop failed (%d): %s %s" % (program, st, out, err[-600:]))
    return {"good": int(m["ops"]), "bad": int(m["errors"]), "secs": float(m["secs"]), "cpu_s": float(m["cpu_s"]),
            "user_s": float(m["user_s"]), "bytes": float(m["bytes"]),
            "switches": (int(m["voluntary_switches"]), int(m["involuntary_switches"])), "time": float("nan")}


def section_pacing(tools, workdir, args):
    """What the pacing sleep costs an operation: --pacing-gens paced
    generators (the scale section's files, line speed and phases) beside a
    few unpaced ones, which make about as many operations per second, and
    beside one generator whose every operation owes a short pacing sleep
    (--pacing-wake-speed), which shows one pacing wake-up at the thread
    count of the unpaced run.  The bare loop runs the same three with the
    same files: a thread per connection that sleeps once per operation and
    does nothing else, which is what a paced operation costs this machine
    with a thread per connection.  The event loop runs paced and unpaced
    with every connection on one thread: what the same operations cost when
    no thread sleeps per operation.  Side by side, taking turns; CPU time
    and context switches of the process over the measured interval."""
    paced_n = args.pacing_gens
    unpaced_n = args.pacing_unpaced[0]
    client_variants = [("paced", paced_n, args.paced_speed)]
    client_variants += [("unpaced", n, UNPACED_SPEED) for n in args.pacing_unpaced]
    client_variants.append(("one pacing sleep per operation", 1, args.pacing_wake_speed))
    bare_variants = [("bare loop, paced", paced_n, args.paced_speed), ("bare loop, unpaced", unpaced_n, UNPACED_SPEED),
                     ("bare loop, one pacing sleep per operation", 1, args.pacing_wake_speed)]
    event_variants = [("event loop, paced", paced_n, args.paced_speed),
                      ("event loop, unpaced", unpaced_n, UNPACED_SPEED)]
    variants = client_variants + bare_variants + event_variants
    server = WebServer(tools, workdir, threads=args.server_threads, delay_ms=args.delay_ms)
    runs = {}
    try:
        for rep in range(args.repeat):
            # Paced and unpaced at about the same operation rate run next to
            # each other: their ratio is the pacing target.
            pair = client_variants[:2]
            order = turn_order(pair, [v for v in variants if v not in pair], rep)
            for v in order:
                name, n, speed = v
                log("pacing: %s, %d generators, line speed %g bit/s, repetition %d" % (name, n, speed, rep + 1))
                if v in bare_variants or v in event_variants:
                    r = loop_paced_run(tools, server, "bare" if v in bare_variants else "events", n, speed,
                                       scale_rampup_s(args, n), args.scale_run)
                else:
                    r = client_run(tools, server, os.path.join(workdir, "pacing-%d-%d-%d" % (n, int(speed), rep)), n,
                                   speed, rampup_s=scale_rampup_s(args, n), run_s=args.scale_run,
                                   rampdown_s=args.scale_rampdown, results_timeout=300.0, classes=args.scale_classes,
                                   requested_class=SCALE_CLASS, switches=True)
                good = r["good"]
                r["ops_per_s"] = good / r["secs"]
                r["cpu_us"] = r["cpu_s"] * 1e6 / good
                r["user_us"] = r["user_s"] * 1e6 / good
                r["vol_per_op"] = r["switches"][0] / good
                r["invol_per_op"] = r["switches"][1] / good
                r["mean_ms"] = r["time"] / good
                r["bytes_per_op"] = r["bytes"] / good
                runs.setdefault(v, []).append(r)
                log("  %.0f ops/s, %.1f us/op, %.2f voluntary switches per operation, %d bad"
                    % (r["ops_per_s"], r["cpu_us"], r["vol_per_op"], r["bad"]))
    finally:
        server.stop()
    print()
    print("## The pacing sleep: %d paced generators beside unpaced ones (class-%d files of 10 to 90 KiB, server "
          "delay %d ms, %d classes, RUN %d s)" % (paced_n, SCALE_CLASS, args.delay_ms, args.scale_classes,
                                                  args.scale_run))
    print()
    print("Medians of %d repetitions, the runs taking turns; CPU time and context switches (all threads) of the "
          "process over RUN (the bare and event loops: over their measured interval, after a warm-up as long as the "
          "client's ramp-up), per good operation." % args.repeat)
    print()
    print("| run | generators | line speed bit/s | ops/s | CPU us/op | user us/op | voluntary switches/op "
          "| involuntary switches/op | mean ms | bytes/op | bad |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for v in variants:
        rs = runs[v]
        med = lambda key: median([r[key] for r in rs])
        print("| %s | %d | %g | %.0f | %.1f | %.1f | %.2f | %.2f | %.2f | %.0f | %d |" % (
            v[0], v[1], v[2], med("ops_per_s"), med("cpu_us"), med("user_us"), med("vol_per_op"),
            med("invol_per_op"), med("mean_ms"), med("bytes_per_op"), sum(r["bad"] for r in rs)))
    print()
    print("Ratios to each other run, medians of the per-repetition ratios (the runs of one repetition ran one "
          "after the other):")
    print()
    print("| run | reference | ops/s ratio | CPU/op ratio | user CPU/op ratio | CPU us/op more "
          "| voluntary switches/op more | per repetition (CPU ratio) |")
    print("|---|---|---:|---:|---:|---:|---:|---|")
    pairs = [(client_variants[0], ref) for ref in client_variants[1:-1]] + [(client_variants[-1], client_variants[1])]
    pairs += [(bare_variants[0], bare_variants[1]), (bare_variants[2], bare_variants[1])]
    pairs += [(event_variants[0], event_variants[1]), (event_variants[1], bare_variants[1])]
    pairs += list(zip(client_variants[:2], bare_variants[:2])) + [(client_variants[-1], bare_variants[2])]
    for a, b in pairs:
        xs, ys = runs[a], runs[b]
        per = lambda f: [f(x, y) for x, y in zip(xs, ys)]
        cpu = per(lambda x, y: ratio(x["cpu_us"], y["cpu_us"]))
        print("| %s (%d) | %s (%d) | %.3f | %.3f | %.3f | %+.1f | %+.2f | %s |" % (
            a[0], a[1], b[0], b[1], median(per(lambda x, y: ratio(x["ops_per_s"], y["ops_per_s"]))), median(cpu),
            median(per(lambda x, y: ratio(x["user_us"], y["user_us"]))),
            median(per(lambda x, y: x["cpu_us"] - y["cpu_us"])),
            median(per(lambda x, y: x["vol_per_op"] - y["vol_per_op"])), ", ".join("%.2f" % c for c in cpu)))
    print()
    print("The unpaced run whose ops/s ratio is nearest 1 is the comparison at the same operation rate. "
          "\"One pacing sleep per operation\" against one unpaced generator: what a pacing sleep and its "
          "wake-up add to an operation at the same thread count. The bare loop's rows are the same comparisons "
          "for a program that does nothing but the operation and the sleep; the client beside the bare loop is "
          "what the client itself adds, paced and unpaced. The event loop makes the same operations with every "
          "connection on one thread (\"generators\" is its connections): its paced / unpaced ratio is what "
          "pacing costs when no thread sleeps per operation.")
    sys.stdout.flush()
    return runs


def section_allocations(tools, workdir, args):
    """What SSL_MODE_RELEASE_BUFFERS costs an operation: the HTTP layer's loop
    with the client's SSL context as it is and with the mode cleared, side by
    side, counting every allocation OpenSSL makes in the measured operations."""
    conns = args.conns
    server = WebServer(tools, workdir, threads=args.server_threads)
    variants = [("release buffers", "1"), ("buffers kept", "0")]
    res = {}
    try:
        for rep in range(args.repeat):
            order = variants[rep % 2:] + variants[:rep % 2]
            for keepalive in (0, 4):
                for name, flag in order:
                    cmd = [tools.http, "--port", str(server.port), "--path", STATIC_PATH.lstrip("/"), "--size",
                           "5120", "--threads", str(conns), "--seconds", "%g" % args.seconds,
                           "--keepalive", str(keepalive), "--release-buffers", flag]
                    _w, _c, _u, out, err, st = run_measured(cmd, args.seconds + 60)
                    lines = out.splitlines()
                    m = key_values(lines[0], "http") if lines else None
                    a = key_values(lines[1], "http-ssl-allocations") if len(lines) > 1 else None
                    if st != 0 or not m or not a:
                        raise BenchError("HTTP loop failed (%d): %s %s" % (st, out, err[-600:]))
                    res.setdefault((keepalive, name), []).append({
                        "per_op": float(a["per_op"]), "bytes_per_op": float(a["bytes_per_op"]),
                        "cpu_us": float(m["cpu_s"]) * 1e6 / int(m["ops"]),
                        "user_us": float(m["user_s"]) * 1e6 / int(m["ops"])})
    finally:
        server.stop()
    print()
    print("## OpenSSL allocations per operation, with and without SSL_MODE_RELEASE_BUFFERS")
    print()
    print("HTTP layer loop (%d threads, %g s, static class-1 file of 5,120 bytes), medians of %d repetitions "
          "taking turns; every OpenSSL allocation counted (CRYPTO_set_mem_functions)." % (conns, args.seconds,
                                                                                          args.repeat))
    print()
    print("| --keepalive | SSL context | allocations/op | bytes allocated/op | CPU us/op | user us/op "
          "| CPU ratio to buffers kept (per repetition) |")
    print("|---:|---|---:|---:|---:|---:|---|")
    for keepalive in (0, 4):
        kept = res[(keepalive, "buffers kept")]
        for name, _ in variants:
            rs = res[(keepalive, name)]
            per = [ratio(x["cpu_us"], y["cpu_us"]) for x, y in zip(rs, kept)]
            print("| %d | %s | %.2f | %.0f | %.1f | %.1f | %.3f (%s) |" % (
                keepalive, name, median([r["per_op"] for r in rs]), median([r["bytes_per_op"] for r in rs]),
                median([r["cpu_us"] for r in rs]), median([r["user_us"] for r in rs]), median(per),
                ", ".join("%.2f" % x for x in per)))
    return res


def section_results(tools, workdir, args):
    n = args.results_gens
    server = WebServer(tools, workdir, threads=args.server_threads)
    try:
        log("results: %d generators" % n)
        # Four classes, as a real workload has: one 602 line per generator and
        # class, about 1 MB of report for 5,000 generators.
        r = client_run(tools, server, os.path.join(workdir, "results-%d" % n), n, args.results_speed,
                       rampup_s=1, run_s=args.results_run, results_timeout=300.0, classes=4)
    finally:
        server.stop()
    print()
    print("## RESULTS of %d generators" % n)
    print()
    print("| generators | classes | INIT s | report lines | report bytes | RESULTS s | MB/s | good | bad |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    print("| %d | 4 | %.3f | %d | %d | %.3f | %.1f | %d | %d |" % (
        n, r["init_s"], r["results_lines"], r["results_bytes"], r["results_s"],
        r["results_bytes"] / r["results_s"] / 1e6 if r["results_s"] > 0 else 0.0, r["good"], r["bad"]))
    print()
    print("RESULTS s = from sending RESULTS to the arrival of its final \"200 OK\" on the control connection.")
    return r


def machine_text():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "nproc %d, CPU %s, kernel %s" % (os.cpu_count() or 0, model, os.uname().release)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory with the programs")
    ap.add_argument("--smoke", action="store_true", help="every comparison briefly, small counts")
    ap.add_argument("--sections", default="throughput,allocations,scale,pacing,results")
    ap.add_argument("--conns", default="4,8,16",
                    help="connections (threads, generators, processes); the throughput section runs at each "
                         "count of a list, the other sections at the first")
    ap.add_argument("--seconds", type=float, default=5.0, help="measured interval of each comparison")
    ap.add_argument("--pair-seconds", type=float, default=10.0,
                    help="measured interval of the bare loop and the client (keep-alive off) in the throughput "
                         "section: the user share of their CPU is known from the 250 Hz tick's samples only")
    ap.add_argument("--repeat", type=int, default=3, help="repetitions of the throughput comparisons")
    ap.add_argument("--server-threads", type=int, default=0, help="web server threads (0: nproc - conns)")
    ap.add_argument("--scale", default="100,1000,2000,5000,10000", help="generator counts of the scale section")
    ap.add_argument("--scale-repeat", type=int, default=3, help="repetitions of the scale section")
    ap.add_argument("--scale-classes", type=int, default=3, help="workload classes of the scale section")
    ap.add_argument("--scale-baseline", default="",
                    help="build directory of another client, run side by side with this one in the scale section")
    ap.add_argument("--scale-rampup", type=int, default=3)
    ap.add_argument("--scale-run", type=int, default=5)
    ap.add_argument("--scale-rampdown", type=int, default=2)
    ap.add_argument("--delay-ms", type=int, default=0, help="server's fixed reply delay in the scale section")
    ap.add_argument("--paced-speed", type=float, default=448000.0, help="user line speed, bit/s (scale)")
    ap.add_argument("--pacing-gens", type=int, default=2000, help="paced generators of the pacing section")
    ap.add_argument("--pacing-unpaced", default="1,2", help="unpaced generator counts of the pacing section")
    ap.add_argument("--pacing-wake-speed", type=float, default=2e8,
                    help="line speed, bit/s, at which one generator owes a short sleep after every operation "
                         "(pacing section)")
    ap.add_argument("--results-gens", type=int, default=5000)
    ap.add_argument("--results-run", type=int, default=3)
    ap.add_argument("--results-speed", type=float, default=20000.0, help="user line speed, bit/s (results)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--client-wrapper", default="",
                    help="command put before the client's, for profiling (e.g. 'perf record -g -o FILE')")
    args = ap.parse_args()
    if args.smoke:
        args.repeat = 1
        args.seconds = min(args.seconds, 1.0)
        args.pair_seconds = min(args.pair_seconds, 1.0)
        args.scale = "20,50"
        args.scale_repeat = 1
        args.scale_rampup = 1
        args.scale_run = 2
        args.scale_rampdown = 1
        args.results_gens = min(args.results_gens, 200)
        args.results_run = 2
    args.scale = [int(x) for x in str(args.scale).split(",") if x]
    args.pacing_unpaced = [int(x) for x in str(args.pacing_unpaced).split(",") if x]
    if args.smoke:
        args.pacing_gens = min(args.pacing_gens, 50)
        args.pacing_unpaced = args.pacing_unpaced[:1]
    args.conns_list = [int(x) for x in str(args.conns).split(",") if x]
    if args.smoke:
        args.conns_list = [min(n, 2) for n in args.conns_list[:1]]
    args.conns = args.conns_list[0]
    args.server_threads_asked = args.server_threads
    if args.server_threads <= 0:
        args.server_threads = max(2, (os.cpu_count() or 2) - args.conns)
    sections = [s.strip() for s in args.sections.split(",") if s.strip()]
    for s in sections:
        if s not in ("throughput", "cpu", "allocations", "scale", "pacing", "results"):
            ap.error("unknown section %r" % s)

    raise_fd_limit()
    tools = Tools(args.build)
    tools.client_wrapper = args.client_wrapper.split()
    workdir = tempfile.mkdtemp(prefix="kestrane-bench-")
    print("# Benchmark suite%s" % (" (smoke)" if args.smoke else ""))
    print()
    print("machine: %s" % machine_text())
    print("date: %s" % time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()))
    print("command: %s" % " ".join([os.path.relpath(sys.argv[0], os.getcwd())] + sys.argv[1:]))
    sys.stdout.flush()
    status = 0
    try:
        if "throughput" in sections:
            section_throughput(tools, workdir, args)
        if "cpu" in sections:
            section_throughput(tools, workdir, args, only_cpu=True)
        if "allocations" in sections:
            section_allocations(tools, workdir, args)
        if "scale" in sections:
            section_scale(tools, workdir, args)
        if "pacing" in sections:
            section_pacing(tools, workdir, args)
        if "results" in sections:
            section_results(tools, workdir, args)
    except BenchError as e:
        print("bench: %s" % e, file=sys.stderr)
        status = 1
    finally:
        if args.keep or status:
            log("work directory kept: %s" % workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
