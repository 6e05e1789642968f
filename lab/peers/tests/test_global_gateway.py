"""global_gateway: a correct opening message and CRC frames are relayed to the application and its
answer comes back unframed, half-closes passed on both ways; a wrong token, a tampered ciphertext,
a wrong TLV set, a bad frame marker, length or CRC close the connection with the reason logged."""
import hashlib
import socket
import struct
import zlib

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from lab.peers.tests.fixtures import address_of

USER_TOKEN = b"0123456789abcdef0123456789abcdef"  # 32 bytes: AES-256, IV "0123456789abcdef"
DEVICE = b"dev-0001"
SIG = bytes.fromhex("0d0a0d0a000d0a515549540a")


def seal(key, plain):
    pad = 16 - len(plain) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(key[:16])).encryptor()
    return enc.update(plain + bytes([pad]) * pad) + enc.finalize()


def header(family=0x11, tlvs=None, v6=False):
    tlvs = (bytes([0xA7]) + struct.pack(">H", len(DEVICE)) + DEVICE) if tlvs is None else tlvs
    if v6:  # local client 127.0.0.1 written IPv4-mapped, destination 2001:db8::7:7
        addrs = bytes(10) + b"\xff\xff" + bytes([127, 0, 0, 1]) + \
            bytes.fromhex("20010db8000000000000000000070007")
    else:  # local client 192.0.2.20, destination 203.0.113.7
        addrs = bytes([192, 0, 2, 20, 203, 0, 113, 7])
    body = addrs + struct.pack(">HH", 50000, 443) + tlvs
    return SIG + bytes([0x21, family]) + struct.pack(">H", len(body)) + body


def opening(hdr, token=USER_TOKEN, flip=None):
    ciphertext = seal(token, hdr)
    if flip is not None:
        ciphertext = ciphertext[:flip] + bytes([ciphertext[flip] ^ 0x80]) + ciphertext[flip + 1:]
    return hashlib.sha256(token).digest() + struct.pack(">H", len(ciphertext)) + ciphertext


def frame(data, token=USER_TOKEN, crc_delta=0, marker=0, length_delta=0):
    crc = (zlib.crc32(token + data) + crc_delta) & 0xFFFFFFFF
    return bytes([marker]) + struct.pack(">HI", len(data) + 4 + length_delta, crc) + data


def test_frame_of_five_bytes_is_twelve_bytes():
    assert len(frame(b"hello")) == 12
    assert frame(b"hello")[:3] == b"\x00\x00\x09"


@pytest.fixture
def global_gw(app_server, start_peer):
    echo4, echo6 = app_server.addr["tcp-echo"][4], app_server.addr["tcp-echo"][6]
    peer = start_peer("global_gateway", "--listen", "127.0.0.1:0", "--user-token", USER_TOKEN.decode(),
                      "--device-id", DEVICE.decode(), "--header-timeout", "2",
                      "--route", f"203.0.113.0/24=127.0.0.1:{echo4[1]}",
                      "--route", f"2001:db8::/32=[::1]:{echo6[1]}")
    peer.wait_for(" ready ")
    peer.address = address_of(peer.wait_for(r"service=global address=(\S+)"))
    return peer


def exchange(address, data):
    with socket.create_connection(address, timeout=10) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        got = b""
        while len(got) < 1 << 24:
            chunk = sock.recv(65536)
            if not chunk:
                return got
            got += chunk
    raise AssertionError("more data than expected")


@pytest.mark.parametrize("v6", [False, True], ids=["ipv4", "ipv6"])
def test_global_gateway_relays_frames(global_gw, v6):
    chunks = [b"hello", bytes(range(256)) * 100, b"x" * 65531]
    answer = exchange(global_gw.address, opening(header(0x21 if v6 else 0x11, v6=v6))
                      + b"".join(frame(c) for c in chunks))
    assert answer == b"".join(chunks)
    global_gw.wait_for(r"checked .*tlvs=A7 device=dev-0001")
    global_gw.wait_for(rf"end direction=client->app bytes={sum(map(len, chunks))}")
    global_gw.wait_for(rf"end direction=app->client bytes={sum(map(len, chunks))}")
    assert not any(USER_TOKEN.decode() in line for line in global_gw.lines)


BAD_STREAMS = {
    "unknown user token": (opening(header(), token=b"fedcba9876543210fedcba9876543210"),
                           r"unknown user token hash"),
    "flipped byte in the first block": (opening(header(), flip=3), r"bad padding|bad signature"),
    "flipped byte in the last block": (opening(header(), flip=-1),
                                       r"bad padding|after the header|TLV|runs past"),
    # In CBC a flip in the block before the last flips the same bit of the padding byte.
    "flipped padding byte": (opening(header(), flip=-17), r"bad padding"),
    "two TLVs": (opening(header(tlvs=bytes.fromhex("a600023031a7000130"))), r"TLVs A6,A7"),
    "no TLV": (opening(header(tlvs=b"")), r"TLVs  \(want A7 only\)"),
    "udp family": (opening(header(family=0x12)), r"family 0x12 is not TCP"),
    "other device": (opening(header(tlvs=bytes.fromhex("a70003") + b"dev")), r"unknown device id"),
    "length not a block multiple": (hashlib.sha256(USER_TOKEN).digest() + b"\x00\x11" + bytes(17),
                                    r"bad ciphertext length 17"),
    "truncated opening": (opening(header())[:40], r"connection ended inside the opening message"),
    "bad crc": (opening(header()) + frame(b"good") + frame(b"evil", crc_delta=1), r"crc mismatch"),
    "crc under another token": (opening(header()) + frame(b"evil", token=b"x" * 32), r"crc mismatch"),
    "bad marker": (opening(header()) + frame(b"data", marker=1), r"bad frame marker 0x01"),
    "empty frame": (opening(header()) + frame(b"", length_delta=0), r"bad frame length 4"),
    "truncated frame": (opening(header()) + frame(b"data", length_delta=3), r"truncated frame: 4 of 7"),
}


@pytest.mark.parametrize("case", sorted(BAD_STREAMS))
def test_global_gateway_refuses_bad_input(global_gw, case):
    data, reason = BAD_STREAMS[case]
    answer = exchange(global_gw.address, data)
    global_gw.wait_for(r"rejected .*reason=.*(" + reason + ")")
    # At most the good frame before a bad one reached the application and came back.
    assert answer in (b"", b"good")
    assert not any("end direction=client->app" in line for line in global_gw.lines)
