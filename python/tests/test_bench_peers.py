"""Keeps bench/peers.py runnable: every scenario of every peer at a tiny size,
once. It checks what the script reads back and what it prints, never a time."""

import importlib.util
import pathlib
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "peers.py"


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
    assert min(grown["h5py+sqlite3"], grown["h5py packed"], grown["parquet"]) > half_the_values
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
