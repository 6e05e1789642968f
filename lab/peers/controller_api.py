"""Lab controller, HTTPS side: the API the engine calls for application tokens, token checks, the
traffic-mode configuration and the user's answers to warnings.

    POST /auth/api/oidc/simple/token/   {"auth_session", "client_id", "grant_type": "token"}
    POST /auth/api/oidc/token_status/   {"access_token", "auth_session", "client_id", "device_id"}
                                        or {"auth_session", "device_id"} (the user check)
    GET  /sag/agent/sdpconf/?timestamp=T&device_id=D&nonce=N&signature=S
    POST /auth/api/oidc/alert/          {"access_token", "auth_session", "device_id",
                                         "device_type": "01", "user_token", "username"}
    POST /sag/agent/pcinfo/             the signed posture report (controller_pcinfo.py)

Every request is checked before it is answered: HTTP/1.1, the method of its path, one Content-Type
"application/json" (the GET included), "Connection: close", a Host naming the port the request came
to, a body with exactly its keys, in alphabetical order, all strings (or the query's four keys in
that order), values the controller knows (devices, sessions, client ids, the tokens it issued), the
signature against the device's client secret and the time stamp against the clock. A request that
breaks a rule is answered 400 {"error": 400, "error_description": reason} (413 for a body that is
too large), logged as api-rejected and recorded.

What a good request gets comes from a script: per endpoint (token, token_status, user_check,
sdpconf, alert) a list of steps consumed in order, then a default; a step is a code or a fault. The
script file is read again on every request and a changed file starts from its first steps, so one
test can drive several scenarios against one engine. Without a script (or for an endpoint that it
leaves out) the command line's --api-code/--api-fault apply.

Every connection and request is written to the --api-record file as one JSON line; tokens,
sessions, secrets and signatures appear only as fingerprints "sha256:<8 hex>"."""
import asyncio
import hashlib
import hmac
import itertools
import json
import secrets
import ssl
import string
import time

from lab.peers import controller_pcinfo as pcinfo
from lab.peers import wire
from lab.peers.common import Log, TlsStream, endpoint_text, is_int, json_type, one_of

log = Log("controller")

TOKEN_PATH = "/auth/api/oidc/simple/token/"
STATUS_PATH = "/auth/api/oidc/token_status/"
CONF_PATH = "/sag/agent/sdpconf/"
ALERT_PATH = "/auth/api/oidc/alert/"
PCINFO_PATH = pcinfo.PCINFO_PATH
PATH_METHODS = {TOKEN_PATH: "POST", STATUS_PATH: "POST", CONF_PATH: "GET", ALERT_PATH: "POST",
                PCINFO_PATH: "POST"}

ENDPOINTS = ("token", "token_status", "user_check", "sdpconf", "alert", "pcinfo")
BODY_KEYS = {
    "token": ("auth_session", "client_id", "grant_type"),
    "token_status": ("access_token", "auth_session", "client_id", "device_id"),
    "user_check": ("auth_session", "device_id"),
    "alert": ("access_token", "auth_session", "device_id", "device_type", "user_token", "username"),
}
QUERY_KEYS = ("timestamp", "device_id", "nonce", "signature")
# Values recorded and logged as they are; every other value (tokens, sessions, signatures, and
# whatever an unexpected key carries) only as a fingerprint.
CLEAR_KEYS = frozenset(("client_id", "grant_type", "device_id", "device_type", "username",
                        "timestamp", "nonce"))

FAULTS = ("stall", "stall-body", "close", "500", "not-json", "empty")
ACCEPT_ACTIONS = ("serve", "stall")
SWITCHES = ("sdp_switch_enabled", "dns_switch_enabled")
AUTH_CFG_KEYS = ("auth_server_id", "auth_type", "name", "source")
DEFAULT_AUTH_CFG = [{"auth_server_id": "lab-otp", "auth_type": "otp",
                     "name": "Lab one-time password", "source": "lab"}]
COMMON_STEP_KEYS = frozenset(("code", "fault", "description", "delay"))
STEP_EXTRAS = {"token": frozenset(("issue", "renew", "auth_cfg")),
               "token_status": frozenset(("auth_cfg",)), "user_check": frozenset(("auth_cfg",)),
               "sdpconf": frozenset(("switches",)), "alert": frozenset(),
               "pcinfo": frozenset()}

MAX_HEAD = 16 * 1024
MAX_BODY = 64 * 1024
MAX_SCRIPT = 1024 * 1024
MAX_DELAY = 60.0
MAX_CONNECTIONS = 256
MAX_RECORDED_TEXT = 256
NOT_JSON = b"<html><body>lab controller: this answer is not JSON</body></html>"
STATUS_TEXT = {200: "200 OK", 400: "400 Bad Request", 413: "413 Content Too Large",
               500: "500 Internal Server Error"}
HEX = frozenset("0123456789abcdef")
LETTERS = frozenset(string.ascii_letters)


class Rejected(ValueError):
    """A request that breaks a rule; the text is the logged reason and the answer's description."""

    def __init__(self, reason, status=400):
        super().__init__(reason)
        self.status = status


class ScriptError(ValueError):
    """A script or tokens file that can't be used; the text says where and why."""


def names(keys):
    """Key names from a request, cut short, for a reason text."""
    more = ", ..." if len(keys) > 12 else ""
    return "[" + ", ".join(repr(k[:32]) for k in keys[:12]) + more + "]"


# ------------------------------------------------------------------------------------ the script

def parse_auth_cfg(value, where):
    if value is None:
        return None
    if not isinstance(value, list) or not all(
            isinstance(e, dict) and sorted(e) == sorted(AUTH_CFG_KEYS)
            and all(isinstance(v, str) for v in e.values()) for e in value):
        raise ScriptError(f"{where}: auth_cfg wants null or a list of objects with the string "
                          f"members {', '.join(AUTH_CFG_KEYS)}")
    return [dict(e) for e in value]


def parse_switches(value, where):
    if not isinstance(value, dict) or not set(value) <= set(SWITCHES) or not all(
            isinstance(v, bool) for v in value.values()):
        raise ScriptError(f"{where}: switches wants an object with boolean "
                          f"{' and/or '.join(SWITCHES)}")
    return dict(value)


def parse_step(endpoint, value, where):
    """A step: a code, a fault's name, or {"code", "fault", "description", "delay", ...}."""
    if is_int(value):
        return {"code": value}
    if isinstance(value, str):
        if value not in FAULTS:
            raise ScriptError(f"{where}: fault {value!r} (want one of {', '.join(FAULTS)})")
        return {"fault": value}
    if not isinstance(value, dict):
        raise ScriptError(f"{where}: want a code, a fault or an object")
    unknown = set(value) - COMMON_STEP_KEYS - STEP_EXTRAS[endpoint]
    if unknown:
        raise ScriptError(f"{where}: {sorted(unknown)} not allowed for {endpoint}")
    step = {}
    if "code" in value:
        if not is_int(value["code"]):
            raise ScriptError(f"{where}: code is not an integer")
        step["code"] = value["code"]
    if value.get("fault") is not None:
        if value["fault"] not in FAULTS:
            raise ScriptError(f"{where}: fault {value['fault']!r} "
                              f"(want one of {', '.join(FAULTS)})")
        step["fault"] = value["fault"]
    if "description" in value:
        if not isinstance(value["description"], str):
            raise ScriptError(f"{where}: description is not a string")
        step["description"] = value["description"]
    if "delay" in value:
        delay = value["delay"]
        if isinstance(delay, bool) or not isinstance(delay, (int, float)) or not (
                0 <= delay <= MAX_DELAY):
            raise ScriptError(f"{where}: delay wants 0..{MAX_DELAY:g} seconds")
        step["delay"] = float(delay)
    for flag in ("issue", "renew"):
        if flag in value:
            if not isinstance(value[flag], bool):
                raise ScriptError(f"{where}: {flag} is not a boolean")
            step[flag] = value[flag]
    if "auth_cfg" in value:
        step["auth_cfg"] = parse_auth_cfg(value["auth_cfg"], where)
    if "switches" in value:
        step["switches"] = parse_switches(value["switches"], where)
    return step


def parse_accept(value, where):
    if value not in ACCEPT_ACTIONS:
        raise ScriptError(f"{where}: {value!r} (want one of {', '.join(ACCEPT_ACTIONS)})")
    return value


def parse_entry(name, value, parse_one):
    """(steps, default) of one endpoint: a single step is the default; {"steps", "default"}."""
    if not (isinstance(value, dict) and value and set(value) <= {"steps", "default"}):
        return [], parse_one(value, name)
    steps = value.get("steps", [])
    if not isinstance(steps, list):
        raise ScriptError(f"{name}: steps is not a list")
    parsed = [parse_one(step, f"{name} step {i + 1}") for i, step in enumerate(steps)]
    default = parse_one(value["default"], f"{name} default") if "default" in value else None
    return parsed, default


def parse_script(raw):
    """{"token": entry, ..., "accept": entry, "switches": {...}} -> (entries, switches)."""
    try:
        script = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as err:
        raise ScriptError(f"not JSON: {err}") from None
    if not isinstance(script, dict):
        raise ScriptError("not a JSON object")
    unknown = set(script) - set(ENDPOINTS) - {"accept", "switches"}
    if unknown:
        raise ScriptError(f"unknown members {sorted(unknown)} (want {', '.join(ENDPOINTS)}, "
                          f"accept, switches)")
    entries = {}
    for name in ENDPOINTS:
        if name in script:
            entries[name] = parse_entry(
                name, script[name], lambda v, where, e=name: parse_step(e, v, where))
    if "accept" in script:
        entries["accept"] = parse_entry("accept", script["accept"], parse_accept)
    switches = parse_switches(script["switches"], "switches") if "switches" in script else {}
    return entries, switches


class Script:
    """The answers to give: per endpoint, steps consumed in order and then a default. The file is
    read again on every request; a changed file starts its steps from the first, a missing one
    leaves the command line's answers, a broken one is logged and the previous script stays."""

    def __init__(self, path, defaults):
        self.path, self.defaults = path, defaults
        self.raw = None
        self.entries, self.switches, self.used = {}, {}, {}
        self.version = 0
        self.error = None

    def refresh(self):
        if not self.path:
            return
        try:
            with open(self.path, "rb") as f:
                raw = f.read(MAX_SCRIPT + 1)
        except FileNotFoundError:
            raw = None
        except OSError as err:
            self.error = f"script {self.path}: {err.strerror or err}"
            log("script-rejected", reason=self.error)
            return
        if raw == self.raw:
            return
        self.raw = raw
        if raw is None:
            self.entries, self.switches, self.used, self.error = {}, {}, {}, None
            log("script-cleared")
            return
        try:
            if len(raw) > MAX_SCRIPT:
                raise ScriptError(f"larger than {MAX_SCRIPT} bytes")
            entries, switches = parse_script(raw)
        except ScriptError as err:
            self.error = f"script {self.path}: {err}"
            log("script-rejected", reason=self.error)
            return
        self.entries, self.switches, self.used, self.error = entries, switches, {}, None
        self.version += 1
        log("script-loaded", version=self.version, sha256=hashlib.sha256(raw).hexdigest()[:8])

    def next(self, name):
        """(step, where) for the next request on endpoint name (or "accept" for a connection)."""
        self.refresh()
        entry = self.entries.get(name)
        if entry:
            steps, default = entry
            used = self.used.get(name, 0)
            if used < len(steps):
                self.used[name] = used + 1
                return steps[used], f"script{self.version}:step{used + 1}"
            if default is not None:
                return default, f"script{self.version}:default"
        return self.defaults[name], "command-line"


# ------------------------------------------------------------------------------------ the tokens

class Tokens:
    """Access tokens and application session ids, one pair per (auth_session, client_id): the
    first entry of the tokens file that fits, or a generated pair, kept for later requests."""

    def __init__(self, path):
        self.fixed, self.app_names, self.auth_cfg = [], {}, DEFAULT_AUTH_CFG
        if path:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            self.load(data, path)
        self.issued = {}  # (auth_session, client_id) -> (access_token, app_session_id)
        self.known = {}  # client_id -> access tokens that a token check may carry
        for entry in self.fixed:
            self.known.setdefault(entry["client_id"], []).append(entry["access_token"].encode())

    def load(self, data, path):
        if not isinstance(data, dict) or not set(data) <= {"tokens", "app_names", "auth_cfg"}:
            raise ScriptError(f"{path}: want an object with tokens, app_names, auth_cfg")
        tokens = data.get("tokens", [])
        if not isinstance(tokens, list):
            raise ScriptError(f"{path}: tokens is not a list")
        for i, entry in enumerate(tokens):
            where = f"{path}: tokens[{i}]"
            allowed = {"client_id", "auth_session", "access_token", "app_session_id"}
            if not isinstance(entry, dict) or not {"client_id", "access_token"} <= set(entry) \
                    or not set(entry) <= allowed:
                raise ScriptError(f"{where}: want client_id, access_token and optionally "
                                  "auth_session, app_session_id")
            if not all(isinstance(v, str) for v in entry.values()) or not entry["access_token"]:
                raise ScriptError(f"{where}: values must be strings, the access token not empty")
            session = entry.setdefault("app_session_id", secrets.token_hex(16))
            if len(session) != 32 or not set(session) <= HEX:
                raise ScriptError(f"{where}: app_session_id is not 32 lower-case hex digits")
            self.fixed.append(dict(entry))
        app_names = data.get("app_names", {})
        if not isinstance(app_names, dict) or not all(isinstance(v, str)
                                                      for v in app_names.values()):
            raise ScriptError(f"{path}: app_names wants an object of strings")
        self.app_names = app_names
        if "auth_cfg" in data:
            self.auth_cfg = parse_auth_cfg(data["auth_cfg"], path)

    def issue(self, auth_session, client_id, renew):
        key = (auth_session, client_id)
        if renew or key not in self.issued:
            for entry in self.fixed:
                if entry["client_id"] == client_id and entry.get("auth_session", auth_session) \
                        == auth_session:
                    pair = entry["access_token"], entry["app_session_id"]
                    break
            else:
                # 32 characters: the gateway uses the token as an AES-256 key for UDP sessions.
                pair = secrets.token_hex(16), secrets.token_hex(16)
            self.issued[key] = pair
            self.known.setdefault(client_id, []).append(pair[0].encode())
        return self.issued[key]

    def is_known(self, client_id, token, accepted):
        return one_of(token.encode(), self.known.get(client_id, []) + list(accepted))

    def app_name(self, client_id):
        return self.app_names.get(client_id, client_id)


# ------------------------------------------------------------------------------------ requests

class JsonObject(dict):
    """A decoded JSON object that remembers the order of its keys."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.order = [k for k, _ in pairs]


def object_hook(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise Rejected(f"duplicate key {key[:32]!r}")
        seen.add(key)
    return JsonObject(pairs)


class Request:
    """What a connection brought, filled in as far as it was read and checked."""

    def __init__(self):
        self.tls = self.sni = None
        self.method = self.target = self.version = self.path = self.host = None
        self.headers = []  # (lower-case name, value)
        self.body = b""
        self.pairs = None  # [(key, value)] of the body or the query, in wire order
        self.endpoint = None
        self.arrived = None  # {"time", "mono"} once the whole request is in

    def header(self, name):
        """The one value of a header, None when absent; two of them break the request."""
        values = [v for n, v in self.headers if n == name]
        if len(values) > 1:
            raise Rejected(f"{len(values)} {name} headers (want one)")
        return values[0] if values else None

    def described(self):
        """The record's view: keys, and values with everything secret as a fingerprint."""
        shown = {"method": self.method, "path": self.path, "host": self.host,
                 "endpoint": self.endpoint, **(self.arrived or {})}
        if self.pairs is not None:
            fields = {}
            for key, value in self.pairs:
                key = key[:64]
                if not isinstance(value, str):
                    fields[key] = f"<{json_type(value)}>"
                elif key in CLEAR_KEYS:
                    fields[key] = value[:MAX_RECORDED_TEXT]
                else:
                    fields[key] = wire.fingerprint(value)
            keys = [k[:64] for k, _ in self.pairs]
            shown["query_keys" if self.method == "GET" else "body_keys"] = keys
            shown["fields"] = fields
            if self.endpoint == "pcinfo":
                shown["report"] = pcinfo.plain(dict(self.pairs).get("data"))
        return shown


async def read_request(tls, request):
    """Handshake, head and body of one HTTP/1.x request on tls, into request."""
    await tls.handshake()
    request.tls = tls.tls.version()
    request.sni = getattr(tls.tls, "lab_sni", None)
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        if len(buffer) > MAX_HEAD:
            raise Rejected(f"request head longer than {MAX_HEAD} bytes")
        chunk = await tls.read()
        if not chunk:
            raise ConnectionError("client ended before a complete request head")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    if len(head) > MAX_HEAD:
        raise Rejected(f"request head longer than {MAX_HEAD} bytes")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise Rejected(f"request line {lines[0][:64]!r}")
    request.method, request.target, request.version = parts
    request.path = request.target.partition("?")[0][:MAX_RECORDED_TEXT]
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or any(c in name for c in " \t"):
            raise Rejected(f"header line {line[:48]!r}")
        request.headers.append((name.lower(), value.strip(" \t")))
    if request.header("transfer-encoding") is not None:
        raise Rejected("Transfer-Encoding (want a body with Content-Length)")
    length = request.header("content-length") or "0"
    if not (length.isascii() and length.isdigit() and len(length) <= 12):
        raise Rejected(f"Content-Length {length[:16]!r}")
    size = int(length)
    limit = pcinfo.MAX_PCINFO_BODY if request.path == PCINFO_PATH else MAX_BODY
    if size > limit:
        raise Rejected(f"body of {size} bytes (at most {limit})", status=413)
    while len(rest) < size:
        chunk = await tls.read(size - len(rest))
        if not chunk:
            raise ConnectionError("client ended before the whole body")
        rest += chunk
    if len(rest) > size:
        raise Rejected(f"{len(rest) - size} bytes after the body")
    request.body = rest
    request.arrived = {"time": time.time(), "mono": time.monotonic()}


def host_port(host):
    """The port a Host header names (443 when none), None for a malformed one."""
    if host.startswith("["):
        end = host.find("]")
        if end < 0:
            return None
        rest = host[end + 1:]
        if not rest:
            return 443
        if not rest.startswith(":"):
            return None
        port = rest[1:]
    else:
        name, sep, port = host.rpartition(":")
        if not sep:
            return 443 if host else None
        if ":" in name or not name:
            return None
    if not (port.isascii() and port.isdigit() and len(port) <= 5):
        return None
    return int(port)


def parse_body(raw):
    """The body's top-level (key, value) pairs in wire order."""
    for char in "<>&":
        if char.encode() in raw:
            raise Rejected(f"raw {char!r} in the body (want \\u{ord(char):04x})")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as err:
        raise Rejected(f"body is not UTF-8 (byte {err.start})") from None
    try:
        body = json.loads(text, object_pairs_hook=object_hook)
    except Rejected:
        raise
    except json.JSONDecodeError as err:
        raise Rejected(f"body is not JSON: {err.msg} at byte {err.pos}") from None
    except ValueError as err:
        raise Rejected(f"body is not JSON: {str(err)[:64]}") from None
    if not isinstance(body, JsonObject):
        raise Rejected(f"body is {json_type(body)} (want an object)")
    return [(k, body[k]) for k in body.order]


def check_keys(pairs, want):
    keys = [k for k, _ in pairs]
    missing = [k for k in want if k not in keys]
    extra = [k for k in keys if k not in want]
    problems = []
    if missing:
        problems.append(f"missing keys {names(missing)}")
    if extra:
        problems.append(f"extra keys {names(extra)}")
    if problems:
        raise Rejected("; ".join(problems))
    if keys != list(want):
        raise Rejected(f"keys in the order {names(keys)} (want {names(list(want))})")
    for key, value in pairs:
        if not isinstance(value, str):
            raise Rejected(f"{key} is {json_type(value)} (want a string)")


def signature(secret, device, nonce):
    text = b"client_secret=" + secret + b"&device_id=" + device + b"&nonce=" + nonce
    return hashlib.md5(text).hexdigest()


# ------------------------------------------------------------------------------------ the service

class ApiService:
    """The HTTPS API on every --https listener, sharing the knock service's devices and knocks."""

    def __init__(self, config, args, context, script, tokens, recorder):
        self.config, self.args, self.context = config, args, context
        self.script, self.tokens, self.recorder = script, tokens, recorder
        self.counter = itertools.count(1)
        self.active = 0

    async def handle(self, reader, writer):
        conn = next(self.counter)
        accepted = time.monotonic()
        peer = writer.get_extra_info("peername")
        base = {"conn": conn, "client": endpoint_text(*peer[:2]),
                "listener": endpoint_text(*writer.get_extra_info("sockname")[:2]),
                "accept_mono": accepted}
        if self.active >= MAX_CONNECTIONS:
            log("api-connection-refused", client=base["client"], reason="too many connections")
            writer.close()
            return
        self.active += 1
        try:
            await self.serve(reader, writer, base, peer[0])
        except asyncio.CancelledError:
            raise
        except Exception as err:  # noqa: BLE001 (one connection's fault never ends the service)
            log("api-error", conn=conn, error=type(err).__name__, detail=str(err)[:120] or "-")
            self.record(base, event="connection", result="failed",
                        reason=f"internal error {type(err).__name__}")
        finally:
            self.active -= 1
            writer.close()

    def record(self, base, **fields):
        """One line of the record; "time" and "mono" are now unless base or fields bring a
        request's arrival."""
        entry = {"time": time.time(), "mono": time.monotonic(), **base, **fields}
        if self.script.error:
            entry["script_error"] = self.script.error
        self.recorder(entry)

    async def serve(self, reader, writer, base, client_ip):
        action, where = self.script.next("accept")
        if action == "stall":
            self.record(base, event="connection", result="fault", fault="stall-accept", step=where)
            log("api-fault", conn=base["conn"], client=base["client"], fault="stall-accept")
            await self.stall(base, lambda: reader.read(65536))
            return
        tls = TlsStream(reader, writer, self.context)
        request = Request()
        timeout = self.args.api_read_timeout
        try:
            await asyncio.wait_for(read_request(tls, request), timeout)
        except Rejected as err:
            await self.reject(tls, dict(base, tls=request.tls, sni=request.sni), request, err)
            return
        except asyncio.TimeoutError:
            self.failed(base, request, f"no complete request within {timeout:g} s")
            return
        except ssl.SSLError as err:
            self.failed(base, request, f"TLS: {err.reason or err}")
            return
        except (ConnectionError, asyncio.IncompleteReadError, OSError) as err:
            self.failed(base, request, f"client closed before a complete request ({err})"[:160])
            return
        base = dict(base, tls=request.tls, sni=request.sni)
        try:
            self.check(request, client_ip, writer.get_extra_info("sockname")[1])
        except Rejected as err:
            await self.reject(tls, base, request, err)
            return
        await self.answer(tls, base, request)

    def failed(self, base, request, reason):
        self.record(base, event="connection", result="failed", reason=reason, tls=request.tls,
                    sni=request.sni)
        log("api-connection-failed", client=base["client"], reason=reason)

    async def reject(self, tls, base, request, err):
        self.record(base, event="request", **request.described(), result="rejected",
                    status=err.status, reason=str(err))
        log("api-rejected", client=base["client"], path=repr((request.path or "-")[:64]),
            reason=err)
        await self.respond(tls, err.status, {"error": err.status, "error_description": str(err)})

    # ---------------------------------------------------------------------------- checks

    def check(self, request, client_ip, local_port):
        if request.version != "HTTP/1.1":
            raise Rejected(f"version {request.version[:16]!r} (want HTTP/1.1)")
        path, has_query, query = request.target.partition("?")
        method = PATH_METHODS.get(path)
        if method is None:
            raise Rejected(f"unknown path {path[:64]!r}")
        if request.method != method:
            raise Rejected(f"method {request.method[:16]!r} on {path} (want {method})")
        self.check_headers(request, local_port)
        if method == "GET":
            request.endpoint = "sdpconf"
            if request.body:
                raise Rejected(f"a body of {len(request.body)} bytes on a GET")
            if not has_query:
                raise Rejected("no query (want timestamp, device_id, nonce, signature)")
            self.check_query(request, query)
        else:
            if has_query:
                raise Rejected(f"a query on {path} (want none)")
            request.pairs = parse_body(request.body)
            keys = {k for k, _ in request.pairs}
            if path == PCINFO_PATH:
                request.endpoint = "pcinfo"
                try:
                    pcinfo.check_report(JsonObject(request.pairs), self.secret_of,
                                        self.args.max_skew)
                except pcinfo.BadReport as err:
                    raise Rejected(str(err)) from None
                return self.check_knock_window(client_ip)
            if path == TOKEN_PATH:
                request.endpoint = "token"
            elif path == ALERT_PATH:
                request.endpoint = "alert"
            else:
                # The two shapes share the path; a token check names the application.
                request.endpoint = ("token_status" if keys & {"access_token", "client_id"}
                                    else "user_check")
            check_keys(request.pairs, BODY_KEYS[request.endpoint])
            self.check_values(request.endpoint, dict(request.pairs))
        self.check_knock_window(client_ip)

    def check_knock_window(self, client_ip):
        window = self.args.api_knock_window
        if window:
            last = self.config.controller_knocks.get(client_ip)
            if last is None or time.monotonic() - last > window:
                raise Rejected(f"no controller knock from {client_ip} in the last {window:g} s")

    def check_headers(self, request, local_port):
        host = request.header("host")
        if host is None:
            raise Rejected("no Host header")
        request.host = host[:MAX_RECORDED_TEXT]
        if host_port(host) != local_port:
            raise Rejected(f"Host {host[:64]!r} (want the port the request came to, {local_port})")
        content_type = request.header("content-type")
        if content_type is None:
            raise Rejected("no Content-Type (want application/json)")
        if content_type.lower() != "application/json":
            raise Rejected(f"Content-Type {content_type[:64]!r} (want application/json)")
        connection = request.header("connection")
        if connection is None:
            raise Rejected("no Connection header (want close)")
        if "close" not in [t.strip().lower() for t in connection.split(",")]:
            raise Rejected(f"Connection {connection[:32]!r} (want close)")
        if request.method == "POST" and request.header("content-length") is None:
            raise Rejected("no Content-Length on a POST")

    def secret_of(self, device):
        """The device's client secret (bytes); an unknown device breaks the request."""
        secret = self.config.devices.get(device.encode())
        if secret is None:
            raise Rejected(f"unknown device id {device[:64]!r}")
        return secret

    def check_values(self, endpoint, values):
        if endpoint == "token" and values["grant_type"] != "token":
            raise Rejected(f"grant_type {values['grant_type'][:32]!r} (want 'token')")
        if endpoint == "alert" and values["device_type"] != "01":
            raise Rejected(f"device_type {values['device_type'][:32]!r} (want '01')")
        config = self.config
        session = values["auth_session"]
        if config.auth_sessions and not one_of(session.encode(), config.auth_sessions):
            raise Rejected(f"unknown auth_session {wire.fingerprint(session)}")
        client = values.get("client_id")
        if client is not None and config.client_ids and not one_of(client.encode(),
                                                                   config.client_ids):
            raise Rejected(f"unknown client_id {client[:64]!r}")
        if "device_id" in values:
            self.secret_of(values["device_id"])
        if endpoint == "token_status" and not self.tokens.is_known(
                client, values["access_token"], config.access_tokens):
            raise Rejected(f"access_token {wire.fingerprint(values['access_token'])} was not "
                           f"issued for client_id {client[:64]!r}")
        if endpoint == "alert":
            if config.user_tokens and not one_of(values["user_token"].encode(), config.user_tokens):
                raise Rejected(f"unknown user_token {wire.fingerprint(values['user_token'])}")
            if config.users and not one_of(values["username"].encode(), config.users):
                raise Rejected(f"unknown username {values['username'][:64]!r}")

    def check_query(self, request, query):
        pairs = []
        for item in query.split("&")[:16]:
            key, sep, value = item.partition("=")
            if not sep:
                raise Rejected(f"query item {key[:32]!r} has no value")
            pairs.append((key, value))
        request.pairs = pairs
        keys = [k for k, _ in pairs]
        if keys != list(QUERY_KEYS):
            raise Rejected(f"query keys {names(keys)} (want {names(list(QUERY_KEYS))} in this "
                           "order)")
        values = dict(pairs)
        stamp = values["timestamp"]
        if not (stamp.isascii() and stamp.isdigit() and len(stamp) <= 16) or (
                len(stamp) > 1 and stamp[0] == "0"):
            raise Rejected(f"timestamp {stamp[:24]!r} is not whole seconds in decimal")
        off = time.time() - int(stamp)
        if abs(off) > self.args.max_skew:
            raise Rejected(f"timestamp {stamp} is {off:.0f} s off the clock "
                           f"(allowed {self.args.max_skew:g})")
        secret = self.secret_of(values["device_id"])
        nonce = values["nonce"]
        if len(nonce) != 8 or not set(nonce) <= LETTERS:
            raise Rejected(f"nonce {nonce[:16]!r} is not 8 letters")
        given = values["signature"]
        if len(given) != 32 or not set(given) <= HEX:
            raise Rejected(f"signature {wire.fingerprint(given)} is not 32 lower-case hex digits")
        want = signature(secret, values["device_id"].encode(), nonce.encode())
        if not hmac.compare_digest(want, given):
            raise Rejected(f"signature {wire.fingerprint(given)} does not match the device's "
                           "client secret")

    # ---------------------------------------------------------------------------- answers

    def build_answer(self, request, step):
        """(answer object, what the record keeps of it)."""
        endpoint, values = request.endpoint, dict(request.pairs)
        code = step.get("code", 0)
        description = step.get("description", "" if code == 0 else f"lab controller code {code}")
        if endpoint == "alert":
            return {"error": code}, {}
        if endpoint == "pcinfo":
            return {"error": code, "error_description": description}, {}
        if endpoint == "sdpconf":
            switches = {"sdp_switch_enabled": self.args.sdp_switch,
                        "dns_switch_enabled": self.args.dns_switch}
            switches.update(self.script.switches)
            switches.update(step.get("switches", {}))
            return ({"error": code, "error_description": description, "data": switches},
                    {"switches": switches})
        detail = {"action": "second_auth" if code == 20707 else ""}
        auth_cfg = step["auth_cfg"] if "auth_cfg" in step else self.tokens.auth_cfg
        if auth_cfg is not None:
            detail["auth_cfg"] = auth_cfg
        if endpoint == "token":
            token, session = "", ""
            if step.get("issue", code in (0, 20707)):
                token, session = self.tokens.issue(values["auth_session"], values["client_id"],
                                                   step.get("renew", False))
            answer = {"error": code, "error_description": description, "app_session_id": session,
                      "access_token": token, "app_name": self.tokens.app_name(values["client_id"]),
                      "detail": detail}
            issued = {"access_token": wire.fingerprint(token) if token else "",
                      "app_session_id": session}
            return answer, {"issued": issued}
        app_name = self.tokens.app_name(values["client_id"]) if endpoint == "token_status" else ""
        return ({"error": code, "error_description": description, "detail": detail,
                 "app_name": app_name}, {})

    async def answer(self, tls, base, request):
        step, where = self.script.next(request.endpoint)
        fault, code = step.get("fault"), step.get("code", 0)
        entry = dict(base, event="request", **request.described(), step=where)
        shown = {"client": base["client"], "endpoint": request.endpoint, "step": where}
        if fault == "stall":
            self.record(entry, result="fault", fault=fault)
            log("api-fault", conn=base["conn"], **shown, fault=fault)
            await self.stall(base, tls.read)
            return
        if step.get("delay"):
            await asyncio.sleep(step["delay"])
        if fault in ("close", "not-json", "empty"):
            self.record(entry, result="fault", fault=fault)
            log("api-fault", conn=base["conn"], **shown, fault=fault)
            if fault == "close":
                await self.close(tls)
            else:
                await self.respond(tls, 200, NOT_JSON if fault == "not-json" else b"",
                                   "text/html" if fault == "not-json" else "application/json")
            return
        answer, kept = self.build_answer(request, step)
        payload = json.dumps(answer).encode()
        if fault == "stall-body":
            self.record(entry, **kept, result="fault", fault=fault, code=code,
                        sent_bytes=len(payload) // 2, body_bytes=len(payload))
            log("api-fault", conn=base["conn"], **shown, fault=fault)
            await self.send(tls, self.head(200, "application/json", len(payload))
                            + payload[:len(payload) // 2], close=False)
            await self.stall(base, tls.read)
            return
        status = 500 if fault == "500" else 200
        self.record(entry, **kept, result="fault" if fault else "answered", fault=fault,
                    status=status, code=code)
        log("api-fault" if fault else "api-answered", conn=base["conn"], **shown, code=code,
            status=status)
        await self.respond(tls, status, payload)

    @staticmethod
    def head(status, content_type, length):
        return (f"HTTP/1.1 {STATUS_TEXT[status]}\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()

    async def respond(self, tls, status, answer, content_type="application/json"):
        payload = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
        await self.send(tls, self.head(status, content_type, len(payload)) + payload)

    async def send(self, tls, data, close=True):
        """Writes data (then ends the session), within the read time-out: a client that reads
        nothing can't hold the connection."""
        try:
            await asyncio.wait_for(self._send(tls, data, close), self.args.api_read_timeout)
        except (asyncio.TimeoutError, ConnectionError, OSError):
            pass  # the client is gone or reads nothing; the record already says what was sent

    @staticmethod
    async def _send(tls, data, close):
        await tls.write(data)
        if close:
            await tls.close()

    async def close(self, tls):
        try:
            await asyncio.wait_for(tls.close(), self.args.api_read_timeout)
        except (asyncio.TimeoutError, ConnectionError, OSError):
            pass

    async def stall(self, base, read):
        """Holds the connection, reading and dropping whatever comes, until the client goes or
        the controller stops; then records how long the client waited from the accept on."""
        how = "client-closed"
        try:
            while await read():
                pass
        except asyncio.CancelledError:
            how = "stopping"
            raise
        except (ConnectionError, OSError):
            how = "client-reset"
        finally:
            after = time.monotonic() - base["accept_mono"]
            self.record({k: base[k] for k in ("conn", "client", "listener", "accept_mono")},
                        event="stall-ended", after=round(after, 3), how=how)
            log("api-stall-ended", conn=base["conn"], client=base["client"], after=f"{after:.2f}",
                how=how)


# ------------------------------------------------------------------------------------ set-up

def tls_context(cert, key, tls_max):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)

    def remember_name(tls_object, name, _context):
        tls_object.lab_sni = name  # recorded, so tests see what name the client asked for

    context.sni_callback = remember_name
    return context


def parse_assignments(entries, what, parse_value):
    """"ENDPOINT=VALUE" options -> {endpoint: value}."""
    result = {}
    for entry in entries:
        endpoint, sep, value = entry.partition("=")
        if not sep or endpoint not in ENDPOINTS:
            raise ValueError(f"{what} {entry!r}: want ENDPOINT=VALUE, ENDPOINT one of "
                             f"{', '.join(ENDPOINTS)}")
        result[endpoint] = parse_value(value, entry)
    return result


def parse_code(value, entry):
    try:
        return int(value)
    except ValueError:
        raise ValueError(f"--api-code {entry!r}: the code is not an integer") from None


def parse_fault(value, entry):
    if value not in FAULTS:
        raise ValueError(f"--api-fault {entry!r}: want one of {', '.join(FAULTS)}")
    return value


def build(args, config, recorder):
    """The API service from the command line; ValueError/OSError for what can't be used."""
    if not args.cert or not args.key:
        raise ValueError("--https needs --cert and --key")
    context = tls_context(args.cert, args.key, args.api_tls_max)
    codes = parse_assignments(args.api_code, "--api-code", parse_code)
    faults = parse_assignments(args.api_fault, "--api-fault", parse_fault)
    defaults = {name: {"code": codes.get(name, 0), **({"fault": faults[name]}
                                                       if name in faults else {})}
                for name in ENDPOINTS}
    defaults["accept"] = "stall" if args.api_stall_accept else "serve"
    script = Script(args.api_script, defaults)
    script.refresh()
    if script.error:
        raise ValueError(script.error)
    tokens = Tokens(args.api_tokens)
    return ApiService(config, args, context, script, tokens, recorder)
