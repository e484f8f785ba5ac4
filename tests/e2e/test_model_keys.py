"""Local model keys, end to end: the cloud page stores a model API key through store_model_keys.

The real tovi-bot runs with a real gnome-keyring in its session; the stand-in cloud's sign-in page
calls the command and reports each reply, and answers api/me as each test scripts it. What is
looked at: the api/me requests, the sealed files and their modes, and a later program run
(tests/support/model_key_probe, beside a copy of tovi-keyseal) that reads the key back through
fill_local_key in the same keyring.
"""

import glob
import hashlib
import json
import os
import shutil
import stat
import threading
import unittest

import rig
from rig import Response

SESSION = "__Secure-better-auth.session_token"
ACCOUNT_CHANGED = "The model settings account has changed."
UNVERIFIED = "Could not verify the account for the local model key."
UNSUPPORTED = "Use a supported desktop model provider and an HTTPS endpoint in production."
STORAGE_UNAVAILABLE = "Desktop key storage unavailable."
OPENAI = "https://api.openai.com/v1"

# `__step(name, command, args)`: the bridge call, reported as <name> with {ok, value | error}.
_STEP_JS = r"""
function __step(name, command, args) {
  return __rigCall(command, args).then(
    function (value) { __rigReport(name, {ok: true, value: value === undefined ? null : value}); },
    function (error) { __rigReport(name, {ok: false, error: error instanceof Error ? "Error: " + error.message : error}); });
}
function __sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
// Resolves once the stand-in has received the api/me request.
async function __meSeen() {
  for (var i = 0; i < 400; i++) {
    var seen = await fetch("me-seen").then(function (r) { return r.json(); });
    if (seen) return;
    await __sleep(25);
  }
}
"""


def key(provider="openai", base_url=OPENAI, api_key="sk-e2e-0123456789abcdef", version="v1"):
    return {"version": version, "provider": provider, "baseUrl": base_url, "apiKey": api_key}


class ModelKeysCase(rig.E2ETestCase):
    """Steps shared by the model-key tests (no tests of its own)."""

    def setUp(self):
        super().setUp()
        self.me_seen = threading.Event()
        self.cloud.route(self.cloud.path("me-seen"), lambda request: Response.json(self.me_seen.is_set()))

    def open_page(self, script, keyring=True, env=None, dbus=True):
        """Starts the client on the cloud page (with a session cookie the page may change) running `script`."""
        cookie = f"{SESSION}=sess-1; Path=/; Secure; SameSite=Lax"
        page = rig.bridge_page("model settings", _STEP_JS + "(async function () {\n" + script + "\n})();")
        self.cloud.route(self.cloud.sign_path, Response.html(page, headers=[("Set-Cookie", cookie)]))
        program = self.launch(keyring=keyring, env=env, dbus=dbus)
        return program, self.wait_for_program_window(program)

    def answer_me(self, *answers):
        def seen(answer):
            def respond(request):
                self.me_seen.set()
                return answer(request) if callable(answer) else answer
            return respond
        self.cloud.route(self.cloud.path("api/me"), *[seen(a) for a in answers])

    def me_requests(self):
        return self.server.requests(host=self.cloud.host, path=self.cloud.path("api/me"))

    def key_folder(self, actor, k):
        identity = json.dumps([self.cloud.base_url, actor, k["version"], k["provider"], k["baseUrl"]],
                              separators=(",", ":"), ensure_ascii=False)
        return os.path.join(self.app_data_dir, "model-keys", hashlib.sha256(identity.encode()).hexdigest())

    def stored_folders(self):
        return sorted(os.listdir(os.path.join(self.app_data_dir, "model-keys"))) \
            if os.path.isdir(os.path.join(self.app_data_dir, "model-keys")) else []

    def probe(self, actor, version, connection):
        """A later run of the program's code: fill_local_key with the sealer beside it, in the same keyring."""
        source = os.path.join(self.settings.binary_dir, "tests", "support", "model_key_probe", "model_key_probe")
        self.require_program(source)
        folder = os.path.join(self.dir, "probe")
        os.makedirs(folder, exist_ok=True)
        shutil.copy2(source, folder)
        shutil.copy2(os.path.join(os.path.dirname(self.settings.tovi_bot), "tovi-keyseal"), folder)
        request = json.dumps({"connection": connection})
        run = self.launch([os.path.join(folder, "model_key_probe"), self.app_data_dir, self.cloud.base_url, actor,
                           version, request], keyring=True)
        self.assertEqual(run.wait_exit(30), 0, run.stderr())
        [line] = [line for line in run.stdout().splitlines() if line.startswith("{")]
        return json.loads(line)


class StoreModelKeysTest(ModelKeysCase):
    def test_a_stored_key_is_sealed_in_its_own_folder_and_a_later_run_reads_it_back(self):
        secret = "sk-e2e-live-5a9f0c3e"
        stored = key(api_key=secret)
        self.answer_me(Response.json({"user": {"id": "user-7", "name": "E2E"}}))
        program, window = self.open_page(f"""
            await __step("store", "store_model_keys", {{actor: "user-7", keys: [{json.dumps(stored)}]}});
        """)
        self.assertEqual(self.server.wait_report("store", timeout=30), {"ok": True, "value": None})

        [me] = self.me_requests()
        self.assertEqual(me.method, "GET")
        self.assertEqual(me.header_all("cookie"), [f"{SESSION}=sess-1"])
        self.assertEqual(me.header_all("x-quenlix-account-id"), ["user-7"])
        self.assertEqual(me.body, b"")

        folder = self.key_folder("user-7", stored)
        sealed = os.path.join(folder, ".secrets", "OPENAI_API_KEY.dpapi")
        self.assertEqual(os.listdir(os.path.join(folder, ".secrets")), ["OPENAI_API_KEY.dpapi"])
        self.assertEqual(stat.S_IMODE(os.lstat(sealed).st_mode), 0o600)
        for path in (os.path.join(folder, ".secrets"), folder, os.path.dirname(folder)):
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o700, path)
        content = self.read_bytes(sealed)
        self.assertNotIn(secret.encode(), content)
        self.assertRegex(content.decode("ascii"), r"^[A-Za-z0-9+/]+={0,2}$")
        self.quit(program, window)

        # Nothing of the key reached the log or standard error.
        for path in glob.glob(os.path.join(self.xdg.app_log_dir(self.settings.identifier), "*.log")):
            with open(path, encoding="utf-8", errors="replace") as f:
                self.assertNotIn(secret, f.read())
        self.assertNotIn(secret, program.stderr())

        connection = {"provider": "openai", "baseUrl": OPENAI, "model": "m"}
        self.assertEqual(self.probe("user-7", "v1", connection),
                         {"filled": True, "request": {"connection": {**connection, "apiKey": secret}}})
        self.assertEqual(self.probe("user-7", "v2", connection)["filled"], False)

    def test_a_list_stops_at_its_first_unsupported_key(self):
        self.answer_me(Response.json({"user": {"id": "u1"}}))
        keys = [key(), key(provider="OpenAI", api_key="sk-second"), key(provider="anthropic", api_key="sk-third",
                                                                         base_url="https://api.anthropic.com")]
        program, window = self.open_page(f"""
            await __step("store", "store_model_keys", {{actor: "u1", keys: {json.dumps(keys)}}});
            await __step("empty", "store_model_keys", {{actor: "u1", keys: []}});
        """)
        self.assertEqual(self.server.wait_report("store", timeout=30), {"ok": False, "error": UNSUPPORTED})
        self.assertEqual(self.stored_folders(), [os.path.basename(self.key_folder("u1", keys[0]))])
        # An empty list stores nothing, after the whole account check.
        self.assertEqual(self.server.wait_report("empty", timeout=30), {"ok": True, "value": None})
        self.assertEqual(len(self.me_requests()), 2)
        self.quit(program, window)

    def test_account_check_answers_decide_the_message_and_nothing_is_written(self):
        # One answer per call, in the page's order.
        cases = [
            ("unauthorized", "u1", Response.json({"error": "no"}, status=401), UNVERIFIED),
            ("server error", "u1", Response.json({"user": {"id": "u1"}}, status=503), UNVERIFIED),
            ("not JSON", "u1", Response.text("<html>"), UNVERIFIED),
            ("two values", "u1", Response.json('{"user":{"id":"u1"}} {}'), UNVERIFIED),
            ("nested 257 levels", "u1", Response.json('{"user":{"id":"u1"},"x":' + "[" * 256 + "]" * 256 + "}"),
             UNVERIFIED),
            ("a number for the text 42", "42", Response.json({"user": {"id": 42}}), ACCOUNT_CHANGED),
            ("another account", "u1", Response.json({"user": {"id": "u2"}}), ACCOUNT_CHANGED),
            ("no user", "u1", Response.json({"id": "u1"}), ACCOUNT_CHANGED),
            ("an actor with a line break", "u1\r\nx-extra: 1", Response.json({"user": {"id": "u1"}}), UNVERIFIED),
        ]
        self.answer_me(*[answer for _, actor, answer, _ in cases if "\r" not in actor])
        steps = "\n".join(f'await __step("case{i}", "store_model_keys", {{actor: {json.dumps(actor)}, '
                          f'keys: [{json.dumps(key())}]}});' for i, (_, actor, _, _) in enumerate(cases))
        program, window = self.open_page(steps)
        for i, (what, _, _, message) in enumerate(cases):
            with self.subTest(what):
                self.assertEqual(self.server.wait_report(f"case{i}", timeout=30), {"ok": False, "error": message})
        # The actor with a line break never reached the network.
        self.assertEqual(len(self.me_requests()), len(cases) - 1)
        self.assertEqual(self.stored_folders(), [])
        self.quit(program, window)

    def test_a_changed_cookie_or_a_navigation_during_the_check_writes_nothing(self):
        cases = [
            ("cookie", f'document.cookie = "{SESSION}=sess-2; Path=/; Secure";'),
            ("navigation", 'history.pushState(null, "", "/tovi-bot/elsewhere");'),
        ]
        for what, change in cases:
            with self.subTest(what):
                self.me_seen.clear()
                mark = self.server.mark()

                def confirm_after_change(request, what=what, mark=mark):
                    self.server.wait_report(f"{what}-changed", timeout=20, since=mark)
                    return Response.json({"user": {"id": "u1"}})
                self.answer_me(confirm_after_change)
                program, window = self.open_page(f"""
                    var stored = __step("store", "store_model_keys", {{actor: "u1", keys: [{json.dumps(key())}]}});
                    await __meSeen();
                    {change}
                    __rigReport("{what}-changed", location.href);
                    await stored;
                """)
                self.assertEqual(self.server.wait_report("store", timeout=30, since=mark),
                                 {"ok": False, "error": ACCOUNT_CHANGED})
                self.assertEqual(self.stored_folders(), [])
                self.quit(program, window)

    def test_without_a_secret_service_the_page_hears_that_key_storage_is_unavailable(self):
        # No session bus at all (a bus without a keyring would have the desktop prompt instead): an
        # address where nothing listens. (A socket folder that does not exist leaves no sandbox.)
        self.answer_me(Response.json({"user": {"id": "u1"}}))
        program, window = self.open_page(f"""
            await __step("store", "store_model_keys", {{actor: "u1", keys: [{json.dumps(key())}]}});
        """, keyring=False, dbus=False, env={"DBUS_SESSION_BUS_ADDRESS": "unix:abstract=tovi-e2e-no-bus"})
        self.assertEqual(self.server.wait_report("store", timeout=60), {"ok": False, "error": STORAGE_UNAVAILABLE})
        self.assertFalse(os.path.exists(os.path.join(self.key_folder("u1", key()), ".secrets", "OPENAI_API_KEY.dpapi")))
        self.quit(program, window)


if __name__ == "__main__":
    unittest.main()
