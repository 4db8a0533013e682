"""Polling helpers: every wait in the end-to-end tests is a condition with a deadline."""

import time


class Timeout(AssertionError):
    """A condition did not become true before its deadline."""


def wait_until(condition, timeout=10.0, interval=0.02, message=None):
    """Call `condition` until it returns a truthy value and return that value.

    Raises `Timeout` (an AssertionError, so pytest reports it as a failure) when `timeout` seconds
    pass first. `message` may be a string or a callable giving one, evaluated only on failure.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            text = message() if callable(message) else message
            raise Timeout(text or f"condition not met within {timeout} s: {condition!r}")
        time.sleep(interval)


def stays_false(condition, duration, interval=0.05):
    """Check that `condition` stays falsy for `duration` seconds; return True if it did.

    Only for asserting that something does NOT happen, where no event marks the moment after which
    it could no longer happen.
    """
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        if condition():
            return False
        time.sleep(interval)
    return not condition()
