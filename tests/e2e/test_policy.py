"""The engine's access policy end to end: dataplane_lab --policy answers the data plane with the
engine's own policy, knocks and HTTPS helpers, in two namespaces of the test's own. "pc" holds the
adapter with the protected ranges, the lab UI and the flows' clients; "wan" holds the lab
controller (knock services and HTTPS API, checking every knock and request), the application
gateway and the application behind it. What the engine did is read from the peers' own records:
the controller's knocks and API requests with their arrival times, the gateway's checked headers
and datagrams, and the UI's posts."""
import json
import os
import pathlib
import re
import secrets
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import BUILD
from netns import Netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from lab.peers.common import read_json_lines  # noqa: E402
from lab.peers.tests.fixtures import make_tls_files, write_script  # noqa: E402
from lab.peers.wire import fingerprint  # noqa: E402

LAB = BUILD / "tests" / "tools" / "dataplane_lab"
PYTHON = "/usr/bin/python3"
CONTROL_PORT = 5001
PEER_LIFETIME = 600  # seconds; the fixture stops them long before

# Addresses: the link between the namespaces, the controller and the gateways in "wan", and the
# protected ranges that "pc" routes into the adapter (the gateway sends them to the application
# on its own loopback).
PC_LINK, WAN_LINK = "192.0.2.2", "192.0.2.1"
CONTROLLER = "203.0.113.10"
GATEWAY = "203.0.113.1"
GATEWAY_DOWN = "203.0.113.3"  # answers knocks, refuses connections
PRIVATE_GW = "192.0.2.201"
API_PORT = 8443
ECHO, HTTP, DEAD, UDP_ECHO = 7007, 8080, 7009, 5353  # DEAD: nothing listens behind the gateway

KNOCK_KEY = "policy-e2e-knock-key-0123456789a"  # 32 characters
DEVICE, SECRET = "dev-policy-e2e", "client-secret-policy-e2e"
LOCAL_TOKEN = "policy-local-token"
USER = "alice"
SESSION_1, SESSION_2 = "auth-session-policy-1", "auth-session-policy-2"
USER_TOKEN_1, USER_TOKEN_2 = "user-token-policy-1", "user-token-policy-2"
AUTH_CFG = [{"auth_server_id": "otp-1", "auth_type": "otp", "name": "One-time password",
             "source": "lab"},
            {"auth_server_id": "sms-2", "auth_type": "sms", "name": "Text message",
             "source": "lab"}]

# The controller's answers take this long at most: a knock 5 s, an HTTPS request 10 s.
KNOCK_DEADLINE, HTTPS_DEADLINE = 5.0, 10.0
# The knocks' second, shortened in the lab (--knock-second-ms), so a 60-second window lasts 3 s.
KNOCK_SECOND_MS = 50
KNOCK_WINDOW = 60 * KNOCK_SECOND_MS / 1000


def app(client_id, ranges, proto, gateways, ports=(7000, 8080)):
    return {"client_id": client_id, "name": client_id.upper(), "protocol": proto,
            "servers": [{"ip_range": {"start": cidr, "end": ""},
                         "port_ranges": [{"start": ports[0], "end": ports[1]}]}
                        for cidr in ranges],
            "gateway": [{"ip": ip, "port": 443, "private_ip": PRIVATE_GW} for ip in gateways]}


APPS = [
    app("crm", ["198.51.100.0/26", "2001:db8:100::/64"], "TCP", [GATEWAY]),
    app("erp", ["198.51.100.64/26"], "TCP", [GATEWAY]),
    app("twogw", ["198.51.100.128/26"], "TCP", [GATEWAY_DOWN, GATEWAY]),
    app("voice", ["198.51.100.192/26"], "UDP", [GATEWAY], ports=(UDP_ECHO, UDP_ECHO)),
]
CLIENTS = [a["client_id"] for a in APPS]
CRM, ERP, TWOGW, VOICE = "198.51.100.10", "198.51.100.70", "198.51.100.130", "198.51.100.200"
CRM6 = "2001:db8:100::10"

# Fixed tokens per application and session, so the gateway can accept exactly these.
TOKENS = {(c, s): (secrets.token_hex(16), secrets.token_hex(16))
          for c in CLIENTS for s in (SESSION_1, SESSION_2)}

TCP_FLOW = r"""
import json, socket, sys, time
host, port, units, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
data = bytes(range(256)) * units
got, error = bytearray(), None
try:
    s = socket.create_connection((host, port), timeout=timeout)
    s.settimeout(max(0.1, timeout - (time.monotonic() - start)))
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    while chunk := s.recv(65536):
        got += chunk
        s.settimeout(max(0.1, timeout - (time.monotonic() - start)))
except OSError as err:
    error = f"{type(err).__name__}: {err}"
print(json.dumps({"same": bytes(got) == data, "got": len(got), "start": start,
                  "seconds": time.monotonic() - start, "error": error}))
"""

UDP_FLOW = r"""
import json, socket, sys, time
host, port, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(timeout)
payload, got, error = b"policy datagram %d" % int(start * 1000), b"", None
try:
    s.sendto(payload, (host, port))
    got = s.recv(65536)
except OSError as err:
    error = f"{type(err).__name__}: {err}"
print(json.dumps({"same": got == payload, "got": len(got), "start": start,
                  "seconds": time.monotonic() - start, "error": error}))
"""


def wait_until(predicate, timeout, what):
    """The predicate's first true value; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} (waited {timeout} s)")
        time.sleep(0.05)


class NsPeer:
    """A lab peer in a namespace, its output in a file."""

    def __init__(self, ns, directory, name, args, tag=None):
        self.name = tag or name
        self.out = directory / f"{self.name}.out"
        with open(self.out, "w") as out:
            self.proc = ns.popen([PYTHON, "-m", f"lab.peers.{name}", *args,
                                  "--lifetime", str(PEER_LIFETIME)],
                                 cwd=ROOT, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: " ready" in self.text() or self.proc.poll() is not None, 15,
                       f"{self.name} did not start")
            assert self.proc.poll() is None, f"{self.name} ended: {self.text()}"
        except BaseException:
            self.stop()
            raise

    def text(self):
        return self.out.read_text() if self.out.exists() else ""

    def lines(self):
        return self.text().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def write_registry(root, values):
    """The engine's identity key as the file-backed registry keeps it: SOFTWARE\\sdp, owner only."""
    key = root / "SOFTWARE" / "sdp"
    key.mkdir(parents=True, exist_ok=True)
    key.chmod(0o700)
    values_file = key / ".values"
    values_file.write_text(json.dumps({"values": [
        {"name": name, "type": "REG_SZ", "data": data} for name, data in values.items()]}))
    values_file.chmod(0o600)


def login_data(session, user_token, apps=APPS):
    return {"controller": CONTROLLER, "nonce": "", "access_token": "", "threat_gws": [],
            "user": {"username": USER, "user_token": user_token, "authsession": session},
            "app": apps}


class PolicyLab:
    """The two namespaces with their peers and dataplane_lab --policy; what each recorded."""

    def __init__(self, pc, wan, directory):
        self.pc, self.wan, self.dir = pc, wan, directory
        self.peers = []
        self.proc = None
        self.scripts = 0

    # ---------------------------------------------------------------- set-up

    def link(self):
        self.pc.run(["ip", "link", "add", "vpc", "type", "veth", "peer", "name", "vwan",
                     "netns", self.wan.name])
        for args in (["ip", "addr", "add", f"{PC_LINK}/24", "dev", "vpc"],
                     ["ip", "link", "set", "vpc", "up"],
                     ["ip", "route", "add", "203.0.113.0/24", "via", WAN_LINK]):
            self.pc.run(args)
        for args in (["ip", "addr", "add", f"{WAN_LINK}/24", "dev", "vwan"],
                     ["ip", "link", "set", "vwan", "up"],
                     *[["ip", "addr", "add", f"{a}/32", "dev", "lo"]
                       for a in (CONTROLLER, GATEWAY, GATEWAY_DOWN)]):
            self.wan.run(args)

    def files(self):
        d = self.dir
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        (d / "knock.key").write_text(KNOCK_KEY)
        (d / "knock.pem").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
        self.tls = make_tls_files(d / "pki", (CONTROLLER, GATEWAY, GATEWAY_DOWN, "controller.lab"))
        all_tokens = [token for token, _ in TOKENS.values()]
        (d / "controller-accept.json").write_text(json.dumps({
            "devices": {DEVICE: SECRET}, "auth_sessions": [SESSION_1, SESSION_2],
            "client_ids": CLIENTS, "access_tokens": all_tokens}))
        (d / "tokens.json").write_text(json.dumps({
            "tokens": [{"client_id": c, "auth_session": s, "access_token": t,
                        "app_session_id": sid} for (c, s), (t, sid) in TOKENS.items()],
            "app_names": {c: c.upper() for c in CLIENTS}, "auth_cfg": AUTH_CFG}))
        (d / "gateway-accept.json").write_text(json.dumps({
            "app_tokens": all_tokens, "user_tokens": [USER_TOKEN_1, USER_TOKEN_2],
            "users": [USER], "devices": [DEVICE],
            "sessions": {sid: t for (c, _), (t, sid) in TOKENS.items() if c == "voice"}}))
        self.registry = d / "registry"
        write_registry(self.registry, {
            "device_id": DEVICE, "client_secret": SECRET, "knock_key": KNOCK_KEY,
            "knock_public_key": public.decode(), "ca_file": str(self.tls["ca"])})
        self.knock_record, self.api_record = d / "knocks.jsonl", d / "api.jsonl"
        self.ui_record, self.script_file = d / "ui.jsonl", d / "script.json"

    def start_peers(self):
        d, tls = self.dir, self.tls
        self.peers.append(NsPeer(self.wan, d, "app_server", [
            "--echo", f"127.0.0.1:{ECHO}", "--http", f"127.0.0.1:{HTTP}",
            "--udp", f"127.0.0.1:{UDP_ECHO}"]))
        self.gateway = NsPeer(self.wan, d, "app_gateway", [
            "--listen", f"{GATEWAY}:443", "--udp-listen", f"{GATEWAY}:443",
            "--cert", str(tls["cert"]), "--key", str(tls["key"]),
            "--accept-file", str(d / "gateway-accept.json"),
            "--route", "198.51.100.0/24=127.0.0.1", "--route", "2001:db8:100::/64=127.0.0.1"])
        self.peers.append(self.gateway)
        self.controller = NsPeer(self.wan, d, "controller", [
            *[a for ip in (CONTROLLER, GATEWAY, GATEWAY_DOWN) for a in ("--listen", f"{ip}:17048")],
            "--knock-key-file", str(d / "knock.key"), "--private-key", str(d / "knock.pem"),
            "--accept-file", str(d / "controller-accept.json"), "--dest-port", str(API_PORT),
            "--record", str(self.knock_record),
            "--https", f"{CONTROLLER}:{API_PORT}", "--cert", str(tls["cert"]),
            "--key", str(tls["key"]), "--api-tokens", str(d / "tokens.json"),
            "--api-script", str(self.script_file), "--api-record", str(self.api_record),
            "--api-knock-window", "10"])
        self.peers.append(self.controller)
        self.ui = NsPeer(self.pc, d, "ui", ["--listen", "127.0.0.1:0", "--token", LOCAL_TOKEN,
                                            "--record", str(self.ui_record)])
        self.peers.append(self.ui)
        self.ui_port = int(re.search(r"service=ui address=127\.0\.0\.1:(\d+)",
                                     self.ui.text()).group(1))

    def start_engine(self):
        self.log, self.out = self.dir / "lab.log", self.dir / "lab.out"
        with open(self.out, "w") as out:
            self.proc = self.pc.popen([
                str(LAB), "--policy", "--control-port", str(CONTROL_PORT), "--log", str(self.log),
                "--registry", str(self.registry), "--view-port", str(self.ui_port),
                "--local-token", LOCAL_TOKEN, "--knock-second-ms", str(KNOCK_SECOND_MS)],
                stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: self.proc.poll() is not None or self.pc.run(
            ["ip", "link", "show", "QVTUN"], check=False).returncode == 0, 10,
            "the adapter did not appear")
        assert self.proc.poll() is None, f"dataplane_lab ended: {self.output()}"
        for args in (["ip", "addr", "add", "13.0.0.1/24", "dev", "QVTUN"],
                     ["ip", "-6", "addr", "add", "::13.0.0.1/128", "dev", "QVTUN"],
                     ["ip", "route", "add", "198.51.100.0/24", "dev", "QVTUN"],
                     ["ip", "-6", "route", "add", "2001:db8:100::/64", "dev", "QVTUN"]):
            self.pc.run(args)
        # The control server starts beside the adapter: retry until it answers.
        answer = wait_until(lambda: self.command("knockc", {"controller": CONTROLLER},
                                                 check=False), 10, "no answer to knockc")
        assert answer == {"error": 0}, (answer, self.output(), self.controller.text())

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.command("quit", check=False)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for peer in reversed(self.peers):
            peer.stop()

    # ---------------------------------------------------------------- driving

    def command(self, action, data=None, check=True):
        """A UI command to the engine's control server; its answer as an object (None when there
        was no answer and check is false)."""
        body = {"action": action} if data is None else {"action": action, "data": data}
        done = self.pc.run(["curl", "-s", "-m", "15", "-X", "POST", "--data-binary", "@-",
                            f"http://127.0.0.1:{CONTROL_PORT}/"], check=False, timeout=20,
                           input=json.dumps(body))
        if done.returncode != 0 or not done.stdout:
            assert not check, f"{action}: no answer ({done.returncode}) {self.output()}"
            return None
        return json.loads(json.loads(done.stdout))

    def login(self, session=SESSION_1, user_token=USER_TOKEN_1):
        answer = self.command("login", login_data(session, user_token))
        assert answer == {"error": 0}, answer

    def script(self, **entries):
        """The controller's answers from now on; every call starts the steps afresh."""
        self.scripts += 1
        write_script(self.script_file, {
            **entries, "alert": {"code": 0, "description": f"script {self.scripts}"}})

    def tcp(self, host, port=ECHO, units=16, timeout=10.0):
        done = self.pc.run([PYTHON, "-c", TCP_FLOW, host, str(port), str(units), str(timeout)],
                           timeout=timeout + 10)
        return json.loads(done.stdout)

    def tcp_in_background(self, host, port=ECHO, timeout=30.0):
        return self.pc.popen([PYTHON, "-c", TCP_FLOW, host, str(port), "16", str(timeout)],
                             stdout=subprocess.PIPE, text=True)

    def udp(self, host, port=UDP_ECHO, timeout=5.0):
        done = self.pc.run([PYTHON, "-c", UDP_FLOW, host, str(port), str(timeout)],
                           timeout=timeout + 10)
        return json.loads(done.stdout)

    # ---------------------------------------------------------------- records

    def output(self):
        return self.out.read_text() if self.out.exists() else ""

    def mark(self):
        return {"knocks": len(read_json_lines(self.knock_record)),
                "api": len(read_json_lines(self.api_record)),
                "ui": len(read_json_lines(self.ui_record)),
                "gateway": len(self.gateway.lines()), "out": len(self.output().splitlines())}

    def knocks(self, mark, kind=None):
        return [k for k in read_json_lines(self.knock_record)[mark["knocks"]:]
                if kind is None or k.get("kind") == kind]

    def requests(self, mark, endpoint=None):
        return [r for r in read_json_lines(self.api_record)[mark["api"]:]
                if r["event"] == "request" and (endpoint is None or r["endpoint"] == endpoint)]

    def posts(self, mark):
        return read_json_lines(self.ui_record)[mark["ui"]:]

    def gateway_checked(self, mark, what="checked"):
        """The gateway's checked headers (or datagrams) since mark, as dicts of their fields."""
        found = []
        for line in self.gateway.lines()[mark["gateway"]:]:
            parts = line.split()
            if len(parts) > 2 and parts[2] == what:
                found.append(dict(p.split("=", 1) for p in parts[3:] if "=" in p))
        return found

    def out_lines(self, mark, prefix):
        return [line for line in self.output().splitlines()[mark["out"]:]
                if line.startswith(prefix)]

    def wait_knock_windows_closed(self):
        """Sleeps until every knock window has run out, so the next request to the controller
        and the next connection to a gateway have to knock first."""
        knocks = read_json_lines(self.knock_record)
        if knocks:
            left = knocks[-1]["mono"] + KNOCK_WINDOW + 0.5 - time.monotonic()
            if left > 0:
                time.sleep(left)

    def context(self, mark):
        """What went on since mark, for assertion messages."""
        return ("\n--- dataplane_lab:\n" + "\n".join(self.output().splitlines()[mark["out"]:])
                + "\n--- gateway:\n" + "\n".join(self.gateway.lines()[mark["gateway"]:])
                + "\n--- api:\n" + "\n".join(json.dumps(r) for r in self.requests(mark))
                + "\n--- ui:\n" + "\n".join(json.dumps(p) for p in self.posts(mark)))


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    if not LAB.exists():
        pytest.fail(f"build the project first; missing {LAB}")
    prefix = f"maro-pol{os.getpid()}"
    with Netns(f"{prefix}-pc") as pc, Netns(f"{prefix}-wan") as wan:
        world = PolicyLab(pc, wan, tmp_path_factory.mktemp("policy"))
        try:
            world.link()
            world.files()
            world.start_peers()
            world.start_engine()
            yield world
        finally:
            world.close()


def token_of(client, session=SESSION_1):
    return TOKENS[(client, session)][0]


def session_id_of(client, session=SESSION_1):
    return TOKENS[(client, session)][1]


# -------------------------------------------------------------------------- login

def test_login_is_answered_and_its_session_goes_with_the_next_token_request(lab):
    lab.script()
    mark = lab.mark()
    lab.login(SESSION_2, USER_TOKEN_2)
    lab.login(SESSION_1, USER_TOKEN_1)
    # Malformed logins are refused and change nothing: the last good one stands.
    for data in (None, dict(login_data(SESSION_2, USER_TOKEN_2), app="not a list"),
                 dict(login_data(SESSION_2, USER_TOKEN_2), user=["alice"])):
        answer = lab.command("login", data)
        assert answer["error"] == 800, answer
    assert lab.command("no-such-action")["error"] == 800
    flow = lab.tcp(CRM)
    assert flow["same"], (flow, lab.context(mark))
    [request] = lab.requests(mark, "token")
    assert request["result"] == "answered", request
    assert request["fields"]["auth_session"] == fingerprint(SESSION_1), request
    assert request["fields"]["client_id"] == "crm" and request["fields"]["grant_type"] == "token"
    [checked] = lab.gateway_checked(mark)
    assert checked["user_token"] == fingerprint(USER_TOKEN_1) and checked["user"] == USER
    assert checked["device"] == DEVICE


# -------------------------------------------------------------------------- a token for a flow

@pytest.mark.parametrize("kind,host,client", [
    ("tcp", CRM, "crm"), ("tcp", CRM6, "crm"), ("udp", VOICE, "voice")],
    ids=["tcp-ipv4", "tcp-ipv6", "udp"])
def test_flow_gets_its_token_after_a_controller_knock_and_the_gateway_sees_it(lab, kind, host,
                                                                                client):
    lab.script()
    lab.login()
    lab.wait_knock_windows_closed()
    mark = lab.mark()
    flow = lab.tcp(host) if kind == "tcp" else lab.udp(host)
    assert flow["same"], (flow, lab.context(mark))
    [request] = lab.requests(mark, "token")
    assert request["fields"]["client_id"] == client, request
    issued = request["issued"]
    assert issued == {"access_token": fingerprint(token_of(client)),
                      "app_session_id": session_id_of(client)}, request
    # The controller was knocked once, after the flow began and before its token request.
    sagc = [k for k in lab.knocks(mark, "sagc") if k["result"] == "accepted"]
    assert len(sagc) == 1, sagc
    assert flow["start"] < sagc[0]["mono"] < request["mono"], (flow, sagc, request)
    assert sagc[0]["items"]["address"] == CONTROLLER
    # The gateway was knocked for this flow with its token, and saw the same token. (The UDP
    # relay announces a gateway at most every 30 s: this module's first datagram is this one.)
    [saga] = [k for k in lab.knocks(mark, "saga") if k["items"]["address"] == GATEWAY]
    assert saga["result"] == "accepted", saga
    assert saga["items"]["access_token"] == issued["access_token"]
    assert saga["items"]["client_id"] == client and saga["items"]["port"] == "443"
    assert saga["items"]["private_gateway"] == PRIVATE_GW
    assert saga["items"]["transport"] == kind
    assert saga["items"]["auth_session"] == fingerprint(SESSION_1)
    if kind == "tcp":
        [checked] = lab.gateway_checked(mark)
        assert checked["app_token"] == issued["access_token"], (checked, issued)
    else:
        [checked] = lab.gateway_checked(mark, "udp-checked")
        assert checked["token"] == issued["access_token"], (checked, issued)
        assert checked["session"] == issued["app_session_id"], (checked, issued)


def test_cached_token_serves_the_next_flows_without_a_second_request(lab):
    lab.script()
    lab.login()
    mark = lab.mark()
    results = [lab.tcp(CRM), lab.tcp(CRM6), lab.tcp("198.51.100.11", units=256)]
    assert all(r["same"] for r in results), (results, lab.context(mark))
    assert len(lab.requests(mark, "token")) == 1, lab.context(mark)
    assert len(lab.gateway_checked(mark)) == 3
    assert {c["app_token"] for c in lab.gateway_checked(mark)} == {fingerprint(token_of("crm"))}


# -------------------------------------------------------------------------- controller codes

@pytest.mark.parametrize("step,post,flow_works,asks_again", [
    (20707, "second_auth", True, False),
    (20100, "user_token", False, True),
    ({"code": 20500, "issue": True}, "app_token", True, False),
], ids=["20707-second-auth", "20100-user-token", "other-code-app-token"])
def test_token_answer_code_is_reported_to_the_ui(lab, step, post, flow_works, asks_again):
    lab.script(token={"steps": [step], "default": 0})
    lab.login()
    mark = lab.mark()
    first = lab.tcp(CRM)
    assert first["same"] == flow_works, (first, lab.context(mark))
    posts = wait_until(lambda: lab.posts(mark), 5, "nothing posted to the UI")
    assert [(p["path"], p["result"], p["body"]["action"]) for p in posts] == [
        ("/token", "accepted", post)], lab.context(mark)
    body = posts[0]["body"]
    code = step if isinstance(step, int) else step["code"]
    if post == "second_auth":
        assert body["data"] == {"app_name": "CRM", "error": 20707,
                                "error_description": "lab controller code 20707",
                                "auth_cfg": AUTH_CFG, "access_token": token_of("crm")}, body
    if post == "app_token":
        assert body["access_token"] == fingerprint(token_of("crm")), body
        assert (body["app_name"], body["error"]) == ("CRM", code), body
    if not flow_works:
        assert first["got"] == 0, first
        assert not lab.gateway_checked(mark), "a flow without a token reached the gateway"
    second = lab.tcp(CRM)
    assert second["same"], (second, lab.context(mark))
    assert len(lab.requests(mark, "token")) == (2 if asks_again else 1), lab.context(mark)
    assert len(lab.posts(mark)) == 1, lab.context(mark)


# -------------------------------------------------------------------------- gateway events

def test_failed_gateway_is_marked_and_the_next_flow_takes_the_second(lab):
    lab.script()
    lab.login()
    mark = lab.mark()
    first = lab.tcp(TWOGW)
    assert not first["same"] and first["got"] == 0, first
    events = wait_until(lambda: lab.out_lines(mark, "event error"), 5, "no error event")
    assert events[0].split()[3:5] == [f"{TWOGW}:7007", f"{GATEWAY_DOWN}:443"], events
    later = [lab.tcp("198.51.100.131"), lab.tcp("198.51.100.132")]
    assert all(r["same"] for r in later), (later, lab.context(mark))
    gateways = [line.split()[4] for line in lab.out_lines(mark, "event new")]
    assert gateways == [f"{GATEWAY_DOWN}:443", f"{GATEWAY}:443", f"{GATEWAY}:443"], gateways
    assert len(lab.requests(mark, "token")) == 1, lab.context(mark)
    # Both gateways were knocked before their connections; the refusing one answers knocks.
    knocked = [k["items"]["address"] for k in lab.knocks(mark, "saga")]
    assert knocked[:2] == [GATEWAY_DOWN, GATEWAY], knocked
    assert not lab.posts(mark), "one gateway left: nothing for the UI"


@pytest.mark.parametrize("status,post,asks_again", [
    (0, None, False), (20408, None, True), (20707, "second_auth", False),
    (20100, "user_token", True)],
    ids=["0-keeps", "20408-clears", "20707-keeps-and-asks-the-user", "20100-clears"])
def test_reset_flow_has_its_token_checked(lab, status, post, asks_again):
    lab.script(token_status=status)
    lab.login()
    mark = lab.mark()
    reset = lab.tcp(CRM, DEAD)
    assert reset["got"] == 0, reset
    check = wait_until(lambda: lab.requests(mark, "token_status"), 10,
                       "no token_status request after the reset")
    [token_request] = lab.requests(mark, "token")
    assert check[0]["fields"]["access_token"] == token_request["issued"]["access_token"]
    assert check[0]["fields"]["client_id"] == "crm" and check[0]["fields"]["device_id"] == DEVICE
    assert check[0]["fields"]["auth_session"] == fingerprint(SESSION_1)
    assert check[0]["mono"] > token_request["mono"]
    assert check[0]["result"] == "answered", check
    events = [e.split()[1:4] for e in lab.out_lines(mark, "event ") if f" {CRM}:" in e]
    assert events == [["new", "2", f"{CRM}:{DEAD}"], ["reset", "2", f"{CRM}:{DEAD}"]], \
        lab.context(mark)
    # Once the engine has the answer, the token stays or goes as the code says, and the UI
    # hears what it must.
    wait_until(lambda: lab.out_lines(mark, f"handled reset 2 {CRM}:{DEAD}"), 10,
               "the reset was not handled")
    after = lab.tcp(CRM)
    assert after["same"], (after, lab.context(mark))
    assert len(lab.requests(mark, "token")) == (2 if asks_again else 1), lab.context(mark)
    assert [p["body"]["action"] for p in lab.posts(mark)] == ([post] if post else []), \
        lab.context(mark)


# -------------------------------------------------------------------------- a stalled controller

def test_stalled_controller_fails_its_flow_in_time_and_holds_up_no_other_application(lab):
    lab.script(token={"steps": [0, "stall"], "default": 0})
    lab.login()
    mark = lab.mark()
    cached = lab.tcp(ERP)
    assert cached["same"], (cached, lab.context(mark))
    stalled = lab.tcp_in_background(CRM, timeout=HTTPS_DEADLINE + KNOCK_DEADLINE + 10)
    try:
        wait_until(lambda: [r for r in lab.requests(mark, "token") if r.get("fault") == "stall"],
                   10, "the stalled token request did not arrive")
        other = lab.tcp(ERP)
        assert other["same"], (other, lab.context(mark))
        assert other["seconds"] < 3, f"the other application's flow took {other['seconds']:.2f} s"
        assert stalled.poll() is None, "the stalled flow ended before the other one was done"
        result = json.loads(stalled.communicate(timeout=40)[0])
    finally:
        if stalled.poll() is None:
            stalled.kill()
            stalled.wait()
    assert not result["same"] and result["got"] == 0, result
    assert result["seconds"] <= KNOCK_DEADLINE + HTTPS_DEADLINE + 2, \
        f"the stalled flow failed after {result['seconds']:.2f} s"
    ended = wait_until(lambda: [r for r in read_json_lines(lab.api_record)
                                if r["event"] == "stall-ended"], 5, "the engine kept the stall")
    assert ended[-1]["how"] in ("client-closed", "client-reset"), ended[-1]
    assert ended[-1]["after"] <= HTTPS_DEADLINE + 1, ended[-1]
    # Nothing was cached by the failure: the next flow asks again and goes through.
    again = lab.tcp(CRM)
    assert again["same"], (again, lab.context(mark))
    assert len(lab.requests(mark, "token")) == 3, lab.context(mark)
    print(f"stalled flow failed after {result['seconds']:.2f} s; the controller's stall ended "
          f"after {ended[-1]['after']} s; the other application's flow took "
          f"{other['seconds']:.2f} s meanwhile")


# -------------------------------------------------------------------------- re-login

def test_relogin_drops_every_cached_token(lab):
    lab.script()
    lab.login(SESSION_1, USER_TOKEN_1)
    mark = lab.mark()
    for _ in range(2):
        flows = [lab.tcp(CRM), lab.tcp(ERP), lab.udp(VOICE)]
        assert all(f["same"] for f in flows), (flows, lab.context(mark))
    first = lab.requests(mark, "token")
    assert sorted(r["fields"]["client_id"] for r in first) == ["crm", "erp", "voice"], first
    relogin = lab.mark()
    lab.login(SESSION_2, USER_TOKEN_2)
    flows = [lab.tcp(CRM), lab.tcp(ERP), lab.udp(VOICE)]
    assert all(f["same"] for f in flows), (flows, lab.context(relogin))
    again = lab.requests(relogin, "token")
    assert sorted(r["fields"]["client_id"] for r in again) == ["crm", "erp", "voice"], again
    assert {r["fields"]["auth_session"] for r in again} == {fingerprint(SESSION_2)}
    checked = lab.gateway_checked(relogin)
    assert {c["app_token"] for c in checked} == {fingerprint(token_of(c, SESSION_2))
                                                 for c in ("crm", "erp")}, checked
    assert {c["user_token"] for c in checked} == {fingerprint(USER_TOKEN_2)}, checked
    [datagram] = lab.gateway_checked(relogin, "udp-checked")
    assert datagram["session"] == session_id_of("voice", SESSION_2), datagram


# -------------------------------------------------------------------------- secrets

def test_no_token_or_secret_reaches_the_log(lab):
    """The engine logs at level debug here; whatever ran in this module before shows too."""
    lab.script(token={"steps": [20707], "default": 0})
    lab.login()
    mark = lab.mark()
    flows = [lab.tcp(CRM), lab.udp(VOICE), lab.tcp(CRM, DEAD)]
    assert flows[0]["same"] and flows[1]["same"], (flows, lab.context(mark))
    wait_until(lambda: lab.out_lines(mark, f"handled reset 2 {CRM}:{DEAD}"), 10,
               "the reset was not handled")
    secrets_ = {"user token": [USER_TOKEN_1, USER_TOKEN_2], "local token": [LOCAL_TOKEN],
                "client secret": [SECRET], "knock key": [KNOCK_KEY],
                "access token": [token for token, _ in TOKENS.values()]}
    text = lab.log.read_text() + lab.output()
    leaked = {what: [v for v in values if v in text] for what, values in secrets_.items()}
    assert not any(leaked.values()), leaked
