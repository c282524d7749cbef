"""Test-only TCP servers on the OPC UA port that are not OPC UA servers: one that accepts
connections and never answers, one that answers a client's Hello with an Error message.

They serve from a thread of the test's own process, so a client call that kept the interpreter
lock while it waits would keep them from answering."""
import socket
import struct
import threading

BAD_TCP_ENDPOINT_URL_INVALID = 0x80830000


def error_message(status, reason):
    """An OPC UA TCP Error message (ERR, final chunk): status code and reason text."""
    text = reason.encode()
    return b"ERRF" + struct.pack("<IIi", 16 + len(text), status, len(text)) + text


class FakeServer:
    """Listens on a free loopback port; with `answer`, reads each client's Hello and sends it
    `answer`. Connections stay open until the server is closed (use it as a context manager)."""

    def __init__(self, answer=None):
        self._answer = answer
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.endpoint = f"opc.tcp://127.0.0.1:{self.port}/Fake"
        self._connections = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:  # the listener was shut down
                return
            self._connections.append(connection)
            if self._answer is not None:
                self._reply(connection)

    def _reply(self, connection):
        try:
            header = connection.recv(8, socket.MSG_WAITALL)
            (size,) = struct.unpack("<I", header[4:8])
            connection.recv(size - 8, socket.MSG_WAITALL)
            connection.sendall(self._answer)
        except (OSError, struct.error):
            pass

    def close(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join()
        for connection in self._connections:
            connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def silent_server():
    return FakeServer()


def refusing_server(reason="no such endpoint"):
    return FakeServer(error_message(BAD_TCP_ENDPOINT_URL_INVALID, reason))
