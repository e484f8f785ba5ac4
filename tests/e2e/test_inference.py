"""Inference jobs end to end: the real program, the stand-in cloud, the stand-in worker and a
real keyring.

A model key is sealed by the program's own sealer in the user's keyring and put where the
credential store keeps it; the cloud page opens a model channel with a page channel for
desktop text. The stand-in cloud offers inference jobs
whose `inference` member scripts the stand-in worker's reply; the result and keep-alive
requests are read off the raw stream (tests/support/inference_cloud), so the tests see the
chunk framing, when each chunk arrived and whether an upload was cut off.
"""

import hashlib
import json
import os
import shutil
import time
import unittest

import rig
from rig import Response
from rig.case import wait_until
from cloud import bridge_page
from inference_cloud import JobFeed, InferenceRoutes, early

ACTOR = "user-e2e-1"
API_KEY = "sk-e2e-4b1d9f0c77a2"
SESSION = "better-auth.session_token=e2e-session-5521"
PROVIDER_BASE = "https://api.openai.example/v1"

# The cloud page: opens a channel whose desktop text messages it reports one by one, as the
# JSON text of what it received.
PAGE_SCRIPT = r"""
window.addEventListener("load", function () {
  var channel = new __TOVI_BRIDGE__.Channel();
  var n = 0;
  channel.onmessage = function (m) { __rigReport("body-" + (n++), {text: JSON.stringify(m)}); };
  __rigInvoke("channel", "start_model_channel", {onBody: channel});
});
"""


def write(text):
    return {"write": text}


class InferenceCase(rig.E2ETestCase):
    """The program in a folder of its own with the stand-in worker beside it, a model key sealed
    in the user's keyring where the program keeps it, and a page that has opened a channel."""

    def setUp(self):
        super().setUp()
        self.feed = JobFeed(self.cloud)
        self.routes = InferenceRoutes(self.cloud)
        self.program_dir = os.path.join(self.dir, "program")
        os.makedirs(self.program_dir)
        bin_dir = os.path.dirname(self.require_program())
        for helper in ("tovi-bot", "tovi-keyseal"):
            shutil.copy2(os.path.join(bin_dir, helper), os.path.join(self.program_dir, helper))
        worker = os.path.join(self.settings.binary_dir, "tests", "support", "model_worker",
                              "tovi-standin-model-worker")
        if not os.access(worker, os.X_OK):
            self.skip("the stand-in worker is not built")
        shutil.copy2(worker, os.path.join(self.program_dir, "tovi-model-worker"))

    def seal_key(self):
        """Seals API_KEY with the program's own sealer in the user's login keyring (kept on disk
        in the test's data folder, so the program's session unlocks the same one) and puts it
        where the credential store looks for the job's key."""
        base = self.settings.cloud_app_url.rstrip("/") + "/"
        identity = json.dumps([base, ACTOR, "v1", "openai", PROVIDER_BASE], separators=(",", ":"))
        secrets_dir = os.path.join(self.app_data_dir, "model-keys",
                                   hashlib.sha256(identity.encode()).hexdigest(), ".secrets")
        os.makedirs(secrets_dir, mode=0o700)
        sealed = os.path.join(secrets_dir, "OPENAI_API_KEY.dpapi")
        sealer = self.launch(["sh", "-c", 'printf %s "$KEY" | "$1" seal > "$2"', "sh",
                              os.path.join(self.program_dir, "tovi-keyseal"), sealed],
                             env={"KEY": API_KEY}, keyring=True, name="seal")
        self.assertEqual(sealer.wait_exit(30), 0, sealer.stderr())
        os.chmod(sealed, 0o600)
        with open(sealed, "rb") as f:
            self.assertNotIn(API_KEY.encode(), f.read())

    def open_channel(self, with_key=True):
        if with_key:
            self.seal_key()
        name, value = SESSION.split("=", 1)
        self.cloud.route(self.cloud.sign_path, Response.html(
            bridge_page("Tovi Bot (inference stand-in)", PAGE_SCRIPT),
            headers=[("Set-Cookie", f"{name}={value}; Path=/; Secure; HttpOnly; SameSite=Lax")]))
        self.program = self.launch([os.path.join(self.program_dir, "tovi-bot")], keyring=True)
        self.window = self.wait_for_program_window(self.program)
        channel = self.server.wait_report("channel", timeout=30)
        self.assertTrue(channel["ok"], channel)
        return channel["value"]

    def job(self, job_id, steps, scope=None, **changes):
        job = {"id": job_id, "ticket": f"ticket-{job_id}",
               "display": {"actor": "assistant", "threadId": "thread-7", "runId": "run-3"},
               "inference": {"connection": {"provider": "openai", "baseUrl": PROVIDER_BASE},
                             "model": "m-1", "standin": steps},
               "localKey": {"actor": ACTOR, "version": "v1"}}
        if scope:
            job["workerScope"] = scope
        job.update(changes)
        return job

    # --- what the stand-in workers recorded in the program's folder ---------------------------

    def worker_records(self, name):
        path = os.path.join(self.program_dir, name)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def worker_requests(self):
        return self.worker_records("standin-requests.jsonl")

    def worker_starts(self):
        return self.worker_records("standin-workers.jsonl")

    @staticmethod
    def alive(pid):
        # Killed but not yet reaped counts as gone; so does a process reaped while its entry is
        # read (the program reaps the workers it kills at any moment).
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ", 1)[1][0] != "Z"
        except (FileNotFoundError, ProcessLookupError):
            return False

    def wait_gone(self, pid, timeout=10.0):
        wait_until(lambda: not self.alive(pid), timeout, f"worker {pid} still runs")

    def everything_the_cloud_received(self) -> bytes:
        seen = []
        for request in self.server.requests():
            seen.append(request.target.encode())
            seen.extend(f"{k}: {v}".encode() for k, v in request.headers)
            seen.append(request.body)
        return b"\n".join(seen)


class Stream(InferenceCase):
    def test_streams_and_reuses_worker(self):
        """Output streams to the cloud as it comes, desktop text reaches the page, the key stays
        on this computer, and the next job of the same scope runs on the same worker."""
        text = '{"type":"desktop-text","id":"t-1","delta":"Hello from the desktop"}'
        look_alike = '{"type": "desktop-text","id":"t-2","delta":"uploaded"}'
        self.feed.add(self.job("job-1", [write("OK\n"), write('{"event":"start"}\n'), {"sleep_ms": 2500},
                                         write(text + "\n"), write(look_alike + "\n"), write("\n")],
                               scope="scope-1"))
        self.open_channel()
        result = self.routes.wait("result", "job-1")[0]
        self.assertEqual(result.header("content-type"), "application/x-ndjson")
        self.assertEqual(result.header("x-tovi-status"), "200")
        self.assertEqual(result.body.framing, "chunked")
        self.assertTrue(result.body.complete, result.body)
        self.assertEqual(result.body.data, b'{"event":"start"}\n' + look_alike.encode() + b"\n")
        self.assertGreaterEqual(result.body.ended_at - result.body.chunks[0][0], 1.0)
        self.assertEqual([n for n in result.header_names() if n in ("cookie", "x-tovi-ticket", "x-tovi-status",
                                                                     "content-type")],
                         ["cookie", "x-tovi-ticket", "x-tovi-status", "content-type"])

        body = self.server.wait_report("body-0")
        self.assertEqual(body["text"], '{"actor":"assistant","threadId":"thread-7","runId":"run-3",'
                                       '"id":"t-1","delta":"Hello from the desktop"}')
        # The worker got the key; the cloud never saw it.
        self.assertIn(API_KEY, self.worker_requests()[0]["line"])
        self.assertNotIn(API_KEY.encode(), self.everything_the_cloud_received())

        self.feed.add(self.job("job-2", [write("OK\n"), write('{"n":2}\n'), write("\n")], scope="scope-1"))
        self.routes.wait("result", "job-2")
        requests = self.worker_requests()
        self.assertEqual(requests[1]["pid"], requests[0]["pid"])
        self.assertEqual(len(self.worker_starts()), 1)
        self.assertEqual(self.server.requests(path=self.cloud.path("api/desktop-model/result/job-1")
                                              )[0].header("cookie"), SESSION)

    def test_cut_off_upload(self):
        """200 KB, then a broken desktop text line: the upload ends without its last chunk, the
        worker is gone and the channel has ended."""
        self.feed.add(self.job("cut", [write("OK\n"), {"write": "x" * 99 + "\n", "repeat": 2000},
                                       write('{"type":"desktop-text","id":\n'), {"sleep_ms": 30000}]))
        self.open_channel()
        result = self.routes.wait("result", "cut")[0]
        self.assertFalse(result.body.complete)
        self.assertEqual(result.body.end, "closed")
        self.assertNotIn(b"desktop-text", result.body.data)
        pid = self.worker_requests()[0]["pid"]
        self.wait_gone(pid)
        # The channel has ended: no poll after the cut-off.
        after = self.server.mark()
        time.sleep(2)
        self.assertEqual(self.feed.polls(self.server, since=after), [])


class Refusal(InferenceCase):
    def test_header_table(self):
        """NO, 503, 5x3, ok and an output that ends: one status-only result each."""
        cases = [("no", [write("NO\n")], "401"), ("digits", [write("503")], "503"),
                 ("letter", [write("5x3")], "0"), ("lower", [write("ok\n")], "0"),
                 ("eof", [{"exit": 0}], "0")]
        for job_id, steps, _ in cases:
            self.feed.add(self.job(job_id, steps))
        self.open_channel()
        for n, (job_id, _, status) in enumerate(cases):
            results = self.routes.wait("result", job_id)
            self.assertEqual(results[0].header("x-tovi-status"), status, job_id)
            self.assertEqual(results[0].body.data, b"", job_id)
        time.sleep(1)
        for job_id, _, _ in cases:
            self.assertEqual(len(self.routes.of("result", job_id)), 1, job_id)
        for request in self.worker_requests():
            self.wait_gone(request["pid"])

    def test_keep_alive_200(self):
        """A keep-alive answered 200 abandons the job: its worker is killed, nothing is posted,
        and the channel serves the next job."""
        def once_the_worker_has_it():
            # Held until the worker has read the job: one killed before that leaves no pid.
            wait_until(self.worker_requests, 20, "the held job never reached its worker")
            return Response(204)
        self.routes.answer_keep_alives("held", once_the_worker_has_it, Response(204), Response(200))
        self.feed.add(self.job("held", [{"sleep_ms": 30000}, write("OK\n"), write("\n")]),
                      self.job("after", [write("OK\n"), write("\n")]))
        self.open_channel()
        self.routes.wait("result", "after")
        self.assertEqual(len(self.routes.of("active", "held")), 3)
        self.assertEqual(self.routes.of("result", "held"), [])
        self.wait_gone(self.worker_requests()[0]["pid"])

    def test_no_key_gives_428(self):
        """No stored key for the job: one status-only result 428 and no worker started."""
        self.feed.add(self.job("keyless", [write("OK\n"), write("\n")]))
        self.open_channel(with_key=False)
        result = self.routes.wait("result", "keyless")[0]
        self.assertEqual(result.header("x-tovi-status"), "428")
        self.assertEqual(self.worker_starts(), [])

    def test_pool_keeps_32(self):
        """33 accepted jobs under distinct scopes: 32 workers stay pooled, the 33rd is ended."""
        for n in range(33):
            self.feed.add(self.job(f"many-{n}", [write("OK\n"), write("\n")], scope=f"scope-{n}"))
        self.open_channel()
        self.routes.wait("result", "many-32", timeout=60)
        time.sleep(1)
        pids = [start["pid"] for start in self.worker_starts()]
        self.assertEqual(len(pids), 33)
        wait_until(lambda: sum(self.alive(p) for p in pids) == 32, 10, "not exactly 32 workers alive")
        self.assertFalse(self.alive(pids[-1]))


if __name__ == "__main__":
    unittest.main()
