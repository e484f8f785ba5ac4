"""Waiting on a condition with a bound, for the rig and the tests."""

import time
from typing import Callable


def wait_until(condition: Callable[[], object], timeout: float, message: str, interval: float = 0.1):
    """Poll `condition` until it gives a true value (returned); AssertionError after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{message} (waited {timeout} s)")
        time.sleep(interval)
