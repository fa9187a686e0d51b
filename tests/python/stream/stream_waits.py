"""Waiting for what a stream delivers on its own threads."""


def wait_until(predicate, timeout=60.0):
    """True once `predicate` holds; False when `timeout` seconds (a bound on
    a hang, far above what any run takes) passed first."""
    import time

    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
