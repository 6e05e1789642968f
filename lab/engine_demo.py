#!/usr/bin/python3
"""`scripts/lab demo`: the shipped engine, started as the UI starts it, against the lab in two
network namespaces of the demo's own. "pc" holds the engine (adapter QVTUN, the lab's Windows tool
shims on PATH, the lab's filter library beside it), the lab UI and the clients (curl, dig, a UDP
client); "wan" holds the lab controller (knock service, HTTPS API, DNS behind its address), two
application gateways (TLS with the PROXY header, UDP), the global gateway and the applications.
The UI's commands go through maroctl: alive, knock, login, start, then protected flows (TCP, UDP,
DNS), a gateway failover, a second-authentication request and the posture upload, then global
mode, stop and quit. Each step prints ok or FAIL, its time and what the engine's log and the
peers' records show of it. The lab itself is lab/engine_lab.py, shared with the end-to-end tests.
The status is the number of failed steps. Needs root, /dev/net/tun and the dev build of engine,
proxy_standin and maroctl. Leaves nothing behind, also when interrupted."""
import hashlib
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
sys.path.insert(0, str(ROOT))
os.environ.setdefault("MARO_BUILD_DIR", str(ROOT / "build" / "dev"))

from lab.engine_lab import (ENGINE, ENGINE_PORT, MAROCTL, STANDIN_DLL, EngineLab,  # noqa: E402
                            log_excerpt)
from lab.peers.wire import fingerprint  # noqa: E402
from lab.policy_lab import ECHO, HTTP, app, issue_tokens, wait_until  # noqa: E402
from netns import Netns  # noqa: E402

CONTROLLER, CONTROLLER_NAME, API_PORT = "203.0.113.10", "controller.lab", 9443
GATEWAY_1, GATEWAY_2 = "203.0.113.1", "203.0.113.2"
GATEWAY_DOWN = "203.0.113.3"  # answers knocks, refuses connections
GLOBAL_GATEWAY = {"public_ip": "203.0.113.20", "private_ip": "192.0.2.220", "port": 8444}
GLOBAL_DESTINATION = "203.0.113.80:8080"
UDP_ECHO = 5353
DNS_NAME, DNS_ADDRESS = "intranet.lab.example", "198.51.100.90"
CRM_RANGE, ERP_RANGE, HR_RANGE, VOICE_RANGE = "198.51.100.0/26", "198.51.100.64/26", \
    "198.51.100.128/26", "198.51.100.192/26"
DOWNLOAD = 1 << 20

KNOCK_KEY = "engine-demo-knock-key-0123456789"  # 32 characters
DEVICE, SECRET, LOCAL_TOKEN, USER = "dev-engine-demo", "client-secret-engine-demo", \
    "engine-demo-local-token", "alice"
SESSION, USER_TOKEN = "auth-session-demo", "user-token-demo-0123456789abcdef"  # 32 characters
AUTH_CFG = [{"auth_server_id": "otp-1", "auth_type": "otp", "name": "one-time password",
             "source": "lab"}]
SWITCHES = {"sdp_switch_enabled": True, "dns_switch_enabled": True}
POSTURE_PERIOD_MS = 5000
DEADLINE = 180  # seconds for the whole demo; it takes a fraction of that

APPS = [app("crm", [CRM_RANGE], "TCP", [GATEWAY_1]),
        app("erp", [ERP_RANGE], "TCP", [GATEWAY_2]),
        app("hr", [HR_RANGE], "TCP", [GATEWAY_DOWN, GATEWAY_1]),
        app("voice", [VOICE_RANGE], "UDP", [GATEWAY_2], ports=(UDP_ECHO, UDP_ECHO))]
RANGES = {CRM_RANGE, ERP_RANGE, HR_RANGE, VOICE_RANGE}
TOKENS = issue_tokens(APPS, [SESSION])
DETAIL = " " * 14  # detail lines under a report line


class Steps:
    def __init__(self):
        self.failed = 0
        self.last = time.monotonic()

    def report(self, ok, text, *details):
        now = time.monotonic()
        self.failed += 0 if ok else 1
        print(f"{'ok' if ok else 'FAIL':<4} {now - self.last:6.2f}s  {text}", flush=True)
        for line in details:
            print(DETAIL + line, flush=True)
        self.last = now


class Timeout(Exception):
    pass


def on_alarm(*_):
    raise Timeout(f"the demo ran out of its {DEADLINE} s")


def on_term(*_):
    sys.exit(128 + signal.SIGTERM)


def token_fp(client):
    return fingerprint(TOKENS[(client, SESSION)][0])


def said(answer):
    """An engine answer in a few words."""
    if not answer:
        return "no answer"
    description = answer.get("error_description")
    text = f"{answer.get('action') or '-'} {answer.get('error')} \"{description}\""
    data = {k: v for k, v in (answer.get("data") or {}).items() if v}
    return text + (f" {json.dumps(data)}" if data else "") + \
        (" special=1" if answer.get("special") else "")


def engine_log(lab, mark, *texts, limit=4):
    lines = [line for line in lab.log_lines(mark) if not texts or any(t in line for t in texts)]
    return ["proxy.log: " + line for line in log_excerpt(lines, limit)]


def accepted(knocks, address=None):
    return [k for k in knocks if k["result"] == "accepted"
            and (address is None or k["items"].get("address") == address)]


# ------------------------------------------------------------------------------ the steps

def step_alive(steps, lab):
    status, answer, err = lab.ctl("alive")
    steps.report(status == 0 and answer and answer["error"] == 0,
                 f"maroctl alive: {said(answer)}" + (f" ({err})" if status else ""))


def step_knock(steps, lab):
    mark = lab.mark()
    status, answer, err = lab.ctl("knock", CONTROLLER_NAME)
    sagc = accepted(lab.knocks(mark, "sagc"), CONTROLLER)
    ok = status == 0 and answer["data"]["dest_port"] == API_PORT and len(sagc) == 1
    steps.report(ok, f"maroctl knock {CONTROLLER_NAME}: {said(answer)}",
                 f"the name resolved to {CONTROLLER}; the lab controller checked "
                 f"{len(sagc)} knock (AES, MD5, RSA client secret) and named its API port "
                 f"{API_PORT}", *([err] if status else []))


def step_login(steps, lab):
    mark = lab.mark()
    answer = lab.login(check=False)
    ok = answer is not None and answer["error"] == 0 and not lab.requests(mark)
    steps.report(ok, f"maroctl login FILE as {USER}: {said(answer)}",
                 f"crm {CRM_RANGE} via {GATEWAY_1}; erp {ERP_RANGE} via {GATEWAY_2}; hr "
                 f"{HR_RANGE} via {GATEWAY_DOWN} then {GATEWAY_1}; voice (UDP) {VOICE_RANGE} via "
                 f"{GATEWAY_2}; global gateway "
                 f"{GLOBAL_GATEWAY['public_ip']}:{GLOBAL_GATEWAY['port']}")


def step_start(steps, lab):
    mark = lab.mark()
    status, answer, err = lab.start()
    routes = wait_until(lambda: lab.routes() if lab.routes() >= RANGES else None, 30,
                        "the ranges were not routed") if status == 0 else set()
    calls = wait_until(lambda: lab.filter_lines(mark) if any(
        c.startswith("Dns") for c in lab.filter_lines(mark)) else None, 10, "no DNS mode")
    ok = status == 0 and routes == RANGES
    steps.report(ok, f"maroctl start: {said(answer)}",
                 *[f"ip route (pc): {r} dev QVTUN" for r in sorted(routes)],
                 *["shim ran: " + " ".join(c) for c in lab.shim_lines(mark)],
                 "proxy.dll calls: " + ", ".join(calls))


def step_tcp(steps, lab):
    mark = lab.mark()
    url = f"http://198.51.100.10:{HTTP}/bytes?n={DOWNLOAD}"
    started = time.monotonic()
    digest = lab.curl_sha256(url)
    seconds = time.monotonic() - started
    expected = hashlib.sha256(bytes(range(256)) * (DOWNLOAD // 256)).hexdigest()
    requests = lab.requests(mark, "token")
    checked = lab.checked(mark, GATEWAY_1)
    saga = lab.knocks(mark, "saga")
    ok = (digest == expected and len(requests) == 1
          and [c.get("app_token") for c in checked] == [token_fp("crm")])
    steps.report(ok, f"curl {url}: {DOWNLOAD >> 20} MiB "
                     f"{'intact (SHA-256)' if digest == expected else 'NOT intact'} in "
                     f"{seconds:.2f} s through the TLS gateway",
                 *[f"controller: token request client_id {r['fields'].get('client_id')}, "
                   f"{r['result']}, issued {r.get('issued', {}).get('access_token')}"
                   for r in requests],
                 *[f"controller: {k['kind']} knock for {k['items'].get('address')} "
                   f"{k['result']}" for k in saga],
                 *[f"gateway {GATEWAY_1}: PROXY header checked, TLVs {c.get('tlvs')}: app token "
                   f"{c.get('app_token')}, user token {c.get('user_token')}, user "
                   f"{c.get('user')}, device {c.get('device')}, destination {c.get('dst')}"
                   for c in checked],
                 *engine_log(lab, mark, "GetProxyInfo", "NotifyConnectionNew"))


def step_cached(steps, lab):
    mark = lab.mark()
    flow = lab.tcp("198.51.100.11")
    requests, saga = lab.requests(mark, "token"), lab.knocks(mark, "saga")
    checked = lab.checked(mark, GATEWAY_1)
    ok = flow["same"] and not requests and not saga and \
        [c.get("app_token") for c in checked] == [token_fp("crm")]
    steps.report(ok, f"second flow to crm, echo to 198.51.100.11:{ECHO} "
                     f"{'intact' if flow['same'] else 'FAILED ' + str(flow.get('error'))}: "
                     f"the cached token and the open knock window ({len(requests)} token "
                     f"requests, {len(saga)} gateway knocks)")


def step_failover(steps, lab):
    mark = lab.mark()
    refused = lab.tcp("198.51.100.130")
    errors = wait_until(lambda: lab.log_lines(mark, "NotifyConnectionError"), 10,
                        "the failed dial was not reported")
    flow = lab.tcp("198.51.100.131")
    knocked = [k["items"].get("address") for k in accepted(lab.knocks(mark, "saga"))]
    checked = lab.checked(mark, GATEWAY_1)
    ok = (not refused["same"] and flow["same"] and knocked == [GATEWAY_DOWN, GATEWAY_1]
          and [c.get("app_token") for c in checked] == [token_fp("hr")])
    steps.report(ok, f"gateway failover: hr's first gateway {GATEWAY_DOWN} refused the flow to "
                     f"198.51.100.130:{ECHO} ({refused['got']} bytes back); the next flow, to "
                     f"198.51.100.131:{ECHO}, took the second, {GATEWAY_1}: "
                     f"{'intact' if flow['same'] else 'FAILED ' + str(flow.get('error'))}",
                 f"gateway knocks: {', '.join(knocked)}",
                 *["proxy.log: " + line for line in log_excerpt(errors, 2)])


def step_udp(steps, lab):
    mark = lab.mark()
    flow = lab.udp("198.51.100.200")
    checked = lab.checked(mark, GATEWAY_2, "udp-checked")
    ok = flow["same"] and [c.get("token") for c in checked] == [token_fp("voice")]
    steps.report(ok, f"UDP datagram to 198.51.100.200:{UDP_ECHO}: "
                     f"{'echoed intact' if flow['same'] else 'FAILED ' + str(flow.get('error'))} "
                     f"through the UDP gateway {GATEWAY_2}",
                 *[f"gateway {GATEWAY_2}: datagram checked, session {c.get('session')}, token "
                   f"{c.get('token')}" for c in checked])


def step_dns(steps, lab):
    mark = lab.mark()
    answers = lab.dig(DNS_NAME)
    queries = lab.dns_queries(mark)
    ok = answers == [DNS_ADDRESS] and queries
    steps.report(ok, f"dig @127.0.0.1 -p 53333 {DNS_NAME}: {' '.join(answers) or 'no answer'} "
                     "through the engine's DNS relay",
                 f"the controller's DNS ({CONTROLLER}:{API_PORT} UDP, dnsmasq) answered "
                 f"{len(queries)} query", *engine_log(lab, mark, "dns server"))


def step_second_auth(steps, lab):
    lab.script(token={"steps": [20707], "default": 0})
    mark = lab.mark()
    try:
        flow = lab.tcp("198.51.100.70")
        wait_until(lambda: lab.posts(mark), 5, "nothing posted to the UI")
        time.sleep(0.3)
    finally:
        lab.script()
    posts = lab.posts(mark)
    body = posts[0].get("body", {}) if posts else {}
    data = body.get("data") or {}
    ok = flow["same"] and [(p["path"], body.get("action")) for p in posts] == \
        [("/token", "second_auth")] and data.get("app_name") == "ERP"
    steps.report(ok, f"controller answered 20707 to erp's token request: the UI got "
                     f"{len(posts)} \"{body.get('action')}\" post (app {data.get('app_name')}, "
                     f"choices: {', '.join(c['name'] for c in data.get('auth_cfg') or [])})",
                 f"the flow to 198.51.100.70:{ECHO} went through {GATEWAY_2} "
                 f"{'intact' if flow['same'] else 'FAILED'}")


def step_posture(steps, lab):
    reports = wait_until(lambda: lab.pcinfo(), 15, "no posture upload")
    first = reports[0]
    report = first.get("report") or {}
    ok = first["result"] == "answered"
    steps.report(ok, f"posture: {len(reports)} report(s) uploaded to the controller, the first "
                     f"{first['result']} (signature, nonce, every key and type checked)",
                 f"host {report.get('host', {}).get('hostname')} {report.get('host', {}).get('ip')}"
                 f", {len(report.get('nic') or [])} interfaces, "
                 f"{len(report.get('process') or [])} processes, "
                 f"{len(report.get('netstat') or [])} endpoints")


def step_global(steps, lab):
    mark = lab.mark()
    status, answer, err = lab.start(global_mode=True)
    calls = wait_until(lambda: lab.filter_lines(mark) if any(
        c.startswith("Global") for c in lab.filter_lines(mark)) else None, 10, "no Global mode")
    code, page = lab.diverted_fetch(GLOBAL_DESTINATION)
    checked = [line.split(" ", 2)[2] for line in lab.global_gateway.lines()
               if " checked " in line]
    knocks = accepted(lab.knocks(mark, "global"))
    ok = status == 0 and code == 0 and "lab application" in page and checked and knocks
    steps.report(ok, f"maroctl start --global: {said(answer)}; a connection diverted to the "
                     f"engine (real destination {GLOBAL_DESTINATION}) got "
                     f"{'its page' if 'lab application' in page else 'nothing'} through the "
                     f"global gateway", "proxy.dll calls: " + ", ".join(calls),
                 *[f"controller: global knock for {k['items'].get('address')}:"
                   f"{k['items'].get('port')} accepted" for k in knocks],
                 *[f"global gateway: {c}" for c in checked[-1:]])


def step_stop(steps, lab):
    mark = lab.mark()
    status, answer, err = lab.stop()
    routes = lab.routes()
    deletes = [c for c in lab.shim_lines(mark) if c[:2] == ["route", "delete"]]
    ok = status == 0 and not routes and len(deletes) == len(RANGES)
    steps.report(ok, f"maroctl stop: {said(answer)}; routes into QVTUN left: "
                     f"{', '.join(sorted(routes)) or 'none'}",
                 *["shim ran: " + " ".join(c) for c in deletes])


def step_quit(steps, lab):
    mark = lab.mark()
    status, answer, seconds = lab.quit()
    ok = status == 0 and lab.status == 0 and seconds is not None and seconds < 1
    # The engine closes every connection as it quits, the asking one included.
    steps.report(ok, f"maroctl quit: {said(answer) if answer else 'done (maroctl status 0)'}; the "
                     f"engine ended with status {lab.status}"
                     + (f", {seconds:.2f} s after the quit" if seconds is not None else
                        ", NOT within 10 s"), *engine_log(lab, mark, "Req data", limit=1))


def run(steps, pc, wan, tmp):
    lab = EngineLab(
        pc, wan, tmp, controller=CONTROLLER, controller_name=CONTROLLER_NAME, api_port=API_PORT,
        gateways=[GATEWAY_1, GATEWAY_2], knock_only=[GATEWAY_DOWN], udp_echo=UDP_ECHO,
        protected=sorted(RANGES), apps=APPS, sessions=[(SESSION, USER_TOKEN)], tokens=TOKENS,
        knock_key=KNOCK_KEY, device=DEVICE, secret=SECRET, local_token=LOCAL_TOKEN, user=USER,
        auth_cfg=AUTH_CFG, threat_gws=[GLOBAL_GATEWAY], dns_names={DNS_NAME: DNS_ADDRESS},
        switches=SWITCHES, posture_period_ms=POSTURE_PERIOD_MS)
    try:
        lab.link()
        lab.files()
        lab.start_peers()
        steps.report(True, f"lab up: namespaces {pc.name} and {wan.name}",
                     f"controller {CONTROLLER} ({CONTROLLER_NAME}): knocks UDP 17048, HTTPS API "
                     f"{API_PORT}, DNS; gateways {GATEWAY_1}, {GATEWAY_2} (TLS and UDP 443), "
                     f"{GATEWAY_DOWN} (refuses); global gateway {GLOBAL_GATEWAY['public_ip']}:"
                     f"{GLOBAL_GATEWAY['port']}; applications; lab UI on 127.0.0.1:{lab.ui_port}")
        lab.start_engine()
        [post] = lab.enginestart_posts() or [{}]
        steps.report(True, f"engine started as the UI does: engine {lab.ui_port} {ENGINE_PORT} "
                           f"<token> in {lab.install}; adapter QVTUN up",
                     f"lab UI got /enginestart: {json.dumps(post.get('body'))}",
                     "log level raised with maroctl log debug proxy.log",
                     *engine_log(lab, {"log": 0}, "engine starting", "UI port"))
        for step in (step_alive, step_knock, step_login, step_start, step_tcp, step_cached,
                     step_failover,
                     step_udp, step_dns, step_second_auth, step_posture, step_global, step_stop,
                     step_quit):
            try:
                step(steps, lab)
            except (AssertionError, OSError, ValueError, KeyError, IndexError, TypeError,
                    subprocess.SubprocessError) as err:
                steps.report(False, f"{step.__name__[5:]}: {err}")
        found = lab.leaked({
            "access token": [t for t, _ in TOKENS.values()], "user token": [USER_TOKEN],
            "session": [SESSION], "client secret": [SECRET], "knock key": [KNOCK_KEY],
            "local token": [LOCAL_TOKEN]})
        leaked = [what for what, values in found.items() if values]
        steps.report(not leaked, "no token, session or secret in the engine's log"
                     if not leaked else f"in the engine's log: {', '.join(leaked)}")
    finally:
        # The teardown is bounded by its own waits; a signal now would leave peers behind.
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        lab.close()


def main():
    missing = [str(p) for p in (ENGINE, MAROCTL, STANDIN_DLL) if not p.exists()]
    if missing:
        print(f"FAIL build the project first: missing {', '.join(missing)}")
        return 1
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGALRM, on_alarm)
    steps = Steps()
    prefix = os.environ.get("MARO_DEMO_PREFIX", f"maro-demo{os.getpid()}")
    try:
        signal.alarm(DEADLINE)
        with tempfile.TemporaryDirectory(prefix="maro-demo.") as tmp, \
                Netns(f"{prefix}-pc") as pc, Netns(f"{prefix}-wan") as wan:
            run(steps, pc, wan, pathlib.Path(tmp))
    except (Timeout, AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as err:
        steps.report(False, f"stopped: {err}")
    except KeyboardInterrupt:
        steps.report(False, "interrupted; the lab was taken down")
    finally:
        signal.alarm(0)
    return steps.failed


if __name__ == "__main__":
    sys.exit(main())
