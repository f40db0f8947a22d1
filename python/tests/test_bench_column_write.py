"""Keeps bench/column_write_bench.py runnable: every measurement at a tiny
size, once. It checks what the script prints, never a time."""

import importlib.util
import pathlib
import re

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "column_write_bench.py"


def test_every_measurement_runs(capsys, tmp_path, monkeypatch):
    spec = importlib.util.spec_from_file_location("bench_column_write", SCRIPT)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    monkeypatch.setenv("KESTRELBAY_BENCH_DIR", str(tmp_path))
    bench.run(steps=(60, 130), slots=12, removal_of=(40, 4), adds=3, repeats=1, fills=(1, 3))
    printed = capsys.readouterr().out
    for what in ("into an empty store, 60 values", "into an empty store, 130 values",
                 "into one of 12 series, 60 values", "into one of 12 series, 130 values",
                 "removing 4 of 40 series (60 values)"):
        assert re.search(re.escape(what) + r" +module +[\d.]+ ms +h5py +[\d.]+ ms", printed), what
    assert "3 adds of 60 values in a transaction with a 64 KiB write buffer" in printed
    for compression in ("'none'", "'deflate'"):
        assert f"array file over values after single adds of 60 values, compression {compression}" in printed
    assert len(re.findall(r"3 adds: values +[\d.]+ MB +single adds +[\d.]+ MB", printed)) == 2
    # The scratch files went with the run.
    assert list(tmp_path.iterdir()) == []
