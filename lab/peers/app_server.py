"""The application behind the gateways: TCP echo, a small HTTP/1.0-1.1 server and UDP echo.

GET / answers a short page; GET /bytes?n=N answers N bytes where byte i is i mod 256, so a test can
compare a large transfer against a SHA-256 it computes on its own side."""
import argparse
import asyncio
import hashlib
import socket
import urllib.parse

from lab.peers.common import Log, endpoint_text, parse_endpoint, run_server, serve_until_stopped

log = Log("app_server")

MAX_BYTES = 1 << 31
MAX_HEAD = 16384
PATTERN = bytes(range(256)) * 256  # 64 KiB: one write of the deterministic stream
PAGE = b"<html><body><h1>lab application</h1></body></html>\n"


def pattern_bytes(n):
    """The body of /bytes?n=N, built the same way the server streams it."""
    return (PATTERN * (n // len(PATTERN) + 1))[:n]


async def echo(reader, writer, idle):
    peer = endpoint_text(*writer.get_extra_info("peername")[:2])
    log("echo-accepted", peer=peer)
    total = 0
    try:
        while True:
            data = await asyncio.wait_for(reader.read(65536), idle)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            total += len(data)
        # The client ended its side: end ours the same way after everything went back.
        writer.write_eof()
        await writer.drain()
        log("echo-done", peer=peer, bytes=total)
    except (asyncio.TimeoutError, ConnectionError, OSError) as err:
        log("echo-failed", peer=peer, bytes=total, error=type(err).__name__)
    finally:
        writer.close()


def http_response(status, reason, body, version, content_type="text/html", extra=()):
    head = [f"{version} {status} {reason}", f"Content-Type: {content_type}",
            f"Content-Length: {len(body) if isinstance(body, bytes) else body}", "Connection: close",
            *extra, "", ""]
    return "\r\n".join(head).encode()


async def http(reader, writer, idle):
    peer = endpoint_text(*writer.get_extra_info("peername")[:2])
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), idle)
    except asyncio.LimitOverrunError:
        log("http-rejected", peer=peer, reason="request head too long")
        writer.close()
        return
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError) as err:
        log("http-rejected", peer=peer, reason=f"incomplete request ({type(err).__name__})")
        writer.close()
        return
    try:
        await answer_http(head, writer, peer)
    except (ConnectionError, OSError) as err:
        log("http-failed", peer=peer, error=type(err).__name__)
    finally:
        writer.close()


async def answer_http(head, writer, peer):
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    if len(parts) != 3 or parts[2] not in ("HTTP/1.0", "HTTP/1.1"):
        log("http-rejected", peer=peer, reason="bad request line", line=repr(line[:80]))
        writer.write(http_response(400, "Bad Request", b"bad request\n", "HTTP/1.1", "text/plain")
                     + b"bad request\n")
        await writer.drain()
        return
    method, target, version = parts
    if method not in ("GET", "HEAD"):
        log("http-rejected", peer=peer, reason="method not allowed", method=method)
        writer.write(http_response(405, "Method Not Allowed", b"", version, extra=["Allow: GET, HEAD"]))
        await writer.drain()
        return
    url = urllib.parse.urlsplit(target)
    if url.path == "/":
        writer.write(http_response(200, "OK", PAGE, version) + (PAGE if method == "GET" else b""))
        await writer.drain()
        log("http", peer=peer, method=method, path="/", status=200, bytes=len(PAGE))
        return
    if url.path == "/bytes":
        query = urllib.parse.parse_qs(url.query)
        n_text = query.get("n", [""])[0]
        if not n_text.isdigit() or int(n_text) > MAX_BYTES:
            log("http-rejected", peer=peer, reason="bad n", n=repr(n_text[:20]))
            body = b"n must be a number of bytes up to 2147483648\n"
            writer.write(http_response(400, "Bad Request", body, version, "text/plain") + body)
            await writer.drain()
            return
        n = int(n_text)
        digest = hashlib.sha256()
        writer.write(http_response(200, "OK", n, version, "application/octet-stream"))
        sent = 0
        while method == "GET" and sent < n:
            chunk = PATTERN[:min(len(PATTERN), n - sent)]
            writer.write(chunk)
            digest.update(chunk)
            await writer.drain()
            sent += len(chunk)
        log("http", peer=peer, method=method, path="/bytes", status=200, bytes=sent,
            sha256=digest.hexdigest())
        return
    log("http", peer=peer, method=method, path=url.path[:80], status=404)
    writer.write(http_response(404, "Not Found", b"not found\n", version, "text/plain") + b"not found\n")
    await writer.drain()


class UdpEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        log("udp-echo", peer=endpoint_text(*addr[:2]), bytes=len(data))
        self.transport.sendto(data, addr)


def bound(sock):
    return endpoint_text(*sock.getsockname()[:2])


async def serve(args, stop):
    servers = []
    for text in args.echo:
        host, port = parse_endpoint(text)
        server = await asyncio.start_server(lambda r, w: echo(r, w, args.idle_timeout), host, port)
        servers.append(server)
        log("listening", service="tcp-echo", address=bound(server.sockets[0]))
    for text in args.http:
        host, port = parse_endpoint(text)
        server = await asyncio.start_server(lambda r, w: http(r, w, args.idle_timeout), host, port,
                                            limit=MAX_HEAD)
        servers.append(server)
        log("listening", service="http", address=bound(server.sockets[0]))
    transports = []
    for text in args.udp:
        host, port = parse_endpoint(text)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
            UdpEcho, local_addr=(host, port), family=family)
        transports.append(transport)
        log("listening", service="udp-echo", address=bound(transport.get_extra_info("socket")))
    log("ready")
    try:
        await serve_until_stopped(stop, servers)
    finally:
        for transport in transports:
            transport.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m lab.peers.app_server",
        description="Lab application: TCP echo, HTTP (GET / and GET /bytes?n=N) and UDP echo.")
    parser.add_argument("--echo", action="append", default=[], metavar="ADDR:PORT",
                        help="TCP echo service address (repeatable; [::1]:7 for IPv6, port 0 = any)")
    parser.add_argument("--http", action="append", default=[], metavar="ADDR:PORT",
                        help="HTTP service address (repeatable)")
    parser.add_argument("--udp", action="append", default=[], metavar="ADDR:PORT",
                        help="UDP echo service address (repeatable)")
    parser.add_argument("--idle-timeout", type=float, default=60.0, metavar="SECONDS",
                        help="close a connection that stays silent this long (default 60)")
    parser.add_argument("--lifetime", type=float, default=0, metavar="SECONDS",
                        help="stop by itself after this many seconds (default: until a signal)")
    args = parser.parse_args(argv)
    if not (args.echo or args.http or args.udp):
        parser.error("give at least one of --echo, --http, --udp")
    try:
        for text in args.echo + args.http + args.udp:
            parse_endpoint(text)
    except ValueError as err:
        parser.error(str(err))
    return run_server(lambda stop: serve(args, stop), args.lifetime, log)


if __name__ == "__main__":
    raise SystemExit(main())
