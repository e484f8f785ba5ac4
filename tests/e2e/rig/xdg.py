"""Fresh per-test user folders, and the recording browser registered in them.

The program sees a new user: HOME and the XDG base folders all live in the
test's folder. In XDG_CONFIG_HOME/mimeapps.list the recorder is the default
handler of http, https, mailto and tel links, so whatever the program hands to
"the system browser" lands in `opened_urls()`.
"""

import json
import os
import sys
import time

RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_recorder.py")
DESKTOP_ID = "tovi-e2e-browser.desktop"
SCHEMES = ("http", "https", "mailto", "tel")


def _exec_quote(arg: str) -> str:
    # Desktop Entry Exec quoting: double quotes, with ", `, $ and \ escaped by a backslash.
    return '"' + "".join("\\" + c if c in '"`$\\' else c for c in arg) + '"'


class XdgDirs:
    def __init__(self, root: str):
        self.root = root
        self.home = os.path.join(root, "home")
        self.data = os.path.join(root, "xdg-data")
        self.state = os.path.join(root, "xdg-state")
        self.config = os.path.join(root, "xdg-config")
        self.cache = os.path.join(root, "xdg-cache")
        self.runtime = os.path.join(root, "xdg-runtime")
        self.browser_log = os.path.join(root, "opened-urls.jsonl")
        for path in (self.home, self.data, self.state, self.config, self.cache):
            os.makedirs(path, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self._register_recorder()

    def env(self) -> dict:
        return {
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_STATE_HOME": self.state,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
        }

    def _register_recorder(self) -> None:
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps, exist_ok=True)
        exec_line = " ".join(_exec_quote(a) for a in (sys.executable, RECORDER, self.browser_log)) + " %u"
        with open(os.path.join(apps, DESKTOP_ID), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recording browser (tests)\n"
                    f"Exec={exec_line}\nNoDisplay=true\nTerminal=false\n"
                    "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in SCHEMES) + "\n")
        lines = "".join(f"x-scheme-handler/{s}={DESKTOP_ID}\n" for s in SCHEMES)
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + lines + "\n[Added Associations]\n"
                    + lines.replace(f"={DESKTOP_ID}", f"={DESKTOP_ID};"))

    def opened_urls(self) -> list:
        """URLs handed to the system browser so far, in order."""
        try:
            with open(self.browser_log, encoding="utf-8") as f:
                return [json.loads(line)["url"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_opened_url(self, count: int = 1, timeout: float = 15.0) -> list:
        """Wait until at least `count` URLs were opened; returns them all."""
        deadline = time.monotonic() + timeout
        while True:
            urls = self.opened_urls()
            if len(urls) >= count:
                return urls
            if time.monotonic() >= deadline:
                raise AssertionError(f"the system browser got {urls} within {timeout} s, expected {count}")
            time.sleep(0.1)

    def app_data_dir(self, identifier: str) -> str:
        return os.path.join(self.data, identifier)

    def app_log_dir(self, identifier: str) -> str:
        return os.path.join(self.state, identifier, "logs")
