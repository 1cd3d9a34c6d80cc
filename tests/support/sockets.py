"""Raw HTTP over a loopback socket, for requests no client library sends."""

import socket


def send_and_read(port: int, data: bytes, timeout: float = 10) -> bytes:
    """Send `data` to the loopback `port` and read until the peer closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(data)
        answer = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return answer
            answer += chunk
