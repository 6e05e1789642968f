"""Lab UI, event side: the desktop application's local HTTP server that the engine posts its events
to, on 127.0.0.1 at the UI's port.

Only POST on "/enginestart", "/driver", "/error" and "/token" is accepted, with a JSON object body
of one of the shapes below and "token" equal to the engine's local token (--token; any string when
not given). Each post is written to the --record file as one JSON line {"time", "path", "body",
"result", "reason"} (tokens only as fingerprints) and logged; a post that breaks a rule is
answered 400 with the reason, a good one 200 {"ok": true}. --stall makes the server read posts and
never answer, for tests of an engine that must carry on without the UI (--stall-path: only posts to
the paths given).

    /enginestart  {"action": "starthttp", "token"}
    /driver       {"error": 203, "error_description": "Proxy error", "token"}
    /error        {"error": 800, "error_description": text, "token"}
    /token        {"action": "knock_timeout" | "user_token", "token"}
                  {"action": "second_auth", "data": {...}, "token"}
                  {"access_token", "action": "app_token", "app_name", "error", "error_description",
                   "token"}
"""
import argparse
import asyncio
import json
import time

from lab.peers import wire
from lab.peers.common import Log, endpoint_text, one_of, parse_endpoint, run_server

log = Log("ui")

DEFAULT_LISTEN = "127.0.0.1:0"
MAX_HEAD = 16 * 1024
MAX_BODY = 1024 * 1024
READ_TIMEOUT = 10.0


class Rejected(ValueError):
    """A post that breaks a rule; the text is the logged reason and the 400 answer."""


def expect_keys(body, keys):
    if sorted(body) != sorted(keys):
        raise Rejected(f"keys {sorted(body)} (want {sorted(keys)})")


def expect_number(body, key, value=None):
    number = body[key]
    if isinstance(number, bool) or not isinstance(number, int):
        raise Rejected(f"{key} is not a number")
    if value is not None and number != value:
        raise Rejected(f"{key} {number} (want {value})")


def expect_strings(body, keys):
    for key in keys:
        if not isinstance(body[key], str):
            raise Rejected(f"{key} is not a string")


def check_body(path, body):
    """The body's shape for its path; returns a short summary for the log."""
    if path == "/enginestart":
        expect_keys(body, ("action", "token"))
        expect_strings(body, ("action", "token"))
        if body["action"] != "starthttp":
            raise Rejected(f"action {body['action']!r} on {path}")
        return "starthttp"
    if path in ("/driver", "/error"):
        expect_keys(body, ("error", "error_description", "token"))
        expect_number(body, "error", 203 if path == "/driver" else 800)
        expect_strings(body, ("error_description", "token"))
        if path == "/driver" and body["error_description"] != "Proxy error":
            raise Rejected(f"error_description {body['error_description']!r} on {path}")
        return f"error={body['error']}"
    action = body.get("action")
    if action in ("knock_timeout", "user_token"):
        expect_keys(body, ("action", "token"))
    elif action == "second_auth":
        expect_keys(body, ("action", "data", "token"))
        if not isinstance(body["data"], dict):
            raise Rejected("data is not an object")
    elif action == "app_token":
        expect_keys(body, ("access_token", "action", "app_name", "error", "error_description",
                           "token"))
        expect_number(body, "error")
        expect_strings(body, ("access_token", "app_name", "error_description"))
    else:
        raise Rejected(f"action {str(action)[:32]!r} on {path}")
    expect_strings(body, ("token",))
    return f"action={action}"


async def read_request(reader):
    """(method, path, headers, body) of one HTTP/1.x request."""
    head = await reader.readuntil(b"\r\n\r\n")
    if len(head) > MAX_HEAD:
        raise Rejected("header too long")
    lines = head[:-4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise Rejected(f"bad request line {lines[0][:64]!r}")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise Rejected(f"bad header line {line[:64]!r}")
        headers[name.strip().lower()] = value.strip()
    if "transfer-encoding" in headers:
        raise Rejected("chunked bodies are not expected")
    length = headers.get("content-length", "0")
    if not length.isdigit() or int(length) > MAX_BODY:
        raise Rejected(f"content-length {length[:16]!r}")
    body = await reader.readexactly(int(length))
    return parts[0], parts[1], headers, body


class UiServer:
    def __init__(self, args, recorder):
        self.args, self.recorder = args, recorder

    def check(self, method, path, headers, body):
        if method != "POST":
            raise Rejected(f"method {method[:16]}")
        if path not in ("/enginestart", "/driver", "/error", "/token"):
            raise Rejected(f"path {path[:64]!r}")
        if headers.get("content-type", "").split(";")[0].strip() != "application/json":
            raise Rejected(f"content type {headers.get('content-type', '')[:64]!r}")
        try:
            parsed = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            raise Rejected(f"body is not JSON: {err}") from None
        if not isinstance(parsed, dict):
            raise Rejected("body is not a JSON object")
        if not isinstance(parsed.get("token"), str):
            raise Rejected("no token")
        if self.args.token is not None and not one_of(parsed["token"].encode(),
                                                      [self.args.token.encode()]):
            raise Rejected(f"token {wire.fingerprint(parsed['token'])} is not the engine's")
        return parsed, check_body(path, parsed)

    async def handle(self, reader, writer):
        peer = endpoint_text(*writer.get_extra_info("peername")[:2])
        try:
            method, path, headers, body = await asyncio.wait_for(read_request(reader),
                                                                 READ_TIMEOUT)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ConnectionError, Rejected) as err:
            log("bad-request", client=peer, reason=str(err) or type(err).__name__)
            writer.close()
            return
        entry = {"time": round(time.time(), 3), "path": path}
        try:
            parsed, summary = self.check(method, path, headers, body)
            shown = dict(parsed, token=wire.fingerprint(parsed["token"]))
            if isinstance(shown.get("access_token"), str):
                shown["access_token"] = wire.fingerprint(shown["access_token"])
            entry.update(body=shown, result="accepted")
            status, answer = "200 OK", {"ok": True}
            log("posted", path=path, what=summary)
        except Rejected as err:
            entry.update(result="rejected", reason=str(err))
            status, answer = "400 Bad Request", {"ok": False, "reason": str(err)}
            log("post-rejected", path=path[:64], reason=err)
        self.recorder(entry)
        if self.args.stall and (not self.args.stall_path or path in self.args.stall_path):
            await asyncio.sleep(self.args.stall)
        payload = json.dumps(answer).encode()
        writer.write(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n".encode()
                     + payload)
        try:
            await writer.drain()
        except ConnectionError:
            pass
        writer.close()


def make_recorder(path):
    if not path:
        return lambda entry: None
    record = open(path, "a", encoding="utf-8")  # noqa: SIM115 (open for the server's life)

    def write(entry):
        record.write(json.dumps(entry, sort_keys=True, ensure_ascii=False) + "\n")
        record.flush()

    return write


async def serve(args, stop):
    server_state = UiServer(args, make_recorder(args.record))
    host, port = parse_endpoint(args.listen)
    server = await asyncio.start_server(server_state.handle, host, port, limit=MAX_HEAD)
    try:
        for sock in server.sockets:
            log("listening", service="ui", address=endpoint_text(*sock.getsockname()[:2]))
        log("ready")
        await stop.wait()
    finally:
        server.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m lab.peers.ui",
        description="Lab UI, event side: records the engine's posts to its four endpoints.")
    parser.add_argument("--listen", default=DEFAULT_LISTEN, metavar="ADDR:PORT",
                        help=f"address of the UI's HTTP server (default {DEFAULT_LISTEN})")
    parser.add_argument("--token", help="the engine's local token; posts carrying another are "
                                        "rejected (default: any)")
    parser.add_argument("--record", metavar="FILE", help="append one JSON line per post")
    parser.add_argument("--stall", type=float, default=0, metavar="SECONDS",
                        help="wait this long before answering each post")
    parser.add_argument("--stall-path", action="append", default=[], metavar="PATH",
                        help="stall only posts to PATH (repeatable; default: every post)")
    parser.add_argument("--lifetime", type=float, default=0, metavar="SECONDS",
                        help="stop by itself after this many seconds (default: until a signal)")
    args = parser.parse_args(argv)
    try:
        parse_endpoint(args.listen)
    except ValueError as err:
        parser.error(str(err))
    return run_server(lambda stop: serve(args, stop), args.lifetime, log)


if __name__ == "__main__":
    raise SystemExit(main())
