"""The watches and their checks in SQLite: `watches.db` in skarvel's data
folder (`$XDG_DATA_HOME/skarvel/`, else `~/.local/share/skarvel/`), the
folder 0700 and the file 0600, in WAL mode.

Every change is one transaction taken with BEGIN IMMEDIATE, so that what a
check reads (the lowest price, the prices announced) and what it writes
(its row, its announcement) cannot interleave with another run's; a run
that is killed leaves either all of its transaction or none of it. Runs
wait for each other's write lock up to a busy time-out instead of failing.
A watch is searched only by the run that holds its claim, so that two runs
at once do not search (and announce) the same watch twice.

The schema's version is SQLite's `user_version`; `MIGRATIONS` takes a
database of any older version to the current one, in one transaction.
"""

import contextlib
import datetime
import decimal
import errno
import json
import os
import secrets
import socket
import sqlite3
import stat
import time
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from ..common import reading
from ..common.errors import StorageError, UsageProblem
from . import rules

FILE_NAME = "watches.db"
DATA_HOME_ENV = "XDG_DATA_HOME"
# How long a run waits for another's write lock, in seconds.
BUSY_SECONDS = 30.0
ID_LENGTH = 8  # hexadecimal digits of a watch's id

# Check statuses.
PRICED = "priced"  # the cheapest price found
NOTHING = "nothing"  # the search found no offer
FAILED = "failed"  # the search failed
OTHER_CURRENCY = "currency"  # priced in another currency than the watch's

# Each entry takes the schema from the version before it to its own
# (version 1 is the first entry).
MIGRATIONS: Tuple[Tuple[str, ...], ...] = (
    (
        """CREATE TABLE watches (
            id TEXT PRIMARY KEY,
            trip TEXT NOT NULL,
            ask_currency TEXT,
            source TEXT,
            below TEXT,
            drop_percent TEXT NOT NULL,
            notify TEXT,
            created_at TEXT NOT NULL,
            active INTEGER NOT NULL DEFAULT 1,
            retired_at TEXT,
            retired_reason TEXT
        )""",
        """CREATE TABLE checks (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            watch_id TEXT NOT NULL REFERENCES watches(id) ON DELETE CASCADE,
            checked_at TEXT NOT NULL,
            status TEXT NOT NULL,
            price TEXT,
            currency TEXT,
            detail TEXT
        )""",
        "CREATE INDEX checks_of_watch ON checks(watch_id, id)",
    ),
    (
        "ALTER TABLE checks ADD COLUMN itinerary TEXT",
        """CREATE TABLE alerts (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            watch_id TEXT NOT NULL REFERENCES watches(id) ON DELETE CASCADE,
            check_id INTEGER NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
            reasons TEXT NOT NULL,
            old_lowest TEXT,
            price TEXT NOT NULL,
            currency TEXT NOT NULL,
            created_at TEXT NOT NULL,
            delivered_at TEXT,
            attempts INTEGER NOT NULL DEFAULT 0,
            last_error TEXT
        )""",
        "CREATE INDEX alerts_of_watch ON alerts(watch_id, id)",
        """CREATE TABLE claims (
            watch_id TEXT PRIMARY KEY REFERENCES watches(id) ON DELETE CASCADE,
            owner TEXT NOT NULL,
            expires REAL NOT NULL
        )""",
    ),
)
SCHEMA_VERSION = len(MIGRATIONS)


def data_folder() -> str:
    """skarvel's data folder: under XDG_DATA_HOME where that is an absolute path."""
    base = os.environ.get(DATA_HOME_ENV, "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "skarvel")


def default_path() -> str:
    return os.path.join(data_folder(), FILE_NAME)


def now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def amount(text: Optional[str]) -> Optional[decimal.Decimal]:
    return decimal.Decimal(text) if text is not None else None


class WatchGone(UsageProblem):
    """The watch was removed (by another run) while it was checked."""


class Watch(NamedTuple):
    id: str
    trip: Dict[str, Any]  # trip information, as a search resolves it
    ask_currency: Optional[str]  # -c, if given
    source: Optional[str]  # --source, if given
    below: Optional[decimal.Decimal]
    drop_percent: decimal.Decimal
    notify: Optional[str]
    created_at: str
    active: bool
    retired_at: Optional[str]
    retired_reason: Optional[str]


class CheckRow(NamedTuple):
    id: int
    watch_id: str
    checked_at: str
    status: str
    price: Optional[decimal.Decimal]
    currency: Optional[str]
    detail: Optional[str]
    itinerary: Optional[Dict[str, Any]]


class Alert(NamedTuple):
    id: int
    watch_id: str
    check_id: int
    reasons: List[str]
    old_lowest: Optional[decimal.Decimal]
    price: decimal.Decimal
    currency: str
    created_at: str
    delivered_at: Optional[str]
    attempts: int
    last_error: Optional[str]


class Outcome(NamedTuple):
    """What one search of a watch found, to be recorded."""

    status: str  # PRICED, NOTHING or FAILED (OTHER_CURRENCY is decided on recording)
    price: Optional[decimal.Decimal] = None
    currency: Optional[str] = None
    itinerary: Optional[Dict[str, Any]] = None
    detail: Optional[str] = None


class Recorded(NamedTuple):
    check: CheckRow
    alert: Optional[Alert]
    lowest_before: Optional[decimal.Decimal]  # in the watch's currency
    watch_currency: Optional[str]


def _watch(row: sqlite3.Row) -> Watch:
    return Watch(
        id=row["id"],
        trip=json.loads(row["trip"]),
        ask_currency=row["ask_currency"],
        source=row["source"],
        below=amount(row["below"]),
        drop_percent=decimal.Decimal(row["drop_percent"]),
        notify=row["notify"],
        created_at=row["created_at"],
        active=bool(row["active"]),
        retired_at=row["retired_at"],
        retired_reason=row["retired_reason"],
    )


def _check(row: sqlite3.Row) -> CheckRow:
    itinerary = row["itinerary"]
    return CheckRow(
        id=row["id"],
        watch_id=row["watch_id"],
        checked_at=row["checked_at"],
        status=row["status"],
        price=amount(row["price"]),
        currency=row["currency"],
        detail=row["detail"],
        itinerary=json.loads(itinerary) if itinerary else None,
    )


def _alert(row: sqlite3.Row) -> Alert:
    return Alert(
        id=row["id"],
        watch_id=row["watch_id"],
        check_id=row["check_id"],
        reasons=row["reasons"].split(","),
        old_lowest=amount(row["old_lowest"]),
        price=decimal.Decimal(row["price"]),
        currency=row["currency"],
        created_at=row["created_at"],
        delivered_at=row["delivered_at"],
        attempts=row["attempts"],
        last_error=row["last_error"],
    )


def owner_name() -> str:
    """Who holds a claim: this host and process, and a token of this run."""
    return "{}:{}:{}".format(socket.gethostname(), os.getpid(), secrets.token_hex(4))


def _owner_gone(owner: str) -> bool:
    """Whether the run that took a claim on this host has ended (killed, say)."""
    host, _, rest = owner.partition(":")
    pid_text = rest.partition(":")[0]
    if host != socket.gethostname() or not pid_text.isdigit():
        return False
    pid = int(pid_text)
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


class Store:
    """The watch database, opened (and created, or migrated) on first use."""

    def __init__(self, path: Optional[str] = None, busy_seconds: float = BUSY_SECONDS) -> None:
        self.path = path or default_path()
        self.busy_seconds = busy_seconds
        self._db: Optional[sqlite3.Connection] = None

    # -- opening -----------------------------------------------------------

    def _fail(self, what: str, exc: BaseException) -> StorageError:
        reason = getattr(exc, "strerror", None) or str(exc)
        return StorageError("{} {}: {}".format(what, self.path, reason))

    def open(self) -> None:
        """Open the database now (it opens on first use otherwise)."""
        if self._db is None:
            self._db = self._open()

    @property
    def db(self) -> sqlite3.Connection:
        if self._db is None:
            self._db = self._open()
        return self._db

    def _open(self) -> sqlite3.Connection:
        folder = os.path.dirname(os.path.abspath(self.path))
        try:
            if not os.path.isdir(folder):
                os.makedirs(folder, mode=0o700, exist_ok=True)
                os.chmod(folder, 0o700)
            # Never through a link, never a FIFO or device: the file is
            # made 0600, and what a link points to is not ours to change.
            flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0)
            fd = os.open(self.path, flags | getattr(os, "O_NONBLOCK", 0), 0o600)
            try:
                mode = os.fstat(fd).st_mode
                if not stat.S_ISREG(mode):
                    raise StorageError(
                        "the watch database {} is {}, not a file".format(
                            self.path, reading.kind_of(mode)
                        )
                    )
                os.fchmod(fd, 0o600)
            finally:
                os.close(fd)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                raise StorageError(
                    "the watch database {} is a link; give a plain file".format(self.path)
                ) from None
            raise self._fail("cannot create the watch database", exc) from None
        try:
            db = sqlite3.connect(self.path, timeout=self.busy_seconds, isolation_level=None)
        except sqlite3.Error as exc:
            raise self._fail("cannot open the watch database", exc) from None
        db.row_factory = sqlite3.Row
        try:
            self._settle(db)
        except sqlite3.DatabaseError as exc:
            db.close()
            raise self._fail(
                "the watch database is unusable (move it away to start afresh):", exc
            ) from None
        return db

    def _settle(self, db: sqlite3.Connection) -> None:
        """WAL mode, the busy time-out and the current schema."""
        db.execute("PRAGMA busy_timeout = {:d}".format(int(self.busy_seconds * 1000)))
        deadline = time.monotonic() + self.busy_seconds
        while True:
            try:
                mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
                break
            except sqlite3.OperationalError as exc:
                # Switching to WAL takes a lock that not every SQLite waits for.
                if "locked" not in str(exc) or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        if str(mode).lower() != "wal":
            raise sqlite3.DatabaseError("it cannot be put in WAL mode ({})".format(mode))
        # In WAL mode NORMAL loses no commit to a killed process (only to a
        # lost power supply), and never leaves the database damaged.
        db.execute("PRAGMA synchronous = NORMAL")
        db.execute("PRAGMA foreign_keys = ON")
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version == SCHEMA_VERSION:
            return
        with self._write(db):
            version = db.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA_VERSION:
                raise sqlite3.DatabaseError(
                    "it has schema version {}, newer than this skarvel's {}; "
                    "use a newer skarvel".format(version, SCHEMA_VERSION)
                )
            for steps in MIGRATIONS[version:]:
                for statement in steps:
                    db.execute(statement)
            db.execute("PRAGMA user_version = {:d}".format(SCHEMA_VERSION))

    @contextlib.contextmanager
    def _write(self, db: Optional[sqlite3.Connection] = None) -> Iterator[sqlite3.Connection]:
        """One write transaction: all of it, or (on any failure) none of it."""
        db = db or self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            yield db
        except BaseException:
            db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    def close(self) -> None:
        db, self._db = self._db, None
        if db is not None:
            db.close()

    # -- watches -----------------------------------------------------------

    def add(
        self,
        trip: Dict[str, Any],
        ask_currency: Optional[str],
        source: Optional[str],
        below: Optional[decimal.Decimal],
        drop_percent: decimal.Decimal,
        notify: Optional[str],
    ) -> Watch:
        with self._write() as db:
            while True:
                watch_id = secrets.token_hex(ID_LENGTH // 2)
                if not db.execute("SELECT 1 FROM watches WHERE id = ?", (watch_id,)).fetchone():
                    break
            db.execute(
                "INSERT INTO watches (id, trip, ask_currency, source, below, drop_percent, "
                "notify, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (
                    watch_id,
                    json.dumps(trip, sort_keys=True),
                    ask_currency,
                    source,
                    str(below) if below is not None else None,
                    str(drop_percent),
                    notify,
                    now_text(),
                ),
            )
        return self.get(watch_id)

    def get(self, watch_id: str) -> Watch:
        row = self.db.execute("SELECT * FROM watches WHERE id = ?", (watch_id,)).fetchone()
        if row is None:
            raise UsageProblem(
                "no watch {!r}; 'skarvel watch list' shows the watches".format(watch_id)
            )
        return _watch(row)

    def find(self, given: str) -> Watch:
        """The watch whose id is `given` (any case; a unique start of it will do)."""
        text = given.strip().lower()
        if not text or not all(char in "0123456789abcdef" for char in text):
            raise UsageProblem(
                "{!r} is not a watch id; 'skarvel watch list' shows the watches".format(given)
            )
        rows = self.db.execute(
            "SELECT * FROM watches WHERE substr(id, 1, ?) = ? ORDER BY id", (len(text), text)
        ).fetchall()
        if len(rows) > 1:
            raise UsageProblem(
                "{!r} starts the ids of {} watches; give more of it".format(given, len(rows))
            )
        if not rows:
            raise UsageProblem(
                "no watch {!r}; 'skarvel watch list' shows the watches".format(given)
            )
        return _watch(rows[0])

    def watches(self, active_only: bool = False) -> List[Watch]:
        query = "SELECT * FROM watches" + (" WHERE active = 1" if active_only else "")
        return [_watch(row) for row in self.db.execute(query + " ORDER BY rowid")]

    def remove(self, watch_id: str) -> None:
        with self._write() as db:
            db.execute("DELETE FROM watches WHERE id = ?", (watch_id,))

    def retire(self, watch_id: str, reason: str, owner: Optional[str] = None) -> None:
        with self._write() as db:
            db.execute(
                "UPDATE watches SET active = 0, retired_at = ?, retired_reason = ? WHERE id = ?",
                (now_text(), reason, watch_id),
            )
            if owner is not None:
                self._release(db, watch_id, owner)

    # -- claims ------------------------------------------------------------

    def claim(self, watch_id: str, owner: str, seconds: float) -> bool:
        """Take the watch for this run for `seconds`, unless another live run holds it."""
        now = time.time()
        with self._write() as db:
            row = db.execute(
                "SELECT owner, expires FROM claims WHERE watch_id = ?", (watch_id,)
            ).fetchone()
            if (
                row is not None
                and row["owner"] != owner
                and row["expires"] > now
                and not _owner_gone(row["owner"])
            ):
                return False
            db.execute(
                "INSERT OR REPLACE INTO claims (watch_id, owner, expires) VALUES (?, ?, ?)",
                (watch_id, owner, now + seconds),
            )
        return True

    @staticmethod
    def _release(db: sqlite3.Connection, watch_id: str, owner: str) -> None:
        db.execute("DELETE FROM claims WHERE watch_id = ? AND owner = ?", (watch_id, owner))

    def release(self, watch_id: str, owner: str) -> None:
        with self._write() as db:
            self._release(db, watch_id, owner)

    # -- checks ------------------------------------------------------------

    def history(self, watch_id: str) -> List[CheckRow]:
        return [
            _check(row)
            for row in self.db.execute(
                "SELECT * FROM checks WHERE watch_id = ? ORDER BY id", (watch_id,)
            )
        ]

    def alerts(self, watch_id: str) -> List[Alert]:
        return [
            _alert(row)
            for row in self.db.execute(
                "SELECT * FROM alerts WHERE watch_id = ? ORDER BY id", (watch_id,)
            )
        ]

    @staticmethod
    def _currency_of(db: sqlite3.Connection, watch_id: str) -> Optional[str]:
        """The watch's currency: the one its first price was in."""
        row = db.execute(
            "SELECT currency FROM checks WHERE watch_id = ? AND status = ? ORDER BY id LIMIT 1",
            (watch_id, PRICED),
        ).fetchone()
        return row["currency"] if row else None

    def currency_of(self, watch_id: str) -> Optional[str]:
        return self._currency_of(self.db, watch_id)

    def record(self, watch: Watch, outcome: Outcome) -> Recorded:
        """Record one check of `watch` and, if its price is worth it, its
        announcement, in one transaction."""
        with self._write() as db:
            if not db.execute("SELECT 1 FROM watches WHERE id = ?", (watch.id,)).fetchone():
                raise WatchGone("the watch {} was removed while it was checked".format(watch.id))
            currency = self._currency_of(db, watch.id)
            status = outcome.status
            if status == PRICED and currency is not None and outcome.currency != currency:
                status = OTHER_CURRENCY
            lowest = announced = None
            if currency is not None:
                prices = [
                    decimal.Decimal(row["price"])
                    for row in db.execute(
                        "SELECT price FROM checks WHERE watch_id = ? AND status = ?",
                        (watch.id, PRICED),
                    )
                ]
                lowest = min(prices) if prices else None
                shown = [
                    decimal.Decimal(row["price"])
                    for row in db.execute(
                        "SELECT price FROM alerts WHERE watch_id = ? AND currency = ?",
                        (watch.id, currency),
                    )
                ]
                announced = min(shown) if shown else None
            checked_at = now_text()
            cursor = db.execute(
                "INSERT INTO checks (watch_id, checked_at, status, price, currency, detail, "
                "itinerary) VALUES (?, ?, ?, ?, ?, ?, ?)",
                (
                    watch.id,
                    checked_at,
                    status,
                    str(outcome.price) if outcome.price is not None else None,
                    outcome.currency,
                    outcome.detail,
                    json.dumps(outcome.itinerary, sort_keys=True) if outcome.itinerary else None,
                ),
            )
            check_id = cursor.lastrowid
            alert = None
            if status == PRICED and outcome.price is not None and outcome.currency is not None:
                reasons = rules.judge(
                    outcome.price, lowest, announced, watch.below, watch.drop_percent
                )
                if reasons:
                    cursor = db.execute(
                        "INSERT INTO alerts (watch_id, check_id, reasons, old_lowest, price, "
                        "currency, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        (
                            watch.id,
                            check_id,
                            ",".join(reasons),
                            str(lowest) if lowest is not None else None,
                            str(outcome.price),
                            outcome.currency,
                            checked_at,
                        ),
                    )
                    alert = _alert(
                        db.execute(
                            "SELECT * FROM alerts WHERE id = ?", (cursor.lastrowid,)
                        ).fetchall()[0]
                    )
            check = _check(db.execute("SELECT * FROM checks WHERE id = ?", (check_id,)).fetchone())
        return Recorded(check, alert, lowest, currency or outcome.currency)

    # -- announcements -----------------------------------------------------

    def undelivered(self, watch_id: str) -> List[Alert]:
        return [
            _alert(row)
            for row in self.db.execute(
                "SELECT * FROM alerts WHERE watch_id = ? AND delivered_at IS NULL ORDER BY id",
                (watch_id,),
            )
        ]

    def delivered(self, alert_ids: Sequence[int], failures: Dict[int, str]) -> None:
        """Mark the alerts' webhook deliveries: done, or failed with their error."""
        with self._write() as db:
            for alert_id in alert_ids:
                error = failures.get(alert_id)
                db.execute(
                    "UPDATE alerts SET attempts = attempts + 1, last_error = ?, "
                    "delivered_at = CASE WHEN ? IS NULL THEN ? ELSE NULL END WHERE id = ?",
                    (error, error, now_text(), alert_id),
                )

    def check_row(self, check_id: int) -> CheckRow:
        return _check(self.db.execute("SELECT * FROM checks WHERE id = ?", (check_id,)).fetchone())
