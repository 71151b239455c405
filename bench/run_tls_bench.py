#!/usr/bin/env python3
"""TLS 1.2 and 1.3 side by side against Debian's nginx on Debian's libssl.

One invocation, 4 connections, one 5,120-byte file
(/file_set/dir00000/class1_4, written by kestrane-webserver --write-file-set),
three modes per version:

  keep-alive  one connection per worker, kept for the whole interval
  resumed     a new connection per request, resuming the session (TLS 1.3
              tickets; TLS 1.2 session IDs: the server issues no tickets)
  full        a new connection per request, full handshakes (the server
              resumes nothing)

Rows: the client (kestrane-drive --tls, validation on; keep-alive 1 with
100000 requests per keep-alive connection, or keep-alive 0), the bare loop
(kestrane-bench-bare --tls, the limit), wrk, h2load --h1, ab, openssl
s_time -new/-reuse (Debian's openssl).  Every repetition runs every row once,
in a rotating order; the tables give medians of the repetitions and, per
mode, the client's ratios to every other row of the same repetition.

CPU per request: the measured process's user + system time over its
interval (getrusage of the child for the peers; the loop's own getrusage;
the client's /proc times between RUN and RAMPDOWN).  The handshakes and
resumptions each row made are counted from nginx's own access log
($connection_requests, $ssl_session_reused, $ssl_protocol).

  bench/run_tls_bench.py --build build [--seconds 5] [--repeat 3]
  bench/run_tls_bench.py --build build --smoke      # every row for a second

nginx runs with its own configuration and prefix in a temporary directory,
on loopback high ports; wrk, h2load (nghttp2-client) and ab (apache2-utils)
are used when installed, and the rows of a missing tool say so.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_bench as rb  # noqa: E402

PATH = "/file_set/dir00000/class1_4"
SIZE = 5120
DIRS = 10
MODES = ("keep-alive", "resumed", "full")
VERSIONS = ("1.3", "1.2")
CLIENT = "client (kestrane-drive)"


# ---------------------------------------------------------------- nginx

class Nginx:
    """Debian's nginx serving the file set: per version one port for each
    resumption kind (tickets, session IDs, none)."""

    KINDS = ("tickets", "ids", "none")

    def __init__(self, tools, workdir, workers):
        self.program = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
        if not self.program:
            raise rb.BenchError("nginx is not installed (apt-get install nginx)")
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(workdir, 0o755)
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, "www")
        r = subprocess.run([tools.server, "--write-file-set", www, "--dirs", str(DIRS)], capture_output=True, text=True)
        if r.returncode != 0:
            raise rb.BenchError("writing the file set: " + r.stderr)
        cnf = os.path.join(self.dir, "req.cnf")
        with open(cnf, "w") as f:
            f.write("[req]\ndistinguished_name = dn\n[dn]\n")
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        r = subprocess.run(["openssl", "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days", "2",
                            "-keyout", key, "-out", cert], capture_output=True, text=True)
        if r.returncode != 0:
            raise rb.BenchError("making the certificate: " + r.stderr)
        os.chmod(key, 0o644)
        self.ports = {}
        self.log_path = os.path.join(self.dir, "access.log")
        lines = []
        if os.geteuid() == 0:
            lines.append("user root;")  # the workers read the files of this private directory
        lines += ["daemon off;", "worker_processes %d;" % workers, "pid %s/nginx.pid;" % self.dir,
                  "error_log %s/error.log notice;" % self.dir, "events { worker_connections 4096; }", "http {",
                  "  log_format kestrane '$connection_requests $ssl_protocol $ssl_session_reused $status';",
                  "  access_log %s kestrane;" % self.log_path]
        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            lines.append("  %s_temp_path %s/tmp_%s;" % (t, self.dir, t))
        lines += ["  keepalive_requests 10000000;", "  keepalive_timeout 300s;",
                  "  ssl_certificate %s;" % cert, "  ssl_certificate_key %s;" % key]
        for v in VERSIONS:
            for kind in self.KINDS:
                port = rb.free_port()
                self.ports[(v, kind)] = port
                lines += ["  server {", "    listen 127.0.0.1:%d ssl;" % port, "    ssl_protocols TLSv%s;" % v,
                          "    root %s;" % www]
                if kind == "tickets":
                    lines.append("    ssl_session_tickets on;")
                elif kind == "ids":
                    lines += ["    ssl_session_tickets off;",
                              "    ssl_session_cache shared:ids%s:16m;" % v.replace(".", "")]
                else:
                    lines += ["    ssl_session_tickets off;", "    ssl_session_cache off;"]
                lines.append("  }")
        lines.append("}")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.out = open(os.path.join(self.dir, "nginx.out"), "wb")
        self.proc = subprocess.Popen([self.program, "-p", self.dir, "-c", conf, "-e", self.dir + "/error.log"],
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for port in self.ports.values():
            rb.wait_port(port, 20.0, self.proc)
        self.workers = []
        end = time.monotonic() + 10
        while len(self.workers) < workers and time.monotonic() < end:
            self.workers = self._children()
            time.sleep(0.05)
        self.log_pos = 0
        self.totals = {"handshakes": 0, "resumed": 0, "handshake_failures": 0, "requests": 0, "not_200": 0}
        self.protocols = {}

    def _children(self):
        kids = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/stat" % name) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[1]) == self.proc.pid:
                        kids.append(int(name))
                except OSError:
                    pass
        return kids

    def cpu_s(self):
        total = 0.0
        for pid in [self.proc.pid] + self.workers:
            try:
                total += rb.proc_cpu_s(pid)
            except OSError:
                pass
        return total

    def _read_log(self):
        with open(self.log_path, "rb") as f:
            f.seek(self.log_pos)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.log_pos += end
        for line in data[:end].decode("latin-1").splitlines():
            parts = line.split()
            if len(parts) != 4:
                continue
            self.totals["requests"] += 1
            if parts[3] != "200":
                self.totals["not_200"] += 1
            if parts[0] == "1":
                self.totals["handshakes"] += 1
                self.totals["resumed"] += parts[2] == "r"
                self.protocols[parts[1]] = self.protocols.get(parts[1], 0) + 1

    def snapshot(self):
        # nginx writes each line when the request ends; a moment lets the
        # last ones of a finished row arrive.
        time.sleep(0.05)
        self._read_log()
        return (self.cpu_s(), dict(self.totals), dict(self.protocols))

    def stop(self):
        rb.stop_process(self.proc)
        self.out.close()


def seen_note(s0, s1):
    hs = s1[1]["handshakes"] - s0[1]["handshakes"]
    res = s1[1]["resumed"] - s0[1]["resumed"]
    bad = s1[1]["not_200"] - s0[1]["not_200"]
    protos = ",".join("%s %d" % (p, s1[2][p] - s0[2].get(p, 0)) for p in sorted(s1[2]) if s1[2][p] - s0[2].get(p, 0))
    return "nginx: %d handshakes (%s), %d resumed%s" % (hs, protos or "-", res, (", %d not 200" % bad) if bad else "")


# ---------------------------------------------------------------- rows

def url(nginx, version, kind):
    return "https://127.0.0.1:%d%s" % (nginx.ports[(version, kind)], PATH)


def kind_of(version, mode):
    if mode == "full":
        return "none"
    if mode == "resumed" and version == "1.2":
        return "ids"
    return "tickets"


def measured_row(name, cmd, seconds, nginx, parse, conns):
    s0 = nginx.snapshot()
    _wall, cpu, user, out, err, st = rb.run_measured(cmd, seconds + 60)
    s1 = nginx.snapshot()
    got = parse(out + err)
    if st != 0 or not got:
        raise rb.BenchError("%s failed (%d): %s %s" % (name, st, out[-600:], err[-300:]))
    ops, secs, errors = got
    return rb.row(name, conns, ops, secs, cpu, user, s1[0] - s0[0], None, errors, seen_note(s0, s1))


def parse_wrk(text):
    m = re.search(r"(\d+) requests in ([\d.]+)(m?s)", text)
    if not m:
        return None
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    t = float(m.group(2)) / (1000.0 if m.group(3) == "ms" else 1.0)
    nerr = (sum(int(x) for x in errs.groups()) if errs else 0) + (int(non2xx.group(1)) if non2xx else 0)
    return int(m.group(1)), t, nerr


def parse_h2load(text):
    m = re.search(r"finished in ([\d.]+)(m?s),", text)
    r = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", text)
    if not m or not r:
        return None
    t = float(m.group(1)) / (1000.0 if m.group(2) == "ms" else 1.0)
    return int(r.group(1)), t, int(r.group(2)) + int(r.group(3))


def parse_ab(text):
    m = re.search(r"Complete requests:\s+(\d+)", text)
    t = re.search(r"Time taken for tests:\s+([\d.]+) seconds", text)
    f = re.search(r"Failed requests:\s+(\d+)", text)
    n = re.search(r"Non-2xx responses:\s+(\d+)", text)
    if not m or not t:
        return None
    return int(m.group(1)), float(t.group(1)), (int(f.group(1)) if f else 0) + (int(n.group(1)) if n else 0)


def bench_bare(tools, nginx, version, mode, conns, seconds):
    cmd = [tools.bare, "--port", str(nginx.ports[(version, kind_of(version, mode))]), "--path", PATH,
           "--threads", str(conns), "--seconds", "%g" % seconds, "--tls", version]
    if mode == "keep-alive":
        cmd += ["--keepalive", "100000000"]
    if mode == "full":
        cmd.append("--no-resume")
    s0 = nginx.snapshot()
    _wall, _cpu, _user, out, err, st = rb.run_measured(cmd, seconds + 60)
    s1 = nginx.snapshot()
    m = rb.key_values(out, "bare")
    if st != 0 or not m:
        raise rb.BenchError("bare loop failed (%d): %s %s" % (st, out, err[-600:]))
    return rb.row("bare loop", conns, int(m["ops"]), float(m["secs"]), float(m["cpu_s"]), float(m["user_s"]),
                  s1[0] - s0[0], float(m["bytes"]), int(m["errors"]), seen_note(s0, s1))


def bench_client(tools, nginx, workdir, version, mode, conns, seconds):
    server = type("Server", (), {})()
    server.port = nginx.ports[(version, kind_of(version, mode))]
    server.snapshot = nginx.snapshot
    extra = ["--tls", version, "--server-name", "localhost", "--http", "11",
             "--keepalive", "1" if mode == "keep-alive" else "0", "--requests-per-ka", "100000"]
    r = rb.drive_run(tools, server, workdir, conns, max(2, int(round(seconds))), mode == "keep-alive", extra=extra,
                     note=seen_note)
    return rb.row(CLIENT, conns, r["ops"], r["secs"], r["cpu_s"], r["user_s"], r["server_cpu_s"], r["bytes"],
                  r["bad"], "validation on; " + r["server_note"])


def bench_s_time(nginx, version, mode, conns, seconds):
    secs = max(1, int(round(seconds)))
    cmd = ["openssl", "s_time", "-connect", "127.0.0.1:%d" % nginx.ports[(version, kind_of(version, mode))],
           "-www", PATH, "-new" if mode == "full" else "-reuse", "-time", str(secs),
           "-tls1_3" if version == "1.3" else "-tls1_2"]
    s0 = nginx.snapshot()
    files = [tempfile.TemporaryFile() for _ in range(conns)]
    procs = [subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL) for f in files]
    outs = []
    cpu = user = 0.0
    t0 = time.monotonic()
    walls = []
    for p, f in zip(procs, files):
        _pid, status, ru = os.wait4(p.pid, 0)
        walls.append(time.monotonic() - t0)
        cpu += ru.ru_utime + ru.ru_stime
        user += ru.ru_utime
        f.seek(0)
        outs.append(f.read().decode("latin-1"))
    s1 = nginx.snapshot()
    ops = 0
    for text in outs:
        # -reuse prints two blocks (new, then reused): the last one is the mode's.
        found = re.findall(r"(\d+) connections in [\d.]+s; [\d.]+ connections/user sec", text)
        if not found:
            raise rb.BenchError("s_time printed no figures:\n%s" % text[-600:])
        ops += int(found[-1])
    return rb.row("s_time %s" % ("-new" if mode == "full" else "-reuse"), conns, ops, max(walls), cpu, user,
                  s1[0] - s0[0], None, 0, "%d processes, Debian's openssl; %s" % (conns, seen_note(s0, s1)))


def steps_for(tools, nginx, workdir, version, mode, conns, seconds):
    secs = max(1, int(round(seconds)))
    target = url(nginx, version, kind_of(version, mode))
    close = mode != "keep-alive"
    steps = [
        ("client", lambda rep: bench_client(tools, nginx, os.path.join(workdir, "c-%s-%s-%d" % (version, mode, rep)),
                                            version, mode, conns, seconds)),
        ("bare", lambda rep: bench_bare(tools, nginx, version, mode, conns, seconds)),
    ]
    wrk, h2load, ab = shutil.which("wrk"), shutil.which("h2load"), shutil.which("ab")
    if wrk:
        cmd = [wrk, "-t", str(conns), "-c", str(conns), "-d", "%ds" % secs] + \
              (["-H", "Connection: close"] if close else []) + [target]
        steps.append(("wrk", lambda rep, cmd=cmd: measured_row("wrk" + (" (Connection: close)" if close else ""), cmd, secs,
                                                     nginx, parse_wrk, conns)))
    if h2load:
        # With "Connection: close" h2load reconnects only in its count mode
        # (-D then never ends): a count near the interval's worth.
        amount = ["-n", str(int((500 if mode == "resumed" else 250) * secs * conns / 4))] if close else \
            ["-D", str(secs)]
        cmd = [h2load, "--h1", "-c", str(conns), "-t", str(conns)] + amount + \
              (["-H", "Connection: close"] if close else []) + [target]
        steps.append(("h2load", lambda rep, cmd=cmd: measured_row("h2load --h1" + (" (Connection: close)" if close else ""),
                                                        cmd, secs, nginx, parse_h2load, conns)))
    if ab and mode != "resumed":
        # ab never resumes a session: without -k every connection is full.
        cmd = [ab, "-c", str(conns), "-t", str(secs), "-n", "100000000", "-f", "TLS" + version] + \
              (["-k"] if not close else []) + [target]
        steps.append(("ab", lambda rep, cmd=cmd: measured_row("ab" + (" -k" if not close else ""), cmd, secs, nginx,
                                                    parse_ab, conns)))
    if mode != "keep-alive" and shutil.which("openssl"):
        steps.append(("s_time", lambda rep: bench_s_time(nginx, version, mode, conns, seconds)))
    return steps


ORDER = [CLIENT, "bare loop"]


def run_mode(tools, nginx, workdir, version, mode, args):
    steps = steps_for(tools, nginx, workdir, version, mode, args.conns, args.seconds)
    by_rep = []
    for rep in range(args.repeat):
        shift = rep % len(steps)
        rows = []
        for i in range(len(steps)):
            name, step = steps[(i + shift) % len(steps)]
            try:
                rows.append(step(rep))
            except rb.BenchError as e:
                rb.log("  %s failed: %s" % (name, e))
                continue
            rb.log("  TLS %s %s, %s: %.0f req/s, %.1f us/req" % (version, mode, rows[-1]["name"],
                                                             rows[-1]["ops_per_s"], rows[-1]["cpu_us"]))
        rows.sort(key=lambda r: ORDER.index(r["name"]) if r["name"] in ORDER else len(ORDER))
        by_rep.append(rows)
    return by_rep


def medians(by_rep):
    med = []
    names = []
    for rows in by_rep:
        for r in rows:
            if r["name"] not in names:
                names.append(r["name"])
    for name in names:
        same = [r for rows in by_rep for r in rows if r["name"] == name]
        m = dict(same[0])
        for k in ("ops_per_s", "cpu_us", "user_us", "srv_us", "bytes_per_op", "secs"):
            m[k] = rb.median([x[k] for x in same])
        m["ops"] = int(rb.median([x["ops"] for x in same]))
        m["errors"] = sum(x["errors"] for x in same)
        m["note"] = "median of %d; %s" % (len(same), same[-1]["note"])
        med.append(m)
    return med


def print_client_ratios(title, by_rep):
    print()
    print("Ratios, client / other row of the same repetition, median over the repetitions (%s): "
          "throughput >= 1 the client is faster, CPU <= 1 the client is cheaper." % title)
    print()
    print("| reference | throughput ratio | CPU/req ratio | per repetition (thr/CPU) |")
    print("|---|---:|---:|---|")
    names = [r["name"] for r in by_rep[0] if r["name"] != CLIENT]
    for ref in names:
        thr, cpu = [], []
        for rows in by_rep:
            rc = next((r for r in rows if r["name"] == CLIENT), None)
            rr = next((r for r in rows if r["name"] == ref), None)
            if rc and rr:
                thr.append(rb.ratio(rc["ops_per_s"], rr["ops_per_s"]))
                cpu.append(rb.ratio(rc["cpu_us"], rr["cpu_us"]))
        per = ", ".join("%s/%s" % (rb.fmt(a, ".2f"), rb.fmt(b, ".2f")) for a, b in zip(thr, cpu))
        print("| %s | %s | %s | %s |" % (ref, rb.fmt(rb.median(thr), ".3f"), rb.fmt(rb.median(cpu), ".3f"), per))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(rb.ROOT, "build"))
    ap.add_argument("--smoke", action="store_true", help="every row once for a second")
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--nginx-workers", type=int, default=4)
    ap.add_argument("--versions", default=",".join(VERSIONS))
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    if args.smoke:
        args.seconds, args.repeat = 1.0, 1
    rb.raise_fd_limit()
    tools = rb.Tools(args.build)
    if not tools.drive:
        raise rb.BenchError("kestrane-drive is not built")
    workdir = tempfile.mkdtemp(prefix="kestrane-tls-bench-")
    nginx = Nginx(tools, workdir, args.nginx_workers)
    print("# TLS benchmark against nginx (%s)" % subprocess.run([nginx.program, "-v"], capture_output=True,
                                                               text=True).stderr.strip())
    print()
    print(rb.machine_text())
    print("%d connections, %g s per row, %d repetition(s), nginx %d workers, file %s (%d bytes)"
          % (args.conns, args.seconds, args.repeat, args.nginx_workers, PATH, SIZE))
    try:
        for version in args.versions.split(","):
            for mode in args.modes.split(","):
                by_rep = run_mode(tools, nginx, workdir, version, mode, args)
                rows = medians(by_rep) if len(by_rep) > 1 else by_rep[0]
                title = "TLS %s, %s" % (version, mode)
                rb.print_rows("%s (medians of %d)" % (title, len(by_rep)), rows)
                print_client_ratios(title, by_rep)
    finally:
        nginx.stop()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            rb.log("work directory kept: %s" % workdir)


if __name__ == "__main__":
    try:
        main()
    except rb.BenchError as e:
        rb.log("run_tls_bench: %s" % e)
        sys.exit(1)
