"""Service faults, bad answers, failed and interrupted saves, unusable stored
answers, and what the command must never show or write."""

import errno
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time
import tracemalloc

import pytest
from support.builders import ROUND_QUERY, sample_answer
from support.commands import (
    ONE_WAY,
    ROUND_TRIP,
    assert_one_error_line,
    future,
    run,
    skarvel_process,
    without_utc_note,
)
from support.fake_service import broken, json_reply
from support.sockets import send_and_read
from support.terminal import Terminal

from skarvel import operations
from skarvel.cli import command as cli
from skarvel.common.errors import StorageError
from skarvel.service import server as service
from skarvel.trip import info
from skarvel.trip import stored as store

pytestmark = pytest.mark.usefixtures("skarvel_home")


def cut_chunked(handler):
    """A chunked answer whose first chunk breaks off."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    handler.wfile.write(b"400\r\n" + b'{"data": [{"fly_duration": ')
    handler.wfile.flush()
    handler.connection.shutdown(socket.SHUT_RDWR)


NOISY_ERROR = "slow\ndown \x1b[31mnow\x1b[0m\u202e " + "x" * 1000


# ---------------------------------------------------------------------------
# The service fails or answers something unusable: exit 1, one line, no file


@pytest.mark.parametrize(
    "reply, fragments",
    [
        (
            json_reply(
                {"error": "fly_to 'QQQ' is not a known airport code.", "parameter": "fly_to"}, 400
            ),
            "answered 400 Bad Request: fly_to 'QQQ' is not a known airport code; check --to",
        ),
        (
            json_reply({"error": "sort 'x' is not one of price, duration."}, 400),
            "answered 400 Bad Request: sort 'x' is not one of price, duration; check the trip's answers and options",
        ),
        (
            (404, b"", "text/plain"),
            "answered 404 Not Found; check the path of the service URL (--api-url)",
        ),
        (
            (500, b"<html><h1>oops</h1></html>", "text/html"),
            "answered 500 Internal Server Error; try again later",
        ),
        (json_reply({"error": {"code": 7}}, 502), "answered 502 Bad Gateway; try again later"),
        (
            json_reply({"error": NOISY_ERROR}, 429),
            "answered 429 Too Many Requests: slow down [31mnow [0m xxx",
        ),
        ((200, b"", "application/json"), "answered something that is not JSON (application/json)"),
        ((200, b'{"data": [', "application/json"), "answered something that is not JSON"),
        (
            (200, b"[" * 100000 + b"]" * 100000, "application/json"),
            "answered JSON nested too deeply to read",
        ),
        (json_reply([1, 2]), "without a 'data' list"),
        (json_reply({"data": None}), "without a 'data' list"),
        (json_reply({"data": "none today"}), "without a 'data' list"),
        (
            broken(lambda d: d["data"][1].pop("conversion")),
            ("itinerary 2 of the answer", "lacks the key 'conversion'"),
        ),
        (
            broken(lambda d: d["data"][0].pop("return_duration")),
            ("itinerary 1 of the answer", "lacks the key 'return_duration'"),
        ),
        (
            broken(lambda d: d["data"][1]["route"][2].pop("airline")),
            ("itinerary 2 of the answer", "segment 3 of 'route' without the key 'airline'"),
        ),
        (
            (
                200,
                b'{"data": [{"fly_duration": "1h", "routes": [["OSL", "FCO"], ["FCO", "OSL"]], "dTime": 1e400, '
                b'"aTime": 0, "conversion": {}, "route": [], "return_duration": ""}]}',
                "application/json",
            ),
            (
                "itinerary 1 of the answer",
                "has a 'dTime' of inf that is not a time from 1970 to 9999",
            ),
        ),
        (
            broken(lambda d: d["data"][0]["route"][1].update(aTime=10**20)),
            (
                "itinerary 1 of the answer",
                "segment 2 of 'route' with a 'aTime' of 100000000000000000000 that is not a time",
            ),
        ),
        (
            broken(lambda d: d["data"][1].update(aTime=-1)),
            ("itinerary 2 of the answer", "a 'aTime' of -1 that is not a time"),
        ),
        (cut_chunked, "the answer of the flight-search service at http://127.0.0.1:"),
    ],
)
def test_unusable_answer_ends_in_one_line_and_writes_nothing(flight_service, reply, fragments):
    flight_service.reply = reply
    result = run(ROUND_TRIP + ["--save"], flight_service)
    assert result.exit_code == 1
    for fragment in fragments if isinstance(fragments, tuple) else (fragments,):
        assert_one_error_line(result.stderr, fragment)
    assert "the flight-search service at {}".format(flight_service.url) in result.stderr
    assert "\x1b" not in result.stderr and "\u202e" not in result.stderr
    assert len(result.stderr) < 500, result.stderr
    assert "Cleared for takeoff" not in result.stdout
    assert os.listdir(".") == []


def too_many(error=None, retry_after=None):
    """A 429 answer, with the service's sentence and Retry-After where given."""

    def reply(handler):
        body = json.dumps({"error": error}).encode("utf-8") if error else b""
        handler.send_response(429)
        handler.send_header("Content-Type", "application/json")
        if retry_after is not None:
            handler.send_header("Retry-After", retry_after)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    return reply


@pytest.mark.parametrize(
    "reply, ending",
    [
        (
            too_many("Too many searches: at most 2 a minute; try again in 50 seconds.", "50"),
            "Too many searches: at most 2 a minute; try again in 50 seconds",
        ),
        (too_many(retry_after="30"), "429 Too Many Requests; try again in 30 seconds"),
        (too_many("Slow down.", "1"), "429 Too Many Requests: Slow down; try again in 1 second"),
        (too_many(retry_after="Wed, 21 Oct 2037 07:28:00 GMT"), "; wait a minute and try again"),
        (too_many(retry_after="\u00b2"), "; wait a minute and try again"),
        (too_many(), "; wait a minute and try again"),
    ],
)
def test_too_many_searches_say_once_when_to_try_again(flight_service, reply, ending):
    flight_service.reply = reply
    result = run(ONE_WAY, flight_service)
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, ending)
    line = [line for line in result.stderr.splitlines() if line.startswith("Error:")][0]
    assert line.endswith(ending) and line.lower().count("try again") == 1


@pytest.fixture
def full_backlog_url():
    """A loopback URL whose listening socket has a full accept queue: the
    kernel drops further connection attempts, so connecting times out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    waiting = []
    for _ in range(4):
        client = socket.socket()
        client.setblocking(False)
        client.connect_ex(("127.0.0.1", port))
        waiting.append(client)
    time.sleep(0.2)
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        probe.connect(("127.0.0.1", port))
        pytest.skip(
            "this kernel accepts connections beyond a full backlog; no connect time-out on loopback"
        )
    except socket.timeout:
        pass
    finally:
        probe.close()
    yield "http://127.0.0.1:{}/search".format(port)
    for client in waiting:
        client.close()
    listener.close()


def test_connect_time_out(full_backlog_url):
    started = time.monotonic()
    result = run(ONE_WAY + ["--save", "--timeout", "1", "--api-url", full_backlog_url])
    assert result.exit_code == 1
    assert_one_error_line(
        result.stderr,
        "could not connect to the flight-search service at {} within 1 seconds; "
        "try again later or raise --timeout".format(full_backlog_url),
    )
    assert time.monotonic() - started < 15
    assert os.listdir(".") == []


@pytest.mark.parametrize("value", ["0", "-3", "nan", "inf", "soon"])
def test_timeout_must_be_a_finite_number_of_seconds(value):
    result = run(ONE_WAY + ["--timeout", value])
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, "Invalid value for '--timeout'")


@pytest.mark.parametrize(
    "url, shown",
    [
        ("http://[::1/search", "'http://[::1/search'"),
        ("http://127.0.0.1:99999/search", "'http://127.0.0.1:99999/search'"),
        ("http://127.0.0.1:port/search", "'http://127.0.0.1:port/search'"),
        ("http://:8080/search", "'http://:8080/search'"),
        (
            "ftp://user:secret@127.0.0.1/search?token=t0ps3cret",
            "'ftp://***@127.0.0.1/search?token=***'",
        ),
    ],
)
def test_unusable_service_url_is_bad_input(url, shown):
    result = run(ONE_WAY + ["--api-url", url])
    assert result.exit_code == 2
    assert_one_error_line(
        result.stderr, "the service URL {} is not an http:// or https:// URL".format(shown)
    )


def test_very_large_answer_prints_with_memory_in_proportion(flight_service, monkeypatch, tmp_path):
    template = sample_answer({"flight_type": "oneway", "fly_from": "OSL", "fly_to": "FCO"})
    itineraries = []
    for number in range(5000):
        itinerary = json.loads(json.dumps(template["data"][number % 2]))
        itinerary["id"] = "it{}".format(number)
        itineraries.append(itinerary)
    body = json.dumps(dict(template, data=itineraries)).encode("utf-8")
    flight_service.reply = (200, body, "application/json")
    output_path = tmp_path / "output.txt"
    with open(str(output_path), "w", encoding="utf-8") as output:
        monkeypatch.setattr(sys, "stdout", output)
        tracemalloc.start()
        try:
            code = cli.main.main(ONE_WAY + ["--api-url", flight_service.url], standalone_mode=False)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    assert code == 0
    printed = output_path.read_text(encoding="utf-8")
    assert printed.count("~" * 80) == 5000
    assert printed.count("| OSL -> ZRH -> FCO |") == 5000
    # About 8 times the body here (its bytes, its text, the decoded answer);
    # the bound leaves room for other versions, not for a copy per itinerary.
    assert peak < 25 * len(body), (peak, len(body))


# ---------------------------------------------------------------------------
# Saving fails: exit 3, one line, the previous file and the stored answers intact


def temp_path_in_cwd(path):
    return os.path.dirname(os.path.abspath(path)) == os.getcwd()


def fd_in_cwd(fd):
    return os.path.dirname(os.readlink("/proc/self/fd/{}".format(fd))) == os.getcwd()


def refuse_create(monkeypatch):
    real_open = os.open

    def guarded_open(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and temp_path_in_cwd(path):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", guarded_open)


def refuse_rename(monkeypatch):
    real_replace = os.replace

    def guarded_replace(source, target, *args, **kwargs):
        if temp_path_in_cwd(target):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), target)
        return real_replace(source, target, *args, **kwargs)

    monkeypatch.setattr(os, "replace", guarded_replace)


def fill_disk_midway(monkeypatch):
    # The first write really puts half of it on disk; then the disk is full.
    real_write = os.write
    calls = []

    def filling_write(fd, data):
        if not fd_in_cwd(fd):
            return real_write(fd, data)
        calls.append(fd)
        if len(calls) == 1:
            return real_write(fd, data[: len(data) // 2])
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "write", filling_write)


@pytest.fixture
def stored_trip(skarvel_home):
    """Stored answers of an earlier search; returns their file's content."""
    trip = info.trip_from_answers(
        {
            "fly_from": "OSL",
            "fly_to": "ARN",
            "depart": future(40),
            "return": None,
            "one_way": True,
            "adults": 1,
        }
    )
    store.save_previous(trip)
    with open(store.store_path(), "rb") as stream:
        return stream.read()


def assert_store_unchanged(content):
    with open(store.store_path(), "rb") as stream:
        assert stream.read() == content


@pytest.mark.parametrize(
    "break_it, reason",
    [
        (refuse_create, "Permission denied"),
        (refuse_rename, "Permission denied"),
        (fill_disk_midway, "No space left on device"),
    ],
)
def test_failed_save_keeps_the_previous_file(
    flight_service, monkeypatch, stored_trip, break_it, reason
):
    with open("search_results.json", "w") as stream:
        stream.write("previous answer")
    break_it(monkeypatch)
    result = run(ROUND_TRIP + ["--save"], flight_service)
    assert result.exit_code == 3
    assert_one_error_line(
        result.stderr,
        "cannot write search_results.json in {}: {}; the previous file, "
        "if any, is unchanged".format(os.getcwd(), reason),
    )
    assert os.listdir(".") == ["search_results.json"]
    assert open("search_results.json").read() == "previous answer"
    assert_store_unchanged(stored_trip)


def test_save_into_an_immutable_folder(flight_service, stored_trip):
    with open("search_results.json", "w") as stream:
        stream.write("previous answer")
    if subprocess.call(["chattr", "+i", "."], stderr=subprocess.DEVNULL) != 0:
        pytest.skip("chattr +i is not available here")
    try:
        result = run(ONE_WAY + ["--save"], flight_service)
    finally:
        subprocess.check_call(["chattr", "-i", "."])
    assert result.exit_code == 3
    assert_one_error_line(
        result.stderr,
        "cannot write search_results.json in {}: Operation not permitted".format(os.getcwd()),
    )
    assert os.listdir(".") == ["search_results.json"]
    assert open("search_results.json").read() == "previous answer"
    assert_store_unchanged(stored_trip)


def test_file_size_limit_hit_mid_write(flight_service, skarvel_env):
    # A real write that fails halfway: the answer is larger than the largest
    # file this process may write.
    import resource

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

    with open("search_results.json", "w") as stream:
        stream.write("previous answer")
    process = skarvel_process(
        ROUND_TRIP + ["--save", "--api-url", flight_service.url],
        skarvel_env,
        preexec_fn=limit_file_size,
    )
    out, err = process.communicate(timeout=60)
    assert process.returncode == 3, err
    assert_one_error_line(
        err, "cannot write search_results.json in {}: File too large".format(os.getcwd())
    )
    assert os.listdir(".") == ["search_results.json"]
    assert open("search_results.json").read() == "previous answer"


def test_failed_store_of_the_answers_is_a_warning(flight_service, monkeypatch, stored_trip):
    refuse = []
    real_replace = os.replace

    def refuse_store(source, target, *args, **kwargs):
        if os.path.basename(target) == store.STORE_FILE_NAME:
            refuse.append(target)
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), target)
        return real_replace(source, target, *args, **kwargs)

    monkeypatch.setattr(os, "replace", refuse_store)
    result = run(ROUND_TRIP, flight_service)
    assert result.exit_code == 0
    assert refuse
    lines = without_utc_note(result.stderr).strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "Warning: the answers were not stored for --previous: cannot write previous_search.json"
    ), result.stderr
    assert_store_unchanged(stored_trip)
    assert os.listdir(os.path.dirname(store.store_path())) == [store.STORE_FILE_NAME]


# ---------------------------------------------------------------------------
# Stored answers that cannot be reused, and Ctrl-C


@pytest.mark.parametrize(
    "content",
    [
        b'{"format": 1, "trip": {"fly_from": "OSL",',
        b'{"format": 0, "trip": {}}',
        b"[" * 100000,
        b'{"format": 1, "trip": "\xff\xfe"}',
        "directory",
    ],
)
def test_unusable_store_without_terminal_names_the_options(content):
    folder = os.path.dirname(store.store_path())
    os.makedirs(folder)
    if content == "directory":
        os.mkdir(store.store_path())
    else:
        with open(store.store_path(), "wb") as stream:
            stream.write(content)
    result = run(["--previous"])
    assert result.exit_code == 2
    assert_one_error_line(
        result.stderr,
        "; run without --previous and give the trip as --from, --to, --depart "
        "and --return (or --one-way)",
    )


@pytest.mark.parametrize("when", ["first question", "later question"])
def test_ctrl_c_at_a_prompt_exits_130(flight_service, skarvel_env, stored_trip, when):
    terminal = Terminal(["--save", "--api-url", flight_service.url], skarvel_env)
    terminal.read_until("From (airport code) [OSL]:")
    if when == "later question":
        terminal.type("BGO\n")
        terminal.read_until("To (airport code) [ARN]:")
    terminal.type("\x03")
    code, shown = terminal.finish()
    assert code == 130, shown
    assert shown.strip().splitlines()[-1] == "Error: interrupted; nothing was saved"
    assert "Traceback" not in shown
    assert flight_service.queries == []
    assert os.listdir(".") == []
    assert_store_unchanged(stored_trip)


@pytest.mark.parametrize(
    "content, problem",
    [
        (b'{"format": 1, "trip": {"fly_', "is corrupt"),
        (b'{"format": 0, "trip": {}}', "in another format (0)"),
        ("directory", "cannot read the previous search"),
    ],
)
def test_unusable_store_on_a_terminal_asks_again(flight_service, skarvel_env, content, problem):
    os.makedirs(os.path.dirname(store.store_path()))
    if content == "directory":
        os.mkdir(store.store_path())
    else:
        with open(store.store_path(), "wb") as stream:
            stream.write(content)
    terminal = Terminal(["--previous", "-r", "1", "--api-url", flight_service.url], skarvel_env)
    terminal.read_until("From (airport code):")
    terminal.type("OSL\nFCO\n{}\n\n\n{}\n\n\n".format(future(30), future(37)))
    code, shown = terminal.finish()
    assert code == 0, shown
    warnings = [line for line in shown.splitlines() if line.startswith("Warning: ")]
    assert problem in warnings[0] and warnings[0].endswith("; answer the questions again"), shown
    # A folder in the way of the stored answers is not removed, only reported.
    assert len(warnings) == (2 if content == "directory" else 1), shown
    # No defaults come from the unusable answers.
    assert "To (airport code):" in shown and "Adults [1]:" in shown
    assert flight_service.queries[0]["return_from"] == future(37)
    if content != "directory":
        # The answers just given replace the unusable ones.
        assert store.load_previous()["fly_to"] == "FCO"


# ---------------------------------------------------------------------------
# Safety


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        (b"GET /search?fly_from=%00%00%00&fly_to=FCO HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
        (b"GET /search?fly_from=%ff%fe%fd&fly_to=FCO HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
        (b"GET /search?" + b"a" * 70000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n", 414),
        (b"GET /search HTTP/1.1 and more\r\n\r\n", 400),
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
    ],
)
def test_builtin_service_refuses_malformed_requests(request_bytes, status):
    with service.start_embedded() as running:
        port = int(running.url.split(":")[2].split("/")[0])
        answer = send_and_read(port, request_bytes)
    if answer.startswith(b"HTTP/"):
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.split(b" ")[1] == str(status).encode(), answer[:300]
    else:  # no usable version in the request line: the standard library answers HTTP/0.9 style, body only
        body = answer
    assert isinstance(json.loads(body.decode("utf-8"))["error"], str)


@pytest.mark.parametrize("debug", [False, True])
@pytest.mark.parametrize("fault", ["refused", "error status", "none"])
def test_credentials_of_the_service_url_are_never_shown(flight_service, refused_url, debug, fault):
    seen = []

    def answer_and_record(handler):
        seen.append((handler.headers.get("Authorization"), handler.path))
        status = 500 if fault == "error status" else 200
        body = json.dumps(sample_answer(ROUND_QUERY)).encode("utf-8")
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    flight_service.reply = answer_and_record
    url = refused_url if fault == "refused" else flight_service.url
    url = url.replace("http://", "http://traveller:pa55word@") + "?token=t0ps3cret"
    result = run(ROUND_TRIP + ["--api-url", url] + (["--debug"] if debug else []))
    shown = result.stdout + result.stderr
    assert result.exit_code == (0 if fault == "none" else 1), result.stderr
    assert "pa55word" not in shown and "traveller" not in shown and "t0ps3cret" not in shown
    assert "cGE1NXdvcmQ" not in shown and "dHJhdmVsbGVy" not in shown  # nor in base64
    if fault != "none":
        last = result.stderr.strip().splitlines()[-1]
        assert (
            last.startswith("Error: ")
            and "the flight-search service at http://***@127.0.0.1:" in last
        ), last
    if debug:
        assert "token=***" in result.stderr
    if fault != "refused":
        # Masked on the terminal only: the service still gets them.
        authorization, path = seen[0]
        assert authorization == "Basic dHJhdmVsbGVyOnBhNTV3b3Jk" and "token=t0ps3cret" in path


def test_no_name_from_the_answer_becomes_a_file(flight_service, tmp_path):
    document = sample_answer(ROUND_QUERY)
    document["search_id"] = "../../escaped.json"
    document["data"][0].update(id="/tmp/owned.json", cityTo="../../x")
    document["data"][1]["route"][0]["cityFrom"] = "..\\..\\y"
    flight_service.reply = json_reply(document)
    before = {str(path) for path in tmp_path.rglob("*")}
    result = run(ROUND_TRIP + ["--save"], flight_service)
    assert result.exit_code == 0, result.stderr
    created = {
        str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*") if str(path) not in before
    }
    assert created == {
        "work/search_results.json",
        "home/.config",
        "home/.config/skarvel",
        "home/.config/skarvel/previous_search.json",
    }
    assert not os.path.exists("/tmp/owned.json")
    with open("search_results.json", encoding="utf-8") as stream:
        assert json.load(stream) == document


@pytest.mark.parametrize(
    "name",
    [
        "../search_results.json",
        "sub/search_results.json",
        "/tmp/search_results.json",
        "",
        ".",
        "..",
        "a\0b",
        None,
    ],
)
def test_write_file_writes_only_a_plain_name_in_the_current_folder(tmp_path, name):
    os.mkdir("sub")
    with pytest.raises(StorageError, match="will not write"):
        operations.write_file(data_stream={"data": []}, file_name=name)
    assert os.listdir(".") == ["sub"] and os.listdir("sub") == []
    assert sorted(os.listdir(str(tmp_path))) == ["home", "work"]


def test_answer_with_lone_surrogates_prints_and_saves(flight_service):
    document = sample_answer(ROUND_QUERY)
    body = json.dumps(document).replace("City of FCO", "Rom\\ud800a").encode("ascii")
    flight_service.reply = (200, body, "application/json")
    result = run(ROUND_TRIP + ["--details", "--save"], flight_service)
    assert result.exit_code == 0, result.stderr
    assert "Rom\ufffda(FCO)" in result.stdout
    with open("search_results.json", encoding="utf-8") as stream:
        assert "Rom\ufffda" in stream.read()


@pytest.mark.parametrize("folder_mode, file_mode", [(0o777, 0o644), (0o770, 0o666), (0o700, 0o600)])
def test_stored_answers_are_private(flight_service, folder_mode, file_mode):
    folder = os.path.dirname(store.store_path())
    os.makedirs(folder)
    os.chmod(folder, folder_mode)
    with open(store.store_path(), "w") as stream:
        stream.write("{}")
    os.chmod(store.store_path(), file_mode)
    assert run(ONE_WAY, flight_service).exit_code == 0
    assert stat.S_IMODE(os.stat(folder).st_mode) & 0o022 == 0
    assert stat.S_IMODE(os.stat(store.store_path()).st_mode) == 0o600
    assert store.load_previous()["fly_to"] == "FCO"


@pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to give a folder away"
)
def test_answers_are_not_stored_in_a_folder_of_another_user(flight_service):
    folder = os.path.dirname(store.store_path())
    os.makedirs(folder)
    os.chown(folder, 65534, -1)
    result = run(ONE_WAY, flight_service)
    assert result.exit_code == 0
    assert without_utc_note(result.stderr).startswith(
        "Warning: the answers were not stored for --previous: will not store the "
        "answers in {}: the folder belongs to another user".format(folder)
    )
    assert os.listdir(folder) == []
