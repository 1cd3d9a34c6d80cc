"""`skarvel watch`: price watches of trips, checked again and again, with
their history (`skarvel.watch`).

`watch add` takes the trip as a search does and checks it at once;
`watch check` searches every active watch (or those named) and says, by its
lines and its exit status, which dropped; `watch list` and `watch history`
show them, `watch remove` forgets one.
"""

import decimal
import io
import json
import sys
from typing import Any, Dict, List, Optional

import click

from ..common.config import Value
from ..common.errors import InputError, SkarvelError
from ..common.exits import ExitStatus
from ..common.redaction import service_location
from ..search import endpoint, sourcing
from . import options

VIEWS = ("table", "json", "csv")
CONTEXT = {"help_option_names": ["-h", "--help"], "max_content_width": 100}
# Longest a claim on a watch lasts when its run neither ends nor releases it.
MIN_CLAIM_SECONDS = 600.0


def _store():
    from ..watch.store import Store

    return Store()


def money(value: Optional[decimal.Decimal], currency: Optional[str] = None) -> str:
    if value is None:
        return "-"
    text = "{:.2f}".format(value)
    return "{} {}".format(text, currency) if currency else text


def _given(ctx: click.Context, name: str, option: str, envvar: str, value) -> Optional[Value]:
    from . import compat

    if not value:
        return None
    return Value(value, envvar if compat.from_environment(ctx, name) else option)


def _start(ctx: click.Context, debug: bool) -> Any:
    """The invocation, with --debug of the subcommand switched on."""
    from .. import utils

    invocation = ctx.obj
    if debug:
        invocation.debug = True
        utils.debug_manager(enabled=True, redact=invocation.redact)
    return invocation


def _drop_percent(text: str) -> decimal.Decimal:
    try:
        value = decimal.Decimal(text.strip())
    except (decimal.InvalidOperation, AttributeError):
        value = None
    if (
        value is None
        or not value.is_finite()
        or not 0 < value < 100
        or not all(char in "0123456789." for char in text.strip())
    ):
        raise InputError(
            "--drop: {!r} is not a percentage above 0 and below 100, such as 5 or 7.5".format(text)
        )
    return value


def _status_text(reasons: List[str], price, lowest, below, currency) -> str:
    from ..watch import rules

    words = []
    if rules.TARGET in reasons:
        words.append("TARGET reached (at most {})".format(money(below, currency)))
    if rules.DROP in reasons and lowest is not None:
        words.append(
            "DROPPED {}% below the lowest so far, {}".format(
                rules.percent_below(price, lowest), money(lowest, currency)
            )
        )
    return "; ".join(words)


def _payload(watch, alert, check) -> Dict[str, Any]:
    from ..watch import checks, notify

    itinerary = check.itinerary or {}
    legs = itinerary.get("legs") or []
    return {
        "watch_id": watch.id,
        # The same on every delivery of this announcement: a receiver can
        # tell a retry from a new drop.
        "announcement_id": "{}-{}".format(watch.id, alert.id),
        "trip": checks.trip_text(watch.trip),
        "reasons": alert.reasons,
        "old_lowest": notify.number(alert.old_lowest),
        "new_price": notify.number(alert.price),
        "currency": alert.currency,
        "target": notify.number(watch.below),
        "itinerary": {
            "route": itinerary.get("route"),
            "offer_id": itinerary.get("offer_id"),
            "expires_at": itinerary.get("expires_at"),
            "legs": legs,
        },
        "checked_at": alert.created_at,
    }


def _deliver(store, watch) -> Optional[str]:
    """POST the watch's announcements not yet delivered; why the last failed, or None."""
    from ..watch import notify

    if not watch.notify:
        return None
    pending = store.undelivered(watch.id)
    failures: Dict[int, str] = {}
    for alert in pending:
        problem = notify.post(watch.notify, _payload(watch, alert, store.check_row(alert.check_id)))
        if problem is not None:
            failures[alert.id] = problem
    if pending:
        store.delivered([alert.id for alert in pending], failures)
    if failures:
        return "{}; it is tried again at the next check".format(list(failures.values())[-1])
    return None


class WatchGroup(click.Group):
    context_class = options.Context


class WatchCommand(click.Command):
    context_class = options.Context


@click.group(
    "watch",
    cls=WatchGroup,
    short_help="Watch trips' prices; say when they drop.",
    context_settings=CONTEXT,
)
def watch():
    """Watch the cheapest price of trips, keep its history and say when it drops.

    The watches live in watches.db in skarvel's data folder
    ($XDG_DATA_HOME/skarvel, else ~/.local/share/skarvel).
    """


def _service_options(command):
    command = options.timeout_option(
        endpoint.DEFAULT_TIMEOUT, "Seconds to wait for the service.", envvar=endpoint.TIMEOUT_ENV
    )(command)
    command = click.option(
        "--api-url",
        metavar="URL",
        envvar=endpoint.API_URL_ENV,
        show_envvar=True,
        help="URL of the flight-search service.",
        show_default="'api_url' in the config file, else the built-in service",
    )(command)
    return command


@watch.command(
    cls=WatchCommand,
    name="add",
    short_help="Watch a trip; check its price now.",
    context_settings=CONTEXT,
)
@options.trip_options
@click.option(
    "--below",
    metavar="AMOUNT",
    help="Target price: announce once the cheapest total for all passengers is at most this.",
    show_default="none",
)
@click.option(
    "--drop",
    "drop_percent",
    metavar="PERCENT",
    default="5",
    show_default=True,
    help="Announce when the cheapest price falls at least this much below the lowest seen.",
)
@click.option(
    "--notify",
    metavar="URL",
    help="Webhook (http or https) that each announcement is POSTed to as JSON.",
    show_default="none",
)
@options.source_option("What the built-in service answers from: ", sourcing.SOURCE_ENV)
@_service_options
@options.debug_option
@click.pass_context
def add(ctx, **values):
    """Watch a trip: check its cheapest price now, and at every 'watch check'.

    What is watched is the cheapest offer matching the trip and its
    filters, whichever flight it is.
    """
    from .. import utils
    from ..search import run
    from ..trip import parsing
    from ..trip.questions import TripSession
    from ..watch import checks, notify

    invocation = _start(ctx, values["debug"])
    invocation.timeout = values["timeout"]
    below = values["below"]
    target = decimal.Decimal(parsing.parse_max_price(below, "--below")) if below else None
    drop = _drop_percent(values["drop_percent"])
    hook = notify.check_url(values["notify"]) if values["notify"] else None
    if hook:
        invocation.redact.add_url(hook)
    session = TripSession(options.trip_answers(values))
    # No "Multi-city trip?" question: a watch follows a one-way or round trip.
    session.multi_city_refusal = "a watch follows a one-way or round trip"
    session.check()
    currency = utils.currency_validator(value=values["currency"])
    source = _given(ctx, "source", "--source", sourcing.SOURCE_ENV, values["source"])
    api_url = _given(ctx, "api_url", "--api-url", endpoint.API_URL_ENV, values["api_url"])
    watch_run = checks.make_run(api_url, source, values["timeout"], invocation.redact, currency)
    watch_run.session = session
    invocation.run = watch_run
    store = _store()
    try:
        store.open()  # a database that cannot be used fails before the search
        with run.activate(watch_run):
            trip, outcome = _first_search(session, watch_run, currency)
        added = store.add(
            dict(trip), currency, source.value if source else None, target, drop, hook
        )
        recorded = store.record(added, outcome)
        failure = _deliver(store, added) if recorded.alert else None
    finally:
        store.close()
    check = recorded.check
    if check.price is None:
        found = "no offer found now"
    else:
        found = "cheapest now {}".format(money(check.price, check.currency))
        route = (check.itinerary or {}).get("route")
        if route:
            found += " ({})".format(route)
    click.echo("Watching {} as {}: {}.".format(checks.trip_text(added.trip), added.id, found))
    rule = ["{}% below the lowest price seen".format(drop)]
    if target is not None:
        rule.insert(0, "at or below {}".format(money(target, check.currency)))
    click.echo(
        "It is announced {}{}; check it with 'skarvel watch check {}'.".format(
            " or ".join(rule),
            ", to " + service_location(hook) if hook else "",
            added.id,
        )
    )
    if recorded.alert is not None:
        click.echo(
            "{}  {}".format(
                added.id,
                _status_text(
                    recorded.alert.reasons,
                    check.price,
                    recorded.lowest_before,
                    target,
                    check.currency,
                ),
            )
        )
    if failure:
        click.echo("Error: watch {}: {}".format(added.id, invocation.redact(failure)), err=True)
        ctx.exit(ExitStatus.FAILED)


def _first_search(session, watch_run, currency):
    """The trip of `watch add` (asked for where not given) and its first search."""
    from ..watch import checks

    trip = session.resolve(False)
    if checks.departure_passed(trip):
        raise InputError("--depart: the trip's departure dates have passed")
    watch_run.service_url()
    if watch_run.source is not None:
        problem = watch_run.source.currency_problem(currency)
        if problem:
            raise InputError("--currency: {}".format(problem))
    return trip, checks.search(watch_run, checks.searchable(trip), currency)


@watch.command(
    cls=WatchCommand,
    name="check",
    short_help="Check the watches now; exit 10 on a drop.",
    context_settings=CONTEXT,
)
@click.argument("ids", nargs=-1, metavar="[ID...]")
@click.option(
    "--quiet",
    "-q",
    is_flag=True,
    help="Print nothing unless a price dropped or a check failed (for cron).",
    show_default="off",
)
@options.source_option(
    "Search every watch with this source of the built-in service: ", sourcing.SOURCE_ENV
)
@_service_options
@options.debug_option
@click.pass_context
def check(ctx, ids, quiet, source, api_url, timeout, debug):
    """Search every active watch (or the watches named) once, and record its price.

    Exit status: 0 when no price dropped, 10 when at least one watch
    reached its target or dropped by its threshold, 1 when a check failed
    (the others still run).
    """
    from ..search import run
    from ..watch import checks
    from ..watch import store as stored

    invocation = _start(ctx, debug)
    invocation.timeout = timeout
    given_source = _given(ctx, "source", "--source", sourcing.SOURCE_ENV, source)
    given_url = _given(ctx, "api_url", "--api-url", endpoint.API_URL_ENV, api_url)
    store = _store()
    failed = dropped = False
    try:
        if ids:
            chosen: List[Any] = []
            for given in ids:
                found = store.find(given)
                if found.id not in [watch.id for watch in chosen]:
                    chosen.append(found)
        else:
            chosen = store.watches(active_only=True)
        for watch in chosen:
            if watch.notify:
                invocation.redact.add_url(watch.notify)
        if not chosen and not quiet:
            click.echo("No watches to check; add one with 'skarvel watch add'.")
        owner = stored.owner_name()
        claim_seconds = max(MIN_CLAIM_SECONDS, timeout * 4)
        groups: Dict[Optional[str], List[Any]] = {}
        for watch in chosen:
            name = given_source.value if given_source else watch.source
            groups.setdefault(name, []).append(watch)
        for name, watches in groups.items():
            chosen_source = given_source or (Value(name, "the watch's --source") if name else None)
            watch_run = checks.make_run(given_url, chosen_source, timeout, invocation.redact, None)
            invocation.run = watch_run
            with run.activate(watch_run):
                for watch in watches:
                    code = _check_one(store, watch, watch_run, owner, claim_seconds, quiet, timeout)
                    failed = failed or code == ExitStatus.FAILED
                    dropped = dropped or code == ExitStatus.PRICE_DROPPED
    except KeyboardInterrupt:
        raise Interrupted("interrupted; the checks finished before are recorded") from None
    finally:
        store.close()
    # A failure wins: the lines have said which watch dropped.
    if failed:
        ctx.exit(ExitStatus.FAILED)
    if dropped:
        ctx.exit(ExitStatus.PRICE_DROPPED)


def _check_one(store, watch, watch_run, owner, claim_seconds, quiet, timeout) -> int:
    """Check one watch and print its line; its exit status."""
    from ..common.text import one_line
    from ..watch import checks
    from ..watch import store as stored
    from .failures import failure_line

    redact = watch_run.redact
    trip_text = checks.trip_text(watch.trip)
    if not watch.active:
        if not quiet:
            click.echo(
                "{}  {}: retired ({}); not checked".format(
                    watch.id, trip_text, watch.retired_reason or "removed from the checks"
                )
            )
        return ExitStatus.OK
    if checks.departure_passed(watch.trip):
        reason = "its last departure date, {}, has passed".format(watch.trip["date_to"])
        store.retire(watch.id, reason)
        if not quiet:
            click.echo("{}  {}: {}; the watch is retired".format(watch.id, trip_text, reason))
        return ExitStatus.OK
    if not store.claim(watch.id, owner, claim_seconds):
        if not quiet:
            click.echo("{}  {}: skipped, another run is checking it".format(watch.id, trip_text))
        return ExitStatus.OK
    try:
        watch_run.currency = watch.ask_currency
        try:
            outcome = checks.search(watch_run, checks.searchable(watch.trip), watch.ask_currency)
        except Exception as exc:  # one failing watch does not stop the others
            if _debugging():
                import traceback

                lines = traceback.format_exception(type(exc), exc, exc.__traceback__)
                click.echo(redact("".join(lines)), err=True, nl=False)
            message, _ = failure_line(exc, timeout, watch_run)
            outcome = stored.Outcome(stored.FAILED, detail=one_line(redact(message)))
        try:
            recorded = store.record(watch, outcome)
        except stored.WatchGone as gone:
            if not quiet:
                click.echo("{}  {}: {}; nothing recorded".format(watch.id, trip_text, gone))
            return ExitStatus.OK
        delivery = _deliver(store, watch)
    finally:
        store.release(watch.id, owner)
    checked = recorded.check
    code = ExitStatus.OK
    head = "{}  {}".format(watch.id, trip_text)
    if checked.status == stored.FAILED:
        click.echo("Error: watch {}: {}".format(head, checked.detail), err=True)
        code = ExitStatus.FAILED
    elif checked.status == stored.OTHER_CURRENCY:
        click.echo(
            "Error: watch {}: priced {}, but the watch's prices are in {}; skarvel "
            "converts no prices, so it did not compare them (add the watch again for {})".format(
                head,
                money(checked.price, checked.currency),
                recorded.watch_currency,
                checked.currency,
            ),
            err=True,
        )
        code = ExitStatus.FAILED
    elif checked.status == stored.NOTHING:
        if not quiet:
            click.echo("{}: no offer found".format(head))
    elif recorded.alert is not None:
        click.echo(
            "{}: {}  {}{}".format(
                head,
                money(checked.price, checked.currency),
                _status_text(
                    recorded.alert.reasons,
                    checked.price,
                    recorded.lowest_before,
                    watch.below,
                    checked.currency,
                ),
                _flights_text(checked.itinerary),
            )
        )
        code = ExitStatus.PRICE_DROPPED
    elif not quiet:
        lowest = recorded.lowest_before
        if lowest is not None and checked.price is not None and checked.price < lowest:
            lowest = checked.price
        click.echo(
            "{}: {}  lowest {}".format(
                head,
                money(checked.price, checked.currency),
                money(lowest if lowest is not None else checked.price, checked.currency),
            )
        )
    if delivery:
        click.echo("Error: watch {}: {}".format(watch.id, redact(delivery)), err=True)
        code = ExitStatus.FAILED
    return code


def _flights_text(itinerary: Optional[Dict[str, Any]]) -> str:
    """ " (route: flights)" of the cheapest itinerary, where it is known."""
    if not itinerary or not itinerary.get("route"):
        return ""
    flights = [flight for leg in itinerary.get("legs") or [] for flight in leg.get("flights") or []]
    return " ({}{})".format(itinerary["route"], ": " + ", ".join(flights) if flights else "")


class Interrupted(SkarvelError):
    exit_code = ExitStatus.INTERRUPTED


def _debugging() -> bool:
    return bool(click.get_current_context().obj.debug)


# -- list and history ----------------------------------------------------


def _trend(prices: List[decimal.Decimal]) -> str:
    from ..watch import rules

    if len(prices) < 2:
        return "-"
    before, last = prices[-2], prices[-1]
    if last == before:
        return "same"
    if last < before:
        return "down {}%".format(rules.percent_below(last, before))
    return "up {}%".format(-rules.percent_below(last, before))


def _summary(store, watch) -> Dict[str, Any]:
    from ..watch import checks, notify
    from ..watch import store as stored

    rows = store.history(watch.id)
    currency = store.currency_of(watch.id)
    prices = [row.price for row in rows if row.status == stored.PRICED and row.price is not None]
    last = rows[-1] if rows else None
    return {
        "id": watch.id,
        "trip": checks.trip_text(watch.trip),
        "trip_details": watch.trip,
        "active": watch.active,
        "retired": watch.retired_reason,
        "target": notify.number(watch.below),
        "drop_percent": notify.number(watch.drop_percent),
        "notify": service_location(watch.notify) if watch.notify else None,
        "currency": currency,
        "checks": len(rows),
        "last_check": last.checked_at if last else None,
        "last_status": last.status if last else None,
        "last_price": notify.number(last.price) if last else None,
        "last_currency": last.currency if last else None,
        "lowest_price": notify.number(min(prices)) if prices else None,
        "trend": _trend(prices),
    }


@watch.command(
    cls=WatchCommand, name="list", short_help="List the watches.", context_settings=CONTEXT
)
@click.option(
    "--view",
    type=click.Choice(VIEWS[:2], case_sensitive=False),
    default="table",
    show_default=True,
    help="A table, or JSON for scripts.",
)
@click.pass_context
def list_(ctx, view):
    """List the watches: trip, target, last check, last and lowest price, trend."""
    store = _store()
    try:
        summaries = [_summary(store, watch) for watch in store.watches()]
    finally:
        store.close()
    if view.lower() == "json":
        click.echo(json.dumps({"watches": summaries}, indent=2, ensure_ascii=False))
        return
    if not summaries:
        click.echo("No watches; add one with 'skarvel watch add'.")
        return
    from tabulate import tabulate

    table = []
    for item in summaries:
        currency = item["currency"]
        last = item["last_price"]
        table.append(
            [
                item["id"] + ("" if item["active"] else " (retired)"),
                item["trip"],
                money(_amount(item["target"]), currency),
                (item["last_check"] or "-").replace("T", " "),
                item["last_status"]
                if item["last_status"] not in (None, "priced")
                else money(_amount(last), item["last_currency"]),
                money(_amount(item["lowest_price"]), currency),
                item["trend"],
            ]
        )
    click.echo(
        tabulate(
            table,
            headers=["ID", "TRIP", "TARGET", "LAST CHECK (UTC)", "LAST", "LOWEST", "TREND"],
            tablefmt="plain",
            disable_numparse=True,
        )
    )


def _amount(value) -> Optional[decimal.Decimal]:
    return decimal.Decimal(str(value)) if value is not None else None


@watch.command(
    cls=WatchCommand,
    name="history",
    short_help="Every check of a watch, and a chart of its price.",
    context_settings=CONTEXT,
)
@click.argument("watch_id", metavar="ID")
@click.option(
    "--view",
    type=click.Choice(VIEWS, case_sensitive=False),
    default="table",
    show_default=True,
    help="A table and a chart of the price, or JSON or CSV for scripts.",
)
@click.pass_context
def history(ctx, watch_id, view):
    """Every check of a watch: its time and price, the lowest marked, and a chart."""
    from ..watch import notify
    from ..watch import store as stored

    store = _store()
    try:
        found = store.find(watch_id)
        rows = store.history(found.id)
        announced = {alert.check_id for alert in store.alerts(found.id)}
        summary = _summary(store, found)
    finally:
        store.close()
    priced = [row for row in rows if row.status == stored.PRICED and row.price is not None]
    lowest_id = min(priced, key=lambda row: (row.price, row.id)).id if priced else None
    records = [
        {
            "checked_at": row.checked_at,
            "status": row.status,
            "price": notify.number(row.price),
            "currency": row.currency,
            "lowest": row.id == lowest_id,
            "announced": row.id in announced,
            "route": (row.itinerary or {}).get("route"),
            "offer_id": (row.itinerary or {}).get("offer_id"),
            "itinerary": row.itinerary,
            "detail": row.detail,
        }
        for row in rows
    ]
    view = view.lower()
    if view == "json":
        click.echo(json.dumps({"watch": summary, "checks": records}, indent=2, ensure_ascii=False))
        return
    if view == "csv":
        import csv

        out = io.StringIO()
        columns = ["checked_at", "status", "price", "currency", "lowest", "announced"]
        columns += ["route", "offer_id", "detail"]
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for record in records:
            writer.writerow(
                [
                    ""
                    if record[key] is None
                    else str(record[key]).lower()
                    if isinstance(record[key], bool)
                    else record[key]
                    for key in columns
                ]
            )
        click.echo(out.getvalue(), nl=False)
        return
    _print_history(summary, rows, lowest_id, announced)


def _print_history(summary, rows, lowest_id, announced) -> None:
    from tabulate import tabulate

    from ..views import terminal
    from ..watch import chart
    from ..watch import store as stored

    click.echo("{}  {}".format(summary["id"], summary["trip"]))
    if not rows:
        click.echo("No checks yet.")
        return
    table = []
    for row in rows:
        notes = []
        if row.id == lowest_id:
            notes.append("* lowest")
        if row.id in announced:
            notes.append("announced")
        if row.status == stored.NOTHING:
            notes.append("no offer found")
        elif row.status == stored.FAILED:
            notes.append("failed: " + (row.detail or ""))
        elif row.status == stored.OTHER_CURRENCY:
            notes.append("other currency, not compared")
        table.append(
            [
                row.checked_at.replace("T", " "),
                money(row.price, row.currency),
                (row.itinerary or {}).get("route") or "",
                ", ".join(notes),
            ]
        )
    click.echo(
        tabulate(
            table,
            headers=["CHECKED (UTC)", "PRICE", "ROUTE", ""],
            tablefmt="plain",
            disable_numparse=True,
        )
    )
    prices = [row.price if row.status == stored.PRICED else None for row in rows]
    known = [price for price in prices if price is not None]
    if len(known) < 2:
        return
    width = max(terminal.width() - 30, 10)
    encoding = getattr(sys.stdout, "encoding", None)
    line = chart.sparkline(prices, width, encoding)
    currency = summary["currency"]
    shown = min(len(prices), width)
    click.echo()
    click.echo(
        "Price over the {}{} checks: {}  low {}, high {}".format(
            "last " if shown < len(prices) else "",
            shown,
            line,
            money(min(known), currency),
            money(max(known), currency),
        )
    )


@watch.command(
    cls=WatchCommand, name="remove", short_help="Forget a watch.", context_settings=CONTEXT
)
@click.argument("watch_id", metavar="ID")
def remove(watch_id):
    """Forget a watch and its history."""
    from ..watch import checks

    store = _store()
    try:
        found = store.find(watch_id)
        store.remove(found.id)
    finally:
        store.close()
    click.echo("Removed the watch {} of {}.".format(found.id, checks.trip_text(found.trip)))
