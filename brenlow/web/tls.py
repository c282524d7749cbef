"""HTTPS for serve (--tls-cert FILE --tls-key FILE), through the standard library's ssl: TLS 1.2
at least. A connection's handshake is made by the thread that answers it, within the deadline of
its request (brenlow.web.connections), never by the thread that accepts connections: a client
that opens a connection and says nothing holds no more than a plain one does."""
import ssl
import time

from brenlow.core.errors import UsageError


def _no_passphrase():
    raise UsageError("the key of --tls-key is encrypted: give one without a passphrase, readable by serve's user only")


def server_context(certificate, key):
    """The TLS context of a server with this certificate (chain) and private key, PEM files."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(certificate, key, password=_no_passphrase)
    except OSError as error:
        if isinstance(error, ssl.SSLError):
            raise UsageError(f"--tls-cert {certificate} and --tls-key {key} are not a PEM certificate and its private "
                             f"key: {error.reason or error}") from None
        raise UsageError(f"cannot read --tls-cert {certificate} or --tls-key {key}: {error.strerror}") from None
    return context


def secured(context, connection, deadline):
    """The TLS side of an accepted connection, its handshake done by `deadline` (on
    time.monotonic). The connection itself stays open beside it, so that the server can still
    shut it down (brenlow.web.connections) and close it."""
    secure = context.wrap_socket(connection.dup(), server_side=True, do_handshake_on_connect=False)
    try:
        secure.settimeout(max(0.001, deadline - time.monotonic()))
        secure.do_handshake()
    except BaseException:
        secure.close()
        raise
    return secure
