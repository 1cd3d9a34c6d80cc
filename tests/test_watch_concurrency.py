"""The watch database under concurrent and killed checks: every check a
whole row or none, every announcement made once, SQLite's own integrity
check clean."""

import collections
import decimal
import random
import signal
import threading
import time

import pytest
from support.commands import future, run, skarvel_process
from support.watching import PricedService, Receiver, database, expected_alerts

from skarvel.watch import store

ROUTES = ["FCO", "ARN", "CPH", "LHR", "CDG", "AMS"]
# Each search of a route finds the next of these, then the last again.
PRICES = [500 - 9 * n + (25 if n % 4 == 3 else 0) for n in range(60)]


@pytest.fixture
def priced(watch_data):
    service = PricedService(PRICES)
    with service.serving():
        yield service


def add_watches(service, count, extra=()):
    identifiers = []
    for destination in ROUTES[:count]:
        added = run(
            ["watch", "add", "--from", "OSL", "--to", destination, "--depart", future(25)]
            + ["--one-way", "--api-url", service.url, "--drop", "3"]
            + list(extra)
        )
        assert added.exit_code == 0, added.stderr
        identifiers.append(added.stdout.split(" as ")[1][:8])
    return identifiers


def assert_whole(path, identifiers):
    """The database is sound and holds exactly the announcements its checks call for."""
    db = database(path)
    assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    for identifier in identifiers:
        checks = db.execute(
            "SELECT id, status, price FROM checks WHERE watch_id = ? ORDER BY id", (identifier,)
        ).fetchall()
        alerts = db.execute(
            "SELECT check_id, price FROM alerts WHERE watch_id = ? ORDER BY id", (identifier,)
        ).fetchall()
        assert [decimal.Decimal(a["price"]) for a in alerts] == expected_alerts(
            [(c["status"], c["price"]) for c in checks], drop_percent=3
        )
        assert len({a["check_id"] for a in alerts}) == len(alerts)
    db.close()


def test_eight_checks_at_once(priced, watch_data, skarvel_env):
    identifiers = add_watches(priced, 6)
    processes = [
        skarvel_process(["watch", "check", "--api-url", priced.url], skarvel_env) for _ in range(8)
    ]
    outputs = [process.communicate(timeout=120) for process in processes]
    codes = [process.returncode for process in processes]
    assert set(codes) <= {0, 10}, outputs
    assert not any("locked" in err or "Traceback" in err for _, err in outputs)
    checked = collections.Counter()
    announced = collections.Counter()
    for out, _ in outputs:
        for line in out.splitlines():
            identifier = line[:8]
            if "skipped, another run is checking it" in line:
                continue
            checked[identifier] += 1
            announced[identifier] += "DROPPED" in line
    db = database(watch_data / "watches.db")
    for identifier in identifiers:
        rows = db.execute("SELECT count(*) FROM checks WHERE watch_id = ?", (identifier,))
        assert rows.fetchone()[0] == 1 + checked[identifier]
        alerts = db.execute("SELECT count(*) FROM alerts WHERE watch_id = ?", (identifier,))
        assert alerts.fetchone()[0] == announced[identifier]
    assert sum(checked.values()) >= len(identifiers)  # every watch was checked by some run
    assert db.execute("SELECT count(*) FROM claims").fetchone()[0] == 0
    db.close()
    assert_whole(watch_data / "watches.db", identifiers)


def test_records_at_once_without_claims_announce_each_drop_once(watch_data):
    """The claim keeps runs off a watch another is checking; below it, each
    record is one transaction, so even records of one watch at once (a
    claim that expired, say) neither lose a row nor announce twice."""
    first = store.Store()
    watch = first.add(
        {"fly_from": "OSL", "fly_to": "FCO", "date_from": future(9), "date_to": future(9)},
        "EUR",
        None,
        None,
        decimal.Decimal(3),
        None,
    )
    first.close()
    errors = []

    def records(seed):
        mine = store.Store()
        rng = random.Random(seed)
        try:
            for _ in range(25):
                price = decimal.Decimal(rng.randrange(100, 400))
                mine.record(watch, store.Outcome(store.PRICED, price=price, currency="EUR"))
        except Exception as exc:  # reported below
            errors.append(exc)
        finally:
            mine.close()

    threads = [threading.Thread(target=records, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    db = database(watch_data / "watches.db")
    assert db.execute("SELECT count(*) FROM checks").fetchone()[0] == 8 * 25
    db.close()
    assert_whole(watch_data / "watches.db", [watch.id])


def test_checks_killed_at_any_moment_leave_the_database_whole(priced, watch_data, skarvel_env):
    with Receiver().serving() as hook:
        killed_many_times(priced, watch_data, skarvel_env, hook)


def killed_many_times(priced, watch_data, skarvel_env, hook):
    identifiers = add_watches(priced, 3, ["--notify", hook.url])
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    # How long a whole check takes here and now: the first kill falls within
    # it, however fast the machine; the others at random moments.
    started = time.monotonic()
    probe = skarvel_process(["watch", "check", "--api-url", priced.url], skarvel_env)
    probe.communicate(timeout=60)
    whole = time.monotonic() - started
    deadline = time.monotonic() + 90
    killed = 0
    for attempt in range(30):
        if time.monotonic() > deadline:
            break
        process = skarvel_process(["watch", "check", "--api-url", priced.url], skarvel_env)
        time.sleep(rng.uniform(0.2, 0.8) * whole if attempt == 0 else rng.uniform(0.05, 1.2))
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
            killed += 1
        process.communicate(timeout=30)
        assert_whole(watch_data / "watches.db", identifiers)
    assert killed, "seed {}: no run was killed".format(seed)
    # The next run is not held up by the claims of the killed ones.
    final = skarvel_process(["watch", "check", "--api-url", priced.url], skarvel_env)
    out, err = final.communicate(timeout=60)
    assert final.returncode in (0, 10), (seed, err)
    assert "skipped" not in out, seed
    assert_whole(watch_data / "watches.db", identifiers)
    # Every announcement reached the webhook: at least once (a run killed
    # between the POST and its record sends it again, with the same id).
    db = database(watch_data / "watches.db")
    alerts = db.execute("SELECT watch_id, id, delivered_at FROM alerts").fetchall()
    db.close()
    assert alerts and all(alert["delivered_at"] for alert in alerts)
    received = {body["announcement_id"] for body in hook.bodies}
    assert received == {"{}-{}".format(a["watch_id"], a["id"]) for a in alerts}, seed
