"""For the tests of price watches: a loopback webhook receiver, a fake
flight-search service whose prices follow a sequence per route, and the
announcements a watch's recorded checks call for, worked out on their own."""

import contextlib
import decimal
import http.server
import json
import sqlite3
import threading

from .builders import sample_answer
from .fake_service import FakeService, json_reply, running


class Receiver:
    """A webhook on loopback: every POST's JSON body is kept; it answers
    `status` (a list is used up one per request, then 204)."""

    def __init__(self, status=204):
        self.status = status
        self.bodies = []
        self.attempts = 0
        self.lock = threading.Lock()
        self.url = None

    def next_status(self):
        if isinstance(self.status, list):
            return self.status.pop(0) if self.status else 204
        return self.status

    @contextlib.contextmanager
    def serving(self, credentials=""):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                with receiver.lock:
                    receiver.attempts += 1
                    status = receiver.next_status()
                    if 200 <= status < 300:
                        receiver.bodies.append(json.loads(body))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        with running(server):
            self.url = "http://{}127.0.0.1:{}/hook?key=s3cr3t-k3y-value".format(
                credentials, server.server_address[1]
            )
            yield self


class PricedService(FakeService):
    """A flight-search service whose cheapest price for a route is the
    next of `prices` at each search of that route (the last one repeats)."""

    def __init__(self, prices, currency="EUR"):
        super().__init__()
        self.prices = list(prices)
        self.currency = currency
        self.counts = {}
        self.lock = threading.Lock()
        self.reply = self.priced

    def priced(self, handler):
        query = dict(self.requests[-1][1])
        route = (query.get("fly_from"), query.get("fly_to"))
        with self.lock:
            count = self.counts.get(route, 0)
            self.counts[route] = count + 1
        price = self.prices[min(count, len(self.prices) - 1)]
        query["curr"] = self.currency
        document = sample_answer(query)
        for extra, itinerary in enumerate(document["data"]):
            itinerary["price"] = price + extra
            itinerary["conversion"] = {self.currency: price + extra}
        status, body, content_type = json_reply(document)
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)


def expected_alerts(checks, below=None, drop_percent=5):
    """The prices a watch's checks (rows of (status, price text)) announce,
    in order, by the rules as the README states them."""
    lowest = announced = None
    found = []
    for status, price in checks:
        if status != "priced":
            continue
        price = decimal.Decimal(price)
        worth = (below is not None and price <= below) or (
            lowest is not None and price <= lowest * (100 - decimal.Decimal(drop_percent)) / 100
        )
        if worth and (announced is None or price < announced):
            found.append(price)
            announced = price
        lowest = price if lowest is None else min(lowest, price)
    return found


def database(path):
    db = sqlite3.connect(str(path))
    db.row_factory = sqlite3.Row
    return db
