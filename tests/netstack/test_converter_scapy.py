"""The packet path checked by an independent decoder: scapy builds the input packets, the real
converter (through tests/tools/convert_tool) rewrites them, and scapy rebuilds the expected
output with its own checksums. A wrong checksum or a changed field shows as a byte difference.

Nothing is sent anywhere: packets only travel as hexadecimal text through a pipe."""
import os
import subprocess

import pytest
from scapy.layers.inet import ICMP, IP, TCP, UDP
from scapy.layers.inet6 import (
    IPv6,
    IPv6ExtHdrDestOpt,
    IPv6ExtHdrFragment,
    IPv6ExtHdrHopByHop,
    IPv6ExtHdrRouting,
    IPv6ExtHdrSegmentRouting,
    ICMPv6EchoRequest,
)

TOOL = os.environ.get("CONVERT_TOOL", "")
P = 18080
TCP_OPTIONS = [("MSS", 1460), ("SAckOK", b""), ("Timestamp", (123456, 0)), ("NOP", None),
               ("WScale", 7)]


@pytest.fixture(scope="module", autouse=True)
def tool_present():
    if not TOOL or not os.path.exists(TOOL):
        pytest.fail(f"convert_tool not found (CONVERT_TOOL={TOOL!r}); build the tests first")


def run_tool(args, packets):
    """Runs the tool over the packets; returns its output lines as (kind, bytes)."""
    text = "".join(bytes(p).hex() + "\n" for p in packets)
    done = subprocess.run([TOOL, *args], input=text, capture_output=True, text=True, timeout=30,
                          check=False)
    assert done.returncode == 0, done.stderr
    out = []
    for line in done.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        out.append((kind, bytes.fromhex(rest) if kind in ("out", "udp") else rest))
    return out


def with_checksums_by_scapy(pkt):
    """The packet's bytes with every checksum computed by scapy."""
    pkt = pkt.copy()
    for layer in (IP, TCP, UDP):
        if layer in pkt:
            del pkt[layer].chksum
    return bytes(pkt)


def rewritten(pkt, sport, dport):
    """What the converter must write: addresses swapped, ports as given, all else kept."""
    pkt = pkt.copy()
    ip = pkt[IP] if IP in pkt else pkt[IPv6]
    ip.src, ip.dst = ip.dst, ip.src
    pkt[TCP].sport, pkt[TCP].dport = sport, dport
    return with_checksums_by_scapy(pkt)


def v4(src, dst, **kw):
    return IP(src=src, dst=dst, id=0x1234, flags="DF", ttl=61, tos=0x28, **kw)


def v6(src, dst):
    return IPv6(src=src, dst=dst, fl=0x12345, hlim=63, tc=0x20)


FLOWS = {
    # The TAP adapter's application 12.0.0.1:51000 calling 10.1.2.3:443.
    "ipv4": (lambda: v4("12.0.0.1", "10.1.2.3"), 51000),
    "ipv4 with IP options": (
        lambda: v4("12.0.0.1", "10.1.2.3", options=b"\x94\x04\x00\x00\x01\x01\x01\x00"), 51000),
    # The IPv6 application ::c00:1 port 50000 calling [2001:db8::5]:443.
    "ipv6": (lambda: v6("::c00:1", "2001:db8::5"), 50000),
    "ipv6 behind hop-by-hop and destination options": (
        lambda: v6("::c00:1", "2001:db8::5") / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt(), 50000),
}


@pytest.mark.parametrize("name", FLOWS)
@pytest.mark.parametrize("payload", [b"", b"odd", b"GET / HTTP/1.1\r\n\r\n" * 30])
def test_flow_goes_to_the_listener_and_back(name, payload):
    make_ip, app_port = FLOWS[name]
    syn = make_ip() / TCP(sport=app_port, dport=443, seq=1000, ack=7, flags="S", window=64240,
                          options=TCP_OPTIONS) / payload
    answer = make_ip() / TCP(sport=P, dport=app_port, seq=5000, ack=1001, flags="SA",
                             window=65160, options=TCP_OPTIONS) / payload
    out = run_tool(["convert", str(P)], [syn, answer])
    assert out == [("out", rewritten(syn, app_port, P)), ("out", rewritten(answer, 443, app_port))]

    # A segment that arrived corrupted leaves corrupted: its checksum is updated, not made anew,
    # and nothing else differs.
    bad = syn.copy()
    bad[TCP].chksum = 0xBEEF
    [(kind, got)] = run_tool(["convert", str(P)], [bad])
    want = rewritten(syn, app_port, P)
    assert kind == "out" and len(got) == len(want)
    assert got != want
    assert sum(a != b for a, b in zip(got, want)) <= 2


def test_udp_is_handed_over_unchanged_and_not_written():
    packets = [v4("12.0.0.1", "10.1.2.3") / UDP(sport=5353, dport=53) / b"query",
               v6("::c00:1", "2001:db8::5") / UDP(sport=50000, dport=443) / (b"quic" * 10)]
    out = run_tool(["convert", str(P)], packets)
    assert out == [("udp", bytes(p)) for p in packets]


def test_icmp_and_fragments_are_dropped():
    big = b"x" * 64
    dropped = [
        v4("12.0.0.1", "10.1.2.3") / ICMP() / b"ping",
        v6("::c00:1", "2001:db8::5") / ICMPv6EchoRequest(),
        # The first fragment of a TCP segment, a later one, and IPv6 fragments.
        IP(src="12.0.0.1", dst="10.1.2.3", flags="MF", frag=0) / TCP(sport=51000, dport=443) / big,
        IP(src="12.0.0.1", dst="10.1.2.3", proto=17, frag=3) / big,
        v6("::c00:1", "2001:db8::5") / IPv6ExtHdrFragment(m=1) / TCP(sport=50000, dport=443) / big,
        v6("::c00:1", "2001:db8::5") / IPv6ExtHdrFragment() / UDP(sport=50000, dport=53) / big,
    ]
    # Something that is converted comes last, so the run shows that nothing above was written.
    last = v4("12.0.0.1", "10.1.2.3") / TCP(sport=51000, dport=443)
    out = run_tool(["convert", str(P)], dropped + [last])
    assert out == [("out", rewritten(last, 51000, P))]


BUILD_CASES = {
    "ipv4 tcp": v4("192.0.2.1", "198.51.100.2") / TCP(sport=1, dport=2, options=TCP_OPTIONS)
    / b"abc",
    "ipv4 udp with checksum field 0": v4("192.0.2.1", "198.51.100.2")
    / UDP(sport=53, dport=5353, chksum=0) / b"answer",
    "ipv4 udp odd payload": v4("192.0.2.1", "198.51.100.2") / UDP(sport=53, dport=5353) / (b"x" * 33),
    "ipv4 fragment (header checksum only)": IP(src="192.0.2.1", dst="198.51.100.2", proto=6,
                                               frag=10) / (b"y" * 40),
    "ipv6 tcp": v6("2001:db8::1", "2001:db8:ffff::2") / TCP(sport=443, dport=50000) / (b"z" * 101),
    "ipv6 udp": v6("2001:db8::1", "2001:db8:ffff::2") / UDP(sport=443, dport=50000) / (b"q" * 7),
    "ipv6 tcp behind extension headers": v6("2001:db8::1", "2001:db8::2") / IPv6ExtHdrHopByHop()
    / IPv6ExtHdrDestOpt() / TCP(sport=80, dport=40000) / b"data",
    # With segments left, the pseudo-header's destination is the routing header's last one.
    "ipv6 routing header with segments left": v6("2001:db8::1", "2001:db8::10")
    / IPv6ExtHdrRouting(addresses=["2001:db8::11", "2001:db8::12"], segleft=2)
    / UDP(sport=1000, dport=2000) / b"routed",
    "ipv6 routing header done": v6("2001:db8::1", "2001:db8::10")
    / IPv6ExtHdrRouting(addresses=["2001:db8::11"], segleft=0) / TCP(sport=1, dport=2),
    "ipv6 segment routing header": v6("2001:db8::1", "2001:db8::10")
    / IPv6ExtHdrSegmentRouting(addresses=["2001:db8::20", "2001:db8::10"], segleft=1)
    / TCP(sport=1, dport=2) / b"sr",
}


@pytest.mark.parametrize("name", BUILD_CASES)
def test_build_recomputes_every_checksum(name):
    pkt = BUILD_CASES[name]
    # The input carries wrong checksums; the build must replace them all.
    broken = pkt.copy()
    if IP in broken:
        broken[IP].chksum = 0x4321
    for layer in (TCP, UDP):
        if layer in broken and broken[layer].chksum is None:
            broken[layer].chksum = 0x1234
    out = run_tool(["build"], [broken])
    assert out == [("out", with_checksums_by_scapy(pkt))]
