"""The lab around the shipped engine: PolicyLab's two namespaces and peers (lab controller with
knock service, HTTPS API and records; application gateways; the application; the lab UI), plus
the global gateway and the controller's DNS (dnsmasq behind the controller's address), and the
real `engine` started exactly as the UI starts it: `engine VIEWPORT ENGINEPORT LOCALTOKEN` in a
directory of its own holding the engine and the lab's filter library (proxy.dll), with the lab's
Windows tool shims first on PATH and the device identity in the file-backed registry.

The UI's commands go through `maroctl`, the engine's command-line client, as support staff would
use it; what the engine did is read from its own log (proxy.log beside it), from the shims' record
of every netsh/route/ipconfig argument vector, from the filter library's record of its calls, from
the routes of "pc" and from the peers' records. The routes come from the engine's own startproxy.

Used by tests/e2e/test_engine.py and by `scripts/lab demo` (lab/engine_demo.py). Nothing here
needs pytest: a failed wait or check raises AssertionError."""
import json
import os
import random
import re
import shutil
import subprocess
import time

from lab.peers.common import read_json_lines
from lab.policy_lab import BUILD, PYTHON, ROOT, NsPeer, PolicyLab, wait_until

ENGINE = BUILD / "src" / "engine"
MAROCTL = BUILD / "src" / "maroctl"
STANDIN_DLL = BUILD / "lab" / "filter" / "proxy.dll"
SHIMS = ROOT / "lab" / "shims"
ENGINE_PORT = 5001
DNS_PORT = 5300  # dnsmasq on the loopback of "wan"
QUIT_DEADLINE = 1.0  # seconds from the quit's answer to the engine's end

# The engine's DNS relay sends each query to the controller's address and HTTPS port by UDP. The
# controller's API holds that port for TCP, and dnsmasq always binds TCP beside UDP: this relay
# passes the controller's UDP port on to dnsmasq, one query at a time, and records each.
DNS_FORWARD = r"""
import json, socket, sys, time
host, port, server, lifetime = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
listener.bind((host, port))
listener.settimeout(0.5)
print("dns-forward ready", flush=True)
end = time.monotonic() + lifetime
while time.monotonic() < end:
    try:
        query, client = listener.recvfrom(65535)
    except socket.timeout:
        continue
    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    upstream.settimeout(3)
    try:
        upstream.sendto(query, ("127.0.0.1", server))
        answer = upstream.recv(65535)
        listener.sendto(answer, client)
        print(json.dumps({"mono": time.monotonic(), "client": f"{client[0]}:{client[1]}",
                          "query": len(query), "answer": len(answer)}), flush=True)
    except OSError as err:
        print(json.dumps({"mono": time.monotonic(), "client": f"{client[0]}:{client[1]}",
                          "error": str(err)}), flush=True)
    finally:
        upstream.close()
"""


class EngineLab(PolicyLab):
    """PolicyLab with the shipped engine in "pc" instead of dataplane_lab.

    threat_gws: the global gateways the login carries; the first one is started in "wan" (plain
    TCP, checking the opening message and every frame) and sends every destination to the
    application on its loopback. dns_names: {name: IPv4 address} that the controller's DNS
    answers. switches: the controller's sdp_switch_enabled / dns_switch_enabled (blocking and DNS
    modes at startproxy). posture_period_ms: the posture uploader's period, shortened for the lab.
    The user tokens of the sessions are the global relay's AES keys: 16, 24 or 32 characters."""

    def __init__(self, pc, wan, directory, *, dns_names=None, switches=None,
                 posture_period_ms=None, **kwargs):
        # The shipped engine keeps the knocks' real 60-second window.
        super().__init__(pc, wan, directory, knock_second_ms=1000, **kwargs)
        self.api_knock_window = self.knock_window + 30
        self.dns_names = dict(dns_names or {})
        self.switches = dict(switches or {})
        self.posture_period_ms = posture_period_ms
        self.install = directory / "install"
        self.log = self.install / "proxy.log"
        self.out = directory / "engine.out"
        self.shim_log, self.filter_log = directory / "shims.log", directory / "filter.log"
        self.realip_table = directory / "realip.table"
        self.global_gateway = None
        self.dns_forward = None
        self.status = None  # the engine's exit status once it has ended

    # ---------------------------------------------------------------- set-up

    def wan_addresses(self):
        # The global gateways take knocks too.
        return [*super().wan_addresses(), *[g["public_ip"] for g in self.threat_gws]]

    def registry_values(self, knock_public_key):
        # The posture report's local address is the one towards this "resolver": a lab address,
        # so "pc" needs no default route and nothing is sent anywhere.
        return {**super().registry_values(knock_public_key),
                "public_resolver": self.controller_address}

    def files(self):
        super().files()
        self.realip_table.write_text("")
        (self.dir / "global-accept.json").write_text(json.dumps({
            "user_tokens": [user_token for _, user_token in self.sessions],
            "devices": [self.device]}))

    def script(self, **entries):
        """The controller's answers from now on, its switches always included."""
        if self.switches and "switches" not in entries:
            entries["switches"] = self.switches
        super().script(**entries)

    def start_peers(self):
        super().start_peers()
        d = self.dir
        if self.threat_gws:
            gateway = self.threat_gws[0]
            self.global_gateway = NsPeer(self.wan, d, "global_gateway", [
                "--listen", f"{gateway['public_ip']}:{gateway['port']}",
                "--accept-file", str(d / "global-accept.json"), "--route", "0.0.0.0/0=127.0.0.1"],
                tag="global")
            self.peers.append(self.global_gateway)
        if self.dns_names:
            self.peers.append(self.start_dnsmasq())
            self.dns_forward = NsPeer(self.wan, d, "dns_forward", [], tag="dns-forward", argv=[
                PYTHON, "-c", DNS_FORWARD, self.controller_address, str(self.api_port),
                str(DNS_PORT), str(600)])
            self.peers.append(self.dns_forward)

    def start_dnsmasq(self):
        """dnsmasq on the loopback of "wan", answering the lab's names and nothing else."""
        log = self.dir / "dnsmasq.log"
        argv = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=127.0.0.1",
                f"--port={DNS_PORT}", f"--pid-file={self.dir / 'dnsmasq.pid'}",
                f"--log-facility={log}", "--log-queries", "--user=root",
                *[f"--address=/{name}/{address}" for name, address in self.dns_names.items()]]
        peer = NsPeer(self.wan, self.dir, "dnsmasq", [], argv=argv, ready=lambda: self.wan.run(
            ["ss", "-Hlun", f"sport = :{DNS_PORT}"], check=False).stdout.strip())
        peer.log = log
        return peer

    def engine_env(self):
        env = dict(os.environ)
        env.update({
            "PATH": f"{SHIMS}:{env.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}",
            "MAROVENDI_REGISTRY_ROOT": str(self.registry),
            "MARO_SHIM_LOG": str(self.shim_log), "MARO_FILTER_LOG": str(self.filter_log),
            "MARO_REALIP_TABLE": str(self.realip_table)})
        if self.posture_period_ms:
            env["MARO_TEST_POSTURE_PERIOD_MS"] = str(self.posture_period_ms)
        return env

    def start_engine(self, debug=True):
        """The engine as the UI starts it, in its own directory; returns once it has told the UI
        that it serves (the "/enginestart" post) and its adapter is up. With debug, its log
        level is raised through maroctl, as support staff would."""
        self.install.mkdir(exist_ok=True)
        shutil.copy2(ENGINE, self.install / "engine")
        shutil.copy2(STANDIN_DLL, self.install / "proxy.dll")
        self.started = time.monotonic()
        with open(self.out, "w") as out:
            self.proc = self.pc.popen(
                [str(self.install / "engine"), str(self.ui_port), str(ENGINE_PORT),
                 self.local_token], cwd=self.install, env=self.engine_env(), stdout=out,
                stderr=subprocess.STDOUT)
        wait_until(lambda: self.proc.poll() is not None or self.enginestart_posts(), 15,
                   "the engine did not post /enginestart to the UI")
        wait_until(lambda: self.proc.poll() is not None or self.pc.run(
            ["ip", "link", "show", "QVTUN"], check=False).returncode == 0, 15,
            "the adapter QVTUN did not appear")
        if self.proc.poll() is not None:
            raise RuntimeError(f"the engine ended with status {self.proc.returncode}: "
                               f"{self.output()}{self.log_text()}")
        if debug:
            status, _, err = self.ctl("log", "debug", "proxy.log")
            assert status == 0, f"maroctl log debug: status {status} {err}"

    def enginestart_posts(self):
        return [p for p in read_json_lines(self.ui_record) if p["path"] == "/enginestart"]

    def quit(self, timeout=10):
        """maroctl quit; (its status, its answer, seconds from the answer to the engine's end)."""
        status, answer, _ = self.ctl("quit")
        answered = time.monotonic()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return status, answer, None
        self.status = self.proc.returncode
        return status, answer, time.monotonic() - answered

    def close(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.quit()
                if self.proc.poll() is None:
                    self.proc.kill()
                    self.proc.wait(5)
        finally:
            super().close()

    # ---------------------------------------------------------------- driving

    def ctl(self, *args, token=None, timeout=60, json_output=True):
        """maroctl ARGS in "pc" with the engine's port and the local token (or another) in its
        environment: (exit status, the engine's answer object or None, standard error); with
        json_output false, the client's readable output instead of the answer object."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MAROCTL_PORT": str(ENGINE_PORT),
               "MAROCTL_TOKEN": self.local_token if token is None else token}
        done = self.pc.run([str(MAROCTL), *(["--json"] if json_output else []), "--timeout",
                            str(timeout), *args], check=False, timeout=timeout + 10, env=env)
        if not json_output:
            return done.returncode, done.stdout, done.stderr.strip()
        answer = None
        if done.stdout.strip().startswith("{"):
            answer = json.loads(done.stdout)
        return done.returncode, answer, done.stderr.strip()

    def raw_text(self, body):
        """A request body posted to the engine as it stands (for what maroctl would not send):
        the engine's response text (the answer is that text encoded as one JSON string), or
        None."""
        done = self.pc.run(["curl", "-s", "-m", "15", "-X", "POST", "--data-binary", "@-",
                            f"http://127.0.0.1:{ENGINE_PORT}/"], check=False, timeout=20,
                           input=body if isinstance(body, str) else json.dumps(body))
        if done.returncode != 0 or not done.stdout:
            return None
        return json.loads(done.stdout)

    def raw(self, body):
        """raw_text's answer as an object."""
        text = self.raw_text(body)
        return None if text is None else json.loads(text)

    def command(self, action, data=None, check=True):
        """PolicyLab's UI command, with the local token and through the engine's own answer."""
        body = {"token": self.local_token, "action": action, "type": 0}
        if data is not None:
            body["data"] = data
        answer = self.raw(body)
        assert answer is not None or not check, f"{action}: no answer {self.output()}"
        return answer

    def knockc(self, timeout=10):
        status, answer, err = self.ctl("knock", self.controller_ref, timeout=timeout)
        return answer if answer is not None else {"status": status, "stderr": err}

    def login(self, auth_session=None, user_token=None, check=True, apps=None, data=None):
        """The UI's login through maroctl (the login file readable by the owner only): the first
        session with the lab's applications unless told otherwise, or `data` as it stands; the
        engine's answer. With check, anything but success fails."""
        if auth_session is None:
            auth_session, user_token = self.sessions[0]
        login_file = self.dir / "login.json"
        login_file.touch(mode=0o600)
        login_file.write_text(json.dumps(
            data if data is not None else self.login_data(auth_session, user_token, apps)))
        try:
            status, answer, err = self.ctl("login", str(login_file))
        finally:
            login_file.unlink()
        assert not check or (status == 0 and answer["error"] == 0), (status, answer, err)
        return answer

    def start(self, global_mode=False):
        return self.ctl("start", *(["--global"] if global_mode else []))

    def stop(self):
        return self.ctl("stop")

    def listener_port(self):
        """The engine's local TCP listener (the one that is not its control server)."""
        def find():
            for line in self.pc.run(["ss", "-Hltnp"], check=False).stdout.splitlines():
                port = int(line.split()[3].rsplit(":", 1)[1])
                if f"pid={self.proc.pid}," in line and port != ENGINE_PORT:
                    return port
            return None
        return wait_until(find, 5, "the engine's TCP listener is not there")

    def diverted_fetch(self, destination, path="/", timeout=15):
        """A connection as the filter library diverts one in global mode: it reaches the
        engine's listener directly, and the library's destination lookup names `destination`
        (ADDR:PORT) for its source. curl's result: (exit status, body)."""
        listener = self.listener_port()
        source = random.randint(20000, 29999)
        address, port = destination.rsplit(":", 1)
        with open(self.realip_table, "a") as table:
            table.write(f"127.0.0.1 {source} {address} {port}\n")
        done = self.pc.run(["curl", "-s", "-m", str(timeout), "--noproxy", "*", "--local-port",
                            str(source), "-H", f"Host: {destination}",
                            f"http://127.0.0.1:{listener}{path}"], check=False,
                           timeout=timeout + 10)
        return done.returncode, done.stdout

    def dig(self, name, port=53333, rtype="A"):
        done = self.pc.run(["dig", "@127.0.0.1", "-p", str(port), name, rtype, "+short",
                            "+tries=1", "+time=5"], check=False, timeout=20)
        return done.stdout.split()

    def curl(self, url, timeout=15):
        done = self.pc.run(["curl", "-s", "-m", str(timeout), "--noproxy", "*", url],
                           check=False, timeout=timeout + 10)
        return done.returncode, done.stdout

    # ---------------------------------------------------------------- records

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def output(self):
        return self.out.read_text(errors="replace") if self.out.exists() else ""

    def leaked(self, secrets_by_kind):
        text = self.log_text() + self.output()
        return {what: [v for v in values if v in text] for what, values in secrets_by_kind.items()}

    def mark(self):
        return {**super().mark(), "log": len(self.log_text().splitlines()),
                "shims": len(self.shim_lines()), "filter": len(self.filter_lines()),
                "dns": len(self.dns_queries())}

    def shim_lines(self, mark=None):
        """The Windows tools' argument vectors, program first, as the shims recorded them."""
        text = self.shim_log.read_text() if self.shim_log.exists() else ""
        lines = [line.split("\t") for line in text.splitlines()]
        return lines[mark["shims"]:] if mark else lines

    def filter_lines(self, mark=None):
        text = self.filter_log.read_text() if self.filter_log.exists() else ""
        return text.splitlines()[mark["filter"]:] if mark else text.splitlines()

    def log_lines(self, mark, text=None):
        lines = self.log_text().splitlines()[mark["log"]:]
        return [line for line in lines if text is None or text in line]

    def dns_queries(self, mark=None):
        if self.dns_forward is None:
            return []
        entries = [json.loads(line) for line in self.dns_forward.lines() if line.startswith("{")]
        return entries[mark["dns"]:] if mark else entries

    def routes(self):
        """The routes of "pc" into the adapter that someone added (not the kernel's own for its
        addresses, not a default route): {destination}."""
        found = set()
        for family in ("-4", "-6"):
            done = self.pc.run(["ip", "-j", family, "route", "show", "dev", "QVTUN"], check=False)
            if done.returncode == 0 and done.stdout.strip():
                found |= {r["dst"] for r in json.loads(done.stdout)
                          if r.get("protocol") != "kernel" and r["dst"] != "default"}
        return found

    def interface_index(self):
        return int(self.pc.run(["cat", "/sys/class/net/QVTUN/ifindex"]).stdout)

    def pcinfo(self, mark=None):
        return [r for r in read_json_lines(self.api_record)[mark["api"] if mark else 0:]
                if r["event"] == "request" and r.get("endpoint") == "pcinfo"]

    def context(self, mark):
        return ("\n--- engine log:\n" + "\n".join(self.log_lines(mark)[-60:])
                + "\n--- engine output:\n" + self.output()[-2000:]
                + "\n--- shims:\n" + "\n".join(" ".join(a) for a in self.shim_lines(mark))
                + "\n--- filter:\n" + "\n".join(self.filter_lines(mark))
                + "".join(f"\n--- gateway {address}:\n" + "\n".join(g.lines()[mark[address]:])
                          for address, g in self.gateways.items())
                + "\n--- api:\n" + "\n".join(json.dumps(r) for r in self.requests(mark))
                + "\n--- ui:\n" + "\n".join(json.dumps(p) for p in self.posts(mark)))


def log_excerpt(lines, limit=6):
    """The message part of engine log lines, for reports."""
    out = []
    for line in lines[-limit:]:
        match = re.match(r"^\S+ \S+ \[(\w+\s*)\] \([^)]*\): (.*)$", line)
        out.append(f"[{match.group(1).strip()}] {match.group(2)}" if match else line)
    return out
