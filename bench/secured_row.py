"""Row 11 of make bench: one reading of a meter behind security against the same reading
unsecured. Every call opens a session of its own, so a secured reading pays a whole handshake
(the asymmetric signatures and encryption of the secure channel and the session) each time;
the secured call's time is the shortest period such a meter can be read at."""
import os
import time

from harness import Contender, Line, compare, seconds_text

FIXED = ("--fixed-ph", "6.86", "--fixed-temperature", "21.5")


def _client_identity(folder):
    """brenlow's kind of client certificate, made in `folder`: (certificate, key, its URI)."""
    import _brenlow_probe
    from brenlow.meter import certificates
    pem, key = _brenlow_probe.make_certificate("bench", "urn:bench:brenlow", "localhost", 30)
    certificate, private_key = os.path.join(folder, "client.der"), os.path.join(folder, "client-key.pem")
    with open(certificate, "wb") as file:
        file.write(certificates.der_of(pem))
    with open(private_key, "wb") as file:
        file.write(key)
    return certificate, private_key


def _secured_line(bench, mode, login, plain_endpoint, keys_for):
    pki = bench.folder(f"secured-{mode}")
    options = [*FIXED, "--security-mode", mode, "--pki", pki, *login]
    samples = {}

    def reading(label, payload):
        def call():
            samples[label] = bench.run_op("opcua_ph_source", dict(payload))["opcua_sample"]

        def run(calls):
            start = time.perf_counter()
            for _ in range(calls):
                call()
            return time.perf_counter() - start
        return Contender(label, run, lambda: {"pH": samples[label]["pH"], "temperature": samples[label]["temperature"]})

    with bench.virtual_meter(*options) as endpoint:
        keys = keys_for(os.path.join(pki, "server-certificate.der"))
        who = "SignAndEncrypt (Basic256Sha256) with a user login" if login else f"{mode} (Basic256Sha256)"
        line = Line("11", f"`opcua_ph_source`, virtual meter behind {who}",
                    "the same op unsecured, against the virtual meter served unsecured",
                    "what a secured session costs: a handshake each reading")
        compare([line], [reading("secured", {"endpoint": endpoint, **keys}),
                         reading("plain", {"endpoint": plain_endpoint})], calls=10, repeats=9)
        if not line.note:
            line.note = (f"a secured {mode} reading takes {seconds_text(line.op_seconds)}: the shortest period such a "
                         f"meter can be read at (this machine, a loopback server)")
    return line


def row_secured(bench):
    folder = bench.folder("secured-client")
    certificate, key = _client_identity(folder)
    password_file = os.path.join(folder, "password")
    with open(password_file, "w") as file:
        file.write("bench-password\n")

    def keys_for(mode, login):
        def keys(server_certificate):
            found = {"securityMode": mode, "securityPolicy": "Basic256Sha256", "certificate": certificate,
                     "privateKey": key, "applicationUri": "urn:bench:brenlow", "trustList": [server_certificate]}
            if login:
                found.update(user="bench", password="bench-password")
            return found
        return keys

    login = ("--user", "bench", "--password-file", password_file)
    with bench.virtual_meter(*FIXED) as plain:
        return [_secured_line(bench, "SignAndEncrypt", login, plain, keys_for("SignAndEncrypt", True)),
                _secured_line(bench, "Sign", (), plain, keys_for("Sign", False))]
