"""app_gateway: a well-formed header with accepted credentials is relayed to the application with
half-closes kept; every broken byte or unknown credential is refused with its reason; UDP datagrams
are checked, forwarded and answered in the data form, and the test knobs change the answer."""
import hashlib
import socket
import struct

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from lab.peers.tests.fixtures import address_of
from lab.peers.tests.tlsclient import TlsClient

APP_TOKEN = b"lab-app-token-16"
USER_TOKEN = b"lab-user-token-24-bytes!"
USER = b"alice"
DEVICE = b"dev-0001"
SESSION = bytes.fromhex("00112233445566778899aabbccddeeff")

SIG = bytes.fromhex("0d0a0d0a000d0a515549540a")


def tlv(kind, value):
    return bytes([kind]) + struct.pack(">H", len(value)) + value


def app_tlvs(app=APP_TOKEN, user=USER_TOKEN, name=USER, device=DEVICE, order=None, fixed=None):
    fixed = fixed or {}
    parts = {0xA3: tlv(0xA3, app), 0xA4: tlv(0xA4, user),
             0xA2: tlv(0xA2, fixed.get(0xA2, b"\x00\x02")), 0xA1: tlv(0xA1, fixed.get(0xA1, b"\x00\x01")),
             0xA5: tlv(0xA5, name), 0xA7: tlv(0xA7, device), 0xA6: tlv(0xA6, fixed.get(0xA6, b"01"))}
    return b"".join(parts[k] for k in (order or (0xA3, 0xA4, 0xA2, 0xA1, 0xA5, 0xA7, 0xA6)))


# The application header for 203.0.113.7:443 reached from 192.0.2.20:50000, written out by hand:
# 92 = 12 address bytes + 80 TLV bytes.
EXAMPLE_HEADER = bytes.fromhex(
    "0d0a0d0a000d0a515549540a" "21" "11" "005c"
    "c0000214" "cb007107" "c350" "01bb"
    "a30010" + APP_TOKEN.hex() + "a40018" + USER_TOKEN.hex() + "a200020002" "a100020001"
    "a50005" + USER.hex() + "a70008" + DEVICE.hex() + "a600023031")


def v4_header(tlvs, command=0x21, family=0x11, length=None):
    body = bytes([192, 0, 2, 20, 203, 0, 113, 7]) + struct.pack(">HH", 50000, 443) + tlvs
    return SIG + bytes([command, family]) + struct.pack(">H", length or len(body)) + body


def v6_header(tlvs):
    # Source 192.0.2.20 written IPv4-mapped, destination 2001:db8::7.
    src = bytes(10) + b"\xff\xff" + bytes([192, 0, 2, 20])
    dst = bytes.fromhex("20010db8000000000000000000000007")
    body = src + dst + struct.pack(">HH", 50000, 443) + tlvs
    return SIG + bytes([0x21, 0x21]) + struct.pack(">H", len(body)) + body


def test_example_header_is_the_one_the_builder_makes():
    assert EXAMPLE_HEADER == v4_header(app_tlvs())
    assert len(EXAMPLE_HEADER) == 16 + 92


@pytest.fixture
def gateway(app_server, start_peer, tls_files):
    echo4, echo6 = app_server.addr["tcp-echo"][4], app_server.addr["tcp-echo"][6]
    udp4, udp6 = app_server.addr["udp-echo"][4], app_server.addr["udp-echo"][6]

    def start(*extra):
        peer = start_peer(
            "app_gateway", "--listen", "127.0.0.1:0", "--udp-listen", "127.0.0.1:0",
            "--udp-listen", "[::1]:0", "--cert", str(tls_files["cert"]), "--key", str(tls_files["key"]),
            "--app-token", APP_TOKEN.decode(), "--user-token", USER_TOKEN.decode(),
            "--user-name", USER.decode(), "--device-id", DEVICE.decode(),
            "--session", f"{SESSION.hex()}={APP_TOKEN.decode()}",
            "--route", f"203.0.113.0/24=127.0.0.1:{echo4[1]}",
            "--route", f"198.51.100.0/24=127.0.0.1:{udp4[1]}",
            "--route", f"2001:db8:1::/48=[::1]:{udp6[1]}",  # before the wider IPv6 route
            "--route", f"2001:db8::/32=[::1]:{echo6[1]}", *extra)
        peer.wait_for(r" ready ")
        peer.tls = address_of(peer.wait_for(r"service=tls address=(\S+)"))
        peer.udp = {}
        for line in peer.lines:
            if "service=udp " in line:
                host, port = address_of(__import__("re").search(r"address=(\S+)", line))
                peer.udp[6 if ":" in host else 4] = (host, port)
        return peer

    return start


@pytest.mark.parametrize("header", [EXAMPLE_HEADER, v6_header(app_tlvs())], ids=["ipv4", "ipv6"])
def test_gateway_relays_checked_flow_with_half_close(gateway, tls_files, app_server, header):
    gw = gateway()
    payload = bytes(range(256)) * 2000
    client = TlsClient(gw.tls, tls_files["ca"])
    try:
        client.send(header + payload)
        client.half_close()
        assert client.recv_all() == payload
    finally:
        client.close()
    gw.wait_for(r"checked .*tlvs=A3,A4,A2,A1,A5,A7,A6 .*user=alice device=dev-0001")
    gw.wait_for(rf"end direction=client->app bytes={len(payload)}")
    gw.wait_for(rf"end direction=app->client bytes={len(payload)}")
    assert not any(APP_TOKEN.decode() in line or USER_TOKEN.decode() in line for line in gw.lines)


BAD_HEADERS = {
    "tlv order A1 before A2": (v4_header(app_tlvs(order=(0xA3, 0xA4, 0xA1, 0xA2, 0xA5, 0xA7, 0xA6))),
                               r"TLV order A3,A4,A1,A2"),
    "missing A7": (v4_header(app_tlvs(order=(0xA3, 0xA4, 0xA2, 0xA1, 0xA5, 0xA6))), r"TLV order"),
    "A6 not 01": (v4_header(app_tlvs(fixed={0xA6: b"02"})), r"TLV A6 is 3032"),
    "A1 not 0001": (v4_header(app_tlvs(fixed={0xA1: b"\x00\x02"})), r"TLV A1 is 0002"),
    "wrong app token": (v4_header(app_tlvs(app=b"other-app-token!")), r"unknown app token sha256:"),
    "wrong user token": (v4_header(app_tlvs(user=b"x" * 24)), r"unknown user token sha256:"),
    "wrong user": (v4_header(app_tlvs(name=b"mallory")), r"unknown user name"),
    "wrong device": (v4_header(app_tlvs(device=b"dev-9999")), r"unknown device id"),
    "bad signature": (b"\x0d\x0a\x0d\x0a\x00\x0d\x0a\x51\x55\x49\x54\x0b" + EXAMPLE_HEADER[12:],
                      r"bad signature"),
    "local command": (v4_header(app_tlvs(), command=0x20), r"bad version/command 0x20"),
    "udp family": (v4_header(app_tlvs(), family=0x12), r"family 0x12 is not TCP"),
    "length below address block": (v4_header(b"", length=10), r"shorter than the 12-byte"),
    "tlv past the end": (v4_header(app_tlvs()[:-5] + bytes.fromhex("a600033031"), length=12 + 80),
                         r"TLV 0xA6 of 3 bytes runs past"),
}


@pytest.mark.parametrize("case", sorted(BAD_HEADERS))
def test_gateway_refuses_bad_headers(gateway, tls_files, case):
    header, reason = BAD_HEADERS[case]
    gw = gateway("--header-timeout", "2")
    client = TlsClient(gw.tls, tls_files["ca"])
    try:
        client.send(header + b"must not reach the application")
        client.half_close()
        assert client.recv_all() == b""
    finally:
        client.close()
    gw.wait_for(r"rejected .*reason=.*(" + reason + ")")
    assert not any(" connected " in line for line in gw.lines)


# ---------------------------------------------------------------------------------------- UDP

def aes(key):
    return Cipher(algorithms.AES(key), modes.CBC(key[:16]))


def seal(key, plain):
    pad = 16 - len(plain) % 16
    enc = aes(key).encryptor()
    return enc.update(plain + bytes([pad]) * pad) + enc.finalize()


def udp_header(src, dst, family):
    if family == 0x12:
        addrs = socket.inet_pton(socket.AF_INET, src[0]) + socket.inet_pton(socket.AF_INET, dst[0])
    else:
        addrs = socket.inet_pton(socket.AF_INET6, src[0]) + socket.inet_pton(socket.AF_INET6, dst[0])
    body = addrs + struct.pack(">HH", src[1], dst[1]) + tlv(0xA6, b"01")
    return SIG + bytes([0x21, family]) + struct.pack(">H", len(body)) + body


def flip_byte(data, index):
    return data[:index] + bytes([data[index] ^ 0x01]) + data[index + 1:]


def datagram(payload, family=0x12, token=APP_TOKEN, session=SESSION, flip=None, hash_token=None,
             flip_before_hash=None):
    src, dst = (("192.0.2.20", 40000), ("198.51.100.9", 5353)) if family == 0x12 else \
        (("2001:db8:ffff::20", 40000), ("2001:db8:1::9", 5353))
    body = session + seal(token, udp_header(src, dst, family) + payload)
    if flip_before_hash is not None:
        body = flip_byte(body, flip_before_hash)
    packet = body + hashlib.sha256(body + (hash_token or token)).digest()
    return (flip_byte(packet, flip) if flip is not None else packet), src, dst


def open_reply(reply, token=APP_TOKEN):
    body, digest = reply[:-32], reply[-32:]
    assert hashlib.sha256(body + token).digest() == digest, "reply hash"
    dec = aes(token).decryptor()
    plain = dec.update(body[16:]) + dec.finalize()
    plain = plain[:-plain[-1]]
    length = struct.unpack(">H", plain[14:16])[0]
    return body[:16], plain[:16 + length], plain[16 + length:]


@pytest.mark.parametrize("family", [0x12, 0x22])
def test_gateway_udp_round_trip(gateway, family):
    gw = gateway()
    payload = b"lab-udp-" * 600
    packet, src, dst = datagram(payload, family)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(5)
        sock.sendto(packet, gw.udp[4])
        try:
            reply = sock.recv(65536)
        except socket.timeout:
            pytest.fail("no reply; gateway log:\n" + "\n".join(gw.lines[:gw.mark()]))
    session, header, answer = open_reply(reply)
    assert session == SESSION and answer == payload
    # The answer comes from the original destination and goes to the original source.
    expected = udp_header(dst, src, family)
    assert header == expected[:14] + struct.pack(">H", len(expected) - 16 - 5) + expected[16:-5]
    gw.wait_for(rf"udp-checked .*bytes={len(payload)}")


BAD_DATAGRAMS = {
    "flipped ciphertext byte": (lambda: datagram(b"x", flip=20)[0], r"hash mismatch"),
    "flipped ciphertext byte, hash over the flipped bytes": (
        lambda: datagram(b"x", flip_before_hash=20)[0], r"bad signature"),
    "flipped hash byte": (lambda: datagram(b"x", flip=-1)[0], r"hash mismatch"),
    "hashed with another token": (lambda: datagram(b"x", hash_token=b"another-token-16")[0],
                                  r"hash mismatch"),
    "unknown session": (lambda: datagram(b"x", session=bytes(16))[0], r"unknown session"),
    "short": (lambda: SESSION + bytes(20), r"short datagram"),
    "wrong token, consistent hash": (lambda: datagram(b"x", token=b"another-token-16")[0],
                                     r"hash mismatch"),
}


@pytest.mark.parametrize("case", sorted(BAD_DATAGRAMS))
def test_gateway_drops_bad_datagrams(gateway, case):
    gw = gateway()
    build, reason = BAD_DATAGRAMS[case]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(1)
        sock.sendto(build(), gw.udp[4])
        gw.wait_for(rf"udp-dropped .*reason={reason}")
        with pytest.raises(socket.timeout):
            sock.recv(65536)


def test_gateway_drops_tampered_header_under_good_hash(gateway):
    """A datagram whose hash is right but whose header carries the TCP family is still refused."""
    gw = gateway()
    header = bytearray(udp_header(("192.0.2.20", 1), ("198.51.100.9", 2), 0x12))
    header[13] = 0x11
    body = SESSION + seal(APP_TOKEN, bytes(header) + b"x")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.sendto(body + hashlib.sha256(body + APP_TOKEN).digest(), gw.udp[4])
    gw.wait_for(r"udp-dropped .*family 0x11 is not UDP")


@pytest.mark.parametrize("knob, check", [
    (("--udp-status", "0"), lambda reply: reply == SESSION + b"\x00\x00"),
    (("--udp-status", "258"), lambda reply: reply == SESSION + b"\x01\x02"),
    (("--udp-bad-hash",), lambda reply: len(reply) >= 48 and
     hashlib.sha256(reply[:-32] + APP_TOKEN).digest() != reply[-32:]),
    (("--udp-silent",), None),
])
def test_gateway_udp_test_knobs(gateway, knob, check):
    gw = gateway(*knob)
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sock:
        sock.settimeout(2)
        sock.sendto(datagram(b"ping")[0], gw.udp[6])
        if check is None:
            with pytest.raises(socket.timeout):
                sock.recv(65536)
            gw.wait_for(r"udp-silent")
        else:
            assert check(sock.recv(65536))
