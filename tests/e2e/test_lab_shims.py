"""The lab's netsh, route and ipconfig stand-ins: run in a namespace of the test's own, on a TUN
device named as the engine's adapter, they really change the namespace's addresses and routes,
record the exact argument vectors, and refuse bad input without touching anything."""
import os
import pathlib
import subprocess

import pytest

from netns import Netns

SHIMS = pathlib.Path(__file__).resolve().parents[2] / "lab" / "shims"
ADAPTER = "QVTUN"
UPLINK = "up0"


@pytest.fixture
def lab(tmp_path):
    """A namespace with the adapter (a TUN device, no address yet) and an uplink TUN device
    carrying the namespace's own default route."""
    with Netns("maro-shims") as ns:
        ns.run(["ip", "tuntap", "add", "dev", ADAPTER, "mode", "tun"])
        ns.run(["ip", "link", "set", ADAPTER, "up"])
        ns.run(["ip", "tuntap", "add", "dev", UPLINK, "mode", "tun"])
        ns.run(["ip", "link", "set", UPLINK, "up"])
        ns.run(["ip", "addr", "add", "198.51.100.1/24", "dev", UPLINK])
        ns.run(["ip", "route", "add", "default", "via", "198.51.100.254", "dev", UPLINK,
                "metric", "100"])
        yield Lab(ns, tmp_path / "shims.log")


class Lab:
    def __init__(self, ns, log):
        self.ns = ns
        self.log = log
        self.calls = []

    def shim(self, program, *args):
        env = dict(os.environ)
        env["MARO_SHIM_LOG"] = str(self.log)
        self.calls.append([program, *args])
        return self.ns.run([str(SHIMS / program), *args], check=False, env=env)

    def index(self):
        return self.ns.run(["cat", f"/sys/class/net/{ADAPTER}/ifindex"]).stdout.strip()

    def routes(self, family="-4"):
        return self.ns.run(["ip", family, "route", "show"]).stdout

    def route_lines(self, family="-4"):
        return [line.split() for line in self.routes(family).splitlines()]

    def recorded(self):
        """The recorded calls: "program<TAB>arg<TAB>arg...", a call without arguments as
        "program<TAB>"."""
        calls = []
        for line in (self.log.read_text().split("\n")[:-1] if self.log.exists() else []):
            program, _, rest = line.partition("\t")
            calls.append([program, *(rest.split("\t") if rest else [])])
        return calls


def adapter_default_routes(lab):
    return [r for r in lab.route_lines() if r[0] == "default" and ADAPTER in r]


def test_address_commands_address_the_adapter_and_add_a_default_route_that_never_wins(lab):
    # Another address first: "static" replaces it.
    lab.ns.run(["ip", "addr", "add", "12.0.0.1/24", "dev", ADAPTER])
    for _ in range(2):  # the second run changes nothing and still succeeds
        done = lab.shim("netsh", "interface", "ip", "set", "address", f'"{ADAPTER}"', "static",
                        "13.0.0.1", "255.255.255.0", "13.0.0.20")
        assert done.returncode == 0, done.stdout + done.stderr
    addresses = lab.ns.run(["ip", "-4", "-o", "addr", "show", "dev", ADAPTER]).stdout
    assert "13.0.0.1/24" in addresses
    assert "12.0.0.1" not in addresses
    defaults = adapter_default_routes(lab)
    assert len(defaults) == 1, lab.routes()
    assert defaults[0][:3] == ["default", "via", "13.0.0.20"]
    assert defaults[0][defaults[0].index("metric") + 1] == "9000"
    # The namespace's own default route still carries traffic off the lab's ranges.
    route = lab.ns.run(["ip", "route", "get", "203.0.113.9"]).stdout
    assert f"dev {UPLINK}" in route, route

    done = lab.shim("netsh", "interface", "ipv6", "set", "address", ADAPTER, "::13.0.0.1")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "::13.0.0.1/128" in lab.ns.run(["ip", "-6", "-o", "addr", "show", "dev",
                                           ADAPTER]).stdout

    assert lab.recorded() == lab.calls


def test_address_commands_on_a_missing_interface_fail_like_windows(lab):
    before = (lab.routes(), lab.routes("-6"))
    done = lab.shim("netsh", "interface", "ip", "set", "address", '"NOSUCH"', "static",
                    "13.0.0.1", "255.255.255.0", "13.0.0.20")
    assert done.returncode != 0
    assert "The filename, directory name, or volume label syntax is incorrect." in done.stdout
    done = lab.shim("netsh", "interface", "ipv6", "set", "address", "NOSUCH", "::13.0.0.1")
    assert done.returncode != 0
    assert (lab.routes(), lab.routes("-6")) == before
    assert lab.recorded() == lab.calls


def test_routes_appear_and_go(lab):
    assert lab.shim("netsh", "interface", "ip", "set", "address", f'"{ADAPTER}"', "static",
                    "13.0.0.1", "255.255.255.0", "13.0.0.20").returncode == 0
    assert lab.shim("netsh", "interface", "ipv6", "set", "address", ADAPTER,
                    "::13.0.0.1").returncode == 0
    index = lab.index()

    # The default route that the address command added goes; a second removal finds nothing.
    assert lab.shim("route", "delete", "0.0.0.0", "mask", "0.0.0.0", "13.0.0.20").returncode == 0
    assert adapter_default_routes(lab) == []
    assert lab.shim("route", "delete", "0.0.0.0", "mask", "0.0.0.0", "13.0.0.20").returncode != 0
    # The namespace's own default route is untouched.
    assert ["default", "via", "198.51.100.254", "dev", UPLINK] == lab.route_lines()[0][:5]

    done = lab.shim("route", "add", "192.0.2.0/24", "13.0.0.20", "if", index)
    assert done.returncode == 0, done.stdout + done.stderr
    done = lab.shim("route", "add", "2001:db8:7::/48", "::13.0.0.20", "if", index)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"dev {ADAPTER}" in lab.ns.run(["ip", "route", "get", "192.0.2.77"]).stdout
    assert f"dev {ADAPTER}" in lab.ns.run(["ip", "-6", "route", "get", "2001:db8:7::5"]).stdout
    # Adding it again fails inside route, as on Windows; the route stays.
    again = lab.shim("route", "add", "192.0.2.0/24", "13.0.0.20", "if", index)
    assert again.returncode != 0
    assert "The object already exists." in again.stdout

    assert lab.shim("route", "delete", "192.0.2.0/24").returncode == 0
    assert lab.shim("route", "delete", "2001:db8:7::/48").returncode == 0
    assert not any(r[0] == "192.0.2.0/24" for r in lab.route_lines())
    assert not any(r[0] == "2001:db8:7::/48" for r in lab.route_lines("-6"))
    assert f"dev {UPLINK}" in lab.ns.run(["ip", "route", "get", "192.0.2.77"]).stdout
    # Nothing left to delete.
    assert lab.shim("route", "delete", "192.0.2.0/24").returncode != 0

    assert lab.recorded() == lab.calls


def test_bad_input_is_refused_and_changes_nothing(lab):
    assert lab.shim("netsh", "interface", "ip", "set", "address", f'"{ADAPTER}"', "static",
                    "13.0.0.1", "255.255.255.0", "13.0.0.20").returncode == 0
    index = lab.index()
    assert lab.shim("route", "add", "192.0.2.0/24", "13.0.0.20", "if", index).returncode == 0
    before = (lab.routes(), lab.routes("-6"),
              lab.ns.run(["ip", "-o", "addr", "show", "dev", ADAPTER]).stdout)
    refused = [
        ("route", "delete", "*"),
        ("route", "delete", "192.0.2.0"),
        ("route", "delete", "192.0.2.0/24 dev up0"),
        ("route", "delete", "-4"),
        ("route", "delete", "192.0.2.0/24", "extra"),
        ("route", "delete", "0.0.0.0", "mask", "255.0.255.0", "13.0.0.20"),
        ("route", "delete", "0.0.0.0", "mask", "0.0.0.0", "not-an-address"),
        ("route", "add", "*", "13.0.0.20", "if", index),
        ("route", "add", "-net", "13.0.0.20", "if", index),
        ("route", "add", "192.0.2.1/24", "13.0.0.20", "if", index),
        ("route", "add", "198.51.100.0/33", "13.0.0.20", "if", index),
        ("route", "add", " 198.51.100.0/24", "13.0.0.20", "if", index),
        ("route", "add", "198.51.100.0/24", "::13.0.0.20", "if", index),
        ("route", "add", "2001:db8::/32", "13.0.0.20", "if", index),
        ("route", "add", "198.51.100.0/24", "13.0.0.20", "if", "999999"),
        ("route", "add", "198.51.100.0/24", "13.0.0.20", "if", "-1"),
        ("route", "add", "198.51.100.0/24", "13.0.0.20", "index", index),
        ("route", "print"),
        ("route",),
        ("netsh", "interface", "ip", "set", "address", ADAPTER, "static", "13.0.0.999",
         "255.255.255.0", "13.0.0.20"),
        ("netsh", "interface", "ip", "set", "address", ADAPTER, "static", "13.0.0.1",
         "255.0.255.0", "13.0.0.20"),
        ("netsh", "interface", "ip", "set", "address", ADAPTER, "dhcp"),
        ("netsh", "interface", "ipv6", "set", "address", ADAPTER, "13.0.0.1"),
        ("netsh", "interface", "ipv6", "set", "address", "../" + ADAPTER, "::13.0.0.1"),
        ("netsh", "firewall", "set", "opmode", "disable"),
        ("ipconfig", "/release"),
        ("ipconfig",),
    ]
    for call in refused:
        done = lab.shim(*call)
        assert done.returncode != 0, call
        assert done.stdout.strip(), call  # says why, as the Windows tool would
    after = (lab.routes(), lab.routes("-6"),
             lab.ns.run(["ip", "-o", "addr", "show", "dev", ADAPTER]).stdout)
    assert after == before
    assert lab.recorded() == lab.calls


def test_flushdns_answers_as_windows(lab):
    done = lab.shim("ipconfig", "/flushdns")
    assert done.returncode == 0
    assert "Windows IP Configuration" in done.stdout
    assert "Successfully flushed the DNS Resolver Cache." in done.stdout
    assert lab.recorded() == [["ipconfig", "/flushdns"]]


def test_routes_started_at_once_all_land_and_record_whole_lines(lab):
    # The engine starts one route command per range without waiting for the others.
    assert lab.shim("netsh", "interface", "ip", "set", "address", f'"{ADAPTER}"', "static",
                    "13.0.0.1", "255.255.255.0", "13.0.0.20").returncode == 0
    index = lab.index()
    ranges = [f"203.0.113.{i * 8}/29" for i in range(16)]
    env = dict(os.environ)
    env["MARO_SHIM_LOG"] = str(lab.log)
    running = [lab.ns.popen([str(SHIMS / "route"), "add", r, "13.0.0.20", "if", index], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for r in ranges]
    assert [p.wait(timeout=60) for p in running] == [0] * len(ranges)
    routed = {r[0] for r in lab.route_lines()}
    assert set(ranges) <= routed
    adds = [call for call in lab.recorded() if call[:2] == ["route", "add"]]
    assert sorted(adds) == sorted(["route", "add", r, "13.0.0.20", "if", index] for r in ranges)
