"""The shipped engine end to end, started exactly as the UI starts it, in two namespaces of the
test's own: "pc" holds the engine (its adapter QVTUN, the lab's Windows tool shims on PATH, the
lab's filter library beside it), the lab UI and the flows' clients; "wan" holds the lab controller
(knock service, HTTPS API, DNS behind its address), the application gateways, the global gateway
and the application. The UI's commands go through maroctl; the engine's own startproxy routes the
protected ranges. What the engine did is read from its log, the shims' and the filter library's
records, the routes of "pc" and the peers' records. The lab is lab/engine_lab.py, shared with
`scripts/lab demo`.

One lab for the module: the tests run in file order and each leaves the engine as the next one
expects it (logged in, proxy started), ending with quit."""
import hashlib
import os
import pathlib
import subprocess
import sys
import time

import pytest

from netns import Netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from lab.engine_lab import ENGINE, MAROCTL, QUIT_DEADLINE, STANDIN_DLL, EngineLab  # noqa: E402
from lab.peers.app_server import pattern_bytes  # noqa: E402
from lab.peers.wire import fingerprint  # noqa: E402
from lab.policy_lab import HTTP, PC_LINK, app, issue_tokens, wait_until  # noqa: E402

CONTROLLER, API_PORT = "203.0.113.10", 8443
CONTROLLER_2 = "203.0.113.11"  # the same lab controller at a second address
GATEWAY = "203.0.113.1"
GATEWAY_DOWN = "203.0.113.3"  # answers knocks, refuses connections
GLOBAL_GATEWAY = {"public_ip": "203.0.113.20", "private_ip": "192.0.2.220", "port": 8444}
GLOBAL_DESTINATION = "203.0.113.80:8080"  # what the diverted connection was sent to
UDP_ECHO = 5353
DNS_NAME, DNS_ADDRESS = "intranet.lab.example", "198.51.100.90"

KNOCK_KEY = "engine-e2e-knock-key-0123456789a"  # 32 characters
DEVICE, SECRET = "dev-engine-e2e", "client-secret-engine-e2e"
LOCAL_TOKEN = "engine-e2e-local-token"
USER = "alice"
# The user token also keys the global relay's frames: 32 characters.
SESSION, USER_TOKEN = "auth-session-engine-1", "user-token-engine-0123456789abcd"
AUTH_CFG = [{"auth_server_id": "otp-1", "auth_type": "otp", "name": "One-time password",
             "source": "lab"}]
SWITCHES = {"sdp_switch_enabled": True, "dns_switch_enabled": True}
POSTURE_PERIOD_MS = 4000
# Each route command is a shim run of its own (a second or so on a busy machine), run one after
# another: the routes of a start take this long at most to be in place.
ROUTES_DEADLINE = 30

APPS = [
    app("crm", ["198.51.100.0/26", "2001:db8:100::/64"], "TCP", [GATEWAY]),
    app("erp", ["198.51.100.64/26"], "TCP", [GATEWAY]),
    app("twogw", ["198.51.100.128/26"], "TCP", [GATEWAY_DOWN, GATEWAY]),
    app("voice", ["198.51.100.192/26"], "UDP", [GATEWAY], ports=(UDP_ECHO, UDP_ECHO)),
    # The controller's, a gateway's and the loopback's own addresses are never routed inside.
    app("own", [f"{CONTROLLER}/32", f"{GATEWAY}/32", "127.0.0.1/32"], "TCP", [GATEWAY]),
]
RANGES = {"198.51.100.0/26", "2001:db8:100::/64", "198.51.100.64/26", "198.51.100.128/26",
          "198.51.100.192/26"}
CRM, ERP, TWOGW, VOICE = "198.51.100.10", "198.51.100.70", "198.51.100.130", "198.51.100.200"
CRM6 = "2001:db8:100::10"
TOKENS = issue_tokens(APPS, [SESSION])

UNTOUCHED = ('{"action":"","error":0,"error_description":"","data":{"expire":0,"dest_port":0,'
             '"signature":"","device_id":""},"special":0}')
EMPTY_DATA = {"expire": 0, "dest_port": 0, "signature": "", "device_id": ""}


def token_fp(client):
    return fingerprint(TOKENS[(client, SESSION)][0])


def answer(action, error, description, special=0, **data):
    return {"action": action, "error": error, "error_description": description,
            "data": {**EMPTY_DATA, **data}, "special": special}


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    for program in (ENGINE, MAROCTL, STANDIN_DLL):
        if not program.exists():
            pytest.fail(f"build the project first (scripts/build dev); missing {program}")
    prefix = f"maro-eng{os.getpid()}"
    with Netns(f"{prefix}-pc") as pc, Netns(f"{prefix}-wan") as wan:
        world = EngineLab(
            pc, wan, tmp_path_factory.mktemp("engine"), controller=CONTROLLER, api_port=API_PORT,
            gateways=[GATEWAY], knock_only=[GATEWAY_DOWN], udp_echo=UDP_ECHO,
            protected=sorted(RANGES), apps=APPS, sessions=[(SESSION, USER_TOKEN)], tokens=TOKENS,
            knock_key=KNOCK_KEY, device=DEVICE, secret=SECRET, local_token=LOCAL_TOKEN,
            user=USER, auth_cfg=AUTH_CFG, threat_gws=[GLOBAL_GATEWAY],
            dns_names={DNS_NAME: DNS_ADDRESS}, switches=SWITCHES,
            posture_period_ms=POSTURE_PERIOD_MS, more_controllers=[CONTROLLER_2])
        try:
            world.link()
            world.files()
            world.start_peers()
            world.start_engine()
            yield world
        finally:
            world.close()


def started(lab, mark, global_mode=False):
    """The mode starts the filter library saw since mark, once both of a start's have come (they
    run as tasks of their own): blocking or global mode, and DNS mode."""
    modes = ("Global" if global_mode else "Ban", "Dns")

    def found():
        lines = [c for c in lab.filter_lines(mark) if c.split()[0] in modes]
        return lines if len(lines) >= len(modes) else None
    return wait_until(found, 10, f"{modes} were not started: {lab.filter_lines(mark)}")


# -------------------------------------------------------------------------- start-up

def test_engine_tells_the_ui_it_serves_and_alive_answers(lab):
    [post] = lab.enginestart_posts()
    assert post["result"] == "accepted", post
    assert post["body"] == {"action": "starthttp", "token": fingerprint(LOCAL_TOKEN)}, post
    status, got, err = lab.ctl("alive")
    assert (status, got) == (0, answer("alive", 0, "Engine is alive")), err
    # The service start of start-up went through the shims, with the exact arguments.
    assert ["sc", "start", "MarovendiService"] in lab.shim_lines()


@pytest.mark.parametrize("how,body,expected_status,expected", [
    ("wrong token", None, 1, answer("", 800, "Invalid Token")),
    ("type as a string", '{"token":"%s","action":"startproxy","type":"1"}', None,
     answer("", 800, "Json Error")),
    ("data not an object", '{"token":"%s","action":"login","data":[1],"type":0}', None,
     answer("", 800, "Json Error")),
    ("unknown action", '{"token":"%s","action":"no-such-action","type":0}', None, UNTOUCHED),
], ids=["wrong-token", "type-string", "data-array", "unknown-action"])
def test_refused_requests_change_nothing(lab, how, body, expected_status, expected):
    mark = lab.mark()
    if body is None:
        status, got, err = lab.ctl("start", token="not-the-local-token")
        assert status == expected_status, (status, err)
        # Without --json, the client says in plain words that the token was refused.
        status, text, err = lab.ctl("alive", token="not-the-local-token", json_output=False)
        assert status == expected_status and "token" in (text + err).lower(), (text, err)
    else:
        text = lab.raw_text(body % LOCAL_TOKEN)
        got = text if isinstance(expected, str) else lab.raw(body % LOCAL_TOKEN)
    assert got == expected, (how, got)
    time.sleep(0.3)
    assert lab.shim_lines(mark) == [] and lab.filter_lines(mark) == [], lab.context(mark)


# -------------------------------------------------------------------------- knock, login, start

def test_knockc_is_verified_by_the_controller_and_learns_its_port(lab):
    mark = lab.mark()
    status, got, err = lab.ctl("knock", CONTROLLER)
    assert (status, got) == (0, answer("knockc", 0, "Knock controller successfully", expire=30,
                                       dest_port=API_PORT)), (err, lab.context(mark))
    [knock] = lab.knocks(mark, "sagc")
    assert knock["result"] == "accepted", knock
    assert knock["items"]["address"] == CONTROLLER and knock["items"]["device"] == DEVICE
    # The first knockc sets the posture uploader off: its first report follows at once.
    [first, *_] = wait_until(lambda: lab.pcinfo(mark), 10, "no posture upload after knockc")
    assert first["result"] == "answered", first
    assert first["mono"] - knock["mono"] < 5, "the first upload comes right after the knock"


def test_login_then_startproxy_routes_the_ranges_and_starts_the_modes(lab):
    lab.script()
    mark = lab.mark()
    got = lab.login()
    assert got == answer("login", 0, "Successfully obtained application information"), got
    status, got, err = lab.start()
    # The controller's blocking switch is on: "special" tells the UI.
    assert (status, got) == (0, answer("startproxy", 0, "Start proxy successfully", special=1)), \
        (err, lab.context(mark))
    routes = wait_until(lambda: lab.routes() if RANGES <= lab.routes() else None,
                        ROUTES_DEADLINE,
                        f"the ranges were not routed into the adapter: {lab.routes()}")
    assert routes == RANGES, routes  # the controller's, the gateway's and 127.0.0.1 are not

    index = str(lab.interface_index())
    commands = lab.shim_lines(mark)
    assert commands[:3] == [
        ["netsh", "interface", "ip", "set", "address", '"QVTUN"', "static", "13.0.0.1",
         "255.255.255.0", "13.0.0.20"],
        ["netsh", "interface", "ipv6", "set", "address", "QVTUN", "::13.0.0.1"],
        ["route", "delete", "0.0.0.0", "mask", "0.0.0.0", "13.0.0.20"]], commands
    adds = sorted(c for c in commands if c[:2] == ["route", "add"])
    assert adds == sorted(["route", "add", cidr, "::13.0.0.20" if ":" in cidr else "13.0.0.20",
                           "if", index] for cidr in RANGES), commands
    assert ["ipconfig", "/flushdns"] in commands  # DNS switch on: the cache is flushed
    assert len(commands) == 3 + len(RANGES) + 1, commands

    calls = lab.filter_lines(mark)
    assert calls[:3] == ["StopBan", "StopGlobal", "StopDns"], calls
    assert calls[3].startswith("Init ") and f" {lab.ui_port} {CONTROLLER} {API_PORT}" in calls[3]
    assert sorted(started(lab, mark)) == ["Ban 0", "Dns 0"], lab.filter_lines(mark)
    assert not [c for c in lab.filter_lines(mark) if c.startswith("Global")]
    # The DNS knock loop knocked the controller's DNS service.
    wait_until(lambda: [k for k in lab.knocks(mark, "dns") if k["result"] == "accepted"], 10,
               "no DNS knock")


# -------------------------------------------------------------------------- flows

def test_protected_page_through_the_tls_gateway_then_a_second_flow_reuses_token_and_knock(lab):
    mark = lab.mark()
    status, page = lab.curl(f"http://{CRM}:{HTTP}/")
    assert status == 0 and "lab application" in page, (status, page, lab.context(mark))
    second = lab.tcp("198.51.100.11")
    assert second["same"], (second, lab.context(mark))
    checked = lab.checked(mark, GATEWAY)
    assert len(checked) == 2, lab.context(mark)
    for header in checked:
        assert header["tlvs"] == "A3,A4,A2,A1,A5,A7,A6", header
        assert (header["app_token"], header["user_token"], header["user"], header["device"]) == \
            (token_fp("crm"), fingerprint(USER_TOKEN), USER, DEVICE), header
    assert [h["dst"] for h in checked] == [f"{CRM}:{HTTP}", "198.51.100.11:7007"], checked
    [request] = lab.requests(mark, "token")
    assert request["result"] == "answered" and request["fields"]["client_id"] == "crm", request
    saga = [k for k in lab.knocks(mark, "saga") if k["items"]["address"] == GATEWAY]
    assert len(saga) == 1 and saga[0]["result"] == "accepted", saga
    assert saga[0]["items"]["access_token"] == token_fp("crm")
    assert request["mono"] < saga[0]["mono"], "the gateway is knocked with the token it got"


def test_large_transfers_cross_the_offloading_adapter_byte_exact(lab):
    """The engine opens its adapter with offloads where the kernel allows them (with the
    virtio-net header; a kernel that refuses them gets the adapter reopened without it): the
    kernel then hands over and takes segments of up to 64 KiB. A download of 48 MiB and an echo
    of 8 MiB in both directions arrive byte for byte, on IPv4 and IPv6."""
    iff_vnet_hdr = 0x4000
    flags = int(lab.pc.run(["cat", "/sys/class/net/QVTUN/tun_flags"]).stdout, 16)
    assert flags & iff_vnet_hdr, hex(flags)
    mark = lab.mark()
    size = 48 << 20
    expected = hashlib.sha256(pattern_bytes(size)).hexdigest()
    assert lab.curl_sha256(f"http://{CRM}:{HTTP}/bytes?n={size}", timeout=60) == expected, \
        lab.context(mark)
    for host in (CRM, CRM6):  # applications whose tokens the flows before already hold
        flow = lab.tcp(host, units=32768, timeout=60.0)
        assert flow["same"] and flow["got"] == 8 << 20, (host, flow, lab.context(mark))


def test_ipv6_range_is_routed_and_relayed(lab):
    mark = lab.mark()
    flow = lab.tcp(CRM6)
    assert flow["same"], (flow, lab.context(mark))
    [header] = lab.checked(mark, GATEWAY)
    assert header["dst"] == f"[{CRM6}]:7007" and header["app_token"] == token_fp("crm"), header


def test_20707_asks_the_ui_for_a_second_authentication_once(lab):
    lab.script(token={"steps": [20707], "default": 0})
    mark = lab.mark()
    try:
        flow = lab.tcp(ERP)
        posts = wait_until(lambda: lab.posts(mark), 5, "nothing posted to the UI")
        time.sleep(0.5)  # a second post, if there were one, would come right after the first
    finally:
        lab.script()
    assert flow["same"], (flow, lab.context(mark))
    posts = lab.posts(mark)
    assert [(p["path"], p["result"], p["body"]["action"]) for p in posts] == [
        ("/token", "accepted", "second_auth")], lab.context(mark)
    data = posts[0]["body"]["data"]
    assert (data["app_name"], data["error"], data["auth_cfg"]) == ("ERP", 20707, AUTH_CFG), data
    [request] = lab.requests(mark, "token")
    assert request["code"] == 20707 and request["fields"]["client_id"] == "erp", request


def test_refusing_gateway_sends_the_next_flow_to_the_second(lab):
    mark = lab.mark()
    first = lab.tcp(TWOGW)
    assert not first["same"] and first["got"] == 0, first
    wait_until(lambda: lab.log_lines(mark, "NotifyConnectionError:"), 10,
               "the failed dial was not reported")
    later = lab.tcp("198.51.100.131")
    assert later["same"], (later, lab.context(mark))
    [header] = lab.checked(mark, GATEWAY)
    assert header["dst"] == "198.51.100.131:7007" and header["app_token"] == token_fp("twogw")
    knocked = [k["items"]["address"] for k in lab.knocks(mark, "saga")]
    assert knocked == [GATEWAY_DOWN, GATEWAY], knocked
    assert len(lab.requests(mark, "token")) == 1, lab.context(mark)


def test_udp_and_dns_go_through_their_relays(lab):
    mark = lab.mark()
    flow = lab.udp(VOICE)
    assert flow["same"], (flow, lab.context(mark))
    [datagram] = lab.checked(mark, GATEWAY, "udp-checked")
    assert datagram["token"] == token_fp("voice"), datagram
    assert datagram["session"] == TOKENS[("voice", SESSION)][1], datagram
    for port in (53333, 53):
        assert lab.dig(DNS_NAME, port) == [DNS_ADDRESS], (port, lab.context(mark))
    queries = lab.dns_queries(mark)
    assert len(queries) == 2 and all(q.get("answer") for q in queries), queries
    assert lab.log_lines(mark, f"got dns server(controller) {CONTROLLER}:{API_PORT}")


def test_posture_reports_of_the_engine_are_checked_by_the_controller(lab):
    reports = wait_until(lambda: lab.pcinfo() if len(lab.pcinfo()) >= 2 else None,
                         POSTURE_PERIOD_MS / 1000 + 15, "fewer than two posture uploads")
    first, second = reports[:2]
    assert first["result"] == second["result"] == "answered", (first, second)
    assert first["fields"]["device_id"] == second["fields"]["device_id"] == DEVICE
    assert first["fields"]["nonce"] != second["fields"]["nonce"]
    assert second["mono"] - first["mono"] >= POSTURE_PERIOD_MS / 1000 - 0.2
    report = second["report"]
    assert report["host"]["ip"] == PC_LINK, report["host"]
    nics = {n["nic_name"]: n for n in report["nic"]}
    assert nics["vpc"]["address"] == [PC_LINK], nics
    assert any(p["pid"] == lab.proc.pid for p in report["process"]), "the engine itself is listed"


# -------------------------------------------------------------------------- global mode

def test_global_mode_relays_a_diverted_connection_through_the_global_gateway(lab):
    mark = lab.mark()
    status, got, err = lab.start(global_mode=True)
    assert (status, got) == (0, answer("startproxy", 0, "Start proxy successfully")), err
    assert sorted(started(lab, mark, global_mode=True)) == ["Dns 1", "Global 1"], \
        lab.filter_lines(mark)
    assert not [c for c in lab.filter_lines(mark) if c.startswith("Ban")]
    status, page = lab.diverted_fetch(GLOBAL_DESTINATION)
    assert status == 0 and "lab application" in page, (status, page, lab.context(mark))
    checked = [line for line in lab.global_gateway.lines() if " checked " in line]
    assert checked and f"dst={GLOBAL_DESTINATION}" in checked[-1], checked
    assert f"user_token={fingerprint(USER_TOKEN)}" in checked[-1] and f"device={DEVICE}" in \
        checked[-1], checked
    assert [c for c in lab.filter_lines(mark) if c.startswith("QueryRealIP 127.0.0.1 ")]
    [knock] = lab.knocks(mark, "global")
    assert knock["result"] == "accepted", knock
    assert (knock["items"]["address"], knock["items"]["port"],
            knock["items"]["private_gateway"]) == (GLOBAL_GATEWAY["public_ip"],
                                                   str(GLOBAL_GATEWAY["port"]),
                                                   GLOBAL_GATEWAY["private_ip"]), knock


def test_stopproxy_removes_the_routes_it_added(lab):
    assert lab.routes() == RANGES
    mark = lab.mark()
    status, got, err = lab.stop()
    assert (status, got) == (0, answer("stopproxy", 0, "Stop proxy successfully")), err
    # Stop waits for its route deletes: the routes are gone when it answers.
    assert lab.routes() == set(), lab.context(mark)
    deletes = sorted(c for c in lab.shim_lines(mark) if c[:2] == ["route", "delete"])
    assert deletes == sorted(["route", "delete", cidr] for cidr in RANGES), lab.context(mark)
    assert sorted(wait_until(lambda: lab.filter_lines(mark) if len(lab.filter_lines(mark)) >= 2
                             else None, 10, "the modes were not stopped")) == \
        ["StopDns", "StopGlobal"]


def test_stop_then_start_at_once_leaves_the_routes_in_place(lab):
    status, _, err = lab.start()
    assert status == 0, err
    wait_until(lambda: lab.routes() == RANGES, ROUTES_DEADLINE, "no routes after start")
    mark = lab.mark()
    env = {"PATH": os.environ["PATH"], "MAROCTL_PORT": "5001", "MAROCTL_TOKEN": LOCAL_TOKEN}
    for _ in range(2):
        done = lab.pc.run(["sh", "-c", f"{MAROCTL} --timeout 60 stop >/dev/null && "
                                       f"{MAROCTL} --timeout 60 start >/dev/null"],
                          check=False, timeout=130, env=env)
        assert done.returncode == 0, done.stderr
    wait_until(lambda: lab.routes() == RANGES, ROUTES_DEADLINE,
               f"routes after stop/start: {lab.routes()}")
    time.sleep(1)  # a delete that came late would show now
    assert lab.routes() == RANGES, lab.context(mark)
    # Every cycle deleted and added each range again; the last command for each is its add.
    last = {}
    for command in lab.shim_lines(mark):
        if command[0] == "route" and command[1] in ("add", "delete") and command[2] != "0.0.0.0":
            last[command[2]] = command[1]
    assert last == {cidr: "add" for cidr in RANGES}, lab.context(mark)


def test_ranges_that_are_no_prefix_run_no_route_command_and_routes_get_the_canonical_text(lab):
    status, _, err = lab.stop()
    assert status == 0, err
    # "*" would make route delete every route; blanks and flags would become arguments of their
    # own; host bits are masked away.
    data = lab.login_data(SESSION, USER_TOKEN, [
        app("star", ["*"], "TCP", [GATEWAY]), app("flag", ["-p 0.0.0.0/0"], "TCP", [GATEWAY]),
        app("host", ["198.51.100.77/26"], "TCP", [GATEWAY])])
    data["threat_gws"] = []
    mark = lab.mark()
    try:
        lab.login(data=data)
        status, got, err = lab.start()
        assert status == 0 and got["error"] == 0, err
        started(lab, mark)
        # The start queues its route adds without waiting for them.
        assert wait_until(lambda: lab.routes() or None, ROUTES_DEADLINE, "no route") == \
            {"198.51.100.64/26"}
        index = str(lab.interface_index())
        routes = [c for c in lab.shim_lines(mark) if c[0] == "route"]
        assert routes == [["route", "delete", "0.0.0.0", "mask", "0.0.0.0", "13.0.0.20"],
                          ["route", "add", "198.51.100.64/26", "13.0.0.20", "if", index]], routes
        skipped = lab.log_lines(mark, "skipping the address range")
        assert len(skipped) == 2 and '"star"' in skipped[0] + skipped[1] and \
            '"flag"' in skipped[0] + skipped[1], skipped
        # Without a global gateway, global mode is refused and the UI is told why.
        status, got, err = lab.start(global_mode=True)
        assert (status, got) == (1, answer("startproxy", 800, "Unknown error")), err
        [post] = [p for p in lab.posts(mark) if p["path"] == "/error"]
        assert post["body"]["error_description"] == "全局代理网关未配置，请联系管理员", post
        stop_mark = lab.mark()
        status, _, err = lab.stop()
        assert status == 0, err
        assert [c for c in lab.shim_lines(stop_mark) if c[0] == "route"] == [
            ["route", "delete", "198.51.100.64/26"]], lab.context(stop_mark)
        assert lab.routes() == set()
    finally:
        lab.stop()
        lab.login()


def test_knockc_to_another_controller_uploads_the_posture_report_there_at_once(lab):
    period = POSTURE_PERIOD_MS / 1000
    # Right after a periodic upload, so the next periodic one is a period away.
    count = len(lab.pcinfo())
    wait_until(lambda: len(lab.pcinfo()) > count, period + 10, "no periodic upload")
    mark = lab.mark()
    try:
        status, got, err = lab.ctl("knock", CONTROLLER_2)
        switched = time.monotonic()
        assert status == 0 and got["data"]["dest_port"] == API_PORT, (status, got, err)
        [knock] = lab.knocks(mark, "sagc")
        assert knock["items"]["address"] == CONTROLLER_2 and knock["result"] == "accepted"
        extra = wait_until(lambda: lab.pcinfo(mark), period + 10, "no upload after the switch")[0]
    finally:
        status, _, err = lab.ctl("knock", CONTROLLER)
        assert status == 0, err
    assert extra["listener"].startswith(CONTROLLER_2), extra["listener"]
    assert extra["result"] == "answered", extra
    assert extra["mono"] - switched < period - 0.5, "the extra upload does not wait a period"


def test_quit_stops_the_proxy_and_ends_the_engine_with_status_0(lab):
    status, _, err = lab.start()
    assert status == 0, err
    wait_until(lambda: lab.routes() == RANGES, ROUTES_DEADLINE, "no routes after start")
    mark = lab.mark()
    status, got, seconds = lab.quit()
    # The engine closes every connection as it quits, the asking one included: the untouched
    # answer may be cut off, which maroctl takes as done once the port stops listening.
    assert status == 0 and got in (None, answer("", 0, "")), (status, got)
    assert seconds is not None and seconds < QUIT_DEADLINE, seconds
    assert lab.status == 0, lab.output()
    deletes = sorted(c for c in lab.shim_lines(mark) if c[:2] == ["route", "delete"])
    assert deletes == sorted(["route", "delete", cidr] for cidr in RANGES), lab.context(mark)
    leaked = lab.leaked({"user token": [USER_TOKEN], "local token": [LOCAL_TOKEN],
                         "client secret": [SECRET], "knock key": [KNOCK_KEY],
                         "access token": [token for token, _ in TOKENS.values()]})
    assert not any(leaked.values()), leaked


def test_maroctl_says_plainly_when_no_engine_listens(lab):
    assert lab.proc.poll() is not None
    status, got, err = lab.ctl("alive", timeout=5)
    assert status == 3 and got is None and "127.0.0.1:5001" in err, (status, err)
    assert subprocess.run([str(MAROCTL), "--help"], capture_output=True, timeout=10).returncode == 0
