"""An X display for one test: Xvfb plus openbox, and what a user sees of it.

Windows are the window manager's client list (_NET_CLIENT_LIST): the top-level
windows a user could see and switch to. Screenshots are taken with `import`.
"""

import fcntl
import os
import random
import re
import select
import shlex
import subprocess
import time
from dataclasses import dataclass
from typing import Callable, Optional

from . import xlib
from .image import Image, read_ppm
from .wait import wait_until

SCREEN = (1280, 800)
_TOOL_TIMEOUT = 20


@dataclass(frozen=True)
class Window:
    id: int
    title: str
    wm_class: tuple      # (instance, class)
    pid: Optional[int]
    viewable: bool
    x: int
    y: int
    width: int
    height: int
    states: tuple        # _NET_WM_STATE atoms, e.g. "_NET_WM_STATE_HIDDEN"

    @property
    def hex_id(self) -> str:
        return f"{self.id:#x}"


# Display numbers the rig's servers take, each held by an flock on a file of its own. Xvfb's
# own lock files cannot keep apart servers of different test processes: each test runs in a
# PID namespace of its own, where the other servers' pids are not seen, so every server takes
# a lock it finds as stale and they all get :0; then they share /tmp/.X11-unix/X0 and the
# compiled keymap file (/var/lib/xkb/server-0.xkm), and a server that starts while another
# rewrites that file fails ("XKB: Failed to compile keymap"). An flock is held by the open
# file, whatever the namespace. The range is kept clear of the numbers other X servers pick.
_DISPLAY_NUMBERS = range(200, 1200)
_DISPLAY_CLAIMS = "/tmp/tovi-e2e-displays"


def _claim_display_number():
    """A display number no other rig server holds, and the open file that holds it."""
    os.makedirs(_DISPLAY_CLAIMS, exist_ok=True)
    try:
        os.chmod(_DISPLAY_CLAIMS, 0o1777)
    except PermissionError:
        pass  # another user's folder: its mode is already right
    count = len(_DISPLAY_NUMBERS)
    start = random.randrange(count)
    for i in range(count):
        number = _DISPLAY_NUMBERS[(start + i) % count]
        fd = os.open(os.path.join(_DISPLAY_CLAIMS, str(number)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return number, fd
        except BlockingIOError:
            os.close(fd)
    raise RuntimeError("no free X display number for the test server")


class Display:
    def __init__(self, log_dir: str, window_manager: bool = True, size=SCREEN, home: Optional[str] = None):
        self.log_dir = log_dir
        self.window_manager = window_manager
        self.size = size
        self.home = home
        self.name = None
        self._xvfb = None
        self._wm = None
        self._logs = []
        self._claim = None

    # --- life --------------------------------------------------------------------------------

    def start(self, timeout: float = 20.0) -> "Display":
        os.makedirs(self.log_dir, exist_ok=True)
        read_end, write_end = os.pipe()
        log = self._log("xvfb.log")
        claimed, self._claim = _claim_display_number()
        # What a server of this number killed with its namespace left behind: the claim says
        # no rig server has it now, and a lock naming a pid that is reused would refuse the start.
        for leftover in (f"/tmp/.X{claimed}-lock", f"/tmp/.X11-unix/X{claimed}"):
            try:
                os.unlink(leftover)
            except OSError:
                pass
        try:
            # -displayfd: the server writes its display number here once clients can connect.
            self._xvfb = subprocess.Popen(
                ["Xvfb", f":{claimed}", "-displayfd", str(write_end), "-screen", "0",
                 f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp", "-noreset"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError(f"Xvfb did not report a display within {timeout} s")
                piece = os.read(read_end, 16)
                if not piece:
                    raise RuntimeError("Xvfb ended before reporting a display")
                number += piece
        finally:
            os.close(read_end)
        self.name = f":{int(number)}"
        if self.window_manager:
            # Openbox runs the --startup command once it manages the screen; a window mapped
            # earlier (while it still starts) can be left unmanaged.
            wm_log = self._log("openbox.log")
            ready = os.path.join(self.log_dir, ".openbox-ready")
            if os.path.exists(ready):
                os.unlink(ready)
            self._wm = subprocess.Popen(["openbox", "--sm-disable", "--startup",
                                         "touch " + shlex.quote(ready)], env=self.env(home=self.home),
                                        stdin=subprocess.DEVNULL, stdout=wm_log, stderr=wm_log)
            wait_until(lambda: os.path.exists(ready), timeout, "openbox did not start")
            os.unlink(ready)
        return self

    def stop(self) -> None:
        for proc in (self._wm, self._xvfb):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self._wm = self._xvfb = None
        if self._claim is not None:
            os.close(self._claim)  # the number is free again once its server has ended
            self._claim = None
        for log in self._logs:
            log.close()
        self._logs = []

    def _log(self, name: str):
        f = open(os.path.join(self.log_dir, name), "ab")
        self._logs.append(f)
        return f

    def env(self, home: Optional[str] = None) -> dict:
        """Environment for a tool or client on this display."""
        env = {"DISPLAY": self.name, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        if home:
            env["HOME"] = home
        return env

    def run(self, *argv: str, check: bool = True, binary: bool = False):
        """Run an X tool on this display; its standard output."""
        proc = subprocess.run(list(argv), env=self.env(), capture_output=True, timeout=_TOOL_TIMEOUT)
        if check and proc.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}): "
                               f"{proc.stderr.decode(errors='replace').strip()}")
        return proc.stdout if binary else proc.stdout.decode("utf-8", errors="replace")

    # --- windows -----------------------------------------------------------------------------

    def client_ids(self) -> list:
        out = self.run("xprop", "-root", "-notype", "_NET_CLIENT_LIST", check=False)
        if "#" not in out:
            return []
        return [int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]+", out.split("#", 1)[1])]

    def window(self, window_id: int) -> Optional[Window]:
        """What the window manager and X know of one window; None once it is gone."""
        props = self.run("xprop", "-id", hex(window_id), "-notype",
                         "_NET_WM_NAME", "WM_NAME", "WM_CLASS", "_NET_WM_PID", "_NET_WM_STATE", check=False)
        info = self.run("xwininfo", "-id", hex(window_id), check=False)
        if "Map State" not in info:
            return None

        def prop(name):
            m = re.search(rf"^{name} = (.*)$", props, re.M)
            return m.group(1) if m else None

        def strings(value):
            return [re.sub(r"\\(.)", r"\1", s) for s in re.findall(r'"((?:[^"\\]|\\.)*)"', value or "")]

        def geometry(label):
            m = re.search(rf"{label}:\s+(-?\d+)", info)
            return int(m.group(1)) if m else 0

        title = (strings(prop("_NET_WM_NAME")) or strings(prop("WM_NAME")) or [""])[0]
        pid = prop("_NET_WM_PID")
        states = tuple(s.strip() for s in (prop("_NET_WM_STATE") or "").split(",") if s.strip())
        return Window(window_id, title, tuple(strings(prop("WM_CLASS"))),
                      int(pid) if pid and pid.isdigit() else None,
                      "IsViewable" in info, geometry("Absolute upper-left X"), geometry("Absolute upper-left Y"),
                      geometry("Width"), geometry("Height"), states)

    def windows(self) -> list:
        return [w for w in map(self.window, self.client_ids()) if w is not None]

    def wait_for_window(self, match: Optional[Callable[[Window], bool]] = None, timeout: float = 30.0,
                        viewable: bool = True, abort: Optional[Callable[[], Optional[str]]] = None) -> Window:
        """The first managed window that matches (and is viewable, unless told otherwise).
        `abort` is asked first on every round: a text it gives ends the wait as a failure at once."""
        def find():
            problem = abort() if abort is not None else None
            if problem:
                raise AssertionError(problem)
            for w in self.windows():
                if (not viewable or w.viewable) and (match is None or match(w)):
                    return w
            return None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = find()
            if found:
                return found
            time.sleep(0.1)
        tree = self.run("xwininfo", "-root", "-tree", check=False)
        named = [line.strip() for line in tree.splitlines() if '"' in line]
        raise AssertionError(f"no matching window appeared (waited {timeout} s); managed windows: "
                             f"{self.windows()}; named X windows: {named}")

    def wait_until_gone(self, window_id: int, timeout: float = 15.0) -> None:
        wait_until(lambda: window_id not in self.client_ids(), timeout, f"window {window_id:#x} stayed")

    def wait_for_title(self, window_id: int, title: str, timeout: float = 30.0) -> Window:
        return wait_until(lambda: (lambda w: w if w and w.title == title else None)(self.window(window_id)),
                          timeout, f"window {window_id:#x} never got the title {title!r}")

    # --- acting like a user ------------------------------------------------------------------

    def close(self, window_id: int) -> None:
        """The window's close button: through the window manager when there is one."""
        if self._wm is not None:
            xlib.request_close(self.name, window_id)
        else:
            xlib.send_delete_window(self.name, window_id)

    def activate(self, window_id: int) -> None:
        self.run("xdotool", "windowactivate", "--sync", str(window_id))

    def press(self, keys: str, window_id: Optional[int] = None) -> None:
        """Type a key combination (xdotool syntax, e.g. "ctrl+q") as real input, into `window_id`
        after activating it."""
        if window_id is not None:
            self.activate(window_id)
        self.run("xdotool", "key", "--clearmodifiers", keys)

    def click(self, x: int, y: int) -> None:
        """A left click at absolute screen coordinates."""
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def page_text(self, window_id: int, timeout: float = 10.0) -> str:
        """The text of the window's page as a user would copy it: select all, copy, read the clipboard."""
        sentinel = f"tovi-e2e-clipboard-{time.monotonic_ns()}"
        # xclip -i keeps serving the selection from the background until someone else owns it.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=sentinel.encode(), env=self.env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=_TOOL_TIMEOUT, check=True)
        self.press("ctrl+a", window_id)
        self.press("ctrl+c")

        def copied():
            text = self.run("xclip", "-selection", "clipboard", "-o", check=False)
            return None if text == sentinel else (text,)
        return wait_until(copied, timeout, "the window put nothing on the clipboard")[0]

    # --- looking -----------------------------------------------------------------------------

    def capture(self, window_id: Optional[int] = None) -> Image:
        """The screen (or one window's area, as on screen) as pixels."""
        target = "root" if window_id is None else hex(window_id)
        return read_ppm(self.run("import", "-display", self.name, "-window", target, "-depth", "8", "ppm:-",
                                 binary=True))

    def screenshot(self, path: str, window_id: Optional[int] = None) -> Image:
        """Capture and save as PNG at `path`; returns the pixels too."""
        image = self.capture(window_id)
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        image.write_png(path)
        return image
