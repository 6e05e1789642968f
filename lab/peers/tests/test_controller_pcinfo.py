"""controller, HTTPS API, the posture report: POST /sag/agent/pcinfo/ answers a report that has
every key in the engine's field order, every value its type and a valid signature, records the
report, and refuses each broken one with a 400 and its reason."""
import copy
import hashlib
import json
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from lab.peers import wire
from lab.peers.common import read_json_lines
from lab.peers.tests.fixtures import raw_tls as _raw
from lab.peers.tests.fixtures import Peer, api_addresses, write_script

DEVICE, SECRET = "dev-0001", "client-secret-1"
PATH = "/sag/agent/pcinfo/"


@pytest.fixture(scope="module")
def pcinfo_controller(controller_tls, tmp_path_factory):
    directory = tmp_path_factory.mktemp("pcinfo")
    (directory / "knock.key").write_bytes(b"lab-knock-key-0123456789abcdefgh")
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    (directory / "knock.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    (directory / "accept.json").write_text(json.dumps({"devices": {DEVICE: SECRET}}))
    peer = Peer("controller", "--listen", "127.0.0.1:0",
                "--knock-key-file", str(directory / "knock.key"),
                "--private-key", str(directory / "knock.pem"),
                "--accept-file", str(directory / "accept.json"),
                "--https", "127.0.0.1:0", "--cert", str(controller_tls["cert"]),
                "--key", str(controller_tls["key"]), "--api-record", str(directory / "api.jsonl"),
                "--api-script", str(directory / "script.json"), "--api-read-timeout", "2")
    try:
        peer.wait_for(r" ready ")
        peer.api = api_addresses(peer)
        peer.record, peer.script, peer.ca = (directory / "api.jsonl", directory / "script.json",
                                             controller_tls["ca"])
        yield peer
    finally:
        peer.stop()


def report(nonce="abcdEFGH", secret=SECRET):
    """A report as the engine writes it: keys in field order, null for lists never filled."""
    signature = hashlib.md5(f"client_secret={secret}&device_id={DEVICE}&nonce={nonce}"
                            .encode()).hexdigest()
    return {
        "device_id": DEVICE, "signature": signature, "nonce": nonce,
        "timestamp": int(time.time()),
        "data": {
            "apps": [{"vender": "Lab", "version": "1.0", "name": "Lab app"}],
            "host": {"ip": "192.0.2.5", "os": "Linux", "os_kernel": "6.1.0 Build 0",
                     "hostname": "pc", "platform_version": "6.1.0 Build 0", "bios_id": "",
                     "board_id": "", "cpu_id": "0f", "cpu_rate": 12.5, "cpu_type": "Lab CPU",
                     "memory": {"rate": 75, "total": 16, "use": 12}, "service": "",
                     "disk": None},
            "netstat": [{"state": "LISTEN", "local_ip": "0.0.0.0", "pid": 1, "proto": "tcp",
                         "local_port": 22},
                        {"state": "", "local_ip": "::", "pid": 0, "proto": "udp",
                         "local_port": 53}],
            "nic": [{"mac": "", "nic_name": "lo", "address": None, "v6_address": None}],
            "process": None,
            "compliance": {"isEnableFirewalld": False, "isEnableShareFolder": False,
                           "isQrvUesInstalled": False, "patch": []},
            "platform": ""}}


def post(peer, body):
    """The body sent as it is (bytes, or a value in compact JSON with its own key order);
    (status, answer object)."""
    data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
    host, port = peer.api[4]
    head = (f"POST {PATH} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
            f"Connection: close\r\nContent-Length: {len(data)}\r\n\r\n").encode()
    status, answer = _raw((host, port), peer.ca, head + data)
    return status, json.loads(answer)


def test_good_report_is_answered_and_recorded(pcinfo_controller):
    peer = pcinfo_controller
    write_script(peer.script, {})
    before = len(read_json_lines(peer.record))
    body = report()
    assert post(peer, body) == (200, {"error": 0, "error_description": ""})
    write_script(peer.script, {"pcinfo": 500})
    assert post(peer, report(nonce="zyxwVUTS")) == (200, {"error": 500, "error_description":
                                                          "lab controller code 500"})
    entries = read_json_lines(peer.record)[before:]
    assert [(e["endpoint"], e["result"]) for e in entries] == [("pcinfo", "answered")] * 2
    first = entries[0]
    assert first["body_keys"] == ["device_id", "signature", "nonce", "timestamp", "data"]
    assert first["fields"]["device_id"] == DEVICE and first["fields"]["nonce"] == "abcdEFGH"
    assert first["fields"]["signature"] == wire.fingerprint(body["signature"])
    assert first["report"] == body["data"]


def _broken():
    """(name, change to a good report, reason expected)."""
    def change(path, value):
        def apply(body):
            target = body
            for key in path[:-1]:
                target = target[key]
            target[path[-1]] = value
        return apply

    def reorder(body):
        body["data"]["host"] = dict(reversed(list(body["data"]["host"].items())))

    def drop(body):
        del body["data"]["nic"][0]["mac"]

    return [
        ("top keys in alphabetical order", _sorted_top, "body keys: order"),
        ("host keys out of order", reorder, "body.data.host keys: order"),
        ("a missing key", drop, "body.data.nic[0] keys: missing ['mac']"),
        ("pid as a string", change(["data", "netstat", 0, "pid"], "1"),
         "body.data.netstat[0].pid is a string"),
        ("pid past 32 bits", change(["data", "netstat", 0, "pid"], 1 << 31),
         "want a int32"),
        ("cpu rate as a string", change(["data", "host", "cpu_rate"], "12.5"),
         "body.data.host.cpu_rate is a string"),
        ("cpu rate past a 32-bit float", change(["data", "host", "cpu_rate"], 1e39),
         "want a 32-bit float"),
        ("a flag as a number", change(["data", "compliance", "isEnableFirewalld"], 0),
         "want a boolean"),
        ("a list as an object", change(["data", "apps"], {}), "want an array or null"),
        ("timestamp as text", change(["timestamp"], str(int(time.time()))),
         "body.timestamp is a string"),
        ("stale timestamp", change(["timestamp"], int(time.time()) - 3600), "off the clock"),
        ("wrong signature", change(["signature"], "0" * 32), "does not match"),
        ("short nonce", change(["nonce"], "abcdEFG"), "is not 8 letters"),
        ("unknown device", change(["device_id"], "dev-9999"), "unknown device id"),
        ("unknown protocol", change(["data", "netstat", 0, "proto"], "icmp"), "want tcp or udp"),
        ("platform not empty", change(["data", "platform"], "windows"), "must be empty"),
    ]


def _sorted_top(body):
    items = sorted(body.items())
    body.clear()
    body.update(items)


@pytest.mark.parametrize("name,apply,reason", _broken(), ids=[c[0] for c in _broken()])
def test_broken_report_is_refused_with_its_reason(pcinfo_controller, name, apply, reason):
    body = copy.deepcopy(report())
    apply(body)
    status, answer = post(pcinfo_controller, body)
    assert status == 400, name
    assert reason in answer["error_description"], answer


def test_raw_markup_characters_are_refused(pcinfo_controller):
    body = report()
    body["data"]["apps"][0]["name"] = "a<b>&c"
    status, answer = post(pcinfo_controller, json.dumps(body, separators=(",", ":")).encode())
    assert status == 400 and "raw '<'" in answer["error_description"]
