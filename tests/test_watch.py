"""Price watches: `skarvel watch add, check, list, history, remove`, their
SQLite store, announcements and webhooks."""

import csv
import decimal
import io
import json
import os
import re
import stat

import pytest
from support.commands import assert_one_error_line, future, run
from support.fake_duffel import TOKEN, FakeDuffel
from support.watching import PricedService, Receiver, database, expected_alerts

from skarvel.watch import chart, rules, store

pytestmark = pytest.mark.usefixtures("watch_data")

DUFFEL_TRIP = ["--from", "LHR", "--to", "JFK", "--depart", future(30), "--one-way", "-c", "gbp"]
DEMO_TRIP = [
    "--from",
    "OSL",
    "--to",
    "FCO",
    "--depart",
    future(30),
    "--one-way",
    "--source",
    "demo",
]
CENT = decimal.Decimal("0.01")


def watch_id(result):
    found = re.search(r" as ([0-9a-f]{8}):", result.stdout)
    assert found, result.stdout + result.stderr
    return found.group(1)


def history_json(identifier):
    result = run(["watch", "history", identifier, "--view", "json"])
    assert result.exit_code == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture
def duffel_prices(monkeypatch):
    """Duffel on loopback whose offers cost the base fare times the next
    factor of `factors` at each offer request (the last one repeats)."""
    from support import fake_duffel

    real = fake_duffel.offers_for
    fake = FakeDuffel()
    fake.factors = [decimal.Decimal(1)]
    fake.requests_seen = 0

    def priced(*args):
        offers = real(*args)
        factor = fake.factors[min(fake.requests_seen, len(fake.factors) - 1)]
        fake.requests_seen += 1
        for offer in offers:
            total = (decimal.Decimal(offer["total_amount"]) * factor).quantize(CENT)
            tax = decimal.Decimal(offer["tax_amount"])
            offer["total_amount"] = str(total)
            offer["base_amount"] = str(total - tax)
        return offers

    monkeypatch.setattr(fake_duffel, "offers_for", priced)
    with fake.serving():
        monkeypatch.setenv("DUFFEL_ACCESS_TOKEN", TOKEN)
        monkeypatch.setenv("SKARVEL_DUFFEL_URL", fake.url)
        yield fake


# ---------------------------------------------------------------------------
# A watch through its life


def test_a_watch_follows_prices_that_fall_hold_fall_and_rise(duffel_prices):
    duffel_prices.factors = [decimal.Decimal(f) for f in ("1", "0.90", "0.90", "0.80", "0.95")]
    with Receiver().serving("hook:pa55word@") as hook:
        added = run(["watch", "add"] + DUFFEL_TRIP + ["--source", "duffel", "--notify", hook.url])
        assert added.exit_code == 0, added.stderr
        identifier = watch_id(added)
        base = decimal.Decimal(history_json(identifier)["checks"][0]["price"]).quantize(CENT)
        assert "cheapest now {} GBP".format(base) in added.stdout
        prices = [(base * decimal.Decimal(f)).quantize(CENT) for f in ("0.90", "0.80", "0.95")]

        dropped = run(["watch", "check"])
        assert dropped.exit_code == 10, dropped.stderr
        assert (
            "{} GBP  DROPPED 10.0% below the lowest so far, {} GBP".format(prices[0], base)
            in dropped.stdout
        )
        assert len(hook.bodies) == 1
        body = hook.bodies[0]
        assert body["watch_id"] == identifier
        assert (body["old_lowest"], body["new_price"], body["currency"]) == (
            float(base),
            float(prices[0]),
            "GBP",
        )
        assert body["itinerary"]["route"].startswith("LHR-") and body["itinerary"]["offer_id"]
        assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z", body["itinerary"]["expires_at"])
        # The date as given: the trip was made when the tests were collected.
        departing = DUFFEL_TRIP[DUFFEL_TRIP.index("--depart") + 1]
        assert body["trip"].startswith("LHR-JFK {} one-way".format(departing))

        same = run(["watch", "check", identifier])
        assert same.exit_code == 0, same.stderr
        assert "DROPPED" not in same.stdout and len(hook.bodies) == 1
        assert "{} GBP  lowest {} GBP".format(prices[0], prices[0]) in same.stdout

        again = run(["watch", "check", "--quiet"])
        assert again.exit_code == 10
        assert "DROPPED 11.1% below the lowest so far" in again.stdout
        assert [b["new_price"] for b in hook.bodies] == [float(prices[0]), float(prices[1])]

        up = run(["watch", "check", "--quiet"])
        assert up.exit_code == 0 and up.stdout == "" and up.stderr == ""
        assert len(hook.bodies) == 2 and hook.attempts == 2

    everything = "".join(r.stdout + r.stderr for r in (added, dropped, same, again, up))
    assert "pa55word" not in everything and "s3cr3t" not in everything

    table = run(["watch", "history", identifier])
    assert table.exit_code == 0
    rows = [line for line in table.stdout.splitlines() if re.match(r"\d{4}-\d\d-\d\d ", line)]
    assert len(rows) == 5
    assert [line for line in rows if "* lowest" in line] == [
        line for line in rows if "{} GBP".format(prices[1]) in line
    ]
    assert sum("announced" in line for line in rows) == 2
    chart_line = table.stdout.strip().splitlines()[-1]
    assert chart_line.startswith("Price over the 5 checks: ")
    assert "low {} GBP, high {} GBP".format(prices[1], base) in chart_line

    document = history_json(identifier)
    assert [decimal.Decimal(str(c["price"])).quantize(CENT) for c in document["checks"]] == [
        base,
        prices[0],
        prices[0],
        prices[1],
        prices[2],
    ]
    assert [c["lowest"] for c in document["checks"]] == [False, False, False, True, False]
    assert [c["announced"] for c in document["checks"]] == [False, True, False, True, False]
    assert document["watch"]["trend"] == "up 18.8%"

    sheet = run(["watch", "history", identifier[:4], "--view", "csv"])
    rows = list(csv.DictReader(io.StringIO(sheet.stdout)))
    assert [decimal.Decimal(row["price"]).quantize(CENT) for row in rows][3] == prices[1]
    assert [row["lowest"] for row in rows] == ["false", "false", "false", "true", "false"]
    assert {row["currency"] for row in rows} == {"GBP"}

    listed = json.loads(run(["watch", "list", "--view", "json"]).stdout)["watches"]
    assert [(w["id"], w["lowest_price"], w["checks"]) for w in listed] == [
        (identifier, float(prices[1]), 5)
    ]
    assert "pa55word" not in json.dumps(listed) and "s3cr3t" not in json.dumps(listed)


def test_the_demo_keeps_its_price_and_its_asked_currency():
    added = run(["watch", "add"] + DEMO_TRIP + ["-c", "nok", "--below", "1"])
    assert added.exit_code == 0, added.stderr
    identifier = watch_id(added)
    again = run(["watch", "check"])
    assert again.exit_code == 0, again.stderr
    price = history_json(identifier)["checks"][0]["price"]
    assert "NOK  lowest" in again.stdout
    assert [c["price"] for c in history_json(identifier)["checks"]] == [price, price]
    listing = run(["watch", "list"])
    assert identifier in listing.stdout and "1.00 NOK" in listing.stdout
    assert "same" in listing.stdout
    removed = run(["watch", "remove", identifier])
    assert removed.exit_code == 0 and "Removed the watch " + identifier in removed.stdout
    assert json.loads(run(["watch", "list", "--view", "json"]).stdout) == {"watches": []}


def test_the_database_folder_and_file_are_private(watch_data):
    assert run(["watch", "add"] + DEMO_TRIP).exit_code == 0
    assert stat.S_IMODE(os.stat(str(watch_data)).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(str(watch_data / "watches.db")).st_mode) == 0o600
    db = database(watch_data / "watches.db")
    assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert db.execute("PRAGMA user_version").fetchone()[0] == store.SCHEMA_VERSION


def test_a_source_that_changes_currency_is_not_compared(duffel_prices):
    identifier = watch_id(run(["watch", "add"] + DUFFEL_TRIP + ["--source", "duffel"]))
    duffel_prices.currency = "USD"
    duffel_prices.factors = [decimal.Decimal("0.5")]
    result = run(["watch", "check"])
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, "USD, but the watch's prices are in GBP")
    assert "DROPPED" not in result.stdout
    checks = history_json(identifier)["checks"]
    assert [c["status"] for c in checks] == ["priced", "currency"]
    assert [c["lowest"] for c in checks] == [True, False]


# ---------------------------------------------------------------------------
# Webhooks and failures


def test_a_failing_webhook_keeps_the_price_and_is_tried_again(watch_data):
    service = PricedService([300, 250, 240])
    with service.serving(), Receiver(status=[500, 500]).serving("me:hunter22@") as hook:
        base = ["--api-url", service.url]
        trip = ["--from", "OSL", "--to", "FCO", "--depart", future(20), "--one-way"]
        identifier = watch_id(run(["watch", "add"] + trip + base + ["--notify", hook.url]))
        failed = run(["watch", "check"] + base)
        assert failed.exit_code == 1
        assert "250.00 EUR  DROPPED" in failed.stdout
        assert_one_error_line(
            failed.stderr,
            "the webhook at http://***@127.0.0.1:{}/hook answered with status 500".format(
                hook.url.split(":")[3].split("/")[0]
            ),
        )
        assert "hunter22" not in failed.stderr and "s3cr3t" not in failed.stderr
        assert hook.attempts == 2 and hook.bodies == []  # the first and one retry
        assert [c["price"] for c in history_json(identifier)["checks"]] == [300, 250]

        later = run(["watch", "check"] + base)
        assert later.exit_code == 0, later.stderr  # 240 is not 5% below 250
        assert [b["new_price"] for b in hook.bodies] == [250]


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["--notify", "ftp://127.0.0.1/hook"], "--notify: "),
        (["--notify", "http:///nohost"], "--notify: "),
        (["--drop", "0"], "--drop: '0' is not a percentage"),
        (["--drop", "100"], "--drop: '100' is not a percentage"),
        (["--drop", "1e1"], "--drop: '1e1' is not a percentage"),
        (["--below", "-3"], "--below: '-3' is not an amount above 0"),
        (["--depart", "2020-01-01"], "--depart"),
        (["--return-time", "06:00..09:00"], "--return-time: a one-way trip has no return"),
    ],
)
def test_add_refuses_bad_input_and_stores_nothing(args, fragment, watch_data):
    result = run(["watch", "add"] + DEMO_TRIP + args)
    assert result.exit_code == 2, result.stdout
    assert_one_error_line(result.stderr, fragment)
    assert run(["watch", "list", "--view", "json"]).stdout.count('"id"') == 0


def test_a_trip_that_cannot_be_searched_is_not_watched(refused_url):
    result = run(["watch", "add"] + DEMO_TRIP[:-2] + ["--api-url", refused_url])
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, "the connection was refused")
    assert json.loads(run(["watch", "list", "--view", "json"]).stdout) == {"watches": []}


@pytest.mark.parametrize("command", ["history", "remove", "check"])
@pytest.mark.parametrize("given", ["0000beef", "xyz", "-"])
def test_an_unknown_watch_is_named(command, given):
    run(["watch", "add"] + DEMO_TRIP)
    result = run(["watch", command, "--", given])
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, repr(given))


def test_one_failing_check_does_not_stop_the_others(watch_data, refused_url):
    service = PricedService([100])
    with service.serving():
        trip = ["--depart", future(20), "--one-way", "--api-url", service.url]
        first = watch_id(run(["watch", "add", "--from", "OSL", "--to", "FCO"] + trip))
        second = watch_id(run(["watch", "add", "--from", "OSL", "--to", "ARN"] + trip))
    result = run(["watch", "check", "--api-url", refused_url])
    assert result.exit_code == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 2 and all("connection was refused" in line for line in lines)
    assert first in lines[0] and second in lines[1]
    assert [c["status"] for c in history_json(first)["checks"]] == ["priced", "failed"]


def test_a_watch_whose_departure_has_passed_retires(watch_data):
    service = PricedService([100])
    with service.serving():
        url = ["--api-url", service.url]
        trip = ["--from", "OSL", "--to", "FCO", "--depart", future(1), "--one-way"]
        identifier = watch_id(run(["watch", "add"] + trip + url))
        db = database(watch_data / "watches.db")
        row = db.execute("SELECT trip FROM watches WHERE id = ?", (identifier,)).fetchone()
        old = dict(json.loads(row["trip"]), date_from="2020-01-01", date_to="2020-01-02")
        with db:
            db.execute("UPDATE watches SET trip = ? WHERE id = ?", (json.dumps(old), identifier))
        db.close()
        searches = len(service.requests)
        result = run(["watch", "check"] + url)
        assert result.exit_code == 0, result.stderr
        assert "its last departure date, 2020-01-02, has passed; the watch is retired" in (
            result.stdout
        )
        assert run(["watch", "check"] + url).stdout.startswith("No watches to check")
        assert len(service.requests) == searches
    listed = run(["watch", "list"])
    assert identifier + " (retired)" in listed.stdout


def test_a_database_of_the_first_schema_is_migrated(watch_data):
    watch_data.mkdir(parents=True)
    db = database(watch_data / "watches.db")
    for statement in store.MIGRATIONS[0]:
        db.execute(statement)
    trip = {
        "fly_from": "OSL",
        "fly_to": "FCO",
        "date_from": future(20),
        "date_to": future(20),
        "return_from": None,
        "return_to": None,
        "round_trip": False,
        "adults": 1,
    }
    db.execute(
        "INSERT INTO watches (id, trip, ask_currency, below, drop_percent, created_at) "
        "VALUES ('0123abcd', ?, 'EUR', '90', '5', '2026-01-01T00:00:00Z')",
        (json.dumps(trip),),
    )
    db.execute(
        "INSERT INTO checks (watch_id, checked_at, status, price, currency) "
        "VALUES ('0123abcd', '2026-01-01T00:00:00Z', 'priced', '150', 'EUR')"
    )
    db.execute("PRAGMA user_version = 1")
    db.commit()
    db.close()
    service = PricedService([80])
    with service.serving():
        result = run(["watch", "check", "0123", "--api-url", service.url])
    assert result.exit_code == 10, result.stderr
    assert "80.00 EUR  TARGET reached (at most 90.00 EUR); DROPPED 46.7%" in result.stdout
    checks = history_json("0123abcd")["checks"]
    assert [(c["price"], c["announced"]) for c in checks] == [(150, False), (80, True)]
    assert checks[1]["itinerary"]["route"] == "OSL-ZRH-FCO"
    db = database(watch_data / "watches.db")
    assert db.execute("PRAGMA user_version").fetchone()[0] == store.SCHEMA_VERSION


def test_a_database_of_a_newer_schema_is_refused(watch_data):
    watch_data.mkdir(parents=True)
    db = database(watch_data / "watches.db")
    db.execute("PRAGMA user_version = 99")
    db.close()
    result = run(["watch", "list"])
    assert result.exit_code == 3
    assert_one_error_line(result.stderr, "schema version 99, newer than this skarvel's")


# ---------------------------------------------------------------------------
# The rules and the chart on their own


D = decimal.Decimal


@pytest.mark.parametrize(
    "price, lowest, announced, below, reasons",
    [
        (D(100), None, None, None, []),  # the first price is no drop
        (D(95), D(100), None, None, [rules.DROP]),  # exactly 5%
        (D("95.01"), D(100), None, None, []),
        (D(95), D(100), D(95), None, []),  # announced at this price already
        (D(94), D(100), D(95), None, [rules.DROP]),
        (D(90), D(100), None, D(90), [rules.TARGET, rules.DROP]),
        (D(89), D(90), D("89.5"), D(95), [rules.TARGET]),  # lower than announced
        (D(91), D(90), D(90), D(95), []),  # reached again, but not lower
    ],
)
def test_what_is_announced(price, lowest, announced, below, reasons):
    assert rules.judge(price, lowest, announced, below, D(5)) == reasons


def test_the_rules_worked_by_hand():
    # A slide of 1% a check is no drop until it adds up against the lowest seen.
    checks = [("priced", p) for p in ("100", "96", "95", "95", "94", "120", "89", "89", "80")]
    checks.insert(3, ("failed", None))
    assert expected_alerts(checks) == [D(89), D(80)]
    assert expected_alerts([("priced", "100"), ("priced", "99")], below=D(99)) == [D(99)]


@pytest.mark.parametrize(
    "prices, encoding, line",
    [
        ([D(1), D(2), D(3)], "utf-8", "\u2581\u2585\u2588"),
        ([D(1), None, D(3)], "ascii", "_ #"),
        ([D(5), D(5)], "utf-8", "\u2584\u2584"),
        ([D(n) for n in range(20)], "ascii", "_.-:==+*#"),
        ([None], "utf-8", ""),
    ],
)
def test_the_sparkline(prices, encoding, line):
    assert chart.sparkline(prices, 9, encoding) == line


def test_a_database_that_is_not_one_is_named(watch_data):
    watch_data.mkdir(parents=True)
    (watch_data / "watches.db").write_bytes(b"not a database at all" * 100)
    result = run(["watch", "list"])
    assert result.exit_code == 3
    assert_one_error_line(result.stderr, "the watch database is unusable")
    assert str(watch_data / "watches.db") in result.stderr
    # The file is left as it was, for its owner to look at.
    assert (watch_data / "watches.db").read_bytes().startswith(b"not a database")


def test_a_data_folder_that_cannot_be_made_is_named(tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("x")
    monkeypatch.setenv("XDG_DATA_HOME", str(blocker))
    service = PricedService([100])
    with service.serving():
        trip = ["--from", "OSL", "--to", "FCO", "--depart", future(20), "--one-way"]
        result = run(["watch", "add"] + trip + ["--api-url", service.url])
    assert service.requests == []  # refused before the search
    assert result.exit_code == 3
    assert_one_error_line(result.stderr, "cannot create the watch database")
    assert str(blocker / "skarvel" / "watches.db") in result.stderr


def test_a_watch_removed_while_it_is_checked_records_nothing(watch_data):
    service = PricedService([100])
    with service.serving():
        trip = ["--from", "OSL", "--to", "FCO", "--depart", future(20), "--one-way"]
        identifier = watch_id(run(["watch", "add"] + trip + ["--api-url", service.url]))
        removing = service.reply

        def removed_meanwhile(handler):
            store.Store().remove(identifier)
            removing(handler)

        service.reply = removed_meanwhile
        result = run(["watch", "check", "--api-url", service.url])
    assert result.exit_code == 0, result.stderr
    assert "was removed while it was checked; nothing recorded" in result.stdout
    db = database(watch_data / "watches.db")
    assert db.execute("SELECT count(*) FROM checks").fetchone()[0] == 0
    assert db.execute("SELECT count(*) FROM claims").fetchone()[0] == 0
