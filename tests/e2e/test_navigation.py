"""Keeping the main window in the cloud application, end to end.

The real tovi-bot connects to the stand-in cloud, whose sign-in page is replaced by the test's own
pages. They try to leave (by script, on clicks the test makes as a user), hold frames, send
requests through the page's fetch, or never finish loading. What the program did is seen from
outside: the recording system browser, the stand-in's requests and the pages' own reports.
"""

import json
import os
import shutil
import time
import unittest

import rig
from rig import Response
from test_connection import RETRY, ConnectionCase

OTHER = "other.example"
WATCHDOG_MESSAGE = "云端页面加载未完成，请检查网络与 HTTPS 证书后重试。"

# Cloud pages here get `__step(name, fn)`: each click on the page runs the next step, after
# reporting it as "step" with the document's own token, so the test knows which document took it.
# The report is synchronous: a navigation that the step starts would drop a pending one.
STEPS_JS = r"""
var __token = Math.random().toString(36).slice(2);
var __steps = [];
function __step(name, fn) { __steps.push([name, fn]); }
document.addEventListener("click", function (event) {
  if (!event.isTrusted) return;   // a step's own link click is not the user's
  var next = __steps.shift();
  var x = new XMLHttpRequest();
  x.open("POST", "/__rig/report/step", false);
  x.send(JSON.stringify({name: next ? next[0] : null, token: __token, href: location.href}));
  if (next) next[1](event);
}, true);
window.addEventListener("DOMContentLoaded", function () { __rigReport("ready", {token: __token}); });
"""

_FULL_PAGE_CSS = "<style>html,body{width:100%;height:100%;margin:0}</style>"


def cloud_page(title: str, script: str = "", body: str = "") -> str:
    html = rig.bridge_page(title, STEPS_JS + script)
    return html.replace("</head>", _FULL_PAGE_CSS + "</head>").replace("</body>", body + "</body>")


class NavigationCase(ConnectionCase):
    """Steps of the navigation tests (no tests of its own)."""

    extra_hosts = (OTHER,)

    def setUp(self):
        super().setUp()
        self.addCleanup(self._keep_browser_log)
        self.other = self.server.site(OTHER)
        self.other.fallback = Response.html(rig.bridge_page("another site", load_report="other-page"))

    def _keep_browser_log(self):
        if os.path.exists(self.xdg.browser_log):
            shutil.copy(self.xdg.browser_log, os.path.join(self.artifacts, "opened-urls.jsonl"))

    def click_page(self, window, button=1):
        """A user's click in the middle of the window."""
        x, y = window.x + window.width // 2, window.y + window.height // 2
        # No --sync: it waits for a motion that never comes when the pointer is already there.
        self.display.run("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def go_back(self, window, attempts=3):
        """Back, as a user picks it from the page's context menu (its first item) in an empty
        part of the local page; done once the browser was handed an address."""
        x, y = window.x + 40, window.y + window.height * 3 // 4
        before = len(self.xdg.opened_urls())
        mark = self.server.mark()
        for _ in range(attempts):
            # A left click first drops any selection, whose menu would offer Copy instead. On a
            # cloud page of these tests the click would report a step.
            self.display.run("xdotool", "mousemove", str(x), str(y), "click", "1", "click", "3")
            time.sleep(1.0)   # the menu maps
            self.display.run("xdotool", "key", "Down", "Return")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                if self.server.requests(path="/__rig/report/step", since=mark):
                    self.fail("Back showed the cloud page again while the connection was withdrawn")
                if len(self.xdg.opened_urls()) > before:
                    return
                time.sleep(0.1)
            self.display.run("xdotool", "key", "Escape")
        self.fail("Back in the page menu handed nothing to the browser")

    def run_step(self, window, name, token):
        """Click once; the page's report of it, checked to come from the same document."""
        mark = self.server.mark()
        self.click_page(window)
        report = self.server.wait_report("step", since=mark)
        self.assertEqual((report["name"], report["token"]), (name, token), "another document took the click")
        return report

    def assert_opened(self, expected, settle=1.5):
        """The system browser got exactly `expected`, in order: waits for the last one, then a
        little longer for any that should not come."""
        if expected:
            self.xdg.wait_opened_url(len(expected))
        time.sleep(settle)
        self.assertEqual(self.xdg.opened_urls(), expected)

    def program_windows(self, program):
        return [w for w in self.display.windows() if w.pid in program.process_tree()]


class NavigationTest(NavigationCase):
    def test_after_verification_only_the_cloud_application_stays_in_the_window(self):
        cloud_host = self.settings.cloud_host
        # (step, script, what the browser gets or None)
        steps = [
            ("host-root", f"location.href = 'https://{cloud_host}/'", f"https://{cloud_host}/"),
            ("other-https", f"location.href = 'https://{OTHER}/page?a=1#f'", f"https://{OTHER}/page?a=1#f"),
            ("http", f"location.href = 'http://{OTHER}/plain'", None),
            ("http-cloud", f"location.href = {json.dumps(self.cloud.url('x').replace('https:', 'http:'))}", None),
            ("mailto", "location.href = 'mailto:someone@other.example?subject=hi'", None),
            ("credentials", f"location.href = 'https://user:secret@{OTHER}/cred'", None),
            ("cloud-credentials",
             f"location.href = {json.dumps(self.cloud.url('x').replace('https://', 'https://user@'))}", None),
            # New windows are refused; https without credentials goes to the browser.
            ("open-cloud", f"window.open({json.dumps(self.cloud.url('popup'))})", self.cloud.url("popup")),
            ("open-other", f"window.open('https://{OTHER}/popup')", f"https://{OTHER}/popup"),
            ("blank-link", "document.getElementById('blank').click()", f"https://{OTHER}/blank"),
            ("open-http", f"window.open('http://{OTHER}/popup')", None),
            ("open-mailto", "window.open('mailto:someone@other.example')", None),
            ("open-credentials", f"window.open('https://user:secret@{OTHER}/popup')", None),
        ]
        script = "".join(f"__step({json.dumps(name)}, function () {{ {code}; }});\n" for name, code, _ in steps)
        script += f"__step('inside', function () {{ location.href = {json.dumps(self.cloud.url('landed?q=1#top'))}; }});"
        # A srcdoc frame reports to its parent's origin, another site's frame to its own.
        srcdoc = ("<script>var x = new XMLHttpRequest(); x.open('POST', '/__rig/report/srcdoc'); "
                  "x.send(JSON.stringify({href: location.href, client: typeof window.__TOVI_CLOUD_CLIENT__}));"
                  "</script>")
        body = (f"<a id='blank' target='_blank' href='https://{OTHER}/blank'>blank</a>"
                f"<iframe srcdoc=\"{srcdoc}\"></iframe><iframe src='https://{OTHER}/frame'></iframe>")
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script, body)))
        self.cloud.page("landed", rig.bridge_page("landed", load_report="landed"))

        program, window = self.start()
        token = self.server.wait_report("ready", timeout=30)["token"]
        self.assertEqual(self.server.wait_report("srcdoc"), {"href": "about:srcdoc", "client": "undefined"})
        self.assertEqual(self.server.wait_report("other-page")["href"], f"https://{OTHER}/frame")

        expected = []
        for name, _, opened in steps:
            self.run_step(window, name, token)
            if opened:
                expected.append(opened)
                self.xdg.wait_opened_url(len(expected))
            else:
                time.sleep(1.0)   # let the refusal happen before the next step
        self.run_step(window, "inside", token)
        self.assertEqual(self.server.wait_report("landed")["href"], self.cloud.url("landed?q=1#top"))

        self.assert_opened(expected)
        self.assertEqual(len(self.program_windows(program)), 1)
        # The refused pages of the other site never showed (only its frame did).
        self.assertEqual([r.path for r in self.server.requests(host=OTHER, path="/__rig/report/other-page")],
                         ["/__rig/report/other-page"])
        self.quit(program, window)

    def test_a_cloud_page_that_never_finishes_loading_sends_the_window_back_and_the_connection_must_be_renewed(self):
        # The page itself arrives, but its image never does, so its load never finishes.
        stalled = cloud_page("never finishes", "", f"<img src={json.dumps(self.cloud.url('stall.png'))}>")
        good = cloud_page("signed in")
        self.cloud.route(self.cloud.sign_path, Response.html(stalled), Response.html(good))
        self.cloud.route(self.cloud.path("stall.png"), Response.stalled(60))

        program, window = self.start()
        self.server.wait_report("ready", timeout=30)
        loaded = self.server.wait_for_request(path=self.cloud.sign_path, where=rig.Request.is_document)
        self.assert_message(window, WATCHDOG_MESSAGE, timeout=40)
        waited = time.monotonic() - loaded.time
        self.assertTrue(15.0 <= waited <= 25.0, f"sent back {waited:.1f} s after the cloud page began")
        self.screenshot("sent-back", window)

        # The connection is withdrawn: going back to the cloud page (the page menu's Back) is
        # refused, and the address goes to the browser.
        self.go_back(window)
        self.assertEqual(self.xdg.wait_opened_url(1), [self.cloud.url("sign")])
        self.assertEqual(self.page_lines(window), [WATCHDOG_MESSAGE, RETRY])

        # A new handshake renews it.
        mark = self.server.mark()
        self.retry_connect(window)
        self.server.wait_report("ready", timeout=30, since=mark)
        self.assert_opened([self.cloud.url("sign")], settle=0.5)
        self.quit(program, window)

    def test_a_marked_request_reaches_the_cloud_with_the_desktop_mark_and_a_model_channel(self):
        run_path = self.cloud.path("api/zamrilodex/agent/agent-1/run")
        plain_path = self.cloud.path("api/notes")
        self.cloud.route(run_path, Response.json({"ok": True}))
        self.cloud.route(plain_path, Response.json({"ok": True}))
        script = r"""
        var bodyChannels = 0;
        window.__toviModelBodyChannel = function () {
          bodyChannels += 1;
          return new window.__TOVI_BRIDGE__.Channel(function () {});
        };
        var seen = {
          client: window.__TOVI_CLOUD_CLIENT__,
          localKeys: window.__TOVI_LOCAL_MODEL_KEYS__,
          channels: window.__toviDesktopModelChannels,
          updater: typeof window.__TOVI_CLOUD_SHELL_UPDATER__,
          nativeAny: /\[native code\]/.test(String(AbortSignal.any))
        };
        window.__TOVI_CLOUD_CLIENT__ = false;
        seen.clientAfterAssignment = window.__TOVI_CLOUD_CLIENT__;
        __rigReport("globals", seen);
        function send(name, path, init) {
          fetch(path, init).then(function (r) { return r.json(); }).then(
            function (value) { __rigReport(name, {ok: true, value: value, bodyChannels: bodyChannels}); },
            function (error) { __rigReport(name, {ok: false, error: String(error)}); });
        }
        send("marked", "api/zamrilodex/agent/agent-1/run", {method: "post",
          headers: {"Content-Type": "text/plain", "X-Page": "kept"},
          body: JSON.stringify({prompt: "你好", toviClient: "replaced in place", n: 1})});
        send("plain", "api/notes", {method: "POST", headers: {"Content-Type": "text/plain"}, body: "{not json"});
        """
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script)))

        program, window = self.start()
        self.assertEqual(self.server.wait_report("globals", timeout=30),
                         {"client": True, "localKeys": True, "channels": True, "updater": "boolean",
                          "nativeAny": True, "clientAfterAssignment": True})

        # The chat turn asked the page for its body channel, opened a model channel with it and
        # went out with the mark and the channel's id.
        self.assertEqual(self.server.wait_report("marked"), {"ok": True, "value": {"ok": True}, "bodyChannels": 1})
        marked = self.server.wait_for_request(path=run_path)
        self.assertEqual(marked.method, "POST")
        channel = json.loads(marked.body)["toviClient"].get("channel", "")
        self.assertRegex(channel, r"^v3\.[0-9a-f]{64}$")
        self.assertEqual(marked.body.decode(), json.dumps(
            {"prompt": "你好", "toviClient": {"type": "desktop", "channel": channel, "stream": True}, "n": 1},
            ensure_ascii=False, separators=(",", ":")))
        self.assertEqual(marked.header_all("Content-Type"), ["application/json"])
        self.assertEqual(marked.header("X-Page"), "kept")

        # A request no pattern marks goes out as the page sent it.
        self.assertTrue(self.server.wait_report("plain")["ok"])
        plain = self.server.wait_for_request(path=plain_path)
        self.assertEqual((plain.body, plain.header("Content-Type")), (b"{not json", "text/plain"))
        self.quit(program, window)


if __name__ == "__main__":
    unittest.main()
