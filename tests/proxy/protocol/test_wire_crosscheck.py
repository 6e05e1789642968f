"""The gateway messages built a second time, in Python from the byte tables, and compared byte for
byte with what the engine's code produces (through tests/tools/wire_tool). Replies built here are
read by the engine's code. Nothing is sent anywhere: bytes travel as hexadecimal arguments."""
import hashlib
import ipaddress
import os
import struct
import subprocess
import zlib

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TOOL = os.environ.get("WIRE_TOOL", "")
SIGNATURE = bytes.fromhex("0d0a0d0a000d0a515549540a")


@pytest.fixture(scope="module", autouse=True)
def tool_present():
    if not TOOL or not os.path.exists(TOOL):
        pytest.fail(f"wire_tool not found (WIRE_TOOL={TOOL!r}); build the tests first")


def tool(*args, ok=True):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30, check=False)
    if ok:
        assert done.returncode == 0, done.stderr
    return done


def tool_hex(*args):
    return bytes.fromhex(tool(*args).stdout.strip())


def header(family, src, sport, dst, dport, tlvs=()):
    v6 = family >> 4 == 2
    def addr(text):
        ip = ipaddress.ip_address(text)
        if v6:
            return (ipaddress.IPv6Address(f"::ffff:{ip}") if ip.version == 4 else ip).packed
        if ip.version == 6:
            assert ip.ipv4_mapped is not None
            return ip.ipv4_mapped.packed
        return ip.packed
    block = addr(src) + addr(dst) + struct.pack(">HH", sport, dport)
    tlv_block = b"".join(struct.pack(">BH", t, len(v)) + v for t, v in tlvs)
    return SIGNATURE + bytes([0x21, family]) + struct.pack(">H", len(block) + len(tlv_block)) \
        + block + tlv_block


def envelope_encrypt(plain, key):
    pad = 16 - len(plain) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(key[:16])).encryptor()
    return enc.update(plain + bytes([pad]) * pad) + enc.finalize()


def envelope_decrypt(cipher, key):
    dec = Cipher(algorithms.AES(key), modes.CBC(key[:16])).decryptor()
    plain = dec.update(cipher) + dec.finalize()
    return plain[:-plain[-1]]


def crc_frame(usertoken, data):
    if not data:
        return b""
    crc = zlib.crc32(usertoken + data) & 0xFFFFFFFF
    return b"\x00" + struct.pack(">HI", len(data) + 4, crc) + data


def opening(usertoken, hdr):
    enc = envelope_encrypt(hdr, usertoken)
    return hashlib.sha256(usertoken).digest() + struct.pack(">H", len(enc)) + enc


def udp_datagram(session_hex, token, hdr, payload):
    head = bytes.fromhex(session_hex) + envelope_encrypt(hdr + payload, token)
    return head + hashlib.sha256(head + token).digest()


APP_TLVS = [(0xA3, b"app-token"), (0xA4, b"user-token-value"), (0xA2, b"\x00\x02"),
            (0xA1, b"\x00\x01"), (0xA5, b"alice"), (0xA7, b"device-7"), (0xA6, b"01")]


def tlv_args(tlvs):
    return [f"{t}:{v.hex()}" for t, v in tlvs]


@pytest.mark.parametrize("family,src,sport,dst,dport,tlvs", [
    (0x11, "192.0.2.20", 50000, "203.0.113.7", 443, APP_TLVS),
    (0x21, "192.0.2.20", 50000, "2001:db8::1", 80, APP_TLVS),
    (0x21, "2001:db8::9", 1, "203.0.113.7", 443, [(0xA7, b"device-7")]),
    (0x12, "198.51.100.3", 5353, "203.0.113.53", 53, [(0xA6, b"01")]),
    (0x22, "2001:db8::3", 5353, "2001:db8::53", 53, [(0xA6, b"01"), (0xA3, b"")]),
])
def test_header(family, src, sport, dst, dport, tlvs):
    got = tool_hex("header", str(family), src, str(sport), dst, str(dport), *tlv_args(tlvs))
    assert got.hex() == header(family, src, sport, dst, dport, tlvs).hex()


def test_header_v4_family_refuses_v6_address():
    done = tool("header", "17", "2001:db8::9", "1", "203.0.113.7", "443", ok=False)
    assert done.returncode == 1 and "invalid address" in done.stderr


@pytest.mark.parametrize("token,data", [
    (b"", b"abc"), (b"user-token", b"abc"), (b"user-token", bytes(range(256)) * 40), (b"t", b""),
])
def test_crc_frame(token, data):
    assert tool_hex("crc", token.hex(), data.hex()) == crc_frame(token, data)


def test_crc_frame_of_abc_without_token():
    assert crc_frame(b"", b"abc").hex() == "000007352441c2616263"


@pytest.mark.parametrize("token", [b"0123456789abcdef", b"k" * 24, b"0123456789abcdef" * 2])
def test_opening_message(token):
    hdr = header(0x11, "192.0.2.20", 40000, "203.0.113.7", 443, [(0xA7, b"device-7")])
    assert tool_hex("opening", token.hex(), hdr.hex()) == opening(token, hdr)


def test_opening_message_refuses_bad_key_size():
    done = tool("opening", (b"x" * 20).hex(), "00", ok=False)
    assert done.returncode == 1 and "invalid key size 20" in done.stderr


@pytest.mark.parametrize("payload", [b"", b"q" * 15, b"\x00" * 16, bytes(range(200))])
def test_udp_datagram(payload):
    session = "00112233445566778899AABBCCDDEEFF"
    token = b"access-token-32-bytes-long-00000"
    hdr = header(0x12, "198.51.100.3", 5353, "203.0.113.53", 53, [(0xA6, b"01")])
    got = tool_hex("udp", session, token.hex(), hdr.hex(), payload.hex())
    assert got == udp_datagram(session, token, hdr, payload)


def test_replies_read_by_the_engine():
    token = b"0123456789abcdef"
    session = "ffeeddccbbaa99887766554433221100"
    hdr = header(0x22, "2001:db8::53", 53, "2001:db8::3", 5353, [(0xA6, b"01")])
    reply = udp_datagram(session, token, hdr, b"answer")
    out = tool("reply", token.hex(), reply.hex()).stdout.split()
    assert out == ["data", "34", "[2001:db8::53]:53", "[2001:db8::3]:5353", b"answer".hex()]

    status = bytes.fromhex(session) + struct.pack(">H", 503)
    assert tool("reply", token.hex(), status.hex()).stdout.split() == ["status", "503"]

    tampered = bytearray(reply)
    tampered[20] ^= 1
    done = tool("reply", token.hex(), bytes(tampered).hex(), ok=False)
    assert done.returncode == 1 and "digest mismatch" in done.stderr

    # Our own datagram decrypts here to exactly the header and payload that went in.
    ours = tool_hex("udp", session, token.hex(), hdr.hex(), b"ping".hex())
    assert envelope_decrypt(ours[16:-32], token) == hdr + b"ping"


def local_header():
    """A version 2 header with the LOCAL command: no addresses at all."""
    return SIGNATURE + bytes([0x20, 0x00]) + struct.pack(">H", 0)


@pytest.mark.parametrize("name,build,error", [
    ("between the two forms", lambda s, t: bytes.fromhex(s) + b"\x00" * 14, "invalid length 30"),
    ("no addresses", lambda s, t: udp_datagram(s, t, local_header(), b"x"), "no addresses"),
    ("TCP family", lambda s, t: udp_datagram(
        s, t, header(0x11, "203.0.113.53", 53, "192.0.2.3", 5353), b"x"), "not of a UDP family"),
    ("no header", lambda s, t: udp_datagram(s, t, b"not a header", b""), "proxy header"),
])
def test_replies_the_engine_drops(name, build, error):
    """Replies built here that the engine's one reply reader (the UDP relay's) must refuse, each for
    its own reason."""
    token = b"0123456789abcdef"
    session = "ffeeddccbbaa99887766554433221100"
    done = tool("reply", token.hex(), build(session, token).hex(), ok=False)
    assert done.returncode == 1 and error in done.stderr, (name, done.stderr)

