"""The real program's window, tray and instances under Xvfb: closing hides the window, the tray
brings it back and quits, a second launch brings it back and ends with 0, the window keeps its
minimum size and its size is restored at the next start, and frames of the cloud application
never reach the navigation policy."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

import rig
from rig import Response

TRAY_PATH = "/org/ayatana/NotificationItem/vuvavoz_cloud"   # the item id with "-" made "_"


class SessionBus:
    """A session bus of the test's own, so the test can look at what the program exports."""

    def __init__(self, log_dir):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(log_dir, "bus.log"), "ab"))
        self.address = self.proc.stdout.readline().decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def call(self, dest, path, method, *args, check=True):
        proc = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                               "--method", method, *args], env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address},
                              capture_output=True, text=True, timeout=10)
        if check and proc.returncode != 0:
            raise AssertionError(f"gdbus {method} failed: {proc.stderr}")
        return proc.stdout if proc.returncode == 0 else None

    def name_of(self, pid):
        names = re.findall(r"'(:[0-9.]+)'", self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.ListNames"))
        for name in names:
            out = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", name, check=False)
            if out and re.search(rf"\b{pid}\b", out):
                return name
        return None


class Tray:
    def __init__(self, bus, name):
        self.bus, self.name = bus, name

    def prop(self, prop):
        out = self.bus.call(self.name, TRAY_PATH, "org.freedesktop.DBus.Properties.Get",
                            "org.kde.StatusNotifierItem", prop)
        return re.search(r"<(?:objectpath )?'([^']*)'>", out).group(1)

    def items(self):
        menu = self.prop("Menu")
        out = self.bus.call(self.name, menu, "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
        return {label.replace("_", ""): int(i) for i, label in re.findall(r"\((\d+), \{[^}]*?'label': <'([^']*)'>", out)}

    def click(self, label):
        menu = self.prop("Menu")
        self.bus.call(self.name, menu, "com.canonical.dbusmenu.Event", str(self.items()[label]), "clicked", "<0>", "0")


class WindowTest(rig.E2ETestCase):
    def start(self, **kwargs):
        # A handshake that never gets its answer keeps the window on the local page.
        self.cloud.set_info(Response.stalled(seconds=60))
        program = self.launch(**kwargs)
        return program, self.wait_for_program_window(program)

    def xdotool(self, *args):
        return self.display.run("xdotool", *args)

    def geometry(self, window):
        return self.display.window(window.id)

    def test_closing_hides_the_window_and_the_tray_brings_it_back_and_quits_with_zero(self):
        bus = SessionBus(self.artifacts)
        self.addCleanup(bus.stop)
        program, window = self.start(dbus=False, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        name = rig.wait_until(lambda: bus.name_of(program.pid), 15, "the program is not on the bus")
        tray = Tray(bus, name)
        rig.wait_until(lambda: bus.call(name, TRAY_PATH, "org.freedesktop.DBus.Properties.Get",
                                        "org.kde.StatusNotifierItem", "Id", check=False), 15, "no tray item")
        self.assertEqual(tray.prop("Id"), "vuvavoz-cloud")
        self.assertEqual(tray.prop("Title"), "Tovi Bot")
        self.assertEqual(list(tray.items()), ["Open Tovi Bot", "Quit"])

        self.display.close(window.id)  # the title bar's close button
        rig.wait_until(lambda: not (self.display.window(window.id) or window).viewable, 10, "the window stayed")
        time.sleep(0.5)
        self.assertTrue(program.running())
        self.assertIsNotNone(self.display.window(window.id), "the window was destroyed, not hidden")

        tray.click("Open Tovi Bot")
        rig.wait_until(lambda: (self.display.window(window.id) or window).viewable, 10, "the tray did not show it")
        tray.click("Quit")
        self.assertEqual(program.wait_exit(20), 0, program.stderr())

    def test_a_second_launch_brings_the_window_back_and_ends_with_zero(self):
        program, window = self.start()
        self.display.close(window.id)
        rig.wait_until(lambda: not self.display.window(window.id).viewable, 10, "the window stayed")
        self.xdotool("windowminimize", str(window.id))  # hidden and minimized: the worst case
        second = self.launch(args=("--anything", "https://example.invalid/"))
        self.assertEqual(second.wait_exit(30), 0, second.stderr())
        self.assertEqual(second.stderr_lines("20"), [])  # no log line
        rig.wait_until(lambda: self.display.window(window.id).viewable, 10, "the window did not come back")
        owned = [w for w in self.display.windows() if w.pid in second.process_tree()]
        self.assertEqual(owned, [])
        self.assertTrue(program.running())
        self.display.press("ctrl+q", window.id)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())

    def test_the_window_keeps_its_minimum_size_and_its_size_is_restored_at_the_next_start(self):
        program, window = self.start()
        self.assertEqual((window.width, window.height), (1109, 676))
        self.xdotool("windowsize", "--sync", str(window.id), "300", "200")
        time.sleep(0.5)
        shrunk = self.geometry(window)
        self.assertGreaterEqual(shrunk.width, 720)
        self.assertGreaterEqual(shrunk.height, 560)

        self.xdotool("windowsize", "--sync", str(window.id), "1000", "700")
        rig.wait_until(lambda: (self.geometry(window).width, self.geometry(window).height) == (1000, 700), 10,
                       "the window did not take the new size")
        time.sleep(0.5)
        self.display.press("ctrl+q", window.id)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())
        state = json.load(open(os.path.join(self.app_data_dir, ".window-state.json")))
        self.assertIn("main", json.dumps(state))

        program, window = self.start()
        self.assertEqual((window.width, window.height), (1000, 700))
        self.display.press("ctrl+q", window.id)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())

    def test_the_log_file_begins_with_the_start_line(self):
        program, window = self.start()
        self.quit(program, window)
        with open(os.path.join(self.xdg.app_log_dir(self.settings.identifier), "quenlix-desktop.log"),
                  encoding="utf-8") as f:
            first = f.readline().rstrip("\n")
        self.assertRegex(first, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  "
                                rf"\[cloud-client\] started version={re.escape(self.settings.version)} platform=linux$")

    def test_the_main_window_on_the_local_page(self):
        program, window = self.start()
        rig.wait_until(lambda: (lambda s: s if s.fraction((250, 250, 250), tolerance=3) > 0.5 else None)(
            self.display.capture(window.id)), 20, "the local page did not paint")
        self.screenshot("main-window", window)
        self.display.press("ctrl+q", window.id)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())


class StartupFailureTest(rig.E2ETestCase):
    def test_a_setup_without_an_application_data_folder_ends_with_101(self):
        # Also without a runtime folder, where the instance guard would live: the setup
        # step's message is still the one reported.
        for env in ({"HOME": None, "XDG_DATA_HOME": None},
                    {"HOME": None, "XDG_DATA_HOME": None, "XDG_RUNTIME_DIR": None}):
            with self.subTest(env=env):
                program = self.launch(env=env)
                self.assertEqual(program.wait_exit(30), 101, program.stderr())
                self.assertIn("Failed to setup app: error encountered during setup hook: 无法读取客户端连接状态。\n",
                              program.stderr())

    def test_a_log_folder_that_cannot_be_resolved_fails_the_build_with_101(self):
        program = self.launch(env={"HOME": None, "XDG_STATE_HOME": None})
        self.assertEqual(program.wait_exit(30), 101, program.stderr())
        self.assertIn("the Tovi Bot cloud window could not be created: ", program.stderr())


class NewWindowTest(rig.E2ETestCase):
    def test_each_new_window_request_reaches_the_policy_once(self):
        target = self.cloud.url("elsewhere")
        # The whole page is one link with target=_blank; a second click uses window.open.
        script = ("window.addEventListener('load', function () {"
                  " var a = document.createElement('a'); a.href = %s; a.target = '_blank'; a.textContent = 'open';"
                  " a.style.cssText = 'position:fixed;inset:0;display:block;font-size:200px';"
                  " document.body.appendChild(a);"
                  " a.addEventListener('click', function (e) { if (window.__clicked) { e.preventDefault();"
                  "   window.open(%s + '?opened'); } window.__clicked = true; }); });"
                  % (json.dumps(target), json.dumps(target)))
        self.cloud.route(self.cloud.sign_path, Response.html(rig.bridge_page("sign", script, load_report="sign")))
        program = self.launch()
        window = self.wait_for_program_window(program)
        self.server.wait_report("sign", timeout=30)
        middle = (str(window.x + window.width // 2), str(window.y + window.height // 2))
        # (mousemove --sync can wait seconds for a pointer event under Xvfb)
        self.display.run("xdotool", "mousemove", *middle, "sleep", "0.2", "click", "1")
        self.assertEqual(self.xdg.wait_opened_url(1), [target])
        self.display.run("xdotool", "click", "1")
        self.assertEqual(self.xdg.wait_opened_url(2), [target, target + "?opened"])
        time.sleep(1)
        self.assertEqual(len(self.xdg.opened_urls()), 2)
        self.assertEqual(len(self.display.windows()), 1)  # no window was opened
        self.assertEqual(self.server.requests(path=self.cloud.path("elsewhere")), [])


class CloudFrameTest(rig.E2ETestCase):
    def test_frames_load_freely_while_top_level_navigations_follow_the_policy(self):
        # A page of the cloud host outside the cloud application: the navigation policy sends such
        # a page to the system browser, but only when the window itself would go there.
        outside = f"https://{self.settings.cloud_host}/outside"
        self.cloud.route("/outside", Response.html(rig.bridge_page("outside", (
            "__rigInvoke(window.top === window ? 'top-call' : 'frame-call', 'start_model_channel', {});"))))
        sign = ("window.addEventListener('load', function () {"
                " var f = document.createElement('iframe'); f.src = %s; document.body.appendChild(f);"
                " setTimeout(function () { location.href = %s; }, 1500); });" % (json.dumps(outside),
                                                                                 json.dumps(outside)))
        self.cloud.route(self.cloud.sign_path, Response.html(rig.bridge_page("sign", sign, load_report="sign")))
        program = self.launch()
        self.wait_for_program_window(program)
        self.server.wait_report("sign", timeout=30)
        # The frame loaded and its call was refused as a frame's.
        self.assertEqual(self.server.wait_report("frame-call"),
                         {"ok": False, "error": "Command start_model_channel not allowed by ACL"})
        # The top-level navigation went to the system browser and the window stayed.
        self.assertEqual(self.xdg.wait_opened_url(1), [outside])
        time.sleep(1)
        self.assertEqual(self.server.requests(path="/__rig/report/top-call"), [])
        self.assertEqual(len(self.xdg.opened_urls()), 1)


if __name__ == "__main__":
    unittest.main()
