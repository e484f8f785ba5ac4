"""Desktop model channels, end to end: the cloud page opens channels, the real program polls the
stand-in cloud, claims MCP jobs and runs them in the stand-in worker, which lies with a copy of
tovi-bot in a fresh folder as it would be installed. Seen from outside: the stand-in's requests
(raw headers in arrival order), the page's reports, and what the stand-in worker recorded.
"""

import json
import os
import re
import shutil
import threading
import time
import unittest

import rig
from rig import Response
from model_cloud import ModelCloud, mcp_job, model_headers

SESSION = "__Secure-better-auth.session_token"
BUSY = "Desktop model transport is busy."
CHANNEL_ID = re.compile(r"v3\.[0-9a-f]{64}")

# __open(name, count, withBody): opens `count` channels one after the other and reports the list
# of {ok, value} / {ok, error} under `name`.
_CHANNEL_JS = r"""
window.__open = function (name, count, withBody) {
  var results = [];
  var next = function () {
    if (results.length === count) { __rigReport(name, results); return; }
    var args = withBody ? {onBody: new __TOVI_BRIDGE__.Channel()} : {};
    __rigCall("start_model_channel", args).then(
      function (id) { results.push({ok: true, value: id}); next(); },
      function (error) { results.push({ok: false, error: String(error)}); next(); });
  };
  next();
};
"""


def worker_line(job):
    """The request line the worker must get for an MCP job, without its "\\n"."""
    mcp = job["mcp"]
    request = {"mcp": {"arguments": mcp.get("arguments"), "endpoint": mcp["endpoint"], "name": mcp.get("name"),
                       "operationOnly": mcp.get("operationOnly", False), "ticket": mcp["ticket"]},
               "mcpCaPem": None, "operation": "desktop-mcp"}
    return json.dumps(request, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class ModelChannelCase(rig.E2ETestCase):
    """The installed folder, the stand-in cloud's model routes and the signed-in page."""

    def setUp(self):
        super().setUp()
        self.model = ModelCloud(self.cloud)
        self.addCleanup(self.model.close)
        worker = os.path.join(self.settings.binary_dir, "tests", "support", "model_worker",
                              "tovi-standin-model-worker")
        self.require_program(worker)
        self.install = os.path.join(self.dir, "install")
        os.makedirs(self.install)
        # Copies, not links: the program finds its own folder through /proc/self/exe.
        self.bot = os.path.join(self.install, "tovi-bot")
        shutil.copy2(self.require_program(), self.bot)
        shutil.copy2(worker, os.path.join(self.install, "tovi-model-worker"))
        self.cookie = f"{SESSION}=session-{os.getpid()}"

    def serve_page(self, on_load):
        """The signed-in cloud page: sets the session cookie and runs `on_load` once loaded."""
        script = _CHANNEL_JS + "window.addEventListener('load', function () { %s; });" % on_load
        self.cloud.route(self.cloud.sign_path, Response.html(rig.bridge_page("cloud app (stand-in)", script), headers=[
            ("Set-Cookie", f"{self.cookie}; Path=/; Secure; HttpOnly; SameSite=Lax")]))

    def start_client(self, env=None):
        program = self.launch([self.bot], env=env)
        return program, self.wait_for_program_window(program)

    def records(self, name):
        path = os.path.join(self.install, name)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def result_requests(self):
        prefix = self.cloud.path("api/desktop-model/result/")
        return [r for r in self.server.requests() if r.path.startswith(prefix)]

    def wait_results(self, count, timeout=60):
        def enough():
            results = self.result_requests()
            return results if len(results) >= count else None
        return rig.wait_until(enough, timeout, f"fewer than {count} results were posted")


def process_gone(pid):
    """No process has the pid (a zombie still has one)."""
    return not os.path.exists(f"/proc/{pid}")


class ModelChannelTest(ModelChannelCase):
    def test_mcp_jobs_share_one_worker_until_one_fails_and_an_http_endpoint_starts_none(self):
        jobs = [mcp_job("job-1", "ticket-1"),
                mcp_job("job-2", "ticket-2", name="search", operationOnly=True),
                mcp_job("job-3", "ticket-3", script=[{"write": "RPC\n"}]),
                mcp_job("job-4", "ticket-4", arguments={"zeta": 1, "alpha": {"b": 2, "a": "ü"}}),
                mcp_job("job-5", "ticket-5", endpoint="http://mcp.example/rpc")]
        steps = [{"completed": 0, "limit": 3, "calls": 0, "settled": 0},   # advance
                 {"completed": 2, "limit": 2, "calls": 1, "settled": 1},   # finish
                 None, None, None]
        for job, step in zip(jobs, steps):
            self.model.offer(job, step=step)
        self.serve_page("__open('channels', 1, true)")
        program, window = self.start_client(env={"SystemRoot": "C:\\Windows"})

        [opened] = self.server.wait_report("channels", timeout=30)
        self.assertTrue(opened["ok"], opened)
        channel = opened["value"]
        self.assertRegex(channel, CHANNEL_ID)

        results = self.wait_results(5)
        self.assertEqual([r.path for r in results], [self.model.result_path(j["id"]) for j in jobs])
        self.assertEqual([model_headers(r) for r in results],
                         [[("cookie", self.cookie), ("x-tovi-ticket", j["ticket"]), ("x-tovi-status", status)]
                          for j, status in zip(jobs, ["204", "204", "502", "204", "502"])])

        poll = self.model.polls(self.server)[0]
        self.assertEqual(model_headers(poll),
                         [("cookie", self.cookie), ("x-tovi-model-channel", channel), ("prefer", "wait=5")])
        claims = self.model.claims(self.server)
        self.assertEqual([model_headers(c) for c in claims[:3]], [
            [("cookie", self.cookie), ("x-tovi-model-channel", channel), ("x-tovi-step-command", "advance"),
             ("x-tovi-job", "job-1")],
            [("cookie", self.cookie), ("x-tovi-model-channel", channel), ("x-tovi-step-command", "finish"),
             ("x-tovi-job", "job-2")],
            [("cookie", self.cookie), ("x-tovi-model-channel", channel), ("x-tovi-job", "job-3")]])

        # Two workers: the first served jobs 1 to 3, the second job 4; job 5 reached none.
        starts = self.records("standin-workers.jsonl")
        self.assertEqual(len(starts), 2, starts)
        first, second = starts[0]["pid"], starts[1]["pid"]
        lines = [(r["pid"], r["line"]) for r in self.records("standin-requests.jsonl")]
        self.assertEqual(lines, [(first, worker_line(jobs[0])), (first, worker_line(jobs[1])),
                                 (first, worker_line(jobs[2])), (second, worker_line(jobs[3]))])
        self.assertIn('"arguments":{"alpha":{"a":"ü","b":2},"zeta":1}', lines[3][1])
        for start in starts:
            self.assertEqual(start["argv"], [os.path.join(self.install, "tovi-model-worker"), "--session"])
            self.assertEqual(start["cwd"], self.install)
            self.assertEqual(start["env"], ["SystemRoot=C:\\Windows"])
            self.assertEqual(start["fds"], [0, 1, 2])
            self.assertEqual(start["stderr"], "/dev/null")
        # Each failed job's worker (jobs 3 and 5) was killed and reaped.
        for pid in (first, second):
            rig.wait_until(lambda: process_gone(pid), 10, f"worker {pid} is still there (or a zombie)")
        self.quit(program, window)

    def test_the_33rd_open_channel_is_refused_as_busy(self):
        self.serve_page("__open('channels', 33, false)")
        program, window = self.start_client()
        results = self.server.wait_report("channels", timeout=60)
        self.assertEqual(len(results), 33)
        self.assertTrue(all(r["ok"] and CHANNEL_ID.fullmatch(r["value"]) for r in results[:32]), results)
        self.assertEqual(len({r["value"] for r in results[:32]}), 32)   # every id is fresh
        self.assertEqual(results[32], {"ok": False, "error": BUSY})
        # All 32 poll at once (each poll is held by the stand-in).
        rig.wait_until(lambda: len({p.header("x-tovi-model-channel") for p in self.model.polls(self.server)}) == 32,
                       30, "not every channel polled")
        self.quit(program, window)

    def test_leaving_the_cloud_application_stops_the_polling(self):
        self.model.hold = 1.0
        may_leave = threading.Event()
        self.cloud.route(self.cloud.path("may-leave"), lambda request: Response.json(may_leave.is_set()))
        # The page opens a channel and, a few polls later and once the test lets it, goes back to
        # the local connection page. The report is synchronous: the navigation would drop a
        # pending one.
        self.serve_page("__open('channels', 1, true); setTimeout(async function () { "
                        "while (!(await fetch('may-leave').then(function (r) { return r.json(); }))) "
                        "await new Promise(function (done) { setTimeout(done, 50); }); "
                        "var x = new XMLHttpRequest(); x.open('POST', '/__rig/report/leaving', false); "
                        "x.send('null'); location.href = 'tovi://localhost/'; }, 3000)")
        program, window = self.start_client()
        [opened] = self.server.wait_report("channels", timeout=30)
        self.assertTrue(opened["ok"], opened)
        # The local page connects again at once; with the cloud down it stays there (and the
        # channel's window stays outside the cloud application).
        self.cloud.set_info(Response.text("down for maintenance\n", 503))
        may_leave.set()
        self.server.wait_report("leaving", timeout=30)
        left = self.server.wait_for_request(path="/__rig/report/leaving")
        self.assertGreaterEqual(len(self.model.polls(self.server)), 2)
        # The poll in flight may still end; none starts after it.
        time.sleep(self.model.hold + 4)
        late = [p.time - left.time for p in self.model.polls(self.server)
                if p.header("x-tovi-model-channel") == opened["value"] and p.time > left.time + self.model.hold + 2]
        self.assertEqual(late, [])
        self.quit(program, window)


if __name__ == "__main__":
    unittest.main()
