"""A program under test: started in its own session bus, observed from outside.

The command runs under `dbus-run-session` (and, when asked, with a gnome-keyring
unlocked inside that session), in its own process group, with standard output
and standard error going to files the test reads.
"""

import os
import signal
import subprocess
import time
from typing import Optional

# Starts (and unlocks, creating it on first use) the login keyring of this session bus, then
# becomes the program. The password travels in the environment and is dropped before exec.
_KEYRING_SH = ('printf %s "$TOVI_E2E_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets '
               '>/dev/null || { echo "tovi-e2e: gnome-keyring-daemon failed" >&2; exit 125; }; '
               'unset TOVI_E2E_KEYRING_PASSWORD; exec "$@"')

KEYRING_PASSWORD = "tovi-e2e"


class Program:
    def __init__(self, argv, env: dict, log_dir: str, name: str, dbus: bool = True,
                 keyring: bool = False, cwd: Optional[str] = None):
        self.argv = list(argv)
        self.env = dict(env)
        self.name = name
        self.cwd = cwd
        self.stdout_path = os.path.join(log_dir, f"{name}.stdout")
        self.stderr_path = os.path.join(log_dir, f"{name}.stderr")
        command = self.argv
        if keyring:
            command = ["sh", "-c", _KEYRING_SH, "sh", *command]
            self.env["TOVI_E2E_KEYRING_PASSWORD"] = KEYRING_PASSWORD
        if dbus:
            command = ["dbus-run-session", "--", *command]
        self.command = command
        self.proc: Optional[subprocess.Popen] = None
        self.started_at = None

    def start(self) -> "Program":
        os.makedirs(os.path.dirname(self.stdout_path), exist_ok=True)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True)
        self.started_at = time.monotonic()
        return self

    # --- output ------------------------------------------------------------------------------

    def stdout(self) -> str:
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self) -> str:
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_lines(self, prefix: str = "") -> list:
        return [line for line in self.stderr().splitlines() if line.startswith(prefix)]

    def wait_for_stderr(self, prefix: str, timeout: float = 15.0) -> str:
        """The first standard-error line starting with `prefix`."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.stderr_lines(prefix)
            if lines:
                return lines[0]
            if time.monotonic() >= deadline:
                raise AssertionError(f"{self.name} wrote no standard-error line starting with {prefix!r} "
                                     f"within {timeout} s; standard error:\n{self.stderr()}")
            time.sleep(0.1)

    # --- the process -------------------------------------------------------------------------

    @property
    def pid(self) -> int:
        return self.proc.pid

    def poll(self) -> Optional[int]:
        return self.proc.poll()

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout: float = 15.0) -> int:
        """The exit code (negative: the signal that ended it); AssertionError after `timeout`."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} did not exit within {timeout} s") from None

    def process_tree(self) -> list:
        """pids of the started command and all its descendants still alive."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        stat = f.read()
                    ppid = int(stat[stat.rindex(")") + 2:].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                children.setdefault(ppid, []).append(int(entry))
        tree, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            tree.append(pid)
            todo.extend(children.get(pid, []))
        return tree

    def find_pid(self, executable: str) -> Optional[int]:
        """The pid of the process in the tree that runs `executable` (the wrappers run first)."""
        wanted = os.path.realpath(executable)
        for pid in self.process_tree():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == wanted:
                    return pid
            except OSError:
                continue
        return None

    def signal(self, signum: int, executable: Optional[str] = None) -> None:
        """Send `signum` to the program itself (found by `executable`), not to its wrappers."""
        pid = self.find_pid(executable or self.argv[0])
        if pid is None:
            raise AssertionError(f"{self.name}: no running {executable or self.argv[0]}")
        os.kill(pid, signum)

    def stop(self, grace: float = 5.0) -> Optional[int]:
        """End the whole process group: SIGTERM, then SIGKILL after `grace`. Its exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # stragglers of the group (bus daemon, helpers)
        except (ProcessLookupError, PermissionError):
            pass
        return self.proc.wait(timeout=grace)
