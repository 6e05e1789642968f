"""The shipped engine asked to end by the system instead of the UI: SIGTERM, SIGHUP (a closed
terminal) and SIGINT (Ctrl+C) run the same orderly end as the UI's "quit": the proxy is stopped,
so the protected ranges' routes are deleted (the route shim records each delete), and the engine
ends with status 0. A second signal while the first is handled changes nothing.

Each case has a lab of its own (lab/engine_lab.py, as test_engine.py uses it), in namespaces
named after the test's process."""
import os
import signal
import time

import pytest

from netns import Netns

from lab.engine_lab import ENGINE, MAROCTL, STANDIN_DLL, EngineLab
from lab.policy_lab import app, issue_tokens, wait_until

CONTROLLER, API_PORT = "203.0.113.10", 8443
GATEWAY = "203.0.113.1"
KNOCK_KEY = "engine-stop-knock-key-0123456789"  # 32 characters
DEVICE, SECRET = "dev-engine-stop", "client-secret-engine-stop"
LOCAL_TOKEN = "engine-stop-local-token"
SESSION, USER_TOKEN = "auth-session-stop-1", "user-token-stop-0123456789abcdef"
AUTH_CFG = [{"auth_server_id": "otp-1", "auth_type": "otp", "name": "One-time password",
             "source": "lab"}]
APPS = [app("crm", ["198.51.100.0/26", "2001:db8:100::/64"], "TCP", [GATEWAY]),
        app("erp", ["198.51.100.64/26"], "TCP", [GATEWAY])]
RANGES = {"198.51.100.0/26", "2001:db8:100::/64", "198.51.100.64/26"}
TOKENS = issue_tokens(APPS, [SESSION])
# Route commands are shim runs of their own, a second or so each on a busy machine.
ROUTES_DEADLINE = 30
# From the signal to the engine's end: the route deletes of the stop, then the data plane's end.
END_DEADLINE = 30


@pytest.fixture
def lab(tmp_path_factory, request):
    for program in (ENGINE, MAROCTL, STANDIN_DLL):
        if not program.exists():
            pytest.fail(f"build the project first (scripts/build dev); missing {program}")
    prefix = f"maro-stop{os.getpid()}"
    with Netns(f"{prefix}-pc") as pc, Netns(f"{prefix}-wan") as wan:
        world = EngineLab(
            pc, wan, tmp_path_factory.mktemp("stop"), controller=CONTROLLER, api_port=API_PORT,
            gateways=[GATEWAY], protected=sorted(RANGES), apps=APPS,
            sessions=[(SESSION, USER_TOKEN)], tokens=TOKENS, knock_key=KNOCK_KEY, device=DEVICE,
            secret=SECRET, local_token=LOCAL_TOKEN, user="alice", auth_cfg=AUTH_CFG)
        try:
            world.link()
            world.files()
            world.start_peers()
            world.start_engine()
            yield world
        finally:
            world.close()


def route_deletes(lab, mark):
    return sorted(c for c in lab.shim_lines(mark) if c[:2] == ["route", "delete"])


@pytest.mark.parametrize("signals,proxy_started", [
    # A service manager's stop, with a Ctrl+C on top while the routes are being deleted.
    ((signal.SIGTERM, signal.SIGINT), True),
    # The terminal the engine ran in was closed.
    ((signal.SIGHUP,), True),
    # Ctrl+C before the UI ever started the proxy: nothing to delete, the engine just ends.
    ((signal.SIGINT,), False),
], ids=["sigterm-then-sigint", "sighup", "sigint-before-start"])
def test_a_stop_signal_ends_the_engine_as_quit_does(lab, signals, proxy_started):
    if proxy_started:
        status, _, err = lab.ctl("knock", CONTROLLER)
        assert status == 0, err
        lab.script()
        lab.login()
        status, got, err = lab.start()
        assert status == 0 and got["error"] == 0, (status, got, err)
        wait_until(lambda: lab.routes() == RANGES, ROUTES_DEADLINE,
                   f"the ranges were not routed: {lab.routes()}")
    mark = lab.mark()
    sent = time.monotonic()
    lab.proc.send_signal(signals[0])
    for later in signals[1:]:
        time.sleep(0.05)
        lab.proc.send_signal(later)
    try:
        lab.proc.wait(END_DEADLINE)
    except Exception:
        pytest.fail(f"the engine did not end within {END_DEADLINE} s of "
                    f"{signals[0].name}{lab.context(mark)}")
    seconds = time.monotonic() - sent
    print(f"{'+'.join(s.name for s in signals)}: ended after {seconds:.2f} s")
    assert lab.proc.returncode == 0, lab.context(mark)

    said = lab.log_lines(mark, "the system asks the engine to end")
    assert len(said) == 1 and f"({signals[0].name})" in said[0], lab.context(mark)
    if proxy_started:
        # Each protected range's route deleted once: the stop ran once, the second signal
        # was dropped.
        assert route_deletes(lab, mark) == sorted(["route", "delete", cidr] for cidr in RANGES), \
            lab.context(mark)
        assert lab.routes() == set(), lab.context(mark)
    else:
        assert route_deletes(lab, mark) == [], lab.context(mark)
    # Nothing listens on the control port any more.
    status, _, err = lab.ctl("alive", timeout=5)
    assert status == 3, (status, err)
