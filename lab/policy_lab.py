"""The access-policy lab: tests/tools/dataplane_lab --policy, the engine's data plane with the
engine's own access policy, knocks and HTTPS helpers behind its bridge, in two network namespaces
the caller made. "pc" holds the adapter with the protected ranges, the lab UI and the flows'
clients; "wan" holds the lab controller (knock service on UDP 17048 at its own address and at every
gateway's, and its HTTPS API, checking every knock and request), the application gateways and the
application behind them. The UI's commands are posted to the engine's control port; what the engine
did is read from the peers' own records: the controller's knocks and API requests with their
arrival times, the gateways' checked headers and datagrams, and the UI's posts.

Used by the policy end-to-end tests (tests/e2e/test_policy.py), and extended by lab/engine_lab.py
around the shipped engine (its end-to-end tests and `scripts/lab demo`); each gives its own
addresses, names, tokens and applications. Nothing here needs pytest: a failed wait or check
raises AssertionError."""
import json
import os
import pathlib
import re
import secrets
import shutil
import subprocess
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from lab.peers.common import read_json_lines
from lab.peers.tests.fixtures import make_tls_files, write_script

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("MARO_BUILD_DIR", ROOT / "build" / "dev"))
LAB = BUILD / "tests" / "tools" / "dataplane_lab"
PYTHON = "/usr/bin/python3"
CONTROL_PORT = 5001
PEER_LIFETIME = 600  # seconds; the lab stops its peers long before

# The link between the namespaces, and the application's services on the gateways' loopback.
PC_LINK, WAN_LINK = "192.0.2.2", "192.0.2.1"
ECHO, HTTP = 7007, 8080
PRIVATE_GATEWAY = "192.0.2.201"  # what the applications name as their gateways' private address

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


def app(client_id, ranges, proto, gateways, ports=(7000, 8080), private_ip=PRIVATE_GATEWAY):
    """An application as a login carries it: its ranges and ports behind gateways in that order."""
    return {"client_id": client_id, "name": client_id.upper(), "protocol": proto,
            "servers": [{"ip_range": {"start": cidr, "end": ""},
                         "port_ranges": [{"start": ports[0], "end": ports[1]}]}
                        for cidr in ranges],
            "gateway": [{"ip": ip, "port": 443, "private_ip": private_ip} for ip in gateways]}


def issue_tokens(apps, auth_sessions):
    """Fixed tokens per application and session, so the gateways can accept exactly these:
    {(client_id, auth_session): (access_token, app_session_id)}."""
    return {(a["client_id"], s): (secrets.token_hex(16), secrets.token_hex(16))
            for a in apps for s in auth_sessions}


def write_registry(root, values):
    """The engine's identity key as the file-backed registry keeps it: SOFTWARE\\sdp, owner only."""
    key = root / "SOFTWARE" / "sdp"
    key.mkdir(parents=True, exist_ok=True)
    key.chmod(0o700)
    values_file = key / ".values"
    values_file.write_text(json.dumps({"values": [
        {"name": name, "type": "REG_SZ", "data": data} for name, data in values.items()]}))
    values_file.chmod(0o600)


class NsPeer:
    """A lab peer in a namespace, its output in a file."""

    def __init__(self, ns, directory, name, args, tag=None, argv=None, ready=None):
        """argv: another program than the peer `name` (its own lifetime bound included); ready:
        a predicate that tells when it has started, instead of its " ready" line."""
        self.name = tag or name
        self.out = directory / f"{self.name}.out"
        argv = argv or [PYTHON, "-m", f"lab.peers.{name}", *args, "--lifetime", str(PEER_LIFETIME)]
        ready = ready or (lambda: " ready" in self.text())
        with open(self.out, "w") as out:
            self.proc = ns.popen(argv, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: ready() or self.proc.poll() is not None, 15,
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


class PolicyLab:
    """The two namespaces with their peers and dataplane_lab --policy; what each recorded.

    controller, api_port: the controller's address in "wan" and its HTTPS API's port (the port its
    knock replies name). controller_name: when given, "pc" resolves it to the controller (its own
    hosts file) and the UI's commands name the controller by it; otherwise by its address.
    gateways: the addresses of the application gateways (TLS on 443, and UDP on 443 with
    udp_echo). knock_only: gateway addresses that answer knocks but refuse connections.
    more_controllers: further addresses the same controller serves (knocks and API), for a UI
    that switches controllers.
    protected: the ranges routed into the adapter and by every gateway to the application.
    udp_echo: the application's UDP echo port, or None for TCP only.
    sessions: the logins the controller and the gateways accept, as (auth_session, user_token).
    tokens: what issue_tokens gives for the apps and sessions. knock_second_ms: the knocks'
    second, shortened in the lab, so a 60-second window lasts 60 such seconds."""

    def __init__(self, pc, wan, directory, *, controller, api_port, gateways, protected, apps,
                 sessions, tokens, knock_key, device, secret, local_token, user, auth_cfg,
                 knock_second_ms, controller_name=None, knock_only=(), udp_echo=None,
                 threat_gws=(), more_controllers=()):
        self.pc, self.wan, self.dir = pc, wan, directory
        self.controller_address, self.controller_name = controller, controller_name
        self.api_port, self.gateway_addresses = api_port, list(gateways)
        self.knock_only, self.protected, self.udp_echo = list(knock_only), list(protected), udp_echo
        self.more_controllers = list(more_controllers)
        self.apps, self.sessions, self.tokens = apps, list(sessions), tokens
        self.knock_key, self.device, self.secret = knock_key, device, secret
        self.local_token, self.user, self.auth_cfg = local_token, user, auth_cfg
        self.knock_second_ms, self.threat_gws = knock_second_ms, list(threat_gws)
        self.knock_window = 60 * knock_second_ms / 1000
        # The controller refuses API requests without a controller knock from their address in
        # this many seconds: longer than the knocks' window, so only a skipped knock fails.
        self.api_knock_window = 10
        self.peers, self.gateways = [], {}
        self.proc = None
        self.scripts = 0
        self.hosts = pathlib.Path("/etc/netns") / pc.name
        self.knock_record, self.api_record = directory / "knocks.jsonl", directory / "api.jsonl"
        self.ui_record, self.script_file = directory / "ui.jsonl", directory / "script.json"
        self.log, self.out = directory / "lab.log", directory / "lab.out"

    @property
    def controller_ref(self):
        """How the UI's commands name the controller."""
        return self.controller_name or self.controller_address

    # ---------------------------------------------------------------- set-up

    def link(self):
        if self.controller_name:
            # For everything that runs in "pc": ip netns exec mounts this file over /etc/hosts.
            self.hosts.mkdir(parents=True, exist_ok=True)
            (self.hosts / "hosts").write_text(f"127.0.0.1 localhost\n::1 localhost\n"
                                              f"{self.controller_address} {self.controller_name}\n")
        self.pc.run(["ip", "link", "add", "vpc", "type", "veth", "peer", "name", "vwan",
                     "netns", self.wan.name])
        for args in (["ip", "addr", "add", f"{PC_LINK}/24", "dev", "vpc"],
                     ["ip", "link", "set", "vpc", "up"],
                     ["ip", "route", "add", "203.0.113.0/24", "via", WAN_LINK]):
            self.pc.run(args)
        for args in (["ip", "addr", "add", f"{WAN_LINK}/24", "dev", "vwan"],
                     ["ip", "link", "set", "vwan", "up"],
                     *[["ip", "addr", "add", f"{a}/32", "dev", "lo"]
                       for a in self.wan_addresses()]):
            self.wan.run(args)

    def wan_addresses(self):
        """The controller's address and every gateway's: each takes knocks."""
        return [self.controller_address, *self.more_controllers, *self.gateway_addresses,
                *self.knock_only]

    def files(self):
        d = self.dir
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        (d / "knock.key").write_text(self.knock_key)
        (d / "knock.pem").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
        names = [self.controller_address, *([self.controller_name] if self.controller_name else []),
                 *self.more_controllers, *self.gateway_addresses, *self.knock_only]
        self.tls = make_tls_files(d / "pki", names)
        clients = [a["client_id"] for a in self.apps]
        access_tokens = [token for token, _ in self.tokens.values()]
        (d / "controller-accept.json").write_text(json.dumps({
            "devices": {self.device: self.secret},
            "auth_sessions": [session for session, _ in self.sessions],
            "client_ids": clients, "access_tokens": access_tokens}))
        (d / "tokens.json").write_text(json.dumps({
            "tokens": [{"client_id": c, "auth_session": s, "access_token": t,
                        "app_session_id": sid} for (c, s), (t, sid) in self.tokens.items()],
            "app_names": {c: c.upper() for c in clients}, "auth_cfg": self.auth_cfg}))
        gateway_accept = {"app_tokens": access_tokens,
                          "user_tokens": [user_token for _, user_token in self.sessions],
                          "users": [self.user], "devices": [self.device]}
        # The UDP applications' datagrams name their app session; the gateway maps it to the token.
        udp_clients = {a["client_id"] for a in self.apps if a["protocol"] == "UDP"}
        if udp_clients:
            gateway_accept["sessions"] = {sid: t for (c, _), (t, sid) in self.tokens.items()
                                          if c in udp_clients}
        (d / "gateway-accept.json").write_text(json.dumps(gateway_accept))
        self.registry = d / "registry"
        write_registry(self.registry, self.registry_values(public.decode()))
        self.script()

    def registry_values(self, knock_public_key):
        """The engine's identity key as the installer leaves it."""
        return {"device_id": self.device, "client_secret": self.secret,
                "knock_key": self.knock_key, "knock_public_key": knock_public_key,
                "ca_file": str(self.tls["ca"])}

    def start_peers(self):
        d, tls = self.dir, self.tls
        udp = self.udp_echo is not None
        self.peers.append(NsPeer(self.wan, d, "app_server", [
            "--echo", f"127.0.0.1:{ECHO}", "--http", f"127.0.0.1:{HTTP}",
            *(["--udp", f"127.0.0.1:{self.udp_echo}"] if udp else [])]))
        for number, address in enumerate(self.gateway_addresses, 1):
            gateway = NsPeer(self.wan, d, "app_gateway", [
                "--listen", f"{address}:443", *(["--udp-listen", f"{address}:443"] if udp else []),
                "--cert", str(tls["cert"]), "--key", str(tls["key"]),
                "--accept-file", str(d / "gateway-accept.json"),
                *[a for cidr in self.protected for a in ("--route", f"{cidr}=127.0.0.1")]],
                tag=f"gateway{number}")
            self.peers.append(gateway)
            self.gateways[address] = gateway
        self.controller = NsPeer(self.wan, d, "controller", [
            *[a for ip in self.wan_addresses() for a in ("--listen", f"{ip}:17048")],
            "--knock-key-file", str(d / "knock.key"), "--private-key", str(d / "knock.pem"),
            "--accept-file", str(d / "controller-accept.json"), "--dest-port", str(self.api_port),
            "--record", str(self.knock_record),
            *[a for ip in (self.controller_address, *self.more_controllers)
              for a in ("--https", f"{ip}:{self.api_port}")], "--cert", str(tls["cert"]),
            "--key", str(tls["key"]), "--api-tokens", str(d / "tokens.json"),
            "--api-script", str(self.script_file), "--api-record", str(self.api_record),
            "--api-knock-window", f"{self.api_knock_window:g}"])
        self.peers.append(self.controller)
        self.ui = NsPeer(self.pc, d, "ui", ["--listen", "127.0.0.1:0", "--token", self.local_token,
                                            "--record", str(self.ui_record)])
        self.peers.append(self.ui)
        self.ui_port = int(re.search(r"service=ui address=127\.0\.0\.1:(\d+)",
                                     self.ui.text()).group(1))

    def start_engine(self):
        """dataplane_lab --policy with its adapter addressed and the protected ranges routed in."""
        with open(self.out, "w") as out:
            self.proc = self.pc.popen([
                str(LAB), "--policy", "--control-port", str(CONTROL_PORT), "--log", str(self.log),
                "--registry", str(self.registry), "--view-port", str(self.ui_port),
                "--local-token", self.local_token, "--knock-second-ms", str(self.knock_second_ms)],
                stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: self.proc.poll() is not None or self.pc.run(
            ["ip", "link", "show", "QVTUN"], check=False).returncode == 0, 10,
            "the adapter did not appear")
        if self.proc.poll() is not None:
            raise RuntimeError(f"dataplane_lab ended: {self.output()}")
        commands = [["ip", "addr", "add", "13.0.0.1/24", "dev", "QVTUN"]]
        if any(":" in cidr for cidr in self.protected):
            commands.append(["ip", "-6", "addr", "add", "::13.0.0.1/128", "dev", "QVTUN"])
        for cidr in self.protected:
            family = ["-6"] if ":" in cidr else []
            commands.append(["ip", *family, "route", "add", cidr, "dev", "QVTUN"])
        for args in commands:
            self.pc.run(args)

    def knockc(self, timeout=10):
        """The UI's knockc for the controller; its answer. The control server starts beside the
        adapter: the command is repeated until it is answered."""
        return wait_until(lambda: self.command("knockc", {"controller": self.controller_ref},
                                               check=False), timeout, "no answer to knockc")

    def close(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.command("quit", check=False)
                try:
                    self.proc.wait(20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(5)
        finally:
            for peer in reversed(self.peers):
                peer.stop()
            if self.controller_name:
                shutil.rmtree(self.hosts, ignore_errors=True)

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

    def login_data(self, auth_session, user_token, apps=None):
        return {"controller": self.controller_ref, "nonce": "", "access_token": "",
                "threat_gws": self.threat_gws,
                "user": {"username": self.user, "user_token": user_token,
                         "authsession": auth_session},
                "app": self.apps if apps is None else apps}

    def login(self, auth_session=None, user_token=None, check=True):
        """The UI's login (the first session unless told otherwise); its answer. With check, an
        answer other than success fails."""
        if auth_session is None:
            auth_session, user_token = self.sessions[0]
        answer = self.command("login", self.login_data(auth_session, user_token), check=check)
        assert not check or answer == {"error": 0}, answer
        return answer

    def script(self, **entries):
        """The controller's answers from now on; every call starts the steps afresh (the script
        always changes, so the controller reads it as new)."""
        self.scripts += 1
        write_script(self.script_file, {
            **entries, "alert": {"code": 0, "description": f"script {self.scripts}"}})

    def tcp(self, host, port=ECHO, units=16, timeout=10.0):
        """An echo of units * 256 bytes from "pc": {"same", "got", "start", "seconds", "error"}."""
        done = self.pc.run([PYTHON, "-c", TCP_FLOW, host, str(port), str(units), str(timeout)],
                           check=False, timeout=timeout + 10)
        return json.loads(done.stdout) if done.stdout else {"same": False, "got": 0,
                                                             "error": done.stderr.strip()}

    def tcp_in_background(self, host, port=ECHO, timeout=30.0):
        return self.pc.popen([PYTHON, "-c", TCP_FLOW, host, str(port), "16", str(timeout)],
                             stdout=subprocess.PIPE, text=True)

    def udp(self, host, port=None, timeout=5.0):
        """One datagram echoed from "pc", by default to the application's UDP echo."""
        port = self.udp_echo if port is None else port
        done = self.pc.run([PYTHON, "-c", UDP_FLOW, host, str(port), str(timeout)],
                           check=False, timeout=timeout + 10)
        return json.loads(done.stdout) if done.stdout else {"same": False, "got": 0,
                                                             "error": done.stderr.strip()}

    def curl_sha256(self, url, timeout=20):
        done = self.pc.run(["sh", "-c", f"curl -s -m {timeout} --noproxy '*' '{url}' | sha256sum"],
                           check=False, timeout=timeout + 10)
        return (done.stdout.split() or [""])[0]

    def wait_knock_windows_closed(self):
        """Sleeps until every knock window has run out, so the next request to the controller
        and the next connection to a gateway have to knock first."""
        knocks = read_json_lines(self.knock_record)
        if knocks:
            left = knocks[-1]["mono"] + self.knock_window + 0.5 - time.monotonic()
            if left > 0:
                time.sleep(left)

    # ---------------------------------------------------------------- records

    def output(self):
        return self.out.read_text() if self.out.exists() else ""

    def leaked(self, secrets_by_kind):
        """Which of {kind: [values]} stand in the engine's log or output: {kind: [values]}."""
        text = (self.log.read_text() if self.log.exists() else "") + self.output()
        return {what: [v for v in values if v in text] for what, values in secrets_by_kind.items()}

    def mark(self):
        """Where every record stands now; the readers below take what came after it."""
        return {"knocks": len(read_json_lines(self.knock_record)),
                "api": len(read_json_lines(self.api_record)),
                "ui": len(read_json_lines(self.ui_record)),
                "out": len(self.output().splitlines()),
                **{address: len(g.lines()) for address, g in self.gateways.items()}}

    def knocks(self, mark, kind=None):
        return [k for k in read_json_lines(self.knock_record)[mark["knocks"]:]
                if kind is None or k.get("kind") == kind]

    def requests(self, mark, endpoint=None):
        return [r for r in read_json_lines(self.api_record)[mark["api"]:]
                if r["event"] == "request" and (endpoint is None or r["endpoint"] == endpoint)]

    def posts(self, mark):
        return read_json_lines(self.ui_record)[mark["ui"]:]

    def checked(self, mark, address, what="checked"):
        """The gateway's checked PROXY headers ("udp-checked": datagrams) since mark, as dicts of
        their fields."""
        found = []
        for line in self.gateways[address].lines()[mark[address]:]:
            parts = line.split()
            if len(parts) > 2 and parts[2] == what:
                found.append(dict(p.split("=", 1) for p in parts[3:] if "=" in p))
        return found

    def out_lines(self, mark, prefix):
        return [line for line in self.output().splitlines()[mark["out"]:]
                if line.startswith(prefix)]

    def context(self, mark):
        """What went on since mark, for assertion messages."""
        return ("\n--- dataplane_lab:\n" + "\n".join(self.output().splitlines()[mark["out"]:])
                + "".join(f"\n--- gateway {address}:\n" + "\n".join(g.lines()[mark[address]:])
                          for address, g in self.gateways.items())
                + "\n--- api:\n" + "\n".join(json.dumps(r) for r in self.requests(mark))
                + "\n--- ui:\n" + "\n".join(json.dumps(p) for p in self.posts(mark)))
