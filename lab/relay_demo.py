#!/usr/bin/python3
"""The relays part of `scripts/lab demo`: the engine's data plane on a TUN adapter in a namespace of
its own, with its real relays, against the lab's peers: the application gateway (TLS with the
PROXY header, and its UDP service), the global gateway, dnsmasq as the controller's DNS, and the
application server behind them. Every step is reported with its result and time; the status is the
number of failed steps. Needs root, the dev build and the Debian packages of scripts/setup."""
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("MARO_BUILD_DIR", str(ROOT / "build" / "dev"))

from netns import Netns  # noqa: E402
from test_dataplane import CLIENT, CONTROL_PORT, Lab, checksum_errors  # noqa: E402
from test_dns_relay import A, DNS_PORT, NAME, Dnsmasq  # noqa: E402
from test_tcp_relay import Peer, make_pki  # noqa: E402
from test_udp_relay import UDP_CLIENT  # noqa: E402

# 16 bytes each: AES-128 keys for the UDP datagrams and the global relay's frames.
APP_TOKEN, USER_TOKEN = "lab-app-token-16", "lab-user-token16"
USER, DEVICE, SESSION = "alice", "dev-0001", "00112233445566778899aabbccddeeff"
TLS_GATEWAY, UDP_GATEWAY, GLOBAL_GATEWAY = "127.0.0.1:8443", "127.0.0.1:9443", "127.0.0.1:8444"
GLOBAL_DESTINATION = "203.0.113.7:8080"
DOWNLOAD = 64 << 20


class Steps:
    def __init__(self):
        self.failed = 0
        self.last = time.monotonic()

    def report(self, ok, text):
        now = time.monotonic()
        self.failed += 0 if ok else 1
        print(f"{'ok' if ok else 'FAIL':<4} {now - self.last:6.2f}s  {text}", flush=True)
        self.last = now


def pattern_sha256(n):
    block = bytes(range(256)) * 256
    digest = hashlib.sha256()
    for offset in range(0, n, len(block)):
        digest.update(block[:min(len(block), n - offset)])
    return digest.hexdigest()


def listener_port(ns):
    """The engine's local TCP listener: the port dataplane_lab listens on in the namespace."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        listening = ns.run(["ss", "-Hltnp"], check=False).stdout
        for line in listening.splitlines():
            port = int(line.split()[3].rsplit(":", 1)[1])
            if "dataplane_lab" in line and port != CONTROL_PORT:
                return port
        time.sleep(0.05)
    return None


def run(steps, ns, tmp_path):
    make_pki(tmp_path)
    peers = [
        Peer(ns, tmp_path, "app_server", ["--http", "127.0.0.1:8080", "--echo", "127.0.0.1:7007",
                                          "--udp", "127.0.0.1:5353"]),
        Peer(ns, tmp_path, "app_gateway", [
            "--listen", TLS_GATEWAY, "--cert", str(tmp_path / "gw.pem"),
            "--key", str(tmp_path / "gw.key"), "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
            "--user-name", USER, "--device-id", DEVICE, "--udp-listen", UDP_GATEWAY,
            "--session", f"{SESSION}={APP_TOKEN}", "--route", "10.1.0.0/16=127.0.0.1",
            "--route", "2001:db8:100::/64=127.0.0.1"]),
        Peer(ns, tmp_path, "global_gateway", [
            "--listen", GLOBAL_GATEWAY, "--user-token", USER_TOKEN, "--device-id", DEVICE,
            "--route", "203.0.113.0/24=127.0.0.1"]),
    ]
    dns = Dnsmasq(ns, tmp_path)
    steps.report(True, "lab peers up: application server, TLS/UDP application gateway, global "
                       f"gateway, dnsmasq on 127.0.0.1:{DNS_PORT}")
    lab = Lab(ns, tmp_path, [
        "--log-level", "info", "--gateway", TLS_GATEWAY, "--ca-file", str(tmp_path / "ca.pem"),
        "--app-token", APP_TOKEN, "--user-token", USER_TOKEN, "--user-name", USER,
        "--device-id", DEVICE, "--udp-gateway", UDP_GATEWAY, "--session", SESSION,
        "--global-gateway", GLOBAL_GATEWAY, "--transparent", GLOBAL_DESTINATION,
        "--controller", f"127.0.0.1:{DNS_PORT}"])
    try:
        port = listener_port(ns)
        steps.report(port is not None, f"data plane up with the engine's relays; listener on {port}")
        time.sleep(0.3)
        for url in ("http://10.1.2.3:8080/", "http://[2001:db8:100::5]:8080/"):
            page = ns.run(["curl", "-s", "-m", "10", "--noproxy", "*", url], check=False).stdout
            steps.report(len(page) > 0,
                         f"curl {url}: {len(page)} bytes through the TLS gateway")
        started = time.monotonic()
        body = ns.run(["sh", "-c", f"curl -s -m 60 --noproxy '*' http://10.1.2.3:8080/bytes?n={DOWNLOAD}"
                                   " | sha256sum"], check=False, timeout=90).stdout.split()
        seconds = time.monotonic() - started
        steps.report(body[:1] == [pattern_sha256(DOWNLOAD)],
                     f"{DOWNLOAD >> 20} MiB download intact (SHA-256), {DOWNLOAD / seconds / 1e6:.0f} MB/s")
        echo = ns.run(["/usr/bin/python3", "-c", CLIENT, "10.1.2.3", "7007", "64"], check=False)
        steps.report(echo.stdout.strip() == "same",
                     "a client that half-closes after 16 KiB gets all of it back")
        for address in ("10.1.9.9", "2001:db8:100::9"):
            answer = ns.run(["/usr/bin/python3", "-c", UDP_CLIENT, address, "5353", "1200"],
                            check=False).stdout.split()
            steps.report(answer[:2] == ["same", address],
                         f"UDP to {address}:5353 through the UDP gateway: {' '.join(answer)}")
        for dns_port in (53333, 53):
            dig = ns.run(["dig", "@127.0.0.1", "-p", str(dns_port), NAME, "A", "+short", "+tries=2",
                          "+time=3"], check=False).stdout.split()
            steps.report(A in dig, f"dig on port {dns_port} through the DNS relay: {' '.join(dig)}")
        if port:
            page = ns.run(["curl", "-s", "-m", "10", "--noproxy", "*",
                           f"http://127.0.0.1:{port}/"], check=False).stdout
            checked = "checked" in peers[2].text()
            steps.report(len(page) > 0 and checked,
                         f"a diverted connection (global mode) reached {GLOBAL_DESTINATION} through "
                         "the global gateway, opening message and CRC frames checked")
        steps.report(checksum_errors(ns) == {}, "no checksum drops in the namespace's kernel counters")
        tokens = [t for t in (APP_TOKEN, USER_TOKEN) if t in lab.log_text()]
        steps.report(not tokens, "no token in the engine's log")
    finally:
        lab.close()
        dns.stop()
        for peer in peers:
            peer.stop()
    steps.report(lab.proc.returncode == 0, "quit: the data plane and its relays stopped, status 0")


def main():
    steps = Steps()
    with tempfile.TemporaryDirectory() as tmp, Netns("maro-relays") as ns:
        run(steps, ns, pathlib.Path(tmp))
    return steps.failed


if __name__ == "__main__":
    sys.exit(main())
