"""The shared byte helpers against hand-written bytes: the header example, IPv4-mapped sources,
the CRC frame of "abc", the envelope cipher's padding and its lenient removal, key sizes."""
import ipaddress

import pytest

from lab.peers import wire
from lab.peers.tests.test_app_gateway import APP_TOKEN, DEVICE, EXAMPLE_HEADER, USER, USER_TOKEN


def test_wire_formats_the_example_header():
    tlvs = [(0xA3, APP_TOKEN), (0xA4, USER_TOKEN), (0xA2, b"\x00\x02"), (0xA1, b"\x00\x01"),
            (0xA5, USER), (0xA7, DEVICE), (0xA6, b"01")]
    assert wire.format_header(0x11, ("192.0.2.20", 50000), ("203.0.113.7", 443), tlvs) == EXAMPLE_HEADER
    header = wire.parse_header(EXAMPLE_HEADER + b"payload")
    assert header.size == len(EXAMPLE_HEADER) and header.tlvs == tlvs
    assert header.src == (ipaddress.ip_address("192.0.2.20"), 50000)


def test_wire_ipv6_family_writes_ipv4_source_mapped():
    data = wire.format_header(0x21, ("192.0.2.20", 1), ("2001:db8::1", 80))
    assert data[12:16] == bytes.fromhex("2121 0024")
    assert data[16:32] == bytes.fromhex("00000000000000000000ffffc0000214")
    with pytest.raises(wire.WireError, match="invalid address"):
        wire.format_header(0x11, ("2001:db8::20", 1), ("203.0.113.7", 443))


@pytest.mark.parametrize("data, message", [
    (EXAMPLE_HEADER[:15], "truncated header"),
    (EXAMPLE_HEADER[:-1], "truncated header"),
    (b"X" + EXAMPLE_HEADER[1:], "bad signature"),
    (EXAMPLE_HEADER[:12] + b"\x11" + EXAMPLE_HEADER[13:], "bad version/command"),
    (EXAMPLE_HEADER[:13] + b"\x31" + EXAMPLE_HEADER[14:], "unsupported family"),
])
def test_wire_rejects_malformed_headers(data, message):
    with pytest.raises(wire.WireError, match=message):
        wire.parse_header(data)


def test_wire_crc_frame_of_abc_with_empty_token():
    assert wire.crc_frame(b"", b"abc") == bytes.fromhex("00 0007 352441c2 616263")
    assert wire.crc_frame(b"token", b"") == b""


def test_wire_envelope_pads_a_full_block():
    key = b"k" * 16
    ciphertext = wire.envelope_encrypt(b"A" * 16, key)
    assert len(ciphertext) == 32
    assert wire.envelope_decrypt_raw(ciphertext, key) == b"A" * 16 + b"\x10" * 16
    assert wire.envelope_decrypt(ciphertext, key) == b"A" * 16


@pytest.mark.parametrize("plain, expected", [
    (b"abc\x00", b"abc\x00"),           # p = 0 removes nothing
    (b"abcd\x02", b"abc"),
    (b"ab\x03", b""),                   # p >= length leaves nothing
    (b"\x01", b""),
    (b"", b""),
])
def test_wire_lenient_unpad(plain, expected):
    assert wire.unpad_lenient(plain) == expected


@pytest.mark.parametrize("size", [20, 0, 33])
def test_wire_envelope_refuses_other_key_sizes(size):
    with pytest.raises(wire.WireError, match="key size"):
        wire.envelope_encrypt(b"x", b"k" * size)
    with pytest.raises(wire.WireError, match="key size"):
        wire.envelope_decrypt(bytes(16), b"k" * size)


def test_wire_udp_datagram_checks_hash_and_padding():
    token = b"t" * 24
    header = wire.format_header(0x12, ("192.0.2.1", 1), ("198.51.100.2", 2), [(0xA6, b"01")])
    packet = wire.build_udp_datagram(bytes(16), token, header, b"payload")
    assert wire.check_udp_datagram(packet, token) == header + b"payload"
    with pytest.raises(wire.WireError, match="hash mismatch"):
        wire.check_udp_datagram(packet[:-1] + bytes([packet[-1] ^ 1]), token)
    with pytest.raises(wire.WireError, match="hash mismatch"):
        wire.check_udp_datagram(wire.build_udp_datagram(bytes(16), token, header, b"p", True), token)
