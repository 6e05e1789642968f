"""Knocks built and sent by the engine's own code (knock_tool) against the lab controller's knock
service, an implementation written from the byte format alone: every kind is accepted over IPv4
and IPv6 and its reply read, and a knock with one flipped byte gets no answer. Then the knock
procedures as the engine runs them, with their keys from the engine's registry: a burst to one
gateway knocks once, each change of target knocks, a failed knock is retried, and a silent
controller is reported to the lab UI every third knock."""
import json
import os
import pathlib
import socket
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from lab.peers.common import read_json_lines  # noqa: E402
from lab.peers.tests.fixtures import (  # noqa: E402,F401 (ui_peer is a fixture)
    UI_TOKEN, Peer, knock_addresses, ui_peer, ui_records)

KNOCK_TOOL = BUILD / "tests" / "tools" / "knock_tool"
KNOCK_KEY = "e2e-knock-key-abcdefghijklmnopqr"  # 32 characters
DEVICE, SECRET = "dev-e2e-1", "client-secret-e2e"
SESSION, ACCESS, CLIENT = "auth-session-e2e", "access-token-e2e", "crm"


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    directory = tmp_path_factory.mktemp("knock")
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    files = {"knock-key": directory / "knock.key", "public": directory / "knock.pub",
             "private": directory / "knock.pem", "secret": directory / "secret",
             "accept": directory / "accept.json"}
    files["knock-key"].write_text(KNOCK_KEY)
    files["public"].write_bytes(key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    files["private"].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                   serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption()))
    files["secret"].write_text(SECRET)
    files["accept"].write_text(json.dumps({"devices": {DEVICE: SECRET}, "auth_sessions": [SESSION],
                                           "access_tokens": [ACCESS], "client_ids": [CLIENT]}))
    return files


@pytest.fixture(scope="module")
def controller(keys, tmp_path_factory):
    if not KNOCK_TOOL.exists():
        pytest.fail(f"build the project first; missing {KNOCK_TOOL}")
    record = tmp_path_factory.mktemp("record") / "knocks.jsonl"
    peer = Peer("controller", "--listen", "127.0.0.1:0", "--listen", "[::1]:0",
                "--knock-key-file", str(keys["knock-key"]), "--private-key", str(keys["private"]),
                "--accept-file", str(keys["accept"]), "--dest-port", "9443", "--exp", "30",
                "--record", str(record))
    try:
        peer.wait_for(r" ready ")
        peer.addr = knock_addresses(peer)
        peer.record = record
        yield peer
    finally:
        peer.stop()


def knock_tool(keys, kind, addr, *extra, timeout_ms=3000):
    host, port = addr
    args = [str(KNOCK_TOOL), kind, host, "--port", str(port), "--timeout-ms", str(timeout_ms),
            "--knock-key-file", str(keys["knock-key"]), "--public-key-file", str(keys["public"]),
            "--secret-file", str(keys["secret"]), "--device-id", DEVICE,
            "--auth-session", SESSION, "--access-token", ACCESS, "--client-id", CLIENT,
            "--gw-port", "443", "--pri-gateway", "10.0.0.9", *extra]
    return subprocess.run(args, capture_output=True, text=True, timeout=30)


EXPECTED_ITEMS = {
    "sagc": ("sagc", {"transport": "tcp"}),
    "saga-tcp": ("saga", {"transport": "tcp", "port": "443", "client_id": CLIENT,
                          "private_gateway": "10.0.0.9"}),
    "saga-udp": ("saga", {"transport": "udp", "port": "443"}),
    "global": ("global", {"transport": "tcp", "port": "443", "private_gateway": "10.0.0.9"}),
    "dns": ("dns", {"transport": "udp"}),
}


@pytest.mark.parametrize("family", [4, 6], ids=["ipv4", "ipv6"])
@pytest.mark.parametrize("kind", list(EXPECTED_ITEMS))
def test_engine_knock_of_each_kind_is_accepted_and_answered(controller, keys, kind, family):
    addr = controller.addr[family]
    result = knock_tool(keys, kind, addr)
    assert result.returncode == 0, result.stderr + "\n" + "\n".join(controller.lines)
    assert result.stdout.strip() == "dest_port 9443 exp 30"
    entry = json.loads(controller.record.read_text().splitlines()[-1])
    name, items = EXPECTED_ITEMS[kind]
    assert entry["result"] == "accepted" and entry["kind"] == name
    assert entry["items"]["address"] == addr[0]  # without brackets for IPv6
    assert entry["items"]["device"] == DEVICE
    for key, value in items.items():
        assert entry["items"][key] == value


@pytest.mark.parametrize("flip", ["5", "-40", "-1"], ids=["cipher", "last-block", "md5"])
def test_knock_with_a_flipped_byte_gets_no_answer(controller, keys, flip):
    mark = controller.mark()
    result = knock_tool(keys, "sagc", controller.addr[4], "--flip", flip, timeout_ms=700)
    assert result.returncode == 1
    assert "i/o timeout" in result.stderr
    controller.wait_for(r"knock-rejected .*reason=(bad padding|MD5 mismatch|MD5 is not)", since=mark)


def test_missing_knock_key_fails_the_knock_with_one_clear_line(controller, keys, tmp_path):
    empty = tmp_path / "empty.key"
    empty.write_text("")
    mark = controller.mark()
    result = knock_tool({**keys, "knock-key": empty}, "sagc", controller.addr[4])
    assert result.returncode == 1
    assert result.stderr.strip() == 'knock keys: "knock_key" is missing'
    assert controller.mark() == mark  # nothing was sent


# ---------------------------------------------------------------- the knock procedures

def free_udp_port(*hosts):
    """A UDP port free on every host at the time of the call."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((hosts[0], 0))
            port = probe.getsockname()[1]
        try:
            for host in hosts[1:]:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                    other.bind((host, port))
            return port
        except OSError:
            continue
    pytest.fail("no UDP port free on " + ", ".join(hosts))


@pytest.fixture()
def two_services(keys, tmp_path):
    """Knock services A (127.0.0.1) and B (127.0.0.2) on one port, as two gateways would be."""
    port = free_udp_port("127.0.0.1", "127.0.0.2")
    record = tmp_path / "knocks.jsonl"
    peer = Peer("controller", "--listen", f"127.0.0.1:{port}", "--listen", f"127.0.0.2:{port}",
                "--knock-key-file", str(keys["knock-key"]), "--private-key", str(keys["private"]),
                "--accept-file", str(keys["accept"]), "--dest-port", "9443", "--exp", "30",
                "--record", str(record))
    try:
        peer.wait_for(r" ready ")
        peer.port, peer.record = port, record
        yield peer
    finally:
        peer.stop()


def knocks(peer):
    return read_json_lines(peer.record)


def procedures(keys, tmp_path, calls, port, ui_port=0, timeout_ms=3000):
    """Runs the calls through the engine's knock procedures; returns the result of each call, the
    final SAGCPort and the engine's log lines (which go to standard output)."""
    env = dict(os.environ, MAROVENDI_REGISTRY_ROOT=str(tmp_path / "registry"))
    args = [str(KNOCK_TOOL), "procedures", "--port", str(port), "--timeout-ms", str(timeout_ms),
            "--view-port", str(ui_port), "--local-token", UI_TOKEN, "--device-id", DEVICE,
            "--secret-file", str(keys["secret"]), "--auth-session", SESSION,
            "--knock-key-file", str(keys["knock-key"]), "--public-key-file", str(keys["public"])]
    result = subprocess.run(args, input="\n".join(calls) + "\n", capture_output=True, text=True,
                            timeout=120, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line for line in result.stdout.splitlines()
             if " -> " in line or line.startswith("SAGCPort ")]
    log = "\n".join(line for line in result.stdout.splitlines() if line not in lines)
    assert lines[-1].startswith("SAGCPort "), result.stdout
    opened = [line.endswith("-> true") for line in lines[:-1]]
    assert len(opened) == len(calls), result.stdout
    return opened, int(lines[-1].split()[1]), log


def saga(ip, port="443", client=CLIENT):
    return f"saga 2 {ip} {port} {ACCESS} {client}"


def test_hundred_flows_to_one_gateway_send_one_knock(two_services, keys, tmp_path):
    opened, _, _ = procedures(keys, tmp_path, [saga("127.0.0.1")] * 100, two_services.port)
    assert all(opened)
    seen = knocks(two_services)
    assert [(k["kind"], k["result"]) for k in seen] == [("saga", "accepted")]
    assert seen[0]["items"]["client_id"] == CLIENT and seen[0]["items"]["port"] == "443"


@pytest.mark.parametrize("calls,targets", [
    ([saga("127.0.0.1"), saga("127.0.0.2"), saga("127.0.0.1")],
     [("127.0.0.1", "443"), ("127.0.0.2", "443"), ("127.0.0.1", "443")]),
    ([saga("127.0.0.1"), saga("127.0.0.1", "8443"), saga("127.0.0.1", "8443")],
     [("127.0.0.1", "443"), ("127.0.0.1", "8443")]),
    (["global 127.0.0.1 443", "global 127.0.0.2 443", "global 127.0.0.2 443",
      "global 127.0.0.1 443"],
     [("127.0.0.1", "443"), ("127.0.0.2", "443"), ("127.0.0.1", "443")]),
], ids=["saga-A-B-A", "saga-other-port", "global-A-B-B-A"])
def test_each_change_of_target_knocks_again(two_services, keys, tmp_path, calls, targets):
    opened, _, _ = procedures(keys, tmp_path, calls, two_services.port)
    assert all(opened)
    seen = knocks(two_services)
    assert all(k["result"] == "accepted" for k in seen)
    assert [(k["items"]["address"], k["items"]["port"]) for k in seen] == targets


def test_failed_knock_is_retried_by_the_next_call(two_services, keys, tmp_path):
    # The service refuses an unknown client id and stays silent: each call knocks again.
    calls = [saga("127.0.0.1", client="not-a-client")] * 2 + [saga("127.0.0.1")] * 2
    opened, _, log = procedures(keys, tmp_path, calls, two_services.port, timeout_ms=1000)
    assert opened == [False, False, True, True]
    assert [k["result"] for k in knocks(two_services)] == ["rejected", "rejected", "accepted"]
    assert log.count("[ERROR]") == 2 and log.count("i/o timeout") == 2


def test_controller_knock_sets_the_port_and_dns_knocks_do_not(two_services, keys, tmp_path):
    calls = ["sagcip 127.0.0.1", "sagc 127.0.0.1", "sagc 127.0.0.1", "dns 127.0.0.1",
             "sagcip 127.0.0.2", "sagc 127.0.0.2"]
    opened, port, _ = procedures(keys, tmp_path, calls, two_services.port)
    assert all(opened) and port == 9443
    assert [(k["kind"], k["items"]["address"]) for k in knocks(two_services)] == [
        ("sagc", "127.0.0.1"), ("dns", "127.0.0.1"), ("sagc", "127.0.0.2")]


def test_silent_controller_is_reported_to_the_ui_every_third_knock(keys, tmp_path, ui_peer):
    port = free_udp_port("127.0.0.1")
    record = tmp_path / "silent.jsonl"
    silent = Peer("controller", "--listen", f"127.0.0.1:{port}", "--silent",
                  "--knock-key-file", str(keys["knock-key"]), "--private-key", str(keys["private"]),
                  "--accept-file", str(keys["accept"]), "--record", str(record))
    try:
        silent.wait_for(r" ready ")
        calls = ["sagcip 127.0.0.1"] + ["sagc 127.0.0.1"] * 7
        opened, port_after, log = procedures(keys, tmp_path, calls, port,
                                                ui_port=ui_peer.addr[1], timeout_ms=300)
    finally:
        silent.stop()
    assert opened == [True] + [False] * 7
    assert port_after == 0
    assert len(record.read_text().splitlines()) == 7  # every call knocked
    posts = ui_records(ui_peer)
    assert [(p["path"], p["result"], p["body"]["action"]) for p in posts] == [
        ("/token", "accepted", "knock_timeout")] * 2
    assert log.count("Knock SAG Error:3") == 2
