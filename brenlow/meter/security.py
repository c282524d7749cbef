"""A meter behind OPC UA security: the op's security keys from a meter's settings, brenlow's own
client certificate (made once, in the pki folder: never needed by a plain meter, and kept out of
a service's data folder), the trusted server certificates and the user's password.

The password is read from its file by this process and kept in memory only: the meters' workers
are forks of it and inherit it; it never goes into an argument list, the environment, a log line
or a stored setting."""
import os
import socket
import sys

from brenlow.core.errors import UsageError
from brenlow.core.pki import inside, pki_folder
from brenlow.meter import certificates
from brenlow.trail import passwords

DEFAULT_POLICY = "Basic256Sha256"
CERTIFICATE_NAME = "client-certificate.der"
KEY_NAME = "client-key.pem"
CERTIFICATE_DAYS = 3650
_identities = {}  # pki folder -> (certificate, key) of brenlow's own certificate, found or made once


def secured(meter):
    """True when the meter is read with any security setting (a mode, a login)."""
    return meter.security_mode != "None" or meter.user is not None


def _files_in(folder):
    return os.path.join(folder, CERTIFICATE_NAME), os.path.join(folder, KEY_NAME)


def _cannot_keep(folder, error):
    return UsageError(f"cannot keep brenlow's client certificate in {folder}: {error.strerror}")


def _keep(folder, der, key_pem):
    """Writes the certificate and its key into the folder (made if need be), the key readable by
    its user only."""
    certificate, key = _files_in(folder)
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        descriptor = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(key_pem)
        with open(certificate, "wb") as file:
            file.write(der)
    except OSError as error:
        raise _cannot_keep(folder, error) from None
    return certificate, key


def _moved_out_of(data_folder, folder, say):
    """The certificate that a service whose home is its data folder kept there by default, moved
    into the folder now configured (the servers trust its thumbprint: a new one would be
    refused); None when there is none."""
    old = pki_folder()
    if old == folder or not inside(old, data_folder) or not all(map(os.path.exists, _files_in(old))):
        return None
    try:
        thumbprint = certificates.read(_files_in(old)[0]).thumbprint
        contents = []
        for path in _files_in(old):
            with open(path, "rb") as file:
                contents.append(file.read())
    except (OSError, certificates.CertificateError):
        return None
    moved = _keep(folder, *contents)
    try:
        for path in _files_in(old):
            os.remove(path)
        left = ""
    except OSError as error:
        left = f"; remove it from {old} ({error.strerror})"
    say(f"brenlow: moved its client certificate (thumbprint {thumbprint}, the one the servers trust) and its key "
        f"out of the data folder, from {old} to {folder}{left}")
    return moved


def own_identity(say=print, configured=None, data_folder=None):
    """(certificate, key) paths of brenlow's own client certificate in pki_folder(configured),
    found or made once a process (the key readable by its user only); `say` tells its thumbprint
    when it is made, for the server's administrator. One that a service whose home is its data
    folder kept there by default is used with a warning, and moved out into a folder once one is
    configured."""
    folder = pki_folder(configured)
    if folder not in _identities:
        _identities[folder] = _found(folder, configured, data_folder, say) or _made(folder, say)
    return _identities[folder]


def _found(folder, configured, data_folder, say):
    files = _files_in(folder)
    if all(map(os.path.exists, files)):
        if not configured and data_folder is not None and inside(folder, data_folder):
            say(f"brenlow: warning: its client certificate and private key lie in the data folder ({folder}) and "
                f"are copied with it: name a folder outside it in the key pki, and they are moved there")
        return files
    if configured and data_folder is not None:
        return _moved_out_of(data_folder, folder, say)
    return None


def _made(folder, say):
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)  # before the key is made, which takes a while
    except OSError as error:
        raise _cannot_keep(folder, error) from None
    import _brenlow_probe
    host = socket.gethostname()
    pem, key_pem = _brenlow_probe.make_certificate(f"brenlow@{host}", f"urn:{host}:brenlow", host,
                                                   CERTIFICATE_DAYS)
    certificate, key = _keep(folder, certificates.der_of(pem), key_pem)
    made = certificates.read(certificate)
    say(f"brenlow: made its client certificate {certificate} (thumbprint {made.thumbprint}); the meter's "
        f"administrator must trust it on the server")
    return certificate, key


def _is_certificate(path):
    try:
        certificates.read(path)
    except (OSError, certificates.CertificateError):
        return False
    return True


def trusted_files(trust):
    """The certificate files a --trust FILE_OR_DIR names: the file, or the certificates of the
    folder (other files in it, a key say, are passed over)."""
    if trust is None:
        return []
    if os.path.isdir(trust):
        return sorted(path for path in (os.path.join(trust, name) for name in os.listdir(trust))
                      if os.path.isfile(path) and _is_certificate(path))
    return [trust]


def client_certificate(meter, settings):
    """(certificate, key) paths the meter is read with: its own settings, else brenlow's (where
    the run's `settings` keep it: pki, and out, the data folder it must not lie in)."""
    if meter.certificate is not None:
        return meter.certificate, meter.private_key
    return own_identity(lambda line: print(line, file=sys.stderr), settings.pki, settings.out)


def op_keys(meter, settings):
    """The op's security keys for the meter ({} for a plain meter: the unsecured reading of
    old, which needs no certificate). Finds or makes brenlow's certificate and reads the password
    the first time."""
    if not secured(meter):
        return {}
    certificate, key = client_certificate(meter, settings)
    if certificates.key_mismatch(certificate, key):
        raise UsageError(f"the private key {key} does not belong to the certificate {certificate}: give the key the "
                         f"certificate was made with")
    keys = {"securityMode": meter.security_mode, "certificate": certificate, "privateKey": key}
    if meter.security_mode != "None":
        keys["securityPolicy"] = meter.security_policy or DEFAULT_POLICY
    try:
        uri = certificates.read(certificate).uri
    except (OSError, certificates.CertificateError):
        uri = None  # the op says what is wrong with the file
    if uri:
        keys["applicationUri"] = uri
    if meter.trust_any_server:
        keys["trustAnyServer"] = True
    else:
        keys["trustList"] = trusted_files(meter.trust)
    if meter.user is not None:
        keys["user"] = meter.user
        keys["password"] = passwords.from_file(meter.password_file)
    return keys

