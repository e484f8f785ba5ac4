"""Shell updates, end to end: the release check at start, the status the page reads, the
confirmation dialog, the download with progress, the signature check and the installer.

The test build of tovi-bot (tests/support/updates) trusts a minisign key made at build time;
packages are signed with it here by the real minisign. The release host is a stand-in that
records every request. The page is the cloud's sign-in page replaced by one that reports every
status change and runs the commands the test hands it. Packages record their run in a marker
file; the dialog is answered with real key presses.
"""

import base64
import hashlib
import json
import os
import queue
import subprocess
import time
import unittest

import rig
from rig import Response
from updates import (MANIFEST_PATH, ReleaseSite, Signer, encode_signature, package_path, package_script,
                     read_marker, test_build)

DOWNLOAD_FAILED = "Could not download and verify the desktop update. Try again."
CHECK_FAILED = "Could not check for a desktop update."
OUTSIDE_CHANNEL = "The desktop update points outside this release channel."
INSTALL_FAILED = "Could not install the desktop update. Try again."

# The page: every change of the update status is reported as "status" (the reply's own text,
# members in their order), and commands handed out by the test through /__rig/next run as
# __rigInvoke(name, command, args). A status call starts every 10 ms without waiting for the one
# before, so a phase as short as "restarting" is still seen; replies older than one already
# reported are dropped.
_PAGE_JS = r"""
var __seq = 0, __lastSeq = -1, __last = null, __busy = 0;
function __poll() {
  if (__busy < 20) {
    var seq = __seq++;
    __busy++;
    __rigCall("cloud_shell_update_status", {}).then(function (status) {
      var text = JSON.stringify(status);
      if (seq > __lastSeq) {
        __lastSeq = seq;
        if (text !== __last) { __last = text; __rigReport("status", {text: text, seq: seq}); }
      }
    }, function (error) { __rigReport("status-error", String(error)); }).then(function () { __busy--; });
  }
  setTimeout(__poll, 10);
}
function __next() {
  var x = new XMLHttpRequest();
  x.open("GET", "/__rig/next");
  x.onload = function () {
    var c = JSON.parse(x.responseText);
    if (c) __rigInvoke(c.name, c.command, c.args);
    __next();
  };
  x.onerror = function () { setTimeout(__next, 200); };
  x.send();
}
window.addEventListener("load", function () { __rigReport("ready", location.href); __poll(); __next(); });
"""


def status(version=None, phase="idle", downloaded=0, total=None) -> str:
    return json.dumps({"version": version, "phase": phase, "downloaded": downloaded, "total": total},
                      separators=(",", ":"))


class ShellUpdateCase(rig.E2ETestCase):
    """Steps of the shell-update tests (no tests of its own)."""

    def setUp(self):
        super().setUp()
        self.program_path = self.require_program(test_build(self.settings.binary_dir))
        self.signer = Signer.trusted(self.settings.binary_dir)
        self.release = self.server.add_site(ReleaseSite(self.settings.release_host))
        self.release.set_manifest(Response(204))
        self.work = os.path.join(self.dir, "work")
        self.tmp = os.path.join(self.dir, "tmp")   # the program's TMPDIR: where installers are written
        os.makedirs(self.work)
        os.makedirs(self.tmp)
        self.marker = os.path.join(self.dir, "installed.jsonl")
        self.commands = queue.Queue()
        self.cloud.route("/__rig/next", self._next_command)
        self.cloud.route(self.cloud.sign_path, Response.html(rig.bridge_page("updates", _PAGE_JS)))

    def _next_command(self, request):
        try:
            return Response.json(self.commands.get(timeout=5))
        except queue.Empty:
            return Response.json(None)

    # --- the program and its page ------------------------------------------------------------

    def start_program(self, tmpdir=None):
        program = self.launch([self.program_path], env={"TMPDIR": tmpdir or self.tmp})
        window = self.wait_for_program_window(program)
        self.server.wait_report("ready", timeout=30)
        return program, window

    def call(self, name, command, args=None) -> int:
        """Has the page run `command`; the record mark to wait for its report `name` from."""
        mark = self.server.mark()
        self.commands.put({"name": name, "command": command, "args": args or {}})
        return mark

    def request_update(self, name="request", locale="en-US") -> int:
        return self.call(name, "cloud_request_shell_update", {"locale": locale})

    def answer(self, name, since, timeout=45.0):
        return self.server.wait_report(name, timeout=timeout, since=since)

    def statuses(self, since=0) -> list:
        reports = [r.json() for r in self.server.requests(path="/__rig/report/status", since=since)]
        return [report["text"] for report in sorted(reports, key=lambda report: report["seq"])]

    def wait_idle(self, timeout=30.0) -> dict:
        """The status once the page has seen the run end."""
        def idle():
            seen = self.statuses()
            return seen and json.loads(seen[-1])["phase"] == "idle" and json.loads(seen[-1])
        return rig.wait_until(idle, timeout, f"the page never saw the run end: {self.statuses()[-3:]}")

    def wait_status(self, text, since=0, timeout=30.0):
        return rig.wait_until(lambda: text in self.statuses(since), timeout,
                              f"the page never saw {text}; it saw {self.statuses(since)}")

    def wait_dialog(self, title="Update Tovi Bot", timeout=30.0):
        return self.display.wait_for_window(lambda w: w.title == title, timeout)

    # --- packages ----------------------------------------------------------------------------

    def sign(self, data: bytes, signer=None, legacy=False) -> str:
        return (signer or self.signer).sign(data, self.work, legacy=legacy)

    def publish(self, version="1.0.12", package=None, signature=None, **options):
        package = package if package is not None else package_script(self.marker)
        signature = signature if signature is not None else encode_signature(self.sign(package))
        return package, self.release.publish(version, package, signature, **options)

    def cache_updates(self) -> str:
        """Where installers go when the temp folder is mounted noexec."""
        return os.path.join(self.xdg.cache, self.settings.identifier, "updates")

    def assert_nothing_installed(self):
        self.assertEqual(read_marker(self.marker), [])
        for root in (self.tmp, self.cache_updates()):
            left = os.listdir(root) if os.path.isdir(root) else []
            self.assertEqual([name for name in left if name.startswith("tovi-update-")], [],
                             f"a package was left where installers go: {root}")

    def confirm_update(self):
        """Requests the offered update and confirms it in the dialog; the request's record mark."""
        self.wait_status(status("1.0.12"))
        mark = self.request_update()
        self.display.press("Return", self.wait_dialog().id)
        return mark

    def assert_installed_once(self, package: bytes, root=None):
        [run] = rig.wait_until(lambda: read_marker(self.marker), 15, "the package never ran")
        time.sleep(0.5)
        self.assertEqual(len(read_marker(self.marker)), 1, "the package ran more than once")
        self.assertEqual(run["sha256"], hashlib.sha256(package).hexdigest())
        self.assertEqual(os.path.dirname(run["folder"]), root or self.tmp)
        self.assertTrue(os.path.basename(run["folder"]).startswith("tovi-update-"), run["folder"])
        self.assertEqual((run["folder_mode"], run["file_mode"]), (0o700, 0o700))
        self.assertEqual(run["argv"], [os.path.join(run["folder"], "tovi-bot-installer.py")])
        self.assertEqual(run["cwd"], run["folder"])
        self.assertEqual(run["sid"], run["pid"], "the installer has no session of its own")
        # Standard streams on /dev/null; nothing else of the program's (the one more is the
        # listing's own descriptor).
        self.assertEqual({fd: run["fds"][fd] for fd in ("0", "1", "2")}, dict.fromkeys(("0", "1", "2"), "/dev/null"))
        self.assertLessEqual(len(run["fds"]), 4, run["fds"])
        return run


class ShellUpdateTest(ShellUpdateCase):
    def test_a_confirmed_update_downloads_with_progress_verifies_and_hands_over(self):
        # Sent slowly so the page sees the download grow; large enough that checking and writing it
        # take a moment, in which the page sees the phase "restarting".
        package = package_script(self.marker, padding=30_000_000)
        self.publish(package=package, package_answer=Response(
            200, package, [("Content-Type", "application/octet-stream")], chunk_bytes=1 << 20, chunk_interval=0.05))
        before = int(time.time() * 1000)
        program, window = self.start_program()

        check = self.server.wait_for_request(host=self.release.host, timeout=30)
        self.assertEqual((check.method, check.path), ("GET", MANIFEST_PATH))
        self.assertRegex(check.query, r"^t=\d+$")
        self.assertLessEqual(before - 1000, int(check.query[2:]))
        self.assertLessEqual(int(check.query[2:]), int(time.time() * 1000))
        self.wait_status(status("1.0.12"))

        mark = self.request_update()
        dialog = self.wait_dialog()
        self.wait_status(status("1.0.12", "confirming"), since=mark)
        self.screenshot("dialog-en")   # docs/shell-updates/update-dialog-en.png
        # The dialog belongs to the calling window.
        transient = self.display.run("xprop", "-id", str(dialog.id), "WM_TRANSIENT_FOR")
        self.assertEqual(int(transient.rsplit("#", 1)[1], 16), window.id, transient)
        # The fresh check of the request went out before the dialog.
        self.assertEqual(len(self.server.requests(host=self.release.host, path=MANIFEST_PATH, since=mark)), 1)

        self.display.press("Return", dialog.id)
        self.assertEqual(program.wait_exit(60), 0, program.stderr()[-3000:])
        run = self.assert_installed_once(package)

        # What the page saw: the download growing against the Content-Length, then restarting.
        seen = [json.loads(text) for text in self.statuses(mark)]
        downloading = [s for s in seen if s["phase"] == "downloading"]
        self.assertGreater(len(downloading), 3, seen)
        self.assertTrue(all(s["total"] in (None, len(package)) for s in downloading), downloading)
        self.assertEqual(downloading[-1]["total"], len(package))
        # Status calls overlap (one starts every 10 ms) and run as concurrent tasks, so two
        # replies may cross: the download is seen growing through several sizes, not in order.
        sizes = [s["downloaded"] for s in downloading]
        self.assertGreater(len(set(sizes)), 3, sizes)
        self.assertLess(min(sizes), len(package))
        self.assertLessEqual(max(sizes), len(package))
        self.assertEqual(seen[-1], json.loads(status("1.0.12", "restarting", len(package), len(package))))
        self.assertEqual(self.server.requests(path="/__rig/report/request"), [], "the request was answered")

        [download] = self.server.requests(host=self.release.host, path=package_path("1.0.12"))
        self.assertEqual((download.method, download.query), ("GET", ""))
        # The exit clean-up ran before the process ended: the window state was saved.
        self.assertTrue(os.path.exists(os.path.join(self.app_data_dir, ".window-state.json")))
        self.assertFalse(os.path.exists(os.path.join(run["folder"], "..", "tovi-bot-installer.py")))

    def test_declining_answers_null_and_a_second_request_while_asking_answers_null_at_once(self):
        self.publish()
        program, window = self.start_program()
        self.wait_status(status("1.0.12"))

        mark = self.request_update(locale="zh-CN")
        dialog = self.wait_dialog("更新 Tovi Bot")
        self.screenshot("dialog-zh")   # docs/shell-updates/update-dialog-zh.png
        second = self.request_update("second")
        self.assertEqual(self.answer("second", second, timeout=10), {"ok": True, "value": None})
        self.assertEqual([w.id for w in self.display.windows() if w.title == "更新 Tovi Bot"], [dialog.id])

        self.display.press("Escape", dialog.id)
        self.assertEqual(self.answer("request", mark), {"ok": True, "value": None})
        self.display.wait_until_gone(dialog.id)
        self.wait_status(status("1.0.12"), since=mark)

        # The version stays known: the next request asks again (in English for other locales).
        for locale in ("ZH-cn", "z", ""):
            mark = self.request_update(locale=locale)
            dialog = self.wait_dialog("Update Tovi Bot")
            self.display.press("Escape", dialog.id)
            self.assertEqual(self.answer("request", mark), {"ok": True, "value": None})
            self.display.wait_until_gone(dialog.id)
        self.assertEqual(self.server.requests(host=self.release.host, path=package_path("1.0.12")), [])
        self.assert_nothing_installed()
        self.assertTrue(program.running())

    def test_a_legacy_signature_over_a_package_without_content_length_installs(self):
        package = package_script(self.marker, padding=100_000)
        self.publish(package=package, signature=encode_signature(self.sign(package, legacy=True)), top_level=True,
                     package_answer=Response(200, package, [("Content-Type", "application/octet-stream")],
                                             chunk_bytes=16384, chunk_interval=0.05, content_length=False))
        program, window = self.start_program()
        self.wait_status(status("1.0.12"))
        mark = self.request_update()
        self.display.press("Return", self.wait_dialog().id)
        self.assertEqual(program.wait_exit(60), 0, program.stderr()[-3000:])
        self.assert_installed_once(package)
        seen = [json.loads(text) for text in self.statuses(mark)]
        self.assertTrue(all(s["total"] is None for s in seen), seen)
        self.assertGreater(len([s for s in seen if s["phase"] == "downloading"]), 2, seen)

    def test_no_release_means_no_dialog(self):
        program, window = self.start_program()   # the release host answers 204
        self.server.wait_for_request(host=self.release.host, path=MANIFEST_PATH, timeout=30)
        self.wait_status(status())
        mark = self.request_update()
        self.assertEqual(self.answer("request", mark), {"ok": True, "value": None})
        self.assertEqual(self.statuses(), [status()])
        self.assertEqual(self.server.requests(host=self.release.host, path=MANIFEST_PATH, since=mark), [])
        self.assertFalse([w for w in self.display.windows() if w.title == "Update Tovi Bot"])


class RefusalTest(ShellUpdateCase):
    def test_every_bad_package_or_release_ends_the_run_with_its_message_and_nothing_runs(self):
        other = Signer.generate(self.work, "other")
        good = package_script(self.marker)
        signed = self.sign(good)
        lines = signed.splitlines()

        def with_line(index, text):
            edited = list(lines)
            edited[index] = text
            return encode_signature("\n".join(edited) + "\n")

        def edit_bytes(line, at, value):
            raw = bytearray(base64.b64decode(line))
            raw[at:at + len(value)] = value
            return base64.b64encode(bytes(raw)).decode()

        other_lines = self.sign(good, other).splitlines()
        other_as_ours = list(other_lines)
        other_as_ours[1] = edit_bytes(other_lines[1], 2, self.signer.key_id())
        tampered = good.replace(b"sha256", b"SHA256")
        path = package_path("1.0.12")
        cases = [
            ("a tampered package", dict(package=tampered, signature=encode_signature(signed)), DOWNLOAD_FAILED),
            ("another key's signature", dict(signature=encode_signature("\n".join(other_lines) + "\n")),
             DOWNLOAD_FAILED),
            ("another key's signature under our key id",
             dict(signature=encode_signature("\n".join(other_as_ours) + "\n")), DOWNLOAD_FAILED),
            ("a different key id", dict(signature=with_line(1, edit_bytes(lines[1], 2, b"\x00" * 8))),
             DOWNLOAD_FAILED),
            ("an edited trusted comment", dict(signature=with_line(2, lines[2] + " edited")), DOWNLOAD_FAILED),
            ("an empty signature", dict(signature=""), DOWNLOAD_FAILED),
            ("an undecodable signature", dict(signature="not base64!"), DOWNLOAD_FAILED),
            ("a package redirect", dict(package_answer=Response.redirect(self.release.url(path + "x"))),
             DOWNLOAD_FAILED),
            ("a manifest without this platform", dict(platform="windows-x86_64"), CHECK_FAILED),
            ("a package on another host", dict(path=path, host_url="https://cdn.tovi.example" + path),
             OUTSIDE_CHANNEL),
        ]
        # The run gate opens only once a check knows a release; each request's own check then
        # reads the case's manifest.
        self.publish()
        program, window = self.start_program()
        self.wait_status(status("1.0.12"))
        for what, options, message in cases:
            with self.subTest(what):
                host_url = options.pop("host_url", None)
                package, _ = self.publish(**options)
                if host_url:   # the manifest names a URL outside the release channel
                    manifest = self.release.manifest("1.0.12", host_url, encode_signature(signed))
                    self.release.set_manifest(Response.json(manifest))
                mark = self.request_update()
                if message == DOWNLOAD_FAILED:
                    self.display.press("Return", self.wait_dialog().id)
                self.assertEqual(self.answer("request", mark), {"ok": False, "error": message})
                if what == "a tampered package":
                    # The progress stays for the page to show.
                    self.wait_status(status("1.0.12", "idle", len(package), len(package)), since=mark)
                self.wait_idle()
                self.assert_nothing_installed()
                self.assertTrue(program.running())

    def test_a_download_that_stalls_past_30_seconds_fails_and_keeps_its_progress(self):
        package = package_script(self.marker, padding=50_000)
        response = Response(200, package, [("Content-Type", "application/octet-stream")])
        response.stall_after_body_bytes = 20_000
        response.stall_seconds = 60
        self.publish(package=package, package_answer=response)
        program, window = self.start_program()
        self.wait_status(status("1.0.12"))
        mark = self.request_update()
        self.display.press("Return", self.wait_dialog().id)
        started = time.monotonic()
        self.assertEqual(self.answer("request", mark, timeout=60), {"ok": False, "error": DOWNLOAD_FAILED})
        self.assertGreaterEqual(time.monotonic() - started, 25)
        self.wait_status(status("1.0.12", "idle", 20_000, len(package)), since=mark)
        self.assert_nothing_installed()
        self.assertTrue(program.running())


class InstallationTest(ShellUpdateCase):
    def test_a_verified_package_that_is_no_program_fails_and_the_program_keeps_answering(self):
        packages = [b"PK\x03\x04 an archive, not a program\n", b" #!/bin/sh\necho late\n", b"\x7fEL"]
        self.publish(package=packages[0])
        program, window = self.start_program()
        for package in packages:
            with self.subTest(package=package):
                self.publish(package=package)
                mark = self.confirm_update()
                self.assertEqual(self.answer("request", mark), {"ok": False, "error": INSTALL_FAILED})
                self.wait_status(status("1.0.12", "idle", len(package), len(package)), since=mark)
                self.assert_nothing_installed()
                self.assertTrue(program.running())
        # The runtime still answers: the next request asks again, and declining ends it.
        mark = self.request_update()
        self.display.press("Escape", self.wait_dialog().id)
        self.assertEqual(self.answer("request", mark), {"ok": True, "value": None})

    def test_with_a_noexec_temp_folder_the_update_installs_from_the_cache_folder(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,mode=0777", "tovi-noexec", self.tmp], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.tmp], check=False)
        package, _ = self.publish()
        program, window = self.start_program()
        self.confirm_update()
        self.assertEqual(program.wait_exit(60), 0, program.stderr()[-3000:])
        self.assert_installed_once(package, root=self.cache_updates())
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("tovi-update-")], [])

    def test_with_a_relative_temp_folder_the_update_installs_from_that_folder_made_absolute(self):
        os.makedirs(os.path.join(self.xdg.home, "tmp-relative"))
        package, _ = self.publish()
        program, window = self.start_program(tmpdir="tmp-relative")   # the program runs in the home folder
        self.confirm_update()
        self.assertEqual(program.wait_exit(60), 0, program.stderr()[-3000:])
        self.assert_installed_once(package, root=os.path.join(self.xdg.home, "tmp-relative"))

    def test_an_installer_that_cannot_start_after_the_exit_clean_up_ends_the_program_with_one_line(self):
        self.publish(package=b"#!/nonexistent/interpreter\n")
        program, window = self.start_program()
        self.confirm_update()
        self.assertNotEqual(program.wait_exit(60), 0, program.stderr()[-3000:])
        self.assertEqual(len(program.stderr_lines("Could not start the desktop update: ")), 1, program.stderr()[-3000:])
        self.assert_nothing_installed()


if __name__ == "__main__":
    unittest.main()
