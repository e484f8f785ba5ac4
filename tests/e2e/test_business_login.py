"""The business login with the real program: the merchant login window and the MCP login window.

The cloud page is a puppet of the test (tests/support/business_login): it makes the bridge calls the
test queues and reports their outcomes. The merchant hosts are stand-ins on 127.0.0.1:443; a
plain-http listener on port 80 shows that nothing ever goes out unencrypted.
"""

import json
import os
import re
import shutil
import time
import unittest

import rig
from rig import Response

from test_navigation import STEPS_JS

from business_login import (LOGIN_PATH, MENU_PATH, SESSION_PATH, BusinessCloud, MerchantSite, PlainHttpRecorder,
                            report_page)

MERCHANT_TITLE = "商家业务登录 · Tovi Bot"
BUSY = "请先完成或关闭已有的登录窗口。"
SWITCHED = "Tovi Bot 账号已切换，请重新发起业务登录。"
REQUEST_1 = "0f8fad5b-d9cb-469f-a165-70867728950e"
REQUEST_2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
CHALLENGE = "9b2d1e0a-55aa-4f0c-8f37-1d2c3b4a5f60"
PARTNER = "login.partner.example"
ELSEWHERE = "elsewhere.example"


def cmake_setting(binary_dir: str, name: str) -> str:
    with open(os.path.join(binary_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{name} is not in the build's CMake cache")


class BusinessLoginCase(rig.E2ETestCase):
    @property
    def extra_hosts(self):
        # A subdomain of the login host is no merchant host.
        return (PARTNER, ELSEWHERE, self.merchant_subdomain)

    @property
    def merchant_subdomain(self):
        return "www." + cmake_setting(self.settings.binary_dir, "TOVI_MERCHANT_LOGIN_HOST")

    def setUp(self):
        super().setUp()
        self.login_host = cmake_setting(self.settings.binary_dir, "TOVI_MERCHANT_LOGIN_HOST")
        self.admin_host = cmake_setting(self.settings.binary_dir, "TOVI_MERCHANT_ADMIN_HOST")
        parent = self.login_host.split(".", 1)[1]
        self.merchant = self.server.add_site(MerchantSite(self.login_host, parent))
        self.admin = self.server.add_site(MerchantSite(self.admin_host, parent))
        self.business = BusinessCloud(self.cloud)
        self.cloud.route(self.cloud.path("api/desktop-model/next"), Response(204))
        self.plain = PlainHttpRecorder().start()
        self.addCleanup(self.plain.stop)
        self.program, self.main_window = self.start()
        self.server.wait_report("sign", timeout=30)

    # --- steps ---------------------------------------------------------------------------------

    def authorize(self, name, request_id=REQUEST_1, **args):
        self.business.call(name, "authorize_business", self.business.login_args(request_id, **args))

    def outcome(self, name, timeout=30.0):
        return self.server.wait_report(name, timeout=timeout)

    def login_window(self, title=MERCHANT_TITLE, timeout=30.0):
        return self.display.wait_for_window(lambda w: w.title == title and w.pid in self.program.process_tree(),
                                            timeout)

    def session_posts(self):
        return self.server.requests(host=self.settings.cloud_host, path=self.business.session_path)

    def keep_in_docs(self, name, window, condition):
        """The screenshot stays among the artifacts; scripts/screenshots names a folder in
        TOVI_E2E_DOCS_SCREENSHOTS to collect it for docs/ (a test run leaves the sources alone)."""
        image = self.wait_for_picture(name, window, condition)
        docs = os.environ.get("TOVI_E2E_DOCS_SCREENSHOTS")
        if docs:
            shutil.copy(os.path.join(self.artifacts, f"{name}.png"), os.path.join(docs, f"{name}.png"))
        return image

    @staticmethod
    def painted(image):
        return image.fraction((0xf3, 0xef, 0xe6), tolerance=8) > 0.3


class MerchantLoginTest(BusinessLoginCase):
    def test_a_login_sends_one_business_session_with_a_live_channel(self):
        self.authorize("login")
        window = self.login_window()
        self.assertEqual((window.width, window.height), (1120, 630))
        page = self.server.wait_for_request(host=self.login_host, path=LOGIN_PATH)
        self.assertEqual(page.target, f"{LOGIN_PATH}?siteId=42")
        report = self.outcome("merchant-login")
        self.assertEqual(report["bridge"], "undefined")   # no page bridge in a login window

        self.assertEqual(self.outcome("login"), {"ok": True, "value": True})
        self.display.wait_until_gone(window.id)
        [post] = self.session_posts()
        self.assertEqual(post.method, "POST")
        body = post.json()
        channel = body["toviClient"]["channel"]
        self.assertEqual(post.text(), json.dumps({
            "siteId": "42", "token": "merchant-token-1", "toviClient": {"channel": channel, "type": "desktop"},
            "version": "7.1.0"}, separators=(",", ":")))
        self.assertEqual(post.header("x-quenlix-account-id"), "acct-1")
        self.assertEqual(post.header("origin"), f"https://{self.settings.cloud_host}")
        self.assertEqual(post.header("cookie"), "better-auth.session_token=session-1")
        self.assertEqual(post.header("content-type"), "application/json")
        # The channel is live: its claim loop polls the cloud under that id.
        poll = self.server.wait_for_request(path=self.cloud.path("api/desktop-model/next"), since=post.index,
                                            where=lambda r: r.header("x-tovi-model-channel") == channel)
        self.assertIsNotNone(poll)
        me = self.server.requests(path=self.business.me_path)
        self.assertEqual(len(me), 1)
        self.assertEqual(me[0].header("Cookie"), "better-auth.session_token=session-1")
        self.assertEqual(me[0].header("x-quenlix-account-id"), "acct-1")
        self.assertEqual(self.plain.seen, [])

    def test_a_second_call_is_refused_and_a_cancel_ends_both(self):
        self.merchant.submit_after = None
        self.authorize("login")
        window = self.login_window()
        self.authorize("second", REQUEST_2)
        self.assertEqual(self.outcome("second"), {"ok": False, "error": BUSY})
        self.authorize("cancel", REQUEST_1, serverId="", cancel=True)
        self.assertEqual(self.outcome("cancel"), {"ok": True, "value": False})
        self.assertEqual(self.outcome("login"), {"ok": True, "value": False})
        self.display.wait_until_gone(window.id)
        self.assertEqual(self.session_posts(), [])

    def test_closing_the_window_by_hand_answers_false_at_once(self):
        self.merchant.submit_after = None
        self.authorize("login")
        window = self.login_window()
        self.outcome("merchant-login")
        # The picture is taken here, where the page waits: a login that completes on its own
        # closes the window while the screenshot tool may still be reading it.
        self.keep_in_docs("business-login-window", window, self.painted)
        closed_at = time.monotonic()
        self.display.close(window.id)
        report = self.outcome("login")
        # The report travels page -> stand-in; the answer itself must come within about half a second.
        self.assertLess(time.monotonic() - closed_at, 1.5)
        self.assertEqual(report, {"ok": True, "value": False})
        self.assertEqual(self.session_posts(), [])

    def test_a_stale_parent_domain_token_from_an_earlier_login_is_not_sent(self):
        # The first login leaves a parent-domain token in the login windows' store.
        self.merchant.token_scope = "parent"
        self.merchant.token = "stale-token"
        self.authorize("first")
        self.assertEqual(self.outcome("first"), {"ok": True, "value": True})
        # The second one passes through a page of the second merchant host before its own
        # login, which sets a host-only token two seconds later.
        self.merchant.token_scope = "host"
        self.merchant.token = "fresh-token"
        self.merchant.first_hop = f"https://{self.admin_host}/sso"
        back = f"https://{self.login_host}{LOGIN_PATH}?siteId=42&back=1"
        self.admin.route("/sso", Response.html(rig.bridge_page(
            "single sign-on", "setTimeout(function () { location.replace(%s); }, 300);" % json.dumps(back))))
        self.authorize("second", REQUEST_2)
        self.assertEqual(self.outcome("second", timeout=40), {"ok": True, "value": True})
        posts = self.session_posts()
        self.assertEqual([p.json()["token"] for p in posts], ["stale-token", "fresh-token"])
        self.assertTrue(self.server.requests(host=self.admin_host, path="/sso"))

    def test_a_session_cookie_changed_mid_login_ends_it_without_a_post(self):
        self.merchant.submit_after = 6.0
        self.authorize("login")
        window = self.login_window()
        self.outcome("merchant-login")
        self.business.xhr("rotated", self.cloud.path("e2e/rotate-session"))
        self.assertEqual(self.outcome("rotated"), {"ok": True, "value": 204})
        self.assertEqual(self.outcome("login"), {"ok": False, "error": SWITCHED})
        self.display.wait_until_gone(window.id)
        time.sleep(5)  # past the form's submit time: nothing is sent later either
        self.assertEqual(self.session_posts(), [])

    def test_http_links_end_on_https_and_popups_open_nothing(self):
        self.merchant.submit_after = None
        self.merchant.login_script = (
            "window.addEventListener('load', function () {"
            " setTimeout(function () { location.href = 'http://%s/sup/plain?x=1'; }, 300); });" % self.login_host)
        popup = f"https://{ELSEWHERE}/popup"
        # The https twin: a link with a target and, on any other click, a script popup.
        script = ("document.addEventListener('click', function (e) {"
                  " if (!e.isTrusted) return; __rigReport('clicked', e.target.id || 'page');"
                  " if (e.target.id !== 'blank') window.open('%s?open=1'); });" % popup)
        link = ('<a id="blank" href="%s" target="_blank" style="display:block;height:300px;font-size:40px;'
                'background:#c33">popup</a>' % popup)
        self.merchant.route("/sup/plain", Response.html(
            rig.bridge_page("plain", script, load_report="upgraded").replace("</body>", link + "</body>")))
        self.authorize("login")
        window = self.login_window()
        upgraded = self.outcome("upgraded")
        self.assertEqual(upgraded["href"], f"https://{self.login_host}/sup/plain?x=1")
        self.assertEqual(self.plain.seen, [])

        time.sleep(1.0)  # painted
        mark = self.server.mark()
        self.display.click(window.x + 100, window.y + 250)      # the target=_blank link
        self.assertEqual(self.server.wait_report("clicked", since=mark), "blank")
        mark = self.server.mark()
        self.display.click(window.x + 900, window.y + 550)      # a script popup on a user's click
        self.assertEqual(self.server.wait_report("clicked", since=mark), "page")
        time.sleep(2.0)
        titles = [w.title for w in self.display.windows() if w.pid in self.program.process_tree()]
        self.assertEqual(sorted(titles), sorted([self.main_window.title, MERCHANT_TITLE]))
        self.assertEqual(self.xdg.opened_urls(), [])
        self.assertEqual(self.server.requests(host=ELSEWHERE), [])
        self.display.close(window.id)
        self.assertEqual(self.outcome("login"), {"ok": True, "value": False})

    def test_a_cloud_that_holds_the_callback_past_90_seconds_fails_the_login(self):
        self.cloud.route(self.business.session_path, Response(200, delay=95.0))
        self.authorize("login")
        window = self.login_window()
        self.server.wait_for_request(path=self.business.session_path, timeout=30)
        started = time.monotonic()
        self.assertEqual(self.outcome("login", timeout=120), {"ok": False, "error": "连接 Tovi Bot 服务失败，请重试。"})
        self.assertGreater(time.monotonic() - started, 85)
        self.display.wait_until_gone(window.id)
        lines = [line for line in self.program.stderr().splitlines() if "[merchant-login]" in line]
        self.assertTrue(any(line.endswith("[merchant-login] callback failed connect=false timeout=true")
                            for line in lines), lines)
        self.assertEqual(len(self.session_posts()), 1)

    def test_the_main_windows_cookies_are_not_in_the_login_window(self):
        # A service-supplied login page on the cloud host itself: the login window sees none of
        # the main window's cookies for that host.
        probe = self.cloud.page("e2e/partner-login", rig.bridge_page("partner login", load_report="partner"))
        self.authorize("login", None, siteId=None, botId="bot-1", challengeId=CHALLENGE, loginUrl=probe)
        window = self.login_window()
        report = self.outcome("partner")
        self.assertEqual(report["cookie"], "")
        self.assertEqual(report["bridge"], "undefined")
        [request] = self.server.requests(path=self.cloud.path("e2e/partner-login"))
        self.assertEqual(request.cookies(), {})
        self.display.close(window.id)
        self.assertEqual(self.outcome("login"), {"ok": True, "value": False})

    def test_a_service_login_completes_on_main_menu_with_the_bot_identifiers(self):
        partner = self.server.add_site(MerchantSite(PARTNER, "partner.example"))
        partner.site_id = "9001"
        partner.submit_after = 1.0
        self.authorize("login", None, siteId=None, botId="bot-1", challengeId=CHALLENGE,
                       loginUrl=partner.url(LOGIN_PATH))
        self.assertEqual(self.outcome("login"), {"ok": True, "value": True})
        [post] = self.session_posts()
        body = post.json()
        self.assertEqual((body["botId"], body["challengeId"], body["siteId"], body["token"]),
                         ("bot-1", CHALLENGE, "9001", "merchant-token-1"))
        self.assertEqual(list(body), sorted(body))


class RefusedLoginNavigationTest(BusinessLoginCase):
    """Whatever the login window's rule refuses reaches no server: the page tries each way out
    on a user's click and keeps taking clicks in the same document; a redirect to plain http is
    not sent, and its https twin loads instead when the rule allows it."""

    def try_ways_out(self, site, refused_hosts, login_args):
        site.submit_after = None
        tries = []
        for host in refused_hosts:
            tries += [
                (f"href {host}", f"location.href = 'https://{host}/href'"),
                (f"link {host}", f"document.getElementById({json.dumps('link ' + host)}).click()"),
                (f"post {host}", f"document.getElementById({json.dumps('post ' + host)}).submit()"),
            ]
        site.login_script = STEPS_JS + "".join(
            f"__step({json.dumps(name)}, function () {{ {code}; }});\n" for name, code in tries)
        site.login_script += "__step('redirect', function () { location.href = '/to-plain?a=1'; });"
        site.login_body = "".join(
            f"<a id='link {host}' href='https://{host}/link'>link</a>"
            f"<form id='post {host}' method='post' action='https://{host}/post'>"
            "<input name='user' value='shop-owner'><input type='password' name='password' value='secret'></form>"
            for host in refused_hosts)
        site.route("/to-plain", Response.redirect(f"http://{site.host}/plain?a=1"))
        site.route("/plain", Response.html(report_page("https twin", "twin")))

        self.authorize("login", **login_args)
        window = self.login_window()
        token = self.server.wait_report("ready", timeout=30)["token"]
        self.wait_for_picture("login-page", window, self.painted)
        for name, _ in [*tries, ("redirect", None)]:
            mark = self.server.mark()
            # No --sync: it waits for a motion that never comes when the pointer is already there.
            self.display.run("xdotool", "mousemove", str(window.x + window.width // 2),
                             str(window.y + window.height // 2), "click", "1")
            report = self.server.wait_report("step", since=mark)
            self.assertEqual((report["name"], report["token"]), (name, token), "another document took the click")
        # The redirect's plain-http hop was never sent, and the hook took its https twin.
        self.assertEqual(self.outcome("twin")["href"], f"https://{site.host}/plain?a=1")
        self.assertEqual(self.plain.seen, [])
        for host in refused_hosts:
            self.assertEqual(self.server.requests(host=host), [], host)
        self.assertEqual(self.xdg.opened_urls(), [])
        self.display.close(window.id)
        self.assertEqual(self.outcome("login"), {"ok": True, "value": False})

    def test_a_login_on_the_merchant_site_stays_on_its_two_hosts(self):
        self.try_ways_out(self.merchant, [ELSEWHERE, self.merchant_subdomain], {})

    def test_a_service_login_page_never_reaches_the_merchant_hosts(self):
        partner = self.server.add_site(MerchantSite(PARTNER, "partner.example"))
        self.try_ways_out(partner, [self.login_host, self.admin_host],
                          dict(request_id=None, siteId=None, botId="bot-1", challengeId=CHALLENGE,
                               loginUrl=partner.url(LOGIN_PATH)))


class McpLoginTest(BusinessLoginCase):
    def open_mcp_login(self, first, **routes):
        """An MCP login window on https://127.0.0.1/mcp/login (`routes`: more answers of that
        site, by path), whose page sets location.href to `first` once loaded and then, when the
        test lets it (/mcp/go answers 200), to an https page of another host. The site and the
        window."""
        ip_site = self.server.add_site(rig.Site("127.0.0.1"))
        for path, answer in routes.items():
            ip_site.route(path, answer)
        script = ("function poll() { fetch('/mcp/go', {cache: 'no-store'}).then(function (r) {"
                  "  if (r.status === 200) location.href = 'https://%s/next'; else setTimeout(poll, 100);"
                  " }, function () { setTimeout(poll, 100); }); }"
                  "window.addEventListener('load', function () {"
                  " setTimeout(function () { location.href = %s; poll(); }, 300); });"
                  % (ELSEWHERE, json.dumps(first)))
        ip_site.route("/mcp/go", Response.text("wait", status=409))
        ip_site.route("/mcp/login", Response.html(
            BusinessLoginPages.mcp_page("MCP server sign-in (stand-in)", "mcp-login", script)))
        self.server.site(ELSEWHERE).route("/next", Response.html(
            BusinessLoginPages.mcp_page("MCP next step", "mcp-next")))
        self.business.call("open", "mcp_login", {"requestId": REQUEST_1, "url": "https://127.0.0.1/mcp/login"})
        self.assertEqual(self.outcome("open"), {"ok": True, "value": None})
        return ip_site, self.login_window("MCP 登录 · 127.0.0.1 · Tovi Bot")

    def test_the_mcp_login_window(self):
        # The page tries the http link first and then follows the https one when the test lets
        # it, so the first title lasts until the test has seen it.
        ip_site, window = self.open_mcp_login("http://127.0.0.1/plain")
        self.assertEqual((window.width, window.height), (1120, 630))
        self.assertEqual(self.outcome("mcp-login")["bridge"], "undefined")
        self.keep_in_docs("mcp-login-window", window, self.painted)

        # The http link is refused; the https one on another host is followed and retitles.
        ip_site.route("/mcp/go", Response.text("go"))
        self.outcome("mcp-next")
        self.display.wait_for_title(window.id, f"MCP 登录 · {ELSEWHERE} · Tovi Bot")
        self.assertEqual(self.plain.seen, [])

        self.business.call("again", "mcp_login", {"requestId": REQUEST_2, "url": "https://127.0.0.1/mcp/login"})
        self.assertEqual(self.outcome("again"), {"ok": False, "error": BUSY})
        self.authorize("merchant", REQUEST_2)
        self.assertEqual(self.outcome("merchant"), {"ok": False, "error": BUSY})
        self.business.call("close", "mcp_login", {"requestId": REQUEST_1})
        self.assertEqual(self.outcome("close"), {"ok": True, "value": None})
        self.display.wait_until_gone(window.id)

    def test_an_https_page_that_redirects_to_plain_http_sends_nothing_in_clear(self):
        # The page follows an https link that redirects to plain http; it stays, and goes on to
        # another https page when the test lets it.
        ip_site, window = self.open_mcp_login(
            "/mcp/to-plain", **{"/mcp/to-plain": Response.redirect(f"http://{ELSEWHERE}/plain")})
        self.server.wait_for_request(host="127.0.0.1", path="/mcp/to-plain")
        ip_site.route("/mcp/go", Response.text("go"))
        self.assertEqual(self.outcome("mcp-next")["href"], f"https://{ELSEWHERE}/next")
        self.assertEqual(self.plain.seen, [])
        self.business.call("close", "mcp_login", {"requestId": REQUEST_1})
        self.assertEqual(self.outcome("close"), {"ok": True, "value": None})
        self.display.wait_until_gone(window.id)


class BusinessLoginPages:
    @staticmethod
    def mcp_page(title, report, script=""):
        return rig.bridge_page(title, script, load_report=report, background="#f3efe6").replace(
            "color:#fff", "color:#222")


if __name__ == "__main__":
    unittest.main()
