"""What the pages do rather than read: each a POST of a form (application/x-www-form-urlencoded,
at most brenlow.web.connections.MAX_BODY_BYTES), its fields checked as a query's are. Every
action but logging in asks an open session, the session's CSRF token (the form's field `csrf`
or the header X-CSRF-Token) and a role of its user; each refusal is told to the audit trail
(brenlow.web.logins.Logins.refused)."""
import dataclasses

from brenlow.core.errors import UsageError
from brenlow.records import note_command, signatures
from brenlow.storage import ledger, run_ids
from brenlow.web.connections import MAX_BODY_BYTES
from brenlow.web.history import Busy, Unavailable
from brenlow.web.logins import Refused
from brenlow.web.routes import RETRY_AFTER, BadRequest, json_answer, name_of, no_run, parameters, text
from brenlow.web.sessions import COOKIE

FORM_TYPE = "application/x-www-form-urlencoded"
MAX_NAME = 64  # characters of a user name (brenlow.trail.users.NAME_PATTERN)


@dataclasses.dataclass(frozen=True)
class Action:
    fields: tuple     # the form's fields but csrf
    run: object       # (form, caller, address) -> Answer
    role: str | None  # the role it needs; None: no session asked (logging in)
    doing: str        # what it does, as a refusal says it


class Actions:
    def __init__(self, folder, logins, history, secure):
        self.folder, self.logins, self.history, self.secure = folder, logins, history, secure
        self.table = {
            "/login": Action(("user", "password"), self.log_in, None, "log in"),
            "/logout": Action((), self.log_out, "viewer", "log out"),
            "/api/note": Action(("meter", "text", "at", "from", "to"), self.note, "operator", "write a note"),
            "/api/sign": Action(("run", "meaning", "password"), self.sign, signatures.SIGNER_ROLE, "sign a run"),
        }

    def answer(self, path, request, caller):
        """The Answer to a POST of `path` by `caller` (None: no open session)."""
        action = self.table[path]
        try:
            if "?" in request.target:
                raise BadRequest("a form's fields go in the request's body, not its address")
            if action.role is not None and caller is None:
                self.logins.refused("-", request.address, f"POST {path} without an open session")
                return text(401, f"log in first: to {action.doing} needs a login")
            content_type = (request.headers.get("Content-Type") or "").split(";")[0].strip().lower()
            if content_type != FORM_TYPE:
                return text(415, f"a form is sent as {FORM_TYPE}")
            try:
                body = request.body.decode("utf-8")
            except UnicodeDecodeError:
                raise BadRequest("malformed form") from None
            form = parameters(body, action.fields + ("csrf",), MAX_BODY_BYTES, "form")
            if caller is not None and action.role is not None:
                refusal = self._refusal(path, action, form, request, caller)
                if refusal is not None:
                    return refusal
            return action.run(form, caller, request.address)
        except (BadRequest, UsageError) as error:
            return text(400, str(error))
        except Refused as refusal:
            return text(refusal.status, str(refusal), refusal.headers)
        except Busy as error:
            return text(503, str(error), {"Retry-After": RETRY_AFTER})
        except Unavailable as error:
            return text(503, str(error))

    def _refusal(self, path, action, form, request, caller):
        """The answer refusing the caller's action for a missing or wrong CSRF token or a role
        below the one it needs; None when it may go on."""
        name = caller.user.name
        token = form.pop("csrf", None) or request.headers.get("X-CSRF-Token")
        if not caller.session.csrf_matches(token):
            self.logins.refused(name, request.address, f"POST {path} " + ("with a CSRF token not the session's" if token
                                                                          else "without a CSRF token"))
            return text(403, "this form lacks its page's CSRF token: reload the page and try again")
        if not caller.user.may(action.role):
            self.logins.refused(name, request.address, f"POST {path}: {name} is {caller.user.role}, to "
                                                       f"{action.doing} needs {action.role}")
            return text(403, f"{name} is {caller.user.role}: to {action.doing} needs {action.role} or higher")
        return None

    def _cookie(self, token, ending=False):
        attributes = "Path=/; HttpOnly; SameSite=Strict" + ("; Secure" if self.secure else "")
        return f"{COOKIE}={token}; {attributes}" + ("; Max-Age=0" if ending else "")

    def log_in(self, form, caller, address):
        name, password = form.get("user", ""), form.get("password", "")
        if not name or not password:
            raise BadRequest("give a user name and a password")
        if len(name) > MAX_NAME:
            self.logins.refused("-", address, f"a login with a user name of {len(name)} characters")
            raise Refused(401, "wrong user name or password")
        if caller is not None:
            self.logins.log_out(caller, address)  # the browser's session before, not left open beside the new one
        new = self.logins.log_in(name, password, address)
        answer = json_answer({"user": new.user.name, "full_name": new.user.full_name, "role": new.user.role,
                              "csrf": new.session.csrf})
        answer.headers["Set-Cookie"] = self._cookie(new.session.token)
        return answer

    def log_out(self, form, caller, address):
        self.logins.log_out(caller, address)
        answer = json_answer({"user": None})
        answer.headers["Set-Cookie"] = self._cookie("", ending=True)
        return answer

    def note(self, form, caller, address):
        """The caller's note on a meter (brenlow note's), about a moment (`at`) or a span (`from`,
        `to`: ISO 8601 times), or about when it was written."""
        meter = name_of(form, "meter")
        start, end = note_command.span(form.get("at") or None, form.get("from") or None, form.get("to") or None, "")
        record = note_command.append_note(self.folder, caller.user, meter, form.get("text", ""), start, end)
        return json_answer({"record": dataclasses.asdict(record)})

    def sign(self, form, caller, address):
        """The caller's electronic signature of a recorded run (brenlow sign's), their password
        asked again for it, whatever session they have."""
        run_id, meaning = name_of(form, "run"), form.get("meaning", "")
        if meaning not in signatures.MEANINGS:
            raise BadRequest(f"bad meaning {meaning!r}: one of {', '.join(signatures.MEANINGS)}")
        if run_ids.is_running(self.folder, run_id):
            return text(409, f"run {run_id} is being logged: sign it once it has ended")
        if not form.get("password"):
            raise BadRequest("a signature asks for your password again")
        user = self.logins.confirm(caller, form["password"], address, f"to sign run {run_id}")
        try:
            signed = signatures.parsed(self.history.sign(run_id, meaning, user))
        except ledger.UnknownRun:
            return text(404, no_run(run_id))
        return json_answer({"seq": signed.record.seq, "time": signed.record.time, "who": user.name,
                            "name": signed.name, "meaning": signed.meaning, "sha256": signed.sha256,
                            "counts": dataclasses.asdict(signed.counts)})
