"""Byte formats spoken between the engine and the gateways: the PROXY v2 header with our TLVs, the
CRC frame, the envelope cipher, the global opening message and the application UDP datagrams."""
import hashlib
import hmac
import ipaddress
import struct
import zlib
from dataclasses import dataclass, field

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SIGNATURE = bytes.fromhex("0d0a0d0a000d0a515549540a")
VERSION_PROXY = 0x21

TCP4, TCP6, UDP4, UDP6 = 0x11, 0x21, 0x12, 0x22
ADDRESS_BLOCK = {TCP4: 12, UDP4: 12, TCP6: 36, UDP6: 36}

TLV_VERSION, TLV_UDPFRAG, TLV_APP_TOKEN, TLV_USER_TOKEN = 0xA1, 0xA2, 0xA3, 0xA4
TLV_USER_NAME, TLV_MARK, TLV_DEVICE = 0xA5, 0xA6, 0xA7
# The order and fixed values of the application TCP header's TLVs.
APP_TLV_ORDER = (TLV_APP_TOKEN, TLV_USER_TOKEN, TLV_UDPFRAG, TLV_VERSION, TLV_USER_NAME, TLV_DEVICE,
                 TLV_MARK)
FIXED_TLV_VALUES = {TLV_VERSION: b"\x00\x01", TLV_UDPFRAG: b"\x00\x02", TLV_MARK: b"01"}

HEADER_PREFIX = 16
SESSION_ID_LEN = 16
HASH_LEN = 32
STATUS_REPLY_LEN = SESSION_ID_LEN + 2
MIN_DATA_DATAGRAM = SESSION_ID_LEN + HASH_LEN  # 48: the engine's own lower bound for data replies
FRAME_PREFIX = 7
BLOCK = 16


class WireError(ValueError):
    """A byte string that does not follow its format; the text says what is wrong."""


def fingerprint(secret):
    """A short, stable name for a token that can go into a log line instead of the token."""
    if isinstance(secret, str):
        secret = secret.encode()
    return "sha256:" + hashlib.sha256(secret).hexdigest()[:8]


# ---------------------------------------------------------------------------- PROXY v2 header

@dataclass
class Header:
    command: int
    family: int
    src: tuple  # (ipaddress object, port)
    dst: tuple
    tlvs: list = field(default_factory=list)  # [(type, value bytes)] in wire order
    size: int = 0  # bytes the header occupies: 16 + length

    def tlv_types(self):
        return [t for t, _ in self.tlvs]


def _addr_bytes(address, family):
    ip = ipaddress.ip_address(address) if not isinstance(address, (ipaddress.IPv4Address,
                                                                   ipaddress.IPv6Address)) else address
    if family in (TCP4, UDP4):
        if ip.version == 6:
            if ip.ipv4_mapped is None:
                raise WireError(f"invalid address {ip} for an IPv4 family")
            ip = ip.ipv4_mapped
        return ip.packed
    if ip.version == 4:
        ip = ipaddress.IPv6Address("::ffff:" + str(ip))
    return ip.packed


def format_header(family, src, dst, tlvs=(), command=VERSION_PROXY):
    """Header bytes for family, src/dst (address, port) and [(type, value)] TLVs, in that order."""
    if family not in ADDRESS_BLOCK:
        raise WireError(f"unknown family 0x{family:02x}")
    tlv_block = b"".join(struct.pack(">BH", t, len(v)) + bytes(v) for t, v in tlvs)
    length = ADDRESS_BLOCK[family] + len(tlv_block)
    if length > 0xFFFF:
        raise WireError("header longer than 65535 bytes")
    addresses = (_addr_bytes(src[0], family) + _addr_bytes(dst[0], family)
                 + struct.pack(">HH", src[1], dst[1]))
    return SIGNATURE + bytes([command, family]) + struct.pack(">H", length) + addresses + tlv_block


def header_length(prefix):
    """From the first 16 bytes: the number of bytes that follow them (after checking the signature)."""
    if len(prefix) < HEADER_PREFIX:
        raise WireError(f"truncated header: {len(prefix)} bytes")
    if prefix[:12] != SIGNATURE:
        raise WireError("bad signature " + prefix[:12].hex())
    return struct.unpack(">H", prefix[14:16])[0]


def parse_header(data):
    """Reads one version 2 header at the start of data; trailing bytes are left for the caller."""
    length = header_length(data)
    command, family = data[12], data[13]
    if command >> 4 != 2:
        raise WireError(f"bad version/command 0x{command:02x}")
    end = HEADER_PREFIX + length
    if len(data) < end:
        raise WireError(f"truncated header: length {length} but {len(data) - HEADER_PREFIX} bytes")
    if family not in ADDRESS_BLOCK:
        raise WireError(f"unsupported family 0x{family:02x}")
    block = ADDRESS_BLOCK[family]
    if length < block:
        raise WireError(f"length {length} shorter than the {block}-byte address block of family "
                        f"0x{family:02x}")
    body = data[HEADER_PREFIX:end]
    if block == 12:
        src_ip, dst_ip = ipaddress.IPv4Address(body[0:4]), ipaddress.IPv4Address(body[4:8])
    else:
        src_ip, dst_ip = ipaddress.IPv6Address(body[0:16]), ipaddress.IPv6Address(body[16:32])
    src_port, dst_port = struct.unpack(">HH", body[block - 4:block])
    tlvs, pos = [], block
    while pos < length:
        if length - pos < 3:
            raise WireError(f"truncated TLV at offset {HEADER_PREFIX + pos}")
        tlv_type, tlv_len = struct.unpack(">BH", body[pos:pos + 3])
        if pos + 3 + tlv_len > length:
            raise WireError(f"TLV 0x{tlv_type:02X} of {tlv_len} bytes runs past the header")
        tlvs.append((tlv_type, bytes(body[pos + 3:pos + 3 + tlv_len])))
        pos += 3 + tlv_len
    return Header(command, family, (src_ip, src_port), (dst_ip, dst_port), tlvs, end)


def plain_ip(ip):
    """An IPv4-mapped IPv6 address as the IPv4 address it stands for; others unchanged."""
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return ip.ipv4_mapped
    return ip


# ---------------------------------------------------------------------------- envelope cipher

def _cipher(key):
    if len(key) not in (16, 24, 32):
        raise WireError(f"invalid key size {len(key)} (want 16, 24 or 32 bytes)")
    return Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(key[:16])))


def pkcs7_pad(data, block=BLOCK):
    p = block - len(data) % block
    return bytes(data) + bytes([p]) * p


def envelope_encrypt(plaintext, key):
    encryptor = _cipher(key).encryptor()
    return encryptor.update(pkcs7_pad(plaintext)) + encryptor.finalize()


def envelope_decrypt_raw(ciphertext, key):
    """The decrypted blocks, padding still on."""
    if len(ciphertext) % BLOCK != 0:
        raise WireError("decrypt fail")
    decryptor = _cipher(key).decryptor()
    return decryptor.update(bytes(ciphertext)) + decryptor.finalize()


def unpad_lenient(plain):
    """The engine's padding removal: last byte p; strip p bytes if p < length, else nothing is left."""
    if len(plain) <= 1:
        return b""
    p = plain[-1]
    return plain[:len(plain) - p] if p < len(plain) else b""


def padding_valid(plain):
    """True when plain ends in well-formed PKCS#7 padding, as every encrypting side writes it."""
    if not plain or len(plain) % BLOCK:
        return False
    p = plain[-1]
    return 1 <= p <= BLOCK and plain[-p:] == bytes([p]) * p


def envelope_decrypt(ciphertext, key):
    return unpad_lenient(envelope_decrypt_raw(ciphertext, key))


# ---------------------------------------------------------------------------- CRC frame

def crc32(token, data):
    return zlib.crc32(bytes(data), zlib.crc32(bytes(token))) & 0xFFFFFFFF


def crc_frame(token, data):
    """One client chunk of the global relay; empty data gives empty bytes, as the engine sends it."""
    if not data:
        return b""
    if len(data) + 4 > 0xFFFF:
        raise WireError(f"chunk of {len(data)} bytes does not fit a frame")
    return b"\x00" + struct.pack(">HI", len(data) + 4, crc32(token, data)) + bytes(data)


def check_frame_prefix(prefix):
    """From a frame's first 7 bytes: (data length, CRC); raises on a bad marker or length."""
    if len(prefix) != FRAME_PREFIX:
        raise WireError(f"truncated frame prefix: {len(prefix)} bytes")
    if prefix[0] != 0:
        raise WireError(f"bad frame marker 0x{prefix[0]:02x}")
    length, crc = struct.unpack(">HI", prefix[1:7])
    if length <= 4:
        raise WireError(f"bad frame length {length} (data length must be at least 1)")
    return length - 4, crc


# ---------------------------------------------------------------------------- global opening

def global_opening(user_token, header):
    ciphertext = envelope_encrypt(header, user_token)
    return hashlib.sha256(user_token).digest() + struct.pack(">H", len(ciphertext)) + ciphertext


# ---------------------------------------------------------------------------- UDP datagrams

def datagram_hash(body, token):
    return hashlib.sha256(bytes(body) + bytes(token)).digest()


def build_udp_datagram(session_id, token, header, payload, corrupt_hash=False):
    """Session id, envelope(header + payload), SHA-256 over both plus the token: either direction."""
    if len(session_id) != SESSION_ID_LEN:
        raise WireError(f"session id of {len(session_id)} bytes")
    body = bytes(session_id) + envelope_encrypt(bytes(header) + bytes(payload), token)
    digest = datagram_hash(body, token)
    if corrupt_hash:
        digest = bytes([digest[0] ^ 0xFF]) + digest[1:]
    return body + digest


def status_datagram(session_id, code):
    return bytes(session_id) + struct.pack(">H", code)


def check_udp_datagram(datagram, token):
    """Verifies the trailing hash under token and returns the decrypted, strictly unpadded plaintext."""
    if len(datagram) < SESSION_ID_LEN + BLOCK + HASH_LEN:
        raise WireError(f"datagram of {len(datagram)} bytes is too short")
    body, digest = datagram[:-HASH_LEN], datagram[-HASH_LEN:]
    if not hmac.compare_digest(datagram_hash(body, token), digest):
        raise WireError("hash mismatch")
    plain = envelope_decrypt_raw(body[SESSION_ID_LEN:], token)
    if not padding_valid(plain):
        raise WireError("bad padding")
    return plain[:len(plain) - plain[-1]]
