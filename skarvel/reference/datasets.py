"""Reference data a search reads: airports and currencies.

Loaded once per process, on first use, and shared by the command's trip
checks and the built-in service. Both come from their packages
(airportsdata, pycountry) through a compact copy in the user's cache folder
(`skarvel.reference.cache`, one per install of the package), made once from
the installed version of each package and made again when that version
changes or the copy is damaged; reading it
costs a few milliseconds where parsing the package's own files costs a few
hundred.

The airports' compact form is one line of text per airport, decoded into
its record the first time the record is asked for; `Airports.column` gives
one field of every airport, for searches over names and cities.
"""

import collections.abc
import functools
import json
import logging
import re
from typing import Callable, Dict, Iterator, List, Mapping, Optional, Sequence

from . import cache

AIRPORTS = "airports"
CURRENCIES = "currencies"
# The package each dataset comes from, and its data files that identify the
# installed release (for `cache.source_files`).
SOURCES = {
    AIRPORTS: ("airportsdata", "airports.csv"),
    CURRENCIES: ("pycountry", "databases/iso4217.json"),
}
# Between the fields of an airport's line; the encoder keeps it out of texts.
SEPARATOR = "\x1f"
# How a field is written: text as it is, a float as its repr, anything else
# as JSON, where an empty field stands for a key the record lacks.
TEXT, FLOAT, JSON_VALUE = "s", "f", "j"
CODES = re.compile(rb"[A-Z]{3}(?:,[A-Z]{3})*\Z")
# Stands for a key that a record lacks, while encoding.
_ABSENT = object()

log = logging.getLogger(__name__)


class Damaged(ValueError):
    """A compact form that does not read back as the data it was made from."""


def _json_field(text: str):
    return json.loads(text)


_DECODERS: Dict[str, Callable[[str], object]] = {TEXT: str, FLOAT: float, JSON_VALUE: _json_field}


class Airports(collections.abc.Mapping):
    """IATA code -> airport record (a dict with the keys of airportsdata:
    at least name, city, country, lat, lon, tz), in the package's order.

    Made from the compact form by `decode`; each record is decoded on first
    use. A record that does not decode means that the form was damaged
    behind its checksum: the whole index is then made again with `rebuild`.
    """

    def __init__(
        self,
        codes: List[str],
        lines: Optional[List[bytes]],
        keys: List[str],
        kinds: str,
        rebuild: Optional[Callable[[], "Airports"]] = None,
        records: Optional[Dict[str, dict]] = None,
    ) -> None:
        self._codes = codes
        self._index = dict(zip(codes, range(len(codes))))
        self._lines = lines
        self._keys = keys
        self._decoders = [_DECODERS[kind] for kind in kinds]
        self._rebuild = rebuild
        self._records: Dict[str, dict] = records if records is not None else {}
        self._columns: Dict[str, list] = {}

    @classmethod
    def decode(cls, body: bytes, rebuild: Optional[Callable[[], "Airports"]] = None) -> "Airports":
        """The index of a compact form made by `encode_airports`; Damaged if
        its layout is not one."""
        lines = body.split(b"\n")
        try:
            layout = json.loads(lines[0].decode("ascii"))
            keys, kinds = layout["keys"], layout["kinds"]
        except (ValueError, RecursionError, KeyError, TypeError, IndexError):
            raise Damaged("no layout line") from None
        if (
            not isinstance(keys, list)
            or not all(isinstance(key, str) for key in keys)
            or not isinstance(kinds, str)
            or len(kinds) != len(keys)
            or not set(kinds) <= set(_DECODERS)
            or len(lines) < 2
            or not CODES.match(lines[1])
        ):
            raise Damaged("a layout or code list of another form")
        codes = lines[1].decode("ascii").split(",")
        rows = lines[2:]
        airports = cls(codes, rows, keys, kinds, rebuild)
        if len(airports._index) != len(codes) or len(codes) != len(rows):
            raise Damaged("codes and airports do not pair up")
        return airports

    @classmethod
    def from_records(cls, records: Mapping[str, dict]) -> "Airports":
        """An index of records already decoded."""
        return cls(list(records), None, [], "", records=dict(records))

    def __getitem__(self, code: str) -> dict:
        record = self._records.get(code)
        if record is None:
            record = self._decoded(code, self._index[code])
        return record

    def __contains__(self, code: object) -> bool:
        return code in self._index

    def __iter__(self) -> Iterator[str]:
        return iter(self._codes)

    def __len__(self) -> int:
        return len(self._codes)

    def column(self, key: str) -> list:
        """The value of `key` of every airport (None where a record lacks
        it), in the order of iteration; made once."""
        values = self._columns.get(key)
        if values is None:
            values = self._columns[key] = [self[code].get(key) for code in self._codes]
        return values

    def _decoded(self, code: str, position: int) -> dict:
        # Only an index decoded from lines holds records not yet decoded.
        assert self._lines is not None
        try:
            record = self._decode_line(code, self._lines[position])
        except Damaged:
            if self._rebuild is None:
                raise
            log.debug("airport %s does not decode; making the airport index again", code)
            fresh = self._rebuild()
            self.__dict__.update(fresh.__dict__)
            return self[code]
        self._records[code] = record
        return record

    def _decode_line(self, code: str, line: bytes) -> dict:
        try:
            fields = line.decode("utf-8").split(SEPARATOR)
        except UnicodeDecodeError:
            raise Damaged("not UTF-8") from None
        if len(fields) != len(self._keys) + 1 or fields[0] != code:
            raise Damaged("a line of another form")
        record = {}
        try:
            for key, decode, field in zip(self._keys, self._decoders, fields[1:]):
                if decode is _json_field and not field:
                    continue  # a key this record lacks
                record[key] = decode(field)
        except (ValueError, RecursionError):
            raise Damaged("a field of another form") from None
        return record


def encode_airports(records: Mapping[str, dict]) -> bytes:
    """The compact form of `records` (IATA code -> record); TypeError or
    ValueError if a record holds a value that JSON cannot write."""
    codes = ",".join(records)
    if not CODES.match(codes.encode("ascii", "replace")):
        raise ValueError("a code that is not three capital letters")
    values = list(records.values())
    shapes = set(map(tuple, values))
    columns: List[Sequence[object]]
    if len(shapes) == 1:  # as a CSV file gives them: the same keys in the same order
        keys = list(shapes.pop())
        columns = list(zip(*map(dict.values, values))) if keys else []
    else:
        keys = list(dict.fromkeys(key for record in values for key in record))
        columns = [[record.get(key, _ABSENT) for record in values] for key in keys]
    kinds = "".join(map(_kind, columns))
    fields = [
        column if kind == TEXT else list(map(_ENCODERS[kind], column))
        for kind, column in zip(kinds, columns)
    ]
    layout = json.dumps({"keys": keys, "kinds": kinds}, ensure_ascii=True)
    lines = map(SEPARATOR.join, zip(records, *fields))
    # Every text field is UTF-8 (`_kind` saw to it); the rest is ASCII.
    return "\n".join([layout, codes, *lines]).encode("utf-8")


def _kind(values: Sequence) -> str:
    types = set(map(type, values))
    if types == {str}:
        text = "".join(values)
        if SEPARATOR not in text and "\n" not in text and _encodable(text):
            return TEXT
    elif types == {float}:
        return FLOAT
    return JSON_VALUE


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate
        return False
    return True


def _json_text(value) -> str:
    return "" if value is _ABSENT else json.dumps(value, ensure_ascii=True, allow_nan=True)


_ENCODERS: Dict[str, Callable[[object], str]] = {TEXT: str, FLOAT: repr, JSON_VALUE: _json_text}


def _airportsdata_records() -> Dict[str, dict]:
    import airportsdata

    try:
        return airportsdata.load("IATA")
    except (TypeError, ValueError, KeyError):
        # Older releases are keyed by ICAO code only.
        by_icao: Dict[str, dict] = airportsdata.load()
        return {record["iata"]: record for record in by_icao.values() if record.get("iata")}


def _fresh_airports(source: Optional[List[list]]) -> Airports:
    """The airports from airportsdata itself; their compact form is kept
    for the next process."""
    records = _airportsdata_records()
    try:
        body = encode_airports(records)
        fresh = Airports.decode(body)
    except (TypeError, ValueError) as exc:
        log.debug("the airports have no compact form (%s); using them as loaded", exc)
        return Airports.from_records(records)
    if source is not None:
        cache.write(AIRPORTS, source, body)
    return fresh


@functools.lru_cache(maxsize=None)
def airports() -> Airports:
    """IATA code -> airport record of the airportsdata package."""
    source = cache.source_files(*SOURCES[AIRPORTS])
    body = cache.read(AIRPORTS, source) if source is not None else None
    if body is not None:
        try:
            return Airports.decode(body, rebuild=functools.partial(_fresh_airports, source))
        except Damaged as exc:
            log.debug("the cached airports are damaged (%s); making them again", exc)
    return _fresh_airports(source)


def is_airport(code: str) -> bool:
    return code in airports()


def city_of(code: str) -> str:
    """The city an airport serves, or its name where the data has no city."""
    record = airports()[code]
    return record.get("city") or record.get("name") or code


def _fresh_currencies(source: Optional[List[list]]) -> frozenset:
    """The currency codes from pycountry itself; their compact form is kept
    for the next process."""
    import pycountry

    codes = frozenset(currency.alpha_3 for currency in pycountry.currencies)
    body = ",".join(sorted(codes)).encode("ascii", "replace")
    if source is not None and CODES.match(body):
        cache.write(CURRENCIES, source, body)
    return codes


def _decode_currencies(body: bytes) -> frozenset:
    if not CODES.match(body):
        raise Damaged("a code list of another form")
    return frozenset(body.decode("ascii").split(","))


@functools.lru_cache(maxsize=None)
def currencies() -> frozenset:
    """The ISO 4217 codes pycountry knows."""
    source = cache.source_files(*SOURCES[CURRENCIES])
    body = cache.read(CURRENCIES, source) if source is not None else None
    if body is not None:
        try:
            return _decode_currencies(body)
        except Damaged as exc:
            log.debug("the cached currencies are damaged (%s); making them again", exc)
    return _fresh_currencies(source)


def currency_code(text: str) -> Optional[str]:
    """The ISO 4217 code `text` names (any case), or None."""
    code = text.strip().upper()
    if len(code) != 3 or not code.isalpha():
        return None
    return code if code in currencies() else None
