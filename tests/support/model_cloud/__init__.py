"""The desktop model routes of the stand-in cloud.

`ModelCloud(cloud)` adds to a `CloudSite`:

- `api/desktop-model/next`: offer polls and claims (a claim carries `x-tovi-job`). A poll takes the
  next queued offer; with none queued it is held for up to `hold` seconds (the client asks for
  "wait=5") and then answered 204. Polls can also be answered from a script of their own
  (`poll_answers`), one per poll, before the queue is looked at.
- `api/desktop-model/result/{id}` and `active/{id}`: answered 204 (or as scripted per job).

Every request is recorded by the stand-in server with its raw headers in arrival order.
"""

import json
import threading

from standin import Response

NEXT = "api/desktop-model/next"


def mcp_job(job_id, ticket="ticket-1", endpoint="https://mcp.example/rpc", script=None, **mcp):
    """A Job with an `mcp` member; `script` is the stand-in worker's reply script (its steps)."""
    arguments = mcp.pop("arguments", {"query": "weather"})
    if script is not None:
        arguments = dict(arguments or {}, standin=script)
    body = {"endpoint": endpoint, "ticket": f"{ticket}-call", "arguments": arguments, **mcp}
    return {"id": job_id, "ticket": ticket, "mcp": body}


class ModelCloud:
    def __init__(self, cloud, hold=5.0):
        self.cloud = cloud
        self.hold = hold
        self.next_path = cloud.path(NEXT)
        self._cond = threading.Condition()
        self._offers = []          # offers not polled yet: (offer, job answer)
        self._claims = {}          # challenge -> answer of its claim
        self._poll_answers = []    # Responses for the next polls, before the queue
        self._closed = False
        cloud.route(self.next_path, self._next)

    # --- scripting ---------------------------------------------------------------------------

    def offer(self, job, step=None, challenge=None, result=None):
        """Queue an offer for `job` (a dict, or a Response for its claim); the challenge is the
        job's id unless given. The result route answers `result` (default 204)."""
        job_id = job["id"] if isinstance(job, dict) else challenge
        challenge = challenge or job_id
        offer = {"challenge": challenge}
        if step is not None:
            offer["step"] = step
        self.cloud.route(self.result_path(job_id), result or Response(204))
        with self._cond:
            self._offers.append(offer)
            self._claims[challenge] = job if isinstance(job, Response) else Response.json(job)
            self._cond.notify_all()

    def poll_answers(self, *answers):
        with self._cond:
            self._poll_answers.extend(answers)
            self._cond.notify_all()

    def close(self):
        """Releases held polls (at the end of a test)."""
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    # --- what the client sent ----------------------------------------------------------------

    def result_path(self, job_id):
        return self.cloud.path(f"api/desktop-model/result/{job_id}")

    def polls(self, server, since=0):
        return [r for r in server.requests(path=self.next_path, since=since) if r.header("x-tovi-job") is None]

    def claims(self, server, since=0):
        return [r for r in server.requests(path=self.next_path, since=since) if r.header("x-tovi-job") is not None]

    # --- the route ---------------------------------------------------------------------------

    def _next(self, request):
        if request.header("x-tovi-job") is not None:
            with self._cond:
                answer = self._claims.pop(request.header("x-tovi-job"), None)
            return answer or Response(204)
        with self._cond:
            if self._poll_answers:
                return self._poll_answers.pop(0)
            self._cond.wait_for(lambda: self._offers or self._closed, timeout=self.hold)
            if self._offers and not self._closed:
                return Response.json(self._offers.pop(0))
        return Response(204)


def model_headers(request):
    """The request's headers of the job protocol, lowercased, in the order they arrived."""
    wanted = ("cookie", "x-tovi-model-channel", "prefer", "x-tovi-step-command", "x-tovi-job",
              "x-tovi-ticket", "x-tovi-status")
    return [(name.lower(), value) for name, value in request.headers if name.lower() in wanted]
