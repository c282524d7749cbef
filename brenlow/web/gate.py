"""Who may reach what of a server. Reads (the pages, their answers, the downloads) are open to
anyone who reaches it, or, with --require-login, to a logged-in user only (viewer or higher):
without a session a page sends the browser to the login page and an answer is 401. The login
page, the session's answer and the page files stay open. Actions are POSTs, each asking a
session, its CSRF token and a role (brenlow.web.actions)."""
import dataclasses
import urllib.parse

from brenlow.web.routes import Routes, json_answer, text
from brenlow.web.sessions import COOKIE

POLL_HEADER = "X-Brenlow-Poll"  # on the pages' own asking every few seconds: not a request of their user's
OPEN = ("/login", "/api/session")


@dataclasses.dataclass(frozen=True)
class Request:
    method: str                  # GET, HEAD or POST
    target: str                  # the request line's path and query
    address: str                 # the client's
    headers: dict                # or the request's email.message.Message: what .get(name) finds
    body: bytes = b""


def session_token(headers):
    """The value of the session cookie the request carries, or None."""
    for part in (headers.get("Cookie") or "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == COOKIE and value:
            return value
    return None


class Gate:
    def __init__(self, routes, actions, logins, require_login):
        self.routes, self.actions, self.logins, self.require_login = routes, actions, logins, require_login

    def allowed(self, path):
        """The methods the address takes, as an Allow header names them."""
        reads = path in self.routes.table or path in self.routes.assets or path == "/api/session"
        if path not in self.actions.table:
            return "GET, HEAD"
        return "GET, HEAD, POST" if reads else "POST"

    def caller(self, request):
        return self.logins.caller(session_token(request.headers), used=not request.headers.get(POLL_HEADER))

    def answer(self, request):
        path = request.target.partition("?")[0].partition("#")[0]
        allowed = self.allowed(path)
        if request.method not in allowed.split(", "):
            return text(405, f"method {request.method[:20]} not allowed: this address takes {allowed}",
                        {"Allow": allowed})
        if request.method == "POST":
            return self.actions.answer(path, request, self.caller(request))
        if path == "/api/session":
            return self.session(request)
        if self.require_login and path not in OPEN and path not in self.routes.assets and self.caller(request) is None:
            if path in Routes.PAGES:
                return text(303, "log in first", {"Location": "/login?" + urllib.parse.urlencode({"next": request.target})})
            return text(401, "log in first: this server answers logged-in users only (POST /login)")
        return self.routes.answer(request.target)

    def session(self, request):
        """Who the request's session is of, its CSRF token for the page's POSTs and the actions
        its user may take (`may`: {address: true or false})."""
        if request.target != "/api/session":
            return text(400, "this address takes no parameters")
        caller = self.caller(request)
        found = {"require_login": self.require_login, "user": None}
        if caller is not None:
            found.update(user=caller.user.name, full_name=caller.user.full_name, role=caller.user.role,
                         csrf=caller.session.csrf, may={path: caller.user.may(action.role)
                                                        for path, action in self.actions.table.items() if action.role})
        return json_answer(found)
