import json
import logging
import os

import pytest

from skarvel import __version__, utils
from skarvel.common.errors import InputError

pytestmark = pytest.mark.usefixtures("skarvel_home")


@pytest.mark.parametrize(
    "value, expected", [("eur", "EUR"), ("Nok", "NOK"), ("USD", "USD"), (None, "EUR")]
)
def test_currency_codes_any_case(value, expected):
    assert utils.currency_validator(value=value) == expected


@pytest.mark.parametrize("value", ["XYZ", "EURO", "", "E1R", 978])
def test_unknown_currency_is_named(value):
    with pytest.raises(InputError) as error:
        utils.currency_validator(value=value)
    assert repr(value) in str(error.value)


def test_default_currency_comes_from_config(skarvel_home):
    os.makedirs(skarvel_home)
    with open(os.path.join(skarvel_home, "config.json"), "w") as stream:
        json.dump({"currency": "gbp"}, stream)
    assert utils.currency_validator(value=None) == "GBP"


def test_debug_manager_switches_records_on_and_off(capsys):
    try:
        utils.debug_manager(enabled=True)
        logging.debug("Status code: 200")
        utils.debug_manager(enabled=False)
        logging.debug("hidden record")
    finally:
        utils.debug_manager(enabled=False)
    err = capsys.readouterr().err
    assert "Status code: 200" in err
    assert "hidden record" not in err


def test_debug_manager_does_not_stack_handlers(capsys):
    try:
        utils.debug_manager(enabled=True)
        utils.debug_manager(enabled=True)
        logging.debug("once")
    finally:
        utils.debug_manager(enabled=False)
    assert capsys.readouterr().err.count("once") == 1


def test_banner_and_version(capsys):
    utils.initial_message()
    utils.show_info()
    banner, version = capsys.readouterr().out.splitlines()
    assert "skarvel" in banner
    assert version.startswith("skarvel " + __version__ + " (Python ")


@pytest.mark.parametrize(
    "text, limit, expected",
    [
        ("plain", None, "plain"),
        ("two\nlines\r\n and\ttabs", None, "two lines and tabs"),
        ("\x1b[31mred\x1b[0m", None, "[31mred [0m"),
        ("left\u202eright\u200b!", None, "left right !"),
        ("abcdefghij", 8, "abcde..."),
        ("abc", 3, "abc"),
    ],
)
def test_one_line(text, limit, expected):
    assert utils.one_line(text, limit) == expected
