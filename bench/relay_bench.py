#!/usr/bin/python3
"""Relay benchmark: what the engine's data path costs a protected application.

Runs as root in a network namespace of its own. One HAProxy process is the gateway: a TLS front
that hands the engine's flows to a PROXY-protocol front (accept-proxy) and a second TLS front for
clients that talk to it directly; both lead to the same lab application server. Measured side by
side in one run:

  tcp throughput    curl downloading N bytes through adapter, converter, listener, relay and TLS,
                    against curl downloading the same bytes over TLS from the gateway directly;
  tcp set-up        time to the first byte of a small answer, the same two ways (the engine's
                    path includes its bridge calls, the TLS handshake and the header);
  udp datagrams/s   a sender pushing datagrams through adapter, converter, UDP queue and UDP relay
                    (encrypted, hashed) to a counting gateway, against the same sender sending to
                    the counting gateway directly. Skipped when the build has no UDP relay option.

Figures are reported, never asserted. Usage: bench/relay_bench.py [--mib N] [--runs N]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("MARO_BUILD_DIR", str(ROOT / "build" / "dev"))

from netns import Netns  # noqa: E402
from test_dataplane import LAB, Lab  # noqa: E402
from test_tcp_relay import DEVICE, USER, USER_TOKEN, Peer, make_pki  # noqa: E402

SESSION = "00112233445566778899aabbccddeeff"
# 32 characters: an AES-256 key for the UDP datagrams; the TLS gateway only carries it.
UDP_APP_TOKEN = "0123456789abcdef0123456789abcdef"

HAPROXY_CONFIG = """global
  maxconn 1000
defaults
  mode tcp
  timeout connect 2s
  timeout client 30s
  timeout server 30s
frontend engine_tls
  bind 127.0.0.1:8443 ssl crt {pem}
  default_backend to_proxy_front
backend to_proxy_front
  server p 127.0.0.1:8444
frontend engine_proxy
  bind 127.0.0.1:8444 accept-proxy
  default_backend app
frontend direct_tls
  bind 127.0.0.1:9443 ssl crt {pem}
  default_backend app
backend app
  server a 127.0.0.1:8080
"""

# Counts datagrams on a socket until none has come for a second; prints count and rate. Like a
# live gateway it answers now and then (a status datagram: the session id, code 1), so that the
# engine's liveness check does not hold its UDP task.
UDP_SINK = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
s.settimeout(30)
count, first, last = 0, None, None
try:
    while True:
        data, peer = s.recvfrom(65535)
        if count % 1000 == 0 and len(data) >= 16:
            s.sendto(data[:16] + b"\x00\x01", peer)
        last = time.monotonic()
        first = first or last
        count += 1
        s.settimeout(1.0)
except socket.timeout:
    pass
span = (last - first) if count > 1 else 0
print(f"{count} {count / span if span else 0:.0f}", flush=True)
"""

UDP_SENDER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = b"x" * int(sys.argv[4])
deadline = time.monotonic() + 20
for n in range(int(sys.argv[3])):
    s.sendto(payload, (sys.argv[1], int(sys.argv[2])))
    if n % 64 == 63:
        time.sleep(0.0005)  # keep below the adapter queue's capacity
    if time.monotonic() > deadline:
        break
"""


def curl(ns, args, timeout=300):
    out = ns.run(["curl", "-s", "-o", "/dev/null", "--noproxy", "*", *args], timeout=timeout).stdout
    return [float(x) for x in out.split()]


def tcp_figures(ns, tmp_path, mib, runs):
    size = mib << 20
    engine_url = f"http://10.1.2.3:8080/bytes?n={size}"
    direct = ["--cacert", str(tmp_path / "ca.pem"), f"https://127.0.0.1:9443/bytes?n={size}"]
    speed = {"engine": [], "direct": []}
    for _ in range(runs):
        speed["engine"] += curl(ns, ["-w", "%{speed_download}", engine_url])
        speed["direct"] += curl(ns, ["-w", "%{speed_download}", *direct])
    first_byte = {"engine": [], "direct": []}
    for _ in range(30):
        first_byte["engine"] += curl(ns, ["-w", "%{time_starttransfer}", "http://10.1.2.3:8080/bytes?n=1"])
        first_byte["direct"] += curl(ns, ["-w", "%{time_starttransfer}", "--cacert",
                                          str(tmp_path / "ca.pem"), "https://127.0.0.1:9443/bytes?n=1"])
    return speed, first_byte


def udp_figures(ns, tmp_path, count, size):
    """Datagrams per second arriving at a counting gateway: through the relay, and directly."""
    results = {}
    for name, target in (("direct", "127.0.0.1"), ("engine", "10.1.9.9")):
        # The relay sends to the gateway's port; the direct sender to the same port.
        sink = ns.popen(["/usr/bin/python3", "-c", UDP_SINK, "127.0.0.1", "9999"],
                        stdout=subprocess.PIPE, text=True)
        assert sink.stdout.readline().strip() == "ready"
        port = 9999 if name == "direct" else 5353
        ns.run(["/usr/bin/python3", "-c", UDP_SENDER, target, str(port), str(count), str(size)],
               timeout=60)
        received, rate = sink.stdout.readline().split()
        sink.wait(10)
        results[name] = (int(received), float(rate))
    return results


def ratio(a, b):
    return f"{a / b:6.2f}" if b else "     -"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=256, help="bytes per download, in MiB")
    parser.add_argument("--runs", type=int, default=3, help="downloads per path")
    parser.add_argument("--datagrams", type=int, default=20000)
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("haproxy") or not LAB.exists():
        sys.exit("relay_bench: needs root, haproxy and a built tree (scripts/build dev)")

    with tempfile.TemporaryDirectory() as tmp, Netns("maro-bench") as ns:
        tmp_path = pathlib.Path(tmp)
        make_pki(tmp_path)
        pem = tmp_path / "gw-full.pem"
        pem.write_text((tmp_path / "gw.pem").read_text() + (tmp_path / "gw.key").read_text())
        (tmp_path / "haproxy.cfg").write_text(HAPROXY_CONFIG.format(pem=pem))
        haproxy = ns.popen(["haproxy", "-db", "-f", str(tmp_path / "haproxy.cfg")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = Peer(ns, tmp_path, "app_server", ["--http", "127.0.0.1:8080"])
        lab_args = ["--log-level", "info", "--gateway", "127.0.0.1:8443", "--ca-file", str(tmp_path / "ca.pem"),
                    "--app-token", UDP_APP_TOKEN, "--user-token", USER_TOKEN, "--user-name", USER,
                    "--device-id", DEVICE]
        with_udp = b"--udp-gateway" in LAB.read_bytes()
        if with_udp:
            lab_args += ["--udp-gateway", "127.0.0.1:9999", "--session", SESSION]
        lab = Lab(ns, tmp_path, lab_args)
        try:
            time.sleep(0.5)
            print(f"tcp: {args.runs} downloads of {args.mib} MiB per path, 30 small requests per path")
            speed, first_byte = tcp_figures(ns, tmp_path, args.mib, args.runs)
            udp = udp_figures(ns, tmp_path, args.datagrams, 512) if with_udp else None
        finally:
            lab.close()
            app.stop()
            haproxy.terminate()
            haproxy.wait(5)

    eng, dire = max(speed["engine"]) / 1e6, max(speed["direct"]) / 1e6
    print()
    print(f"{'figure':<34} {'engine':>12} {'direct TLS':>12} {'engine/direct':>14}")
    print(f"{'tcp throughput, best (MB/s)':<34} {eng:>12.1f} {dire:>12.1f} {ratio(eng, dire):>14}")
    eng_med = statistics.median(speed["engine"]) / 1e6
    dir_med = statistics.median(speed["direct"]) / 1e6
    print(f"{'tcp throughput, median (MB/s)':<34} {eng_med:>12.1f} {dir_med:>12.1f} "
          f"{ratio(eng_med, dir_med):>14}")
    e_ms = statistics.median(first_byte["engine"]) * 1e3
    d_ms = statistics.median(first_byte["direct"]) * 1e3
    print(f"{'tcp set-up to first byte, median (ms)':<34} {e_ms:>12.2f} {d_ms:>12.2f} "
          f"{ratio(e_ms, d_ms):>14}")
    if udp:
        (e_n, e_rate), (d_n, d_rate) = udp["engine"], udp["direct"]
        print(f"{'udp datagrams/s at the gateway':<34} {e_rate:>12.0f} {d_rate:>12.0f} "
              f"{ratio(e_rate, d_rate):>14}")
        print(f"{'udp datagrams arrived (of sent)':<34} {e_n:>12} {d_n:>12}   of {args.datagrams}")
    else:
        print("udp: this build's lab tool has no UDP relay option; skipped")


if __name__ == "__main__":
    main()
