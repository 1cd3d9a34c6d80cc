"""The companions `flight_control` calls for the trip, the service's answer
and the saved file; each hands the work to the module whose job it is."""

from typing import Any, Optional

import click

from . import answers, files, run, sourcing


def session_manager(use_prev_search: Optional[bool] = None) -> dict:
    """Trip information of this search: reused, given up front, or asked for."""
    return run.current().session.resolve(use_prev_search)


def respose_handler(response: Any = None) -> dict:
    """The decoded answer of the service; ServiceError if it is unusable."""
    current = run.current()
    service = current.service_name(getattr(response, "url", None))
    answer = answers.check_response(response, service, current.round_trip(), current)
    notice = sourcing.currency_notice(answer, current)
    if notice:
        click.secho(notice, fg="cyan")
    return answer


def write_file(data_stream: Any = None, file_name: Optional[str] = None) -> None:
    """Save the decoded answer `data_stream` as JSON in `file_name`, a plain
    file name in the current folder (never a path)."""
    files.write_in_current_folder(data_stream, file_name)
