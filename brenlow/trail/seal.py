"""The installation's records key: an Ed25519 key, made once, that signs the checkpoints of
every data folder this installation writes (brenlow/trail/checkpoints.py).

The private key, records-key.pem (PKCS#8 PEM, readable by its user only), lies in the pki folder
beside brenlow's OPC UA client certificate, never in a data folder; its public key,
records-public.pem (SubjectPublicKeyInfo PEM), is written into each data folder the key signs
for, so that whoever holds a copy of the folder can check its checkpoints with openssl alone. A
key's fingerprint is the SHA-256 (hex) of its public key's DER:
`openssl pkey -pubin -in records-public.pem -outform DER | sha256sum`."""
import dataclasses
import hashlib
import os
import sys
import tempfile

from brenlow.core.errors import BrenlowError
from brenlow.core.pki import pki_folder

KEY_NAME = "records-key.pem"
PUBLIC_NAME = "records-public.pem"


class SealError(BrenlowError):
    """The records key cannot be made, read or shown in a data folder: one line."""


def _native():
    try:
        import _brenlow_seal
    except ImportError as error:
        raise SealError(f"cannot load the signing helper: {error}") from None
    return _brenlow_seal


def fingerprint(public_pem):
    """The fingerprint of a public key (PEM bytes): SHA-256 hex of its DER."""
    try:
        return hashlib.sha256(_native().public_der(public_pem)).hexdigest()
    except RuntimeError as error:
        raise SealError(str(error)) from None


def verify(public_pem, data, signature):
    """True when `signature` is the key's Ed25519 signature of `data` (bytes)."""
    try:
        return _native().verify(public_pem, data, signature)
    except RuntimeError as error:
        raise SealError(str(error)) from None


@dataclasses.dataclass(frozen=True)
class RecordsKey:
    """The records key, loaded: `path` its private key's file."""
    path: str
    private_pem: bytes = dataclasses.field(repr=False)
    public_pem: bytes
    fingerprint: str

    def sign(self, data):
        """The 64-byte Ed25519 signature of `data` (bytes)."""
        try:
            return _native().sign(self.private_pem, data)
        except RuntimeError as error:
            raise SealError(f"cannot sign with the records key {self.path}: {error}") from None


def _created(path, data, mode):
    """Writes a file that did not exist, whole or not at all (a temporary file linked to its
    name); False when another process made it first."""
    folder = os.path.dirname(path)
    descriptor, partial = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:
            os.fchmod(file.fileno(), mode)
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        try:
            os.link(partial, path)
        except FileExistsError:
            return False
        return True
    finally:
        os.unlink(partial)


def _loaded(path):
    try:
        with open(path, "rb") as file:
            private_pem = file.read()
    except OSError as error:
        raise SealError(f"cannot read the records key {path}: {error.strerror}") from None
    try:
        public_pem = _native().public_pem(private_pem)
    except RuntimeError as error:
        raise SealError(f"the records key {path} is no Ed25519 private key: {error}") from None
    return RecordsKey(path, private_pem, public_pem, fingerprint(public_pem))


def key_path(configured=None):
    """Where the installation's records key (its private key) is kept: in pki_folder(configured)."""
    return os.path.join(pki_folder(configured), KEY_NAME)


def records_key(configured=None, say=None):
    """The installation's records key in pki_folder(configured), made the first time (the key
    readable by its user only); `say` (default: a line on stderr) tells the new key's
    fingerprint. Raises SealError."""
    path = key_path(configured)
    folder = os.path.dirname(path)
    if not os.path.exists(path):
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            private_pem, _ = _native().make_key()
            made = _created(path, private_pem, 0o600)
        except OSError as error:
            raise SealError(f"cannot keep the records key in {folder}: {error.strerror}") from None
        except RuntimeError as error:
            raise SealError(str(error)) from None
        if made:
            key = _loaded(path)
            (say or _on_stderr)(f"brenlow: made its records key {path} (fingerprint {key.fingerprint}); it signs "
                                f"the checkpoints of each data folder, whose records-public.pem is its public key")
            return key
    return _loaded(path)


def _on_stderr(line):
    print(line, file=sys.stderr)


def public_path(data_folder):
    return os.path.join(data_folder, PUBLIC_NAME)


def publish(key, data_folder):
    """Puts the key's public key into the data folder as records-public.pem, or checks that the
    one there is it. Raises SealError when it is another key's (the folder's checkpoints were
    signed with that one) or cannot be read or written."""
    path = public_path(data_folder)
    try:
        if not os.path.exists(path) and _created(path, key.public_pem, 0o644):
            return
        with open(path, "rb") as file:
            there = file.read()
    except OSError as error:
        raise SealError(f"cannot keep the records key's public key {path}: {error.strerror}") from None
    if there == key.public_pem:
        return
    try:
        theirs = fingerprint(there)
    except SealError:
        raise SealError(f"{path} is no public key of a records key: move it away, and brenlow writes its own") \
            from None
    if theirs != key.fingerprint:
        raise SealError(f"{path} is the public key of another records key (fingerprint {theirs}) than {key.path} "
                        f"(fingerprint {key.fingerprint}): the folder's checkpoints are signed with that one; give "
                        f"the pki folder that holds its records-key.pem")
