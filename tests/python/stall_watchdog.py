"""A guard for tests whose threads could wait for one another for good: it
ends the process with every thread's stack (faulthandler's own thread, which
needs no GIL) when `step` was not called for STALL_SECONDS. Only a hang
trips it; no verdict depends on how fast a step is."""
import faulthandler

STALL_SECONDS = 60


class Watchdog:
    """Ends the process with every thread's stack when `step` was not called
    for STALL_SECONDS."""

    def __enter__(self):
        self.step()
        return self

    @staticmethod
    def step():
        faulthandler.dump_traceback_later(STALL_SECONDS, exit=True)

    def __exit__(self, *exc):
        faulthandler.cancel_dump_traceback_later()
