"""Meters behind OPC UA security: readings through secured sessions of node-opcua (an independent
server) and of the virtual meter, the diagnosis of each refusal, and a password that never shows
outside the logger's memory."""
import base64
import contextlib
import datetime
import glob
import io
import os
import secrets
import shutil
import ssl
import stat
import tempfile
import unittest

import pipeline_backend

pipeline_backend.load_open62541()
import _brenlow_probe  # noqa: E402
import _fieldtap  # noqa: E402,F401  (registers the op)

from brenlow.core.errors import UsageError  # noqa: E402
from brenlow.meter import certificates, security  # noqa: E402
from brenlow.trail import passwords  # noqa: E402
from brenlow_run import NodeOpcuaPeer, Running, VirtualLab, brenlow, csv_rows, free_port, wait_for  # noqa: E402

PH_NODE = "ns=2;s=VirtualPhMeter01.pH"


def write(folder, name, data, mode=0o644):
    path = os.path.join(folder, name)
    with open(path, "wb") as file:
        file.write(data)
    os.chmod(path, mode)
    return path


class SecuredFixture(unittest.TestCase):
    """brenlow's own certificate in a folder of the test (BRENLOW_PKI, for this process and the
    commands it runs), a password file of the test's own password, and a stranger's certificate
    that no server trusts."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.suites_pki = os.environ.get("BRENLOW_PKI")
        os.environ["BRENLOW_PKI"] = os.path.join(cls.folder, "pki")
        cls.password = "pw-" + secrets.token_hex(12)
        cls.password_file = write(cls.folder, "password", cls.password.encode() + b"\n", 0o600)
        cls.wrong_password_file = write(cls.folder, "wrong-password", b"not-it\n", 0o600)
        cls.certificate, cls.key = security.own_identity(lambda line: None)
        cls.own = certificates.read(cls.certificate)
        pem, key = _brenlow_probe.make_certificate("stranger", "urn:test:stranger", "localhost", 30)
        cls.stranger = write(cls.folder, "stranger.der", certificates.der_of(pem))
        cls.stranger_key = write(cls.folder, "stranger-key.pem", key, 0o600)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)
        os.environ.pop("BRENLOW_PKI")
        if cls.suites_pki is not None:
            os.environ["BRENLOW_PKI"] = cls.suites_pki

    def check(self, endpoint, *options):
        """(exit status, the check table's row of the meter, stderr) of `brenlow check`."""
        result = brenlow("check", "--endpoint", endpoint, *options)
        return result.returncode, result.stdout.splitlines()[-1], result.stderr


@unittest.skipUnless(os.environ.get("BRENLOW_NODE"), "Node.js not found at configure time: secured sessions with "
                                                     "node-opcua not tested")
class NodeOpcuaSecured(SecuredFixture):
    """One node-opcua server serving only SignAndEncrypt with a user login, one only Sign to
    anonymous users; both trust brenlow's certificate and no other."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.encrypted = NodeOpcuaPeer(security={"mode": "SignAndEncrypt", "user": "lab", "password": cls.password,
                                                "trustedClient": cls.certificate})
        cls.signed = NodeOpcuaPeer(security={"mode": "Sign", "trustedClient": cls.certificate})

    @classmethod
    def tearDownClass(cls):
        cls.encrypted.stop()
        cls.signed.stop()
        super().tearDownClass()

    def login(self):
        return ("--user", "lab", "--password-file", self.password_file)

    def test_readings_through_the_op(self):
        for peer, mode, login in ((self.encrypted, "SignAndEncrypt", {"user": "lab", "password": self.password}),
                                  (self.signed, "Sign", {})):
            with self.subTest(mode=mode):
                payload = {"endpoint": peer.endpoint, "values": [7.0], "securityMode": mode,
                           "certificate": self.certificate, "privateKey": self.key, "applicationUri": self.own.uri,
                           "trustList": [peer.certificate], **login}
                pipeline_backend.run_op("opcua_ph_source", payload)
                self.assertEqual(payload["opcua_sample"]["pH"], 6.86)
                self.assertEqual(payload["values"], [7.0, 6.86])

    def test_check_shows_the_sessions_security(self):
        for peer, mode, login in ((self.encrypted, "SignAndEncrypt", self.login()), (self.signed, "Sign", ())):
            with self.subTest(mode=mode):
                status, row, _ = self.check(peer.endpoint, "--security-mode", mode, "--trust", peer.certificate,
                                            *login)
                self.assertEqual(status, 0, row)
                self.assertIn(f"{mode} (Basic256Sha256)", row)
                self.assertIn("6.8600 (Double)", row)

    def test_refusals(self):
        encrypted_print = certificates.read(self.encrypted.certificate).thumbprint
        stranger_print = certificates.read(self.stranger).thumbprint
        secure = ("--security-mode", "SignAndEncrypt", "--trust", self.encrypted.certificate)
        signed = ("--security-mode", "Sign", "--trust", self.signed.certificate)
        cases = [
            (self.encrypted, (), "the server accepts only SignAndEncrypt (Basic256Sha256), not None"),
            (self.encrypted, ("--security-mode", "SignAndEncrypt", *self.login()),
             f"the server's certificate (thumbprint {encrypted_print}) is not trusted: add it with --trust"),
            (self.encrypted, (*secure, "--user", "lab", "--password-file", self.wrong_password_file),
             "user lab refused (BadUserAccessDenied)"),
            (self.encrypted, secure, "the server refuses anonymous sessions"),
            (self.signed, ("--security-mode", "SignAndEncrypt", "--trust", self.signed.certificate),
             "the server accepts only Sign (Basic256Sha256), not SignAndEncrypt (Basic256Sha256)"),
            (self.signed, (*signed, "--certificate", self.stranger, "--private-key", self.stranger_key),
             f"the server does not trust brenlow's certificate (thumbprint {stranger_print})"),
            (self.signed, (*signed, "--security-policy", "Basic256"),
             "security policy Basic256 is not supported by this build"),
        ]
        for peer, options, expected in cases:
            with self.subTest(options=options):
                status, row, _ = self.check(peer.endpoint, *options)
                self.assertEqual(status, 1, row)
                self.assertIn(expected, row)


class Certificates(unittest.TestCase):
    """What brenlow reads of a certificate made by open62541 (the library brenlow makes its own
    certificate with): the URI it names, its validity, and the thumbprint of its DER bytes."""

    def test_validity_and_names(self):
        pem, _ = _brenlow_probe.make_certificate("meter", "urn:test:meter", "localhost", 30)
        made = certificates.parse(pem)
        self.assertEqual(made.uri, "urn:test:meter")
        self.assertEqual(made.thumbprint, certificates.parse(certificates.der_of(pem)).thumbprint)
        self.assertEqual(made.not_after - made.not_before, datetime.timedelta(days=30))
        day = datetime.timedelta(days=1)
        cases = [(made.not_before - day, "is not valid before"), (made.not_before + day, None),
                 (made.not_after + day, "expired on")]
        for moment, expected in cases:
            with self.subTest(moment=moment):
                problem = made.validity_problem(moment)
                self.assertTrue(problem is None if expected is None else problem.startswith(expected), problem)

    def test_not_a_certificate(self):
        for data in (b"", b"0\x82\xff", b"-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----", b"\x30\x03abc"):
            with self.subTest(data=data):
                with self.assertRaises(certificates.CertificateError):
                    certificates.parse(data)


class PasswordFiles(unittest.TestCase):
    """The password is the file's first line without its line end, sent as it is; what a file
    that cannot be meant so holds is said so."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_first_line_and_what_is_said_of_it(self):
        # (the file, its mode, the password, or the error's text; the warning's text or None)
        cases = [
            (b"s3cret\n", 0o600, "s3cret", None),
            (b"s3cret\r\nsecond line\n", 0o640, "s3cret", None),
            (b"s3cret", 0o400, "s3cret", None),
            (b"s3cret\n", 0o644, "s3cret", "can be read by every user of this machine (mode 0644): chmod o-rw "),
            (b"s3cret\n", 0o602, "s3cret", "can be changed by every user of this machine (mode 0602)"),
            (b"s3cret\n", 0o666, "s3cret", "can be read and changed by every user of this machine (mode 0666)"),
            (b"s3cret \n", 0o600, "s3cret ", "ends in 1 space, sent as part of it: most likely an editor's accident; "
                                           "remove it unless the password ends so"),
            (b"s3cret \t\r\n", 0o600, "s3cret \t", "ends in 1 space and 1 tab, sent as part of it"),
            (b"", 0o600, UsageError("is empty: put the password on its first line"), None),
            (b"\ns3cret\n", 0o600, UsageError("is empty: the password is read from the first line alone"), None),
            (b" \t\n", 0o600, UsageError("holds only blanks: the password is read from the first line alone"), None),
        ]
        for number, (data, mode, expected, warning) in enumerate(cases):
            with self.subTest(data=data, mode=oct(mode)):
                path = write(self.folder, f"password-{number}", data, mode)
                said = io.StringIO()
                with contextlib.redirect_stderr(said):
                    if isinstance(expected, UsageError):
                        with self.assertRaises(UsageError) as raised:
                            passwords.from_file(path)
                        self.assertIn(str(expected), str(raised.exception))
                        self.assertIn(path, str(raised.exception))
                    else:
                        self.assertEqual(passwords.from_file(path), expected)
                if warning is None:
                    self.assertEqual(said.getvalue(), "")
                else:
                    self.assertEqual(said.getvalue().count("\n"), 1, said.getvalue())
                    self.assertTrue(said.getvalue().startswith("brenlow: warning: "), said.getvalue())
                    self.assertIn(warning, said.getvalue())


class KeyOfAnotherCertificate(SecuredFixture):
    """A certificate and a private key that do not belong together are told so before any
    session, in DER as in PEM; a pair that does goes on to the meter."""

    def test_pairs(self):
        def der_key(pem):
            return base64.b64decode(b"".join(line for line in pem.splitlines() if not line.startswith(b"-----")))
        with open(self.stranger_key, "rb") as file:
            stranger_der = write(self.folder, "stranger-key.der", der_key(file.read()), 0o600)
        with open(self.key, "rb") as file:
            own_der = write(self.folder, "own-key.der", der_key(file.read()), 0o600)
        own_pem = write(self.folder, "own.pem", ssl.DER_cert_to_PEM_cert(self.own.der).encode())
        # (certificate, private key, whether they belong together)
        cases = [(self.certificate, self.key, True), (self.certificate, self.stranger_key, False),
                 (own_pem, self.stranger_key, False), (own_pem, self.key, True),
                 (self.certificate, stranger_der, False), (self.stranger, stranger_der, True),
                 (self.certificate, own_der, True)]
        for certificate, key, together in cases:
            with self.subTest(certificate=certificate, key=key):
                result = brenlow("check", "--endpoint", f"opc.tcp://127.0.0.1:{free_port()}/x", "--security-mode",
                                 "Sign", "--trust-any-server", "--certificate", certificate, "--private-key", key)
                # check tells a meter whose security cannot be set up on its own row
                self.assertEqual(result.returncode, 1, result.stderr)
                if together:
                    self.assertIn("connection refused", result.stdout)
                else:
                    self.assertNotIn("connection refused", result.stdout)
                    self.assertIn(f"the private key {key} does not belong to the certificate {certificate}: give "
                                  f"the key the certificate was made with", " ".join(result.stdout.split()))


class CertificatePlace(unittest.TestCase):
    """Where brenlow keeps its own certificate, as a service's user finds it: the pki key of the
    lab's config, else the user's ~/.config, which for a service whose home is its data folder lies
    in that folder (then used with a warning, and moved out once pki names a folder). A plain meter
    needs none of it."""

    SECURED = ('[[meter]]\nname = "secured"\nendpoint = "opc.tcp://127.0.0.1:1/Lab"\nph-node = "ns=2;s=a"\n'
               'temperature-node = "ns=2;s=b"\nsecurity-mode = "Sign"\n')

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.data = os.path.join(self.folder, "data")
        # The service's user: its home is the data folder, its pki the default one.
        self.env = {name: value for name, value in os.environ.items() if name not in ("BRENLOW_PKI", "XDG_CONFIG_HOME")}
        self.env["HOME"] = self.data
        self.home_pki = os.path.join(self.data, ".config", "brenlow", "pki")

    def check(self, config_text, *options):
        config = write(self.folder, "lab.toml", f'out = "{self.data}"\n{config_text}'.encode())
        return brenlow("check", "--config", config, *options, env=self.env)

    def test_a_plain_meter_needs_no_certificate(self):
        plain = VirtualLab(1)
        self.addCleanup(plain.stop)
        not_a_folder = write(self.folder, "a-file", b"")
        self.env["BRENLOW_PKI"] = os.path.join(not_a_folder, "pki")
        result = self.check(f'[[meter]]\nname = "plain"\nendpoint = "{plain.endpoint}"\n'
                            f'ph-node = "{PH_NODE}"\ntemperature-node = "ns=2;s=VirtualPhMeter01.temperature"\n'
                            + self.SECURED)
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = {line.split()[0]: line for line in result.stdout.splitlines()[2:]}
        self.assertIn("(Double)", rows["plain"])
        self.assertIn(f"cannot keep brenlow's client certificate in {not_a_folder}/pki: Not a directory",
                      rows["secured"])
        self.assertIn("no usable pH from 1 of 2 meters: secured", result.stderr)

    def home_certificate(self):
        """A certificate already made in the service's home, inside its data folder: its thumbprint."""
        os.makedirs(self.home_pki)
        pem, key = _brenlow_probe.make_certificate("brenlow@old", "urn:old:brenlow", "localhost", 30)
        write(self.home_pki, security.CERTIFICATE_NAME, certificates.der_of(pem))
        write(self.home_pki, security.KEY_NAME, key, 0o600)
        return certificates.read(os.path.join(self.home_pki, security.CERTIFICATE_NAME)).thumbprint

    def test_where_the_certificate_lives(self):
        pki = os.path.join(self.folder, "etc", "pki")
        cases = [  # (what, an earlier certificate in the data folder, config, options, where it is, the line)
            ("made in pki", False, f'pki = "{pki}"\n', (), pki, "made its client certificate"),
            ("made in --pki", False, 'pki = "elsewhere"\n', ("--pki", pki), pki, "made its client certificate"),
            ("moved out of the data folder", True, f'pki = "{pki}"\n', (), pki,
             f"and its key out of the data folder, from {self.home_pki} to {pki}"),
            ("left in the data folder", True, "", (), self.home_pki,
             f"warning: its client certificate and private key lie in the data folder ({self.home_pki})"),
        ]
        for what, earlier, config_text, options, place, line in cases:
            with self.subTest(what):
                shutil.rmtree(self.data, ignore_errors=True)
                shutil.rmtree(pki, ignore_errors=True)
                thumbprint = self.home_certificate() if earlier else None
                result = self.check(config_text + self.SECURED, *options)
                self.assertEqual(result.returncode, 1, result.stderr)  # the meter is not there
                self.assertIn(line, result.stderr)
                made = certificates.read(os.path.join(place, security.CERTIFICATE_NAME))
                if earlier:
                    self.assertEqual(made.thumbprint, thumbprint)  # the one the servers trust
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(place, security.KEY_NAME)).st_mode), 0o600)
                in_data = [name for _, _, names in os.walk(self.data) for name in names]
                self.assertEqual(in_data, [security.CERTIFICATE_NAME, security.KEY_NAME] if place == self.home_pki
                                 else [])
                again = self.check(config_text + self.SECURED, *options)  # found: neither made nor moved again
                self.assertNotIn("made its", again.stderr)
                self.assertNotIn("moved its", again.stderr)
                self.assertEqual(certificates.read(os.path.join(place, security.CERTIFICATE_NAME)).thumbprint,
                                 made.thumbprint)


class LabOfSecuredAndPlainMeters(SecuredFixture):
    """A lab of a meter behind SignAndEncrypt with a user login and a plain one, logged through
    a config file: both are logged, and the password is nowhere but in the logger's memory."""

    def setUp(self):
        self.secured_meter = VirtualLab(1, "--security-mode", "SignAndEncrypt", "--pki",
                                        os.path.join(self.folder, "meter-pki"), "--user", "lab", "--password-file",
                                        self.password_file)
        self.addCleanup(self.secured_meter.stop)
        self.plain_meter = VirtualLab(1)
        self.addCleanup(self.plain_meter.stop)
        self.out = os.path.join(self.folder, "data")
        self.config = write(self.folder, "lab.toml", f"""
out = "{self.out}"
period = 0.2
[[meter]]
name = "secured"
endpoint = "{self.secured_meter.endpoint}"
ph-node = "{PH_NODE}"
temperature-node = "ns=2;s=VirtualPhMeter01.temperature"
security-mode = "SignAndEncrypt"
trust = "{os.path.join(self.folder, 'meter-pki', 'server-certificate.der')}"
user = "lab"
password-file = "{self.password_file}"
[[meter]]
name = "plain"
endpoint = "{self.plain_meter.endpoint}"
ph-node = "{PH_NODE}"
temperature-node = "ns=2;s=VirtualPhMeter01.temperature"
""".encode())

    def processes_showing(self, secret):
        """The processes whose command line holds the secret."""
        found = []
        for path in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(path, "rb") as file:
                    if secret in file.read():
                        found.append(path)
            except OSError:
                pass  # ended meanwhile, or not ours to read
        return found

    def test_both_meters_are_logged_and_the_password_shows_nowhere(self):
        secret = self.password.encode()
        run = Running("log", "--config", self.config, "--readings", "25")
        wait_for(lambda: {row["meter"] for row in csv_rows(self.out)} == {"secured", "plain"}, "both meters' readings")
        self.assertEqual(self.processes_showing(secret), [])
        status, stdout, stderr = run.finish()
        self.assertEqual(status, 0, stderr)
        for name, output in (("stdout", stdout), ("stderr", stderr)):
            self.assertNotIn(self.password, output, name)
        for folder, _, files in os.walk(self.out):
            for name in files:
                with open(os.path.join(folder, name), "rb") as file:
                    self.assertNotIn(secret, file.read(), name)
        shown = brenlow("show", "--out", self.out)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for meter in ("secured", "plain"):
            self.assertIn(meter, shown.stdout)
        self.assertNotIn(self.password, shown.stdout)


if __name__ == "__main__":
    unittest.main()
