"""Lab application gateway.

TLS service: the first bytes inside TLS must be a PROXY v2 header (command PROXY, a TCP family) with
exactly the TLVs A3, A4, A2, A1, A5, A7, A6 in that order, the fixed values A1 = 00 01, A2 = 00 02,
A6 = "01" and an accepted access token, user token, user name and device id. Then the flow is
relayed to the header's destination (through the route table), half-closes passed on.

UDP service: each datagram is session id (16) + envelope(header + payload) + SHA-256(all before it +
access token); the payload goes to the header's destination and every answer comes back in the same
form with the two endpoints swapped. Anything else is dropped and the reason logged."""
import argparse
import asyncio
import json
import socket
import ssl
import time

from lab.peers import wire
from lab.peers.common import (Log, Rejected, Routes, TlsStream, endpoint_text, one_of,
                              parse_endpoint, pump, relay, run_server, serve_until_stopped)

log = Log("app_gateway")

MAX_UDP_FLOWS = 256
MAX_CONNECTIONS = 256


class Config:
    def __init__(self, args):
        self.app_tokens = [t.encode() for t in args.app_token]
        self.user_tokens = [t.encode() for t in args.user_token]
        self.user_names = [t.encode() for t in args.user_name]
        self.devices = [t.encode() for t in args.device_id]
        self.sessions = {}
        for entry in args.session:
            self._add_session(*entry.partition("=")[::2])
        if args.accept_file:
            with open(args.accept_file, encoding="utf-8") as f:
                accepted = json.load(f)
            self.app_tokens += [t.encode() for t in accepted.get("app_tokens", [])]
            self.user_tokens += [t.encode() for t in accepted.get("user_tokens", [])]
            self.user_names += [t.encode() for t in accepted.get("users", [])]
            self.devices += [t.encode() for t in accepted.get("devices", [])]
            for session_id, token in accepted.get("sessions", {}).items():
                self._add_session(session_id, token)
        self.routes = Routes(args.route)

    def _add_session(self, session_id, token):
        raw = bytes.fromhex(session_id)
        if len(raw) != wire.SESSION_ID_LEN or not token:
            raise ValueError(f"session {session_id!r}: want 32 hex digits=TOKEN")
        self.sessions[raw.hex()] = token.encode()


def check_app_header(header, config):
    """Every check the TLS service makes on the header; returns what the log records."""
    if header.command != wire.VERSION_PROXY:
        raise Rejected(f"bad version/command 0x{header.command:02x} (want 0x21)")
    if header.family not in (wire.TCP4, wire.TCP6):
        raise Rejected(f"family 0x{header.family:02x} is not TCP (want 0x11 or 0x21)")
    if header.dst[1] == 0:
        raise Rejected("destination port 0")
    order = header.tlv_types()
    if tuple(order) != wire.APP_TLV_ORDER:
        raise Rejected("TLV order " + ",".join(f"{t:02X}" for t in order)
                       + " (want A3,A4,A2,A1,A5,A7,A6)")
    values = dict(header.tlvs)
    for tlv_type, fixed in wire.FIXED_TLV_VALUES.items():
        if values[tlv_type] != fixed:
            raise Rejected(f"TLV {tlv_type:02X} is {values[tlv_type].hex()} (want {fixed.hex()})")
    if not one_of(values[wire.TLV_APP_TOKEN], config.app_tokens):
        raise Rejected(f"unknown app token {wire.fingerprint(values[wire.TLV_APP_TOKEN])}")
    if not one_of(values[wire.TLV_USER_TOKEN], config.user_tokens):
        raise Rejected(f"unknown user token {wire.fingerprint(values[wire.TLV_USER_TOKEN])}")
    if values[wire.TLV_USER_NAME] not in config.user_names:
        raise Rejected(f"unknown user name {values[wire.TLV_USER_NAME][:64]!r}")
    if values[wire.TLV_DEVICE] not in config.devices:
        raise Rejected(f"unknown device id {values[wire.TLV_DEVICE][:64]!r}")
    return {"family": f"0x{header.family:02x}", "src": endpoint_text(*header.src),
            "dst": endpoint_text(*header.dst), "tlvs": "A3,A4,A2,A1,A5,A7,A6",
            "app_token": wire.fingerprint(values[wire.TLV_APP_TOKEN]),
            "user_token": wire.fingerprint(values[wire.TLV_USER_TOKEN]),
            "user": values[wire.TLV_USER_NAME].decode("utf-8", "replace"),
            "device": values[wire.TLV_DEVICE].decode("utf-8", "replace")}


async def read_app_header(tls, timeout):
    prefix = await asyncio.wait_for(tls.readexactly(wire.HEADER_PREFIX), timeout)
    length = wire.header_length(prefix)
    rest = await asyncio.wait_for(tls.readexactly(length), timeout)
    return wire.parse_header(prefix + rest)


class TlsService:
    def __init__(self, config, args, context):
        self.config, self.args, self.context = config, args, context
        self.active = 0

    async def handle(self, reader, writer):
        peer = endpoint_text(*writer.get_extra_info("peername")[:2])
        if self.active >= MAX_CONNECTIONS:
            log("rejected", peer=peer, reason="too many connections")
            writer.close()
            return
        self.active += 1
        try:
            await self._handle(reader, writer, peer)
        finally:
            self.active -= 1
            writer.close()

    async def _handle(self, reader, writer, peer):
        args = self.args
        tls = TlsStream(reader, writer, self.context)
        try:
            await asyncio.wait_for(tls.handshake(), args.header_timeout)
            header = await read_app_header(tls, args.header_timeout)
            checked = check_app_header(header, self.config)
        except (wire.WireError, Rejected) as err:
            log("rejected", peer=peer, reason=err)
            await tls.close()
            return
        except asyncio.IncompleteReadError as err:
            log("rejected", peer=peer, reason=f"connection ended after {len(err.partial)} header bytes")
            await tls.close()
            return
        except asyncio.TimeoutError:
            log("rejected", peer=peer, reason="no complete header in time")
            await tls.close()
            return
        except (ssl.SSLError, ConnectionError, OSError) as err:
            log("rejected", peer=peer, reason=f"TLS failed: {err}")
            return
        log("checked", peer=peer, **checked)
        host, port = self.config.routes.map(wire.plain_ip(header.dst[0]), header.dst[1])
        try:
            app_reader, app_writer = await asyncio.wait_for(asyncio.open_connection(host, port),
                                                            args.connect_timeout)
        except (OSError, asyncio.TimeoutError) as err:
            log("connect-failed", peer=peer, target=endpoint_text(host, port),
                error=type(err).__name__)
            await tls.close()
            return
        log("connected", peer=peer, target=endpoint_text(host, port))

        async def to_app(data):
            app_writer.write(data)
            await app_writer.drain()

        async def end_app():
            if app_writer.can_write_eof():
                app_writer.write_eof()

        async def end_client():
            if args.no_close_notify:
                await tls.end_without_close_notify()
            else:
                await tls.close_notify()

        try:
            await relay(log, [asyncio.create_task(pump(tls.read, to_app, end_app, log, "client->app",
                                                  args.idle_timeout)),
                         asyncio.create_task(pump(lambda: app_reader.read(65536), tls.write,
                                                  end_client, log, "app->client", args.idle_timeout))],
                        peer)
        finally:
            app_writer.close()
            await tls.close()
            log("closed", peer=peer)


class UdpFlow(asyncio.DatagramProtocol):
    """One flow's socket towards the destination service; its answers go back to the client."""

    def __init__(self, service, client, session_id, token, header):
        self.service, self.client = service, client
        self.session_id, self.token, self.header = session_id, token, header
        self.last_used = time.monotonic()

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.last_used = time.monotonic()
        self.service.answer(self, data)

    def error_received(self, exc):
        log("udp-flow-error", session=self.session_id.hex()[:8], error=type(exc).__name__)


class UdpService(asyncio.DatagramProtocol):
    def __init__(self, config, args):
        self.config, self.args = config, args
        self.flows = {}

    def connection_made(self, transport):
        self.transport = transport

    def drop(self, client, reason, **fields):
        log("udp-dropped", client=endpoint_text(*client[:2]), reason=reason, **fields)

    def datagram_received(self, data, client):
        if len(data) < wire.SESSION_ID_LEN + wire.BLOCK + wire.HASH_LEN:
            return self.drop(client, f"short datagram of {len(data)} bytes")
        session_id = data[:wire.SESSION_ID_LEN]
        token = self.config.sessions.get(session_id.hex())
        if token is None:
            return self.drop(client, "unknown session", session=session_id.hex())
        try:
            plain = wire.check_udp_datagram(data, token)
            header = wire.parse_header(plain)
        except wire.WireError as err:
            return self.drop(client, str(err), session=session_id.hex())
        if header.command != wire.VERSION_PROXY:
            return self.drop(client, f"bad version/command 0x{header.command:02x}")
        if header.family not in (wire.UDP4, wire.UDP6):
            return self.drop(client, f"family 0x{header.family:02x} is not UDP (want 0x12 or 0x22)")
        if header.tlvs != [(wire.TLV_MARK, b"01")]:
            return self.drop(client, "TLVs " + ",".join(f"{t:02X}={v.hex()}" for t, v in header.tlvs)
                             + " (want exactly A6=3031)")
        payload = plain[header.size:]
        log("udp-checked", client=endpoint_text(*client[:2]), session=session_id.hex(),
            family=f"0x{header.family:02x}", src=endpoint_text(*header.src),
            dst=endpoint_text(*header.dst), token=wire.fingerprint(token), bytes=len(payload))
        if self.args.udp_silent:
            log("udp-silent", session=session_id.hex())
            return None
        if self.args.udp_status is not None:
            self.transport.sendto(wire.status_datagram(session_id, self.args.udp_status), client)
            log("udp-status-sent", session=session_id.hex(), code=self.args.udp_status)
            return None
        asyncio.get_running_loop().create_task(
            self.forward(client, session_id, token, header, payload))
        return None

    async def forward(self, client, session_id, token, header, payload):
        key = (client, session_id, header.src, header.dst)
        flow = self.flows.get(key)
        if flow is None:
            if len(self.flows) >= MAX_UDP_FLOWS:
                return self.drop(client, "too many UDP flows")
            host, port = self.config.routes.map(wire.plain_ip(header.dst[0]), header.dst[1])
            try:
                _, flow = await asyncio.get_running_loop().create_datagram_endpoint(
                    lambda: UdpFlow(self, client, session_id, token, header), remote_addr=(host, port))
            except OSError as err:
                return self.drop(client, f"cannot reach {endpoint_text(host, port)}: {err}")
            self.flows[key] = flow
            log("udp-flow", session=session_id.hex(), target=endpoint_text(host, port))
        flow.last_used = time.monotonic()
        flow.transport.sendto(payload)
        return None

    def answer(self, flow, reply):
        original = flow.header
        header = wire.format_header(original.family, original.dst, original.src)
        datagram = wire.build_udp_datagram(flow.session_id, flow.token, header, reply,
                                           corrupt_hash=self.args.udp_bad_hash)
        if len(datagram) > 65507:
            log("udp-reply-dropped", session=flow.session_id.hex(), reason="reply too large")
            return
        self.transport.sendto(datagram, flow.client)
        log("udp-replied", session=flow.session_id.hex(), bytes=len(reply),
            hash="corrupted" if self.args.udp_bad_hash else "ok")

    async def expire(self, stop):
        while not stop.is_set():
            await asyncio.sleep(1)
            now = time.monotonic()
            for key, flow in list(self.flows.items()):
                if now - flow.last_used > self.args.udp_flow_idle:
                    flow.transport.close()
                    del self.flows[key]

    def close(self):
        for flow in self.flows.values():
            flow.transport.close()
        self.transport.close()


async def serve(args, config, stop):
    servers, udp_services = [], []
    if args.listen:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
        service = TlsService(config, args, context)
        for text in args.listen:
            host, port = parse_endpoint(text)
            server = await asyncio.start_server(service.handle, host, port)
            servers.append(server)
            log("listening", service="tls", address=endpoint_text(*server.sockets[0].getsockname()[:2]))
    expiry = []
    for text in args.udp_listen:
        host, port = parse_endpoint(text)
        transport, service = await asyncio.get_running_loop().create_datagram_endpoint(
            lambda: UdpService(config, args), local_addr=(host, port),
            family=socket.AF_INET6 if ":" in host else socket.AF_INET)
        udp_services.append(service)
        expiry.append(asyncio.create_task(service.expire(stop)))
        log("listening", service="udp",
            address=endpoint_text(*transport.get_extra_info("sockname")[:2]))
    log("ready", app_tokens=len(config.app_tokens), user_tokens=len(config.user_tokens),
        sessions=len(config.sessions))
    try:
        await serve_until_stopped(stop, servers)
    finally:
        for task in expiry:
            task.cancel()
        for service in udp_services:
            service.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m lab.peers.app_gateway",
        description="Lab application gateway: TLS with PROXY v2 header checks, and the UDP datagram "
                    "service. Tokens may come from --accept-file instead of the command line.")
    parser.add_argument("--listen", action="append", default=[], metavar="ADDR:PORT",
                        help="TLS service address (repeatable)")
    parser.add_argument("--cert", help="server certificate chain (PEM), needed with --listen")
    parser.add_argument("--key", help="server private key (PEM), needed with --listen")
    parser.add_argument("--udp-listen", action="append", default=[], metavar="ADDR:PORT",
                        help="UDP datagram service address (repeatable)")
    parser.add_argument("--app-token", action="append", default=[], help="accepted access token (A3)")
    parser.add_argument("--user-token", action="append", default=[], help="accepted user token (A4)")
    parser.add_argument("--user-name", action="append", default=[], help="accepted user name (A5)")
    parser.add_argument("--device-id", action="append", default=[], help="accepted device id (A7)")
    parser.add_argument("--session", action="append", default=[], metavar="HEX=TOKEN",
                        help="UDP session: 32 hex digits of the session id = its access token")
    parser.add_argument("--accept-file", metavar="JSON",
                        help='file {"app_tokens": [..], "user_tokens": [..], "users": [..], '
                             '"devices": [..], "sessions": {"<hex>": "<token>"}}, added to the options')
    parser.add_argument("--route", action="append", default=[], metavar="CIDR=ADDR[:PORT]",
                        help="send destinations in CIDR to ADDR (and PORT) instead, e.g. "
                             "10.1.0.0/16=127.0.0.1; first match wins")
    parser.add_argument("--udp-status", type=int, metavar="CODE",
                        help="answer every accepted datagram with the 18-byte status form and CODE")
    parser.add_argument("--udp-bad-hash", action="store_true", help="corrupt the hash of every reply")
    parser.add_argument("--udp-silent", action="store_true", help="check datagrams, never answer")
    parser.add_argument("--no-close-notify", action="store_true",
                        help="end the answer to a TLS client with a bare TCP FIN, no close_notify")
    parser.add_argument("--header-timeout", type=float, default=10.0, metavar="SECONDS",
                        help="time for the TLS handshake and for the whole header (default 10)")
    parser.add_argument("--connect-timeout", type=float, default=5.0, metavar="SECONDS")
    parser.add_argument("--idle-timeout", type=float, default=60.0, metavar="SECONDS",
                        help="end a relay direction that stays silent this long (default 60)")
    parser.add_argument("--udp-flow-idle", type=float, default=60.0, metavar="SECONDS",
                        help="forget a UDP flow after this long without traffic (default 60)")
    parser.add_argument("--lifetime", type=float, default=0, metavar="SECONDS",
                        help="stop by itself after this many seconds (default: until a signal)")
    args = parser.parse_args(argv)
    if not (args.listen or args.udp_listen):
        parser.error("give --listen and/or --udp-listen")
    if args.udp_status is not None and not 0 <= args.udp_status <= 0xFFFF:
        parser.error("--udp-status wants 0..65535")
    try:
        for text in args.listen + args.udp_listen:
            parse_endpoint(text)
        config = Config(args)
    except (ValueError, OSError) as err:
        parser.error(str(err))
    if args.listen:
        if not (args.cert and args.key):
            parser.error("--listen needs --cert and --key")
        missing = [name for name, values in (("app token", config.app_tokens),
                                             ("user token", config.user_tokens),
                                             ("user name", config.user_names),
                                             ("device id", config.devices)) if not values]
        if missing:
            parser.error("the TLS service checks every credential; no accepted " + ", ".join(missing))
    if args.udp_listen and not config.sessions:
        parser.error("--udp-listen needs at least one --session")
    return run_server(lambda stop: serve(args, config, stop), args.lifetime, log)


if __name__ == "__main__":
    raise SystemExit(main())
