"""Keeps bench/peers.py runnable: every scenario of every peer at a tiny size,
once. It checks what the script reads back and what it prints, never a time."""

import ast
import importlib.util
import os
import pathlib
import sys

import numpy as np
import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
SCRIPT = BENCH / "peers.py"


@pytest.fixture(scope="module")
def peers():
    spec = importlib.util.spec_from_file_location("bench_peers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while the script loads
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


def test_every_scenario_runs_for_every_peer(peers):
    lines = []
    results = peers.run(peers.Config(n=5, reps=1, instants=7, fill=3, adds=1), out=lines.append)
    assert [scenario.key for scenario, _ in results] == ["1a", "1b", "2", "3a", "3b", "3c", "4", "5", "6", "7"]
    for scenario, outcomes in results:
        assert set(outcomes) == set(peers.PEERS)
        assert outcomes["kestrelbay"].seconds is not None, scenario.key
    missing = {(scenario.key, name) for scenario, outcomes in results for name, o in outcomes.items() if o is None}
    reads = {"3a", "3b", "3c", "4", "5", "6", "7"}
    assert missing == {("6", "floor"), ("7", "parquet")} | {(key, "floor+fsync") for key in reads}
    # Filing the same values again adds no arrays to the module's files, unlike the peers'.
    by_key = {scenario.key: outcomes for scenario, outcomes in results}
    half_the_values = 5 * peers.SERIES_BYTES / 2
    grown = {name: by_key["2"][name].disk_bytes - by_key["1a"][name].disk_bytes for name in peers.PEERS}
    assert grown["kestrelbay"] < half_the_values and grown["floor"] == grown["floor+fsync"] == 0
    copies = ("h5py+sqlite3", "h5py packed", "h5py time-major", "parquet")
    assert min(grown[name] for name in copies) > half_the_values
    assert lines[1].startswith("nproc: ") and "KESTRELBAY_CODEC_THREADS: " in lines[2]
    assert lines[-1].startswith("| 7 one add beside 3 series")


def test_only_the_scenarios_asked_for_run(peers):
    lines = []
    results = peers.run(peers.Config(n=4, reps=1, instants=3, fill=2, adds=1, only=frozenset({"1a", "6"})),
                        out=lines.append)
    assert [scenario.key for scenario, _ in results] == ["1a", "6"]


def test_only_the_peers_asked_for_run(peers):
    config = peers.Config(n=4, reps=1, instants=3, fill=2, adds=1, only=frozenset({"1a", "3b"}),
                          peers=frozenset({"kestrelbay", "parquet"}))
    results = peers.run(config, out=[].append)
    for _, outcomes in results:
        assert {name for name, outcome in outcomes.items() if outcome} == {"kestrelbay", "parquet"}


def test_the_sizes_on_the_command_line(peers):
    assert peers.parse_args(["--quick"]) == peers.Config(n=200, reps=2)
    assert peers.parse_args(["--full"]) == peers.Config(n=10_000, reps=3)
    assert peers.parse_args([]) == peers.Config(n=2_000, reps=3)
    assert peers.parse_args(["--full", "--reps", "1"]) == peers.Config(n=10_000, reps=1)
    assert peers.parse_args(["--budget", "5"]).call_budget == 5.0
    # A read scenario needs the store the compressed bulk add fills.
    assert peers.parse_args(["--only", "3a, 7"]).only == {"1a", "3a", "7"}
    assert peers.parse_args(["--only", "1b,7"]).only == {"1b", "7"}
    assert peers.parse_args(["--peers", "parquet"]).peers == {"kestrelbay", "parquet"}
    for wrong in (["--n", "0"], ["--budget", "0"], ["--only", "9"], ["--peers", "sqlite"]):
        with pytest.raises(SystemExit):
            peers.parse_args(wrong)


def test_a_loop_past_its_budget_is_scaled_to_every_call(peers):
    clock = peers.Clock(peers.Memory(), budget=0.0)
    with clock:
        made = list(clock.calls(range(4)))
    assert made == [0] and clock.partial == [(1, 4)]
    with clock:
        assert list(peers.Clock(peers.Memory()).calls(range(3))) == [0, 1, 2]
    assert clock.partial == [(1, 4)] and len(clock.seconds) == 2


def test_reads_in_calls_of_fewer_ids_than_the_bulk_find_each_series(peers, monkeypatch):
    # Calls of 3 of 5 ids: the second call starts at column 3, so a slab read that
    # forgets its first column hands back the wrong series (or none).
    monkeypatch.setattr(peers, "CHUNK_IDS", 3)
    results = peers.run(peers.Config(n=5, reps=1, only=frozenset({"1a", "3c"})), out=[].append)
    assert results[-1][0].key == "3c"


@pytest.mark.parametrize("compressed, filters", [(True, ("gzip", 3, True)), (False, (None, None, False))])
def test_the_time_major_peer_writes_one_wide_dataset_per_bulk(peers, tmp_path, compressed, filters):
    ctx = peers.Context(peers.Config(n=40, reps=1), str(tmp_path), peers.Memory())
    peer = peers.H5TimeMajor()
    peer.bulk_add(ctx, peers.Clock(ctx.memory), str(tmp_path), compressed)
    with peer._file(peer._paths(str(tmp_path))[0], "r") as arrays:
        assert list(arrays) == ["bulk0"]
        dataset = arrays["bulk0"]
        assert dataset.shape == (peers.STEPS, 40) and dataset.chunks == (16, 40)
        assert (dataset.compression, dataset.compression_opts, dataset.shuffle) == filters
        assert dataset.id.get_access_plist().get_chunk_cache()[:2] == (100003, 512 * 2**20)
        np.testing.assert_array_equal(dataset[:, 7], ctx.values[7])


def test_the_h5py_peers_list_the_rows_the_module_lists(peers, tmp_path):
    ctx = peers.Context(peers.Config(n=6, reps=1), str(tmp_path), peers.Memory())
    fixture = peers.Kestrelbay().bulk_add(ctx, peers.Clock(ctx.memory), str(tmp_path), True)
    path = os.path.join(tmp_path, "store.h5")
    with peers.kb.Store.open(path, read_only=True) as store:
        listed = store.list_metadata()
    rows = peers.module_catalog_rows(path)
    assert sorted(row[6] for row in rows) == sorted(row["id"] for row in listed) == fixture.ids
    # The columns reopen_list_bench fetches, so both benchmarks time the same listing.
    tree = ast.parse((BENCH / "reopen_list_bench.py").read_text())
    columns = [ast.literal_eval(node.value) for node in tree.body if isinstance(node, ast.Assign)
               and [getattr(target, "id", None) for target in node.targets] == ["COLUMNS"]]
    assert columns == [peers.MODULE_CATALOG_COLUMNS]


def test_single_adds_file_every_series_durably_and_report_each_figure(peers, tmp_path):
    ctx = peers.Context(peers.Config(n=12, reps=2, only=frozenset({"8"})), str(tmp_path), peers.Memory())
    own = peers.kestrelbay_single_adds(ctx, str(tmp_path))
    assert len(own.seconds) == len(own.cpu) == 12 and sorted(own.sizes) == peers.single_add_fills(12)
    assert own.sizes[12] == os.path.getsize(os.path.join(tmp_path, "store.h5"))
    with peers.kb.Store.open(os.path.join(tmp_path, "store.h5"), read_only=True) as store:
        for k, series in enumerate(store.read_by_ids(sorted(row["id"] for row in store.list_metadata()))):
            np.testing.assert_array_equal(series.data, ctx.values[k])
    peer = peers.h5py_single_adds(ctx, str(tmp_path))
    assert len(peer.seconds) == 12
    h5_path, db_path = peers.H5PerSeries._paths(str(tmp_path))
    with peers.h5py.File(h5_path, "r") as arrays:
        dataset = arrays["series/11"]
        assert (dataset.compression, dataset.compression_opts, dataset.shuffle) == ("gzip", 3, True)
        assert len(arrays["series"]) == 12
        np.testing.assert_array_equal(dataset[()], ctx.values[11])
    with peers.contextlib.closing(peers.sqlite3.connect(db_path)) as db:
        assert db.execute("SELECT COUNT(*) FROM catalog").fetchone() == (12,)

    lines = []
    runs = peers.run_single_adds(ctx, lines.append)
    assert [len(runs[name]) for name in ("kestrelbay", "h5py+sqlite3")] == [2, 2]
    text = "\n".join(lines)
    for label in ("median add, first 10", "median add, last 10%", "worst add", "last 10% / first 10"):
        assert label in text
    sizes = [line for line in lines if line.strip().startswith("k = ")]
    assert [int(line.split()[2].rstrip(":")) for line in sizes] == peers.single_add_fills(12)
    # The reads of the store the adds left, beside a bulk add's, and nothing of either left behind.
    reads = [line for line in lines if "single adds" in line and "bulk" in line and line.strip().endswith(tuple("0123456789"))]
    assert [line.split("single adds")[0].strip() for line in reads] == [
        "static reader, sweep of 2,000 instants", "static reader, 100 random instants",
        "read_by_ids of every series + .data"]
    assert not [name for name in os.listdir(os.path.join(tmp_path, "kestrelbay")) if "single" in name]
