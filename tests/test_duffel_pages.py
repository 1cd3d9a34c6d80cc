"""An offers page decoded as it arrives gives what json.loads gives of the
whole text, wherever the text is cut into chunks."""

import json

import pytest

from skarvel.service.duffel import pages


class Items:
    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)


def streamed(data: bytes, size: int):
    stream = pages.OfferStream(Items)
    for start in range(0, len(data), size):
        stream.feed(data[start : start + size])
    found = stream.close()
    if found is not None and isinstance(found.get("data"), pages.Streamed):
        found["data"] = found["data"].reader.items
    return found


def loaded(data: bytes):
    try:
        found = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    return found if isinstance(found, dict) else None


DOCUMENTS = [
    # Pages as Duffel sends them.
    b'{"data": [{"id": "off_1", "slices": []}, {"id": "off_2"}], "meta": {"after": "g3Q", "limit": 2}}',
    b'{"meta":{"after":null},"data":[]}',
    b' \r\n{ "data" : [ 1 , 2.5e3 , -0 , true , null , "x" , [ ] , { } ] } \n',
    b"{}",
    # A name said twice: the last one counts, a list or not.
    b'{"data": [1, 2], "data": [3]}',
    b'{"data": [1, 2], "data": {"not": "a list"}}',
    b'{"data": 12345678901234567890, "meta": -1.5}',
    # Texts: escapes, non-ASCII split anywhere, a surrogate pair.
    '{"data": [{"city": "S\\u00e3o Paulo \\"x\\" \u00e5\u20ac\U0001f600"}], "m": "\\ud83d\\ude00"}'.encode(),
    # What json.loads refuses, or what is not an object.
    b'{"data": [1, 2,]}',
    b'{"data": [1 2]}',
    b'{"data": [1, 2]} extra',
    b'{"data": [1, 2]}{}',
    b'{"data": [1, 2]',
    b'{"data": [{"id": "off_1"',
    b'{"data": [1], }',
    b'{"data" [1]}',
    b"{'data': []}",
    b'["data"]',
    b'"data"',
    b"",
    b"   ",
    b'\xef\xbb\xbf{"data": []}',
    b'{"data": ["\xff"]}',
    b'{"data": ["\xc3"]}',
    b'{"data": ["a\x01b"]}',
    b'{"data": [NaN, Infinity, -Infinity]}',
    b'{"data": [tru]}',
    b'{"data": [1' + b"0" * 5000 + b"]}",
    # A long item, then short ones, the last at the end of the text.
    b'{"data": [{"n": "' + b"x" * 300 + b'"}, 1, 2, {"n": 3}, 4]}',
    b'{"data": [{"n": "' + b"x" * 300 + b'"}, 1, 2, {"n": 3}, 4], "meta": {"after": null}}',
    b'{"data": [' + b"[" * 100000 + b"]" * 100000 + b"]}",
]


@pytest.mark.parametrize("data", DOCUMENTS)
def test_every_cut_gives_what_json_loads_gives(data):
    expected = loaded(data)
    sizes = range(1, len(data) + 1) if len(data) < 200 else (1, 7, 64, 4096, len(data))
    for size in sizes:
        assert streamed(data, size) == expected, size


def test_items_go_to_the_reader_as_they_come_and_are_not_kept():
    seen = []

    class Reader:
        def add(self, item):
            seen.append(item["n"])

    stream = pages.OfferStream(Reader)
    stream.feed(b'{"data": [{"n": 1}, {"n": 2}, {"n"')
    assert seen == [1, 2]
    stream.feed(b': 3}], "meta": {"after": "c"}}')
    found = stream.close()
    assert seen == [1, 2, 3]
    assert isinstance(found["data"], pages.Streamed) and found["meta"] == {"after": "c"}


def test_a_long_value_is_not_scanned_again_for_every_chunk():
    scans = []
    stream = pages.OfferStream(Items)
    scan = stream._scan

    def counted(text, pos):
        scans.append(pos)
        return scan(text, pos)

    stream._scan = counted
    body = b'{"meta": "' + b"x" * 1_000_000 + b'", "data": []}'
    for start in range(0, len(body), 1000):
        stream.feed(body[start : start + 1000])
    found = stream.close()
    assert found["meta"] == "x" * 1_000_000 and found["data"].reader.items == []
    assert len(scans) < 40


def test_items_alike_in_size_are_scanned_once_each():
    failed = []
    stream = pages.OfferStream(Items)
    scan = stream._scan

    def counted(text, pos):
        try:
            return scan(text, pos)
        except ValueError:
            failed.append(pos)
            raise

    stream._scan = counted
    items = [{"id": "off_{}".format(n), "text": "x" * (900 + n % 7 * 20)} for n in range(60)]
    body = json.dumps({"data": items, "meta": {"limit": 60}}).encode()
    for start in range(0, len(body), 1500):
        stream.feed(body[start : start + 1500])
    found = stream.close()
    assert found["data"].reader.items == items and found["meta"] == {"limit": 60}
    # The first item has none before it to go by.
    assert len(failed) <= 1
