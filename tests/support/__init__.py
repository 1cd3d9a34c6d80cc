"""What the tests share: builders of answers, the fake services, stand-ins,
and helpers that run the command (on a pipe or a pseudo-terminal).

The suite's folder (tests/) is on sys.path, as pytest puts it there for the
conftest.py it holds, so tests import these as `support.<module>`.
"""
