"""Failures a user can cause, each carrying the exit status the command ends with."""

from .exits import ExitStatus


class SkarvelError(Exception):
    """Base of the failures the command reports as one "Error: ..." line."""

    exit_code: int = ExitStatus.FAILED

    def __init__(self, message):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return self.message


class UsageProblem(SkarvelError):
    """The command was asked for something it cannot do as given."""

    exit_code = ExitStatus.USAGE


class InputError(UsageProblem):
    """A value the user gave (currency, airport, date, count) is not valid."""


class StoreUnusable(UsageProblem):
    """The stored answers of the previous search cannot be reused.

    `problem` says what is wrong with them, without the advice of the message.
    """

    def __init__(self, problem, advice, missing=False):
        super().__init__("{}; {}".format(problem, advice))
        self.problem = problem
        # True when nothing was ever stored, rather than something unusable.
        self.missing = missing


class ServiceError(SkarvelError):
    """The flight-search service failed or answered something unusable."""

    exit_code = ExitStatus.FAILED


class StorageError(SkarvelError):
    """A file of ours could not be written or read."""

    exit_code = ExitStatus.STORAGE
