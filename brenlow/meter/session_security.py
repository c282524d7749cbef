"""Why a server refused a session for a reason of security: a mode or policy it does not offer,
the user's login, a certificate one side does not trust or that is out of its validity. Asks the
server for its endpoints (which it answers without security) and compares them, and its
certificate, with what brenlow asked for."""
from brenlow.meter import certificates
from brenlow.meter.security import DEFAULT_POLICY

USER_REFUSALS = ("BadUserAccessDenied", "BadIdentityTokenRejected", "BadIdentityTokenInvalid")
# What a server answers a client certificate it refuses with, as open62541's client reports it
# (node-opcua's answer comes out as BadDecodingError).
CERTIFICATE_REFUSALS = ("BadDecodingError", "BadSecurityChecksFailed", "BadCertificateUntrusted", "BadCertificateInvalid",
                        "BadCertificateTimeInvalid", "BadCertificateUriInvalid", "BadCertificateUseNotAllowed",
                        "BadCertificateIssuerTimeInvalid", "BadCertificateRevocationUnknown",
                        "BadCertificateChainIncomplete", "BadConnectionClosed", "BadSecureChannelClosed")


def _asked(keys):
    mode = keys.get("securityMode", "None")
    return mode, keys.get("securityPolicy", "None" if mode == "None" else DEFAULT_POLICY)


def _offered(endpoints):
    return ", ".join(dict.fromkeys(f"{item['mode']} ({item['policy']})" for item in endpoints))


def _trusted(keys, thumbprint):
    """Whether the trust list names the certificate of that thumbprint (files that are no
    certificate trust nothing)."""
    for path in keys.get("trustList", ()):
        try:
            if certificates.read(path).thumbprint == thumbprint:
                return True
        except (OSError, certificates.CertificateError):
            continue
    return False


def _certificate_problem(keys, status, offered):
    """The certificate at fault: the server's (out of its validity, or not trusted here), or
    brenlow's (out of its validity, or refused by the server)."""
    try:
        server = certificates.parse(offered["certificate"])
    except certificates.CertificateError:
        return None
    problem = server.validity_problem()
    if problem is not None:
        return f"the server's certificate (thumbprint {server.thumbprint}) {problem}"
    try:
        own = certificates.read(keys["certificate"])
    except (OSError, certificates.CertificateError):
        return f"brenlow's certificate {keys['certificate']} is not a certificate it can read"
    problem = own.validity_problem()
    if problem is not None:
        return f"brenlow's certificate {keys['certificate']} (thumbprint {own.thumbprint}) {problem}"
    if not keys.get("trustAnyServer") and not _trusted(keys, server.thumbprint):
        return f"the server's certificate (thumbprint {server.thumbprint}) is not trusted: add it with --trust"
    if status in CERTIFICATE_REFUSALS:
        return (f"the server does not trust brenlow's certificate (thumbprint {own.thumbprint}): its administrator "
                f"must trust it ({status})")
    return None


def security_problem(probe, endpoint, keys, status):
    """Why the session with `endpoint`, asked for with the op's security `keys` ({} for none),
    ended with `status` (a status code name, not Good): a reason of security, or None."""
    report = probe.endpoints(endpoint)
    if report["status"] != "Good" or not report["endpoints"]:
        return None
    mode, policy = _asked(keys)
    matching = [item for item in report["endpoints"] if item["mode"] == mode and item["policy"] == policy]
    if not matching:
        asked = mode if mode == "None" else f"{mode} ({policy})"
        return f"the server accepts only {_offered(report['endpoints'])}, not {asked} (see security-mode)"
    if "user" not in keys and "Anonymous" not in matching[0]["tokens"]:
        return f"the server refuses anonymous sessions ({status}): give a user and a password file"
    if "user" in keys and status in USER_REFUSALS:
        return f"user {keys['user']} refused ({status})"
    if mode == "None":
        return None
    return _certificate_problem(keys, status, matching[0])
