"""What the lab's netsh, route and ipconfig stand-ins share.

Each stand-in records its arguments in $MARO_SHIM_LOG when set (one line per call: the program's
name, then every argument, tab-separated, as the sc stand-in does), then carries the Windows
command out with iproute2 in the caller's network namespace. Arguments are checked strictly
before anything runs: an address, range, mask or index that does not parse is refused with a
non-zero status, and only the checked, canonical forms reach `ip`.
"""
import ipaddress
import json
import os
import shutil
import socket
import subprocess
import sys

# A gateway route set with an address gets this metric, so it never wins over the namespace's
# own default route (lower metrics win).
GATEWAY_METRIC = 9000
IP_TIMEOUT = 10


def record(program, args):
    path = os.environ.get("MARO_SHIM_LOG")
    if not path:
        return
    line = program + "\t" + "\t".join(args) + "\n"
    # One write on a descriptor opened for appending: lines of concurrent calls don't interleave.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


def fail(message, status=1):
    print(message)
    sys.exit(status)


def _ip_program():
    return shutil.which("ip") or next(
        (p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip") if os.path.exists(p)),
        "ip")


def ip(*args):
    """Runs `ip` with args; returns (ok, stderr text)."""
    try:
        done = subprocess.run([_ip_program(), *args], capture_output=True, text=True,
                              timeout=IP_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        return False, str(error)
    return done.returncode == 0, done.stderr.strip()


def ip_output(*args):
    """The standard output of `ip` with args ("" on failure)."""
    try:
        done = subprocess.run([_ip_program(), *args], capture_output=True, text=True,
                              timeout=IP_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return done.stdout if done.returncode == 0 else ""


def ipv4_addresses(name):
    """The IPv4 addresses of interface name, as "address/prefix" texts."""
    found = []
    for line in ip_output("-4", "-o", "addr", "show", "dev", name).splitlines():
        fields = line.split()
        if "inet" in fields and fields.index("inet") + 1 < len(fields):
            found.append(fields[fields.index("inet") + 1])
    return found


def ipv4(text):
    try:
        return ipaddress.IPv4Address(text)
    except ValueError:
        return None


def ip_address(text):
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def netmask_prefix(text):
    """The prefix length of a dotted IPv4 mask such as 255.255.255.0, or None."""
    if ipv4(text) is None:
        return None
    try:
        return ipaddress.IPv4Network(f"0.0.0.0/{text}").prefixlen
    except ValueError:
        return None


def cidr(text):
    """An "address/prefix" range with no host bits set, or None. Bare addresses, wildcards,
    blanks and anything that could pass for an option are not ranges."""
    if text.count("/") != 1 or text != text.strip() or text.startswith("-"):
        return None
    address, _, prefix = text.partition("/")
    if not prefix.isdigit() or ip_address(address) is None:
        return None
    try:
        return ipaddress.ip_network(text, strict=True)
    except ValueError:
        return None


def interface_name(text):
    """NAME as the tools get it: one pair of enclosing double quotes stripped."""
    if len(text) >= 2 and text.startswith('"') and text.endswith('"'):
        text = text[1:-1]
    return text


def interface_exists(name):
    if not name or len(name) > 15 or "/" in name or name in (".", "..") or any(
            c.isspace() for c in name):
        return False
    try:
        socket.if_nametoindex(name)
    except OSError:
        return False
    return True


def interface_by_index(text):
    if not text.isdigit() or len(text) > 10:
        return None
    try:
        return socket.if_indextoname(int(text))
    except (OSError, OverflowError, ValueError):
        return None


def routes_by_device(name):
    """True for devices without link-layer next hops (TUN and other point-to-point or NOARP
    devices): there a route names the device, not a gateway."""
    try:
        flags = json.loads(ip_output("-j", "link", "show", "dev", name))[0].get("flags", [])
    except (ValueError, IndexError, AttributeError):
        flags = []
    return "NOARP" in flags or "POINTOPOINT" in flags
