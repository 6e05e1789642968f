"""The DNS relay end to end: dig asks the data plane's local DNS listeners (ports 53 and 53333) in a
namespace of the test's own; the engine's relay forwards each query to the controller the bridge
names, a dnsmasq in the same namespace, and sends its answer back whole."""
import re
import subprocess
import time

import pytest

from netns import Netns
from test_dataplane import Lab

DNS_PORT = 5300
NAME = "app.lab.example"
A, AAAA = "192.0.2.80", "2001:db8::80"
BIG = "big.lab.example"
# Twelve TXT records of 100 characters each: an answer of well over 512 bytes.
TXT = [f"{n:02d}" + "x" * 98 for n in range(12)]


class Dnsmasq:
    """dnsmasq in the foreground, on loopback of the namespace only, answering the lab's records and
    nothing else: no upstream servers, no resolv.conf, no hosts file, no configuration file."""

    def __init__(self, ns, tmp_path):
        self.log = tmp_path / "dnsmasq.log"
        self.pid_file = tmp_path / "dnsmasq.pid"
        args = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                "--bind-interfaces", "--listen-address=127.0.0.1", "--listen-address=::1",
                f"--port={DNS_PORT}", f"--address=/{NAME}/{A}", f"--address=/{NAME}/{AAAA}",
                "--edns-packet-max=4096", f"--pid-file={self.pid_file}",
                f"--log-facility={self.log}", "--log-queries", "--user=root"]
        args += [f"--txt-record={BIG},{text}" for text in TXT]
        self.proc = ns.popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 5
        while not ns.run(["ss", "-Hlun", f"sport = :{DNS_PORT}"]).stdout.strip():
            assert self.proc.poll() is None, self.text()
            assert time.monotonic() < deadline, "dnsmasq did not start"
            time.sleep(0.05)

    def text(self):
        return self.log.read_text() if self.log.exists() else ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(params=["127.0.0.1", "[::1]"], ids=["controller-v4", "controller-v6"])
def dns_lab(request, tmp_path):
    with Netns("maro-dns") as ns:
        server = Dnsmasq(ns, tmp_path)
        lab = Lab(ns, tmp_path, ["--controller", f"{request.param}:{DNS_PORT}"])
        try:
            wait_for_listeners(lab)
            yield ns, lab, server, request.param
        finally:
            lab.close()
            server.stop()


def wait_for_listeners(lab, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not all(f"run listener on {port}" in lab.log_text() for port in (53, 53333)):
        assert time.monotonic() < deadline, lab.log_text()
        time.sleep(0.05)
    time.sleep(0.2)  # the line comes just before the socket is bound


def dig(ns, server, port, name, rtype, *options):
    return ns.run(["dig", f"@{server}", "-p", str(port), name, rtype, "+tries=2", "+time=3",
                   *options], check=False, timeout=30)


@pytest.mark.parametrize("asker,port", [("127.0.0.1", 53333), ("127.0.0.1", 53), ("::1", 53)])
def test_dig_gets_the_controllers_answers(dns_lab, asker, port):
    ns, lab, server, controller = dns_lab
    for rtype, expected in (("A", A), ("AAAA", AAAA)):
        result = dig(ns, asker, port, NAME, rtype, "+short")
        assert result.stdout.split() == [expected], (result.stdout, result.stderr, lab.log_text())
    assert f"query[A] {NAME}" in server.text()
    log = lab.log_text()
    assert f"got dns server(controller) {controller}:{DNS_PORT}" in log
    assert "write to local app" in log


def test_large_answer_is_relayed_whole(dns_lab):
    ns, lab, _, _ = dns_lab
    result = dig(ns, "127.0.0.1", 53333, BIG, "TXT", "+bufsize=4096", "+ignore")
    assert result.returncode == 0, result.stderr
    flags = re.search(r";; flags: ([a-z ]+);", result.stdout).group(1).split()
    assert "tc" not in flags, "the answer must not be truncated"
    got = sorted(re.findall(r'TXT\s+"([^"]+)"', result.stdout))
    assert got == TXT
    size = int(re.search(r"MSG SIZE\s+rcvd: (\d+)", result.stdout).group(1))
    assert size > 1200
    log = lab.log_text()
    assert f"recv udp from server {size} bytes" in log
    assert f"write to local app {size} bytes" in log
