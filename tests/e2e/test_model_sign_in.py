"""Model-provider sign-in from the cloud page, end to end.

The real tovi-bot connects to the stand-in cloud, whose page calls model_auth_begin,
model_auth_finish and model_auth_cancel through the bridge and reports every reply back. The
providers are stand-ins on their built-in hosts (tests/support/providers); the system browser is
the rig's recorder, and for Google the test itself plays the browser: it follows the stand-in's
redirect to the program's loopback listener. Every test ends by looking for its secrets in the
log file and on standard error.
"""

import glob
import hashlib
import base64
import http.client
import json
import os
import re
import socket
import ssl
import time
import unittest
from urllib.parse import parse_qsl, urlparse

import rig
from providers import (GoogleSites, PlainHttpServer, ProviderSettings, UnbiasedSite, XaiSites, device_reply,
                       form_pairs)
from rig import Response

SUPERSEDED = "This sign-in no longer belongs to the current model editor. Start again."
XAI_SCOPE = "openid profile email offline_access grok-cli:access api:access"
GOOGLE_SCOPE = ("https://www.googleapis.com/auth/cloud-platform "
                "https://www.googleapis.com/auth/generative-language.retriever")
RECORD_KEYS = ["version", "sessionId", "provider", "clientId", "accessToken", "refreshToken", "expiresAt", "scope",
               "proxyToken"]
BASE64URL_43 = re.compile(r"^[A-Za-z0-9_-]{43}$")

# Cloud pages here get `__step(name, command, args)`: the bridge call, reported as <name> with
# {ok, value | error, start, end} (times in ms since the page's time origin, plus the epoch
# time), and giving the value (or null) to the page's script.
_STEP_JS = r"""
function __now() { return performance.timeOrigin + performance.now(); }
function __step(name, command, args) {
  var start = __now();
  return __rigCall(command, args).then(
    function (value) { __rigReport(name, {ok: true, value: value, start: start, end: __now()}); return value; },
    function (error) {
      __rigReport(name, {ok: false, error: error instanceof Error ? "Error: " + error.message : error,
                         start: start, end: __now()});
      return null;
    });
}
function __sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
"""


def sign_in_page(script: str) -> str:
    return rig.bridge_page("model editor", _STEP_JS + "(async function () {\n" + script + "\n})();")


class SignInCase(rig.E2ETestCase):
    """Steps shared by the sign-in tests (no tests of its own)."""

    def setUp(self):
        super().setUp()
        self.providers = ProviderSettings.load(self.settings.binary_dir)
        self.xai = XaiSites(self.server, self.providers)
        self.secrets = []

    def open_page(self, script: str, env=None):
        """Starts the client on the cloud page running `script`: (program, window)."""
        self.cloud.route(self.cloud.sign_path, Response.html(sign_in_page(script)))
        program = self.launch(env=env)
        return program, self.wait_for_program_window(program)

    def report(self, name, timeout=30.0, since=0):
        return self.server.wait_report(name, timeout=timeout, since=since)

    def assert_no_secrets(self, program, window):
        """Quits, then looks for every secret of the test in the log files and on standard error."""
        self.quit(program, window)
        logs = glob.glob(os.path.join(self.xdg.app_log_dir(self.settings.identifier), "*.log"))
        self.assertTrue(logs, "no log file was written")
        texts = {path: open(path, encoding="utf-8", errors="replace").read() for path in logs}
        texts["standard error"] = program.stderr()
        for secret in self.secrets:
            for where, text in texts.items():
                self.assertNotIn(secret, text, f"a secret reached {where}")

    def token_polls(self, since=0):
        return self.server.requests(host=self.xai.auth.host, path=self.xai.token_path, since=since)


class XaiSignInTest(SignInCase):
    def test_device_sign_in_polls_at_the_interval_until_the_tokens_arrive(self):
        complete = self.xai.device_url("user_code=WXYZ-2345")
        self.xai.device(device_reply("xai-device-code-7f3", "WXYZ-2345", self.xai.device_url(), interval=1,
                                     expires_in=600, complete=complete))
        pending = Response.json({"error": "authorization_pending"}, status=400)
        tokens = {"access_token": "xai-access-9d1c", "refresh_token": "xai-refresh-44ab", "expires_in": 7200,
                  "token_type": "Bearer"}
        self.xai.token(pending, pending, Response.json(tokens))
        self.secrets = ["xai-device-code-7f3", "xai-access-9d1c", "xai-refresh-44ab"]
        program, window = self.open_page("""
            var begun = await __step("begin", "model_auth_begin", {provider: "xai"});
            if (begun) await __step("finish", "model_auth_finish", {attemptId: begun.attemptId});
        """)

        begin = self.report("begin")
        self.assertTrue(begin["ok"], begin)
        self.assertEqual(list(begin["value"]), ["attemptId", "url", "userCode"])
        self.assertRegex(begin["value"]["attemptId"], BASE64URL_43)
        self.assertEqual(begin["value"]["url"], complete)
        self.assertEqual(begin["value"]["userCode"], "WXYZ-2345")
        self.assertEqual(self.xdg.wait_opened_url(1), [complete])

        finish = self.report("finish", timeout=30)
        self.assertTrue(finish["ok"], finish)
        value = finish["value"]
        self.assertEqual(list(value), ["kind", "provider", "record"])
        self.assertEqual((value["kind"], value["provider"]), ("oauth", "xai"))
        record = value["record"]
        self.assertEqual(list(record), RECORD_KEYS)
        self.assertEqual((record["version"], record["provider"], record["clientId"], record["accessToken"],
                          record["refreshToken"], record["scope"]),
                         (1, "xai", self.providers.xai_client_id, "xai-access-9d1c", "xai-refresh-44ab", XAI_SCOPE))
        self.assertRegex(record["sessionId"], BASE64URL_43)
        self.assertRegex(record["proxyToken"], BASE64URL_43)
        self.assertAlmostEqual(record["expiresAt"], finish["end"] + 7200 * 1000, delta=5000)

        [device] = self.server.requests(host=self.xai.auth.host, path=self.xai.device_path)
        self.assertEqual(device.method, "POST")
        self.assertEqual(device.body.decode(), f"client_id={self.providers.xai_client_id}"
                         "&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess&referrer=quenlix")
        self.assertEqual(device.header("User-Agent"), "Quenlix/desktop-provider-oauth")
        polls = self.token_polls()
        self.assertEqual(len(polls), 3)
        for poll in polls:
            self.assertEqual(poll.body.decode(), "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                             f"&client_id={self.providers.xai_client_id}&device_code=xai-device-code-7f3")
        times = [device.time] + [poll.time for poll in polls]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(gap >= 0.95 for gap in gaps), f"polls {gaps} s apart, interval 1 s")
        self.assert_no_secrets(program, window)

    def test_a_second_begin_supersedes_the_first_which_never_polls(self):
        self.xai.device(device_reply("device-code-A1", "AAAA-1111", self.xai.device_url(), interval=1),
                        device_reply("device-code-B2", "BBBB-2222", self.xai.device_url(), interval=1))
        self.xai.token(Response.json({"access_token": "at-B", "refresh_token": "rt-B"}))
        self.secrets = ["device-code-A1", "device-code-B2", "at-B", "rt-B"]
        program, window = self.open_page("""
            var a = await __step("begin-a", "model_auth_begin", {provider: "xai"});
            var b = await __step("begin-b", "model_auth_begin", {provider: "xai"});
            await __step("finish-a", "model_auth_finish", {attemptId: a.attemptId});
            await __step("finish-b", "model_auth_finish", {attemptId: b.attemptId});
        """)
        a, b = self.report("begin-a"), self.report("begin-b")
        self.assertEqual((a["value"]["userCode"], b["value"]["userCode"]), ("AAAA-1111", "BBBB-2222"))
        finish_a = self.report("finish-a")
        self.assertEqual(finish_a["error"], SUPERSEDED)
        self.assertLess(finish_a["end"] - finish_a["start"], 300, "the superseded finish waited")
        finish_b = self.report("finish-b")
        self.assertEqual(finish_b["value"]["record"]["accessToken"], "at-B")
        polls = self.token_polls()
        self.assertEqual(len(polls), 1)
        self.assertIn("device_code=device-code-B2", polls[0].body.decode())
        self.assertFalse([r for r in self.server.requests() if b"device-code-A1" in r.body])
        self.assert_no_secrets(program, window)

    def test_cancel_during_a_long_wait_ends_the_finish_at_once(self):
        self.xai.device(device_reply("device-code-C3", "CCCC-3333", self.xai.device_url(), interval=30))
        self.secrets = ["device-code-C3"]
        program, window = self.open_page("""
            var begun = await __step("begin", "model_auth_begin", {provider: "xai"});
            var finishing = __step("finish", "model_auth_finish", {attemptId: begun.attemptId});
            await __sleep(700);
            await __step("cancel", "model_auth_cancel", {attemptId: begun.attemptId});
            await finishing;
            await __step("finish-again", "model_auth_finish", {attemptId: begun.attemptId});
        """)
        cancel = self.report("cancel")
        self.assertEqual((cancel["ok"], cancel["value"]), (True, None))
        finish = self.report("finish")
        self.assertEqual(finish["error"], SUPERSEDED)
        self.assertLess(finish["end"] - cancel["start"], 150, "the finish outlived the cancel")
        self.assertEqual(self.report("finish-again")["error"], SUPERSEDED)
        self.assertEqual(self.token_polls(), [])
        self.assert_no_secrets(program, window)

    def test_a_page_load_during_a_running_finish_cancels_it(self):
        self.xai.device(device_reply("device-code-D4", "DDDD-4444", self.xai.device_url(), interval=1))
        self.xai.token(Response.json({"error": "authorization_pending"}, status=400))
        # The framework reports a page load when the new document commits, so the old page is
        # gone by then: the new one tries the old attempt again.
        self.cloud.page("next", sign_in_page("""
            await __step("finish-old", "model_auth_finish", {attemptId: localStorage.getItem("attemptId")});
        """))
        self.secrets = ["device-code-D4"]
        program, window = self.open_page("""
            var begun = await __step("begin", "model_auth_begin", {provider: "xai"});
            localStorage.setItem("attemptId", begun.attemptId);
            __rigCall("model_auth_finish", {attemptId: begun.attemptId});
            await __sleep(2500);
            location.href = "next";
        """)
        self.report("begin")
        self.server.wait_for_request(host=self.xai.auth.host, path=self.xai.token_path, timeout=15)
        loaded = self.server.wait_for_request(path=self.cloud.path("next"), timeout=30)
        again = self.report("finish-old")
        self.assertEqual(again["error"], SUPERSEDED)
        self.assertLess(again["end"] - again["start"], 300, "the refusal waited")
        time.sleep(2.5)   # more than two intervals
        late = [poll for poll in self.token_polls() if poll.time > loaded.time + 0.5]
        self.assertEqual(late, [], "the sign-in kept polling after the page load")
        self.assertGreaterEqual(len(self.token_polls()), 1)
        self.assert_no_secrets(program, window)


class UnbiasedSignInTest(SignInCase):
    def test_the_platform_from_the_environment_over_plain_http_gives_an_api_key(self):
        plain = PlainHttpServer(self.ns.server_certificate(self.hosts)).start()
        self.addCleanup(plain.stop)
        platform = UnbiasedSite(plain.site("127.0.0.1"), plain.origin)
        activate = plain.origin + "/device?user_code=UB-777"
        platform.device(device_reply("unbiased-device-5e", "UB-777", plain.origin + "/device", interval=1,
                                     complete=activate))
        platform.token(Response.json({"error": "authorization_pending"}, status=400),
                       Response.json({"error": "slow_down"}, status=400),
                       Response.json({"access_token": "unbiased-key-81f2", "token_type": "bearer"}))
        self.secrets = ["unbiased-device-5e", "unbiased-key-81f2"]
        program, window = self.open_page("""
            var begun = await __step("begin", "model_auth_begin", {provider: "unbiased"});
            if (begun) await __step("finish", "model_auth_finish", {attemptId: begun.attemptId});
        """, env={"QUENLIX_UNBIASED_PLATFORM_URL": plain.origin + "//"})
        begin = self.report("begin")
        self.assertEqual(begin["value"]["url"], activate, begin)
        self.assertEqual(begin["value"]["userCode"], "UB-777")
        self.assertEqual(self.xdg.wait_opened_url(1), [activate])
        finish = self.report("finish", timeout=30)
        self.assertEqual(json.dumps(finish["value"], separators=(",", ":")),
                         '{"kind":"apiKey","provider":"unbiased","apiKey":"unbiased-key-81f2"}')

        client_id = self.providers.unbiased_client_id
        [device] = plain.requests(path=UnbiasedSite.device_path)
        self.assertEqual(device.body.decode(), f"client_id={client_id}&device_name=Desktop")
        polls = plain.requests(path=UnbiasedSite.token_path)
        self.assertEqual([p.body.decode() for p in polls], [
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=unbiased-device-5e"
            f"&client_id={client_id}"] * 3)
        gaps = [b.time - a.time for a, b in zip([device, *polls], polls)]
        self.assertGreaterEqual(gaps[0], 0.95)
        self.assertGreaterEqual(gaps[1], 0.95)
        self.assertGreaterEqual(gaps[2], 5.9, f"slow_down did not add 5 s: {gaps}")
        self.assertEqual(self.server.requests(host=urlparse(self.providers.unbiased_platform_origin).hostname), [])
        self.assert_no_secrets(program, window)


class GoogleSignInTest(SignInCase):
    CODE = "4/0google-auth-code-93"

    def setUp(self):
        super().setUp()
        self.google = GoogleSites(self.server, self.providers, self.CODE)
        self.google.token(Response.json({"access_token": "ya29.google-access", "refresh_token": "1//google-refresh",
                                         "expires_in": 3599, "scope": GOOGLE_SCOPE, "token_type": "Bearer"}))
        self.env = {"QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_ID": "tovi-desktop.apps.example",
                    "QUENLIX_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT": " tovi-quota ",
                    "QUENLIX_GOOGLE_MODEL_OAUTH_CLIENT_SECRET": "google-secret-5a"}

    @staticmethod
    def raw_get(port, target):
        """One request to the loopback listener; every byte of the reply."""
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            chunks = []
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def browse(self, url):
        """The browser: opens the authorization URL, follows the redirect to the loopback
        listener; the listener's reply, byte for byte."""
        parsed = urlparse(url)
        connection = http.client.HTTPSConnection(parsed.hostname, 443, context=ssl.create_default_context(),
                                                 timeout=10)
        connection.request("GET", parsed.path + "?" + parsed.query)
        answer = connection.getresponse()
        self.assertEqual(answer.status, 302)
        back = urlparse(answer.getheader("Location"))
        connection.close()
        return self.raw_get(back.port, back.path + "?" + back.query)

    def test_loopback_sign_in_with_pkce(self):
        program, window = self.open_page("""
            var begun = await __step("begin", "model_auth_begin", {provider: "google"});
            if (begun) await __step("finish", "model_auth_finish", {attemptId: begun.attemptId});
        """, env=self.env)
        begin = self.report("begin")
        self.assertTrue(begin["ok"], begin)
        self.assertIsNone(begin["value"]["userCode"])
        url = begin["value"]["url"]
        self.assertEqual(self.xdg.wait_opened_url(1), [url])
        self.assertTrue(url.startswith(self.providers.google_auth_endpoint + "?"), url)
        query = parse_qsl(urlparse(url).query)
        self.assertEqual([k for k, _ in query], ["client_id", "redirect_uri", "response_type", "scope", "access_type",
                                                "prompt", "state", "code_challenge", "code_challenge_method"])
        pairs = dict(query)
        self.assertIn("scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform+https%3A%2F%2F", url)
        redirect = urlparse(pairs["redirect_uri"])
        self.assertEqual((redirect.scheme, redirect.hostname, redirect.path), ("http", "127.0.0.1", "/oauth/callback"))
        self.secrets = [self.CODE, "ya29.google-access", "1//google-refresh"]

        # A callback with another state is answered and the sign-in goes on waiting.
        wrong = self.raw_get(redirect.port, f"/oauth/callback?state=not-{pairs['state']}&code=stolen")
        self.assertEqual(wrong, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nInvalid sign-in callback.")
        self.assertEqual(len(wrong), 72)
        time.sleep(1.0)
        self.assertEqual(self.server.requests(path="/__rig/report/finish"), [])

        reply = self.browse(url)
        self.assertEqual(reply, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                                b"Return to vuvavoz to finish signing in.")
        self.assertEqual(len(reply), 103)

        finish = self.report("finish")
        self.assertTrue(finish["ok"], finish)
        record = finish["value"]["record"]
        self.assertEqual(list(record), ["version", "sessionId", "provider", "clientId", "clientSecret", "accessToken",
                                        "refreshToken", "expiresAt", "scope", "quotaProject", "proxyToken"])
        self.assertEqual((record["provider"], record["clientId"], record["clientSecret"], record["quotaProject"],
                          record["accessToken"], record["scope"]),
                         ("google", "tovi-desktop.apps.example", "google-secret-5a", "tovi-quota",
                          "ya29.google-access", GOOGLE_SCOPE))

        [exchange] = self.server.requests(host=self.google.token_site.host, path=self.google.token_path)
        form = form_pairs(exchange.body)
        self.assertEqual([k for k, _ in form], ["client_id", "code", "code_verifier", "redirect_uri", "grant_type",
                                               "client_secret"])
        sent = dict(form)
        self.assertEqual((sent["code"], sent["redirect_uri"], sent["grant_type"]),
                         (self.CODE, pairs["redirect_uri"], "authorization_code"))
        verifier = sent["code_verifier"]
        self.assertRegex(verifier, BASE64URL_43)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        self.assertEqual(challenge, pairs["code_challenge"])
        self.secrets.append(verifier)

        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", redirect.port), timeout=5).close()
        self.assert_no_secrets(program, window)


if __name__ == "__main__":
    unittest.main()
