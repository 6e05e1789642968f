"""Knocks built and sent by the engine's own code (knock_tool) against the lab controller's knock
service, an implementation written from the byte format alone: every kind is accepted over IPv4
and IPv6 and its reply read, and a knock with one flipped byte gets no answer."""
import json
import pathlib
import re
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from lab.peers.tests.fixtures import Peer, address_of  # noqa: E402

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
        peer.addr = {}
        for line in peer.lines:
            if "service=knock " in line:
                host, port = address_of(re.search(r"address=(\S+)", line))
                peer.addr[6 if ":" in host else 4] = (host, port)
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
