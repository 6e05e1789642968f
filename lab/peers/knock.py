"""The knock datagram and its reply, as the controller and the gateways read and write them.

Datagram: AES-256-CBC(knock plaintext) under the knock key (IV = the key's first 16 bytes, PKCS#7),
then the MD5 of the plaintext as 32 lower-case hex characters, in clear.
Plaintext: kind (1 byte), nonce (8 ASCII letters), the Unix time in milliseconds as decimal digits,
then items of one tag byte, one length byte and the value, in the kind's order; A6 (Base64 of the
RSA PKCS#1 v1.5 encrypted client secret) is always last.
Reply: AES-256-CBC(JSON {"dest_port", "exp"}) under the same key and IV."""
import base64
import binascii
import hashlib
import hmac
import json
from dataclasses import dataclass, field

from cryptography.hazmat.primitives.asymmetric import padding

from lab.peers import wire

SAGA, SAGC, GLOBAL, DNS = 0x00, 0x01, 0x02, 0x03
KIND_NAMES = {SAGA: "saga", SAGC: "sagc", GLOBAL: "global", DNS: "dns"}

A1, A2, A3, A4, A5, A6, A7, A8, A9 = range(0xA1, 0xAA)
ITEM_NAMES = {A1: "address", A2: "device", A3: "auth_session", A4: "access_token", A5: "client_id",
              A6: "secret", A7: "port", A8: "transport", A9: "private_gateway"}
ITEM_ORDER = {
    SAGC: (A1, A8, A2, A6),
    SAGA: (A1, A8, A7, A2, A3, A4, A5, A9, A6),
    GLOBAL: (A1, A7, A8, A2, A3, A9, A6),
    DNS: (A1, A8, A2, A6),
}
TRANSPORTS = {SAGC: (b"tcp",), SAGA: (b"tcp", b"udp"), GLOBAL: (b"tcp",), DNS: (b"udp",)}

KEY_LEN = 32
MD5_HEX_LEN = 32
NONCE_LEN = 8
RSA_CIPHERTEXT_LEN = 128
SECRET_TEXT_LEN = 172  # Base64 of 128 bytes
MAX_REPLY = 1024  # the engine reads a reply into this many bytes


class KnockError(ValueError):
    """A knock that breaks the format or a check; the text is the logged reason."""


@dataclass
class Knock:
    kind: int
    nonce: str
    ts_ms: int
    items: list = field(default_factory=list)  # [(tag, value bytes)] in wire order

    def tags(self):
        return tuple(t for t, _ in self.items)

    def value(self, tag):
        return dict(self.items)[tag]


def check_key(key):
    if len(key) != KEY_LEN:
        raise KnockError(f"knock key of {len(key)} bytes (want {KEY_LEN})")
    return bytes(key)


def open_datagram(datagram, key):
    """The plaintext of a knock datagram, after checking its cipher text, padding and MD5."""
    if len(datagram) < wire.BLOCK + MD5_HEX_LEN:
        raise KnockError(f"datagram of {len(datagram)} bytes is too short")
    ciphertext, digest = datagram[:-MD5_HEX_LEN], datagram[-MD5_HEX_LEN:]
    if any(c not in b"0123456789abcdef" for c in digest):
        raise KnockError("MD5 is not 32 lower-case hex characters")
    if len(ciphertext) % wire.BLOCK:
        raise KnockError(f"cipher text of {len(ciphertext)} bytes is not whole blocks")
    plain = wire.envelope_decrypt_raw(ciphertext, check_key(key))
    if not wire.padding_valid(plain):
        raise KnockError("bad padding")
    plain = plain[:len(plain) - plain[-1]]
    if not hmac.compare_digest(hashlib.md5(plain).hexdigest().encode(), bytes(digest)):
        raise KnockError("MD5 mismatch")
    return plain


def parse_plaintext(plain):
    """Kind, nonce, time and items; every byte must belong to one of them."""
    if len(plain) < 1 + NONCE_LEN + 1:
        raise KnockError(f"plaintext of {len(plain)} bytes is too short")
    kind = plain[0]
    if kind not in KIND_NAMES:
        raise KnockError(f"unknown kind 0x{kind:02x}")
    nonce = plain[1:1 + NONCE_LEN]
    if not all(c in b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" for c in nonce):
        raise KnockError(f"nonce {nonce!r} is not 8 letters")
    pos = 1 + NONCE_LEN
    end = pos
    while end < len(plain) and 0x30 <= plain[end] <= 0x39:
        end += 1
    digits = plain[pos:end]
    if not digits:
        raise KnockError("no time stamp")
    if len(digits) > 1 and digits[0] == 0x30:
        raise KnockError(f"time stamp {digits.decode()} has a leading zero")
    items = []
    pos = end
    while pos < len(plain):
        if len(plain) - pos < 2:
            raise KnockError(f"truncated item at offset {pos}")
        tag, length = plain[pos], plain[pos + 1]
        if pos + 2 + length > len(plain):
            raise KnockError(f"item 0x{tag:02X} of {length} bytes runs past the end")
        items.append((tag, bytes(plain[pos + 2:pos + 2 + length])))
        pos += 2 + length
    return Knock(kind, nonce.decode(), int(digits), items)


def decrypt_secret(text, private_key):
    """The client secret from item A6: strict Base64 of 128 bytes, RSA PKCS#1 v1.5."""
    if len(text) != SECRET_TEXT_LEN:
        raise KnockError(f"secret item of {len(text)} characters (want {SECRET_TEXT_LEN})")
    try:
        ciphertext = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as err:
        raise KnockError(f"secret item is not Base64: {err}") from err
    try:
        return private_key.decrypt(ciphertext, padding.PKCS1v15())
    except ValueError as err:
        raise KnockError("secret item does not decrypt with the private key") from err


def seal_reply(fields, key):
    """A reply datagram: the JSON object encrypted under the knock key."""
    data = wire.envelope_encrypt(json.dumps(fields, separators=(",", ":")).encode(), check_key(key))
    if len(data) > MAX_REPLY:
        raise KnockError(f"reply of {len(data)} bytes is longer than {MAX_REPLY}")
    return data
