"""Keeps bench/bulk_repeats_bench.py, bench/add_commits_bench.py,
bench/owner_lookup_bench.py and bench/folder_files_bench.py runnable:
every measurement at a tiny size, once. It checks what the scripts print and
that their scratch files go, never a time."""

import importlib.util
import pathlib
import re

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"


def load(name):
    spec = importlib.util.spec_from_file_location(name, BENCH / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name, call, lines", [
    ("bulk_repeats_bench", lambda bench: bench.run(series=12, distinct=3, reps=2),
     [r"bulk add of 12 one-year series holding 3 distinct arrays",
      r"kestrelbay +[\d.]+ s +cpu +[\d.]+ s +close +[\d.]+ ms +minor faults +\d+ +resident after +\d+ MiB",
      r"h5py packed +[\d.]+ s +cpu +[\d.]+ s +minor faults",
      r"kestrelbay over h5py packed: [\d.]+ \(cpu [\d.]+\)"]),
    ("add_commits_bench", lambda bench: bench.run(n=5, reps=1),
     [r"5 one-year hourly series into a new store, median of 1",
      r"one commit per add +[\d.]+ s +[\d.]+ ms per series +1\.0x",
      r"one transaction +[\d.]+ s +[\d.]+ ms per series +[\d.]+x",
      r"one bulk add +[\d.]+ s +[\d.]+ ms per series +[\d.]+x"]),
    ("owner_lookup_bench", lambda bench: bench.run(sizes=(20, 60), calls=3, reps=1),
     [r"one owner's row by list_metadata, median over 2 and 3 owners, best of 1",
      r"owner_id +[\d.]+ ms +[\d.]+ ms +[\d.]+x",
      r"owner_id, owner_type +[\d.]+ ms +[\d.]+ ms +[\d.]+x",
      r"owner_id, name +[\d.]+ ms +[\d.]+ ms +[\d.]+x",
      r"owner_id, features +[\d.]+ ms +[\d.]+ ms +[\d.]+x"]),
    ("folder_files_bench", lambda bench: bench.run(files=30, reps=1),
     [r"a store alone in its folder and beside 30 other files, median of 1",
      r"open_without_catalog \(refused\) +[\d.]+ ms +[\d.]+ ms +[\d.]+x",
      r"read-write open \+ close +[\d.]+ ms +[\d.]+ ms +[\d.]+x",
      r"create\(overwrite=True\) \+ close +[\d.]+ ms +[\d.]+ ms +[\d.]+x"]),
])
def test_every_measurement_runs(capsys, tmp_path, monkeypatch, name, call, lines):
    monkeypatch.setenv("KESTRELBAY_BENCH_DIR", str(tmp_path))
    call(load(name))
    printed = capsys.readouterr().out
    for line in lines:
        assert re.search(line, printed), line
    assert list(tmp_path.iterdir()) == []
