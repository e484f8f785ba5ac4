"""Stand-ins for the business login tests.

- `MerchantSite`: a merchant host. `/sup/login.jsp` reports its load and, `submit_after` seconds
  later, posts its form to `/sup/session`, which sets `fx_admin_token` (host-only, or for the
  parent domain) and `fx_admin_siteId` and leads to `/main_menu`.
- `BusinessCloud`: adds to the stand-in cloud a session cookie for the main window, `api/me`,
  the business-session route (scripted answers), and a puppet page: the cloud page polls
  `e2e/calls/next` and makes each queued bridge call, reporting its outcome under its name.
- `PlainHttpRecorder`: a plain-http listener on 127.0.0.1:80 that records what reaches it.
"""

import html
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cloud import bridge_page
from standin import Response, Site

LOGIN_PATH = "/sup/login.jsp"
SESSION_PATH = "/sup/session"
MENU_PATH = "/main_menu"
SESSION_COOKIE = "better-auth.session_token"


def report_page(title: str, report: str, script: str = "", body: str = "", background: str = "#f3efe6") -> str:
    """A page that reports {href, bridge, cookie} under `report` once loaded, then runs `script`."""
    page = bridge_page(title, script, load_report=report, background=background)
    return page.replace("</body>", body + "</body>").replace("color:#fff", "color:#222")


class MerchantSite(Site):
    def __init__(self, host: str, parent_domain: str):
        super().__init__(host)
        self.parent_domain = parent_domain
        self.token = "merchant-token-1"
        self.site_id = "42"
        self.token_scope = "host"      # or "parent"
        self.submit_after = 2.0        # seconds after load; None: the page waits
        self.login_script = ""         # more script for the login page
        self.login_body = ""
        self.first_hop = None          # a URL the login page first redirects to (until ?back=1)
        self.route(LOGIN_PATH, self._login)
        self.route(SESSION_PATH, self._session)
        self.route(MENU_PATH, lambda r: Response.html(report_page("Merchant menu", "merchant-menu")))

    def url(self, path: str) -> str:
        return f"https://{self.host}{path}"

    def _login(self, request):
        if self.first_hop and "back=1" not in request.query:
            return Response.redirect(self.first_hop)
        script = self.login_script
        if self.submit_after is not None:
            script += ("window.addEventListener('load', function () { setTimeout(function () {"
                       " document.getElementById('login').submit(); }, %d); });" % int(self.submit_after * 1000))
        form = ('<form id="login" method="post" action="%s"><p>Merchant account <input name="user" value="shop-owner">'
                '</p><p>Password <input type="password" name="password" value="secret"></p>'
                '<button type="submit">Sign in</button></form>' % SESSION_PATH)
        return Response.html(report_page("Merchant sign-in (stand-in)", "merchant-login", script,
                                         form + self.login_body))

    def _session(self, request):
        scope = f"; Domain={self.parent_domain}" if self.token_scope == "parent" else ""
        return Response(303, b"", [
            ("Location", MENU_PATH),
            ("Set-Cookie", f"fx_admin_token={self.token}; Path=/; Max-Age=3600; Secure; HttpOnly{scope}"),
            ("Set-Cookie", f"fx_admin_siteId={self.site_id}; Path=/; Max-Age=3600; Secure"),
        ])


_PUPPET_JS = r"""
(function () {
  function poll() {
    var x = new XMLHttpRequest();
    x.open("GET", %(next)s);
    x.onload = function () {
      if (x.status === 200) {
        var call = JSON.parse(x.responseText);
        if (call.xhr) {
          var y = new XMLHttpRequest();
          y.open("GET", call.xhr);
          y.onload = function () { __rigReport(call.name, {ok: true, value: y.status}); };
          y.send();
        } else {
          __rigInvoke(call.name, call.command, call.args);
        }
      }
      setTimeout(poll, 100);
    };
    x.onerror = function () { setTimeout(poll, 300); };
    x.send();
  }
  window.addEventListener("load", poll);
})();
"""


class BusinessCloud:
    """The cloud's side of the business login, on a `CloudSite`."""

    def __init__(self, cloud, account_id: str = "acct-1", server_id: str = "srv-1"):
        self.cloud = cloud
        self.account_id = account_id
        self.server_id = server_id
        self.session_value = "session-1"
        self.session_path = cloud.path(f"api/plugins/servers/{server_id}/business-session")
        self.me_path = cloud.path("api/me")
        self._calls = []
        self._lock = threading.Lock()
        next_path = cloud.path("e2e/calls/next")
        cloud.route(next_path, self._next_call)
        cloud.route(cloud.sign_path, self._puppet)
        cloud.route(self.me_path, lambda r: Response.json({"user": {"id": self.account_id}}))
        cloud.route(self.session_path, Response(200))
        cloud.route(cloud.path("e2e/rotate-session"), lambda r: Response(204, b"", [
            ("Set-Cookie", f"{SESSION_COOKIE}=session-2; Path=/; Secure; HttpOnly")]))
        self._next_path = next_path

    def _puppet(self, request):
        page = bridge_page("Tovi Bot (stand-in)", _PUPPET_JS % {"next": json.dumps(self._next_path)},
                           load_report="sign", background=self.cloud.SIGN_BACKGROUND)
        return Response.html(page, headers=[
            ("Set-Cookie", f"{SESSION_COOKIE}={self.session_value}; Path=/; Secure; HttpOnly; SameSite=Lax")])

    def _next_call(self, request):
        with self._lock:
            if not self._calls:
                return Response(204)
            call = self._calls.pop(0)
        return Response.json(call)

    def call(self, name: str, command: str, args: dict) -> None:
        """The cloud page makes this bridge call; its outcome arrives as the report `name`."""
        with self._lock:
            self._calls.append({"name": name, "command": command, "args": args})

    def xhr(self, name: str, path: str) -> None:
        """The cloud page requests `path` (of the cloud) and reports the status as `name`."""
        with self._lock:
            self._calls.append({"name": name, "xhr": path})

    def login_args(self, request_id: str, **more) -> dict:
        args = {"expectedAccountId": self.account_id, "serverId": self.server_id, "version": "7.1.0",
                "siteId": "42", "requestId": request_id}
        args.update(more)
        return {k: v for k, v in args.items() if v is not None}


class PlainHttpRecorder:
    """Whatever reaches plain http on 127.0.0.1:80 (there should be nothing)."""

    def __init__(self):
        seen = self.seen = []

        class Handler(BaseHTTPRequestHandler):
            disable_nagle_algorithm = True  # no delayed-ACK stall between head and body

            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append((self.headers.get("Host"), self.path))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"no")

            do_POST = do_GET

        self._server = ThreadingHTTPServer(("127.0.0.1", 80), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self) -> "PlainHttpRecorder":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
