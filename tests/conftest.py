"""The suite's fixtures; what they are built from is in support/."""

import os
import signal
import socket

import click
import pytest
from hypothesis import settings
from support.commands import SKARVEL_VARIABLES
from support.fake_duffel import TOKEN, FakeDuffel
from support.fake_service import FakeService

# A suite started where Ctrl-C is ignored (a job in the background) would
# hand that on to every command it starts; the tests of Ctrl-C need the
# commands to take it as from a keyboard.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Property tests take their example count from a profile: "sanitized" keeps
# the instrumented run short.
settings.register_profile("default", max_examples=200)
settings.register_profile("sanitized", max_examples=30)
settings.load_profile(os.environ.get("SKARVEL_HYPOTHESIS_PROFILE", "default"))


# ---------------------------------------------------------------------------
# Companion and command fixtures: an isolated user folder and a loopback
# flight-search service whose answers each test chooses.


@pytest.fixture(scope="session", autouse=True)
def reference_cache(tmp_path_factory):
    """skarvel's cache folder for the whole run, never the user's: the
    compact reference data is made once and shared by every test and the
    processes they start."""
    folder = tmp_path_factory.mktemp("cache")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", str(folder))
        yield folder


@pytest.fixture
def skarvel_home(tmp_path, monkeypatch):
    """A private HOME and config folder; returns skarvel's config folder."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / ".config"))
    for name in SKARVEL_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return click.get_app_dir("skarvel")


@pytest.fixture
def flight_service():
    with FakeService().serving() as service:
        yield service


@pytest.fixture
def refused_url():
    """A loopback URL on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return "http://127.0.0.1:{}/search".format(port)


@pytest.fixture
def skarvel_env(skarvel_home):
    """Environment for running the command as a subprocess in the isolated home."""
    env = dict(os.environ)
    for name in SKARVEL_VARIABLES:
        env.pop(name, None)
    return env


@pytest.fixture
def watch_data(skarvel_home, tmp_path, monkeypatch):
    """skarvel's data folder (the watch database's) in the test's folder; its path."""
    data = tmp_path / "data"
    monkeypatch.setenv("XDG_DATA_HOME", str(data))
    return data / "skarvel"


@pytest.fixture
def duffel(monkeypatch):
    """The imitation of Duffel, and the command's environment pointing at it."""
    fake = FakeDuffel()
    with fake.serving():
        monkeypatch.setenv("DUFFEL_ACCESS_TOKEN", TOKEN)
        monkeypatch.setenv("SKARVEL_DUFFEL_URL", fake.url)
        yield fake


@pytest.fixture
def duffel_service(duffel):
    """The built-in service answering from the imitation of Duffel; its URL."""
    from skarvel.service import server
    from skarvel.service.duffel.source import DuffelSource

    with server.start_embedded(
        source=DuffelSource(TOKEN, base_url=duffel.url, timeout=20)
    ) as running:
        yield running.url
