"""Web content runs in WebKit's sandbox; a machine that cannot make it gets a message, not a page."""

import os
import subprocess
import unittest

import rig
from rig import Response

WEB_PROCESS = "WebKitWebProcess"
EXTENSION = "libtovi-web-extension.so"
# Namespaces bubblewrap gives every web process. (Running as root, as the rig does, bubblewrap
# needs no user namespace of its own, so the user namespace is not among them.)
SEPARATE_NAMESPACES = ("mnt", "pid", "net", "uts")

# Not root, on a kernel that lets no further user namespace be made: a user namespace whose
# parent allows one, used up by the inner one the program runs in as uid 1000.
NO_USER_NAMESPACES = ["unshare", "--user", "--map-root-user", "sh", "-c",
                      'echo 1 > /proc/sys/user/max_user_namespaces && '
                      'exec unshare --user --map-user=1000 --map-group=1000 -- "$@"', "sh"]

STATUS_PAGE = rig.bridge_page("sign", load_report="sign", script="""
    window.addEventListener("load", function () { __rigInvoke("status", "cloud_shell_update_status", {}); });
""")


def web_processes(program) -> list:
    return [pid for pid in program.process_tree()
            if os.path.basename(os.path.realpath(f"/proc/{pid}/exe")) == WEB_PROCESS]


def namespaces(pid: int) -> dict:
    return {name: os.readlink(f"/proc/{pid}/ns/{name}") for name in SEPARATE_NAMESPACES}


class WebSandboxTest(rig.E2ETestCase):
    def test_the_main_windows_web_process_runs_in_namespaces_of_its_own_with_the_bridge_working(self):
        self.cloud.route(self.cloud.sign_path, Response.html(STATUS_PAGE))
        program, window = self.start()
        self.assertEqual(self.server.wait_report("sign", timeout=30)["bridge"], "object")
        # The call went through the web-process extension, inside the sandbox, and back.
        self.assertTrue(self.server.wait_report("status", timeout=30)["ok"])

        ui = program.find_pid(self.settings.tovi_bot)
        web = web_processes(program)
        self.assertTrue(web, "no web process")
        for pid in web:
            with open(f"/proc/{pid}/maps") as f:
                self.assertIn(EXTENSION, f.read())
            mine, theirs = namespaces(ui), namespaces(pid)
            for name in SEPARATE_NAMESPACES:
                self.assertNotEqual(theirs[name], mine[name], f"the web process shares the {name} namespace")
        self.quit(program, window)

    def test_without_a_sandbox_the_user_is_told_why_and_no_page_is_shown(self):
        stub = os.path.join(self.dir, "not-a-program")
        with open(stub, "w"):
            pass
        cases = [
            ("no user namespaces", dict(argv=[*NO_USER_NAMESPACES, self.require_program()]), None,
             "bwrap: Creating new namespace failed"),
            ("bwrap cannot run", {}, stub, "cannot run /usr/bin/bwrap: "),
            ("no session bus folder",
             dict(dbus=False, env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}), None,
             "bwrap: Can't find source path /nonexistent"),
        ]
        for name, launch, bwrap_stand_in, reason in cases:
            with self.subTest(name):
                if bwrap_stand_in:
                    subprocess.run(["mount", "--bind", bwrap_stand_in, "/usr/bin/bwrap"], check=True)
                program = self.launch(**launch)
                try:
                    dialog = self.wait_for_program_window(program)
                    self.assertEqual(dialog.title, self.settings.product_name)
                    self.screenshot(f"no-sandbox-{name.replace(' ', '-')}", dialog)
                    self.assertEqual(web_processes(program), [])
                    self.display.press("Return", dialog.id)
                    self.assertEqual(program.wait_exit(20), 101, program.stderr())
                finally:
                    program.stop()
                    if bwrap_stand_in:
                        subprocess.run(["umount", "/usr/bin/bwrap"], check=True)
                self.assertIn("Failed to setup app: error encountered during setup hook: "
                              "web content cannot run in WebKit's sandbox here: " + reason, program.stderr())
                self.assertNotIn("ERROR **", program.stderr())
                self.assertEqual(self.server.requests(host=self.cloud.host), [])


if __name__ == "__main__":
    unittest.main()
