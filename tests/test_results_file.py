"""The saved results file (--save): written whole or not at all, the
previous file kept when writing fails."""

import errno
import json
import os

import pytest
from support.builders import sample_answer

from skarvel import operations
from skarvel.common.errors import StorageError

pytestmark = pytest.mark.usefixtures("skarvel_home")


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name != "search_results.json")


def test_write_file_replaces_whole_file(tmp_path):
    target = tmp_path / "work" / "search_results.json"
    target.write_text("old")
    answer = sample_answer({"fly_to": "ZRH"})
    operations.write_file(data_stream=answer, file_name="search_results.json")
    assert json.loads(target.read_text(encoding="utf-8")) == answer
    assert "Zürich" in target.read_text(encoding="utf-8")
    assert leftovers(str(target.parent)) == []


def disk_full(fd):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


@pytest.mark.parametrize(
    "data, patch, message",
    [
        ({"data": [object()]}, None, "not JSON"),
        ({"data": []}, disk_full, "No space left on device"),
    ],
)
def test_failed_write_keeps_previous_file(tmp_path, monkeypatch, data, patch, message):
    target = tmp_path / "work" / "search_results.json"
    target.write_text("previous")
    if patch:
        monkeypatch.setattr(os, "fsync", patch)
    with pytest.raises(StorageError, match=message):
        operations.write_file(data_stream=data, file_name="search_results.json")
    assert target.read_text() == "previous"
    assert leftovers(str(target.parent)) == []


def test_write_into_removed_current_folder_is_a_storage_error(tmp_path):
    os.rmdir(str(tmp_path / "work"))
    with pytest.raises(
        StorageError, match="cannot write search_results.json.*No such file or directory"
    ):
        operations.write_file(data_stream={"data": []}, file_name="search_results.json")
