"""Waiting for what a stream delivers on its own threads."""


def wait_until(predicate, timeout=5.0):
    import time

    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
