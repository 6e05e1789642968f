#!/usr/bin/python3
"""The knocks part of `scripts/lab demo`: the engine's knock procedures (tests/tools/knock_tool,
keys installed in the engine's registry as the installer does) against the lab's knock services in
a namespace of their own: the controller at 192.0.2.10, gateways at 192.0.2.11 and 192.0.2.13, a
silent controller at 192.0.2.12, all on UDP 17048, and the lab UI on 127.0.0.1:5000 recording the
engine's reports. Every step is reported with its result and time; the status is the number of
failed steps. Needs root and the dev build."""
import json
import os
import pathlib
import sys
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "lab"))
sys.path.insert(0, str(ROOT))

from lab.peers.common import read_json_lines  # noqa: E402
from netns import Netns  # noqa: E402
from relay_demo import Steps  # noqa: E402
from test_tcp_relay import Peer  # noqa: E402

KNOCK_TOOL = ROOT / "build" / "dev" / "tests" / "tools" / "knock_tool"
KNOCK_KEY = "lab-knock-key-0123456789abcdefgh"  # 32 characters
DEVICE, SECRET, SESSION, ACCESS, CLIENT = "dev-0001", "lab-client-secret", "lab-session", \
    "lab-app-token-16", "crm"
CONTROLLER, GATEWAY_A, SILENT, GATEWAY_B = "192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"
UI_PORT, LOCAL_TOKEN = 5000, "LAB-TOKEN"


def write_keys(tmp):
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    files = {"knock-key": tmp / "knock.key", "public": tmp / "knock.pub",
             "private": tmp / "knock.pem", "secret": tmp / "secret", "accept": tmp / "accept.json"}
    files["knock-key"].write_text(KNOCK_KEY)
    files["public"].write_bytes(key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    files["private"].write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    files["secret"].write_text(SECRET)
    files["accept"].write_text(json.dumps({"devices": {DEVICE: SECRET}, "client_ids": [CLIENT],
                                           "auth_sessions": [SESSION], "access_tokens": [ACCESS]}))
    return files


class Knocks:
    """The knock_tool runs of the demo; each run starts with a fresh engine state."""

    def __init__(self, ns, tmp, keys):
        self.ns, self.tmp, self.keys = ns, tmp, keys

    def run(self, calls, registry="registry", install=True, timeout_ms=2000):
        args = [str(KNOCK_TOOL), "procedures", "--timeout-ms", str(timeout_ms),
                "--view-port", str(UI_PORT), "--local-token", LOCAL_TOKEN, "--device-id", DEVICE,
                "--secret-file", str(self.keys["secret"]), "--auth-session", SESSION]
        if install:
            args += ["--knock-key-file", str(self.keys["knock-key"]),
                     "--public-key-file", str(self.keys["public"])]
        env = ["env", f"MAROVENDI_REGISTRY_ROOT={self.tmp / registry}"]
        result = self.ns.run(env + args, check=False, timeout=120, input="\n".join(calls) + "\n")
        lines = result.stdout.splitlines()
        opened = [line.endswith("-> true") for line in lines if " -> " in line]
        port = next((int(line.split()[1]) for line in lines if line.startswith("SAGCPort ")), None)
        log = [line for line in lines if " -> " not in line and not line.startswith("SAGCPort")]
        return opened, port, log


def saga(ip, port="443"):
    return f"saga 2 {ip} {port} {ACCESS} {CLIENT}"


def run(steps, ns, tmp):
    keys = write_keys(tmp)
    for address in (CONTROLLER, GATEWAY_A, SILENT, GATEWAY_B):
        ns.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
    service_args = ["--knock-key-file", str(keys["knock-key"]), "--private-key",
                    str(keys["private"]), "--accept-file", str(keys["accept"])]
    knock_record, silent_record, ui_record = (tmp / "knocks.jsonl", tmp / "silent.jsonl",
                                              tmp / "ui.jsonl")
    peers = [
        Peer(ns, tmp, "controller", [*service_args, "--record", str(knock_record),
                                     "--dest-port", "8443", "--listen", f"{CONTROLLER}:17048",
                                     "--listen", f"{GATEWAY_A}:17048",
                                     "--listen", f"{GATEWAY_B}:17048"]),
        Peer(ns, tmp, "ui", ["--listen", f"127.0.0.1:{UI_PORT}", "--token", LOCAL_TOKEN,
                             "--record", str(ui_record)]),
    ]
    silent = Peer(ns, tmp, "controller", [*service_args, "--silent", "--record",
                                          str(silent_record), "--listen", f"{SILENT}:17048"])
    peers.append(silent)
    steps.report(True, f"knock services up on UDP 17048 at {CONTROLLER}, {GATEWAY_A}, {GATEWAY_B}"
                       f" (checking every byte) and silent at {SILENT}; lab UI on {UI_PORT}")
    knocks = Knocks(ns, tmp, keys)
    try:
        opened, port, log = knocks.run([f"sagcip {CONTROLLER}", f"sagc {CONTROLLER}"],
                                       registry="empty", install=False)
        why = next((line.split("): ", 1)[-1] for line in log if "[ERROR]" in line), "no error")
        steps.report(opened == [True, False] and "knock keys" in why,
                     f"without installed knock keys the knock fails with one line: {why}")

        seen = len(read_json_lines(knock_record))
        opened, port, _ = knocks.run([f"sagcip {CONTROLLER}", f"sagc {CONTROLLER}",
                                      f"sagc {CONTROLLER}"])
        new = read_json_lines(knock_record)[seen:]
        steps.report(opened == [True] * 3 and port == 8443 and len(new) == 1
                     and new[0]["result"] == "accepted",
                     f"controller knocked once for two calls; its reply set SAGCPort {port}")

        seen = len(read_json_lines(knock_record))
        opened, _, _ = knocks.run([saga(GATEWAY_A)] * 100)
        new = read_json_lines(knock_record)[seen:]
        steps.report(all(opened) and len(opened) == 100 and len(new) == 1,
                     f"100 flows to the gateway {GATEWAY_A}:443 within a minute: {len(new)} knock")

        seen = len(read_json_lines(knock_record))
        opened, _, _ = knocks.run([saga(GATEWAY_A), saga(GATEWAY_B), saga(GATEWAY_A),
                                   saga(GATEWAY_A, "8443")])
        new = [k["items"]["address"] + ":" + k["items"]["port"]
               for k in read_json_lines(knock_record)[seen:]]
        steps.report(all(opened) and len(new) == 4,
                     "flows to A, B, A, then A on another port: a knock each: " + ", ".join(new))

        opened, _, _ = knocks.run([f"sagcip {SILENT}"] + [f"sagc {SILENT}"] * 3, timeout_ms=1000)
        posts = [p for p in read_json_lines(ui_record)
                 if p.get("body", {}).get("action") == "knock_timeout"]
        steps.report(opened == [True, False, False, False] and len(posts) == 1,
                     f"three unanswered controller knocks: {len(posts)} \"knock_timeout\" report "
                     "to the UI's /token")
        rejected = [k for k in read_json_lines(knock_record) if k["result"] != "accepted"]
        steps.report(not rejected, f"the knock services accepted every knock the engine sent "
                                   f"({len(read_json_lines(knock_record))} checked)")
    finally:
        for peer in peers:
            peer.stop()


def main():
    if not KNOCK_TOOL.exists():
        print(f"FAIL build the project first: {KNOCK_TOOL} is missing")
        return 1
    steps = Steps()
    with tempfile.TemporaryDirectory() as tmp, Netns("maro-knocks") as ns:
        run(steps, ns, pathlib.Path(tmp))
    return steps.failed


if __name__ == "__main__":
    os.environ.setdefault("MARO_BUILD_DIR", str(ROOT / "build" / "dev"))
    sys.exit(main())
