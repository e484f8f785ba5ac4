"""The cloud connection, end to end: local page -> handshake -> the cloud's sign-in page.

Observed from outside only: the stand-in cloud's requests, cloud-deployment.json and the web-view
folders, the page's text as a user copies it, standard error and the exit code.
"""

import glob
import json
import os
import sqlite3
import time
import unittest

import rig
from rig import REMOVE, SIGN_COOKIE, Response

CONNECTION_FAILURE = "暂时无法连接云服务，请检查网络和服务地址后重试。"
NOT_READY = "云服务尚未就绪，请稍后重试。"
INCOMPATIBLE = "客户端与云服务版本不兼容，请安装对应的新版客户端。"
NO_DEPLOYMENT_ID = "云服务缺少有效的部署标识。"
IDENTITY_CHANGED = "云服务身份已变化，请退出并重新打开客户端，以重新登录。"
RESTART_REQUIRED = "请退出并重新打开客户端，以重新登录。"
RETRY = "重试"
REQUEST_FAILED = "Cloud handshake request failed: "
PAGE_BACKGROUND = (250, 250, 250)   # the local page's light palette


def shows_cloud_page(image):
    return image.fraction(rig.parse_color(rig.CloudSite.SIGN_BACKGROUND)) > 0.8


def shows_failure_view(image):
    text = sum(n for color, n in image.colors().items() if max(color) < 160)
    return image.fraction(PAGE_BACKGROUND, tolerance=2) > 0.8 and text > 50


class ConnectionCase(rig.E2ETestCase):
    """Steps shared by the connection tests (no tests of its own)."""

    def wait_signed_in(self, since=0):
        """The sign-in page loaded in the window (it reports its own address); its document request."""
        report = self.server.wait_report("sign", timeout=30, since=since)
        self.assertEqual(report["href"], self.cloud.url("sign"))
        return self.server.wait_for_request(path=self.cloud.sign_path, since=since, where=rig.Request.is_document)

    def page_lines(self, window):
        return [line.strip() for line in self.display.page_text(window.id, timeout=2).splitlines() if line.strip()]

    def wait_page_message(self, window, timeout=30.0):
        """The failure view's lines (the message, then the retry button's text) once it shows."""
        def failure_view():
            try:
                lines = self.page_lines(window)
            except AssertionError:
                return None  # the working view has no text to copy yet
            return lines if lines and lines[-1] == RETRY else None
        return rig.wait_until(failure_view, timeout, "the local page showed no failure")

    def assert_message(self, window, message, timeout=30.0):
        self.assertEqual(self.wait_page_message(window, timeout), [message, RETRY])

    def press_retry(self, window, until, attempts=4):
        """Press the retry button from the keyboard (Tab to it, Return) until `until()` holds."""
        for _ in range(attempts):
            self.display.press("Tab", window.id)
            self.display.press("Return")
            if _holds_soon(until):
                return
        self.fail("pressing retry changed nothing")

    def retry_connect(self, window):
        """Retry and wait for the handshake request it causes; that request."""
        mark = self.server.mark()
        self.press_retry(window, lambda: self.server.requests(path=self.cloud.info_path, since=mark))
        return self.server.requests(path=self.cloud.info_path, since=mark)[0]

    # --- files -------------------------------------------------------------------------------

    def expected_record(self, deployment_id, profile):
        def string(text):
            return json.dumps(text, ensure_ascii=False)
        return ('{"origin":%s,"deploymentId":%s,"profile":[%s]}' % (
            string(self.settings.cloud_app_url), string(deployment_id), ",".join(map(str, profile)))).encode()

    def read_record(self, deployment_id):
        """cloud-deployment.json, checked byte for byte; its profile bytes."""
        data = self.read_bytes(self.deployment_file)
        self.assertIsNotNone(data, "cloud-deployment.json was not written")
        profile = json.loads(data)["profile"]
        self.assertEqual(len(profile), 16)
        self.assertEqual(data, self.expected_record(deployment_id, profile))
        return bytes(profile)

    def profile_folders(self):
        return sorted(os.listdir(os.path.join(self.app_data_dir, "webviews")))

    def cookie_names(self, profile):
        """Names of the cookies stored in a profile's web-view folder."""
        names = set()
        folder = os.path.join(self.app_data_dir, "webviews", profile.hex())
        for path in glob.glob(os.path.join(folder, "**", "*.sqlite"), recursive=True):
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
                if "moz_cookies" in tables:
                    names.update(row[0] for row in db.execute("SELECT name FROM moz_cookies"))
        return names


def _holds_soon(condition, within=1.5):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


class ConnectionTest(ConnectionCase):
    def test_first_start_shows_the_sign_in_page_and_remembers_the_deployment(self):
        deployment_id = 'dep "7" \\ /部署'   # escapes and raw UTF-8 in the written record
        self.cloud.set_info_document(self.cloud.info_document(deploymentId=deployment_id))
        program, window = self.start()

        info = self.server.wait_for_request(path=self.cloud.info_path, timeout=30)
        self.assertEqual(self.server.requests(host=self.cloud.host)[0], info,
                         "the cloud saw a request before the handshake")
        self.assertEqual((info.method, info.body, info.header("Cookie")), ("GET", b"", None))
        sign = self.wait_signed_in()
        self.assertGreater(sign.index, info.index)
        self.assertEqual(self.server.last_document(self.cloud.host).path, self.cloud.sign_path)

        profile = self.read_record(deployment_id)
        self.assertEqual(self.profile_folders(), [profile.hex()])
        self.wait_for_picture("signed-in", window, shows_cloud_page)
        self.quit(program, window)

    def test_cloud_pages_cannot_call_the_connection_commands(self):
        self.cloud.route(self.cloud.sign_path, Response.html(rig.bridge_page("sign-in", load_report="sign", script="""
            __rigInvoke("info", "cloud_connection_info", {});
            __rigInvoke("connect", "connect_cloud", {});
        """)))
        program, window = self.start()
        self.wait_signed_in()
        self.assertEqual(self.server.wait_report("info"),
                         {"ok": False, "error": "Command cloud_connection_info not allowed by ACL"})
        self.assertEqual(self.server.wait_report("connect"),
                         {"ok": False, "error": "Command connect_cloud not allowed by ACL"})
        self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), 1)
        self.quit(program, window)

    def test_restart_reuses_the_profile_folder_and_its_cookies(self):
        program, window = self.start()
        self.wait_signed_in()
        cookie = self.server.wait_for_request(path="/__rig/report/sign").cookies().get(SIGN_COOKIE)
        self.assertTrue(cookie)
        record = self.read_bytes(self.deployment_file)
        self.quit(program, window)

        mark = self.server.mark()
        program, window = self.start()
        sign = self.wait_signed_in(since=mark)
        self.assertEqual(sign.cookies().get(SIGN_COOKIE), cookie)
        self.assertEqual(self.read_bytes(self.deployment_file), record)
        self.assertEqual(self.profile_folders(), [bytes(json.loads(record)["profile"]).hex()])
        self.quit(program, window)

    def test_changed_deployment_clears_data_refuses_connecting_and_the_next_start_uses_a_new_profile(self):
        program, window = self.start()
        self.wait_signed_in()
        old_profile = self.read_record(rig.GOOD_INFO["deploymentId"])
        self.quit(program, window)
        self.assertIn(SIGN_COOKIE, self.cookie_names(old_profile))

        # Second run: the service reports another deployment.
        self.cloud.set_info_document(self.cloud.info_document(deploymentId="e2e-deployment-2"))
        mark = self.server.mark()
        program, window = self.start()
        self.wait_for_picture("identity-changed", window, shows_failure_view)
        self.assert_message(window, IDENTITY_CHANGED)
        new_profile = self.read_record("e2e-deployment-2")
        self.assertNotEqual(new_profile, old_profile)
        self.assertEqual(self.server.requests(path=self.cloud.sign_path, since=mark), [])

        # Every further connect is refused without asking the service.
        asked = len(self.server.requests(path=self.cloud.info_path))
        self.press_retry(window, lambda: self.page_lines(window) == [RESTART_REQUIRED, RETRY])
        time.sleep(1)
        self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), asked)
        self.quit(program, window)
        self.assertNotIn(SIGN_COOKIE, self.cookie_names(old_profile))

        # Third run: the new profile's fresh folder, and the same deployment is accepted.
        mark = self.server.mark()
        program, window = self.start()
        sign = self.wait_signed_in(since=mark)
        self.assertNotIn(SIGN_COOKIE, sign.cookies())
        self.assertEqual(self.read_record("e2e-deployment-2"), new_profile)
        self.assertIn(new_profile.hex(), self.profile_folders())
        self.quit(program, window)


class FailureTest(ConnectionCase):
    def assert_nothing_remembered(self):
        self.assertIsNone(self.read_bytes(self.deployment_file))
        self.assertEqual(self.server.requests(path=self.cloud.sign_path), [])

    def test_stalled_reply_fails_after_ten_seconds_with_one_error_line(self):
        self.cloud.set_info(Response.stalled(seconds=60))
        program, window = self.start()
        info = self.server.wait_for_request(path=self.cloud.info_path, timeout=30)
        line = program.wait_for_stderr(REQUEST_FAILED, timeout=30)
        waited = time.monotonic() - info.time
        self.assertTrue(9.0 <= waited <= 14.0, f"failed after {waited:.1f} s")
        self.assert_message(window, CONNECTION_FAILURE)
        self.assertEqual(program.stderr_lines(REQUEST_FAILED), [line])
        self.assertNotIn(self.cloud.url("api/zamrilodex/info"), line)
        self.assertNotIn(self.cloud.info_path, line)
        self.assert_nothing_remembered()
        self.quit(program, window)

    def test_stalled_body_fails_without_an_error_line(self):
        self.cloud.set_info(Response.stalled_body(rig.GOOD_INFO, sent_bytes=5, seconds=60))
        program, window = self.start()
        info = self.server.wait_for_request(path=self.cloud.info_path, timeout=30)
        self.assert_message(window, CONNECTION_FAILURE, timeout=40)
        self.assertGreaterEqual(time.monotonic() - info.time, 9.0)
        self.assertEqual(program.stderr_lines(REQUEST_FAILED), [])
        self.assert_nothing_remembered()
        self.quit(program, window)

    def test_redirects_are_not_followed(self):
        moved = self.cloud.path("api/zamrilodex/moved")
        self.cloud.route(moved, Response.json(rig.GOOD_INFO))
        self.cloud.set_info(Response.redirect(self.cloud.url("api/zamrilodex/moved"), 301),
                            Response.redirect(self.cloud.url("api/zamrilodex/moved"), 302),
                            Response.redirect(self.cloud.url("api/zamrilodex/moved"), 307))
        program, window = self.start()
        self.server.wait_for_request(path=self.cloud.info_path, timeout=30)
        for status in (301, 302, 307):
            with self.subTest(status=status):
                self.assert_message(window, CONNECTION_FAILURE)
                if status != 307:
                    self.retry_connect(window)
        self.assertEqual(self.server.requests(path=moved), [])
        self.assertEqual(program.stderr_lines(REQUEST_FAILED), [])
        self.assert_nothing_remembered()
        self.quit(program, window)

    def test_untrusted_certificate_fails_cleanly(self):
        self.use_untrusted_certificate()
        program, window = self.start()
        self.server.wait_tls_failure(timeout=30)
        self.wait_for_picture("untrusted-certificate", window, shows_failure_view)
        self.assert_message(window, CONNECTION_FAILURE)
        [line] = program.stderr_lines(REQUEST_FAILED)
        self.assertNotIn(self.cloud.info_path, line)
        self.assertEqual(self.server.requests(host=self.cloud.host), [])
        self.assert_nothing_remembered()
        self.quit(program, window)

    def test_each_bad_info_document_gives_its_message_and_a_good_one_then_connects(self):
        doc = self.cloud.info_document
        cases = [
            (Response.json("[]"), NOT_READY),
            (Response.json(doc(mode="SSE")), NOT_READY),
            (Response.json(doc(storage="postgres ")), NOT_READY),
            (Response.json(doc(durableHistory="true")), NOT_READY),
            (Response.json(doc(durableHistory=REMOVE, deploymentId=REMOVE)), NOT_READY),  # readiness first
            (Response.json(doc(clientProtocol={"min": 2, "max": 3})), INCOMPATIBLE),
            (Response.json(doc(clientProtocol={"min": 1, "max": 0})), INCOMPATIBLE),
            (Response.json(json.dumps(doc()).replace('"min": 1', '"min": 1.0')), INCOMPATIBLE),
            (Response.json(doc(clientProtocol=[1, 1])), INCOMPATIBLE),
            (Response.json(doc(minShellVersion="1.0.12")), INCOMPATIBLE),
            (Response.json(doc(minShellVersion="1.0")), INCOMPATIBLE),
            (Response.json(doc(minShellVersion="1.0.11", clientProtocol=REMOVE, deploymentId=7)), INCOMPATIBLE),
            (Response.json(doc(deploymentId="")), NO_DEPLOYMENT_ID),
            (Response.json(doc(deploymentId="d" * 201)), NO_DEPLOYMENT_ID),
            (Response.json(doc(deploymentId=12345)), NO_DEPLOYMENT_ID),
            (Response.json(doc(deploymentId="line\nfeed")), NO_DEPLOYMENT_ID),
            (Response.json(doc(deploymentId="tab\there")), NO_DEPLOYMENT_ID),
            (Response.html("<!DOCTYPE html><p>maintenance</p>"), CONNECTION_FAILURE),
            (Response.json(b"\xef\xbb\xbf" + json.dumps(doc()).encode()), CONNECTION_FAILURE),
            (Response.json(doc(), status=500), CONNECTION_FAILURE),
            (Response.json(doc(), status=404), CONNECTION_FAILURE),
        ]
        good = doc(clientProtocol={"min": 0, "max": 5}, minShellVersion="0.99.99999", deploymentId="d" * 200)
        self.cloud.set_info(*[answer for answer, _ in cases], Response.json(good))
        program, window = self.start()
        self.server.wait_for_request(path=self.cloud.info_path, timeout=30)
        for i, (answer, message) in enumerate(cases):
            with self.subTest(case=i, body=answer.body[:80], status=answer.status):
                self.assert_message(window, message)
            self.retry_connect(window)
        self.wait_signed_in()
        self.read_record("d" * 200)
        self.assertEqual(program.stderr_lines(REQUEST_FAILED), [])
        self.quit(program, window)


if __name__ == "__main__":
    unittest.main()
