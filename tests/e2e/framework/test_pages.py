"""Pages in real windows: the content security policy of the embedded assets, and the
command grants as pages of every kind meet them (local page, http page, https pages of the
cloud host, frames, another window)."""

import unittest
import urllib.parse

import rig
from rig import Response

from framework.probe import PlainHttpServer, page_body, probe_path, wait_reports

ALL = [
    "cloud_connection_info", "connect_cloud", "start_model_channel", "store_model_keys", "model_auth_begin",
    "model_auth_finish", "model_auth_cancel", "authorize_business", "mcp_login", "cloud_shell_update_status",
    "cloud_request_shell_update", "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
    "plugin:opener|open_url", "plugin:window|close", "Connect_cloud",
]
LOCAL = {"cloud_connection_info", "connect_cloud"}
CLOUD = {"start_model_channel", "store_model_keys", "model_auth_begin", "model_auth_finish", "model_auth_cancel",
         "authorize_business", "mcp_login", "cloud_shell_update_status", "cloud_request_shell_update"}
WINDOW = {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}


def q(text: str) -> str:
    return urllib.parse.quote(text, safe="")


class PageTestCase(rig.E2ETestCase):
    def launch_probe(self, *args):
        return self.launch([self.require_program(probe_path(self.settings)), *args])

    def assert_grants(self, report: dict, granted: set):
        self.assertEqual(list(report["results"]), ALL)
        for command, result in report["results"].items():
            with self.subTest(page=report["name"], command=command):
                if command in granted:
                    expected = None if command in WINDOW else {"ran": command}
                    self.assertEqual(result, {"ok": True, "value": expected})
                else:
                    self.assertEqual(result, {"ok": False, "error": f"Command {command} not allowed by ACL"})


class CspTest(PageTestCase):
    def test_asset_pages_run_no_inline_script_and_load_images_only_from_their_origin(self):
        other = self.cloud.url("pixel.gif")
        self.cloud.route(self.cloud.path("pixel.gif"), Response.text("GIF89a", content_type="image/gif"))
        program = self.launch_probe("--main", f"csp.html?other={q(other)}")
        (report,) = wait_reports(program, 1)
        self.assertEqual(report["inline"], None)            # the inline script did not run
        self.assertEqual(report["external"], "ran")         # the page's own script did
        self.assertEqual(report["style"], "rgb(255, 0, 0)")  # inline styles apply
        self.assertTrue(report["data"])                     # data: images load
        self.assertTrue(report["self"])                     # and images of the page's origin
        self.assertFalse(report["other"])                   # but not of another origin
        self.assertFalse(report["eval"])
        self.assertEqual(self.server.requests(path=self.cloud.path("pixel.gif")), [])
        self.assertIn("Refused to execute a script", program.stderr())


class ChannelTest(PageTestCase):
    def test_channel_messages_arrive_in_order_with_their_member_order(self):
        program = self.launch_probe("--main", "channel.html")
        (report,) = wait_reports(program, 1)
        self.assertEqual(report, {"reply": {"sent": 200}, "count": 200, "inOrder": True,
                                  "keys": ["n", "actor", "threadId", "runId", "id", "delta"], "reference": True})


class GrantsTest(PageTestCase):
    def test_local_pages_frames_and_other_windows(self):
        program = self.launch_probe("--main", f"acl.html?name=local&frame={q('acl.html?name=local-frame')}",
                                    "--other", "acl.html?name=other")
        by_name = {r["name"]: r for r in wait_reports(program, 3)}
        self.assertEqual(set(by_name), {"local", "local-frame", "other"})
        self.assertTrue(by_name["local"]["top"])
        self.assertFalse(by_name["local-frame"]["top"])
        self.assert_grants(by_name["local"], LOCAL)
        self.assert_grants(by_name["local-frame"], set())
        self.assert_grants(by_name["other"], set())

    def test_http_pages_get_nothing(self):
        files = {"/acl.html": page_body(self.settings, "/acl.html"), "/acl.js": page_body(self.settings, "/acl.js")}
        server = PlainHttpServer(files)
        self.addCleanup(server.stop)
        program = self.launch_probe("--main", f"{server.base}/acl.html?name=http&frame={q('/acl.html?name=http-frame')}")
        by_name = {r["name"]: r for r in wait_reports(program, 2)}
        self.assert_grants(by_name["http"], set())
        self.assert_grants(by_name["http-frame"], set())

    def test_cloud_pages_get_the_cloud_commands_and_the_window_commands_under_the_app_path(self):
        acl_html = page_body(self.settings, "/acl.html").decode()
        acl_js = page_body(self.settings, "/acl.js").decode()
        for path in (self.cloud.path("acl.html"), self.cloud.app_path, "/acl.html"):
            self.cloud.route(path, Response.html(acl_html))
        # acl.html loads "acl.js" relative to wherever it is served
        for path in (self.cloud.path("acl.js"), "/tovi-bot/acl.js", "/acl.js"):
            self.cloud.route(path, Response.text(acl_js, content_type="text/javascript"))
        host = f"https://{self.settings.cloud_host}"
        frame = self.cloud.url("acl.html?name=cloud-frame")
        program = self.launch_probe("--main", self.cloud.url(f"acl.html?name=app&frame={q(frame)}"),
                                    "--other", f"{host}{self.cloud.app_path}?name=app-root")
        first = {r["name"]: r for r in wait_reports(program, 3)}
        self.assert_grants(first["app"], CLOUD | WINDOW)
        self.assert_grants(first["cloud-frame"], set())
        self.assert_grants(first["app-root"], set())  # the other window
        program.stop()

        # "/tovi-bot/bot" without the slash and the host root: the cloud commands only.
        program = self.launch_probe("--main", f"{host}{self.cloud.app_path}?name=app-path")
        self.assert_grants(wait_reports(program, 1)[0], CLOUD)
        program.stop()
        program = self.launch_probe("--main", f"{host}/acl.html?name=host-root")
        self.assert_grants(wait_reports(program, 1)[0], CLOUD)


if __name__ == "__main__":
    unittest.main()
