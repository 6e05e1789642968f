"""The application UDP relay end to end: UDP packets captured on the TUN adapter go through the
engine's relay as encrypted, hashed datagrams to the lab's application gateway, which checks every
byte before it forwards the payload to the application's UDP echo; the answer comes back as an IP
packet written into the adapter. Bad replies, status replies and a silent gateway are handled as
the engine must."""
import contextlib
import time

from netns import Netns
from test_dataplane import Lab, checksum_errors
from test_tcp_relay import Peer

SESSION = "00112233445566778899aabbccddeeff"
APP_TOKEN = "lab-udp-token-16"  # 16 bytes: AES-128
GATEWAY = "127.0.0.1:9443"
ECHO_PORT = 5353

UDP_CLIENT = r"""
import socket, sys
address, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
payload = bytes(i % 251 for i in range(size))
s.sendto(payload, (address, port))
try:
    data, peer = s.recvfrom(65535)
except socket.timeout:
    print("timeout")
else:
    print("same" if data == payload else f"different {len(data)}", peer[0], peer[1])
"""


@contextlib.contextmanager
def udp_lab(tmp_path, *gateway_flags):
    with Netns("maro-udp") as ns:
        app = Peer(ns, tmp_path, "app_server", ["--udp", f"127.0.0.1:{ECHO_PORT}"])
        gateway = Peer(ns, tmp_path, "app_gateway", [
            "--udp-listen", GATEWAY, "--session", f"{SESSION}={APP_TOKEN}",
            "--route", "10.1.0.0/16=127.0.0.1", "--route", "2001:db8:100::/64=127.0.0.1",
            *gateway_flags])
        lab = Lab(ns, tmp_path, ["--udp-gateway", GATEWAY, "--app-token", APP_TOKEN,
                                 "--session", SESSION])
        try:
            yield ns, lab, gateway
        finally:
            lab.close()
            gateway.stop()
            app.stop()


def wait_for(predicate, what, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_applications_get_their_answers_over_ipv4_and_ipv6(tmp_path):
    with udp_lab(tmp_path) as (ns, lab, gateway):
        for address in ("10.1.2.3", "2001:db8:100::5"):
            for size in (16, 1200):
                result = lab.python(UDP_CLIENT, address, ECHO_PORT, size)
                assert result.stdout.split() == ["same", address, str(ECHO_PORT)], (
                    address, size, result.stderr, gateway.text(), lab.log_text())
        out = lab.output()
        assert "udp 10.1.2.3:5353" in out and "udp [2001:db8:100::5]:5353" in out
        # One socket for the gateway: one "new connection" notification for it.
        assert out.count(f"event new 3 10.1.2.3:5353 {GATEWAY} token=***") == 1, out
        assert "udp-dropped" not in gateway.text()
        assert checksum_errors(ns) == {}, "the kernel dropped rewritten replies"
        assert APP_TOKEN not in lab.log_text()


def test_reply_with_a_bad_hash_is_dropped(tmp_path):
    with udp_lab(tmp_path, "--udp-bad-hash") as (ns, lab, gateway):
        result = lab.python(UDP_CLIENT, "10.1.2.3", ECHO_PORT, 32)
        assert result.stdout.strip() == "timeout", result.stdout
        assert "hash=corrupted" in gateway.text()
        assert "hash not match " in lab.log_text()


def test_status_zero_asks_the_engine_for_a_reset(tmp_path):
    with udp_lab(tmp_path, "--udp-status", "0") as (ns, lab, gateway):
        assert lab.python(UDP_CLIENT, "10.1.2.3", ECHO_PORT, 32).stdout.strip() == "timeout"
        wait_for(lambda: f"event reset 3 10.1.2.3:5353 {GATEWAY} token=***" in lab.output(),
                 "no reset notification", 5)
        assert f"invalid connection state {SESSION}" in lab.log_text()


def test_silent_gateway_is_reported_after_the_liveness_check(tmp_path):
    with udp_lab(tmp_path, "--udp-silent") as (ns, lab, gateway):
        assert lab.python(UDP_CLIENT, "10.1.2.3", ECHO_PORT, 32).stdout.strip() == "timeout"
        # The first datagram raises a check at once; the monitor gives the gateway 5 seconds.
        wait_for(lambda: f"event error 3 10.1.2.3:5353 {GATEWAY} token=\n" in lab.output(),
                 "no connection error", 10)
        log = lab.log_text()
        assert "checking" in log and "server not responding, may die" in log
        assert "udp-silent" in gateway.text()
