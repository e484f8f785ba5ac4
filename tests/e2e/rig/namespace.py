"""The private world a test process runs in.

`enter()` re-executes the test process under `unshare` with its own network,
mount and PID namespaces. Inside, loopback is up with one extra non-loopback
address (WebKit's resolver refuses host-file names while only 127.0.0.1 is
configured), /etc/hosts is a bind-mounted file that maps the built-in hosts to
127.0.0.1, and /etc/ssl/certs/ca-certificates.crt (read by libcurl/OpenSSL and by
WebKit/GnuTLS) is a bind-mounted bundle holding only the test CA.

The test process is PID 1 of its namespace: when it ends, however it ends, the
kernel ends every process the test started; and two test processes never share
port 443. (X display numbers are kept apart by display.py: in PID namespaces Xvfb's own
lock files do not.)

Where the namespaces cannot be made the process prints a skip line and exits 77.
"""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from . import settings as settings_module

INSIDE_FLAG = "TOVI_E2E_IN_NAMESPACE"
SKIP_MARK = "tovi-e2e: SKIP: "
SKIP_EXIT_CODE = 77
EXTRA_ADDRESS = "192.0.2.1/32"
HOSTS_TARGET = "/etc/hosts"
CA_BUNDLE_TARGET = "/etc/ssl/certs/ca-certificates.crt"

_UNSHARE = ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"]


def skip_process(reason: str) -> None:
    """End the whole test process as skipped (ctest: SKIP_RETURN_CODE 77)."""
    sys.stdout.flush()
    sys.stderr.write(SKIP_MARK + reason + "\n")
    sys.stderr.flush()
    os._exit(SKIP_EXIT_CODE)


def _unshare_command():
    """The unshare command that works here, or None."""
    candidates = []
    if os.geteuid() == 0:
        candidates.append(_UNSHARE)
    candidates.append(["unshare", "--user", "--map-root-user", *_UNSHARE[1:]])
    for command in candidates:
        try:
            probe = subprocess.run([*command, "true"], capture_output=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            return command
    return None


_current = None


def enter() -> "Namespace":
    """Make sure this process runs inside the test namespaces; returns the process's Namespace."""
    global _current
    if _current is not None:
        return _current
    if os.environ.get(INSIDE_FLAG) != "1":
        command = _unshare_command()
        if command is None:
            skip_process("cannot make private network and mount namespaces "
                         "(needs root, or unprivileged user namespaces)")
        env = dict(os.environ, **{INSIDE_FLAG: "1"})
        sys.stdout.flush()
        sys.stderr.flush()
        os.execvpe(command[0], [*command, "--", sys.executable, *sys.orig_argv[1:]], env)
    _current = Namespace()
    return _current


def _run(*argv: str) -> None:
    proc = subprocess.run(list(argv), capture_output=True, text=True, timeout=30)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {proc.stderr.strip()}")


class Namespace:
    """What the process set up once: the network, the work folder, the CAs, the two mounts."""

    def __init__(self):
        from standin import TestCA  # tests/support is on sys.path by now

        if os.getpid() != 1:
            raise RuntimeError("the rig's namespace must be entered through rig.namespace.enter()")
        _run("ip", "link", "set", "lo", "up")
        _run("ip", "addr", "add", EXTRA_ADDRESS, "dev", "lo")
        self.settings = settings_module.load()
        self.work_dir = tempfile.mkdtemp(prefix="tovi-e2e-")
        # A tmpfs of this mount namespace: whatever the tests leave dies with the namespace.
        _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tovi-e2e", self.work_dir)
        atexit.register(self._remove_work_dir)
        self.ca = TestCA(os.path.join(self.work_dir, "ca"))
        self._untrusted_ca = None
        self.hosts_file = os.path.join(self.work_dir, "hosts")
        self.hosts = []
        self._write_hosts([])
        _run("mount", "--bind", self.hosts_file, HOSTS_TARGET)
        self.ca_bundle = os.path.join(self.work_dir, "ca-certificates.crt")
        with open(self.ca_bundle, "w") as f:
            f.write(self.ca.pem())
        _run("mount", "--bind", self.ca_bundle, CA_BUNDLE_TARGET)
        self._test_dirs = 0

    def _remove_work_dir(self):
        subprocess.run(["umount", "-l", self.work_dir], capture_output=True)
        shutil.rmtree(self.work_dir, ignore_errors=True)

    def _write_hosts(self, hosts) -> None:
        # Rewritten in place, never renamed: the bind mount holds this very inode.
        with open(self.hosts_file, "w") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
            for host in hosts:
                f.write(f"127.0.0.1\t{host}\n")

    def map_hosts(self, hosts) -> None:
        """Map these names (and no others beyond localhost) to 127.0.0.1."""
        hosts = sorted(set(h.lower() for h in hosts))
        if hosts != self.hosts:
            self._write_hosts(hosts)
            self.hosts = hosts

    def server_certificate(self, hosts):
        """A certificate the test CA signed, valid for every name in `hosts`."""
        return self.ca.issue(hosts)

    def untrusted_certificate(self, hosts):
        """A certificate for `hosts` from a CA that is not in the bundle."""
        from standin import TestCA
        if self._untrusted_ca is None:
            self._untrusted_ca = TestCA(os.path.join(self.work_dir, "untrusted-ca"), "Tovi E2E Untrusted CA")
        return self._untrusted_ca.issue(hosts)

    def new_test_dir(self, name: str) -> str:
        self._test_dirs += 1
        # Short: sockets live below it (the keyring's <runtime>/keyring/control), and a Unix
        # socket path longer than 107 bytes cannot be bound.
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)[-40:]
        path = os.path.join(self.work_dir, f"{self._test_dirs:02d}-{safe}")
        os.makedirs(path)
        return path

    @staticmethod
    def end_strays() -> list:
        """End every process of the namespace but this one; returns their pids and names.

        Everything here was started by this test process, so nothing else can be hit."""
        ended = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            pid = int(entry)
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                zombie = stat[stat.rindex(")") + 2] == "Z"
                os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                continue
            if not zombie:
                ended.append((pid, name))
        for pid, _ in ended:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass  # not our direct child: the kernel reaps it through PID 1 below
        _reap_orphans()
        return ended


def _reap_orphans() -> None:
    """PID 1 inherits orphans; collect the finished ones that no Popen owns."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
