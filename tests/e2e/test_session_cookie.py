"""The cloud session cookie, read from a real web view's cookie store.

tests/support/cookie_probe opens a page of the stand-in cloud in a window of the real framework
on the GTK backend; the page's response sets the cookies. The probe then reads the session cookie
for several URLs under the cloud base, off the main thread, and prints each result beside the
store's own answer for that URL.
"""

import json
import os
import unittest

import rig

SECURE = "__Secure-better-auth.session_token"
PLAIN = "better-auth.session_token"


class SessionCookieTest(rig.E2ETestCase):
    def probe_path(self):
        return self.require_program(os.path.join(self.settings.binary_dir, "tests", "support", "cookie_probe",
                                                 "cookie_probe"))

    def test_the_session_cookie_prefers_the_secure_name_on_the_cloud_host_only(self):
        probe = self.probe_path()
        host = self.settings.cloud_host
        parent = host.split(".", 1)[1]

        # Each case lives under a path of its own below the cloud base.
        def cookie(name, value, scope, *attributes):
            return "; ".join([f"{name}={value}", f"Path={self.cloud.app_path}/{scope}", *attributes])

        cookies = [
            cookie(PLAIN, "plain-1", "both"),
            cookie(SECURE, "secure-1", "both", "Secure"),
            cookie(PLAIN, "plain-2", "fallback"),
            cookie("Better-Auth.session_token", "other-case-2", "fallback"),
            cookie(SECURE, "", "empty", "Secure"),
            cookie(PLAIN, "plain-3", "empty"),
            cookie(PLAIN, "host-4", "domain", f"Domain={host}"),
            cookie(SECURE, "parent-4", "domain", f"Domain={parent}", "Secure"),
            cookie(PLAIN, "parent-5", "parent", f"Domain={parent}"),
            cookie("unrelated", "x", "parent"),
        ]
        page = self.cloud.page("cookies", "<!DOCTYPE html><title>cookies</title><p>cookies set</p>",
                               headers=[("Set-Cookie", c) for c in cookies])
        expected = {
            "both/a": f"{SECURE}=secure-1",           # both names: the secure one wins
            "fallback/a": f"{PLAIN}=plain-2",         # a name in other letter case is no session cookie
            "empty": f"{SECURE}=",                    # an empty preferred value still wins
            "domain/a": f"{PLAIN}=host-4",            # ".<host>" counts, a parent domain does not
            "parent/a": None,                         # only a parent-domain session cookie
            "elsewhere": None,                        # no cookie for this path at all
        }
        urls = {self.cloud.url(path): path for path in expected}
        program = self.launch([probe, page, *urls])
        self.assertEqual(program.wait_exit(60), 0, program.stderr()[-3000:])
        # Other lines (the session bus talks on standard output too) are not the probe's.
        lines = [json.loads(line) for line in program.stdout().splitlines() if line.startswith("{")]

        reads = {urls[line["url"]]: line for line in lines if "url" in line}
        self.assertEqual({path: read["session"] for path, read in reads.items()}, expected)

        # The store did hold the cookies that the reader passed over.
        def store(path):
            return {(c["name"], c["value"], c["domain"].lstrip(".")) for c in reads[path]["store"]}
        self.assertIn((SECURE, "parent-4", parent), store("domain/a"))
        self.assertIn((PLAIN, "host-4", host), store("domain/a"))
        self.assertIn((PLAIN, "parent-5", parent), store("parent/a"))
        self.assertIn(("Better-Auth.session_token", "other-case-2", host), store("fallback/a"))

        # On the event-loop thread, and after the window has gone, the read gives nothing.
        [main_thread] = [line["main_thread"] for line in lines if "main_thread" in line]
        [after_close] = [line["after_close"] for line in lines if "after_close" in line]
        self.assertIsNone(main_thread)
        self.assertIsNone(after_close)


if __name__ == "__main__":
    unittest.main()
