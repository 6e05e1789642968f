#!/usr/bin/python3
"""The access-policy part of `scripts/lab demo`: tests/tools/dataplane_lab --policy, the engine's
data plane with the engine's own access policy, knocks and HTTPS helpers behind its bridge, against
the lab in two namespaces of its own. "pc" holds the adapter with the protected ranges, the lab UI
and the flows' clients; "wan" holds the lab controller (knock service on UDP 17048 and HTTPS API,
checking every knock and request), two application gateways and the application behind them. The
UI's commands ("knockc", "login") are posted to the engine's control port; what the engine did is
read from the peers' own records. The lab itself is lab/policy_lab.py, shared with the policy
end-to-end tests. Every step is reported with its result and time; the status is the number of
failed steps. Needs root and the dev build."""
import json
import os
import pathlib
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
from lab.peers.wire import fingerprint  # noqa: E402
from lab.policy_lab import ECHO, HTTP, LAB, PolicyLab, app, issue_tokens, wait_until  # noqa: E402
from netns import Netns  # noqa: E402
from relay_demo import Steps, pattern_sha256  # noqa: E402

# The controller and the gateways in "wan" (the gateways send the protected ranges to the
# application on their own loopback), and what "pc" routes into the adapter.
CONTROLLER, CONTROLLER_NAME, API_PORT = "203.0.113.10", "controller.lab", 9443
GATEWAY_1, GATEWAY_2 = "203.0.113.1", "203.0.113.2"
GLOBAL_GATEWAY = {"public_ip": "203.0.113.20", "private_ip": "192.0.2.220", "port": 443}
PROTECTED = "198.51.100.0/24"
CRM_RANGE, ERP_RANGE = "198.51.100.0/26", "198.51.100.64/26"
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
DEADLINE = 150  # seconds for the whole section; it takes a fraction of that

APPS = [app("crm", [CRM_RANGE], "TCP", [GATEWAY_1, GATEWAY_2]),
        app("erp", [ERP_RANGE], "TCP", [GATEWAY_2])]
# The tokens the controller issues per application and session (the gateways accept exactly these).
TOKENS = issue_tokens(APPS, [session for session, _ in SESSIONS.values()])
DETAIL = " " * 14  # detail lines under a report line


class Timeout(Exception):
    pass


def on_alarm(*_):
    raise Timeout(f"the section ran out of its {DEADLINE} s")


def on_term(*_):
    sys.exit(128 + signal.SIGTERM)


def policy_lab(pc, wan, directory):
    """The lab as the demo shows it: the controller by name, two gateways, TCP applications."""
    return PolicyLab(
        pc, wan, directory, controller=CONTROLLER, controller_name=CONTROLLER_NAME,
        api_port=API_PORT, gateways=[GATEWAY_1, GATEWAY_2], protected=[PROTECTED], apps=APPS,
        sessions=SESSIONS.values(), tokens=TOKENS, knock_key=KNOCK_KEY, device=DEVICE,
        secret=SECRET, local_token=LOCAL_TOKEN, user=USER, auth_cfg=AUTH_CFG,
        knock_second_ms=KNOCK_SECOND_MS, threat_gws=[GLOBAL_GATEWAY])


def token_fp(client, session):
    return fingerprint(TOKENS[(client, SESSIONS[session][0])][0])


def detail(*lines):
    for line in lines:
        print(DETAIL + line, flush=True)


def accepted(knocks, address=None):
    return [k for k in knocks if k["result"] == "accepted"
            and (address is None or k["items"].get("address") == address)]


def step_knockc(steps, lab):
    mark = lab.mark()
    answer = lab.knockc()  # repeated until the control server, started beside the adapter, answers
    sagc = lab.knocks(mark, "sagc")
    ok = (answer == {"error": 0} and len(accepted(sagc, CONTROLLER)) == 1
          and lab.out_lines(mark, "knockc open"))
    steps.report(ok, f'UI command knockc "{CONTROLLER_NAME}": answer {json.dumps(answer)}; the '
                     f"name resolved to {CONTROLLER}, {len(sagc)} controller knock "
                     f"({', '.join(k['result'] for k in sagc) or 'none'}); its reply named the "
                     f"API port {API_PORT}")


def step_login(steps, lab):
    mark = lab.mark()
    answer = lab.login(*SESSIONS[1], check=False)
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
    requests = lab.requests(mark, "token")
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
        detail(f"1. controller knocked again, its {lab.knock_window:g} s lab window having run "
               f"out: {len(sagc)} accepted knock",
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
    requests, sagc = lab.requests(mark, "token"), lab.knocks(mark, "sagc")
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
          and not lab.requests(mark, "token"))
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
    requests = lab.requests(mark, "token")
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
    answer = lab.login(*SESSIONS[2], check=False)
    flow = lab.tcp("198.51.100.71")
    requests = lab.requests(mark, "token")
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
    lab = policy_lab(pc, wan, tmp)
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
                           f"routed into it; knock windows {lab.knock_window:g} s in the lab")
        for step in (step_knockc, step_login, step_first_flow, step_cached, step_failover,
                     step_second_auth, step_relogin):
            try:
                step(steps, lab)
            except (AssertionError, OSError, ValueError, KeyError, IndexError,
                    subprocess.SubprocessError) as err:
                steps.report(False, f"{step.__name__[5:]}: {err}")
        found = lab.leaked({
            "access token": [t for t, _ in TOKENS.values()],
            "user token": [u for _, u in SESSIONS.values()],
            "session": [s for s, _ in SESSIONS.values()],
            "client secret": [SECRET], "knock key": [KNOCK_KEY], "local token": [LOCAL_TOKEN]})
        leaked = [what for what, values in found.items() if values]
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
