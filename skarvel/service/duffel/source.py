"""The Duffel source: real offers from Duffel's flight-offers API.

Each date of the query's windows (each pair of dates for a round trip), for
each pair of its places (nearby airports), is one offer request (``POST /air/offer_requests?return_offers=false``), its
offers then listed a page at a time (``GET /air/offers``) in Duffel's own
order where the sort has one. The requests of a window run a few at a time
under one time budget, the search's time-out. Offers are translated
(`translate`), kept only where they pass the query's filters
(`..filters`, also those Duffel applied itself), merged and ranked
(`ranking`). Layout: `client` (HTTP), `plan` (query to offer requests),
`translate` (offers to itineraries), `ranking` (orders).
"""

import logging
import math
import queue
import threading
from typing import Dict, List, Sequence, Tuple

from ... import protocol
from .. import filters
from ..itineraries import Offer
from ..query import BadQuery, Query
from ..sources import Source, SourceFailure
from . import client, plan, ranking, translate
from .access import DUFFEL_URL, token_mode

# Offer requests of one search that run at the same time.
MAX_CONCURRENT = 5
# One offer request: its (origin, destination) and its dates.
Request = Tuple[Tuple[str, str], plan.Dates]
# supplier_timeout: Duffel's bounds, and the share of the search's time the
# airlines get (the rest is for Duffel's own work and the offer pages).
MIN_SUPPLIER_MS = 2000
MAX_SUPPLIER_MS = 60000
SUPPLIER_SHARE = 2.0 / 3.0
# The search answers this much before the caller's time-out runs out.
ANSWER_MARGIN = 0.5
# Pages of offers read per offer request at most, while filters leave too few.
MAX_PAGES = 5
# Page size where the service orders the offers itself: Duffel's largest.
CANDIDATE_PAGE = 200
# Page size of a search that keeps the cheapest offer per date.
CHEAPEST_PAGE = 10
DUFFEL_SORTS = {"price": "total_amount", "duration": "total_duration"}

log = logging.getLogger(__name__)


def supplier_timeout_ms(timeout: float, requests: int) -> int:
    """Milliseconds each airline gets in one offer request, so that every
    round of concurrent requests fits in `timeout` seconds."""
    rounds = max(1, math.ceil(requests / float(MAX_CONCURRENT)))
    share = timeout * SUPPLIER_SHARE / rounds
    return int(min(MAX_SUPPLIER_MS, max(MIN_SUPPLIER_MS, share * 1000)))


class DuffelSource(Source):
    name = "duffel"
    demo = False

    def __init__(
        self,
        token: str,
        base_url: str = DUFFEL_URL,
        timeout: float = 30.0,
        session=None,
    ) -> None:
        self.client = client.DuffelClient(token, base_url, session=session)
        self.timeout = timeout
        self.mode = token_mode(token)

    def search(self, query: Query) -> List[Offer]:
        dates_plan = plan.date_plan(query)
        # One offer request per pair of places (nearby airports) and dates.
        requests = [(pair, dates) for pair in query.place_pairs() for dates in dates_plan]
        deadline = client.Deadline(max(self.timeout - ANSWER_MARGIN, 0.1), shown=self.timeout)
        supplier_ms = supplier_timeout_ms(self.timeout, len(requests))
        # One answer's distinct local times, shared by its offer requests.
        times: translate.Times = {}
        found = self._run_all(query, requests, supplier_ms, deadline, times)
        offers = [offer for request in requests for offer in found[request]]
        currencies = sorted({offer.currency for offer in offers})
        if len(currencies) > 1:
            raise SourceFailure(
                "Duffel priced these offers in {}; skarvel converts no prices, so it cannot "
                "compare them.".format(" and ".join(currencies)),
                502,
            )
        if query.cheapest_per == "date":
            by_date: Dict[Tuple[str, ...], Sequence[Offer]] = {}
            for pair, dates in requests:
                key = tuple(day.isoformat() for day in dates)
                by_date[key] = list(by_date.get(key, ())) + found[(pair, dates)]
            return ranking.cheapest_per_date(by_date)[: query.limit]
        return ranking.ranked(query.sort, offers)[: query.limit]

    def _run_all(self, query: Query, requests, supplier_ms: int, deadline, times=None) -> Dict:
        """The passing offers of each offer request (a pair of places and its
        dates), a few at a time; the first failure stops the rest. The
        workers are daemon threads, so that a command interrupted while
        Duffel is slow ends at once."""
        stop = threading.Event()
        pending: "queue.Queue[Request]" = queue.Queue()
        for request in requests:
            pending.put(request)
        found: Dict = {}
        failures: Dict = {}

        def work() -> None:
            while not stop.is_set():
                try:
                    request = pending.get_nowait()
                except queue.Empty:
                    return
                (origin, destination), dates = request
                try:
                    found[request] = self._offers_of(
                        query.for_pair(origin, destination),
                        dates,
                        supplier_ms,
                        deadline,
                        stop,
                        times,
                    )
                except Exception as exc:  # reported below, in the service's thread
                    failures[request] = exc
                    stop.set()  # at once, before another request starts
                    return

        workers = [
            threading.Thread(target=work, name="skarvel-duffel", daemon=True)
            for _ in range(min(MAX_CONCURRENT, len(requests)))
        ]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        if failures:
            # The failure of the first request in order, not that of one it cancelled.
            ordered = [request for request in requests if request in failures]
            causes = [r for r in ordered if not isinstance(failures[r], client.Cancelled)]
            raise failures[(causes or ordered)[0]]
        return found

    def _offers_of(
        self, query: Query, dates, supplier_ms: int, deadline, stop, times=None
    ) -> List[Offer]:
        """The offers of one offer request that pass the query's filters, in Duffel's order."""
        legs = len(dates)
        body = plan.offer_request_body(query, dates)
        created = self.client.create_offer_request(body, supplier_ms, deadline, stop)
        by_service = query.cheapest_per is None and query.sort not in DUFFEL_SORTS
        if query.cheapest_per is not None:
            wanted, page_size, sort = 1, CHEAPEST_PAGE, "total_amount"
        elif by_service:
            wanted, page_size, sort = CANDIDATE_PAGE, CANDIDATE_PAGE, "total_amount"
        else:
            wanted, page_size, sort = query.limit, query.limit, DUFFEL_SORTS[query.sort]
        params = {
            "offer_request_id": created["id"],
            "sort": sort,
            "limit": str(page_size),
            "max_connections": str(plan.connections(query)),
        }
        kept: List[Offer] = []
        unreadable: Dict[str, str] = {}
        read = 0
        cursors = set()
        times = {} if times is None else times
        for _ in range(1 if by_service else MAX_PAGES):
            # Each offer is translated as it is decoded, the page never held whole.
            page, after = self.client.list_offers(
                params, deadline, stop, lambda: translate.Page(legs, times)
            )
            readable, left_out = page.readable, page.left_out
            unreadable.update(left_out)
            read += len(readable)
            for offer in readable:
                check_currency(query, offer)
                if filters.offer_passes(query, offer):
                    kept.append(offer)
            if len(kept) >= wanted or after is None or after in cursors:
                break
            if sort == "total_amount" and past_max_price(query, readable):
                break
            cursors.add(after)
            params["after"] = after
        for offer_id, reason in sorted(unreadable.items()):
            log.debug("Duffel offer %s left out: %s", offer_id, reason)
        if unreadable and not read:
            raise SourceFailure(
                "Duffel answered offers that cannot be read ({} of them; the first: {}).".format(
                    len(unreadable), next(iter(sorted(unreadable.values())))
                ),
                502,
            )
        return kept

    def close(self) -> None:
        self.client.close()


def check_currency(query: Query, offer: Offer) -> None:
    """A price limit is in the asked currency: offers priced in another cannot meet it."""
    if query.max_price is not None and offer.currency != query.curr:
        raise BadQuery(
            "max_price is in {} but Duffel prices these offers in {}, and skarvel converts no "
            "prices; give max_price in {} with curr={}.".format(
                query.curr, offer.currency, offer.currency, offer.currency
            ),
            protocol.MAX_PRICE,
        )


def past_max_price(query: Query, page: List[Offer]) -> bool:
    """Whether a page sorted by price already went past the price limit."""
    return bool(page) and not filters.price_passes(query, page[-1].price)
