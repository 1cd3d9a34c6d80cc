import json
import os
import sys
import zlib

import pytest

from skarvel.reference import cache
from skarvel.reference import datasets as reference

RECORDS = {
    "OSL": {
        "icao": "ENGM",
        "iata": "OSL",
        "name": "Oslo Gardermoen Airport",
        "city": "Oslo",
        "country": "NO",
        "elevation": 681.0,
        "lat": 60.1939,
        "lon": 11.1004,
        "tz": "Europe/Oslo",
    },
    "ZRH": {
        "icao": "LSZH",
        "iata": "ZRH",
        "name": "Zürich Airport",
        "city": "Zürich",
        "country": "CH",
        "elevation": 1416.0,
        "lat": 47.4647,
        "lon": 8.5492,
        "tz": "Europe/Zurich",
    },
    "FCO": {
        "icao": "LIRF",
        "iata": "FCO",
        "name": "Leonardo da Vinci-Fiumicino Airport",
        "city": "Rome",
        "country": "IT",
        "elevation": 13.0,
        "lat": 41.8045,
        "lon": 12.2508,
        "tz": "Europe/Rome",
    },
}

LOADER = """
import json
import os

HERE = os.path.dirname(__file__)


def load(code_type="ICAO"):
    with open(os.path.join(HERE, "..", "loads.log"), "a") as log:
        log.write(code_type + "\\n")
    with open(os.path.join(HERE, "airports.csv"), encoding="utf-8") as stream:
        return json.load(stream)
"""


class FakeAirportsdata:
    """An airportsdata package of our own on sys.path, whose `load` counts its calls."""

    def __init__(self, root):
        self.root = root
        self.folder = root / "airportsdata"
        self.folder.mkdir()
        (self.folder / "__init__.py").write_text(LOADER, encoding="utf-8")
        self.write(RECORDS)

    def write(self, records):
        (self.folder / "airports.csv").write_text(json.dumps(records), encoding="utf-8")

    @property
    def loads(self):
        log = self.root / "loads.log"
        return len(log.read_text().splitlines()) if log.exists() else 0

    def fresh_index(self):
        """The airports as a new process finds them."""
        reference.airports.cache_clear()
        sys.modules.pop("airportsdata", None)
        return reference.airports()


@pytest.fixture
def cache_home(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    return folder / "skarvel"


@pytest.fixture
def fake_airportsdata(tmp_path, monkeypatch, cache_home):
    packages = tmp_path / "packages"
    packages.mkdir()
    monkeypatch.syspath_prepend(str(packages))
    monkeypatch.delitem(sys.modules, "airportsdata", raising=False)
    reference.airports.cache_clear()
    yield FakeAirportsdata(packages)
    reference.airports.cache_clear()
    # The fake, once imported, is not the package later tests find.
    sys.modules.pop("airportsdata", None)


def cache_file(cache_home, dataset):
    """The one cache file of `dataset` in the folder."""
    found = sorted(cache_home.glob(dataset + "-*.cache"))
    assert len(found) == 1, found
    return found[0]


def as_loaded(index):
    return {code: index[code] for code in index}


def test_made_once_then_read_without_the_package(fake_airportsdata, cache_home):
    assert as_loaded(fake_airportsdata.fresh_index()) == RECORDS
    assert fake_airportsdata.loads == 1
    assert cache_file(cache_home, "airports").is_file()
    index = fake_airportsdata.fresh_index()
    assert "airportsdata" not in sys.modules
    assert fake_airportsdata.loads == 1
    assert list(index) == ["OSL", "ZRH", "FCO"] and len(index) == 3
    assert "ZRH" in index and "ZZZ" not in index and index.get("ZZZ") is None
    assert reference.city_of("ZRH") == "Zürich" and reference.is_airport("FCO")
    assert index.column("city") == ["Oslo", "Zürich", "Rome"]
    assert as_loaded(index) == RECORDS


@pytest.mark.parametrize("changed", ["airports.csv", "__init__.py"])
def test_made_again_when_the_package_changes(fake_airportsdata, changed):
    fake_airportsdata.fresh_index()
    renamed = dict(RECORDS, OSL=dict(RECORDS["OSL"], name="Oslo Airport, Gardermoen"))
    fake_airportsdata.write(renamed)
    if changed == "__init__.py":
        fake_airportsdata.write(RECORDS)  # same data, another release of the loader
        with open(str(fake_airportsdata.folder / changed), "a") as module:
            module.write("# another release\n")
    expected = renamed if changed == "airports.csv" else RECORDS
    assert as_loaded(fake_airportsdata.fresh_index()) == expected
    assert fake_airportsdata.loads == 2
    fake_airportsdata.fresh_index()
    assert fake_airportsdata.loads == 2


def forged(content, body_change):
    """The cache file `content` with its body changed and its header made to fit."""
    head, _, body = content.partition(b"\n")
    header = json.loads(head.decode("ascii"))
    body = body_change(body)
    header.update(length=len(body), crc32=zlib.crc32(body))
    return json.dumps(header).encode("ascii") + b"\n" + body


DAMAGE = [
    ("empty", lambda content: b""),
    ("header only", lambda content: content.partition(b"\n")[0]),
    ("cut short", lambda content: content[:-100]),
    ("a byte changed", lambda content: content.replace("Zürich".encode(), "Zürick".encode())),
    ("header not JSON", lambda content: b"{" + content),
    ("another format", lambda content: content.replace(b"skarvel-cache 1", b"skarvel-cache 0")),
    ("no layout line", lambda content: forged(content, lambda body: body.partition(b"\n")[2])),
    ("codes of another form", lambda content: forged(content, lambda body: body.replace(b"OSL,", b"osl,"))),
    ("a code twice", lambda content: forged(content, lambda body: body.replace(b"ZRH,", b"OSL,", 1))),
    ("a line missing", lambda content: forged(content, lambda body: body.rpartition(b"\n")[0])),
]  # fmt: skip


@pytest.mark.parametrize(
    "damage", [change for _, change in DAMAGE], ids=[name for name, _ in DAMAGE]
)
def test_damaged_cache_is_made_again(fake_airportsdata, cache_home, damage):
    fake_airportsdata.fresh_index()
    path = cache_file(cache_home, "airports")
    path.write_bytes(damage(path.read_bytes()))
    assert as_loaded(fake_airportsdata.fresh_index()) == RECORDS
    assert fake_airportsdata.loads == 2
    # ... and written whole again.
    assert as_loaded(fake_airportsdata.fresh_index()) == RECORDS
    assert fake_airportsdata.loads == 2


@pytest.mark.parametrize(
    "line_change",
    [
        lambda line: line + b"\x1fextra field",
        lambda line: line.replace(b"47.4647", b"north"),
        lambda line: line.replace(b"ZRH\x1f", b"OSL\x1f", 1),
        lambda line: line.replace("Zürich".encode(), b"Z\xff"),
    ],
    ids=["extra field", "number of another form", "another code", "not UTF-8"],
)
def test_record_that_does_not_decode_makes_the_index_again(
    fake_airportsdata, cache_home, line_change
):
    fake_airportsdata.fresh_index()
    path = cache_file(cache_home, "airports")

    def change_zurich(body):
        lines = body.split(b"\n")
        lines[3] = line_change(lines[3])
        return b"\n".join(lines)

    path.write_bytes(forged(path.read_bytes(), change_zurich))
    index = fake_airportsdata.fresh_index()
    assert index["OSL"] == RECORDS["OSL"] and fake_airportsdata.loads == 1
    assert index["ZRH"] == RECORDS["ZRH"]
    assert fake_airportsdata.loads == 2
    assert as_loaded(index) == RECORDS


def test_cache_that_cannot_be_written_is_no_error(fake_airportsdata, tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker))
    assert as_loaded(fake_airportsdata.fresh_index()) == RECORDS
    assert as_loaded(fake_airportsdata.fresh_index()) == RECORDS
    assert fake_airportsdata.loads == 2


ODD_RECORDS = [
    {
        "AAA": {"name": "a\x1fb", "city": "two\nlines", "subd": "lone \ud800 surrogate"},
        "BBB": {"name": "plain", "city": "\r", "subd": ""},
    },
    {
        "AAA": {"elevation": 5, "lat": float("inf"), "lon": -0.0},
        "BBB": {"elevation": 5.5, "lat": 1e-300, "lon": 2.5},
    },
    {
        "AAA": {"name": "A", "lid": None, "extra": [1, {"x": "y"}]},
        "BBB": {"name": "B", "tz": ""},
    },
    {"AAA": {"lat": 1.5}, "BBB": {"lat": ""}},
]


@pytest.mark.parametrize("records", ODD_RECORDS)
def test_compact_form_gives_back_every_value(records):
    index = reference.Airports.decode(reference.encode_airports(records))
    assert list(index) == list(records)
    # repr tells 5 from 5.0 and -0.0 from 0.0, and shows the order of the keys.
    assert [repr(index[code]) for code in index] == [repr(records[code]) for code in records]


def test_real_airports_read_back_as_airportsdata_loads_them(cache_home):
    import airportsdata

    try:
        expected = airportsdata.load("IATA")
    except (TypeError, ValueError, KeyError):
        pytest.skip("this airportsdata has no IATA index")
    index = reference.Airports.decode(reference.encode_airports(expected))
    assert list(index) == list(expected)
    assert all(index[code] == expected[code] for code in expected)


def test_currencies_from_their_cache(cache_home, monkeypatch):
    reference.currencies.cache_clear()
    try:
        assert reference.currency_code(" nok ") == "NOK"
        assert cache_file(cache_home, "currencies").is_file()
        reference.currencies.cache_clear()
        for name in [name for name in sys.modules if name.partition(".")[0] == "pycountry"]:
            monkeypatch.delitem(sys.modules, name)
        assert reference.currency_code("eur") == "EUR"
        assert reference.currency_code("xyz") is None and reference.currency_code("EU") is None
        assert "pycountry" not in sys.modules
        path = cache_file(cache_home, "currencies")
        path.write_bytes(forged(path.read_bytes(), lambda body: body.lower()))
        reference.currencies.cache_clear()
        assert reference.currency_code("usd") == "USD"
        assert "pycountry" in sys.modules
    finally:
        reference.currencies.cache_clear()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the XDG folders of Linux")
@pytest.mark.parametrize(
    "xdg_cache_home, expected",
    [
        ("/var/cache/someone", "/var/cache/someone/skarvel"),
        ("relative/folder", "{home}/.cache/skarvel"),
        (None, "{home}/.cache/skarvel"),
    ],
)
def test_cache_folder(monkeypatch, tmp_path, xdg_cache_home, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    if xdg_cache_home is None:
        monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", xdg_cache_home)
    assert cache.cache_dir() == expected.format(home=tmp_path)


def test_source_of_a_package_that_is_not_installed():
    assert cache.source_files("no_such_package_of_skarvel") is None
    assert os.path.basename(cache.source_files("json")[0][0]) == "__init__.py"


def test_installs_sharing_the_folder_keep_their_own(
    fake_airportsdata, tmp_path, monkeypatch, cache_home
):
    other_root = tmp_path / "other-environment"
    other_root.mkdir()
    other = FakeAirportsdata(other_root)
    other_records = dict(RECORDS, OSL=dict(RECORDS["OSL"], name="Oslo Airport, Gardermoen"))
    other.write(other_records)  # another release in another environment

    def index_of(install):
        monkeypatch.syspath_prepend(str(install.root))
        return as_loaded(install.fresh_index())

    def files():
        return {
            path.name: (path.stat().st_ino, path.stat().st_mtime_ns)
            for path in cache_home.iterdir()
        }

    assert index_of(fake_airportsdata) == RECORDS
    assert index_of(other) == other_records
    made = files()
    assert len(made) == 2
    for _ in range(3):
        assert index_of(fake_airportsdata) == RECORDS
        assert index_of(other) == other_records
    assert (fake_airportsdata.loads, other.loads) == (1, 1)
    assert files() == made


DAY = 86400
GONE = "/nowhere/an-environment-removed/airportsdata/__init__.py"


def header_line(source_path, format=cache.FORMAT):
    header = {"format": format, "dataset": "airports", "source": [[source_path, 1, 2]]}
    return json.dumps(header).encode("ascii") + b"\n"


# (name, content, or a callable making the entry at the path; its age in
# days; whether pruning removes it)
PRUNED = [
    ("airports-0123456789abcdef.cache", header_line(GONE), 0, True),
    ("currencies-0123456789abcdef.cache", header_line(GONE, "skarvel-cache 7"), 0, True),
    ("airports.cache", header_line(GONE), 0, True),  # named as before the digest
    ("airports-00000000000000ff.cache", header_line(__file__), 400, False),  # its install is here
    ("airports.cache", header_line(__file__), 400, False),
    ("airports-0123456789abcdef.cache", b"not a header\n", 40, True),
    ("airports-0123456789abcdef.cache", b"not a header\n", 2, False),
    ("airports.cache", b"not a header\n", 400, False),  # not named as only this release does
    ("airports-0123456789abcdef.cache", header_line(GONE, "another-format"), 2, False),
    ("airports-0123456789abcdef.cache", b"[]\n", 40, True),
    ("airports.cache.bak", header_line(GONE), 0, False),
    ("Airports-0123456789abcdef.cache", header_line(GONE), 0, False),
    ("airports-0123.cache", header_line(GONE), 0, False),
    ("notes.txt", header_line(GONE), 400, False),
    ("airports-0123456789abcdef.cache", "link", 400, False),
    ("airports-0123456789abcdef.cache", "folder", 400, False),
]  # fmt: skip


@pytest.mark.parametrize(
    "name, content, days, removed",
    PRUNED,
    ids=["{} {}".format(case[0], index) for index, case in enumerate(PRUNED)],
)
def test_prune(tmp_path, name, content, days, removed):
    folder = tmp_path / "skarvel"
    folder.mkdir()
    path = folder / name
    target = tmp_path / "elsewhere"
    target.write_bytes(header_line(GONE))
    if content == "link":
        path.symlink_to(target)
    elif content == "folder":
        path.mkdir()
    else:
        path.write_bytes(content + b"x" * 100)
    now = os.lstat(str(path)).st_mtime + days * DAY
    cache.prune(str(folder), now=now)
    assert os.path.lexists(str(path)) is not removed
    assert target.exists()


def test_written_cache_prunes_and_read_cache_does_not(fake_airportsdata, cache_home):
    cache_home.mkdir(parents=True)
    stale = cache_home / "airports-0123456789abcdef.cache"
    stale.write_bytes(header_line(GONE))
    fake_airportsdata.fresh_index()
    assert not stale.exists() and cache_file(cache_home, "airports").is_file()
    stale.write_bytes(header_line(GONE))
    fake_airportsdata.fresh_index()  # read, not written
    assert stale.exists() and fake_airportsdata.loads == 1
