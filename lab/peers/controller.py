"""Lab controller: the knock service and, with --https, the HTTPS API (controller_api.py) in the
same process, sharing the devices and their client secrets.

Knock service on UDP (17048 by default): every datagram is decrypted under the knock key, its
padding and MD5 checked, its plaintext parsed (kind, 8-letter nonce, millisecond time, items in the
kind's order), item A6 RSA-decrypted with the private key and compared with the client secret of the
device named in A2, the time stamp checked against the clock (and against replays), and the items
of the kind checked: A1 is the address the knock arrived at, A8 the kind's transport, A7 a port,
A9 empty or an address, A3/A4/A5 accepted values when lists are given. Only a knock that passes
everything is answered, with {"dest_port", "exp"} encrypted under the knock key; anything else gets
no answer and its reason logged. Each knock is also written to the --record file as one JSON line,
secrets and tokens only as fingerprints. With --learn-devices a knock from a device that is not
configured is accepted once its A6 decrypts, and the secret it carries becomes that device's
client secret for later knocks and for the API's signatures."""
import argparse
import asyncio
import ipaddress
import json
import socket
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from lab.peers import controller_api, knock, wire
from lab.peers.common import Log, endpoint_text, one_of, parse_endpoint, run_server

log = Log("controller")

DEFAULT_LISTEN = "0.0.0.0:17048"
MAX_REPLAY_ENTRIES = 100000
MAX_LEARNT_DEVICES = 10000


class Config:
    def __init__(self, args):
        with open(args.knock_key_file, "rb") as f:
            self.knock_key = knock.check_key(f.read().rstrip(b"\r\n"))
        with open(args.private_key, "rb") as f:
            self.private_key = serialization.load_pem_private_key(f.read(), password=None)
        if not isinstance(self.private_key, rsa.RSAPrivateKey):
            raise ValueError(f"{args.private_key}: not an RSA private key")
        self.devices = {}
        for entry in args.device:
            device, sep, secret = entry.partition("=")
            if not sep or not device or not secret:
                raise ValueError(f"device {entry!r}: want ID=SECRET")
            self.devices[device.encode()] = secret.encode()
        self.auth_sessions, self.access_tokens, self.client_ids = [], [], []
        self.user_tokens, self.users = [], []
        if args.accept_file:
            with open(args.accept_file, encoding="utf-8") as f:
                accepted = json.load(f)
            for device, secret in accepted.get("devices", {}).items():
                self.devices[device.encode()] = secret.encode()
            self.auth_sessions += [t.encode() for t in accepted.get("auth_sessions", [])]
            self.access_tokens += [t.encode() for t in accepted.get("access_tokens", [])]
            self.client_ids += [t.encode() for t in accepted.get("client_ids", [])]
            self.user_tokens += [t.encode() for t in accepted.get("user_tokens", [])]
            self.users += [t.encode() for t in accepted.get("users", [])]
        self.learn_devices = args.learn_devices
        if not self.devices and not self.learn_devices:
            raise ValueError("no device: give --device ID=SECRET or devices in --accept-file, "
                             "or --learn-devices")
        # Client address -> monotonic time of its last accepted controller knock, for the API.
        self.controller_knocks = {}


def is_port(value):
    return value.isdigit() and not value.startswith(b"0") and 1 <= int(value) <= 65535


def ip_text(value):
    try:
        return ipaddress.ip_address(value.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return None


def record_items(parsed):
    """What the record keeps of each item: texts as they are, secrets and tokens as fingerprints."""
    items = {}
    for tag, value in parsed.items:
        name = knock.ITEM_NAMES.get(tag, f"0x{tag:02X}")
        if tag in (knock.A3, knock.A4, knock.A6):
            items[name] = wire.fingerprint(value)
        else:
            items[name] = value.decode("utf-8", "replace")
    return items


class KnockService(asyncio.DatagramProtocol):
    def __init__(self, config, args, local_host, recorder):
        self.config, self.args, self.recorder = config, args, recorder
        local = ipaddress.ip_address(local_host)
        # A1 must name the address that was knocked; a wildcard listener can't tell which that was.
        self.local = None if local.is_unspecified else local
        self.seen = {}  # (nonce, ts) -> time seen, for replays within the allowed skew

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        client_text = endpoint_text(*client[:2])
        entry = {"time": round(time.time(), 3), "mono": time.monotonic(), "client": client_text,
                 "bytes": len(data)}
        try:
            parsed = knock.parse_plaintext(knock.open_datagram(data, self.config.knock_key))
            entry.update(kind=knock.KIND_NAMES[parsed.kind], nonce=parsed.nonce, ts=parsed.ts_ms,
                         items=record_items(parsed))
            device = self.check(parsed)
        except knock.KnockError as err:
            entry.update(result="rejected", reason=str(err))
            self.recorder(entry)
            log("knock-rejected", client=client_text, reason=err)
            return
        if parsed.kind == knock.SAGC:
            self.config.controller_knocks[client[0]] = time.monotonic()
        if self.args.silent:
            entry.update(result="accepted", answered=False)
            self.recorder(entry)
            log("knock-accepted", client=client_text, kind=entry["kind"], device=device,
                answered="no")
            return
        reply = knock.seal_reply({"dest_port": self.args.dest_port, "exp": self.args.exp},
                                 self.config.knock_key)
        # Recorded before the answer goes out, so a client that has its answer finds the record.
        entry.update(result="accepted", answered=True)
        self.recorder(entry)
        self.transport.sendto(reply, client)
        log("knock-accepted", client=client_text, kind=entry["kind"], device=device, answered="yes")

    def check(self, parsed):
        """Every check of a parsed knock; returns the device id."""
        order = knock.ITEM_ORDER[parsed.kind]
        if parsed.tags() != order:
            raise knock.KnockError("items " + ",".join(f"{t:02X}" for t in parsed.tags())
                                   + " (want " + ",".join(f"{t:02X}" for t in order) + ")")
        now_ms = int(time.time() * 1000)
        skew_ms = int(self.args.max_skew * 1000)
        if abs(now_ms - parsed.ts_ms) > skew_ms:
            raise knock.KnockError(f"time stamp {parsed.ts_ms} is {now_ms - parsed.ts_ms} ms off")
        address = ip_text(parsed.value(knock.A1))
        if address is None:
            raise knock.KnockError(f"A1 {parsed.value(knock.A1)[:64]!r} is not an address")
        if self.local is not None and address != self.local:
            raise knock.KnockError(f"A1 {address} is not the knocked address {self.local}")
        transport = parsed.value(knock.A8)
        if transport not in knock.TRANSPORTS[parsed.kind]:
            raise knock.KnockError(f"A8 {transport[:8]!r} is not a transport of this kind")
        if knock.A7 in order and not is_port(parsed.value(knock.A7)):
            raise knock.KnockError(f"A7 {parsed.value(knock.A7)[:16]!r} is not a port")
        if knock.A9 in order and parsed.value(knock.A9) and ip_text(parsed.value(knock.A9)) is None:
            raise knock.KnockError(f"A9 {parsed.value(knock.A9)[:64]!r} is not an address")
        for tag, accepted, what in ((knock.A3, self.config.auth_sessions, "auth session"),
                                    (knock.A4, self.config.access_tokens, "access token"),
                                    (knock.A5, self.config.client_ids, "client id")):
            if tag in order and accepted and not one_of(parsed.value(tag), accepted):
                raise knock.KnockError(f"unknown {what} {wire.fingerprint(parsed.value(tag))}")
        device = parsed.value(knock.A2)
        secret = self.config.devices.get(device)
        text = parsed.value(knock.A6)
        if secret is None and self.config.learn_devices:
            return self.learn(parsed, device, text, now_ms, skew_ms)
        if secret is None:
            raise knock.KnockError(f"unknown device id {device[:64]!r}")
        if not one_of(knock.decrypt_secret(text, self.config.private_key), [secret]):
            raise knock.KnockError("client secret does not match the device")
        self.remember(parsed, now_ms, skew_ms)
        return device.decode("utf-8", "replace")

    def learn(self, parsed, device, text, now_ms, skew_ms):
        """A first knock from a device: its secret is whatever A6 carries, once it decrypts."""
        if not device or len(device) > 128 or not all(0x21 <= c <= 0x7E for c in device):
            raise knock.KnockError(f"device id {device[:64]!r} is not printable text")
        secret = knock.decrypt_secret(text, self.config.private_key)
        if not secret:
            raise knock.KnockError("empty client secret")
        if len(self.config.devices) >= MAX_LEARNT_DEVICES:
            raise knock.KnockError("too many devices to learn")
        self.remember(parsed, now_ms, skew_ms)
        self.config.devices[device] = secret
        log("device-learnt", device=device.decode(), secret=wire.fingerprint(secret))
        return device.decode()

    def remember(self, parsed, now_ms, skew_ms):
        """Refuses a knock seen before; entries older than the skew can't pass the time check."""
        for key in [k for k, seen in self.seen.items() if now_ms - seen > 2 * skew_ms]:
            del self.seen[key]
        key = (parsed.nonce, parsed.ts_ms)
        if key in self.seen:
            raise knock.KnockError("replayed knock")
        if len(self.seen) >= MAX_REPLAY_ENTRIES:
            raise knock.KnockError("too many knocks to remember")
        self.seen[key] = now_ms


def make_recorder(path):
    if not path:
        return lambda entry: None
    record = open(path, "a", encoding="utf-8")  # noqa: SIM115 (open for the server's life)

    def write(entry):
        record.write(json.dumps(entry, sort_keys=True) + "\n")
        record.flush()

    return write


async def serve(args, config, api, stop):
    recorder = make_recorder(args.record)
    transports, servers = [], []
    try:
        for text in args.listen or [DEFAULT_LISTEN]:
            host, port = parse_endpoint(text)
            transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
                lambda h=host: KnockService(config, args, h, recorder), local_addr=(host, port),
                family=socket.AF_INET6 if ":" in host else socket.AF_INET)
            transports.append(transport)
            log("listening", service="knock",
                address=endpoint_text(*transport.get_extra_info("sockname")[:2]))
        if api is not None:
            for text in args.https:
                host, port = parse_endpoint(text)
                server = await asyncio.start_server(api.handle, host, port)
                servers.append(server)
                for sock in server.sockets:
                    log("listening", service="api",
                        address=endpoint_text(*sock.getsockname()[:2]))
        log("ready", devices=len(config.devices), api=len(servers))
        await stop.wait()
    finally:
        for transport in transports:
            transport.close()
        for server in servers:
            server.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m lab.peers.controller",
        description="Lab controller: checks every knock and answers only the good ones; with "
                    "--https also the HTTPS API, checking every request and answering as scripted.")
    parser.add_argument("--listen", action="append", default=[], metavar="ADDR:PORT",
                        help=f"knock service address (repeatable; default {DEFAULT_LISTEN})")
    parser.add_argument("--knock-key-file", required=True, metavar="FILE",
                        help="file holding the 32-character knock key")
    parser.add_argument("--private-key", required=True, metavar="PEM",
                        help="RSA private key matching the engine's knock public key")
    parser.add_argument("--device", action="append", default=[], metavar="ID=SECRET",
                        help="accepted device id and its client secret (repeatable)")
    parser.add_argument("--accept-file", metavar="JSON",
                        help='file {"devices": {"<id>": "<secret>"}, "auth_sessions": [..], '
                             '"access_tokens": [..], "client_ids": [..]}; empty lists accept any')
    parser.add_argument("--dest-port", type=int, default=8443, help="dest_port of every reply")
    parser.add_argument("--exp", type=int, default=60, help="exp of every reply")
    parser.add_argument("--max-skew", type=float, default=60.0, metavar="SECONDS",
                        help="how far a knock's time may be from the clock (default 60)")
    parser.add_argument("--silent", action="store_true", help="check knocks, never answer")
    parser.add_argument("--record", metavar="FILE", help="append one JSON line per knock")
    parser.add_argument("--learn-devices", action="store_true",
                        help="accept a knock from an unknown device whose secret item decrypts, "
                             "and keep that secret as the device's")
    api = parser.add_argument_group("HTTPS API")
    api.add_argument("--https", action="append", default=[], metavar="ADDR:PORT",
                     help="HTTPS API address (repeatable; none: no API)")
    api.add_argument("--cert", metavar="PEM", help="the API's certificate (chain)")
    api.add_argument("--key", metavar="PEM", help="the certificate's private key")
    api.add_argument("--api-record", metavar="FILE",
                     help="append one JSON line per API connection or request")
    api.add_argument("--api-script", metavar="JSON",
                     help="answers per endpoint, read again on every request")
    api.add_argument("--api-code", action="append", default=[], metavar="ENDPOINT=CODE",
                     help="code answered when the script says nothing (default 0); ENDPOINT is "
                          + ", ".join(controller_api.ENDPOINTS))
    api.add_argument("--api-fault", action="append", default=[], metavar="ENDPOINT=FAULT",
                     help="fault when the script says nothing: "
                          + ", ".join(controller_api.FAULTS))
    api.add_argument("--api-stall-accept", action="store_true",
                     help="accept every connection and never start TLS (unless scripted)")
    api.add_argument("--api-tokens", metavar="JSON",
                     help='{"tokens": [{"client_id", "access_token", "auth_session"?, '
                          '"app_session_id"?}], "app_names": {}, "auth_cfg": []}')
    api.add_argument("--sdp-switch", action="store_true",
                     help="answer sdp_switch_enabled true (unless scripted)")
    api.add_argument("--dns-switch", action="store_true",
                     help="answer dns_switch_enabled true (unless scripted)")
    api.add_argument("--api-knock-window", type=float, default=0, metavar="SECONDS",
                     help="refuse requests from an address without an accepted controller knock "
                          "in the last SECONDS (default 0: no such check)")
    api.add_argument("--api-read-timeout", type=float, default=10.0, metavar="SECONDS",
                     help="time from accept to a complete request, and to write an answer "
                          "(default 10)")
    api.add_argument("--api-tls-max", choices=("1.2", "1.3"), default="1.3",
                     help="highest TLS version offered (default 1.3)")
    parser.add_argument("--lifetime", type=float, default=0, metavar="SECONDS",
                        help="stop by itself after this many seconds (default: until a signal)")
    args = parser.parse_args(argv)
    if not 0 <= args.dest_port <= 0xFFFF:
        parser.error("--dest-port wants 0..65535")
    if args.api_read_timeout <= 0:
        parser.error("--api-read-timeout wants a positive number of seconds")
    if not args.https and (args.cert or args.key):
        parser.error("--cert and --key are for --https")
    try:
        for text in args.listen + args.https:
            parse_endpoint(text)
        config = Config(args)
        api = (controller_api.build(args, config, make_recorder(args.api_record))
               if args.https else None)
    except (ValueError, OSError) as err:
        parser.error(str(err))
    return run_server(lambda stop: serve(args, config, api, stop), args.lifetime, log)


if __name__ == "__main__":
    raise SystemExit(main())
