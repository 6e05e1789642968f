"""The data plane's local listeners on a real TUN adapter. They serve only what came through the
adapter or from the PC itself: a host on the PC's network that connects to the PC's own address on
the listener's port, or sends it a DNS datagram, is turned away, while redirected flows and the PC's
own connections and queries pass. A listener that runs out of descriptors keeps its port: the flows
that waited meanwhile are served afterwards, and live flows go on."""
import os
import resource
import subprocess
import time
import uuid

import pytest

from netns import Netns
from test_dataplane import CLIENT, Lab

PC_V4, LAN_V4 = "192.0.2.1", "192.0.2.2"
PC_V6, LAN_V6 = "2001:db8:1::1", "2001:db8:1::2"
TCP_PORT = 18080
DNS_PORTS = (53, 53333)

# Connects, says something and reports what came back: "echo", "refused" (reset, or closed
# without an answer), or "timeout".
TCP_PROBE = r"""
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
    s.sendall(b"probe")
    got = s.recv(64)
    print("echo" if got else "refused")
except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
    print("refused")
except socket.timeout:
    print("timeout")
"""

SEND_DATAGRAM = r"""
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
"""

# Opens argv[3] flows at once and says something on each; reports how many echoed within half a
# second; then, once told "go" on standard input, waits for every echo and reports the outcome.
MANY_FLOWS = r"""
import socket, sys
flows = []
try:
    for n in range(int(sys.argv[3])):
        s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
        s.sendall(b"flow %03d" % n)
        flows.append(s)
except OSError as e:
    print("broken at flow", len(flows), e, flush=True)
    sys.exit(1)
def echoed(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(64).startswith(b"flow")
    except (socket.timeout, OSError):
        return False
done = [echoed(s, 0.5) for s in flows]
print("echoed", sum(done), flush=True)
sys.stdin.readline()
for n, s in enumerate(flows):
    if not done[n]:
        done[n] = echoed(s, 10)
# The flows that were served first still carry data.
again = []
for s in flows:
    s.sendall(b"flow again")
    again.append(echoed(s, 10))
print("all echoed" if all(done) and all(again) else f"missing {done} {again}", flush=True)
"""


def wait_for_listeners(lab):
    lab._wait(lambda: all(f"run listener on {port}" in lab.log_text() for port in (TCP_PORT, *DNS_PORTS)),
              "the listeners did not start")
    time.sleep(0.1)


@pytest.fixture
def pc_and_lan(tmp_path):
    """The PC's namespace with the data plane, and a neighbour on its LAN, joined by a veth pair.
    The neighbour routes the adapter's addresses through the PC, as a hostile neighbour could."""
    tag = uuid.uuid4().hex[:6]
    with Netns("maro-ls-pc") as pc, Netns("maro-ls-lan") as lan:
        pc_if, lan_if = f"lspc{tag}", f"lslan{tag}"
        pc.run(["ip", "link", "add", pc_if, "type", "veth", "peer", "name", lan_if, "netns", lan.name])
        for ns, name, v4, v6 in ((pc, pc_if, PC_V4, PC_V6), (lan, lan_if, LAN_V4, LAN_V6)):
            ns.run(["ip", "addr", "add", f"{v4}/24", "dev", name])
            ns.run(["ip", "-6", "addr", "add", f"{v6}/64", "dev", name, "nodad"])
            ns.run(["ip", "link", "set", name, "up"])
        lan.run(["ip", "route", "add", "13.0.0.0/24", "via", PC_V4])
        lan.run(["ip", "-6", "route", "add", "::13.0.0.1/128", "via", PC_V6])
        lab = Lab(pc, tmp_path)
        try:
            wait_for_listeners(lab)
            yield pc, lan, lab
        finally:
            lab.close()


def probe(ns, address, port=TCP_PORT):
    return ns.run(["/usr/bin/python3", "-c", TCP_PROBE, address, str(port)], timeout=30).stdout.strip()


def send_datagram(ns, address, port, text):
    ns.run(["/usr/bin/python3", "-c", SEND_DATAGRAM, address, str(port), text])


def test_the_neighbour_is_refused_while_adapter_and_local_flows_pass(pc_and_lan):
    pc, lan, lab = pc_and_lan
    # The neighbour: the PC's own addresses, and the adapter's addresses routed through the PC.
    for address in (PC_V4, PC_V6, "13.0.0.1", "::13.0.0.1"):
        assert probe(lan, address) == "refused", address
    for port in DNS_PORTS:
        for address in (PC_V4, PC_V6, "13.0.0.1"):
            send_datagram(lan, address, port, f"neighbour query to {address}")
    # The PC itself: on loopback and on its own addresses (as the filter library's diverted flows
    # and DNS queries arrive), and flows that the converter redirected through the adapter.
    for address in ("127.0.0.1", "::1", PC_V4, PC_V6):
        assert probe(pc, address) == "echo", address
    for address in ("10.1.2.3", "2001:db8:100::5"):
        assert lab.python(CLIENT, address, 443, 2).stdout.strip() == "same", address
    for port in DNS_PORTS:
        for address in ("127.0.0.1", PC_V4, PC_V6):
            send_datagram(pc, address, port, f"own query to {address}")
    # Each listener handles its datagrams in order: once the PC's last query is in, the
    # neighbour's went before it.
    lab._wait(lambda: lab.output().count("dns from") == 6, "the PC's own DNS queries were not served")

    out, log = lab.output(), lab.log_text()
    assert "tcp 10.1.2.3:443 PROXY" in out and "tcp [2001:db8:100::5]:443 PROXY" in out
    assert LAN_V4 not in out and LAN_V6 not in out, out
    assert sum(f"dns from ::ffff:{PC_V4}" in line for line in out.splitlines()) == 2
    assert sum(f"dns from {PC_V6}" in line for line in out.splitlines()) == 2
    drops = [line for line in log.splitlines() if "drop connection from" in line]
    assert len(drops) == 4, drops
    assert all("neither through the adapter nor from this machine" in line for line in drops)
    assert sum(f"drop connection from {LAN_V4}:" in line for line in drops) == 2
    assert sum(f"drop connection from [{LAN_V6}]:" in line for line in drops) == 2
    udp_drops = [line for line in log.splitlines() if "drop udp from" in line]
    assert len(udp_drops) == 6, udp_drops
    assert any(f"drop udp from {LAN_V4}:" in line and "to 13.0.0.1:53:" in line
               for line in udp_drops), udp_drops


@pytest.fixture
def pc_only(tmp_path):
    with Netns("maro-ls-fd") as ns:
        lab = Lab(ns, tmp_path)
        try:
            wait_for_listeners(lab)
            yield ns, lab
        finally:
            lab.close()


def open_descriptors(pid):
    fds = [int(name) for name in os.listdir(f"/proc/{pid}/fd")]
    return len(fds), max(fds)


def test_the_port_stays_when_descriptors_run_out_and_waiting_flows_are_served(pc_only):
    ns, lab = pc_only
    assert lab.python(CLIENT, "10.1.2.3", 443, 1).stdout.strip() == "same"
    pid = lab.proc.pid
    saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    count, highest = open_descriptors(pid)
    # Room for a few flows only; the rest wait in the listener's backlog.
    limit = highest + 1 + 4
    free = limit - count
    flows = free + 6
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, saved[1]))
    client = ns.popen(["/usr/bin/python3", "-c", MANY_FLOWS, "10.1.2.3", "443", str(flows)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = client.stdout.readline().split()
        assert first[:1] == ["echoed"] and int(first[1]) < flows, (first, free, flows)
        lab._wait(lambda: "Too many open files" in lab.log_text(),
                  "accepting never ran out of descriptors")
        time.sleep(0.3)  # a few attempts while descriptors are short
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
        client.stdin.write("go\n")
        client.stdin.flush()
        assert client.stdout.readline().strip() == "all echoed"
        assert client.wait(30) == 0
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
        if client.poll() is None:
            client.kill()
            client.wait()
    log = lab.log_text()
    assert "selecting port 18079" not in log
    assert log.count("selecting port 18080") == 1
    assert f"accepting on {TCP_PORT} again after" in log
    assert lab.python(CLIENT, "10.1.2.3", 80, 1).stdout.strip() == "same"
    assert "tcp 10.1.2.3:80 PROXY" in lab.output()
