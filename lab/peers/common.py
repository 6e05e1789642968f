"""Run-time helpers the peers share: event log lines, endpoints, the route table, the lifetime of a
server (signals, --lifetime) and a TLS stream that lets a client half-close."""
import asyncio
import hmac
import ipaddress
import json
import signal
import ssl
import sys
import time


class Log:
    """One line per event on stdout, flushed, so that a test can follow the peer as it runs."""

    def __init__(self, name):
        self.name = name

    def __call__(self, event, **fields):
        parts = [time.strftime("%H:%M:%S"), self.name, event]
        parts += [f"{k}={v}" for k, v in fields.items()]
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


def parse_endpoint(text):
    """"127.0.0.1:80", "[::1]:80" -> ("127.0.0.1", 80); port 0 lets the system choose."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"not an address:port: {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    ipaddress.ip_address(host)
    return host, int(port)


def endpoint_text(address, port):
    address = str(address)
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


class Routes:
    """Maps a destination address through "CIDR=ADDR" or "CIDR=ADDR:PORT" entries; first match wins,
    an address that matches nothing is used as it is."""

    def __init__(self, entries=()):
        self.table = []
        for entry in entries:
            net, sep, target = entry.partition("=")
            if not sep:
                raise ValueError(f"route {entry!r}: want CIDR=ADDR or CIDR=ADDR:PORT")
            network = ipaddress.ip_network(net, strict=False)
            try:
                host, port = parse_endpoint(target)
            except ValueError:
                host, port = str(ipaddress.ip_address(target.strip("[]"))), None
            self.table.append((network, host, port))

    def map(self, ip, port):
        for network, host, to_port in self.table:
            if ip.version == network.version and ip in network:
                return host, to_port if to_port is not None else port
        return str(ip), port


def run_server(main, lifetime, log):
    """Runs main(stop_event) until SIGTERM/SIGINT or lifetime seconds, whichever comes first."""

    async def runner():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        if lifetime:
            loop.call_later(lifetime, stop.set)
        task = asyncio.create_task(main(stop))
        await stop.wait()
        log("stopping")
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    try:
        asyncio.run(runner())
    except OSError as err:
        log("failed", error=err)
        return 1
    log("stopped")
    return 0


async def serve_until_stopped(stop, servers):
    try:
        await stop.wait()
    finally:
        for server in servers:
            server.close()


class TlsStream:
    """Server side of TLS on an asyncio stream through memory BIOs. Unlike asyncio's own TLS
    transport it keeps the session writable after the client's close_notify (or its TCP FIN), which
    is what half-close propagation needs."""

    CHUNK = 65536

    def __init__(self, reader, writer, context):
        self.reader, self.writer = reader, writer
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.eof = False

    async def _flush(self):
        data = self.outgoing.read()
        if data:
            self.writer.write(data)
            await self.writer.drain()

    async def _fill(self):
        chunk = await self.reader.read(self.CHUNK)
        if chunk:
            self.incoming.write(chunk)
        else:
            self.incoming.write_eof()
            self.eof = True
        return bool(chunk)

    async def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                await self._flush()
                return
            except ssl.SSLWantReadError:
                await self._flush()
                if not await self._fill():
                    raise ConnectionError("client closed during the TLS handshake")

    async def read(self, n=CHUNK):
        """Up to n bytes; b"" once the client has ended its side (close_notify or FIN)."""
        while True:
            try:
                data = self.tls.read(n)
                await self._flush()
                return data
            except ssl.SSLWantReadError:
                await self._flush()
                if self.eof or not await self._fill():
                    return b""
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    async def readexactly(self, n):
        data = b""
        while len(data) < n:
            chunk = await self.read(n - len(data))
            if not chunk:
                raise asyncio.IncompleteReadError(data, n)
            data += chunk
        return data

    async def write(self, data):
        self.tls.write(data)
        await self._flush()

    async def close_notify(self):
        """Ends our side of the session (close_notify, then FIN) while reading stays possible."""
        try:
            self.tls.unwrap()
        except ssl.SSLError:
            pass
        await self._flush()
        if self.writer.can_write_eof():
            self.writer.write_eof()

    async def end_without_close_notify(self):
        """Ends our side with a bare TCP FIN, as some servers do: no close_notify before it."""
        await self._flush()
        if self.writer.can_write_eof():
            self.writer.write_eof()

    async def close(self):
        try:
            self.tls.unwrap()
        except ssl.SSLError:
            pass
        try:
            await self._flush()
        except (ConnectionError, OSError, RuntimeError):
            pass  # the client is gone or our side already ended; nothing is left to send
        self.writer.close()


async def pump(read, write, finish, log, direction, idle):
    """Copies until read() gives b"" then calls finish(); returns the byte count. Each read waits at
    most idle seconds, so a silent peer ends the copy instead of holding it forever."""
    total = 0
    while True:
        data = await asyncio.wait_for(read(), idle)
        if not data:
            break
        await write(data)
        total += len(data)
    log("end", direction=direction, bytes=total)
    await finish()
    return total


class Rejected(Exception):
    """Input that breaks a check; the text is the logged reason."""


def one_of(value, accepted):
    """Constant-time membership, so that a token check does not leak how much of it matched."""
    found = False
    for candidate in accepted:
        found |= hmac.compare_digest(value, candidate)
    return found


async def relay(log, tasks, peer):
    """Waits for both directions; an error in one ends the other, which has nothing left to do."""
    done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    for task in pending:
        task.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    for task in done:
        err = task.exception()
        if isinstance(err, Rejected):
            log("rejected", peer=peer, reason=err)
        elif err is not None:
            log("relay-error", peer=peer, error=type(err).__name__, detail=str(err)[:120] or "-")


def read_json_lines(path):
    """A peer's --record file as a list of dicts, one per line; empty while nothing is recorded."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def is_int(value):
    """A JSON integer (Python's bool is an int, but not a JSON number)."""
    return isinstance(value, int) and not isinstance(value, bool)


def json_type(value):
    """A JSON value's kind, as reasons name it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    return "an array" if isinstance(value, list) else "an object"
