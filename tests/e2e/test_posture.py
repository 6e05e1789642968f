"""The posture upload end to end: tests/tools/posture_lab runs the engine's uploader exactly as
start-up makes it (knocker, collection on the real system seams, HTTPS helper) in a namespace "pc";
the lab controller in "wan" checks every knock and every report (signature, key order, each
field's type) and records them. The period is shortened for the test (MARO_TEST_POSTURE_PERIOD_MS);
the controller address that the UI's knock would set comes on the tool's standard input. The
shipped engine's own uploads (after the UI's first knockc, and at once after a knockc to another
controller) are proved in test_engine.py."""
import os
import pathlib
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from netns import Netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
from lab.peers.common import read_json_lines  # noqa: E402
from lab.peers.tests.fixtures import make_tls_files  # noqa: E402
from lab.policy_lab import BUILD, NsPeer, wait_until, write_registry  # noqa: E402

TOOL = BUILD / "tests" / "tools" / "posture_lab"
PC_LINK, WAN_LINK = "192.0.2.2", "192.0.2.1"
CONTROLLER, CONTROLLER_2, SILENT = "203.0.113.10", "203.0.113.11", "203.0.113.12"
API_PORT = 8443
PERIOD_S = 3.0
KNOCK_KEY = "posture-e2e-knock-key-0123456789"[:32]
DEVICE, SECRET = "dev-posture-e2e", "client-secret-posture-e2e"


class PostureLab:
    def __init__(self, pc, wan, directory):
        self.pc, self.wan, self.dir = pc, wan, directory
        self.peers, self.proc = [], None
        self.api_record, self.knock_record = directory / "api.jsonl", directory / "knocks.jsonl"
        self.log, self.out = directory / "posture.log", directory / "posture.out"

    def link(self):
        self.pc.run(["ip", "link", "add", "vpc", "type", "veth", "peer", "name", "vwan",
                     "netns", self.wan.name])
        for args in (["ip", "addr", "add", f"{PC_LINK}/24", "dev", "vpc"],
                     ["ip", "link", "set", "vpc", "up"],
                     # Only for the local address towards the Internet: a connected UDP socket
                     # picks its route; nothing is sent, and "wan" routes nothing onwards.
                     ["ip", "route", "add", "default", "via", WAN_LINK]):
            self.pc.run(args)
        for args in (["ip", "addr", "add", f"{WAN_LINK}/24", "dev", "vwan"],
                     ["ip", "link", "set", "vwan", "up"],
                     *[["ip", "addr", "add", f"{a}/32", "dev", "lo"]
                       for a in (CONTROLLER, CONTROLLER_2, SILENT)]):
            self.wan.run(args)

    def start(self):
        d = self.dir
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        (d / "knock.key").write_text(KNOCK_KEY)
        (d / "knock.pem").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
        tls = make_tls_files(d / "pki", [CONTROLLER, CONTROLLER_2])
        (d / "accept.json").write_text(f'{{"devices": {{"{DEVICE}": "{SECRET}"}}}}')
        write_registry(d / "registry", {
            "device_id": DEVICE, "client_secret": SECRET, "knock_key": KNOCK_KEY,
            "knock_public_key": public.decode(), "ca_file": str(tls["ca"])})
        # SILENT takes no knocks: nothing listens there.
        self.peers.append(NsPeer(self.wan, d, "controller", [
            "--listen", f"{CONTROLLER}:17048", "--listen", f"{CONTROLLER_2}:17048",
            "--knock-key-file", str(d / "knock.key"), "--private-key", str(d / "knock.pem"),
            "--accept-file", str(d / "accept.json"), "--dest-port", str(API_PORT),
            "--record", str(self.knock_record),
            "--https", f"{CONTROLLER}:{API_PORT}", "--https", f"{CONTROLLER_2}:{API_PORT}",
            "--cert", str(tls["cert"]), "--key", str(tls["key"]),
            "--api-record", str(self.api_record), "--api-knock-window", "120"]))
        env = dict(os.environ, MAROVENDI_REGISTRY_ROOT=str(d / "registry"),
                   MARO_TEST_POSTURE_PERIOD_MS=str(int(PERIOD_S * 1000)))
        with open(self.out, "w") as out:
            self.proc = self.pc.popen([str(TOOL), "--log", str(self.log)], stdin=subprocess.PIPE,
                                      stdout=out, stderr=subprocess.STDOUT, text=True, env=env)
        wait_until(lambda: "ready" in self.out.read_text() or self.proc.poll() is not None, 10,
                   "posture_lab did not start")
        assert self.proc.poll() is None, self.out.read_text()

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        wait_until(lambda: line in self.out.read_text(), 5, f"posture_lab did not take {line}")
        return time.monotonic()

    def reports(self):
        return [e for e in read_json_lines(self.api_record)
                if e.get("event") == "request" and e.get("endpoint") == "pcinfo"]

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        for peer in self.peers:
            peer.stop()


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    if not TOOL.exists():
        pytest.fail(f"build the project first; missing {TOOL}")
    prefix = f"maro-pst{os.getpid()}"
    with Netns(f"{prefix}-pc") as pc, Netns(f"{prefix}-wan") as wan:
        world = PostureLab(pc, wan, tmp_path_factory.mktemp("posture"))
        try:
            world.link()
            world.start()
            yield world
        finally:
            world.close()


def test_first_upload_follows_the_controller_address_and_agrees_with_the_namespace(lab):
    time.sleep(1.5)
    assert lab.reports() == [], "nothing is uploaded before the UI names a controller"
    named = lab.say(f"controller {CONTROLLER}")
    first = wait_until(lambda: lab.reports(), 10, "no report")[0]
    assert first["result"] == "answered", first
    assert first["mono"] - named < 4.0, "the first upload comes right after the address"
    assert first["listener"].startswith(CONTROLLER)
    knocks = [k for k in read_json_lines(lab.knock_record) if k.get("mono", 0) >= named - 0.1]
    assert knocks and knocks[0]["mono"] <= first["mono"], "a knock comes before the report"

    report = first["report"]
    host = report["host"]
    assert host["ip"] == PC_LINK
    assert host["hostname"] and host["memory"]["total"] > 0
    assert 0 <= host["cpu_rate"] <= 100
    nics = {n["nic_name"]: n for n in report["nic"]}
    assert nics["vpc"]["address"] == [PC_LINK]
    mac = lab.pc.run(["cat", "/sys/class/net/vpc/address"]).stdout.strip()
    assert nics["vpc"]["mac"] == mac
    assert nics["lo"]["address"] is None, "loopback addresses are left out"
    pids = {p["pid"] for p in report["process"]}
    assert lab.proc.pid in pids or any("posture_lab" in p["process"] for p in report["process"])
    assert report["platform"] == "" and host["service"] == ""


def test_two_uploads_carry_different_nonces_and_valid_signatures(lab):
    wait_until(lambda: len(lab.reports()) >= 2, PERIOD_S + 10, "no second periodic report")
    first, second = lab.reports()[:2]
    assert first["result"] == second["result"] == "answered"  # the controller checked both
    assert first["fields"]["nonce"] != second["fields"]["nonce"]
    assert first["fields"]["signature"] != second["fields"]["signature"]
    assert first["fields"]["device_id"] == second["fields"]["device_id"] == DEVICE
    # The pause starts when an upload has ended.
    assert second["mono"] - first["mono"] >= PERIOD_S - 0.2


def test_controller_switch_gives_one_extra_upload_to_the_new_address(lab):
    # Right after a periodic upload, so the next periodic one is a period away.
    count = len(lab.reports())
    wait_until(lambda: len(lab.reports()) > count, PERIOD_S + 10, "no periodic report")
    switched = lab.say(f"switch {CONTROLLER_2}")
    extra = wait_until(lambda: [r for r in lab.reports() if r["mono"] >= switched], 10,
                       "no upload after the switch")[0]
    assert extra["listener"].startswith(CONTROLLER_2), extra["listener"]
    assert extra["mono"] - switched < PERIOD_S - 0.5, "the extra upload does not wait a period"
    time.sleep(PERIOD_S + 2)
    after = [r for r in lab.reports() if r["mono"] >= switched]
    assert all(r["listener"].startswith(CONTROLLER_2) for r in after)
    # The extra one and at most the periodic ones of that time.
    assert 2 <= len(after) <= 3, [r["mono"] - switched for r in after]


def test_refused_knock_collects_nothing_and_logs_one_line_per_period(lab):
    switched = lab.say(f"controller {SILENT}")
    before = lab.log_text().count("Knock error,can not upload")
    time.sleep(3 * PERIOD_S + 1)
    elapsed = time.monotonic() - switched
    errors = lab.log_text().count("Knock error,can not upload") - before
    late = [r for r in lab.reports() if r["mono"] >= switched + 6]
    assert late == [], "no report goes out without an answered knock"
    # One line per attempt, one attempt per period (plus the pause's own length).
    assert 1 <= errors <= int(elapsed / PERIOD_S) + 1, (errors, elapsed)
