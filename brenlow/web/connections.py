"""The server's connections: how many it holds at once (a thread each), and those of them still
sending their request. A request must arrive whole (its line and headers, and a form's body,
with a TLS connection's handshake before them) within REQUEST_DEADLINE seconds of the
connection, in at most MAX_REQUEST_BYTES and MAX_BODY_BYTES, however slowly or quickly its bytes
come; a connection that dribbles its request holds a thread for no longer.
When MAX_SENDING connections are still sending, the one sending longest is cut off to make room
for a new one, once it had SENDING_GRACE seconds (a page's request arrives in a few
milliseconds, so a crowd of slow connections cannot keep the pages out); beyond MOST
connections, or with every sender still within its grace, a new connection is closed at once."""
import collections
import http.client
import io
import socket
import threading
import time

REQUEST_DEADLINE = 10.0     # seconds from a connection to the end of its request's headers
MAX_REQUEST_BYTES = 16384   # of a request's line and headers
MAX_BODY_BYTES = 8192       # of a form's body
MAX_SENDING = 64            # connections still sending their request
SENDING_GRACE = 1.0         # seconds a sender is never cut off to make room for another
MOST = 256                  # connections at once, each a thread


class RequestTooLarge(http.client.LineTooLong):
    """A request line and headers of more than MAX_REQUEST_BYTES."""

    def __init__(self):
        super().__init__(f"request line and headers (at most {MAX_REQUEST_BYTES} bytes)")


class RequestReader(io.RawIOBase):
    """A connection's bytes as its request is read from them: each read waits only until the
    request's deadline (TimeoutError after it), and MAX_REQUEST_BYTES are read at most (and the
    length of a body, once its headers allow it)."""

    def __init__(self, connection, deadline):
        super().__init__()
        self.connection, self.deadline, self.taken, self.most = connection, deadline, 0, MAX_REQUEST_BYTES

    def allow(self, count):
        """`count` bytes more may be read: the body the headers announced."""
        self.most = self.taken + count

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no whole request within {REQUEST_DEADLINE:g} s")
        if self.taken >= self.most:
            raise RequestTooLarge()
        self.connection.settimeout(left)
        count = self.connection.recv_into(buffer, min(len(buffer), self.most - self.taken))
        self.taken += count
        return count


class Connections:
    """The connections a server holds, told by the thread that accepts them (`admit`) and by
    those that answer them (`request_read`, `ended`)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._held = 0
        self._sending = collections.OrderedDict()  # connection -> when it was admitted, oldest first

    def admit(self, connection):
        """Whether a new connection is taken (else the caller closes it at once); makes room
        among the senders by cutting off the one sending longest."""
        now = time.monotonic()
        with self._lock:
            if self._held >= MOST:
                return False
            if len(self._sending) >= MAX_SENDING:
                oldest, since = next(iter(self._sending.items()))
                if now - since < SENDING_GRACE:
                    return False
                del self._sending[oldest]
                _cut_off(oldest)
            self._sending[connection] = now
            self._held += 1
            return True

    def request_read(self, connection):
        """The connection's request arrived; False when it was cut off meanwhile (not to be
        answered: its request may be cut short)."""
        with self._lock:
            return self._sending.pop(connection, None) is not None

    def ended(self, connection):
        with self._lock:
            self._sending.pop(connection, None)
            self._held -= 1


def _cut_off(connection):
    """Ends the connection's reads (its thread then closes it): shut down, not closed, as
    another thread is reading from it."""
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already gone
