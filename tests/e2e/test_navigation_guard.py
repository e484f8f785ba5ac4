"""Top-level navigations of the main window decided before any request leaves, end to end.

The cloud page tries to leave in every way a page can (a link, a form POST, script, a redirect,
documents that never leave the machine, a window opened outside a user gesture); each try is
started by a real click, and the next real click must reach the same document again. The other
site must see no request at all, and the system browser gets each https address once.
"""

import json
import threading
import time
import unittest

from rig import Response
from test_navigation import OTHER, WATCHDOG_MESSAGE, NavigationCase, cloud_page

from business_login import PlainHttpRecorder

HELD_BODY = "the whole answer"


class HeldAnswers:
    """Answers a request only once the test lets it go (`release(step)`, by the request's
    `step` query), so the page's request is in flight for as long as the test needs."""

    def __init__(self):
        self._lock = threading.Lock()
        self._released = {}

    def _event(self, step):
        with self._lock:
            return self._released.setdefault(step, threading.Event())

    def release(self, step):
        self._event(step).set()

    def __call__(self, request):
        step = request.query.partition("step=")[2]
        if not self._event(step).wait(60):
            return Response.stalled(0)
        return Response.text(HELD_BODY)


class GuardTest(NavigationCase):
    def test_refused_top_level_loads_send_nothing_to_the_other_site_and_the_page_keeps_taking_clicks(self):
        away = self.cloud.url("away")
        # (step, script, what the browser gets or None)
        steps = [
            ("link", "document.getElementById('out').click()", f"https://{OTHER}/link?a=1"),
            ("form-post", "document.getElementById('form').submit()", f"https://{OTHER}/post"),
            ("script", f"location.href = 'https://{OTHER}/script#f'", f"https://{OTHER}/script#f"),
            ("replace", f"location.replace('https://{OTHER}/replace')", f"https://{OTHER}/replace"),
            ("redirect", f"location.href = {json.dumps(away)}", f"https://{OTHER}/redirected"),
            ("redirect-http", f"location.href = {json.dumps(self.cloud.url('away-plain'))}", None),
            ("http", f"location.href = 'http://{OTHER}/plain'", None),
            # Past WebKit's one second of user-gesture forwarding to timers.
            ("late-open", f"setTimeout(function () {{ window.open('https://{OTHER}/late'); }}, 1500)",
             f"https://{OTHER}/late"),
        ]
        script = "".join(f"__step({json.dumps(name)}, function () {{ {code}; }});\n" for name, code, _ in steps)
        body = (f"<a id='out' href='https://{OTHER}/link?a=1'>out</a>"
                f"<form id='form' method='post' action='https://{OTHER}/post'>"
                "<input name='secret' value='hunter2'></form>")
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script, body)))
        self.cloud.route(self.cloud.path("away"), Response.redirect(f"https://{OTHER}/redirected"))
        self.cloud.route(self.cloud.path("away-plain"), Response.redirect(f"http://{OTHER}/redirected"))
        plain = PlainHttpRecorder().start()
        self.addCleanup(plain.stop)

        program, window = self.start()
        token = self.server.wait_report("ready", timeout=30)["token"]
        expected = []
        for name, _, opened in steps:
            self.run_step(window, name, token)
            if opened:
                expected.append(opened)
                self.xdg.wait_opened_url(len(expected))
            else:
                time.sleep(1.0)   # let the refusal happen before the next click
            # The page still takes a real click, in the same document.
        self.run_step(window, None, token)

        self.assert_opened(expected)
        self.assertEqual([f"{r.method} {r.path}" for r in self.server.requests(host=OTHER)], [])
        self.assertEqual(plain.seen, [])
        self.assertEqual(len(self.program_windows(program)), 1)
        self.quit(program, window)

    def test_a_refused_navigation_leaves_the_pages_requests_and_frames_alone(self):
        # Each refusal is tried while a request of the page is in flight, just after the page
        # has sent another one: both must reach their end, as if nothing had happened.
        steps = [
            ("script", f"location.href = 'https://{OTHER}/script#f'", f"https://{OTHER}/script#f"),
            ("link", "document.getElementById('out').click()", f"https://{OTHER}/link?a=1"),
            ("form-post", "document.getElementById('form').submit()", f"https://{OTHER}/post"),
            ("replace", f"location.replace('https://{OTHER}/replace')", f"https://{OTHER}/replace"),
        ]
        script = r"""
        function hold(name) {
          var x = new XMLHttpRequest();
          x.open('GET', 'held?step=' + name);
          x.onload = function () { __rigReport('held', {step: name, status: x.status, body: x.responseText}); };
          x.onerror = x.onabort = function () { __rigReport('held', {step: name, failed: true}); };
          x.send();
        }
        """
        for name, code, _ in steps:
            script += (f"__step({json.dumps(name + '-hold')}, function () {{ hold({json.dumps(name)}); }});\n"
                       f"__step({json.dumps(name)}, function () {{ __rigReport('before', {{step: {json.dumps(name)}}}); "
                       f"{code}; }});\n")
        # Frames go where they like: one of another site, and one that leaves for it itself.
        framed = f"<script>location.href = 'https://{OTHER}/framed';</script>"
        body = (f"<a id='out' href='https://{OTHER}/link?a=1'>out</a>"
                f"<form id='form' method='post' action='https://{OTHER}/post'>"
                "<input name='secret' value='hunter2'></form>"
                f"<iframe src='https://{OTHER}/frame'></iframe><iframe srcdoc=\"{framed}\"></iframe>")
        held = HeldAnswers()
        self.cloud.route(self.cloud.path("held"), held)
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script, body)))

        program, window = self.start()
        token = self.server.wait_report("ready", timeout=30)["token"]
        first = self.server.wait_for_request(path="/__rig/report/other-page")
        second = self.server.wait_for_request(path="/__rig/report/other-page", since=first.index + 1)
        self.assertEqual({first.json()["href"], second.json()["href"]}, {f"https://{OTHER}/frame", f"https://{OTHER}/framed"})
        expected = []
        for name, _, opened in steps:
            self.run_step(window, name + "-hold", token)
            self.server.wait_for_request(path=self.cloud.path("held"), where=lambda r: r.query == f"step={name}")
            mark = self.server.mark()
            self.run_step(window, name, token)
            expected.append(opened)
            self.xdg.wait_opened_url(len(expected))
            self.assertEqual(self.server.wait_report("before", since=mark), {"step": name})
            held.release(name)
            self.assertEqual(self.server.wait_report("held", since=mark),
                             {"step": name, "status": 200, "body": HELD_BODY})
        # Real clicks still reach the same document.
        self.run_step(window, None, token)

        self.assert_opened(expected)
        self.assertEqual(sorted(r.path for r in self.server.requests(host=OTHER) if not r.path.startswith("/__rig/")),
                         ["/frame", "/framed"])
        self.quit(program, window)

    def test_top_level_documents_that_never_leave_the_machine_are_refused_and_the_cloud_page_stays(self):
        steps = [
            ("about", "location.href = 'about:blank'"),
            ("data", "location.href = 'data:text/html,<p>data</p>'"),
            ("blob", "location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}))"),
        ]
        script = "".join(f"__step({json.dumps(name)}, function () {{ {code}; }});\n" for name, code in steps)
        # A frame may still show such documents.
        body = "<iframe src='data:text/html,<p>frame</p>'></iframe><iframe id='blank' src='about:blank'></iframe>"
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script, body)))

        program, window = self.start()
        token = self.server.wait_report("ready", timeout=30)["token"]
        for name, _ in steps:
            self.run_step(window, name, token)
            time.sleep(1.0)   # let the refusal happen before the next click
        # The same document took every click: the cloud page never went away, nor loaded again.
        report = self.run_step(window, None, token)
        self.assertEqual(report["href"], self.cloud.url("sign"))
        self.assertEqual(len(self.server.requests(path=self.cloud.sign_path)), 1)
        self.assert_opened([], settle=0.5)
        self.quit(program, window)

    def test_a_cloud_load_that_fails_on_the_network_sends_the_window_back_with_the_watchdog_message(self):
        gone = self.cloud.url("gone")
        script = f"__step('gone', function () {{ location.href = {json.dumps(gone)}; }});"
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script)))
        # The connection is closed without a reply: "Connection terminated unexpectedly".
        self.cloud.route(self.cloud.path("gone"), Response.stalled(0.2))

        program, window = self.start()
        token = self.server.wait_report("ready", timeout=30)["token"]
        self.run_step(window, "gone", token)
        started = time.monotonic()
        # Well before the watchdog's 15 s, which a load that never commits does not arm.
        self.assert_message(window, WATCHDOG_MESSAGE, timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.screenshot("sent-back", window)
        self.assert_opened([], settle=0.5)
        self.quit(program, window)


if __name__ == "__main__":
    unittest.main()
