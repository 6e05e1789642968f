"""The application TCP relay end to end: protected flows captured on the TUN adapter go through the
engine's relay over TLS, behind the PROXY header with the engine's TLVs, to the lab's application
gateway, which checks every byte of the header before it reaches the application behind it."""
import contextlib
import hashlib
import subprocess
import time

import pytest

from netns import Netns
from test_dataplane import CLIENT, Lab

ROOT = __import__("conftest").ROOT
APP_TOKEN, USER_TOKEN, USER, DEVICE = "app-token-0001", "user-token-0001", "alice", "dev-0001"


def make_pki(directory, gateway_ip="127.0.0.1"):
    def run(command):
        subprocess.run(command, shell=True, check=True, cwd=directory, capture_output=True)
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=lab-ca -keyout ca.key -out ca.pem")
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=gateway -keyout gw.key -out gw.csr")
    run(f"printf 'subjectAltName=IP:{gateway_ip}\\n' > gw.ext")
    run("openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile gw.ext -out gw.pem")


class Peer:
    """One lab peer in the namespace, followed through its log lines."""

    def __init__(self, ns, tmp_path, name, args):
        self.out = tmp_path / f"{name}.out"
        self.proc = ns.popen(["/usr/bin/python3", "-m", f"lab.peers.{name}", *args, "--lifetime", "120"],
                             cwd=ROOT, stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "ready" not in self.text():
            assert self.proc.poll() is None and time.monotonic() < deadline, self.text()
            time.sleep(0.05)

    def text(self):
        return self.out.read_text() if self.out.exists() else ""

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


@contextlib.contextmanager
def relay_lab_with(tmp_path, gateway_options=()):
    with Netns("maro-relay") as ns:
        make_pki(tmp_path)
        app = Peer(ns, tmp_path, "app_server", ["--http", "127.0.0.1:8080", "--echo", "127.0.0.1:7007"])
        gateway = Peer(ns, tmp_path, "app_gateway", [
            "--listen", "127.0.0.1:8443", "--cert", str(tmp_path / "gw.pem"),
            "--key", str(tmp_path / "gw.key"), "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
            "--user-name", USER, "--device-id", DEVICE, "--route", "10.1.0.0/16=127.0.0.1",
            "--route", "2001:db8:100::/64=127.0.0.1", *gateway_options])
        lab = Lab(ns, tmp_path, ["--gateway", "127.0.0.1:8443", "--ca-file", str(tmp_path / "ca.pem"),
                                 "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
                                 "--user-name", USER, "--device-id", DEVICE])
        try:
            yield ns, lab, gateway
        finally:
            lab.close()
            gateway.stop()
            app.stop()


@pytest.fixture
def relay_lab(tmp_path):
    with relay_lab_with(tmp_path) as lab:
        yield lab


def test_curl_fetches_a_page_through_the_tls_gateway(relay_lab):
    ns, lab, gateway = relay_lab
    for url in ("http://[2001:db8:100::5]:8080/", "http://10.1.2.3:8080/"):
        page = ns.run(["curl", "-s", "-m", "10", url])
        assert "lab application" in page.stdout, (url, page.stderr, gateway.text(), lab.log_text())
    assert gateway.text().count("checked") >= 2, gateway.text()
    assert "rejected" not in gateway.text()
    assert APP_TOKEN not in lab.log_text() and USER_TOKEN not in lab.log_text()


def test_client_that_half_closes_gets_the_whole_answer(relay_lab):
    ns, lab, _ = relay_lab
    # The client sends its request, ends its side at once, and still reads the full echo.
    assert lab.python(CLIENT, "10.1.2.3", 7007, 64).stdout.strip() == "same"
    page = ns.run(["curl", "-s", "-0", "-m", "10", "http://10.1.2.3:8080/"])
    assert "lab application" in page.stdout


def test_large_transfer_arrives_intact(relay_lab, tmp_path):
    ns, lab, _ = relay_lab
    size = 100 * 1024 * 1024
    out = tmp_path / "big"
    ns.run(["curl", "-s", "-m", "120", "-o", str(out), f"http://10.1.2.3:8080/bytes?n={size}"],
           timeout=150)
    pattern = bytes(range(256)) * 256
    expected = hashlib.sha256()
    for offset in range(0, size, len(pattern)):
        expected.update(pattern[: min(len(pattern), size - offset)])
    digest = hashlib.sha256(out.read_bytes()).hexdigest()
    assert out.stat().st_size == size
    assert digest == expected.hexdigest()


def test_gateway_that_ends_without_close_notify_ends_the_flow_cleanly(tmp_path):
    """Many TLS servers end with a bare FIN. Between two records that is the end of the stream:
    passed on as the application's half-close, with no error."""
    with relay_lab_with(tmp_path, ["--no-close-notify"]) as (ns, lab, gateway):
        assert lab.python(CLIENT, "10.1.2.3", 7007, 64).stdout.strip() == "same"
        page = ns.run(["curl", "-s", "-0", "-m", "10", "http://10.1.2.3:8080/"])
        assert "lab application" in page.stdout, (page.stderr, gateway.text())
        log = lab.log_text()
        assert "bytes written to client" in log
        assert "stream truncated" not in log, log
        assert "connection reset?" not in log, log
