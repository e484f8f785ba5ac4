"""The rig proves itself with programs that are not the client: curl, X clients, gio, dbus-send."""

import json
import subprocess
import time
import unittest

import rig
from rig import GOOD_INFO, Response


class NamespaceTest(rig.E2ETestCase):
    def curl(self, *args, timeout=30):
        """curl as a program in the test's world; (exit code, stdout, stderr)."""
        proc = subprocess.run(["curl", "-sS", *args], env=self.program_env(), capture_output=True,
                              text=True, timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr

    def test_built_in_hosts_resolve_to_the_stand_in_and_nothing_else_resolves(self):
        for host in self.settings.builtin_hosts:
            out = subprocess.run(["getent", "hosts", host], capture_output=True, text=True).stdout
            self.assertEqual(out.split()[:1], ["127.0.0.1"], host)
        self.assertNotEqual(subprocess.run(["getent", "hosts", "example.com"], capture_output=True).returncode, 0)
        addresses = subprocess.run(["ip", "-o", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout
        self.assertIn("192.0.2.1/32", addresses)
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout.splitlines()
        self.assertEqual([line.split(":")[1].strip() for line in links], ["lo"])

    def test_curl_fetches_the_info_document_trusting_the_test_ca(self):
        url = self.cloud.url("api/zamrilodex/info")
        code, out, err = self.curl("--fail", url)
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out), GOOD_INFO)
        request = self.server.wait_for_request(path=self.cloud.info_path)
        self.assertEqual((request.method, request.host, request.header("Host")),
                         ("GET", self.settings.cloud_host, self.settings.cloud_host))
        self.assertTrue(request.header("User-Agent").startswith("curl/"))

    def test_untrusted_certificate_fails_verification(self):
        self.use_untrusted_certificate()
        code, _, err = self.curl(self.cloud.url("api/zamrilodex/info"))
        self.assertEqual(code, 60, err)   # CURLE_PEER_FAILED_VERIFICATION
        self.server.wait_tls_failure()
        self.assertEqual(self.server.requests(), [])

    def test_scripted_answers_are_served_in_order_and_every_request_is_recorded(self):
        elsewhere = self.cloud.url("elsewhere")
        self.cloud.set_info(Response.redirect(elsewhere, 302),
                            Response.json("[]"),
                            Response.json(b"{\"mode\":", status=503),
                            Response.stalled(seconds=5),
                            Response.stalled_body(GOOD_INFO, sent_bytes=3, seconds=5),
                            Response.json(GOOD_INFO))
        url = self.cloud.url("api/zamrilodex/info")
        cases = [  # curl's exit code, HTTP status, body
            (0, "302", ""),
            (0, "200", "[]"),
            (0, "503", "{\"mode\":"),
            (28, "000", ""),       # time-out before any reply
            (28, "200", "{\"m"),   # time-out in the body
            (0, "200", json.dumps(GOOD_INFO, ensure_ascii=False)),
        ]
        for i, (want_code, want_status, want_body) in enumerate(cases):
            with self.subTest(answer=i):
                started = time.monotonic()
                code, out, _ = self.curl("--max-time", "2", "-w", "\n%{http_code}", url)
                body, _, status = out.rpartition("\n")
                self.assertEqual((code, status, body), (want_code, want_status, want_body))
                if want_code == 28:
                    self.assertGreaterEqual(time.monotonic() - started, 1.9)
        self.assertEqual(self.server.requests(path="/tovi-bot/bot/elsewhere"), [])
        self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), len(cases))

        code, _, err = self.curl("-H", "X-Probe: 1", "--data-binary", "{\"a\":1}", self.cloud.url("anything?q=2"))
        self.assertEqual(code, 0, err)
        post = self.server.wait_for_request(method="POST")
        self.assertEqual((post.path, post.query, post.header("x-probe"), post.json()),
                         ("/tovi-bot/bot/anything", "q=2", "1", {"a": 1}))

    def test_reports_posted_by_pages_are_returned_to_the_test(self):
        code, _, err = self.curl("-H", "Content-Type: application/json", "--data-binary", "{\"ok\":true,\"value\":7}",
                                 f"https://{self.settings.cloud_host}/__rig/report/answer")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.server.wait_report("answer"), {"ok": True, "value": 7})


class DisplayTest(rig.E2ETestCase):
    RED = "#c03030"

    def start_xmessage(self, *extra):
        program = self.launch(["xmessage", "-geometry", "400x200+100+120", "-bg", self.RED, "-fg", "white",
                               *extra, "tovi e2e"], dbus=False)
        # Xt clients set no _NET_WM_PID: found by class instead.
        return program, self.display.wait_for_window(lambda w: w.wm_class[:1] == ("xmessage",), timeout=15)

    def test_x_client_window_is_found_screenshot_and_closed_like_a_user_closes_it(self):
        program, window = self.start_xmessage()
        self.assertEqual(window.title, "xmessage")
        self.assertEqual(window.wm_class, ("xmessage", "Xmessage"))
        self.assertEqual((window.width, window.height), (400, 200))

        screen = self.screenshot("screen")
        self.assertEqual((screen.width, screen.height), self.display.size)
        inside = screen.crop(window.x, window.y, window.width, window.height)
        self.assertGreater(inside.fraction(rig.parse_color(self.RED)), 0.5)
        self.assertLess(screen.fraction(rig.parse_color(self.RED)), 0.2)

        own = self.screenshot("window", window)
        self.assertEqual((own.width, own.height), (400, 200))
        self.assertGreater(own.fraction(rig.parse_color(self.RED)), 0.5)

        self.display.close(window.id)
        self.display.wait_until_gone(window.id)
        self.assertIsNotNone(program.wait_exit(10))

    def test_keys_reach_the_active_window(self):
        program, window = self.start_xmessage("-buttons", "quit:3", "-default", "quit")
        self.display.press("Return", window.id)
        self.assertEqual(program.wait_exit(10), 3)


class SessionTest(rig.E2ETestCase):
    def test_keyring_is_unlocked_in_the_programs_session_bus(self):
        program = self.launch(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                               "string:org.freedesktop.Secret.Collection", "string:Locked"], keyring=True)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())
        self.assertIn("boolean false", program.stdout())
        self.assertNotIn("TOVI_E2E_KEYRING_PASSWORD", program.stdout())

    def test_recording_browser_receives_urls_the_system_opens(self):
        for url in ("https://example.test/a?b=1", "mailto:someone@example.test"):
            program = self.launch(["gio", "open", url])
            self.assertEqual(program.wait_exit(20), 0, program.stderr())
        self.assertEqual(self.xdg.wait_opened_url(2), ["https://example.test/a?b=1", "mailto:someone@example.test"])


if __name__ == "__main__":
    unittest.main()
