"""controller, knock side: a knock of each kind that passes every check is answered with the
encrypted {"dest_port", "exp"}; a broken byte, a wrong secret, a stale or replayed knock, items out
of order or with wrong values get no answer and a logged, recorded reason.

controller, HTTPS API (same process): each endpoint answers its shape with the scripted code or
fault, issues tokens per session and application, refuses every broken request with a 400 and its
reason, records only fingerprints of secrets, and learns a device's secret from its knock."""
import base64
import hashlib
import http.client
import json
import re
import socket
import ssl
import time

import pytest
from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from lab.peers import knock, wire
from lab.peers.common import read_json_lines
from lab.peers.tests.fixtures import raw_tls as _raw
from lab.peers.tests.fixtures import (Peer, api_addresses, knock_addresses, make_tls_files,
                                      write_script)

KNOCK_KEY = b"lab-knock-key-0123456789abcdefgh"  # 32 bytes
DEVICE, SECRET = b"dev-0001", b"client-secret-1"
SESSION, ACCESS, CLIENT = b"auth-session-1", b"access-token-1", b"crm"


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=1024)


def aes(data, decrypt=False):
    cipher = Cipher(algorithms.AES(KNOCK_KEY), modes.CBC(KNOCK_KEY[:16]))
    if decrypt:
        d = cipher.decryptor()
        plain = d.update(data) + d.finalize()
        u = sym_padding.PKCS7(128).unpadder()
        return u.update(plain) + u.finalize()
    p = sym_padding.PKCS7(128).padder()
    e = cipher.encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def item(tag, value):
    return bytes([tag, len(value)]) + value


def secret_item(rsa_key, secret=SECRET):
    return base64.b64encode(rsa_key.public_key().encrypt(secret, padding.PKCS1v15()))


def items_of(kind, address, rsa_key, **over):
    values = {0xA1: address.encode(), 0xA2: DEVICE, 0xA3: SESSION, 0xA4: ACCESS, 0xA5: CLIENT,
              0xA7: b"443", 0xA9: b"", 0xA8: {0: b"tcp", 1: b"tcp", 2: b"tcp", 3: b"udp"}[kind]}
    values.update(over.pop("values", {}))
    order = over.pop("order", {1: (0xA1, 0xA8, 0xA2), 0: (0xA1, 0xA8, 0xA7, 0xA2, 0xA3, 0xA4, 0xA5, 0xA9),
                               2: (0xA1, 0xA7, 0xA8, 0xA2, 0xA3, 0xA9), 3: (0xA1, 0xA8, 0xA2)}[kind])
    return b"".join(item(t, values[t]) for t in order) + item(0xA6, over.pop("a6", None)
                                                              or secret_item(rsa_key))


def plaintext(kind, address, rsa_key, ts=None, nonce=b"aBcDeFgH", **over):
    ts = int(time.time() * 1000) if ts is None else ts
    return bytes([kind]) + nonce + str(ts).encode() + items_of(kind, address, rsa_key, **over)


def datagram(plain):
    return aes(plain) + hashlib.md5(plain).hexdigest().encode()


def test_plaintext_example_parses_field_by_field():
    # Controller knock at fd00::5, written out by hand.
    plain = bytes.fromhex("01" "6162636465666768" "31373030303030303030313233"
                          "a107" + b"fd00::5".hex() + "a803" + b"tcp".hex()
                          + "a205" + b"dev-1".hex() + "a603" + b"xyz".hex())
    parsed = knock.parse_plaintext(plain)
    assert (parsed.kind, parsed.nonce, parsed.ts_ms) == (1, "abcdefgh", 1700000000123)
    assert parsed.items == [(0xA1, b"fd00::5"), (0xA8, b"tcp"), (0xA2, b"dev-1"), (0xA6, b"xyz")]
    with pytest.raises(knock.KnockError, match="runs past the end"):
        knock.parse_plaintext(plain[:-1])


@pytest.fixture
def controller(start_peer, tmp_path, rsa_key):
    key_file = tmp_path / "knock.key"
    key_file.write_bytes(KNOCK_KEY + b"\n")
    pem = tmp_path / "knock.pem"
    pem.write_bytes(rsa_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    accept = tmp_path / "accept.json"
    accept.write_text(json.dumps({"devices": {DEVICE.decode(): SECRET.decode()},
                                  "auth_sessions": [SESSION.decode()],
                                  "access_tokens": [ACCESS.decode()], "client_ids": ["crm"]}))
    record = tmp_path / "knocks.jsonl"
    peer = start_peer("controller", "--listen", "127.0.0.1:0", "--listen", "[::1]:0",
                      "--knock-key-file", str(key_file), "--private-key", str(pem),
                      "--accept-file", str(accept), "--dest-port", "9443", "--exp", "30",
                      "--max-skew", "30", "--record", str(record))
    peer.wait_for(r" ready ")
    peer.addr = knock_addresses(peer)
    peer.record = record
    return peer


def send(addr, data, wait=2.0):
    family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(data, addr)
        try:
            return s.recv(2048)
        except socket.timeout:
            return None


def records(peer):
    return [json.loads(line) for line in peer.record.read_text().splitlines()]


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("kind", [0, 1, 2, 3], ids=["saga", "sagc", "global", "dns"])
def test_good_knock_of_each_kind_is_answered(controller, rsa_key, family, kind):
    addr = controller.addr[family]
    mark = controller.mark()
    reply = send(addr, datagram(plaintext(kind, addr[0], rsa_key)))
    assert reply is not None, "\n".join(controller.lines)
    assert json.loads(aes(reply, decrypt=True)) == {"dest_port": 9443, "exp": 30}
    controller.wait_for(r"knock-accepted .*kind=" + knock.KIND_NAMES[kind] + " device=dev-0001",
                        since=mark)
    entry = records(controller)[-1]
    assert entry["result"] == "accepted" and entry["kind"] == knock.KIND_NAMES[kind]
    text = controller.record.read_text() + "\n".join(controller.lines)
    assert SECRET.decode() not in text and ACCESS.decode() not in text


def test_broken_knocks_get_no_answer_and_a_reason(controller, rsa_key):
    host, port = controller.addr[4]
    good = plaintext(1, host, rsa_key)
    flipped = bytearray(datagram(good))
    flipped[5] ^= 0x01
    bad_md5 = aes(good) + hashlib.md5(good + b"x").hexdigest().encode()
    cases = {
        "flipped cipher byte": (bytes(flipped), r"bad padding|MD5 mismatch"),
        "wrong MD5": (bad_md5, r"MD5 mismatch"),
        "not whole blocks": (aes(good)[:-1] + hashlib.md5(good).hexdigest().encode(),
                             r"not whole blocks"),
        "short": (b"x" * 20, r"too short"),
        "wrong secret": (datagram(plaintext(1, host, rsa_key, a6=secret_item(rsa_key, b"other"))),
                         r"client secret does not match"),
        "unknown device": (datagram(plaintext(1, host, rsa_key, values={0xA2: b"dev-9"})),
                           r"unknown device id"),
        "items out of order": (datagram(plaintext(1, host, rsa_key, order=(0xA8, 0xA1, 0xA2))),
                               r"items A8,A1,A2,A6"),
        "dns over tcp": (datagram(plaintext(3, host, rsa_key, values={0xA8: b"tcp"})),
                         r"A8 b'tcp' is not a transport"),
        "other address": (datagram(plaintext(1, "192.0.2.1", rsa_key)),
                          r"A1 192.0.2.1 is not the knocked address"),
        "stale": (datagram(plaintext(1, host, rsa_key, ts=int(time.time() * 1000) - 120000)),
                  r"time stamp \d+ is \d+ ms off"),
        "port zero": (datagram(plaintext(0, host, rsa_key, values={0xA7: b"0"})),
                      r"A7 b'0' is not a port"),
        "unknown access token": (datagram(plaintext(0, host, rsa_key, values={0xA4: b"nope"})),
                                 r"unknown access token sha256:"),
        "nonce not letters": (datagram(plaintext(1, host, rsa_key, nonce=b"1234abcd")),
                              r"is not 8 letters"),
    }
    for name, (data, reason) in cases.items():
        mark = controller.mark()
        assert send((host, port), data, wait=0.5) is None, name
        controller.wait_for(r"knock-rejected .*reason=.*(" + reason + ")", since=mark)
    rejected = [e for e in records(controller) if e["result"] == "rejected"]
    assert len(rejected) == len(cases)


def test_replayed_knock_is_refused(controller, rsa_key):
    addr = controller.addr[4]
    data = datagram(plaintext(1, addr[0], rsa_key, nonce=b"ReplayMe"))
    assert send(addr, data) is not None
    mark = controller.mark()
    assert send(addr, data, wait=0.5) is None
    controller.wait_for(r"knock-rejected .*reason=replayed knock", since=mark)


# ---------------------------------------------------------------------------- HTTPS API
# The API is driven over HTTPS with http.client (good requests) and raw bytes over ssl (requests
# that break a rule), against one controller whose answers each test scripts through its file.

TOKEN_PATH, STATUS_PATH = "/auth/api/oidc/simple/token/", "/auth/api/oidc/token_status/"
CONF_PATH, ALERT_PATH = "/sag/agent/sdpconf/", "/auth/api/oidc/alert/"
SESSION_2 = "auth-session-2"
USER_TOKEN, USER = "user-token-1", "alice"
FIXED_TOKEN, FIXED_SESSION_ID = "fixed-erp-token-0123456789abcdef", "0f" * 16
AUTH_CFG = [{"auth_server_id": "7", "auth_type": "sms", "name": "Text message", "source": "hq"}]


@pytest.fixture(scope="module")
def api_controller(rsa_key, controller_tls, tmp_path_factory):
    """Knock service and HTTPS API (127.0.0.1 and ::1) in one process, answers scripted by
    .script; .api[family] = (host, port), .record = the API record."""
    directory = tmp_path_factory.mktemp("api")
    key_file = directory / "knock.key"
    key_file.write_bytes(KNOCK_KEY)
    pem = directory / "knock.pem"
    pem.write_bytes(rsa_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    accept = directory / "accept.json"
    accept.write_text(json.dumps({
        "devices": {DEVICE.decode(): SECRET.decode()},
        "auth_sessions": [SESSION.decode(), SESSION_2], "client_ids": ["crm", "erp", "web"],
        "user_tokens": [USER_TOKEN], "users": [USER]}))
    tokens = directory / "tokens.json"
    tokens.write_text(json.dumps({
        "tokens": [{"client_id": "erp", "access_token": FIXED_TOKEN,
                    "app_session_id": FIXED_SESSION_ID}],
        "app_names": {"crm": "CRM"}, "auth_cfg": AUTH_CFG}))
    peer = Peer("controller", "--listen", "127.0.0.1:0", "--knock-key-file", str(key_file),
                "--private-key", str(pem), "--accept-file", str(accept),
                "--https", "127.0.0.1:0", "--https", "[::1]:0",
                "--cert", str(controller_tls["cert"]), "--key", str(controller_tls["key"]),
                "--api-record", str(directory / "api.jsonl"),
                "--api-script", str(directory / "script.json"), "--api-tokens", str(tokens),
                "--api-code", "user_check=20407", "--sdp-switch", "--api-read-timeout", "2")
    try:
        peer.wait_for(r" ready ")
        peer.addr, peer.api = knock_addresses(peer), api_addresses(peer)
        peer.record, peer.script = directory / "api.jsonl", directory / "script.json"
        yield peer
    finally:
        peer.stop()


@pytest.fixture
def api(api_controller):
    """The module's controller with an empty script, its log and record looked at from now on."""
    write_script(api_controller.script, {})
    api_controller.since = api_controller.mark()
    api_controller.records_before = len(read_json_lines(api_controller.record))
    return api_controller


def _new_records(peer):
    return read_json_lines(peer.record)[peer.records_before:]


class _Connection(http.client.HTTPSConnection):
    """http.client over TLS with the lab CA and a chosen name for SNI and the certificate."""

    def __init__(self, addr, ca, server_name, timeout):
        super().__init__(addr[0], addr[1], timeout=timeout)
        self.lab_context = ssl.create_default_context(cafile=str(ca))
        self.lab_name = server_name

    def connect(self):
        raw = socket.create_connection((self.host, self.port), timeout=self.timeout)
        self.sock = self.lab_context.wrap_socket(raw, server_hostname=self.lab_name)


def _call(addr, ca, method, target, body=None, server_name="controller.lab", timeout=5):
    """A request as the engine writes it: compact JSON with sorted keys, Content-Type on the GET
    too, Connection: close. Returns (status, content type, body bytes)."""
    connection = _Connection(addr, ca, server_name, timeout)
    try:
        connection.putrequest(method, target, skip_accept_encoding=True)
        connection.putheader("Content-Type", "application/json")
        connection.putheader("Connection", "close")
        data = None
        if body is not None:
            data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
            connection.putheader("Content-Length", str(len(data)))
        connection.endheaders(data)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def _sdpconf_query(nonce="abcdEFGH", secret=SECRET, device=DEVICE, stamp=None, order=None,
                   signature=None):
    stamp = str(int(time.time())) if stamp is None else stamp
    signature = signature or hashlib.md5(b"client_secret=" + secret + b"&device_id=" + device
                                         + b"&nonce=" + nonce.encode()).hexdigest()
    items = {"timestamp": stamp, "device_id": device.decode(), "nonce": nonce,
             "signature": signature}
    order = order or ("timestamp", "device_id", "nonce", "signature")
    return CONF_PATH + "?" + "&".join(f"{k}={items[k]}" for k in order)


def _bodies(access_token=FIXED_TOKEN, client="erp"):
    session = SESSION.decode()
    return {
        "token": (TOKEN_PATH, {"auth_session": session, "client_id": "crm", "grant_type": "token"}),
        "token_status": (STATUS_PATH, {"access_token": access_token, "auth_session": session,
                                       "client_id": client, "device_id": DEVICE.decode()}),
        "user_check": (STATUS_PATH, {"auth_session": session, "device_id": DEVICE.decode()}),
        "alert": (ALERT_PATH, {"access_token": "warned-token", "auth_session": session,
                               "device_id": DEVICE.decode(), "device_type": "01",
                               "user_token": USER_TOKEN, "username": USER}),
    }


def _ask(peer, endpoint, family=4, **kwargs):
    """One good request to endpoint; (status, answer object)."""
    if endpoint == "sdpconf":
        status, _, data = _call(peer.api[family], peer.ca, "GET", _sdpconf_query(), **kwargs)
    else:
        path, body = _bodies()[endpoint]
        status, _, data = _call(peer.api[family], peer.ca, "POST", path, body, **kwargs)
    return status, json.loads(data)


@pytest.fixture
def api_ca(api, controller_tls):
    api.ca = controller_tls["ca"]
    return api


@pytest.mark.parametrize("family", [4, 6])
def test_api_answers_each_endpoint_and_records_only_fingerprints(api_ca, family):
    peer = api_ca
    status, token = _ask(peer, "token", family)
    assert status == 200
    assert list(token) == ["error", "error_description", "app_session_id", "access_token",
                           "app_name", "detail"]
    assert token["error"] == 0 and token["app_name"] == "CRM"
    assert re.fullmatch(r"[0-9a-f]{32}", token["app_session_id"])
    assert len(token["access_token"]) == 32 and token["detail"]["auth_cfg"] == AUTH_CFG
    # The same session and application get the same token; a token check with it is good.
    assert _ask(peer, "token", family)[1]["access_token"] == token["access_token"]
    path, body = _bodies(token["access_token"], "crm")["token_status"]
    status, _, data = _call(peer.api[family], peer.ca, "POST", path, body)
    assert status == 200 and json.loads(data) == {
        "error": 0, "error_description": "", "detail": {"action": "", "auth_cfg": AUTH_CFG},
        "app_name": "CRM"}
    status, conf = _ask(peer, "sdpconf", family)
    assert (status, conf) == (200, {"error": 0, "error_description": "", "data": {
        "sdp_switch_enabled": True, "dns_switch_enabled": False}})
    assert _ask(peer, "alert", family) == (200, {"error": 0})
    # The command line's code for the user check (no script says otherwise).
    status, check = _ask(peer, "user_check", family)
    assert status == 200 and check["error"] == 20407 and check["app_name"] == ""

    entries = _new_records(peer)
    assert [(e["event"], e["endpoint"], e["result"]) for e in entries] == [
        ("request", "token", "answered"), ("request", "token", "answered"),
        ("request", "token_status", "answered"), ("request", "sdpconf", "answered"),
        ("request", "alert", "answered"), ("request", "user_check", "answered")]
    first, status_entry, conf_entry, alert_entry = entries[0], entries[2], entries[3], entries[4]
    assert first["body_keys"] == ["auth_session", "client_id", "grant_type"]
    assert first["fields"] == {"auth_session": wire.fingerprint(SESSION), "client_id": "crm",
                               "grant_type": "token"}
    assert first["issued"] == {"access_token": wire.fingerprint(token["access_token"]),
                               "app_session_id": token["app_session_id"]}
    assert status_entry["fields"]["access_token"] == wire.fingerprint(token["access_token"])
    assert conf_entry["query_keys"] == ["timestamp", "device_id", "nonce", "signature"]
    assert re.fullmatch(r"sha256:[0-9a-f]{8}", conf_entry["fields"]["signature"])
    assert alert_entry["fields"]["user_token"] == wire.fingerprint(USER_TOKEN)
    assert alert_entry["fields"]["username"] == USER
    for entry in entries:
        assert entry["tls"] in ("TLSv1.2", "TLSv1.3") and entry["sni"] == "controller.lab"
        assert entry["host"] == f"{'[::1]' if family == 6 else '127.0.0.1'}:{peer.api[family][1]}"
        assert entry["accept_mono"] <= entry["mono"] <= time.monotonic()
        assert abs(entry["time"] - time.time()) < 30
    text = peer.record.read_text() + "\n".join(peer.lines)
    signature = _sdpconf_query().rpartition("signature=")[2]
    for secret in (SECRET.decode(), SESSION.decode(), USER_TOKEN, token["access_token"],
                   signature):
        assert secret not in text


def test_api_tokens_per_session_and_application(api_ca):
    peer, addr = api_ca, api_ca.api[4]

    def token(session, client, **step):
        if step:
            write_script(peer.script, {"token": {"steps": [step]}})
        status, _, data = _call(addr, peer.ca, "POST", TOKEN_PATH, {
            "auth_session": session, "client_id": client, "grant_type": "token"})
        assert status == 200
        answer = json.loads(data)
        return answer["access_token"], answer["app_session_id"]

    crm_1 = token(SESSION.decode(), "crm")
    assert token(SESSION_2, "crm") != crm_1  # a new login gets new tokens
    assert token(SESSION.decode(), "web") != crm_1
    assert token(SESSION.decode(), "erp") == (FIXED_TOKEN, FIXED_SESSION_ID)
    assert token(SESSION_2, "erp") == (FIXED_TOKEN, FIXED_SESSION_ID)
    renewed = token(SESSION.decode(), "crm", code=0, renew=True)
    assert renewed != crm_1 and token(SESSION.decode(), "crm") == renewed
    # Both the old and the new token pass a token check; another application's does not.
    for access, client, status in ((crm_1[0], "crm", 200), (renewed[0], "crm", 200),
                                   (FIXED_TOKEN, "erp", 200), (FIXED_TOKEN, "crm", 400)):
        path, body = _bodies(access, client)["token_status"]
        assert _call(addr, peer.ca, "POST", path, body)[0] == status, (client, status)


CODES = [0, 20100, 20407, 20408, 20707, 12345]


@pytest.mark.parametrize("endpoint", ["token", "token_status", "user_check", "sdpconf", "alert"])
def test_api_codes_are_answered_in_script_order_then_the_default(api_ca, endpoint):
    peer = api_ca
    write_script(peer.script, {endpoint: {"steps": CODES, "default": 1}})
    for code in CODES + [1, 1]:
        status, answer = _ask(peer, endpoint)
        assert status == 200 and answer["error"] == code, (code, answer)
        if endpoint == "token":
            issued = code in (0, 20707)
            assert bool(answer["access_token"]) == issued
            assert bool(answer["app_session_id"]) == issued
            assert answer["detail"] == {"action": "second_auth" if code == 20707 else "",
                                        "auth_cfg": AUTH_CFG}
            assert answer["error_description"] == ("" if code == 0
                                                   else f"lab controller code {code}")
        elif endpoint == "alert":
            assert answer == {"error": code}
        elif endpoint == "sdpconf":
            assert answer["data"] == {"sdp_switch_enabled": True, "dns_switch_enabled": False}
        else:
            assert set(answer) == {"error", "error_description", "detail", "app_name"}
    steps = [e["step"] for e in _new_records(peer)]
    script = steps[0].split(":")[0]
    assert steps == [f"{script}:step{i}" for i in range(1, 7)] + [f"{script}:default"] * 2


def test_api_script_changes_apply_at_once_and_broken_ones_are_refused(api_ca):
    peer = api_ca
    write_script(peer.script, {"token": {"steps": [20100], "default": 20707}})
    assert [_ask(peer, "token")[1]["error"] for _ in range(3)] == [20100, 20707, 20707]
    # The same content again changes nothing; a new content starts from its first step.
    write_script(peer.script, {"token": {"steps": [20100], "default": 20707}})
    assert _ask(peer, "token")[1]["error"] == 20707
    write_script(peer.script, {"token": {"steps": [20100], "default": 0},
                               "switches": {"dns_switch_enabled": True},
                               "sdpconf": {"switches": {"sdp_switch_enabled": False},
                                           "description": "modes"}})
    assert [_ask(peer, "token")[1]["error"] for _ in range(2)] == [20100, 0]
    assert _ask(peer, "sdpconf")[1] == {"error": 0, "error_description": "modes", "data": {
        "sdp_switch_enabled": False, "dns_switch_enabled": True}}
    # Each broken script is refused with its reason; the last good one goes on.
    broken = [({"token": {"steps": ["explode"]}}, r"token step 1: fault 'explode'"),
              ({"tokn": 0}, r"unknown members \['tokn'\]"),
              ({"alert": {"code": 0, "issue": True}}, r"alert: \['issue'\] not allowed"),
              ({"token": {"steps": [True]}}, r"token step 1: want a code")]
    for script, reason in broken:
        mark = peer.mark()
        write_script(peer.script, script)
        assert _ask(peer, "token")[1]["error"] == 0
        peer.wait_for(r"script-rejected reason=.*" + reason, since=mark)
        assert re.search(reason, _new_records(peer)[-1]["script_error"])
    peer.script.write_text("{\"token\": ")  # half a file: refused as well
    assert _ask(peer, "token")[1]["error"] == 0
    write_script(peer.script, {})
    assert _ask(peer, "token")[1]["error"] == 0
    assert "script_error" not in _new_records(peer)[-1]


def _good_token_request(addr, **change):
    host, port = addr
    body = change.pop("body", json.dumps({"auth_session": SESSION.decode(), "client_id": "crm",
                                          "grant_type": "token"}, separators=(",", ":")).encode())
    headers = {"Host": f"[{host}]:{port}" if ":" in host else f"{host}:{port}",
               "Content-Type": "application/json", "Connection": "close",
               "Content-Length": str(len(body))}
    headers.update(change.pop("headers", {}))
    lines = [f"{change.pop('method', 'POST')} {change.pop('target', TOKEN_PATH)} "
             f"{change.pop('version', 'HTTP/1.1')}"]
    lines += [f"{k}: {v}" for k, v in headers.items() if v is not None]
    lines += [f"{k}: {v}" for k, v in change.pop("more", [])]
    assert not change
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def _json_body(**values):
    return json.dumps(values, separators=(",", ":")).encode()


def _rejections(port):
    session, device = SESSION.decode(), DEVICE.decode()
    conf = {"method": "GET", "body": b"", "headers": {"Content-Length": None}}
    return {
        "GET on the token path": ({"method": "GET"},
                                  r"method 'GET' on /auth/api/oidc/simple/token/ \(want POST\)"),
        "POST on the configuration": ({"target": _sdpconf_query()},
                                      r"method 'POST' on /sag/agent/sdpconf/ \(want GET\)"),
        "unknown path": ({"target": "/auth/api/oidc/token/"}, r"unknown path"),
        "HTTP/1.0": ({"version": "HTTP/1.0"}, r"version 'HTTP/1.0' \(want HTTP/1.1\)"),
        "text content type": ({"headers": {"Content-Type": "text/plain"}},
                              r"Content-Type 'text/plain' \(want application/json\)"),
        "content type with a charset": ({"headers": {"Content-Type":
                                                     "application/json; charset=utf-8"}},
                                        r"Content-Type 'application/json; charset=utf-8'"),
        "no content type": ({"headers": {"Content-Type": None}}, r"no Content-Type"),
        "GET without content type": (dict(conf, target=_sdpconf_query(),
                                          headers={"Content-Length": None, "Content-Type": None}),
                                     r"no Content-Type"),
        "two content types": ({"more": [("Content-Type", "application/json")]},
                              r"2 content-type headers"),
        "no Connection": ({"headers": {"Connection": None}}, r"no Connection header"),
        "keep-alive": ({"headers": {"Connection": "keep-alive"}},
                       r"Connection 'keep-alive' \(want close\)"),
        "no Host": ({"headers": {"Host": None}}, r"no Host header"),
        "Host with another port": ({"headers": {"Host": "controller.lab:1"}},
                                   rf"Host 'controller.lab:1' \(want .*{port}\)"),
        "chunked": ({"headers": {"Transfer-Encoding": "chunked"}}, r"Transfer-Encoding"),
        "extra key": ({"body": _json_body(auth_session=session, client_id="crm",
                                          grant_type="token", scope="x")},
                      r"extra keys \['scope'\]"),
        "missing key": ({"body": _json_body(auth_session=session, client_id="crm")},
                        r"missing keys \['grant_type'\]"),
        "number for a string": ({"body": _json_body(auth_session=session, client_id=7,
                                                    grant_type="token")},
                                r"client_id is a number \(want a string\)"),
        "keys out of order": ({"body": _json_body(client_id="crm", auth_session=session,
                                                  grant_type="token")}, r"keys in the order"),
        "duplicate key": ({"body": b'{"auth_session":"%s","client_id":"crm","client_id":"crm",'
                                   b'"grant_type":"token"}' % SESSION},
                          r"duplicate key 'client_id'"),
        "wrong grant type": ({"body": _json_body(auth_session=session, client_id="crm",
                                                 grant_type="password")},
                             r"grant_type 'password' \(want 'token'\)"),
        "raw <": ({"body": _json_body(auth_session=session, client_id="<crm>",
                                      grant_type="token")}, r"raw '<' in the body"),
        "not JSON": ({"body": b"auth_session=x"}, r"body is not JSON: Expecting value at byte 0"),
        "an array": ({"body": b"[]"}, r"body is an array \(want an object\)"),
        "a query on a POST": ({"target": TOKEN_PATH + "?x=1"}, r"a query on"),
        "unknown session": ({"body": _json_body(auth_session="other", client_id="crm",
                                                grant_type="token")},
                            r"unknown auth_session sha256:[0-9a-f]{8}"),
        "unknown client": ({"body": _json_body(auth_session=session, client_id="hr",
                                               grant_type="token")}, r"unknown client_id 'hr'"),
        "token check with an unknown token": (
            {"target": STATUS_PATH, "body": _json_body(access_token="forged", auth_session=session,
                                                       client_id="erp", device_id=device)},
            r"access_token sha256:[0-9a-f]{8} was not issued for client_id 'erp'"),
        "token check from an unknown device": (
            {"target": STATUS_PATH, "body": _json_body(access_token=FIXED_TOKEN,
                                                       auth_session=session, client_id="erp",
                                                       device_id="dev-9")},
            r"unknown device id 'dev-9'"),
        "token check without device": (
            {"target": STATUS_PATH, "body": _json_body(access_token=FIXED_TOKEN,
                                                       auth_session=session, client_id="erp")},
            r"missing keys \['device_id'\]"),
        "user check with a nonce": (
            {"target": STATUS_PATH, "body": _json_body(auth_session=session, device_id=device,
                                                       nonce="x")}, r"extra keys \['nonce'\]"),
        "alert of another device type": (
            {"target": ALERT_PATH, "body": _json_body(
                access_token="t", auth_session=session, device_id=device, device_type="1",
                user_token=USER_TOKEN, username=USER)}, r"device_type '1' \(want '01'\)"),
        "alert with an unknown user token": (
            {"target": ALERT_PATH, "body": _json_body(
                access_token="t", auth_session=session, device_id=device, device_type="01",
                user_token="stolen", username=USER)}, r"unknown user_token sha256:[0-9a-f]{8}"),
        "bad signature": (dict(conf, target=_sdpconf_query(secret=b"guessed")),
                          r"signature sha256:[0-9a-f]{8} does not match the device's client "
                          r"secret"),
        "upper-case signature": (dict(conf, target=_sdpconf_query(
            signature=hashlib.md5(b"client_secret=" + SECRET + b"&device_id=" + DEVICE
                                  + b"&nonce=abcdEFGH").hexdigest().upper())),
            r"is not 32 lower-case hex digits"),
        "stale timestamp": (dict(conf, target=_sdpconf_query(stamp=str(int(time.time()) - 300))),
                            r"timestamp \d+ is 30\d s off the clock \(allowed 60\)"),
        "timestamp in milliseconds": (dict(conf, target=_sdpconf_query(
            stamp=str(int(time.time() * 1000)))), r"timestamp \d+ is -\d+ s off the clock"),
        "unknown device": (dict(conf, target=_sdpconf_query(device=b"dev-9")),
                           r"unknown device id 'dev-9'"),
        "query out of order": (dict(conf, target=_sdpconf_query(
            order=("device_id", "timestamp", "nonce", "signature"))), r"query keys \['device_id'"),
        "query without signature": (dict(conf, target=_sdpconf_query(
            order=("timestamp", "device_id", "nonce"))), r"query keys"),
        "nonce of digits": (dict(conf, target=_sdpconf_query(nonce="12345678")),
                            r"nonce '12345678' is not 8 letters"),
        "no query": (dict(conf, target=CONF_PATH), r"no query"),
        "a body on the GET": (dict(conf, target=_sdpconf_query(), body=b"{}",
                                   headers={"Content-Length": "2"}), r"a body of 2 bytes on a GET"),
    }


def test_api_rejects_each_broken_request_with_its_reason(api_ca):
    peer, addr = api_ca, api_ca.api[4]
    # A rejected request uses up no step of the script.
    write_script(peer.script, {"token": {"steps": [20100]}})
    cases = _rejections(addr[1])
    for name, (change, reason) in cases.items():
        mark = peer.mark()
        status, body = _raw(addr, peer.ca, _good_token_request(addr, **change))
        assert status == 400, name
        answer = json.loads(body)
        assert answer["error"] == 400 and re.search(reason, answer["error_description"]), \
            (name, answer)
        peer.wait_for(r"api-rejected .*reason=.*" + reason, since=mark)
    entries = _new_records(peer)
    assert len(entries) == len(cases)
    for entry, (name, (_, reason)) in zip(entries, cases.items()):
        assert entry["result"] == "rejected" and entry["status"] == 400, name
        assert re.search(reason, entry["reason"]), (name, entry["reason"])
    assert SESSION.decode() not in peer.record.read_text()
    assert "stolen" not in peer.record.read_text() + "\n".join(peer.lines)
    # A body larger than the bound is refused before it is read.
    status, body = _raw(addr, peer.ca, _good_token_request(
        addr, headers={"Content-Length": str(65 * 1024)}, body=b""))
    assert status == 413 and json.loads(body)["error"] == 413
    assert _ask(peer, "token")[1]["error"] == 20100


def _expect_failure(call, *errors):
    with pytest.raises(errors):
        call()


def test_api_faults(api_ca):
    peer, addr = api_ca, api_ca.api[4]
    write_script(peer.script, {
        "token": {"steps": ["500", "not-json", "empty", "close", "stall", "stall-body",
                            {"code": 20707, "delay": 0.6}]},
        "sdpconf": {"steps": [{"fault": "500", "code": 3}]}})
    status, content_type, data = _call(addr, peer.ca, "POST", *_bodies()["token"])
    assert status == 500 and json.loads(data)["error"] == 0 and json.loads(data)["access_token"]
    status, content_type, data = _call(addr, peer.ca, "POST", *_bodies()["token"])
    assert status == 200 and content_type == "text/html" and data.startswith(b"<html>")
    assert _call(addr, peer.ca, "POST", *_bodies()["token"])[::2] == (200, b"")
    _expect_failure(lambda: _call(addr, peer.ca, "POST", *_bodies()["token"]),
                    http.client.RemoteDisconnected, ConnectionError)
    started = time.monotonic()
    _expect_failure(lambda: _call(addr, peer.ca, "POST", *_bodies()["token"], timeout=0.8),
                    socket.timeout)
    _expect_failure(lambda: _call(addr, peer.ca, "POST", *_bodies()["token"], timeout=0.8),
                    socket.timeout, http.client.IncompleteRead)
    waited = time.monotonic() - started
    started = time.monotonic()
    status, answer = _ask(peer, "token")
    assert status == 200 and answer["error"] == 20707 and time.monotonic() - started >= 0.6
    status, _, data = _call(addr, peer.ca, "GET", _sdpconf_query())
    assert status == 500 and json.loads(data)["error"] == 3
    peer.wait_for(r"api-stall-ended .*how=client-closed", since=peer.since)
    entries = _new_records(peer)
    requests = [e for e in entries if e["event"] == "request"]
    assert [(e.get("fault"), e.get("status")) for e in requests] == [
        ("500", 500), ("not-json", None), ("empty", None), ("close", None), ("stall", None),
        ("stall-body", None), (None, 200), ("500", 500)]
    assert requests[5]["sent_bytes"] * 2 in (requests[5]["body_bytes"],
                                             requests[5]["body_bytes"] - 1)
    ended = [e for e in entries if e["event"] == "stall-ended"]
    assert [e["conn"] for e in ended] == [requests[4]["conn"], requests[5]["conn"]]
    for entry in ended:
        assert 0.7 <= entry["after"] <= waited + 1 and entry["how"] == "client-closed"


def test_api_stall_at_accept_then_serves_again(api_ca):
    peer, addr = api_ca, api_ca.api[6]
    write_script(peer.script, {"accept": {"steps": ["stall"]}})
    context = ssl.create_default_context(cafile=str(peer.ca))
    with socket.create_connection(addr, timeout=0.8) as raw:
        with pytest.raises(socket.timeout):
            context.wrap_socket(raw, server_hostname="::1")
    assert _ask(peer, "alert", family=6, server_name="::1") == (200, {"error": 0})
    peer.wait_for(r"api-stall-ended .*how=client-closed", since=peer.since)
    stalled, ended, answered = _new_records(peer)
    assert (stalled["event"], stalled["fault"]) == ("connection", "stall-accept")
    assert ended["event"] == "stall-ended" and 0.7 <= ended["after"] < 5
    assert answered["result"] == "answered" and answered["sni"] is None  # no SNI for an address


def test_api_connection_failures_are_recorded(api_ca, tmp_path):
    peer, addr = api_ca, api_ca.api[4]
    # A client that does not trust the certificate ends the handshake.
    other = make_tls_files(tmp_path / "other")
    with pytest.raises(ssl.SSLCertVerificationError):
        _call(addr, other["ca"], "POST", *_bodies()["token"])
    # A name that is only the certificate's common name is no match.
    with pytest.raises(ssl.SSLCertVerificationError):
        _call(addr, peer.ca, "POST", *_bodies()["token"], server_name="lab controller")
    # Half a request head: the controller gives up after its read time-out (2 s).
    context = ssl.create_default_context(cafile=str(peer.ca))
    with socket.create_connection(addr, timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="controller.lab") as tls:
            tls.sendall(b"POST " + TOKEN_PATH.encode() + b" HTTP/1.1\r\nHost: x")
            started = time.monotonic()
            assert tls.recv(100) == b""
            assert 1.5 <= time.monotonic() - started <= 4
    peer.wait_for(r"api-connection-failed .*no complete request within 2 s", since=peer.since)
    reasons = [e["reason"] for e in _new_records(peer)]
    assert len(reasons) == 3 and all(e["event"] == "connection" for e in _new_records(peer))
    assert re.search(r"TLS: .*UNKNOWN_CA", reasons[0]), reasons
    assert re.search(r"TLS: ", reasons[1]), reasons
    assert reasons[2] == "no complete request within 2 s"


@pytest.fixture
def learning_controller(start_peer, tmp_path, rsa_key, controller_tls):
    """No configured device: each is learnt from its first controller knock; the API wants a
    controller knock from the client's address in the last 30 s and speaks TLS 1.2 at most."""
    key_file = tmp_path / "knock.key"
    key_file.write_bytes(KNOCK_KEY)
    pem = tmp_path / "knock.pem"
    pem.write_bytes(rsa_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    peer = start_peer("controller", "--listen", "127.0.0.1:0", "--knock-key-file", str(key_file),
                      "--private-key", str(pem), "--learn-devices", "--record",
                      str(tmp_path / "knocks.jsonl"), "--https", "127.0.0.1:0", "--https",
                      "[::1]:0", "--cert", str(controller_tls["cert"]), "--key",
                      str(controller_tls["key"]), "--api-record", str(tmp_path / "api.jsonl"),
                      "--api-knock-window", "30", "--api-tls-max", "1.2")
    peer.wait_for(r" ready devices=0 api=2")
    peer.addr, peer.api = knock_addresses(peer), api_addresses(peer)
    peer.record, peer.ca = tmp_path / "api.jsonl", controller_tls["ca"]
    return peer


def test_api_learns_a_device_from_its_knock_and_wants_a_knock_first(learning_controller,
                                                                    rsa_key):
    peer = learning_controller
    device, secret = b"9f3c2a0d5e6b47c8a1b2c3d4e5f60718", b"4d2c0b9a8f7e46d5b4c3a2918f7e6d5c"
    addr = peer.api[4]

    def conf(secret_used=secret):
        status, _, data = _call(addr, peer.ca, "GET", _sdpconf_query(secret=secret_used,
                                                                     device=device))
        return status, json.loads(data)

    status, answer = conf()
    assert status == 400 and answer["error_description"] == f"unknown device id '{device.decode()}'"
    path, body = _bodies()["token"]
    status, _, data = _call(addr, peer.ca, "POST", path, body)
    assert status == 400
    assert json.loads(data)["error_description"] == \
        "no controller knock from 127.0.0.1 in the last 30 s"

    knock_addr = peer.addr[4]
    values = {0xA2: device}
    reply = send(knock_addr, datagram(plaintext(1, knock_addr[0], rsa_key, values=values,
                                                a6=secret_item(rsa_key, secret))))
    assert reply is not None, "\n".join(peer.lines)
    peer.wait_for(r"device-learnt device=" + device.decode() + " secret="
                  + wire.fingerprint(secret))
    assert conf() == (200, {"error": 0, "error_description": "",
                            "data": {"sdp_switch_enabled": False, "dns_switch_enabled": False}})
    status, answer = conf(b"another-secret")
    assert status == 400 and "does not match the device's client secret" in \
        answer["error_description"]
    # The learnt secret now binds the device's knocks too.
    mark = peer.mark()
    assert send(knock_addr, datagram(plaintext(1, knock_addr[0], rsa_key, values=values,
                                               nonce=b"OtherOne",
                                               a6=secret_item(rsa_key, b"another-secret"))),
                wait=0.5) is None
    peer.wait_for(r"knock-rejected .*client secret does not match the device", since=mark)
    # The knock came from 127.0.0.1: a request over ::1 has had none.
    status, _, data = _call(peer.api[6], peer.ca, "POST", path, body)
    assert status == 400 and "no controller knock from ::1" in json.loads(data)["error_description"]
    entries = read_json_lines(peer.record)
    assert {e["tls"] for e in entries} == {"TLSv1.2"}
    assert secret.decode() not in peer.record.read_text() + "\n".join(peer.lines)
