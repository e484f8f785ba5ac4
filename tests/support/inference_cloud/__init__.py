"""The result and keep-alive routes of the stand-in cloud's desktop job protocol, read raw.

`JobFeed(cloud)` offers and hands out queued jobs on `api/desktop-model/next`.
`InferenceRoutes(cloud)` takes over `api/desktop-model/result/` and `api/desktop-model/active/`
of the cloud site. Each request is read off the raw stream (tests/support/raw_http), so a
test sees the body's chunk framing, when each chunk arrived and whether the body ended with
its terminating chunk or was cut off. Requests are still added to the server's record.

Answers are scripted per job id (or for every job with None); unscripted keep-alives are
held 10 s and answered 204, unscripted results answered 200; several answers are used one
per request, the last repeats. An answer is a `Response` (sent after the body was read), or
`early(response)` (sent as soon as the request's head is in, before the body is read) or
`CLOSE` (the connection is closed after the head), or a function without arguments that
gives one of these when the request arrives (it may wait for something first).
"""

import threading
import time
from dataclasses import dataclass
from typing import Optional

import raw_http
from standin import Response

CLOSE = "close"


@dataclass
class Early:
    response: Response


def early(response: Response) -> Early:
    return Early(response)


@dataclass
class Exchange:
    """One result or keep-alive request as it arrived."""
    kind: str                 # "result" or "active"
    job_id: str
    headers: list             # (name, value) pairs in arrival order
    head_time: float          # time.monotonic() when the head was in
    body: raw_http.Body
    answered: Optional[int]   # the status sent, None when nothing was

    def header(self, name: str) -> Optional[str]:
        lower = name.lower()
        return next((value for key, value in self.headers if key.lower() == lower), None)

    def header_names(self) -> list:
        return [key.lower() for key, _ in self.headers]


class JobFeed:
    """`api/desktop-model/next` of the cloud site: each poll is offered the next queued job (its
    id as the challenge), the claim of that challenge gets the job; with nothing queued a poll
    is held for `hold` seconds and answered 204."""

    def __init__(self, cloud, hold: float = 0.5):
        self.path = cloud.path("api/desktop-model/next")
        self.hold = hold
        self._queued = []
        self._offered = {}
        self._lock = threading.Lock()
        cloud.route(self.path, self._answer)

    def add(self, *jobs: dict) -> None:
        with self._lock:
            self._queued.extend(jobs)

    def _answer(self, request):
        challenge = request.header("x-tovi-job")
        with self._lock:
            if challenge is None:
                if not self._queued:
                    return Response(204, delay=self.hold)
                job = self._queued.pop(0)
                self._offered[job["id"]] = job
                return Response.json({"challenge": job["id"]})
            job = self._offered.pop(challenge, None)
        return Response.json(job) if job is not None else Response(204)

    def polls(self, server, since: int = 0) -> list:
        return server.requests(path=self.path, since=since, where=lambda r: r.header("x-tovi-job") is None)


class InferenceRoutes:
    def __init__(self, cloud):
        self.cloud = cloud
        self.exchanges = []
        self._answers = {}
        self._cond = threading.Condition()
        cloud.raw_route(cloud.path("api/desktop-model/result/"), lambda ex: self._serve("result", ex))
        cloud.raw_route(cloud.path("api/desktop-model/active/"), lambda ex: self._serve("active", ex))

    # --- scripting ---------------------------------------------------------------------------

    def answer_results(self, job_id: Optional[str], *answers) -> None:
        with self._cond:
            self._answers[("result", job_id)] = list(answers)

    def answer_keep_alives(self, job_id: Optional[str], *answers) -> None:
        with self._cond:
            self._answers[("active", job_id)] = list(answers)

    def _next_answer(self, kind: str, job_id: str):
        with self._cond:
            queue = self._answers.get((kind, job_id)) or self._answers.get((kind, None))
            if not queue:
                # A keep-alive is held as a cloud holds it; a result is taken.
                return Response(204, delay=10) if kind == "active" else Response(200)
            return queue.pop(0) if len(queue) > 1 else queue[0]

    # --- the record --------------------------------------------------------------------------

    def of(self, kind: Optional[str] = None, job_id: Optional[str] = None) -> list:
        with self._cond:
            return [e for e in self.exchanges
                    if (kind is None or e.kind == kind) and (job_id is None or e.job_id == job_id)]

    def wait(self, kind: str, job_id: Optional[str] = None, count: int = 1, timeout: float = 20.0) -> list:
        """The first `count` exchanges of that kind (and job), once their bodies have ended."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.exchanges if e.kind == kind and (job_id is None or e.job_id == job_id)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{count} {kind} request(s) for {job_id} not seen within {timeout} s; "
                                         f"seen: {[(e.kind, e.job_id) for e in self.exchanges]}")
                self._cond.wait(left)

    # --- serving -----------------------------------------------------------------------------

    def _serve(self, kind: str, exchange) -> None:
        job_id = exchange.path.rsplit("/", 1)[-1]
        answer = self._next_answer(kind, job_id)
        head = raw_http.Head(exchange.method, exchange.target, "HTTP/1.1", exchange.headers, time.monotonic())
        if callable(answer):
            answer = answer()
        if answer == CLOSE:
            exchange.close_after()
            self._add(kind, job_id, exchange, head, raw_http.Body(complete=False, end="not-read"), None)
        elif isinstance(answer, Early):
            exchange.answer(answer.response)
            exchange.close_after()
            self._add(kind, job_id, exchange, head, raw_http.read_body(exchange.rfile, head), answer.response.status)
        else:
            body = raw_http.read_body(exchange.rfile, head)
            self._add(kind, job_id, exchange, head, body, None if answer.stall or not body.complete else answer.status)
            if body.complete:
                exchange.answer(answer)
            else:
                exchange.close_after()

    def _add(self, kind, job_id, exchange, head, body, answered) -> None:
        exchange.record(body.data)
        with self._cond:
            self.exchanges.append(Exchange(kind, job_id, exchange.headers, head.time, body, answered))
            self._cond.notify_all()
