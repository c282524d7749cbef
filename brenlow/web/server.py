"""`brenlow serve --out DIR [--host 127.0.0.1] [--port 8080] [--require-login] [--tls-cert FILE
--tls-key FILE]`: the standard library's threading HTTP server (no dependency to install or
keep up; the pages need a few small JSON answers and files, which it serves well for a lab's
handful of viewers), a thread a connection, their count and the time a request may take to
arrive bounded (brenlow.web.connections), HTTPS through the standard library's ssl
(brenlow.web.tls). It reads with GET and HEAD; the few things a logged-in user does (log in and
out, a note) are POSTs of a small form (brenlow.web.actions). No answer carries a traceback: a
failure is 500 with one line, and the error is logged to stderr."""
import http.server
import io
import os
import signal
import socket
import socketserver
import sys
import threading
import time

from brenlow.core.errors import UsageError
from brenlow.web import arenas, assets, connections, tls
from brenlow.web.actions import Actions
from brenlow.web.gate import Gate, Request
from brenlow.web.history import History
from brenlow.web.live import LiveData
from brenlow.web.logins import Logins
from brenlow.web.routes import Routes, text

DEFAULT_HOST, DEFAULT_PORT = "127.0.0.1", 8080
LOOPBACK = ("127.0.0.1", "::1", "localhost")
ANSWER_TIMEOUT = 30  # seconds an answer may take to be sent (to a client that reads it slowly)
SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                               "base-uri 'none'; form-action 'none'",
}


def parse_port(value):
    """The --port value as a number 0-65535 (0: any free port)."""
    try:
        port = int(value)
    except (TypeError, ValueError):
        port = -1
    if not 0 <= port <= 65535 or not str(value).strip().isdigit():
        raise UsageError(f"bad --port {value!r}: a number from 0 to 65535 (0: any free port)")
    return port


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "brenlow"
    sys_version = ""
    command, requestline = None, ""  # until a request line is read

    def setup(self):
        self.admitted = self.request  # the connection as the server holds it (brenlow.web.connections)
        deadline = time.monotonic() + connections.REQUEST_DEADLINE
        self.handshake_failed = False
        if self.server.tls is not None:
            try:
                self.request = tls.secured(self.server.tls, self.request, deadline)
            except OSError:  # a client that is no TLS client, or too slow a handshake
                self.handshake_failed = True
        super().setup()
        self.rfile.close()
        self.reader = connections.RequestReader(self.connection, deadline)
        self.rfile = io.BufferedReader(self.reader)

    def finish(self):
        try:
            super().finish()
        finally:
            if self.request is not self.admitted:
                self.request.close()  # the TLS side; the server closes the connection itself

    def parse_request(self):
        if not super().parse_request():
            return False
        if not self.server.connections.request_read(self.admitted):
            self.close_connection = True  # cut off to make room while it was still sending
            return False
        return True

    def do_GET(self):
        self._answer(head=False)

    def do_HEAD(self):
        self._answer(head=True)

    def do_POST(self):
        self._answer(head=False)

    def __getattr__(self, name):
        # Any other method (PUT, DELETE, a made-up one): 405, the address's methods named.
        if name.startswith("do_"):
            return self.do_GET
        raise AttributeError(name)

    def _body(self):
        """The body of a POST, at most MAX_BODY_BYTES, read by the request's deadline; else the
        answer refusing it."""
        if self.command != "POST":
            return b"", None
        length = self.headers.get("Content-Length", "")
        if self.headers.get("Transfer-Encoding") or not length:
            return None, text(411, "a form is sent with its Content-Length")
        if not length.isdigit() or int(length) > connections.MAX_BODY_BYTES:
            return None, text(413, f"a form of at most {connections.MAX_BODY_BYTES} bytes")
        self.reader.allow(int(length))
        body = self.rfile.read(int(length))
        if len(body) < int(length):
            raise ConnectionError("the client ended its form early")
        return body, None

    def _host_refused(self):
        """A server on this machine only answers requests naming this machine in their Host
        header, so that a web page elsewhere cannot read it through a DNS name that points here
        (DNS rebinding). A request without one (HTTP/1.0) is taken."""
        host = self.headers.get("Host")
        if host is None or not self.server.loopback:
            return False
        name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        return name.strip("[]").lower() not in LOOPBACK

    def _answer(self, head):
        try:
            if self._host_refused():
                answer = text(400, "this server answers only requests addressed to this machine "
                                   "(127.0.0.1, localhost)")
            else:
                body, answer = self._body()
                if answer is None:
                    request = Request(self.command, self.path, self.client_address[0], self.headers, body)
                    answer = self.server.gate.answer(request)
                else:
                    self.close_connection = True  # its body unread
        except (ConnectionError, TimeoutError):
            raise
        except Exception as error:  # noqa: BLE001  (one line to the client, the error to stderr)
            print(f"brenlow serve: error answering {self.command} {self.path[:200]!r}: "
                  f"{type(error).__name__}: {error}", file=sys.stderr, flush=True)
            answer = text(500, "internal error: the server could not answer this request (see its log)")
        self._send(answer, head)

    def _send(self, answer, head):
        deadline = time.monotonic() + ANSWER_TIMEOUT
        self.connection.settimeout(ANSWER_TIMEOUT)
        self.send_response(answer.status)
        headers = {"Content-Type": answer.content_type, "Content-Length": str(len(answer.body)),
                   **SECURITY_HEADERS, **answer.headers}
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.connection.settimeout(max(0.001, deadline - time.monotonic()))
            self.wfile.write(answer.body)

    def send_error(self, code, message=None, explain=None):
        # The server's own refusals (a malformed request line, too long a header): one line.
        try:
            self.close_connection = True
            if not str(getattr(self, "request_version", "")).startswith("HTTP/1."):
                self.request_version = "HTTP/1.0"  # a status line and headers, whatever was asked
            self._send(text(code, f"{code} {message or self.responses.get(code, ('error',))[0]}"),
                       head=self.command == "HEAD")
        except OSError:
            pass

    def log_message(self, format, *args):
        pass  # answers are not logged (pages poll every second); failures are, in _answer

    def handle(self):
        if self.handshake_failed:
            return
        try:
            super().handle()
        except connections.RequestTooLarge:  # in the request line (in the headers: parse_request's 431)
            self.send_error(414, "request line too long")
        except (ConnectionError, socket.timeout):
            pass  # a client that went away


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, gate, tls_context=None):
        self.gate, self.routes, self.tls = gate, gate.routes, tls_context
        self.connections = connections.Connections()
        self.loopback = address[0] in LOOPBACK
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)

    def server_bind(self):
        # As HTTPServer's, without its name lookup of the address (which can wait on DNS).
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        if not self.connections.admit(request):
            self.shutdown_request(request)  # closed at once: no thread for it
            return
        try:
            super().process_request(request, client_address)
        except Exception:
            self.connections.ended(request)  # no thread started
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.connections.ended(request)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        print(f"brenlow serve: error with a client: {type(error).__name__}: {error}", file=sys.stderr, flush=True)


def make_server(folder, host=DEFAULT_HOST, port=DEFAULT_PORT, require_login=False, tls_files=None,
                clock=time.monotonic):
    """The server of `folder`, listening (not yet serving). A folder not made yet is served as a
    folder without runs until a logger makes it. `tls_files`: (certificate, key) to serve HTTPS;
    `clock`: what times sessions and locked logins (tests move it)."""
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise UsageError(f"bad --out {folder!r}: not a folder (give the folder brenlow log writes to)")
    if os.path.isdir(folder) and not os.access(folder, os.R_OK | os.X_OK):
        raise UsageError(f"bad --out {folder!r}: cannot read the folder")
    from brenlow.core.host import load_ops
    from brenlow.present.summary import summarize

    def summary_of(series):
        return summarize(load_ops(opcua=False), series)
    tls_context = tls.server_context(*tls_files) if tls_files else None
    history = History(folder)
    routes = Routes(LiveData(folder), history, assets.load(), summary_of)
    logins = Logins(folder, clock)
    gate = Gate(routes, Actions(folder, logins, history, secure=tls_context is not None), logins, require_login)
    try:
        return Server((host, port), gate, tls_context)
    except (OSError, OverflowError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise UsageError(f"cannot listen on {host} port {port}: {reason}") from None


def tls_files(certificate, key):
    """(certificate, key) of --tls-cert and --tls-key, given both or neither (None)."""
    if (certificate is None) != (key is None):
        raise UsageError("--tls-cert FILE and --tls-key FILE go together: the certificate and its private key")
    return (certificate, key) if certificate else None


def run_serve(folder, host=DEFAULT_HOST, port=DEFAULT_PORT, require_login=False, tls_pair=None):
    server = make_server(folder, host, port, require_login, tls_pair)
    arenas.limit_arenas()
    bound_host, bound_port = server.server_address[:2]
    if host not in LOOPBACK:
        reach = "reach the login page" if require_login else "read the page"
        print(f"brenlow serve: warning: listening on {host}: anyone on the network who can reach this "
              f"machine can {reach}", file=sys.stderr, flush=True)
        if tls_pair is None:
            print(f"brenlow serve: warning: logins to {host} over plain HTTP: passwords and session cookies cross the "
                  f"network readable by anyone on the way; give --tls-cert and --tls-key", file=sys.stderr, flush=True)
    shown = f"[{bound_host}]" if ":" in bound_host else bound_host
    scheme = "https" if tls_pair else "http"
    print(f"brenlow serve: the lab of {os.path.abspath(folder)} at {scheme}://{shown}:{bound_port}/ "
          f"(Ctrl-C stops)", flush=True)
    if not os.path.isdir(folder):
        print(f"brenlow serve: {os.path.abspath(folder)} does not exist yet: waiting for brenlow log to make it "
              f"(the page shows no runs until then)", flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()
    previous = signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.server_close()
    return 0
