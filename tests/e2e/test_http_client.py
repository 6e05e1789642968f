"""The engine's HTTPS helpers (run by http_tool) where the test owns name resolution: a network
namespace whose resolv.conf and hosts files (bind-mounted by `ip netns exec`) are the test's.
A resolver that never answers must not hold a call past its connection time-out, and a name
from the hosts file is connected to by address while the certificate is checked against the
name and the name is sent as SNI."""
import json
import pathlib
import re
import select
import shutil
import subprocess
import sys
import time

import pytest

from conftest import BUILD
from netns import Netns

HTTP_TOOL = BUILD / "tests" / "tools" / "http_tool"
NAME = "controller.example"
# The helpers' connection time-out, which covers the name lookup too.
CONNECT_TIMEOUT = 5.0
ERROR_LINE = re.compile(r"\[ERROR\]")

# A DNS server that reads queries and never answers; prints "ready", and the number of
# queries it read when its standard input closes (or after 60 s at most).
SILENT_DNS = r"""
import select, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
seen = 0
until = time.monotonic() + 60
while time.monotonic() < until:
    ready, _, _ = select.select([s, sys.stdin], [], [], 0.5)
    if sys.stdin in ready:
        break
    if s in ready:
        s.recvfrom(2048)
        seen += 1
print("queries", seen, flush=True)
"""

# An HTTPS server that answers every request with {"ok":true} and prints, per connection, the
# SNI name and the Host header it got as a JSON line; prints its port first. Ends when its
# standard input closes (or after 60 s at most).
HTTPS_SERVER = r"""
import json, select, socket, ssl, sys, time
cert, key = sys.argv[1], sys.argv[2]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
names = []
context.sni_callback = lambda sock, name, ctx: names.append(name)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print("port", listener.getsockname()[1], flush=True)
until = time.monotonic() + 60
while time.monotonic() < until:
    ready, _, _ = select.select([listener, sys.stdin], [], [], 0.5)
    if sys.stdin in ready:
        break
    if listener not in ready:
        continue
    raw, _ = listener.accept()
    raw.settimeout(5)
    names.clear()
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as err:
        print(json.dumps({"sni": names[0] if names else None, "error": str(err)}), flush=True)
        raw.close()
        continue
    request = b""
    try:
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        host = None
        for line in request.split(b"\r\n")[1:]:
            if line.lower().startswith(b"host:"):
                host = line[5:].strip().decode()
        body = b'{"ok":true}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        print(json.dumps({"sni": names[0] if names else None, "host": host}), flush=True)
    except (ssl.SSLError, OSError) as err:
        print(json.dumps({"sni": names[0] if names else None, "error": str(err)}), flush=True)
    finally:
        conn.close()
"""


@pytest.fixture
def tool():
    if not HTTP_TOOL.exists():
        pytest.fail(f"build the project first; missing {HTTP_TOOL}")
    return HTTP_TOOL


@pytest.fixture
def netns_files():
    """A namespace plus its own /etc files, removed afterwards."""
    with Netns("mhttp") as ns:
        etc = pathlib.Path("/etc/netns") / ns.name
        etc.mkdir(parents=True)
        try:
            yield ns, etc
        finally:
            shutil.rmtree(etc, ignore_errors=True)


def read_line(process, timeout=10):
    """The next line the process prints, or "" when none comes within timeout seconds."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline() if ready else ""


def finish(process):
    """Closes the helper's standard input, which ends it, and returns the rest it printed."""
    process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return process.stdout.read()


def run_tool(ns, tool, url, registry, *extra):
    start = time.monotonic()
    done = subprocess.run(ns.cmd([str(tool), "get", url, "--registry", str(registry), *extra]),
                          capture_output=True, text=True, timeout=60)
    return done, time.monotonic() - start


def test_stalled_resolver_ends_within_the_connection_timeout(tool, netns_files, tmp_path):
    ns, etc = netns_files
    # The namespace's resolver asks only the silent server, and waits long for it.
    (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:20 attempts:1\n")
    (etc / "hosts").write_text("127.0.0.1 localhost\n")
    dns = ns.popen([sys.executable, "-c", SILENT_DNS], stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, text=True)
    try:
        assert read_line(dns).strip() == "ready"
        url = f"https://{NAME}:8443/sag/agent/sdpconf/"
        done, took = run_tool(ns, tool, url, tmp_path / "registry")
    finally:
        out = finish(dns)
    assert done.returncode == 1, done.stderr
    assert done.stdout == ""
    assert took < CONNECT_TIMEOUT + 1.5, f"took {took:.1f} s\n{done.stderr}"
    assert took > CONNECT_TIMEOUT - 0.5, f"took {took:.1f} s\n{done.stderr}"
    errors = [line for line in done.stderr.splitlines() if ERROR_LINE.search(line)]
    assert len(errors) == 1, done.stderr
    assert f"GET {url}: " in errors[0] and NAME in errors[0].split(url, 1)[1], errors[0]
    # The stall was the resolver's: the silent server was asked.
    queries = int(out.split()[-1])
    assert queries >= 1, out


def make_pki(directory):
    def run(command):
        subprocess.run(command, shell=True, check=True, cwd=directory, capture_output=True)
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=e2e-ca "
        "-keyout ca.key -out ca.pem")
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr")
    run(f"printf 'subjectAltName=DNS:{NAME}\\n' > server.ext")
    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


@pytest.mark.parametrize("host,accepted", [
    (NAME, True),               # the certificate's name, reached through the hosts file
    ("other.example", False),   # same address, a name the certificate does not hold
])
def test_name_from_the_resolver_is_verified_and_sent_as_sni(tool, netns_files, tmp_path, host,
                                                            accepted):
    ns, etc = netns_files
    (etc / "hosts").write_text(f"127.0.0.1 localhost {NAME} other.example\n")
    (etc / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    ca, cert, key = make_pki(tmp_path)
    server = ns.popen([sys.executable, "-c", HTTPS_SERVER, str(cert), str(key)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = read_line(server).split()
        assert first and first[0] == "port", first
        url = f"https://{host}:{first[1]}/sag/agent/sdpconf/"
        done, took = run_tool(ns, tool, url, tmp_path / "registry", "--ca-file", str(ca))
        seen = json.loads(read_line(server) or "{}")
    finally:
        finish(server)
    assert seen["sni"] == host, seen
    if accepted:
        assert done.returncode == 0, done.stderr
        assert done.stdout == '{"ok":true}'
        assert seen["host"] == f"{host}:{first[1]}", seen
        assert not [line for line in done.stderr.splitlines() if ERROR_LINE.search(line)]
    else:
        assert done.returncode == 1
        assert seen.get("host") is None, seen  # no request reached the server
        errors = [line for line in done.stderr.splitlines() if ERROR_LINE.search(line)]
        assert len(errors) == 1 and f"GET {url}: TLS" in errors[0], done.stderr
    assert took < 5, f"took {took:.1f} s"
