"""`E2ETestCase`: one test, one fresh world.

Each test gets fresh user folders, the stand-in HTTPS server on 127.0.0.1:443
with the cloud site, and its own X display with a window manager. Programs it
launches are stopped at the end; whatever is still alive in the namespace is
ended after that. Logs, screenshots and the request record of every test go to
<artifacts>/<test id>/.
"""

import os
import shutil
import sys
import time
import unittest
from typing import Callable, Optional
from urllib.parse import urlparse

from cloud import CloudSite
from standin import Site, StandInServer

from . import namespace
from .display import Display, Window
from .image import Image
from .program import Program
from .wait import wait_until
from .xdg import XdgDirs

_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class E2ETestCase(unittest.TestCase):
    extra_hosts = ()          # host names beyond the built-in ones, mapped to 127.0.0.1 and certified
    window_manager = True     # False: a bare X server

    def setUp(self):
        self.ns = namespace.enter()
        self.settings = self.ns.settings
        self.addCleanup(self._end_strays)
        self.hosts = [*self.settings.builtin_hosts, *self.extra_hosts]
        self.ns.map_hosts(self.hosts)
        self.artifacts = os.path.join(self.settings.artifacts_dir, self.id())
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.dir = self.ns.new_test_dir(self.id())
        self.xdg = XdgDirs(self.dir)
        self.server = StandInServer(self.ns.server_certificate(self.hosts)).start()
        self.addCleanup(self._stop_server)
        self.cloud = self.server.add_site(CloudSite(self.settings.cloud_host,
                                                    urlparse(self.settings.cloud_app_url).path))
        self.display = Display(self.artifacts, self.window_manager, home=self.xdg.home).start()
        self.addCleanup(self.display.stop)
        self.programs = []
        self.addCleanup(self._stop_programs)

    # --- skipping ----------------------------------------------------------------------------

    def skip(self, reason: str):
        """Skip this test; ctest sees the skip through the printed mark."""
        sys.stderr.write(namespace.SKIP_MARK + reason + "\n")
        sys.stderr.flush()
        raise unittest.SkipTest(reason)

    def require_program(self, path: Optional[str] = None) -> str:
        path = path or self.settings.tovi_bot
        if not os.access(path, os.X_OK):
            self.skip(f"{path} is not built")
        return path

    # --- programs ----------------------------------------------------------------------------

    def program_env(self, extra: Optional[dict] = None) -> dict:
        """The environment of a launched program: nothing of the test runner's own, no proxies."""
        env = {"PATH": _PATH, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1", "DISPLAY": self.display.name,
               **self.xdg.env()}
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def launch(self, argv=None, *, args=(), env: Optional[dict] = None, keyring: bool = False,
               dbus: bool = True, name: Optional[str] = None) -> Program:
        """Start a program (default: the real tovi-bot, which must be built) on this test's display,
        in its own session bus, with the test's user folders. It is stopped at the end of the test."""
        if argv is None:
            argv = [self.require_program()]
        argv = [*argv, *args]
        name = name or f"{os.path.basename(argv[0])}-{len(self.programs) + 1}"
        program = Program(argv, self.program_env(env), self.artifacts, name, dbus=dbus, keyring=keyring,
                          cwd=self.xdg.home).start()
        self.programs.append(program)
        return program

    def wait_for_program_window(self, program: Program, timeout: float = 30.0, **kwargs) -> Window:
        """The first viewable top-level window that the program (or a child of it) owns."""
        def ended():
            if program.running():
                return None
            return (f"{program.name} exited with {program.poll()} before showing a window; "
                    f"standard error ends:\n{program.stderr()[-3000:]}")
        return self.display.wait_for_window(lambda w: w.pid in program.process_tree(), timeout,
                                            abort=ended, **kwargs)

    def start(self):
        """Launches the client and waits for its window: (program, window)."""
        program = self.launch()
        return program, self.wait_for_program_window(program)

    def quit(self, program: Program, window: Window):
        """Quits the client the way a user does (Ctrl+Q) and expects exit code 0."""
        self.display.press("ctrl+q", window.id)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())

    def _stop_programs(self):
        failed = not getattr(getattr(self, "_outcome", None), "success", True)
        if failed and any(p.running() for p in self.programs):
            try:
                self.screenshot("at-failure")
            except Exception as error:  # the screenshot is a courtesy; the failure is what counts
                sys.stderr.write(f"tovi-e2e: no failure screenshot: {error}\n")
        for program in self.programs:
            program.stop()
        for name in ("logs",):
            source = os.path.join(self.xdg.state, self.settings.identifier, name)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(self.artifacts, f"app-{name}"), dirs_exist_ok=True)

    # --- the stand-in ------------------------------------------------------------------------

    def use_untrusted_certificate(self, site: Optional[Site] = None) -> None:
        """Make `site` (default: the cloud) present a certificate the test CA did not sign."""
        site = site or self.cloud
        site.certificate = self.ns.untrusted_certificate(self.hosts)

    def _stop_server(self):
        self.server.stop()
        with open(os.path.join(self.artifacts, "requests.txt"), "w", encoding="utf-8") as f:
            for request in self.server.requests():
                f.write(f"{request}\n")
                for key, value in request.headers:
                    f.write(f"    {key}: {value}\n")
                if request.body:
                    f.write(f"    [body] {request.body[:2000]!r}\n")
            for when, client, error in self.server.tls_failures:
                f.write(f"TLS failure from {client}: {error}\n")

    # --- files the program writes ------------------------------------------------------------

    @property
    def app_data_dir(self) -> str:
        return self.xdg.app_data_dir(self.settings.identifier)

    @property
    def deployment_file(self) -> str:
        return os.path.join(self.app_data_dir, "cloud-deployment.json")

    def read_bytes(self, path: str) -> Optional[bytes]:
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    # --- looking -----------------------------------------------------------------------------

    def screenshot(self, name: str, window: Optional[Window] = None) -> Image:
        """Save <artifacts>/<name>.png of the screen or of one window; returns the pixels."""
        return self.display.screenshot(os.path.join(self.artifacts, f"{name}.png"),
                                       window.id if window else None)

    def wait_for_picture(self, name: str, window: Optional[Window], condition: Callable[[Image], bool],
                         timeout: float = 15.0) -> Image:
        """Screenshot until `condition(image)` holds (pages paint a moment after they load); the last
        screenshot is kept as <name>.png either way."""
        deadline = time.monotonic() + timeout
        while True:
            image = self.screenshot(name, window)
            if condition(image):
                return image
            if time.monotonic() >= deadline:
                raise AssertionError(f"the screen never looked as expected within {timeout} s; see {name}.png")
            time.sleep(0.2)

    def _end_strays(self):
        ended = self.ns.end_strays()
        if ended:
            with open(os.path.join(self.artifacts, "strays.txt"), "w") as f:
                f.writelines(f"{pid} {name}\n" for pid, name in ended)
