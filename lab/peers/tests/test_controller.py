"""controller (knock side): a knock of each kind that passes every check is answered with the
encrypted {"dest_port", "exp"}; a broken byte, a wrong secret, a stale or replayed knock, items out
of order or with wrong values get no answer and a logged, recorded reason."""
import base64
import hashlib
import json
import socket
import time

import pytest
from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from lab.peers import knock
from lab.peers.tests.fixtures import knock_addresses

KNOCK_KEY = b"lab-knock-key-0123456789abcdefgh"  # 32 bytes
DEVICE, SECRET = b"dev-0001", b"client-secret-1"
SESSION, ACCESS, CLIENT = b"auth-session-1", b"access-token-1", b"crm"


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=1024)


def aes(data, decrypt=False):
    cipher = Cipher(algorithms.AES(KNOCK_KEY), modes.CBC(KNOCK_KEY[:16]))
    if decrypt:
        d = cipher.decryptor()
        plain = d.update(data) + d.finalize()
        u = sym_padding.PKCS7(128).unpadder()
        return u.update(plain) + u.finalize()
    p = sym_padding.PKCS7(128).padder()
    e = cipher.encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def item(tag, value):
    return bytes([tag, len(value)]) + value


def secret_item(rsa_key, secret=SECRET):
    return base64.b64encode(rsa_key.public_key().encrypt(secret, padding.PKCS1v15()))


def items_of(kind, address, rsa_key, **over):
    values = {0xA1: address.encode(), 0xA2: DEVICE, 0xA3: SESSION, 0xA4: ACCESS, 0xA5: CLIENT,
              0xA7: b"443", 0xA9: b"", 0xA8: {0: b"tcp", 1: b"tcp", 2: b"tcp", 3: b"udp"}[kind]}
    values.update(over.pop("values", {}))
    order = over.pop("order", {1: (0xA1, 0xA8, 0xA2), 0: (0xA1, 0xA8, 0xA7, 0xA2, 0xA3, 0xA4, 0xA5, 0xA9),
                               2: (0xA1, 0xA7, 0xA8, 0xA2, 0xA3, 0xA9), 3: (0xA1, 0xA8, 0xA2)}[kind])
    return b"".join(item(t, values[t]) for t in order) + item(0xA6, over.pop("a6", None)
                                                              or secret_item(rsa_key))


def plaintext(kind, address, rsa_key, ts=None, nonce=b"aBcDeFgH", **over):
    ts = int(time.time() * 1000) if ts is None else ts
    return bytes([kind]) + nonce + str(ts).encode() + items_of(kind, address, rsa_key, **over)


def datagram(plain):
    return aes(plain) + hashlib.md5(plain).hexdigest().encode()


def test_plaintext_example_parses_field_by_field():
    # Controller knock at fd00::5, written out by hand.
    plain = bytes.fromhex("01" "6162636465666768" "31373030303030303030313233"
                          "a107" + b"fd00::5".hex() + "a803" + b"tcp".hex()
                          + "a205" + b"dev-1".hex() + "a603" + b"xyz".hex())
    parsed = knock.parse_plaintext(plain)
    assert (parsed.kind, parsed.nonce, parsed.ts_ms) == (1, "abcdefgh", 1700000000123)
    assert parsed.items == [(0xA1, b"fd00::5"), (0xA8, b"tcp"), (0xA2, b"dev-1"), (0xA6, b"xyz")]
    with pytest.raises(knock.KnockError, match="runs past the end"):
        knock.parse_plaintext(plain[:-1])


@pytest.fixture
def controller(start_peer, tmp_path, rsa_key):
    key_file = tmp_path / "knock.key"
    key_file.write_bytes(KNOCK_KEY + b"\n")
    pem = tmp_path / "knock.pem"
    pem.write_bytes(rsa_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    accept = tmp_path / "accept.json"
    accept.write_text(json.dumps({"devices": {DEVICE.decode(): SECRET.decode()},
                                  "auth_sessions": [SESSION.decode()],
                                  "access_tokens": [ACCESS.decode()], "client_ids": ["crm"]}))
    record = tmp_path / "knocks.jsonl"
    peer = start_peer("controller", "--listen", "127.0.0.1:0", "--listen", "[::1]:0",
                      "--knock-key-file", str(key_file), "--private-key", str(pem),
                      "--accept-file", str(accept), "--dest-port", "9443", "--exp", "30",
                      "--max-skew", "30", "--record", str(record))
    peer.wait_for(r" ready ")
    peer.addr = knock_addresses(peer)
    peer.record = record
    return peer


def send(addr, data, wait=2.0):
    family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(data, addr)
        try:
            return s.recv(2048)
        except socket.timeout:
            return None


def records(peer):
    return [json.loads(line) for line in peer.record.read_text().splitlines()]


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("kind", [0, 1, 2, 3], ids=["saga", "sagc", "global", "dns"])
def test_good_knock_of_each_kind_is_answered(controller, rsa_key, family, kind):
    addr = controller.addr[family]
    mark = controller.mark()
    reply = send(addr, datagram(plaintext(kind, addr[0], rsa_key)))
    assert reply is not None, "\n".join(controller.lines)
    assert json.loads(aes(reply, decrypt=True)) == {"dest_port": 9443, "exp": 30}
    controller.wait_for(r"knock-accepted .*kind=" + knock.KIND_NAMES[kind] + " device=dev-0001",
                        since=mark)
    entry = records(controller)[-1]
    assert entry["result"] == "accepted" and entry["kind"] == knock.KIND_NAMES[kind]
    text = controller.record.read_text() + "\n".join(controller.lines)
    assert SECRET.decode() not in text and ACCESS.decode() not in text


def test_broken_knocks_get_no_answer_and_a_reason(controller, rsa_key):
    host, port = controller.addr[4]
    good = plaintext(1, host, rsa_key)
    flipped = bytearray(datagram(good))
    flipped[5] ^= 0x01
    bad_md5 = aes(good) + hashlib.md5(good + b"x").hexdigest().encode()
    cases = {
        "flipped cipher byte": (bytes(flipped), r"bad padding|MD5 mismatch"),
        "wrong MD5": (bad_md5, r"MD5 mismatch"),
        "not whole blocks": (aes(good)[:-1] + hashlib.md5(good).hexdigest().encode(),
                             r"not whole blocks"),
        "short": (b"x" * 20, r"too short"),
        "wrong secret": (datagram(plaintext(1, host, rsa_key, a6=secret_item(rsa_key, b"other"))),
                         r"client secret does not match"),
        "unknown device": (datagram(plaintext(1, host, rsa_key, values={0xA2: b"dev-9"})),
                           r"unknown device id"),
        "items out of order": (datagram(plaintext(1, host, rsa_key, order=(0xA8, 0xA1, 0xA2))),
                               r"items A8,A1,A2,A6"),
        "dns over tcp": (datagram(plaintext(3, host, rsa_key, values={0xA8: b"tcp"})),
                         r"A8 b'tcp' is not a transport"),
        "other address": (datagram(plaintext(1, "192.0.2.1", rsa_key)),
                          r"A1 192.0.2.1 is not the knocked address"),
        "stale": (datagram(plaintext(1, host, rsa_key, ts=int(time.time() * 1000) - 120000)),
                  r"time stamp \d+ is \d+ ms off"),
        "port zero": (datagram(plaintext(0, host, rsa_key, values={0xA7: b"0"})),
                      r"A7 b'0' is not a port"),
        "unknown access token": (datagram(plaintext(0, host, rsa_key, values={0xA4: b"nope"})),
                                 r"unknown access token sha256:"),
        "nonce not letters": (datagram(plaintext(1, host, rsa_key, nonce=b"1234abcd")),
                              r"is not 8 letters"),
    }
    for name, (data, reason) in cases.items():
        mark = controller.mark()
        assert send((host, port), data, wait=0.5) is None, name
        controller.wait_for(r"knock-rejected .*reason=.*(" + reason + ")", since=mark)
    rejected = [e for e in records(controller) if e["result"] == "rejected"]
    assert len(rejected) == len(cases)


def test_replayed_knock_is_refused(controller, rsa_key):
    addr = controller.addr[4]
    data = datagram(plaintext(1, addr[0], rsa_key, nonce=b"ReplayMe"))
    assert send(addr, data) is not None
    mark = controller.mark()
    assert send(addr, data, wait=0.5) is None
    controller.wait_for(r"knock-rejected .*reason=replayed knock", since=mark)
