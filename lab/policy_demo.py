#!/usr/bin/python3
"""The access-policy part of `scripts/lab demo`: tests/tools/dataplane_lab --policy, the engine's
data plane with the engine's own access policy, knocks and HTTPS helpers behind its bridge, against
the lab in two namespaces of its own. "pc" holds the adapter with the protected ranges, the lab UI
and the flows' clients; "wan" holds the lab controller (knock service on UDP 17048 and HTTPS API,
checking every knock and request), two application gateways and the application behind them. The
UI's commands ("knockc", "login") are posted to the engine's control port; what the engine did is
read from the peers' own records. Every step is reported with its result and time; the status is
the number of failed steps. Needs root and the dev build."""
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "lab"))
sys.path.insert(0, str(ROOT))
os.environ.setdefault("MARO_BUILD_DIR", str(ROOT / "build" / "dev"))

from lab.peers.common import read_json_lines  # noqa: E402
from lab.peers.tests.fixtures import make_tls_files, write_script  # noqa: E402
from lab.peers.wire import fingerprint  # noqa: E402
from netns import Netns  # noqa: E402
from relay_demo import Steps, pattern_sha256  # noqa: E402
from test_policy import (LAB, PYTHON, TCP_FLOW, NsPeer, app, wait_until,  # noqa: E402
                         write_registry)

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

# The link between the namespaces, the controller and the gateways in "wan" (the gateways send the
# protected ranges to the application on their own loopback), and what "pc" routes into the adapter.
PC_LINK, WAN_LINK = "192.0.2.2", "192.0.2.1"
CONTROLLER, CONTROLLER_NAME, API_PORT = "203.0.113.10", "controller.lab", 9443
GATEWAY_1, GATEWAY_2 = "203.0.113.1", "203.0.113.2"
GLOBAL_GATEWAY = {"public_ip": "203.0.113.20", "private_ip": "192.0.2.220", "port": 443}
PROTECTED = "198.51.100.0/24"
CRM_RANGE, ERP_RANGE = "198.51.100.0/26", "198.51.100.64/26"
ECHO, HTTP = 7007, 8080
CONTROL_PORT = 5001
DOWNLOAD = 1 << 20

KNOCK_KEY = "policy-demo-knock-key-0123456789"  # 32 characters
DEVICE, SECRET, LOCAL_TOKEN, USER = "dev-policy-demo", "client-secret-policy-demo", \
    "policy-demo-local-token", "alice"
SESSIONS = {1: ("auth-session-demo-1", "user-token-demo-1"),
            2: ("auth-session-demo-2", "user-token-demo-2")}
AUTH_CFG = [{"auth_server_id": "otp-1", "auth_type": "otp", "name": "one-time password",
             "source": "lab"},
            {"auth_server_id": "sms-2", "auth_type": "sms", "name": "text message",
             "source": "lab"}]
# The knocks' second, shortened in the lab, so a 60-second window lasts 1.5 s and the next request
# to the controller in the demo has to knock again.
KNOCK_SECOND_MS = 25
KNOCK_WINDOW = 60 * KNOCK_SECOND_MS / 1000
DEADLINE = 150  # seconds for the whole section; it takes a fraction of that

APPS = [app("crm", [CRM_RANGE], "TCP", [GATEWAY_1, GATEWAY_2]),
        app("erp", [ERP_RANGE], "TCP", [GATEWAY_2])]
CLIENTS = [a["client_id"] for a in APPS]
# The tokens the controller issues per application and session (the gateways accept exactly these).
TOKENS = {(c, s): (secrets.token_hex(16), secrets.token_hex(16)) for c in CLIENTS for s in SESSIONS}
DETAIL = " " * 14  # detail lines under a report line


class Timeout(Exception):
    pass


def on_alarm(*_):
    raise Timeout(f"the section ran out of its {DEADLINE} s")


def on_term(*_):
    sys.exit(128 + signal.SIGTERM)


class PolicyDemo:
    """The two namespaces, the peers, dataplane_lab --policy, and what each of them recorded."""

    def __init__(self, pc, wan, directory):
        self.pc, self.wan, self.dir = pc, wan, directory
        self.peers, self.gateways = [], {}
        self.proc = None
        self.hosts = pathlib.Path("/etc/netns") / pc.name
        self.knock_record, self.api_record = directory / "knocks.jsonl", directory / "api.jsonl"
        self.ui_record, self.script_file = directory / "ui.jsonl", directory / "script.json"
        self.log, self.out = directory / "lab.log", directory / "lab.out"

    # ---------------------------------------------------------------- set-up

    def link(self):
        # The controller's name, for everything that runs in "pc" (ip netns exec mounts this file
        # over /etc/hosts).
        self.hosts.mkdir(parents=True, exist_ok=True)
        (self.hosts / "hosts").write_text(f"127.0.0.1 localhost\n::1 localhost\n"
                                          f"{CONTROLLER} {CONTROLLER_NAME}\n")
        self.pc.run(["ip", "link", "add", "vpc", "type", "veth", "peer", "name", "vwan",
                     "netns", self.wan.name])
        for args in (["ip", "addr", "add", f"{PC_LINK}/24", "dev", "vpc"],
                     ["ip", "link", "set", "vpc", "up"],
                     ["ip", "route", "add", "203.0.113.0/24", "via", WAN_LINK]):
            self.pc.run(args)
        for args in (["ip", "addr", "add", f"{WAN_LINK}/24", "dev", "vwan"],
                     ["ip", "link", "set", "vwan", "up"],
                     *[["ip", "addr", "add", f"{a}/32", "dev", "lo"]
                       for a in (CONTROLLER, GATEWAY_1, GATEWAY_2)]):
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
        self.tls = make_tls_files(d / "pki", (CONTROLLER, CONTROLLER_NAME, GATEWAY_1, GATEWAY_2))
        tokens = [token for token, _ in TOKENS.values()]
        sessions = [session for session, _ in SESSIONS.values()]
        user_tokens = [user_token for _, user_token in SESSIONS.values()]
        (d / "controller-accept.json").write_text(json.dumps({
            "devices": {DEVICE: SECRET}, "auth_sessions": sessions, "client_ids": CLIENTS,
            "access_tokens": tokens}))
        (d / "tokens.json").write_text(json.dumps({
            "tokens": [{"client_id": c, "auth_session": SESSIONS[s][0], "access_token": t,
                        "app_session_id": sid} for (c, s), (t, sid) in TOKENS.items()],
            "app_names": {c: c.upper() for c in CLIENTS}, "auth_cfg": AUTH_CFG}))
        (d / "gateway-accept.json").write_text(json.dumps({
            "app_tokens": tokens, "user_tokens": user_tokens, "users": [USER],
            "devices": [DEVICE]}))
        self.registry = d / "registry"
        write_registry(self.registry, {
            "device_id": DEVICE, "client_secret": SECRET, "knock_key": KNOCK_KEY,
            "knock_public_key": public.decode(), "ca_file": str(self.tls["ca"])})
        self.script()

    def start_peers(self):
        d, tls = self.dir, self.tls
        self.peers.append(NsPeer(self.wan, d, "app_server", [
            "--echo", f"127.0.0.1:{ECHO}", "--http", f"127.0.0.1:{HTTP}"]))
        for number, address in ((1, GATEWAY_1), (2, GATEWAY_2)):
            gateway = NsPeer(self.wan, d, "app_gateway", [
                "--listen", f"{address}:443", "--cert", str(tls["cert"]), "--key", str(tls["key"]),
                "--accept-file", str(d / "gateway-accept.json"),
                "--route", f"{PROTECTED}=127.0.0.1"], tag=f"gateway{number}")
            self.peers.append(gateway)
            self.gateways[address] = gateway
        self.controller = NsPeer(self.wan, d, "controller", [
            *[a for ip in (CONTROLLER, GATEWAY_1, GATEWAY_2) for a in ("--listen", f"{ip}:17048")],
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
        self.ui_port = int(self.ui.text().split("address=127.0.0.1:", 1)[1].split()[0])

    def start_engine(self):
        """dataplane_lab --policy with its adapter addressed and the protected range routed in."""
        with open(self.out, "w") as out:
            self.proc = self.pc.popen([
                str(LAB), "--policy", "--control-port", str(CONTROL_PORT), "--log", str(self.log),
                "--registry", str(self.registry), "--view-port", str(self.ui_port),
                "--local-token", LOCAL_TOKEN, "--knock-second-ms", str(KNOCK_SECOND_MS)],
                stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: self.proc.poll() is not None or self.pc.run(
            ["ip", "link", "show", "QVTUN"], check=False).returncode == 0, 10,
            "the adapter did not appear")
        if self.proc.poll() is not None:
            raise RuntimeError(f"dataplane_lab ended: {self.output()[-500:]}")
        for args in (["ip", "addr", "add", "13.0.0.1/24", "dev", "QVTUN"],
                     ["ip", "route", "add", PROTECTED, "dev", "QVTUN"]):
            self.pc.run(args)

    def close(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.command("quit")
                try:
                    self.proc.wait(20)
                except Exception:
                    self.proc.kill()
                    self.proc.wait(5)
        finally:
            for peer in reversed(self.peers):
                peer.stop()
            shutil.rmtree(self.hosts, ignore_errors=True)

    # ---------------------------------------------------------------- driving

    def command(self, action, data=None):
        """A UI command to the engine's control server; its answer, or None without one."""
        body = {"action": action} if data is None else {"action": action, "data": data}
        done = self.pc.run(["curl", "-s", "-m", "15", "-X", "POST", "--data-binary", "@-",
                            f"http://127.0.0.1:{CONTROL_PORT}/"], check=False, timeout=20,
                           input=json.dumps(body))
        if done.returncode != 0 or not done.stdout:
            return None
        return json.loads(json.loads(done.stdout))

    def login(self, session):
        auth_session, user_token = SESSIONS[session]
        return self.command("login", {
            "controller": CONTROLLER_NAME, "nonce": "", "access_token": "",
            "threat_gws": [GLOBAL_GATEWAY],
            "user": {"username": USER, "user_token": user_token, "authsession": auth_session},
            "app": APPS})

    def script(self, **entries):
        """The controller's answers from now on."""
        write_script(self.script_file, entries)

    def tcp(self, host, port=ECHO, units=16, timeout=10.0):
        done = self.pc.run([PYTHON, "-c", TCP_FLOW, host, str(port), str(units), str(timeout)],
                           check=False, timeout=timeout + 10)
        return json.loads(done.stdout) if done.stdout else {"same": False, "got": 0,
                                                             "error": done.stderr.strip()}

    def curl_sha256(self, url, timeout=20):
        done = self.pc.run(["sh", "-c", f"curl -s -m {timeout} --noproxy '*' '{url}' | sha256sum"],
                           check=False, timeout=timeout + 10)
        return (done.stdout.split() or [""])[0]

    def wait_knock_windows_closed(self):
        """Sleeps until every knock window has run out, so the next request to the controller has
        to knock first."""
        knocks = read_json_lines(self.knock_record)
        if knocks:
            left = knocks[-1]["mono"] + KNOCK_WINDOW + 0.3 - time.monotonic()
            if left > 0:
                time.sleep(left)

    # ---------------------------------------------------------------- records

    def output(self):
        return self.out.read_text() if self.out.exists() else ""

    def mark(self):
        return {"knocks": len(read_json_lines(self.knock_record)),
                "api": len(read_json_lines(self.api_record)),
                "ui": len(read_json_lines(self.ui_record)),
                "out": len(self.output().splitlines()),
                **{address: len(g.lines()) for address, g in self.gateways.items()}}

    def knocks(self, mark, kind):
        return [k for k in read_json_lines(self.knock_record)[mark["knocks"]:]
                if k.get("kind") == kind]

    def requests(self, mark, endpoint="token"):
        return [r for r in read_json_lines(self.api_record)[mark["api"]:]
                if r["event"] == "request" and r["endpoint"] == endpoint]

    def posts(self, mark):
        return read_json_lines(self.ui_record)[mark["ui"]:]

    def checked(self, mark, address):
        """The gateway's checked PROXY headers since mark, as dicts of their fields."""
        found = []
        for line in self.gateways[address].lines()[mark[address]:]:
            parts = line.split()
            if len(parts) > 2 and parts[2] == "checked":
                found.append(dict(p.split("=", 1) for p in parts[3:] if "=" in p))
        return found

    def out_lines(self, mark, prefix):
        return [line for line in self.output().splitlines()[mark["out"]:]
                if line.startswith(prefix)]


def token_fp(client, session):
    return fingerprint(TOKENS[(client, session)][0])


def detail(*lines):
    for line in lines:
        print(DETAIL + line, flush=True)


def accepted(knocks, address=None):
    return [k for k in knocks if k["result"] == "accepted"
            and (address is None or k["items"].get("address") == address)]


def step_knockc(steps, lab):
    mark = lab.mark()
    # The control server starts beside the adapter: the command is repeated until it is answered.
    answer = wait_until(lambda: lab.command("knockc", {"controller": CONTROLLER_NAME}), 10,
                        "no answer to knockc")
    sagc = lab.knocks(mark, "sagc")
    ok = (answer == {"error": 0} and len(accepted(sagc, CONTROLLER)) == 1
          and lab.out_lines(mark, "knockc open"))
    steps.report(ok, f'UI command knockc "{CONTROLLER_NAME}": answer {json.dumps(answer)}; the '
                     f"name resolved to {CONTROLLER}, {len(sagc)} controller knock "
                     f"({', '.join(k['result'] for k in sagc) or 'none'}); its reply named the "
                     f"API port {API_PORT}")


def step_login(steps, lab):
    mark = lab.mark()
    answer = lab.login(1)
    asked = len(read_json_lines(lab.api_record)) - mark["api"]
    ok = answer == {"error": 0} and lab.out_lines(mark, "login") and asked == 0
    steps.report(ok, f"UI command login as {USER}: answer {json.dumps(answer)}; 2 applications, "
                     f"crm {CRM_RANGE} via {GATEWAY_1} then {GATEWAY_2}, erp {ERP_RANGE} via "
                     f"{GATEWAY_2}; 1 global gateway {GLOBAL_GATEWAY['public_ip']}:"
                     f"{GLOBAL_GATEWAY['port']}; nothing asked of the controller yet")


def step_first_flow(steps, lab):
    lab.wait_knock_windows_closed()
    mark = lab.mark()
    url = f"http://198.51.100.10:{HTTP}/bytes?n={DOWNLOAD}"
    intact = lab.curl_sha256(url) == pattern_sha256(DOWNLOAD)
    sagc = accepted(lab.knocks(mark, "sagc"), CONTROLLER)
    requests = lab.requests(mark)
    saga = accepted(lab.knocks(mark, "saga"), GATEWAY_1)
    checked = lab.checked(mark, GATEWAY_1)
    issued = requests[0].get("issued", {}) if requests else {}
    expected = token_fp("crm", 1)
    in_order = bool(sagc and requests and saga) and \
        sagc[0]["mono"] < requests[0]["mono"] < saga[0]["mono"]
    ok = (intact and len(sagc) == 1 and len(requests) == 1 and in_order
          and requests[0]["result"] == "answered" and issued.get("access_token") == expected
          and requests[0]["host"] == f"{CONTROLLER_NAME}:{API_PORT}"
          and saga[0]["items"].get("access_token") == expected
          and [c.get("app_token") for c in checked] == [expected]
          and checked[0].get("user_token") == fingerprint(SESSIONS[1][1]))
    steps.report(ok, f"first flow, curl {url}: {DOWNLOAD >> 20} MiB "
                     f"{'intact (SHA-256)' if intact else 'NOT intact'} through {GATEWAY_1}:443")
    if requests:
        r = requests[0]
        detail(f"1. controller knocked again, its {KNOCK_WINDOW:g} s lab window having run out: "
               f"{len(sagc)} accepted knock",
               f"2. {len(requests)} token request over HTTPS: Host {r['host']} (the port learnt), "
               f"SNI {r.get('sni')}, {r.get('tls')}, client_id {r['fields'].get('client_id')}, "
               f"session {r['fields'].get('auth_session')}; issued {issued.get('access_token')}, "
               f"app session {issued.get('app_session_id')}")
    if saga:
        detail(f"3. gateway {GATEWAY_1} knocked with token {saga[0]['items'].get('access_token')}"
               f" (client_id {saga[0]['items'].get('client_id')}, private gateway "
               f"{saga[0]['items'].get('private_gateway')})")
    for c in checked:
        detail(f"4. gateway {GATEWAY_1} checked the PROXY header: token {c.get('app_token')}, "
               f"user {c.get('user')} (user token {c.get('user_token')}), "
               f"device {c.get('device')}, destination {c.get('dst')}")


def step_cached(steps, lab):
    mark = lab.mark()
    flow = lab.tcp("198.51.100.11")
    requests, sagc = lab.requests(mark), lab.knocks(mark, "sagc")
    checked = lab.checked(mark, GATEWAY_1)
    tokens = [c.get("app_token") for c in checked]
    ok = flow["same"] and not requests and not sagc and tokens == [token_fp("crm", 1)]
    steps.report(ok, f"second flow, TCP echo of {flow['got']} bytes to 198.51.100.11:{ECHO} "
                     f"{'intact' if flow['same'] else 'FAILED ' + str(flow.get('error'))}: "
                     f"token from the cache ({len(requests)} token requests, {len(sagc)} "
                     f"controller knocks); {GATEWAY_1} saw {', '.join(tokens) or 'nothing'}")


def step_failover(steps, lab):
    lab.gateways[GATEWAY_1].stop()
    mark = lab.mark()
    failed = lab.tcp("198.51.100.12")
    handled = wait_until(lambda: lab.out_lines(mark, f"handled error 2 198.51.100.12:{ECHO}"), 10,
                         "the gateway's failure was not handled")
    errors = [line.split()[4] for line in lab.out_lines(mark, "event error")]
    nxt = lab.tcp("198.51.100.13")
    chosen = [line.split()[3] for line in lab.out_lines(mark, "proxyinfo 2 198.51.100.13:")]
    saga = accepted(lab.knocks(mark, "saga"), GATEWAY_2)
    checked = lab.checked(mark, GATEWAY_2)
    ok = (not failed["same"] and failed["got"] == 0 and handled
          and errors == [f"{GATEWAY_1}:443"] and nxt["same"] and chosen == [f"{GATEWAY_2}:443"]
          and saga and [c.get("app_token") for c in checked] == [token_fp("crm", 1)]
          and not lab.requests(mark))
    steps.report(ok, f"gateway {GATEWAY_1} down (its TLS service stopped): the flow to "
                     f"198.51.100.12:{ECHO} was cut ({failed['got']} bytes back), "
                     f"its \"error\" event marked {', '.join(errors) or 'nothing'}")
    detail(f"the next flow, to 198.51.100.13:{ECHO}, took {', '.join(chosen) or 'no gateway'} "
           f"({len(saga)} knock first) with the cached token "
           f"{', '.join(c.get('app_token') for c in checked) or '(none seen)'}: "
           f"{'intact' if nxt['same'] else 'FAILED ' + str(nxt.get('error'))}")


def step_second_auth(steps, lab):
    lab.script(token={"steps": [20707], "default": 0})
    mark = lab.mark()
    flow = lab.tcp("198.51.100.70")
    posts = wait_until(lambda: lab.posts(mark), 5, "nothing posted to the UI")
    time.sleep(0.2)  # a second post, if there were one, would come right after the first
    posts = lab.posts(mark)
    requests = lab.requests(mark)
    lab.script()
    body = posts[0].get("body", {}) if posts else {}
    data = body.get("data") or {}
    checked = lab.checked(mark, GATEWAY_2)
    ok = (flow["same"] and len(requests) == 1 and requests[0].get("code") == 20707
          and requests[0]["fields"].get("client_id") == "erp"
          and [(p["path"], p["result"], p["body"].get("action")) for p in posts]
          == [("/token", "accepted", "second_auth")]
          and data.get("app_name") == "ERP" and data.get("error") == 20707
          and data.get("auth_cfg") == AUTH_CFG
          and [c.get("app_token") for c in checked] == [token_fp("erp", 1)])
    choices = ", ".join(c.get("name", "?") for c in data.get("auth_cfg") or [])
    steps.report(ok, f"controller answered {requests[0].get('code') if requests else 'nothing'} "
                     f"to erp's token request: the UI got {len(posts)} "
                     f"\"{body.get('action')}\" post on {posts[0]['path'] if posts else '-'} (app "
                     f"{data.get('app_name')}, error {data.get('error')}, choices: {choices})")
    detail(f"the token was kept: the flow to 198.51.100.70:{ECHO} went through {GATEWAY_2} "
           f"{'intact' if flow['same'] else 'FAILED ' + str(flow.get('error'))}, the gateway saw "
           f"{', '.join(c.get('app_token') for c in checked) or 'nothing'}")


def step_relogin(steps, lab):
    mark = lab.mark()
    answer = lab.login(2)
    flow = lab.tcp("198.51.100.71")
    requests = lab.requests(mark)
    fields = requests[0]["fields"] if requests else {}
    issued = requests[0].get("issued", {}) if requests else {}
    checked = lab.checked(mark, GATEWAY_2)
    ok = (answer == {"error": 0} and flow["same"] and len(requests) == 1
          and fields.get("auth_session") == fingerprint(SESSIONS[2][0])
          and issued.get("access_token") == token_fp("erp", 2) != token_fp("erp", 1)
          and [c.get("app_token") for c in checked] == [token_fp("erp", 2)]
          and checked[0].get("user_token") == fingerprint(SESSIONS[2][1]))
    steps.report(ok, f"re-login (a second session, answer {json.dumps(answer)}): the next flow to "
                     f"erp asked the controller again: {len(requests)} token request, session "
                     f"{fields.get('auth_session')}, new token {issued.get('access_token')} "
                     f"(was {token_fp('erp', 1)})")
    detail(f"{GATEWAY_2} saw "
           + (", ".join(f"token {c.get('app_token')}, user token {c.get('user_token')}"
                        for c in checked) or "nothing")
           + f"; the flow {'came back intact' if flow['same'] else 'FAILED'}")


def run(steps, pc, wan, tmp):
    lab = PolicyDemo(pc, wan, tmp)
    try:
        lab.link()
        lab.files()
        lab.start_peers()
        steps.report(True, f"lab up: namespaces {pc.name} and {wan.name}; controller {CONTROLLER} "
                           f"(knocks UDP 17048, HTTPS API {API_PORT}; certificate for "
                           f"{CONTROLLER} and {CONTROLLER_NAME}), gateways {GATEWAY_1} and "
                           f"{GATEWAY_2} (TLS 443), application server, lab UI on "
                           f"127.0.0.1:{lab.ui_port}")
        lab.start_engine()
        steps.report(True, f"data plane up with the engine's access policy: QVTUN, {PROTECTED} "
                           f"routed into it; knock windows {KNOCK_WINDOW:g} s in the lab")
        for step in (step_knockc, step_login, step_first_flow, step_cached, step_failover,
                     step_second_auth, step_relogin):
            try:
                step(steps, lab)
            except (AssertionError, OSError, ValueError, KeyError, IndexError,
                    subprocess.SubprocessError) as err:
                steps.report(False, f"{step.__name__[5:]}: {err}")
        text = lab.log.read_text() if lab.log.exists() else ""
        text += lab.output()
        leaked = [what for what, values in (
            ("access token", [t for t, _ in TOKENS.values()]),
            ("user token", [u for _, u in SESSIONS.values()]),
            ("session", [s for s, _ in SESSIONS.values()]),
            ("client secret", [SECRET]), ("knock key", [KNOCK_KEY]), ("local token", [LOCAL_TOKEN]))
            if any(v in text for v in values)]
        steps.report(not leaked, "no token, session or secret in the engine's log"
                     if not leaked else f"in the engine's log: {', '.join(leaked)}")
    finally:
        # The teardown is bounded by its own waits; a signal now would leave peers behind.
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        lab.close()
    steps.report(lab.proc is not None and lab.proc.returncode == 0,
                 "quit: data plane stopped, status "
                 f"{lab.proc.returncode if lab.proc is not None else '-'}; lab peers stopped")


def main():
    if not LAB.exists():
        print(f"FAIL build the project first: {LAB} is missing")
        return 1
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGALRM, on_alarm)
    steps = Steps()
    prefix = f"maro-demo{os.getpid()}"
    try:
        signal.alarm(DEADLINE)
        with tempfile.TemporaryDirectory() as tmp, Netns(f"{prefix}-pc") as pc, \
                Netns(f"{prefix}-wan") as wan:
            run(steps, pc, wan, pathlib.Path(tmp))
    except (Timeout, AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as err:
        steps.report(False, f"stopped: {err}")
    finally:
        signal.alarm(0)
    return steps.failed


if __name__ == "__main__":
    sys.exit(main())
