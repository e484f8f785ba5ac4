"""Top-level navigations of the main window decided before any request leaves, end to end.

The cloud page tries to leave in every way a page can (a link, a form POST, script, a redirect,
documents that never leave the machine, a window opened outside a user gesture); each try is
started by a real click, and the next real click must reach the same document again. The other
site must see no request at all, and the system browser gets each https address once.
"""

import json
import time
import unittest

from rig import Response
from test_navigation import OTHER, WATCHDOG_MESSAGE, NavigationCase, cloud_page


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
        self.assertEqual(len(self.program_windows(program)), 1)
        self.quit(program, window)

    def test_top_level_documents_that_never_leave_the_machine_are_refused_and_the_cloud_page_stays(self):
        # A refused document may commit before it can be stopped; the cloud page then comes
        # back as a new document, so the steps go on from where they were (sessionStorage).
        steps = [
            ("about", "location.href = 'about:blank'"),
            ("data", "location.href = 'data:text/html,<p>data</p>'"),
            ("blob", "location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}))"),
        ]
        script = "var __done = +(sessionStorage.getItem('done') || 0);\n"
        for i, (name, code) in enumerate(steps):
            script += (f"if (__done <= {i}) __step({json.dumps(name)}, function () {{ "
                       f"sessionStorage.setItem('done', '{i + 1}'); {code}; }});\n")
        # A frame may still show such documents.
        body = "<iframe src='data:text/html,<p>frame</p>'></iframe><iframe id='blank' src='about:blank'></iframe>"
        self.cloud.route(self.cloud.sign_path, Response.html(cloud_page("cloud page", script, body)))

        program, window = self.start()
        self.server.wait_report("ready", timeout=30)
        for name, _ in steps:
            report = self.run_step_anywhere(window, name)
            time.sleep(1.5)   # the refusal, and the cloud page back if it had gone
        report = self.run_step_anywhere(window, None)
        self.assertEqual(report["href"], self.cloud.url("sign"))
        self.assert_opened([], settle=0.5)
        self.quit(program, window)

    def run_step_anywhere(self, window, name):
        """Click once; the report of it, from whichever cloud document shows."""
        mark = self.server.mark()
        self.click_page(window)
        report = self.server.wait_report("step", since=mark)
        self.assertEqual(report["name"], name, "the click reached no cloud page")
        return report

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
