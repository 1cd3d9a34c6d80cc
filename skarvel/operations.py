"""The companions `flight_control` calls for the trip, the service's answer
and the saved file; each hands the work to the module whose job it is."""

from typing import TYPE_CHECKING, Any, Optional

from .common import files
from .common.errors import StorageError
from .search import notices, run
from .search.response import check_response

if TYPE_CHECKING:
    from .trip.info import TripInfo


def session_manager(use_prev_search: Optional[bool] = None) -> "TripInfo":
    """Trip information of this search: reused, given up front, or asked for."""
    current = run.current()
    trip = current.session.resolve(use_prev_search)
    current.announce(trip)
    return trip


def respose_handler(response: Any = None) -> dict:
    """The decoded answer of the service; ServiceError if it is unusable."""
    current = run.current()
    service = current.service_name(getattr(response, "url", None))
    answer = check_response(response, service, current.round_trip(), current)
    current.found = len(answer["data"])
    notice = notices.currency_notice(answer, current)
    if notice:
        current.notice(notice)
    return answer


def write_file(data_stream: Any = None, file_name: Optional[str] = None) -> None:
    """Save the decoded answer `data_stream` as JSON in `file_name`, a plain
    file name in the current folder (never a path)."""
    current = run.current()
    try:
        replaced = files.write_in_current_folder(data_stream, file_name)
    except StorageError as exc:
        if not current.defer_save_errors:
            raise
        # The results are shown all the same; the command reports this after them.
        current.save_error = exc
        return
    current.saved(str(file_name), replaced)
