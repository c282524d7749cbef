"""A TCP proxy in front of an OPC UA server that drops a connection at a chosen message, as a
server that closes the connection itself does. It runs in a process of its own (`start`): the op
holds the interpreter lock while it waits for the server.

Run: python opcua_proxy.py UPSTREAM_PORT SIDE KIND NTH (see DroppingProxy); it prints
"port <port>", then "dropped" when it dropped a connection, and ends when its stdin closes and every connection
has ended.
"""
import socket
import struct
import subprocess
import sys
import threading

# Binary encoding ids of the service messages the proxy tells apart (namespace 0).
READ_RESPONSE = 634
CLOSE_SESSION_REQUEST = 473


def message_kind(chunk):
    """The chunk's message type ("HEL", "OPN", "CLO", ...), or for a service message ("MSG",
    security policy None) the binary encoding id of its request or response."""
    kind = chunk[:3].decode("ascii", "replace")
    if kind != "MSG":
        return kind
    # Header (8 bytes), channel id, token id, sequence number, request id, then the type's
    # NodeId: two-byte form (0x00, id) or four-byte form (0x01, namespace, uint16 id).
    if chunk[24] == 0x00:
        return chunk[25]
    return struct.unpack_from("<H", chunk, 26)[0]


class DroppingProxy:
    """Relays connections to `upstream` (host, port). `drop` is (side, kind, nth): on the nth
    chunk of that kind from the "client" the connection is closed instead of relaying it; on
    the nth from the "server", right after relaying it. `dropped` is set when that happened."""

    def __init__(self, upstream, drop):
        self.upstream = upstream
        self.side, self.kind, self.nth = drop
        self.seen = 0
        self.dropped = threading.Event()
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.pumps = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:  # closed
                return
            server = socket.create_connection(self.upstream)
            for source, target, side in ((client, server, "client"), (server, client, "server")):
                pump = threading.Thread(target=self.pump, args=(source, target, side, (client, server)),
                                        daemon=True)
                pump.start()
                self.pumps.append(pump)

    def pump(self, source, target, side, pair):
        pending = b""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                return self.close(pair)
            pending += data
            while len(pending) >= 8 and len(pending) >= struct.unpack_from("<I", pending, 4)[0]:
                size = struct.unpack_from("<I", pending, 4)[0]
                chunk, pending = pending[:size], pending[size:]
                drop = side == self.side and message_kind(chunk) == self.kind and self.count()
                if drop and side == "client":
                    return self.close(pair, dropped=True)
                try:
                    target.sendall(chunk)
                except OSError:
                    return self.close(pair)
                if drop:
                    return self.close(pair, dropped=True)

    def count(self):
        """True for the nth matching chunk."""
        with self.lock:
            self.seen += 1
            return self.seen == self.nth

    def close(self, pair, dropped=False):
        for sock in pair:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if dropped and not self.dropped.is_set():
            self.dropped.set()
            print("dropped", flush=True)


def start(upstream_port, drop):
    """The proxy in a child process, to 127.0.0.1:upstream_port; returns it (text pipes) and its
    port. Closing its stdin ends it; its output then says whether it dropped a connection."""
    side, kind, nth = drop
    proxy = subprocess.Popen([sys.executable, __file__, str(upstream_port), side, str(kind), str(nth)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proxy, int(proxy.stdout.readline().split()[1])


def main():
    upstream_port, side, kind, nth = sys.argv[1:]
    proxy = DroppingProxy(("127.0.0.1", int(upstream_port)), (side, int(kind) if kind.isdigit() else kind, int(nth)))
    print("port", proxy.port, flush=True)
    sys.stdin.read()
    # The last chunks a client sent before it closed may still be on their way through.
    proxy.listener.close()
    for pump in list(proxy.pumps):
        pump.join(timeout=30)


if __name__ == "__main__":
    main()
