"""app_server: echo keeps the client's half-close, HTTP serves the page and exact byte streams and
refuses what it does not serve, UDP echoes on both families."""
import hashlib
import socket

import pytest


def recv_all(sock, limit=1 << 26):
    data = b""
    while len(data) <= limit:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    raise AssertionError("more data than expected")


@pytest.mark.parametrize("family", [4, 6])
def test_app_server_echo_answers_after_half_close(app_server, family):
    payload = bytes(range(256)) * 1024
    with socket.create_connection(app_server.addr["tcp-echo"][family], timeout=10) as sock:
        sock.sendall(payload)
        sock.shutdown(socket.SHUT_WR)
        assert recv_all(sock) == payload
    app_server.wait_for(rf"echo-done .* bytes={len(payload)}")


def http_get(address, target, version="HTTP/1.1"):
    with socket.create_connection(address, timeout=10) as sock:
        sock.sendall(f"GET {target} {version}\r\nHost: lab\r\n\r\n".encode())
        answer = recv_all(sock)
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


@pytest.mark.parametrize("n", [0, 1, 65536, 3_000_001])
def test_app_server_bytes_have_known_digest(app_server, n):
    head, body = http_get(app_server.addr["http"][4], f"/bytes?n={n}")
    assert head[0] == "HTTP/1.1 200 OK"
    assert f"Content-Length: {n}" in head
    # Byte i of the stream is i mod 256, built here independently of the server.
    expected = hashlib.sha256(bytes(i % 256 for i in range(n))).hexdigest()
    assert hashlib.sha256(body).hexdigest() == expected
    app_server.wait_for(rf"path=/bytes status=200 bytes={n} sha256={expected}")


def test_app_server_page_on_http_1_0(app_server):
    head, body = http_get(app_server.addr["http"][4], "/", "HTTP/1.0")
    assert head[0] == "HTTP/1.0 200 OK"
    assert b"lab application" in body


@pytest.mark.parametrize("request_bytes, status, reason", [
    (b"POST / HTTP/1.1\r\n\r\n", 405, "method not allowed"),
    (b"GET /bytes?n=-5 HTTP/1.1\r\n\r\n", 400, "bad n"),
    (b"GET /bytes?n=99999999999 HTTP/1.1\r\n\r\n", 400, "bad n"),
    (b"HELLO\r\n\r\n", 400, "bad request line"),
    (b"GET /nothing HTTP/1.1\r\n\r\n", 404, None),
])
def test_app_server_refuses_what_it_does_not_serve(app_server, request_bytes, status, reason):
    with socket.create_connection(app_server.addr["http"][4], timeout=10) as sock:
        sock.sendall(request_bytes)
        answer = recv_all(sock)
    assert answer.split(b"\r\n")[0].split(b" ")[1] == str(status).encode()
    if reason:
        app_server.wait_for(f"http-rejected .*reason={reason}")


@pytest.mark.parametrize("family", [4, 6])
def test_app_server_udp_echo(app_server, family):
    with socket.socket(socket.AF_INET6 if family == 6 else socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(5)
        for size in (1, 1400, 4500):
            payload = bytes([size % 251]) * size
            sock.sendto(payload, app_server.addr["udp-echo"][family])
            assert sock.recvfrom(65536)[0] == payload
