#!/usr/bin/python3
"""Path benchmark: the engine's data path side by side with the alternatives, in one run.

Runs as root in two network namespaces of its own, joined by a veth pair (192.0.2.1 on the
client's side, 192.0.2.2 on the gateway's). The gateway's namespace holds a byte source
(flow_tool serve, port 8080), one HAProxy (a TLS front that hands the engine's flows to a
PROXY-protocol front, and a TLS front for direct clients, both to the byte source), the far end
of a socat TLS relay and the far end of a wireguard-go tunnel (203.0.113.1 <-> 203.0.113.2).
The client's namespace holds the clients, the engine's data plane (dataplane_lab: adapter,
converter, listener, TLS relay and UDP relay of the engine, with a stand-in bridge that answers
at once: the token is cached, no knock is needed) and the near ends. The paths:

  (a) direct TLS   a warm client (trust store loaded once, one TLS context) to HAProxy's TLS front
  (b) engine       plain TCP to 198.51.100.10, routed into the adapter, relayed over TLS with the
                   PROXY header to HAProxy; UDP to 198.51.100.9 through the UDP relay
  (c) wireguard-go plain TCP over wireguard-go between the two namespaces
  (d) socat TLS    plain TCP to a local socat, TLS to a second socat, plain TCP to the source
                   (two hops, 64 KiB buffers)

Figures: one TCP flow and eight parallel flows (MB/s, Gbit/s), flow set-up to the first byte
(p50, p99), UDP datagrams/s of 512 bytes (engine vs direct) towards the gateway and back (the
gateway's replies: flow_tool udpreply, valid UDP relay replies through the engine, plain
datagrams on the direct path, counted by an application socket), resident memory of idle relayed
flows, the engine's CPU per flow set-up, and a perf profile of the engine during one flow. It
prints a table with ratios against (a) and the issue's targets, and writes a PNG plot.
Figures are reported, never asserted.
"""
import argparse
import base64
import json
import os
import pathlib
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("MARO_BUILD_DIR", ROOT / "build" / "dev"))
BENCH_BUILD = pathlib.Path(os.environ.get("MARO_BENCH_DIR", ROOT / "build" / "bench"))
LAB = BUILD / "tests" / "tools" / "dataplane_lab"
FLOW_TOOL = BENCH_BUILD / "bench" / "flow_tool"

CLIENT_IP, GATEWAY_IP = "192.0.2.1", "192.0.2.2"
WG_CLIENT_IP, WG_GATEWAY_IP = "203.0.113.1", "203.0.113.2"
APP_IP, UDP_APP_IP = "198.51.100.10", "198.51.100.9"
SOURCE_PORT, ENGINE_TLS_PORT, PROXY_PORT, DIRECT_TLS_PORT = 8080, 8443, 8444, 9443
SOCAT_NEAR_PORT, SOCAT_FAR_PORT, WG_PORT, UDP_SINK_PORT, UDP_APP_PORT = 7000, 7443, 51820, 9999, 5353
CONTROL_PORT = 5001

SESSION = "00112233445566778899aabbccddeeff"
APP_TOKEN = "0123456789abcdef0123456789abcdef"  # 32 characters: the UDP datagrams' AES-256 key
USER, USER_TOKEN, DEVICE = "bench-user", "bench-user-token", "bench-device"

HAPROXY_PROCESSES = 3
UDP_OFFERED = (10000, 25000, 50000, 100000, 200000)  # datagrams/s offered before the unpaced run
PATHS = (("a", "direct TLS"), ("b", "engine"), ("c", "wireguard-go"), ("d", "socat TLS"))

HAPROXY_CONFIG = """global
  maxconn {maxconn}
defaults
  mode tcp
  maxconn {maxconn}
  timeout connect 5s
  timeout client 600s
  timeout server 600s
frontend engine_tls
  bind {gw}:{engine_tls} ssl crt {pem} tls-ticket-keys {tickets}
  default_backend to_proxy_front
backend to_proxy_front
  server p 127.0.0.1:{proxy}
frontend engine_proxy
  bind 127.0.0.1:{proxy} accept-proxy
  default_backend source
frontend direct_tls
  bind {gw}:{direct_tls} ssl crt {pem} tls-ticket-keys {tickets}
  default_backend source
backend source
  server s 127.0.0.1:{source}
"""

STARTED = time.monotonic()


def say(text):
    elapsed = int(time.monotonic() - STARTED)
    print(f"[{elapsed // 60:02d}:{elapsed % 60:02d}] {text}", flush=True)


class Netns:
    def __init__(self, name):
        self.name = name
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.run(["ip", "link", "set", "lo", "up"])

    def cmd(self, args):
        return ["ip", "netns", "exec", self.name, *map(str, args)]

    def run(self, args, timeout=60, check=True):
        return subprocess.run(self.cmd(args), check=check, timeout=timeout, capture_output=True,
                              text=True)

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


class Processes:
    """Every long-lived process of the run, ended in reverse order however the run ends."""

    def __init__(self):
        self.procs = []

    def start(self, ns, args, name, out_dir, **kwargs):
        out = open(out_dir / f"{name}.out", "w")
        proc = subprocess.Popen(ns.cmd(args), stdout=kwargs.pop("stdout", out), stderr=out,
                                **kwargs)
        proc.bench_name = name
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(self.procs):
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


def wait_for(predicate, what, seconds=10.0, proc=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: {proc.bench_name} ended with {proc.returncode}")
        time.sleep(0.05)
    raise RuntimeError(f"{what}: not within {seconds:.0f} s")


def tool_json(ns, args, timeout):
    """Runs flow_tool in a namespace and returns its JSON figure."""
    result = ns.run([FLOW_TOOL, *args, "--deadline", int(timeout)], timeout=timeout + 10,
                    check=False)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(f"flow_tool {' '.join(map(str, args))} gave nothing "
                           f"(status {result.returncode}): {result.stderr.strip()}")
    return json.loads(lines[-1])


def make_pki(directory):
    def run(command):
        subprocess.run(command, shell=True, check=True, cwd=directory, capture_output=True)
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem")
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=gateway -keyout gw.key -out gw.csr")
    run(f"printf 'subjectAltName=IP:{GATEWAY_IP}\\n' > gw.ext")
    run("openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile gw.ext -out gw.pem")
    pem = directory / "gw-full.pem"
    pem.write_text((directory / "gw.pem").read_text() + (directory / "gw.key").read_text())
    pem.chmod(0o600)


def wg_keypair():
    """A WireGuard key pair as (private, public) hex, from wg when installed."""
    if shutil.which("wg"):
        private = subprocess.run(["wg", "genkey"], check=True, capture_output=True,
                                 text=True).stdout.strip()
        public = subprocess.run(["wg", "pubkey"], input=private, check=True, capture_output=True,
                                text=True).stdout.strip()
        return base64.b64decode(private).hex(), base64.b64decode(public).hex()
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    private = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    public = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    return private.hex(), public.hex()


def wg_configure(interface, lines):
    """Configures a wireguard-go interface through its control socket."""
    path = f"/var/run/wireguard/{interface}.sock"
    wait_for(lambda: os.path.exists(path), f"wireguard-go's socket {path}")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(("set=1\n" + "".join(f"{line}\n" for line in lines) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    if b"errno=0" not in answer:
        raise RuntimeError(f"wireguard-go {interface} refused its settings: {answer!r}")


def process_cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_bytes(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        tag = os.getpid()
        self.tag = tag
        self.client = self.gateway = None
        self.procs = Processes()
        self.veth = (f"vb{tag}c", f"vb{tag}g")
        self.wg = (f"wgb{tag}c", f"wgb{tag}g")
        self.engine = None
        self.results = {}

    def close(self):
        self.procs.stop_all()
        for ns in (self.client, self.gateway):
            if ns:
                ns.delete()

    # The lab: addresses, gateway, engine, socat, wireguard-go.
    def start(self):
        self.client = Netns(f"mb{self.tag}c")
        self.gateway = Netns(f"mb{self.tag}g")
        tmp, client, gateway = self.tmp, self.client, self.gateway
        subprocess.run(["ip", "link", "add", self.veth[0], "netns", client.name, "type", "veth",
                        "peer", "name", self.veth[1], "netns", gateway.name], check=True)
        for ns, dev, ip in ((client, self.veth[0], CLIENT_IP), (gateway, self.veth[1], GATEWAY_IP)):
            ns.run(["ip", "addr", "add", f"{ip}/24", "dev", dev])
            ns.run(["ip", "link", "set", dev, "up"])
        make_pki(tmp)

        source = self.procs.start(gateway, [FLOW_TOOL, "serve", SOURCE_PORT, "--deadline",
                                            self.args.lifetime], "source", tmp,
                                  stdout=subprocess.PIPE, text=True)
        if '"ready"' not in source.stdout.readline():
            raise RuntimeError("the byte source did not start")
        (tmp / "haproxy.cfg").write_text(HAPROXY_CONFIG.format(
            gw=GATEWAY_IP, engine_tls=ENGINE_TLS_PORT, proxy=PROXY_PORT, direct_tls=DIRECT_TLS_PORT,
            source=SOURCE_PORT, pem=tmp / "gw-full.pem", maxconn=(self.args.fd_limit - 200) // 2,
            tickets=tmp / "tickets.key"))
        # One set of session ticket keys for every HAProxy process, so that a client's ticket
        # resumes its session whichever process takes the next flow.
        tickets = tmp / "tickets.key"
        tickets.write_text("".join(base64.b64encode(os.urandom(48)).decode() + "\n"
                                   for _ in range(3)))
        tickets.chmod(0o600)
        # The engine's flows cross HAProxy twice (TLS front, then the PROXY front): four
        # descriptors each. Processes sharing the ports (SO_REUSEPORT) keep each one under its
        # descriptor limit when thousands of flows are held open.
        for n in range(HAPROXY_PROCESSES):
            haproxy = self.procs.start(gateway, ["haproxy", "-db", "-f", tmp / "haproxy.cfg"],
                                       f"haproxy{n}", tmp)
        wait_for(lambda: f":{DIRECT_TLS_PORT} " in gateway.run(["ss", "-ltnH"]).stdout,
                 "HAProxy listening", proc=haproxy)

        self.engine = self.procs.start(client, [
            LAB, "--control-port", CONTROL_PORT, "--log", tmp / "engine.log", "--log-level", "info",
            "--registry", tmp, "--gateway", f"{GATEWAY_IP}:{ENGINE_TLS_PORT}",
            "--ca-file", tmp / "ca.pem", "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
            "--user-name", USER, "--device-id", DEVICE,
            "--udp-gateway", f"{GATEWAY_IP}:{UDP_SINK_PORT}", "--session", SESSION,
            *self.args.lab_args.split()], "engine", tmp)
        wait_for(lambda: client.run(["ip", "link", "show", "QVTUN"], check=False).returncode == 0,
                 "the engine's adapter", proc=self.engine)
        # The adapter's own address is the engine's (the listeners admit flows from it); the
        # protected range is a documentation range routed into the adapter.
        for args in (["ip", "addr", "add", "13.0.0.1/24", "dev", "QVTUN"],
                     ["ip", "route", "add", "198.51.100.0/24", "dev", "QVTUN"]):
            client.run(args)

        buf = "-b65536"
        self.procs.start(gateway, ["socat", buf, f"OPENSSL-LISTEN:{SOCAT_FAR_PORT},bind={GATEWAY_IP},"
                                   f"reuseaddr,fork,cert={tmp / 'gw-full.pem'},verify=0",
                                   f"TCP:127.0.0.1:{SOURCE_PORT},nodelay"], "socat-far", tmp)
        self.procs.start(client, ["socat", buf, f"TCP-LISTEN:{SOCAT_NEAR_PORT},bind=127.0.0.1,"
                                  "reuseaddr,fork,nodelay",
                                  f"OPENSSL:{GATEWAY_IP}:{SOCAT_FAR_PORT},cafile={tmp / 'ca.pem'},"
                                  "verify=1,nodelay"], "socat-near", tmp)

        keys = {"c": wg_keypair(), "g": wg_keypair()}
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        for ns, iface in ((client, self.wg[0]), (gateway, self.wg[1])):
            self.procs.start(ns, ["wireguard-go", "-f", iface], f"wireguard-go-{iface}", tmp, env=env)
        for ns, iface, me, peer, peer_ip, my_ip in (
                (client, self.wg[0], "c", "g", GATEWAY_IP, WG_CLIENT_IP),
                (gateway, self.wg[1], "g", "c", CLIENT_IP, WG_GATEWAY_IP)):
            wg_configure(iface, [f"private_key={keys[me][0]}", f"listen_port={WG_PORT}",
                                 f"public_key={keys[peer][1]}", f"endpoint={peer_ip}:{WG_PORT}",
                                 f"allowed_ip={WG_GATEWAY_IP if me == 'c' else WG_CLIENT_IP}/32"])
            ns.run(["ip", "addr", "add", f"{my_ip}/24", "dev", iface])
            ns.run(["ip", "link", "set", iface, "up"])
        for port, what in ((SOCAT_NEAR_PORT, "socat"),):
            wait_for(lambda: f":{port} " in client.run(["ss", "-ltnH"]).stdout, f"{what} listening")
        # Every path answers before anything is measured.
        for key, name in PATHS:
            fig = tool_json(client, ["setup", *self.target(key), 1], 30)
            if fig["failed"]:
                raise RuntimeError(f"no flow gets through ({key}) {name}")

    def target(self, key):
        if key == "a":
            return [GATEWAY_IP, DIRECT_TLS_PORT, "--tls", self.tmp / "ca.pem"]
        if key == "b":
            return [APP_IP, SOURCE_PORT]
        if key == "c":
            return [WG_GATEWAY_IP, SOURCE_PORT]
        return ["127.0.0.1", SOCAT_NEAR_PORT]

    # The figures.
    def throughput(self):
        mib, runs = self.args.mib, self.args.runs
        for flows in (1, 8):
            for key, name in PATHS:
                rates = []
                for _ in range(runs):
                    fig = tool_json(self.client, ["get", *self.target(key), mib << 20, flows],
                                    self.args.flow_timeout)
                    rates.append(fig["bytes"] / fig["seconds"] / 1e6 if fig["seconds"] else 0.0)
                    if fig["failed"]:
                        say(f"  {name}: {fig['failed']} of {flows} flows did not finish")
                self.results[f"tput{flows}", key] = max(rates)
                say(f"  {flows} flow{'s' if flows > 1 else ''}, {name}: best {max(rates):.1f} MB/s "
                    f"of {runs} runs ({', '.join(f'{r:.0f}' for r in rates)})")

    def setup_latency(self):
        count = self.args.setups
        for key, name in PATHS:
            cpu_before = process_cpu_seconds(self.engine.pid)
            fig = tool_json(self.client, ["setup", *self.target(key), count, "--seconds",
                                          self.args.setup_seconds], self.args.setup_seconds + 60)
            cpu = process_cpu_seconds(self.engine.pid) - cpu_before
            lat = sorted(fig["latency_us"])
            if not lat:
                say(f"  {name}: no flow was set up ({fig['failed']} failed)")
                continue
            self.results["p50", key] = statistics.median(lat) / 1e3
            self.results["p99", key] = lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1e3
            if key == "b":
                self.results["cpu_per_setup"] = cpu / len(lat) * 1e3
                self.results["cpu_setups"] = len(lat)
            say(f"  {name}: {len(lat)} set-ups, p50 {self.results['p50', key]:.2f} ms, "
                f"p99 {self.results['p99', key]:.2f} ms, {fig['failed']} failed")
        fig = tool_json(self.client, ["setup", *self.target("a"), count, "--resume", "--seconds",
                                      self.args.setup_seconds], self.args.setup_seconds + 60)
        lat = sorted(fig["latency_us"])
        if lat:
            self.results["p50_resumed"] = statistics.median(lat) / 1e3
            self.results["p99_resumed"] = lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1e3
            self.results["resumed"] = (fig["resumed"], len(lat))
            say(f"  direct TLS, resuming sessions: p50 {self.results['p50_resumed']:.2f} ms, "
                f"{fig['resumed']} of {len(lat)} resumed")

    def climb(self, key, unit, step):
        """Offers UDP_OFFERED datagrams/s in turn, then unpaced, until a step loses more than
        half (higher offers only lose more): the best step as (got, sent, offered)."""
        seconds = self.args.udp_seconds
        best = None
        climbing = True
        for pps in (*UDP_OFFERED, 0):
            if pps and not climbing:
                continue
            count = pps * seconds if pps else self.args.datagrams
            got, sent = step(pps, count)
            offered = f"{pps}/s" if pps else f"unpaced ({sent.get('rate', 0):.0f}/s)"
            say(f"  {'direct' if key == 'a' else 'engine'}, offered {offered}: "
                f"{got['rate']:.0f} {unit}, {got['count']} of {sent.get('sent', 0)} arrived")
            if best is None or got["rate"] > best[0]["rate"]:
                best = (got, sent, offered)
            if pps and got["count"] < 0.5 * sent.get("sent", 0):
                climbing = False
        return best

    def udp_step(self, host, port, pps, count):
        sink = subprocess.Popen(self.gateway.cmd([FLOW_TOOL, "udpsink", UDP_SINK_PORT,
                                                  "--deadline", 90]),
                                stdout=subprocess.PIPE, text=True)
        try:
            if '"ready"' not in sink.stdout.readline():
                raise RuntimeError("the UDP sink did not start")
            args = ["udpsend", host, port, count, 512] + (["--pps", pps] if pps else [])
            sent = tool_json(self.client, args, 60)
            got = json.loads(sink.stdout.readline())
            sink.wait(60)
        finally:
            if sink.poll() is None:
                sink.kill()
                sink.wait()
        return got, sent

    def udp(self):
        """Offered rates in steps, then unpaced; the figure is the best rate at the gateway."""
        for key, host, port in (("a", GATEWAY_IP, UDP_SINK_PORT), ("b", UDP_APP_IP, UDP_APP_PORT)):
            best = self.climb(key, "datagrams/s at the gateway",
                              lambda pps, count: self.udp_step(host, port, pps, count))
            self.results["udp", key] = best[0]["rate"]
            self.results["udp_count", key] = (best[0]["count"], best[1]["sent"], best[2])

    def udp_reply_step(self, key, pps, count, perf_data=None):
        args = ["udpreply", UDP_SINK_PORT, count, 512, "--deadline", 90]
        args += (["--pps", pps] if pps else []) + (["--token", APP_TOKEN] if key == "b" else [])
        gateway = subprocess.Popen(self.gateway.cmd([FLOW_TOOL, *args]), stdout=subprocess.PIPE,
                                   text=True)
        perf = None
        try:
            if '"ready"' not in gateway.stdout.readline():
                raise RuntimeError("the replying gateway did not start")
            if perf_data and shutil.which("perf"):
                perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p",
                                         str(self.engine.pid), "-o", str(perf_data), "--", "sleep",
                                         str(self.args.perf_seconds)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.3)
            host, port = (GATEWAY_IP, UDP_SINK_PORT) if key == "a" else (UDP_APP_IP, UDP_APP_PORT)
            got = tool_json(self.client, ["udprecv", host, port], 60)
            sent = json.loads(gateway.stdout.readline() or "{}")
            gateway.wait(60)
            if perf:
                perf.wait(self.args.perf_seconds + 30)
        finally:
            for proc in (gateway, perf):
                if proc and proc.poll() is None:
                    proc.kill()
                    proc.wait()
        return got, sent

    def udp_reply(self):
        """The gateway's replies: offered in steps, then unpaced; the figure is the best rate at
        the application."""
        for key in ("a", "b"):
            best = self.climb(key, "replies/s at the application",
                              lambda pps, count, key=key: self.udp_reply_step(
                                  key, pps, count,
                                  self.tmp / "perf-udpreply.data" if key == "b" and not pps
                                  else None))
            self.results["udpr", key] = best[0]["rate"]
            self.results["udpr_count", key] = (best[0]["count"], best[1].get("sent", 0), best[2])
        data = self.tmp / "perf-udpreply.data"
        if data.exists():
            report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                                     "-F", "overhead,sym,dso"],
                                    capture_output=True, text=True, timeout=120)
            (self.tmp / "perf-udpreply.txt").write_text(report.stdout)

    def profile(self):
        if not shutil.which("perf"):
            say("  perf is not installed; no profile")
            return
        data = self.tmp / "perf.data"
        perf = subprocess.Popen(["perf", "record", "-F", "999", "-p", str(self.engine.pid), "-o",
                                 str(data), "--", "sleep", str(self.args.perf_seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        try:
            tool_json(self.client, ["get", *self.target("b"), 16 << 30, 1],
                      self.args.perf_seconds)
        except RuntimeError:
            pass  # the deadline ends the download; the profile is what counts
        try:
            perf.wait(self.args.perf_seconds + 30)
        except subprocess.TimeoutExpired:
            perf.kill()
            perf.wait()
        report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                                 "-F", "overhead,sym,dso", "-t", "|"],
                                capture_output=True, text=True, timeout=120)
        (self.tmp / "perf.txt").write_text(report.stdout)
        if perf.returncode != 0 or report.returncode != 0:
            say(f"  perf gave no profile: {(perf.stderr.read() if perf.stderr else '')[-300:]}"
                f"{report.stderr[-300:]}")
        rows = []
        for line in report.stdout.splitlines():
            parts = [p.strip() for p in line.split("|")]
            if line.startswith("#") or len(parts) < 3 or not parts[0].endswith("%"):
                continue
            kind, _, symbol = parts[1].partition(" ")
            rows.append((parts[0], kind, symbol.strip(), parts[2]))
        own = [row for row in rows if row[3] == LAB.name]
        self.results["profile"] = rows[:5]
        self.results["profile_own"] = own[:5]
        for title, picked in (("top five", rows[:5]), ("top five in the engine's own code", own[:5])):
            say(f"  {title}:")
            for pct, kind, symbol, dso in picked:
                say(f"  {pct:>7} {kind} {symbol[:90]}  ({dso})")

    def idle_flows(self):
        count = self.args.idle_flows
        pid = self.engine.pid
        before, fds_before = resident_bytes(pid), open_descriptors(pid)
        holder = subprocess.Popen(self.client.cmd([FLOW_TOOL, "idle", *self.target("b"), count,
                                                   "--deadline", self.args.idle_timeout]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = holder.stdout.readline()
            fig = json.loads(line) if line.startswith("{") else {"open": 0, "seconds": 0}
            time.sleep(2)  # let the last flows settle
            during, fds_during = resident_bytes(pid), open_descriptors(pid)
        finally:
            holder.stdin.close()
            try:
                holder.wait(60)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
        opened = fig["open"]
        time.sleep(3)
        after = resident_bytes(pid)
        self.results["idle"] = {"count": count, "open": opened, "before": before, "during": during,
                                "after": after, "fds": fds_during - fds_before,
                                "seconds": fig["seconds"]}
        per_flow = (during - before) / opened if opened else 0
        say(f"  {opened} of {count} flows open in {fig['seconds']:.1f} s: resident "
            f"{before / 2**20:.0f} -> {during / 2**20:.0f} MiB ({per_flow / 1024:.1f} KiB per flow, "
            f"{(fds_during - fds_before) / max(opened, 1):.1f} descriptors per flow); "
            f"{after / 2**20:.0f} MiB 3 s after they closed")


def fmt(value, form):
    return "-" if value is None else format(value, form)


def ratio(value, base):
    return f"{value / base:.2f}" if value is not None and base else "-"


def table(bench):
    r, args = bench.results, bench.args
    rows = []

    def path_row(label, key, scale=1.0, form=".1f", target="", met=None):
        values = [r.get((key, p)) for p, _ in PATHS]
        values = [v * scale if v is not None else None for v in values]
        a = values[0]
        rows.append([label, *[fmt(v, form) for v in values],
                     *[ratio(v, a) for v in values[1:]], target,
                     "-" if met is None else ("yes" if met else "NO")])
        return values

    def get(key, path):
        return r.get((key, path))

    for flows in (1, 8):
        key = f"tput{flows}"
        a, b, c = get(key, "a"), get(key, "b"), get(key, "c")
        name = "1 TCP flow" if flows == 1 else "8 parallel TCP flows"
        path_row(f"{name} (MB/s)", key, target=">=0.6x a, >=5x c",
                 met=(b / a >= 0.6 and b >= 5 * c) if a and b and c else None)
        path_row(f"{name} (Gbit/s)", key, 8 / 1e3, ".2f", ">=2 Gbit/s",
                 met=(b * 8 / 1e3 >= 2.0) if b else None)
    a50, b50 = get("p50", "a"), get("p50", "b")
    path_row("set-up to first byte p50 (ms)", "p50", form=".2f", target="b <= a + 1 ms",
             met=(b50 - a50 <= 1.0) if a50 is not None and b50 is not None else None)
    path_row("set-up to first byte p99 (ms)", "p99", form=".2f", target="reported")
    ua, ub = get("udp", "a"), get("udp", "b")
    path_row("UDP datagrams/s, 512 bytes", "udp", form=".0f", target=">=100,000/s, >=0.8x a",
             met=(ub >= 100000 and ub / ua >= 0.8) if ua and ub else None)
    path_row("UDP replies/s, 512 bytes", "udpr", form=".0f", target="reported")

    lines = []
    heads = ["figure", "(a) direct", "(b) engine", "(c) wg-go", "(d) socat", "b/a", "c/a", "d/a",
             "target (engine)", "met"]
    widths = [max(len(str(x[i])) for x in [heads, *rows]) for i in range(len(heads))]
    for row in [heads, *rows]:
        lines.append("  ".join(str(cell).ljust(w) if i in (0, 8) else str(cell).rjust(w)
                               for i, (cell, w) in enumerate(zip(row, widths))))
    lines.append("")
    if "p50_resumed" in r:
        resumed, total = r["resumed"]
        lines.append(f"direct TLS resuming its session: set-up p50 {r['p50_resumed']:.2f} ms, p99 "
                     f"{r['p99_resumed']:.2f} ms ({resumed} of {total} resumed); (a) above makes a "
                     "full handshake each time")
    if "udp_count" in [k[0] for k in r if isinstance(k, tuple)]:
        for key, name in (("a", "direct"), ("b", "engine")):
            if ("udp_count", key) in r:
                got, sent, offered = r["udp_count", key]
                lines.append(f"UDP {name}: best at {offered} offered, {got} of {sent} datagrams "
                             f"arrived ({100 * got / sent if sent else 0:.1f} %)")
    for key, name in (("a", "direct"), ("b", "engine")):
        if ("udpr_count", key) in r:
            got, sent, offered = r["udpr_count", key]
            lines.append(f"UDP replies {name}: best at {offered} offered, {got} of {sent} "
                         f"arrived ({100 * got / sent if sent else 0:.1f} %)")
    if "cpu_per_setup" in r:
        cpu = r["cpu_per_setup"]
        lines.append(f"engine CPU per flow set-up: {cpu:.3f} ms over a burst of "
                     f"{r['cpu_setups']} sequential set-ups (target <= 0.3 ms: {'yes' if cpu <= 0.3 else 'NO'})")
    if "idle" in r:
        idle = r["idle"]
        opened = idle["open"]
        per_flow = (idle["during"] - idle["before"]) / opened if opened else 0
        projected = idle["before"] + per_flow * 10000
        scaled = "" if idle["count"] == 10000 else (
            f" [scaled down: {idle['count']} flows, not 10,000; the 10,000 figure is projected "
            "linearly]")
        lines.append(f"idle relayed flows: {opened} of {idle['count']} open, engine resident "
                     f"{idle['during'] / 2**20:.0f} MiB ({idle['before'] / 2**20:.0f} MiB before), "
                     f"{per_flow / 1024:.1f} KiB and {idle['fds'] / max(opened, 1):.1f} descriptors "
                     f"per flow; at 10,000 flows {projected / 1e6:.0f} MB (target < 500 MB: "
                     f"{'yes' if opened and projected < 500e6 else 'NO'}){scaled}; "
                     f"{idle['after'] / 2**20:.0f} MiB 3 s after they closed")
    if args.converter_json:
        lines.extend(converter_lines(args.converter_json))
    for key, title in (("profile", "engine profile during one flow (perf, top five)"),
                       ("profile_own", "the same profile, top five in the engine's own code")):
        if r.get(key):
            lines.append(f"{title}:")
            for pct, kind, symbol, dso in r[key]:
                lines.append(f"  {pct:>7} {kind} {symbol[:110]}  ({dso})")
    return "\n".join(lines)


def converter_lines(path):
    """The converter microbenchmarks' figures (Google Benchmark JSON) against their target."""
    try:
        runs = [b for b in json.loads(pathlib.Path(path).read_text())["benchmarks"]
                if b.get("run_type") == "iteration"]
    except (OSError, ValueError, KeyError) as error:
        return [f"converter microbenchmarks: no figures ({error})"]
    lines = ["converter microbenchmarks (Release build; target <= 100 ns and 0 allocations per TCP "
             "packet):"]
    for b in runs:
        if b["name"].startswith("Memcpy/"):
            continue
        ns = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}.get(b["time_unit"], 1)
        allocs = b.get("allocs/pkt", 0)
        # The loop's own start (its UDP buffer pool) allocates once per run, not per packet.
        met = ns <= 100 and allocs < 1e-3
        lines.append(f"  {b['name']:<32} {ns:8.1f} ns/pkt {allocs:8.4f} allocs/pkt  "
                     f"{'yes' if met else 'NO'}")
    return lines


def plot(bench, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    r = bench.results
    names = [f"({k}) {n}" for k, n in PATHS]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
    width = 0.38
    xs = range(len(PATHS))
    for offset, key, label in ((-width / 2, "tput1", "1 flow"), (width / 2, "tput8", "8 flows")):
        values = [(r.get((key, k)) or 0) * 8 / 1e3 for k, _ in PATHS]
        bars = left.bar([x + offset for x in xs], values, width, label=label)
        left.bar_label(bars, fmt="%.2f", fontsize=8)
    left.axhline(2.0, color="grey", linestyle="--", linewidth=1, label="engine target 2 Gbit/s")
    left.set_xticks(list(xs), names, fontsize=9)
    left.set_ylabel("Gbit/s")
    left.set_title("TCP throughput")
    left.legend(fontsize=8)
    measured = False
    for offset, key, label in ((-width / 2, "p50", "p50"), (width / 2, "p99", "p99")):
        values = [r.get((key, k)) or 0 for k, _ in PATHS]
        measured = measured or any(v > 0 for v in values)
        bars = right.bar([x + offset for x in xs], values, width, label=label)
        right.bar_label(bars, fmt="%.2f", fontsize=8)
    # A log scale needs a value to scale (a run without set-ups has none).
    if measured:
        right.set_yscale("log")
    right.set_xticks(list(xs), names, fontsize=9)
    right.set_ylabel("ms (log scale)" if measured else "ms (not measured in this run)")
    right.set_title("Flow set-up to the first byte")
    right.legend(fontsize=8)
    fig.suptitle(f"Paths compared in one run ({'quick' if bench.args.quick else 'full'}, "
                 f"{time.strftime('%Y-%m-%d %H:%M')})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a first look in under 3 minutes: fewer bytes, set-ups and flows")
    parser.add_argument("--mib", type=int, help="MiB per throughput run (default 512, quick 128)")
    parser.add_argument("--runs", type=int, help="throughput runs per path (default 3, quick 1)")
    parser.add_argument("--setups", type=int, help="set-ups per path (default 1000, quick 200)")
    parser.add_argument("--datagrams", type=int, help="UDP datagrams of the unpaced run per path "
                        "(default 500000, quick 200000)")
    parser.add_argument("--udp-seconds", type=int, help="seconds per offered UDP rate (default 3, "
                        "quick 1)")
    parser.add_argument("--idle-flows", type=int, help="idle relayed flows (default 10000, "
                        "quick 1000)")
    parser.add_argument("--only", default="throughput,setup,udp,udpreply,profile,idle",
                        help="the parts to run, comma-separated (default: all of them)")
    parser.add_argument("--perf-seconds", type=int, default=5)
    parser.add_argument("--lab-args", default="",
                        help="more arguments for the engine's lab, e.g. '--tun-offloads refused' "
                        "(an adapter without offloads)")
    parser.add_argument("--converter-json", type=pathlib.Path,
                        help="the converter microbenchmarks' JSON, to show in the table")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench-paths",
                        help="where the table, the plot and the profile go")
    args = parser.parse_args()
    quick = args.quick
    args.mib = args.mib or (128 if quick else 512)
    args.runs = args.runs or (1 if quick else 3)
    args.setups = args.setups or (200 if quick else 1000)
    args.datagrams = args.datagrams or (200000 if quick else 500000)
    args.setup_seconds = 10 if quick else 30
    args.udp_seconds = args.udp_seconds or (1 if quick else 3)
    args.idle_flows = args.idle_flows or (1000 if quick else 10000)
    args.flow_timeout = 120
    args.idle_timeout = 300
    args.lifetime = 3600
    missing = [str(p) for p in (LAB, FLOW_TOOL) if not p.exists()]
    missing += [t for t in ("haproxy", "socat", "wireguard-go") if not shutil.which(t)]
    if os.geteuid() != 0 or missing or not os.path.exists("/dev/net/tun"):
        sys.exit(f"paths_bench: needs root, /dev/net/tun and {', '.join(missing) or 'nothing else'}"
                 " (scripts/bench builds and installs what it needs)")
    # Each relayed flow holds two descriptors in the engine: a process here may open no more than
    # the hard limit (no raising it without CAP_SYS_RESOURCE), which caps the idle flows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args.fd_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    args.idle_asked = args.idle_flows
    args.idle_flows = min(args.idle_flows, (args.fd_limit - 200) // 2)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.out.mkdir(parents=True, exist_ok=True)
    parts = set(args.only.split(","))
    unknown = parts - {"throughput", "setup", "udp", "udpreply", "profile", "idle"}
    if unknown:
        sys.exit(f"paths_bench: no part named {', '.join(sorted(unknown))}")

    with tempfile.TemporaryDirectory(prefix="maro-paths-") as tmp:
        bench = Bench(args, pathlib.Path(tmp))
        try:
            say("starting the lab: two namespaces, HAProxy, the engine, socat, wireguard-go")
            bench.start()
            if "throughput" in parts:
                say(f"throughput: {args.runs} run(s) of {args.mib} MiB per path, 1 and 8 flows")
                bench.throughput()
            if "setup" in parts:
                say(f"flow set-up: {args.setups} set-ups per path one after the other, or as many "
                    f"as fit in {args.setup_seconds} s")
                bench.setup_latency()
            if "udp" in parts:
                say(f"udp: datagrams of 512 bytes, direct and through the engine, offered "
                    f"{', '.join(map(str, UDP_OFFERED))}/s for {args.udp_seconds} s each, then "
                    f"{args.datagrams} unpaced")
                bench.udp()
            if "udpreply" in parts:
                say(f"udp replies: 512 bytes from the gateway, direct and through the engine, "
                    f"offered {', '.join(map(str, UDP_OFFERED))}/s for {args.udp_seconds} s each, "
                    f"then {args.datagrams} unpaced (perf on the engine during that run)")
                bench.udp_reply()
            if "profile" in parts:
                say(f"profile: perf on the engine during one flow for {args.perf_seconds} s")
                bench.profile()
            scaled = ""
            if "idle" not in parts:
                pass
            elif args.idle_flows < args.idle_asked:
                scaled = (f" (scaled down from {args.idle_asked}: the descriptor limit is "
                          f"{args.fd_limit}, and the engine holds two per flow)")
            elif args.idle_flows != 10000:
                scaled = " (scaled down from 10,000 by --idle-flows or --quick)"
            if "idle" in parts:
                say(f"idle flows: {args.idle_flows} relayed flows held open{scaled}")
                bench.idle_flows()
        finally:
            bench.close()
            logs = args.out / "logs"
            logs.mkdir(exist_ok=True)
            for path in [*bench.tmp.glob("*.out"), bench.tmp / "engine.log", bench.tmp / "perf.txt",
                         bench.tmp / "perf-udpreply.txt"]:
                if path.exists():
                    shutil.copy(path, (args.out if path.name.startswith("perf") else logs) /
                                path.name)
        text = table(bench)
        print()
        print(text)
        (args.out / "table.txt").write_text(text + "\n")
        png = args.out / "paths.png"
        plot(bench, png)
        print(f"\nplot: {png}\ntable: {args.out / 'table.txt'}\nprofile: {args.out / 'perf.txt'}"
              f" (udp replies: {args.out / 'perf-udpreply.txt'})")


if __name__ == "__main__":
    main()
