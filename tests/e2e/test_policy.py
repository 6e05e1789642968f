"""The engine's access policy end to end: dataplane_lab --policy answers the data plane with the
engine's own policy, knocks and HTTPS helpers, in two namespaces of the test's own. "pc" holds the
adapter with the protected ranges, the lab UI and the flows' clients; "wan" holds the lab
controller (knock services and HTTPS API, checking every knock and request), the application
gateway and the application behind it. What the engine did is read from the peers' own records:
the controller's knocks and API requests with their arrival times, the gateway's checked headers
and datagrams, and the UI's posts. The lab itself is lab/policy_lab.py, shared with the demo."""
import json
import os
import pathlib
import sys

import pytest

from netns import Netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from lab.peers.common import read_json_lines  # noqa: E402
from lab.peers.wire import fingerprint  # noqa: E402
from lab.policy_lab import (LAB, PRIVATE_GATEWAY as PRIVATE_GW, PolicyLab, app,  # noqa: E402
                            issue_tokens, wait_until)

# Addresses: the controller and the gateways in "wan", and the protected ranges that "pc" routes
# into the adapter (the gateway sends them to the application on its own loopback).
CONTROLLER = "203.0.113.10"
GATEWAY = "203.0.113.1"
GATEWAY_DOWN = "203.0.113.3"  # answers knocks, refuses connections
API_PORT = 8443
DEAD, UDP_ECHO = 7009, 5353  # DEAD: nothing listens behind the gateway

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

APPS = [
    app("crm", ["198.51.100.0/26", "2001:db8:100::/64"], "TCP", [GATEWAY]),
    app("erp", ["198.51.100.64/26"], "TCP", [GATEWAY]),
    app("twogw", ["198.51.100.128/26"], "TCP", [GATEWAY_DOWN, GATEWAY]),
    app("voice", ["198.51.100.192/26"], "UDP", [GATEWAY], ports=(UDP_ECHO, UDP_ECHO)),
]
CRM, ERP, TWOGW, VOICE = "198.51.100.10", "198.51.100.70", "198.51.100.130", "198.51.100.200"
CRM6 = "2001:db8:100::10"

TOKENS = issue_tokens(APPS, (SESSION_1, SESSION_2))


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    if not LAB.exists():
        pytest.fail(f"build the project first; missing {LAB}")
    prefix = f"maro-pol{os.getpid()}"
    with Netns(f"{prefix}-pc") as pc, Netns(f"{prefix}-wan") as wan:
        world = PolicyLab(
            pc, wan, tmp_path_factory.mktemp("policy"), controller=CONTROLLER, api_port=API_PORT,
            gateways=[GATEWAY], knock_only=[GATEWAY_DOWN], udp_echo=UDP_ECHO,
            protected=["198.51.100.0/24", "2001:db8:100::/64"], apps=APPS,
            sessions=[(SESSION_1, USER_TOKEN_1), (SESSION_2, USER_TOKEN_2)], tokens=TOKENS,
            knock_key=KNOCK_KEY, device=DEVICE, secret=SECRET, local_token=LOCAL_TOKEN, user=USER,
            auth_cfg=AUTH_CFG, knock_second_ms=KNOCK_SECOND_MS)
        try:
            world.link()
            world.files()
            world.start_peers()
            world.start_engine()
            answer = world.knockc()
            assert answer == {"error": 0}, (answer, world.output(), world.controller.text())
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
    for data in (None, dict(lab.login_data(SESSION_2, USER_TOKEN_2), app="not a list"),
                 dict(lab.login_data(SESSION_2, USER_TOKEN_2), user=["alice"])):
        answer = lab.command("login", data)
        assert answer["error"] == 800, answer
    assert lab.command("no-such-action")["error"] == 800
    flow = lab.tcp(CRM)
    assert flow["same"], (flow, lab.context(mark))
    [request] = lab.requests(mark, "token")
    assert request["result"] == "answered", request
    assert request["fields"]["auth_session"] == fingerprint(SESSION_1), request
    assert request["fields"]["client_id"] == "crm" and request["fields"]["grant_type"] == "token"
    [checked] = lab.checked(mark, GATEWAY)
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
        [checked] = lab.checked(mark, GATEWAY)
        assert checked["app_token"] == issued["access_token"], (checked, issued)
    else:
        [checked] = lab.checked(mark, GATEWAY, "udp-checked")
        assert checked["token"] == issued["access_token"], (checked, issued)
        assert checked["session"] == issued["app_session_id"], (checked, issued)


def test_cached_token_serves_the_next_flows_without_a_second_request(lab):
    lab.script()
    lab.login()
    mark = lab.mark()
    results = [lab.tcp(CRM), lab.tcp(CRM6), lab.tcp("198.51.100.11", units=256)]
    assert all(r["same"] for r in results), (results, lab.context(mark))
    assert len(lab.requests(mark, "token")) == 1, lab.context(mark)
    assert len(lab.checked(mark, GATEWAY)) == 3
    assert {c["app_token"] for c in lab.checked(mark, GATEWAY)} == {fingerprint(token_of("crm"))}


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
        assert not lab.checked(mark, GATEWAY), "a flow without a token reached the gateway"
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
    checked = lab.checked(relogin, GATEWAY)
    assert {c["app_token"] for c in checked} == {fingerprint(token_of(c, SESSION_2))
                                                 for c in ("crm", "erp")}, checked
    assert {c["user_token"] for c in checked} == {fingerprint(USER_TOKEN_2)}, checked
    [datagram] = lab.checked(relogin, GATEWAY, "udp-checked")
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
    assert lab.log.exists(), "the engine wrote no log"
    leaked = lab.leaked({"user token": [USER_TOKEN_1, USER_TOKEN_2], "local token": [LOCAL_TOKEN],
                         "client secret": [SECRET], "knock key": [KNOCK_KEY],
                         "access token": [token for token, _ in TOKENS.values()]})
    assert not any(leaked.values()), leaked
