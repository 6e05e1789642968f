"""Lab global gateway, plain TCP.

A connection opens with SHA-256(user token) (32), a big-endian length L (2) and L bytes of
envelope(header) under that user token; the header is a PROXY v2 header of a TCP family with exactly
one TLV, A7 (the device id). After it every client chunk arrives as a CRC frame: 0x00, BE16 n + 4,
BE32 CRC-32 over (user token + data), data. Each frame is checked and its data forwarded to the
header's destination (through the route table); the destination's answer goes back unchanged.
A bad byte anywhere closes the connection with the reason logged."""
import argparse
import asyncio
import hashlib
import json
import struct

from lab.peers import wire
from lab.peers.common import (Log, Rejected, Routes, endpoint_text, one_of, parse_endpoint, pump,
                              relay, run_server, serve_until_stopped)

log = Log("global_gateway")

MAX_CONNECTIONS = 256
# A header is at most 16 + 65535 bytes; its ciphertext adds 1..16 bytes of padding.
MAX_CIPHERTEXT = (wire.HEADER_PREFIX + 0xFFFF) // 16 * 16 + 16


async def read_opening(reader, tokens, devices, timeout):
    """Checks the opening message; returns (user token, header)."""
    try:
        digest = await asyncio.wait_for(reader.readexactly(32), timeout)
        token = next((t for t, h in tokens if one_of(digest, [h])), None)
        if token is None:
            raise Rejected("unknown user token hash " + digest.hex()[:16])
        length = struct.unpack(">H", await asyncio.wait_for(reader.readexactly(2), timeout))[0]
        if length == 0 or length % wire.BLOCK or length > MAX_CIPHERTEXT:
            raise Rejected(f"bad ciphertext length {length}")
        ciphertext = await asyncio.wait_for(reader.readexactly(length), timeout)
    except asyncio.IncompleteReadError as err:
        raise Rejected(f"connection ended inside the opening message ({len(err.partial)} bytes of a "
                       f"part)") from err
    except asyncio.TimeoutError as err:
        raise Rejected("no complete opening message in time") from err
    plain = wire.envelope_decrypt_raw(ciphertext, token)
    if not wire.padding_valid(plain):
        raise Rejected("bad padding in the opening message")
    plain = plain[:len(plain) - plain[-1]]
    header = wire.parse_header(plain)
    if header.size != len(plain):
        raise Rejected(f"{len(plain) - header.size} bytes after the header in the opening message")
    if header.command != wire.VERSION_PROXY:
        raise Rejected(f"bad version/command 0x{header.command:02x} (want 0x21)")
    if header.family not in (wire.TCP4, wire.TCP6):
        raise Rejected(f"family 0x{header.family:02x} is not TCP (want 0x11 or 0x21)")
    if header.dst[1] == 0:
        raise Rejected("destination port 0")
    if header.tlv_types() != [wire.TLV_DEVICE]:
        raise Rejected("TLVs " + ",".join(f"{t:02X}" for t in header.tlv_types()) + " (want A7 only)")
    device = header.tlvs[0][1]
    if devices and device not in devices:
        raise Rejected(f"unknown device id {device[:64]!r}")
    return token, header


def frame_reader(reader, token, idle):
    """read() for the client direction: the data of the next valid frame, b"" at a clean end."""

    async def read():
        try:
            prefix = await asyncio.wait_for(reader.readexactly(wire.FRAME_PREFIX), idle)
        except asyncio.IncompleteReadError as err:
            if err.partial:
                raise Rejected(f"truncated frame prefix ({len(err.partial)} bytes)") from err
            return b""
        try:
            length, crc = wire.check_frame_prefix(prefix)
        except wire.WireError as err:
            raise Rejected(str(err)) from err
        try:
            data = await asyncio.wait_for(reader.readexactly(length), idle)
        except asyncio.IncompleteReadError as err:
            raise Rejected(f"truncated frame: {len(err.partial)} of {length} bytes") from err
        if wire.crc32(token, data) != crc:
            raise Rejected(f"crc mismatch: frame says {crc:08x}, data gives "
                           f"{wire.crc32(token, data):08x}")
        return data

    return read


class Service:
    def __init__(self, args, tokens, devices, routes):
        self.args, self.tokens, self.devices, self.routes = args, tokens, devices, routes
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
        except (ConnectionError, OSError) as err:
            log("failed", peer=peer, error=type(err).__name__)
        finally:
            self.active -= 1
            writer.close()

    async def _handle(self, reader, writer, peer):
        args = self.args
        try:
            token, header = await read_opening(reader, self.tokens, self.devices, args.header_timeout)
        except (Rejected, wire.WireError) as err:
            log("rejected", peer=peer, reason=err)
            return
        log("checked", peer=peer, user_token=wire.fingerprint(token),
            family=f"0x{header.family:02x}", src=endpoint_text(*header.src),
            dst=endpoint_text(*header.dst), tlvs="A7",
            device=header.tlvs[0][1].decode("utf-8", "replace"))
        host, port = self.routes.map(wire.plain_ip(header.dst[0]), header.dst[1])
        try:
            app_reader, app_writer = await asyncio.wait_for(asyncio.open_connection(host, port),
                                                            args.connect_timeout)
        except (OSError, asyncio.TimeoutError) as err:
            log("connect-failed", peer=peer, target=endpoint_text(host, port),
                error=type(err).__name__)
            return
        log("connected", peer=peer, target=endpoint_text(host, port))

        async def to_app(data):
            app_writer.write(data)
            await app_writer.drain()

        async def to_client(data):
            writer.write(data)
            await writer.drain()

        async def end_app():
            app_writer.write_eof()

        async def end_client():
            writer.write_eof()

        try:
            await relay(log, [
                asyncio.create_task(pump(frame_reader(reader, token, args.idle_timeout), to_app,
                                         end_app, log, "client->app", args.idle_timeout)),
                asyncio.create_task(pump(lambda: app_reader.read(65536), to_client, end_client, log,
                                         "app->client", args.idle_timeout))], peer)
        finally:
            app_writer.close()
            log("closed", peer=peer)


async def serve(args, service, stop):
    servers = []
    for text in args.listen:
        host, port = parse_endpoint(text)
        server = await asyncio.start_server(service.handle, host, port)
        servers.append(server)
        log("listening", service="global", address=endpoint_text(*server.sockets[0].getsockname()[:2]))
    log("ready", user_tokens=len(service.tokens), devices=len(service.devices) or "any")
    await serve_until_stopped(stop, servers)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m lab.peers.global_gateway",
        description="Lab global gateway: checks the opening message and every CRC frame, relays to "
                    "the destination and passes the answer back unchanged.")
    parser.add_argument("--listen", action="append", default=[], metavar="ADDR:PORT",
                        help="TCP service address (repeatable)")
    parser.add_argument("--user-token", action="append", default=[],
                        help="accepted user token (repeatable)")
    parser.add_argument("--device-id", action="append", default=[],
                        help="accepted device id in TLV A7 (repeatable; none given: any)")
    parser.add_argument("--accept-file", metavar="JSON",
                        help='file {"user_tokens": [..], "devices": [..]}, added to the options')
    parser.add_argument("--route", action="append", default=[], metavar="CIDR=ADDR[:PORT]",
                        help="send destinations in CIDR to ADDR (and PORT) instead; first match wins")
    parser.add_argument("--header-timeout", type=float, default=10.0, metavar="SECONDS",
                        help="time for the whole opening message (default 10)")
    parser.add_argument("--connect-timeout", type=float, default=5.0, metavar="SECONDS")
    parser.add_argument("--idle-timeout", type=float, default=60.0, metavar="SECONDS",
                        help="end a relay direction that stays silent this long (default 60)")
    parser.add_argument("--lifetime", type=float, default=0, metavar="SECONDS",
                        help="stop by itself after this many seconds (default: until a signal)")
    args = parser.parse_args(argv)
    if not args.listen:
        parser.error("give --listen")
    try:
        for text in args.listen:
            parse_endpoint(text)
        tokens, devices = list(args.user_token), list(args.device_id)
        if args.accept_file:
            with open(args.accept_file, encoding="utf-8") as f:
                accepted = json.load(f)
            tokens += accepted.get("user_tokens", [])
            devices += accepted.get("devices", [])
        routes = Routes(args.route)
    except (ValueError, OSError) as err:
        parser.error(str(err))
    if not tokens:
        parser.error("give at least one accepted --user-token")
    bad = [wire.fingerprint(t) for t in tokens if len(t.encode()) not in (16, 24, 32)]
    if bad:
        parser.error("user tokens are AES keys and must be 16, 24 or 32 bytes: " + ", ".join(bad))
    token_table = [(t.encode(), hashlib.sha256(t.encode()).digest()) for t in tokens]
    service = Service(args, token_table, [d.encode() for d in devices], routes)
    return run_server(lambda stop: serve(args, service, stop), args.lifetime, log)


if __name__ == "__main__":
    raise SystemExit(main())
