"""Fixtures of the peers' self-tests: a running peer process whose log lines a test can wait for,
a throw-away CA with a server certificate for 127.0.0.1 and ::1 (and make_tls_files for any
names), a running app_server, and helpers for the controller's HTTPS API."""
import datetime
import ipaddress
import json
import os
import pathlib
import queue
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from lab.peers.common import read_json_lines

ROOT = pathlib.Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"


class Peer:
    """A peer started as `python3 -m lab.peers.<name>`; its stdout lines are collected as they come."""

    def __init__(self, name, *args):
        self.name = name
        self.lines = []
        self._new = queue.Queue()
        self.proc = subprocess.Popen([PYTHON, "-m", f"lab.peers.{name}", *args, "--lifetime", "120"],
                                     cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env={**os.environ, "PYTHONPATH": str(ROOT)})
        threading.Thread(target=self._collect, daemon=True).start()
        self._ended = False

    def _collect(self):
        for line in self.proc.stdout:
            self._new.put(line.rstrip("\n"))
        self._new.put(None)

    def _drain(self, timeout):
        try:
            line = self._new.get(timeout=timeout)
        except queue.Empty:
            return False
        if line is None:
            self._ended = True
            return False
        self.lines.append(line)
        return True

    def wait_for(self, pattern, timeout=10, since=0):
        """The first match of pattern in a log line from index since on; fails after timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = since
        while True:
            while index < len(self.lines):
                match = regex.search(self.lines[index])
                if match:
                    return match
                index += 1
            left = deadline - time.monotonic()
            if left <= 0 or (not self._drain(min(left, 0.2)) and self._ended):
                if index >= len(self.lines):
                    pytest.fail(f"{self.name}: no line matching {pattern!r}; log:\n"
                                + "\n".join(self.lines))

    def mark(self):
        """Index for wait_for(since=...): only lines logged after this call are looked at."""
        while self._drain(0.05):
            pass
        return len(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        return self.proc.returncode


def address_of(match):
    text = match.group(1)
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """CA certificate, server certificate and key (SAN 127.0.0.1, ::1), as files."""
    directory = tmp_path_factory.mktemp("pki")
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "lab peers test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                         critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "lab gateway")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    files = {"ca": directory / "ca.pem", "cert": directory / "gateway.pem",
             "key": directory / "gateway.key"}
    files["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    files["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    files["key"].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    return files


def make_tls_files(directory, names=("127.0.0.1", "::1", "controller.lab", "localhost"),
                   common_name="lab controller"):
    """A throw-away CA and a server certificate for names, written to directory as ca.pem,
    server.pem and server.key; returns their paths as {"ca", "cert", "key"}. Addresses become IP
    subject alternative names, anything else DNS ones; the common name matches none of them, so
    a client that falls back to it instead of the alternative names fails."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    # A name of its own: two such CAs never pass for each other in a trust store.
    ca_name = x509.Name([x509.NameAttribute(
        NameOID.COMMON_NAME, f"lab throw-away CA {x509.random_serial_number() % 10**8:08d}")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                         critical=True)
          .sign(ca_key, hashes.SHA256()))
    alternatives = []
    for name in names:
        try:
            alternatives.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            alternatives.append(x509.DNSName(name))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(alternatives), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    files = {"ca": directory / "ca.pem", "cert": directory / "server.pem",
             "key": directory / "server.key"}
    files["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    files["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    files["key"].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    return files


@pytest.fixture(scope="session")
def controller_tls(tmp_path_factory):
    """CA, certificate and key for the controller's API: 127.0.0.1, ::1, controller.lab,
    localhost."""
    return make_tls_files(tmp_path_factory.mktemp("controller-pki"))


def write_script(path, script):
    """Replaces the controller's API script at once, so the controller never reads half of it."""
    path = pathlib.Path(path)
    partial = path.with_name(path.name + ".partial")
    partial.write_text(json.dumps(script), encoding="utf-8")
    os.replace(partial, path)


def api_addresses(peer):
    """The HTTPS API listeners of a running controller, by IP version: {4: (host, port), ...}."""
    addresses = {}
    for line in peer.lines:
        if "service=api " in line:
            host, port = address_of(re.search(r"address=(\S+)", line))
            addresses[6 if ":" in host else 4] = (host, port)
    return addresses


@pytest.fixture
def app_server():
    """A running app_server on loopback (IPv4 and IPv6); .addr[service][family] = (host, port)."""
    peer = Peer("app_server", "--echo", "127.0.0.1:0", "--echo", "[::1]:0", "--http", "127.0.0.1:0",
                "--udp", "127.0.0.1:0", "--udp", "[::1]:0")
    try:
        peer.wait_for(r" ready$")
        peer.addr = {}
        for line in peer.lines:
            match = re.search(r"listening service=(\S+) address=(\S+)", line)
            if match:
                host, port = address_of(re.search(r"address=(\S+)", line))
                peer.addr.setdefault(match.group(1), {})[6 if ":" in host else 4] = (host, port)
        yield peer
    finally:
        peer.stop()


@pytest.fixture
def start_peer():
    """Starts peers for one test and stops every one of them afterwards."""
    started = []

    def start(name, *args):
        peer = Peer(name, *args)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.stop()




def knock_addresses(peer):
    """The knock services a running controller listens on, by IP version: {4: (host, port), ...}."""
    addresses = {}
    for line in peer.lines:
        if "service=knock " in line:
            host, port = address_of(re.search(r"address=(\S+)", line))
            addresses[6 if ":" in host else 4] = (host, port)
    return addresses


UI_TOKEN = "ui-local-token"


@pytest.fixture()
def ui_peer(tmp_path):
    """The lab UI on a free loopback port, accepting the token UI_TOKEN; .addr, .record (path)."""
    record = tmp_path / "ui.jsonl"
    peer = Peer("ui", "--token", UI_TOKEN, "--record", str(record))
    try:
        peer.addr = address_of(peer.wait_for(r"service=ui address=(\S+)"))
        peer.wait_for(r" ready")
        peer.record = record
        yield peer
    finally:
        peer.stop()


def ui_records(peer):
    """The UI's record so far, one dict per post."""
    return read_json_lines(peer.record)


__all__ = ["Peer", "ROOT", "PYTHON", "address_of", "tls_files", "app_server", "start_peer",
           "knock_addresses", "UI_TOKEN", "ui_peer", "ui_records", "make_tls_files",
           "controller_tls", "write_script", "api_addresses"]


def raw_tls(addr, ca, data, timeout=5):
    """Bytes written as they are; (status, body bytes) of the answer."""
    context = ssl.create_default_context(cafile=str(ca))
    with socket.create_connection(addr, timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname="controller.lab") as tls:
            tls.sendall(data)
            answer = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not chunk:
                    break
                answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body
