"""The stand-in cloud: a `Site` with the cloud application's routes.

The info document is good by default; tests script other answers with
`set_info(...)`. The sign-in page reports its load back to the stand-in and sets
a session-like cookie on the first visit, so a test can see both that the
window really showed it and that a later start sent the cookie back.
"""

import html
import json
import secrets

from standin import Response, Site

APP_PATH = "/tovi-bot/bot"
SIGN_COOKIE = "tovi_e2e_visit"
REMOVE = object()   # in info_document(): drop the member

GOOD_INFO = {
    "mode": "sse",
    "storage": "postgres",
    "durableHistory": True,
    "clientProtocol": {"min": 1, "max": 1},
    "minShellVersion": "1.0.11",
    "deploymentId": "e2e-deployment-1",
}

# Helpers every scripted page gets:
#   __rigReport(name, value)        POST value as JSON to /__rig/report/<name>
#   __rigCall(command, args)        the bridge's invoke, a promise (rejects without a bridge)
#   __rigInvoke(name, command, args) __rigCall and report {ok, value} or {ok, error} as <name>
# XMLHttpRequest, not fetch: the client may wrap fetch, and the report must not be changed by it.
_RIG_JS = r"""
(function () {
  function report(name, value) {
    var x = new XMLHttpRequest();
    x.open("POST", "/__rig/report/" + encodeURIComponent(name));
    x.setRequestHeader("Content-Type", "application/json");
    x.send(JSON.stringify(value === undefined ? null : value));
  }
  function call(command, args) {
    return new Promise(function (resolve) {
      var bridge = window.__TOVI_BRIDGE__;
      if (!bridge || typeof bridge.invoke !== "function") throw new Error("no bridge");
      resolve(bridge.invoke(command, args || {}));
    });
  }
  function describe(error) {
    return error instanceof Error ? "Error: " + error.message : error;
  }
  window.__rigReport = report;
  window.__rigCall = call;
  window.__rigInvoke = function (name, command, args) {
    return call(command, args).then(
      function (value) { report(name, {ok: true, value: value === undefined ? null : value}); },
      function (error) { report(name, {ok: false, error: describe(error)}); });
  };
})();
"""


def rig_script() -> str:
    return _RIG_JS


def bridge_page(title: str, script: str = "", load_report: str = "", background: str = "#ffffff") -> str:
    """An HTML page with the rig helpers, then `script`. With `load_report` the page
    reports {href, bridge, cookie} under that name once it has loaded."""
    loaded = ""
    if load_report:
        loaded = ("window.addEventListener('load', function () { __rigReport(%s, {href: location.href, "
                  "bridge: typeof window.__TOVI_BRIDGE__, cookie: document.cookie}); });"
                  % json.dumps(load_report))
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title>"
            "<script>%s</script><script>%s\n%s</script></head>"
            "<body style=\"margin:0;background:%s;color:#fff\"><h1>%s</h1></body></html>"
            % (html.escape(title), _RIG_JS, loaded, script, background, html.escape(title)))


class CloudSite(Site):
    """Routes of the cloud host. `base_url` is the cloud base (with the trailing /)."""

    SIGN_BACKGROUND = "#1f6f8b"

    def __init__(self, host: str, app_path: str = APP_PATH):
        super().__init__(host)
        self.app_path = app_path
        self.base_url = f"https://{host}{app_path}/"
        self.info_path = f"{app_path}/api/zamrilodex/info"
        self.sign_path = f"{app_path}/sign"
        self.set_info_document(GOOD_INFO)
        self.route(self.sign_path, self._sign_page)

    def path(self, relative: str) -> str:
        return f"{self.app_path}/{relative.lstrip('/')}"

    def url(self, relative: str = "") -> str:
        return self.base_url + relative.lstrip("/")

    @staticmethod
    def info_document(**changes) -> dict:
        """GOOD_INFO with members replaced (or dropped with REMOVE)."""
        doc = json.loads(json.dumps(GOOD_INFO))
        for name, value in changes.items():
            if value is REMOVE:
                doc.pop(name, None)
            else:
                doc[name] = value
        return doc

    def set_info(self, *answers) -> None:
        """Answers for the info request: Responses or callables, one per request, the last repeats."""
        self.route(self.info_path, *answers)

    def set_info_document(self, document) -> None:
        self.set_info(Response.json(document))

    def info_requests(self, server, since: int = 0):
        return server.requests(host=self.host, path=self.info_path, since=since)

    def page(self, relative: str, text: str, headers=()) -> str:
        """Serve an HTML page under the app path; returns its URL."""
        self.route(self.path(relative), Response.html(text, headers=headers))
        return self.url(relative)

    def _sign_page(self, request):
        headers = []
        if SIGN_COOKIE not in request.cookies():
            headers.append(("Set-Cookie", f"{SIGN_COOKIE}={secrets.token_hex(8)}; Path=/; Max-Age=86400; "
                                          "Secure; HttpOnly; SameSite=Lax"))
        return Response.html(bridge_page("Tovi Bot sign-in (stand-in)", load_report="sign",
                                         background=self.SIGN_BACKGROUND), headers=headers)
