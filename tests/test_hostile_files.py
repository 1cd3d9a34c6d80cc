"""Whatever stands where skarvel reads a file: a link to a device that never
ends, a FIFO nobody writes into, a huge sparse file, a folder. The command
runs in a process of its own under a memory limit and a time limit, and
must end in one line naming the file (exit 2) or, for a cache, search as
usual and make the cache again."""

import json
import os
import subprocess
import sys

import pytest
from support.commands import ONE_WAY, assert_one_error_line

from skarvel.common import reading
from skarvel.reference import cache, datasets

pytestmark = [
    pytest.mark.usefixtures("skarvel_home"),
    pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs and /dev/zero"),
]

MEMORY_LIMIT = 1024 * 1024 * 1024
# A run takes about half a second; a hang or a read of 1 GB takes far longer.
TIME_LIMIT = 30
GIGABYTE = 1024 * 1024 * 1024


def link_to_zero(path):
    os.symlink("/dev/zero", path)


def fifo(path):
    os.mkfifo(path)


def sparse_gigabyte(path):
    with open(path, "wb") as stream:
        stream.truncate(GIGABYTE)


def folder(path):
    os.mkdir(path)


KINDS = {
    "link to /dev/zero": (link_to_zero, "is a device, not a file"),
    "FIFO": (fifo, "is a FIFO (named pipe), not a file"),
    "1 GB sparse file": (sparse_gigabyte, "is larger than "),
    "folder": (folder, "is a folder, not a file"),
}


def limited():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


# AddressSanitizer reserves terabytes of address space for its shadow, so an
# address-space limit stops it from starting; it bounds the resident size
# itself instead, aborting the command past the limit.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def command(args, env):
    """The command run as a user runs it, bounded in memory and time."""
    bounds = {"preexec_fn": limited}
    if UNDER_ASAN:
        options = env.get("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", ""))
        limit = "hard_rss_limit_mb={}".format(2 * MEMORY_LIMIT // 2**20)
        env = dict(env, ASAN_OPTIONS=":".join(filter(None, [options, limit])))
        bounds = {}
    return subprocess.run(
        [sys.executable, "-m", "skarvel"] + args,
        env=env,
        cwd=os.getcwd(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=TIME_LIMIT,
        **bounds,
    )


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


@pytest.fixture
def config_dir(skarvel_home):
    os.makedirs(skarvel_home)
    return skarvel_home


def test_config_file(kind, config_dir, flight_service, skarvel_env):
    make, reason = kind
    path = os.path.join(config_dir, "config.json")
    make(path)
    result = command(ONE_WAY + ["--api-url", flight_service.url], skarvel_env)
    assert result.returncode == 2, result.stderr
    assert_one_error_line(
        result.stderr, "cannot read the config file {}: it {}".format(path, reason)
    )
    assert "fix or remove it" in result.stderr
    assert flight_service.requests == []


def test_stored_answers(kind, config_dir, flight_service, skarvel_env):
    make, reason = kind
    path = os.path.join(config_dir, "previous_search.json")
    make(path)
    result = command(["--previous", "--api-url", flight_service.url], skarvel_env)
    assert result.returncode == 2, result.stderr
    assert_one_error_line(
        result.stderr, "cannot read the previous search in {}: it {}".format(path, reason)
    )
    assert "; run without --previous and give the trip" in result.stderr
    assert flight_service.requests == []


def test_saved_answer_for_show(kind, skarvel_env):
    make, reason = kind
    make("trip.json")
    result = command(["show", "trip.json"], skarvel_env)
    assert result.returncode == 2, result.stderr
    assert_one_error_line(result.stderr, "trip.json {}".format(reason))
    assert result.stdout == ""


@pytest.mark.parametrize("dataset", ["airports", "currencies"])
def test_cache_is_made_again(kind, dataset, tmp_path, flight_service, skarvel_env):
    make, _ = kind
    caches = tmp_path / "cache" / "skarvel"
    caches.mkdir(parents=True)
    source = cache.source_files(*datasets.SOURCES[dataset])
    path = str(caches / cache.file_name(dataset, source))
    make(path)
    env = dict(skarvel_env, XDG_CACHE_HOME=str(tmp_path / "cache"))
    result = command(ONE_WAY + ["--api-url", flight_service.url], env)
    assert result.returncode == 0, result.stderr
    assert "| OSL -> ZRH -> FCO |" in result.stdout
    assert len(flight_service.requests) == 1
    if make is folder:
        return  # nothing can be written in its place; the package's data was read instead
    assert not os.path.islink(path) and os.path.isfile(path)
    with open(path, "rb") as stream:
        header = json.loads(stream.readline())
    assert header["dataset"] == dataset and header["format"] == "skarvel-cache 1"
    assert os.path.getsize(path) < reading.CACHE_BYTES


def test_users_file(kind, tmp_path, skarvel_env):
    make, reason = kind
    path = str(tmp_path / "users.json")
    make(path)
    result = command(["serve", "list-users", "--users", path], skarvel_env)
    assert result.returncode == 2, result.stderr
    assert_one_error_line(result.stderr, "the users file {} {}".format(path, reason))


WATCH_DATABASE_KINDS = {
    "link to /dev/zero": (link_to_zero, "is a link; give a plain file"),
    "FIFO": (fifo, "is a FIFO (named pipe), not a file"),
    "folder": (folder, "cannot create the watch database"),
}


@pytest.mark.parametrize("name", sorted(WATCH_DATABASE_KINDS))
def test_watch_database(name, tmp_path, skarvel_env):
    make, reason = WATCH_DATABASE_KINDS[name]
    data = tmp_path / "data" / "skarvel"
    data.mkdir(parents=True)
    path = str(data / "watches.db")
    make(path)
    result = command(["watch", "list"], dict(skarvel_env, XDG_DATA_HOME=str(tmp_path / "data")))
    assert result.returncode == 3, result.stderr
    assert_one_error_line(result.stderr, reason)
    assert path in result.stderr
    if name == "link to /dev/zero":
        assert os.path.islink(path)  # followed to nothing, changed nothing


# ---------------------------------------------------------------------------
# The reader itself, where the command cannot show the difference


@pytest.mark.parametrize("size, refused", [(0, False), (100, False), (101, True)])
def test_cap_is_inclusive(tmp_path, size, refused):
    path = tmp_path / "file"
    path.write_bytes(b"x" * size)
    if refused:
        with pytest.raises(reading.NotReadable, match="is larger than"):
            reading.read_capped(str(path), 100)
    else:
        assert reading.read_capped(str(path), 100) == b"x" * size


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc")
def test_a_file_longer_than_its_size_says_is_cut_at_the_cap():
    # Files of /proc are regular files of size 0 whatever they hold.
    assert os.stat("/proc/self/maps").st_size == 0
    with pytest.raises(reading.NotReadable, match="is larger than"):
        reading.read_capped("/proc/self/maps", 10)


def test_a_fifo_with_a_writer_is_refused_too(tmp_path):
    path = str(tmp_path / "pipe")
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)  # a writer that never closes
    try:
        with pytest.raises(reading.NotReadable, match="FIFO"):
            reading.read_capped(path, 100)
    finally:
        os.close(writer)
