"""HAProxy, an independent PROXY protocol reader, parses the headers our formatter writes
(tests/tools/wire_tool) and logs the source and destination it took from them. Loopback only."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import BUILD, require_e2e_or_skip

WIRE_TOOL = BUILD / "tests" / "tools" / "wire_tool"
HAPROXY = shutil.which("haproxy")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def haproxy(tmp_path):
    if HAPROXY is None:
        require_e2e_or_skip("haproxy is not installed (Debian package haproxy)")
    if not WIRE_TOOL.exists():
        pytest.fail(f"build the tests first; missing {WIRE_TOOL}")
    port = free_port()
    config = tmp_path / "haproxy.cfg"
    config.write_text(f"""global
  log stdout format raw local0
defaults
  mode tcp
  log global
  timeout connect 1s
  timeout client 2s
  timeout server 2s
frontend fe
  bind 127.0.0.1:{port} accept-proxy
  log-format "src=%ci:%cp dst=%fi:%fp"
  default_backend be
backend be
  server s1 127.0.0.1:{free_port()}
""")
    proc = subprocess.Popen([HAPROXY, "-db", "-f", str(config)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    yield proc, port
    proc.terminate()
    proc.wait(timeout=5)


def read_log_line(proc, timeout=5):
    """The next 'src=' line HAProxy writes, within timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line.startswith("src="):
            return line.strip()
    return ""


@pytest.mark.parametrize("family,src,sport,dst,dport,expected", [
    ("17", "192.0.2.20", "50000", "203.0.113.7", "443",
     "src=192.0.2.20:50000 dst=203.0.113.7:443"),
    ("33", "192.0.2.20", "50000", "2001:db8::1", "80",
     "src=::ffff:192.0.2.20:50000 dst=2001:db8::1:80"),
    ("33", "2001:db8::9", "1234", "2001:db8::1", "8443",
     "src=2001:db8::9:1234 dst=2001:db8::1:8443"),
])
def test_haproxy_reads_our_header(haproxy, family, src, sport, dst, dport, expected):
    proc, port = haproxy
    tlvs = [f"{0xA3}:{b'app'.hex()}", f"{0xA4}:{b'user'.hex()}", f"{0xA2}:0002", f"{0xA1}:0001",
            f"{0xA5}:{b'alice'.hex()}", f"{0xA7}:{b'dev'.hex()}", f"{0xA6}:3031"]
    done = subprocess.run([str(WIRE_TOOL), "header", family, src, sport, dst, dport, *tlvs],
                          capture_output=True, text=True, timeout=10, check=True)
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(bytes.fromhex(done.stdout.strip()))
    assert read_log_line(proc) == expected
