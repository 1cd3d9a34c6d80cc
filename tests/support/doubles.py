"""Stand-ins the tests bind in place of what the native modules look up."""


class Recorder:
    """Stands in for the logging module: keeps the debug messages."""

    def __init__(self):
        self.records = []

    def debug(self, message):
        self.records.append(message)


class Stop(Exception):
    """Raised by a stand-in to end a call at a chosen step."""
