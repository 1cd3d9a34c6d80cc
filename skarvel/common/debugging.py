"""Debug records on stderr, with every secret the run knows masked."""

import logging
import sys
from typing import Optional

from .redaction import Redactor

_DEBUG_HANDLER_NAME = "skarvel-debug"


class _RedactingFormatter(logging.Formatter):
    def __init__(self, fmt: str, redact: Redactor) -> None:
        super().__init__(fmt)
        self._redact = redact

    def format(self, record: logging.LogRecord) -> str:
        return self._redact(super().format(record))


def debug_manager(enabled: Optional[bool] = None, redact: Optional[Redactor] = None) -> None:
    """Show debug records of every logger on stderr, or stop showing them.

    `redact` (a Redactor) masks secrets in every record shown.
    """
    root = logging.getLogger()
    for handler in list(root.handlers):
        if handler.get_name() == _DEBUG_HANDLER_NAME:
            root.removeHandler(handler)
    if enabled:
        handler = logging.StreamHandler(sys.stderr)
        handler.set_name(_DEBUG_HANDLER_NAME)
        handler.setFormatter(
            _RedactingFormatter("DEBUG %(name)s: %(message)s", redact or Redactor())
        )
        handler.setLevel(logging.DEBUG)
        root.addHandler(handler)
        root.setLevel(logging.DEBUG)
        # pycountry reports flaws of its own data at debug level; not ours to show.
        logging.getLogger("pycountry.db").setLevel(logging.INFO)
    else:
        root.setLevel(logging.WARNING)
