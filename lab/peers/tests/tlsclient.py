"""A blocking TLS client over memory BIOs, so that a test can send close_notify (its half-close) and
still read the rest of the answer, which ssl.SSLSocket cannot do."""
import socket
import ssl


class TlsClient:
    def __init__(self, address, ca_file, timeout=10):
        context = ssl.create_default_context(cafile=str(ca_file))
        self.sock = socket.create_connection(address, timeout=timeout)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=address[0])
        self.closed_by_peer = False
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    raise ConnectionError("server closed during the handshake")

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if chunk:
            self.incoming.write(chunk)
        else:
            self.incoming.write_eof()
        return bool(chunk)

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def half_close(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def recv_all(self, limit=1 << 26):
        """Everything until the server ends its side; b"" when it closes without a byte."""
        data = b""
        while len(data) <= limit:
            try:
                data += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self._flush()
                try:
                    if not self._fill():
                        return data
                except ConnectionResetError:
                    return data
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return data
        raise AssertionError("more data than expected")

    def close(self):
        self.sock.close()
