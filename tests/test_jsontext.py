"""An object's JSON written around a list encoded already."""

import json

import pytest

from skarvel.common.jsontext import with_encoded_list


@pytest.mark.parametrize(
    "before, items, after",
    [
        ({"id": "a", "price": 1}, [{"from": "OSL"}, {"to": "Zürich"}], {"conditions": None}),
        ({}, [1, 2], {"emissions_kg": 3}),
        ({"id": "a"}, [], {}),
        ({}, [], {}),
    ],
)
def test_the_same_bytes_as_the_whole_object_encoded(before, items, after):
    encode = json.JSONEncoder(ensure_ascii=False).encode
    written = with_encoded_list(encode, before, "legs", [encode(item) for item in items], after)
    assert written == encode(dict(before, legs=items, **after))
