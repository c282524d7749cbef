"""What brenlow reads of an X.509 certificate (DER or PEM): its thumbprint, its validity and the
application URI it names, a few steps through the DER structure; and whether a private key belongs
to it, which OpenSSL (Python's ssl) decides."""
import base64
import binascii
import contextlib
import dataclasses
import datetime
import hashlib
import os
import re
import ssl

_PEM = re.compile(rb"-----BEGIN CERTIFICATE-----(.+?)-----END CERTIFICATE-----", re.S)
_SUBJECT_ALT_NAME = bytes.fromhex("551d11")  # OID 2.5.29.17
_URI_TAG = 0x86                              # GeneralName uniformResourceIdentifier [6]
# The PEM labels a DER private key is tried under: PKCS#8, then the RSA and EC forms of OpenSSL.
_KEY_LABELS = ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY")
# What OpenSSL says of a key that is not the certificate's: its values, or its type, differ.
_MISMATCH = ("KEY_VALUES_MISMATCH", "NO_CERTIFICATE_ASSIGNED")


class CertificateError(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class Certificate:
    der: bytes
    not_before: datetime.datetime
    not_after: datetime.datetime
    uri: str | None

    @property
    def thumbprint(self):
        """The SHA-1 of the DER bytes in hex, as OPC UA tools show it."""
        return hashlib.sha1(self.der).hexdigest().upper()

    def validity_problem(self, now=None):
        """Why the certificate is not valid at `now` (default: now), or None."""
        now = now or datetime.datetime.now(datetime.timezone.utc)
        if now < self.not_before:
            return f"is not valid before {self.not_before:%Y-%m-%d %H:%M} UTC"
        if now > self.not_after:
            return f"expired on {self.not_after:%Y-%m-%d %H:%M} UTC"
        return None


def _element(data, at):
    """(tag, start of content, end of content) of the DER element at `at`."""
    if at + 2 > len(data):
        raise CertificateError("truncated")
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or at + count > len(data):
            raise CertificateError("bad length")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise CertificateError("truncated")
    return tag, at, at + length


def _children(data, start, end):
    at = start
    while at < end:
        tag, content, after = _element(data, at)
        yield tag, content, after
        at = after


def _time(tag, text):
    text = text.decode("ascii")
    if tag == 0x17:  # UTCTime, YYMMDDHHMMSSZ
        year = int(text[:2])
        text = str(1900 + year if year >= 50 else 2000 + year) + text[2:]
    elif tag != 0x18:  # GeneralizedTime, YYYYMMDDHHMMSSZ
        raise CertificateError("bad time")
    return datetime.datetime.strptime(text[:14], "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)


def _uri(data, start, end):
    """The first URI of the subject alternative name among the extensions (the content of
    [3] EXPLICIT, from `start` to `end`)."""
    _, list_start, list_end = _element(data, start)
    for _, ext_start, ext_end in _children(data, list_start, list_end):
        parts = list(_children(data, ext_start, ext_end))
        if data[parts[0][1]:parts[0][2]] != _SUBJECT_ALT_NAME:
            continue
        _, value_start, value_end = parts[-1]           # OCTET STRING holding GeneralNames
        _, names_start, names_end = _element(data, value_start)
        for tag, name_start, name_end in _children(data, names_start, names_end):
            if tag == _URI_TAG:
                return data[name_start:name_end].decode("ascii", "replace")
    return None


def der_of(data):
    """The DER bytes of a certificate given as DER or PEM."""
    match = _PEM.search(data)
    if match is None:
        return data
    try:
        return base64.b64decode(match.group(1))
    except binascii.Error:
        raise CertificateError("bad PEM") from None


def parse(data):
    """A Certificate from DER or PEM bytes; CertificateError when they are not one."""
    der = der_of(data)
    try:
        _, start, end = _element(der, 0)
        _, tbs_start, tbs_end = _element(der, start)
        fields = list(_children(der, tbs_start, tbs_end))
        if fields and fields[0][0] == 0xA0:  # [0] version
            fields = fields[1:]
        _, validity_start, validity_end = fields[3]
        (before_tag, b0, b1), (after_tag, a0, a1) = _children(der, validity_start, validity_end)
        uri = next((_uri(der, s, e) for tag, s, e in fields if tag == 0xA3), None)
        return Certificate(der[:end], _time(before_tag, der[b0:b1]), _time(after_tag, der[a0:a1]), uri)
    except (CertificateError, ValueError, IndexError, StopIteration):
        raise CertificateError("not an X.509 certificate") from None


def read(path):
    """The certificate in the file at `path`; OSError or CertificateError."""
    with open(path, "rb") as file:
        return parse(file.read())


@contextlib.contextmanager
def _in_memory(data):
    """A path to `data` that is no file on a disk (a key never lands in a temporary file)."""
    descriptor = os.memfd_create("brenlow-pem", os.MFD_CLOEXEC)
    try:
        os.write(descriptor, data)
        yield f"/proc/self/fd/{descriptor}"
    finally:
        os.close(descriptor)


def _no_passphrase():
    raise ValueError("the key is protected by a passphrase")


def key_mismatch(certificate_path, key_path):
    """Whether the private key at `key_path` (DER or PEM) belongs to another certificate than the
    one at `certificate_path`. False also when either cannot be read as such: the op then says
    what is wrong with the file."""
    try:
        with open(certificate_path, "rb") as file:
            certificate = ssl.DER_cert_to_PEM_cert(der_of(file.read())).encode()
        with open(key_path, "rb") as file:
            key = file.read()
    except (OSError, CertificateError, ValueError):
        return False
    forms = [key] if b"-----BEGIN" in key else \
        [f"-----BEGIN {label}-----\n".encode() + base64.encodebytes(key) + f"-----END {label}-----\n".encode()
         for label in _KEY_LABELS]
    with _in_memory(certificate) as certificate_file:
        for form in forms:
            with _in_memory(form) as key_file:
                try:
                    ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_cert_chain(certificate_file, key_file, _no_passphrase)
                    return False
                except ssl.SSLError as error:
                    if error.reason in _MISMATCH:
                        return True
                except ValueError:
                    return False
    return False
