"""Every exit status of skarvel's commands, as the README documents them."""

import enum


class ExitStatus(enum.IntEnum):
    OK = 0
    # The service failed or answered something unusable; anything unexpected.
    FAILED = 1
    # The command was asked for something it cannot do as given.
    USAGE = 2
    # A file of ours could not be written or read.
    STORAGE = 3
    # The search went through and found no itinerary.
    NOTHING_FOUND = 4
    # `watch check`: a watched price reached its target or dropped by its threshold.
    PRICE_DROPPED = 10
    # Ctrl-C.
    INTERRUPTED = 130
    # 128 + SIGPIPE, as a shell reports a command whose reader went away.
    BROKEN_PIPE = 141
