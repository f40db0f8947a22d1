"""A model-based test of the whole Store.

Random sequences of the writing and reading Store operations run against a
plain Python model of what the store must hold, on disk and in memory. After
every step the listings, reads and counts are compared with the model; after
every close of an on-disk store the catalog is read through sqlite3 and the
arrays through h5py.

Adding an operation: write a rule on `StoreMachine` (or a subclass) that
calls `self.write(call, model_change, finish)` for a write, or compares
`self.store` with `self.model` for a read. `model_change(draft)` changes a
draft of the model the way the call must change the store, or raises
`Refused(ExceptionClass)` when the call must fail and change nothing;
`finish(draft, result)` binds what only the store can tell (new ids). Writes
that should also run inside `with store.transaction()` blocks are listed in
`WRITE_OPS`.

KESTRELBAY_MODEL_EXAMPLES sets the number of examples per machine (and
KESTRELBAY_MODEL_STEPS the steps per example); `make soak` raises both.
"""

import dataclasses
import datetime as dt
import fnmatch
import os
import shutil
import sqlite3
import tempfile

import h5py
import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import kestrelbay as kb
from kestrelbay import OwnerCategory, Store, TimeSeriesType

EXAMPLES = int(os.environ.get("KESTRELBAY_MODEL_EXAMPLES", "100"))
STEPS = int(os.environ.get("KESTRELBAY_MODEL_STEPS", "25"))
SOAK = "KESTRELBAY_MODEL_EXAMPLES" in os.environ

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOUR = dt.timedelta(hours=1)
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)

# On-disk codes of the kinds, as the catalog stores them.
KIND_CODES = {"SingleTimeSeries": 0, "NonSequentialTimeSeries": 1, "Deterministic": 2,
              "Probabilistic": 4, "Scenarios": 5, "PersistentTimeSeries": 6}
KINDS = list(KIND_CODES)
DTYPES = ["float64", "float32", "int64", "int32", "uint64", "bool", "int16", "int8", "uint32",
          "uint16", "uint8"]
SHORT = {"float64": "f64", "float32": "f32", "int64": "i64", "int32": "i32", "uint64": "u64",
         "bool": "bool", "int16": "i16", "int8": "i8", "uint32": "u32", "uint16": "u16", "uint8": "u8"}
# Two fixed timestamp vectors per length, so that vectors are shared too.
# The enum members are unhashable; their int() values index these names.
CATEGORY_NAMES = ["Component", "SupplementalAttribute"]
KIND_NAMES = ["SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries", "Deterministic",
              "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"]
LONG = 600  # long enough for chunks that take file space of their own
HOURS = {3: [(0, 1, 5), (0, 2, 3)], 4: [(0, 1, 5, 9), (1, 2, 3, 4)],
         LONG: [tuple(range(LONG)), tuple(range(1, LONG + 1))]}


# ---------------------------------------------------------------------------
# Series specs: small hashable descriptions; equal specs build equal series,
# and specs that differ only in owner-facing parts share their arrays.


@dataclasses.dataclass(frozen=True)
class Spec:
    kind: str
    dtype: str
    element: tuple  # per-step element shape
    element_type: str | None  # None: the scalar type of the dtype
    seed: int  # 0, 1, 2: which of three value sets; 3: noise that does not compress
    nan_payload: int  # float arrays of seed 2 hold a NaN of this payload
    steps: int  # length of a static series, windows of a forecast
    resolution: str
    vector: int  # which timestamp vector (explicit timestamps only)
    zoneless: bool


def values(spec, leading):
    """The array: same value sets for every kind, so arrays are shared."""
    shape = tuple(leading) + spec.element
    base = np.arange(int(np.prod(shape))).reshape(shape)
    if spec.seed == 3:
        noise = np.random.default_rng(len(base.reshape(-1)))
        if spec.dtype == "bool":
            return noise.random(shape) < 0.5
        if spec.dtype.startswith("float"):
            return (noise.random(shape) * 1e6).astype(spec.dtype)
        info = np.iinfo(spec.dtype)
        return noise.integers(info.min, info.max, shape, dtype=spec.dtype, endpoint=True)
    if spec.dtype == "bool":
        return ((base + spec.seed) % (2 + (spec.seed == 2)) == 0)
    data = base.astype(spec.dtype)
    if spec.dtype.startswith("float"):
        flat = data.reshape(-1)
        if spec.seed == 1:
            flat[0] = -0.0  # only the sign of the zero differs from seed 0
        elif spec.seed == 2:
            bits = flat.view(np.uint64 if spec.dtype == "float64" else np.uint32)
            bits[0] = (0x7FF8000000000000 if spec.dtype == "float64" else 0x7FC00000) + spec.nan_payload
        return data
    return (data * (spec.seed + 1) + spec.seed).astype(spec.dtype)


def has_nan(spec):
    return spec.dtype.startswith("float") and spec.seed == 2


def build(spec, name):
    start = T0.replace(tzinfo=None) if spec.zoneless else T0
    keywords = {"element_type": spec.element_type} if spec.element_type else {}
    if spec.kind == "SingleTimeSeries":
        return kb.SingleTimeSeries(start, spec.resolution, values(spec, [spec.steps]), name, **keywords)
    if spec.kind in ("NonSequentialTimeSeries", "PersistentTimeSeries"):
        stamps = [start + h * HOUR for h in HOURS[spec.steps][spec.vector]]
        cls = getattr(kb, spec.kind)
        return cls(stamps, values(spec, [spec.steps]), name, **keywords)
    horizon = "PT2H" if spec.resolution == "PT1H" else "PT1H"
    forecast = (start, spec.resolution, horizon, "PT1H", spec.steps)
    if spec.kind == "Deterministic":
        return kb.Deterministic(*forecast, values(spec, [2, spec.steps]), name, **keywords)
    if spec.kind == "Probabilistic":
        return kb.Probabilistic(*forecast, [0.1, 0.9], values(spec, [2, 2, spec.steps]), name, **keywords)
    return kb.Scenarios(*forecast, values(spec, [2, 2, spec.steps]), name, **keywords)


@st.composite
def specs(draw):
    dtype = draw(st.sampled_from(DTYPES))
    element = draw(st.sampled_from([(), (), (2,), (2, 3)]))
    element_type = None
    if element == (2,):
        choices = [None, f"tuple(2,{SHORT[dtype]})"] + (["linear_function"] if dtype == "float64" else [])
        element_type = draw(st.sampled_from(choices))
    return Spec(kind=draw(st.sampled_from(KINDS)), dtype=dtype, element=element,
                element_type=element_type, seed=draw(st.integers(0, 3)),
                nan_payload=draw(st.integers(0, 1)), steps=draw(st.sampled_from([3, 4, 3, 4, LONG])),
                resolution=draw(st.sampled_from(["PT1H", "PT30M"])), vector=draw(st.integers(0, 1)),
                zoneless=draw(st.booleans()))


NAMES = st.sampled_from(["a", "b", "ab"])
OWNERS = st.integers(1, 3)
CATEGORIES = st.sampled_from([OwnerCategory.Component, OwnerCategory.SupplementalAttribute])
OWNER_TYPES = st.sampled_from(["Generator", "Load"])
FEATURES = st.sampled_from([{}, {}, {"scenario": "low"}, {"scenario": 1}, {"scenario": True}])


@st.composite
def items(draw):
    return {"owner_id": draw(OWNERS), "owner_type": draw(OWNER_TYPES), "owner_category": draw(CATEGORIES),
            "name": draw(NAMES), "spec": draw(specs()), "features": draw(FEATURES)}


@st.composite
def filters(draw):
    """Filter keywords: the model matches each by its documented meaning."""
    pool = {
        "owner_id": OWNERS, "owner_category": CATEGORIES, "owner_type": OWNER_TYPES,
        "time_series_type": st.sampled_from([getattr(TimeSeriesType, k) for k in KINDS] + KINDS[:2]),
        "name": NAMES, "name_glob": st.sampled_from(["a*", "?", "*b", "[ab]"]),
        "zoneless": st.booleans(), "resolution": st.sampled_from(["PT1H", "PT60M", "PT30M"]),
        "interval": st.just("PT1H"), "length": st.sampled_from([2, 3, 4, LONG]),
        "features": st.sampled_from([{}, {"scenario": "low"}, {"scenario": 1}, {"scenario": True}]),
    }
    keys = draw(st.lists(st.sampled_from(sorted(pool)), max_size=3, unique=True))
    return {key: draw(pool[key]) for key in keys}


# ---------------------------------------------------------------------------
# The model.


def typed_features(features):
    return tuple(sorted((k, type(v).__name__, v) for k, v in features.items()))


@dataclasses.dataclass(frozen=True)
class Row:
    id: int
    owner_id: int
    owner_type: str
    category: OwnerCategory
    name: str
    spec: Spec
    features: tuple  # typed_features

    @property
    def series(self):
        return build(self.spec, self.name)

    @property
    def resolution(self):
        return None if self.spec.kind in ("NonSequentialTimeSeries", "PersistentTimeSeries") else self.spec.resolution

    @property
    def interval(self):
        return "PT1H" if self.spec.kind in ("Deterministic", "Probabilistic", "Scenarios") else None

    @property
    def key(self):
        return (self.owner_id, int(self.category), self.spec.kind, self.name, self.resolution, self.interval,
                self.features)

    def matches(self, f):
        checks = {
            "owner_id": lambda v: self.owner_id == v,
            "owner_category": lambda v: self.category == v,
            "owner_type": lambda v: self.owner_type == v,
            "time_series_type": lambda v: self.spec.kind == (v if isinstance(v, str) else KIND_NAMES[int(v)]),
            "name": lambda v: self.name == v,
            "name_glob": lambda v: fnmatch.fnmatchcase(self.name, v),
            "zoneless": lambda v: self.spec.zoneless == v,
            "resolution": lambda v: self.resolution == {"PT60M": "PT1H"}.get(v, v),
            "interval": lambda v: self.interval == v,
            "length": lambda v: self.series.data.shape[0] == v,
            "features": lambda v: set(typed_features(v)) <= set(self.features),
        }
        return all(checks[k](v) for k, v in f.items())


class Refused(Exception):
    """Raised by a model change: the store must raise `error` and change nothing."""

    def __init__(self, error):
        super().__init__(error.__name__)
        self.error = error


@dataclasses.dataclass
class Model:
    rows: dict = dataclasses.field(default_factory=dict)  # id -> Row
    high_water: int = 0  # ids are never reissued: new ones lie above it
    levels: list = dataclasses.field(default_factory=list)  # (rows, high_water) at each begin
    read_only: bool = False

    def draft(self):
        return Model(dict(self.rows), self.high_water, list(self.levels), self.read_only)

    def committed(self):
        """What survives a close: the state before the outermost open level."""
        rows, high_water = self.levels[0] if self.levels else (self.rows, self.high_water)
        return Model(dict(rows), high_water, [], False)

    def insert(self, row):
        if any(r.key == row.key for r in self.rows.values()):
            raise Refused(kb.DuplicateTimeSeriesError)
        self.rows[row.id] = row

    def bind_ids(self, pending, ids):
        """Files pending rows (built with id 0) under the ids the store gave."""
        assert len(ids) == len(pending) and len(set(ids)) == len(ids)
        for row, new_id in zip(pending, ids):
            assert new_id > self.high_water, (new_id, self.high_water)
            self.rows[new_id] = dataclasses.replace(row, id=new_id)
            self.high_water = max(self.high_water, new_id)


def same_values(actual, expected):
    """Bit for bit, except that every NaN reads alike (see the README)."""
    assert actual.dtype == expected.dtype and actual.shape == expected.shape, (actual.dtype, actual.shape,
                                                                              expected.dtype, expected.shape)
    if expected.dtype.kind == "f":
        nan = np.isnan(expected)
        assert (np.isnan(actual) == nan).all()
        unsigned = np.dtype(f"u{expected.dtype.itemsize}")
        assert (actual.view(unsigned)[~nan] == expected.view(unsigned)[~nan]).all()
    else:
        assert np.array_equal(actual, expected)


SERIES_FIELDS = ("name", "element_type", "units", "time_reference", "initial_timestamp", "resolution",
                 "horizon", "interval", "count", "length", "timestamps", "percentiles", "scenario_count")


def same_series(actual, expected):
    assert type(actual) is type(expected)
    for field in SERIES_FIELDS:
        if hasattr(expected, field):
            assert getattr(actual, field) == getattr(expected, field), field
    same_values(actual.data, expected.data)


def as_stored(array):
    """h5py reads bool arrays as their unsigned 8-bit form."""
    return array.astype(np.uint8) if array.dtype == bool else array


# ---------------------------------------------------------------------------
# The machine.


class StoreMachine(RuleBasedStateMachine):
    on_disk = False

    def __init__(self):
        super().__init__()
        self.model = Model()
        self.directory = tempfile.mkdtemp(prefix="kb-model-") if self.on_disk else None
        self.copies = 0
        self.path = os.path.join(self.directory, "store.h5") if self.on_disk else None
        self.store = Store.create(self.path) if self.on_disk else Store.create(in_memory=True)

    def teardown(self):
        self.store.close()
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)

    # -- the protocol of a write ------------------------------------------

    def write(self, call, change, finish=None):
        """Runs `call` on the store and `change` on a draft of the model."""
        draft = self.model.draft()
        try:
            if draft.read_only:
                raise Refused(kb.ReadOnlyStoreError)
            expected = change(draft)
        except Refused as refusal:
            with pytest.raises(refusal.error):
                call()
            return
        result = call()
        if finish is not None:
            finish(draft, result)
        else:
            assert result == expected, (result, expected)
        self.model = draft

    def live_or_gone_id(self, data):
        known = sorted(self.model.rows) + [self.model.high_water + 1000]
        return data.draw(st.sampled_from(known))

    # -- writes -------------------------------------------------------------

    def op_add(self, item):
        series = build(item["spec"], item["name"])
        row = Row(0, item["owner_id"], item["owner_type"], item["owner_category"], item["name"], item["spec"],
                  typed_features(item["features"]))

        def change(draft):
            draft.insert(row)
            del draft.rows[0]
            return [row]

        self.write(lambda: [self.store.add_time_series(item["owner_id"], item["owner_type"],
                                                       item["owner_category"], series,
                                                       features=item["features"])],
                   change, lambda draft, ids: draft.bind_ids([row], ids))

    def op_add_bulk(self, batch):
        rows = [Row(0, i["owner_id"], i["owner_type"], i["owner_category"], i["name"], i["spec"],
                    typed_features(i["features"])) for i in batch]
        entries = [{"owner_id": i["owner_id"], "owner_type": i["owner_type"], "owner_category": i["owner_category"],
                    "time_series": build(i["spec"], i["name"]), "features": i["features"]} for i in batch]

        def change(draft):
            keys = [r.key for r in rows]
            if len(set(keys)) != len(keys) or set(keys) & {r.key for r in draft.rows.values()}:
                raise Refused(kb.DuplicateTimeSeriesError)

        self.write(lambda: self.store.add_time_series_bulk(entries), change,
                   lambda draft, ids: draft.bind_ids(rows, ids))

    def op_copy(self, source, owner_id, owner_type, new_name):
        copied = []

        def change(draft):
            if source not in draft.rows:
                raise Refused(kb.NotFoundError)
            original = draft.rows[source]
            row = dataclasses.replace(original, id=0, owner_id=owner_id, owner_type=owner_type,
                                      name=original.name if new_name is None else new_name)
            draft.insert(row)
            del draft.rows[0]
            copied.append(row)

        self.write(lambda: self.store.copy_time_series(source, owner_id, owner_type, new_name=new_name),
                   change, lambda draft, new_id: draft.bind_ids(copied, [new_id]))

    def op_remove_by_ids(self, ids, guard):
        keywords = {"owner_id": guard[0], "owner_category": guard[1]} if guard else {}

        def change(draft):
            # Id by id, in the order given: the first that fails decides.
            for i in ids:
                if i not in draft.rows:
                    raise Refused(kb.NotFoundError)
                if guard and (draft.rows[i].owner_id, draft.rows[i].category) != guard:
                    raise Refused(kb.OwnerMismatchError)
            for i in set(ids):
                del draft.rows[i]
            return len(set(ids))

        self.write(lambda: self.store.remove_by_ids(ids, **keywords), change)

    def op_remove_by_filter(self, f):
        self.op_remove_matching(lambda: self.store.remove_by_filter(**f), lambda r: r.matches(f))

    def op_clear(self, owner):
        keywords = {"owner_id": owner[0], "owner_category": owner[1]} if owner else {}
        self.op_remove_matching(lambda: self.store.clear_time_series(**keywords),
                                lambda r: owner is None or (r.owner_id, r.category) == owner)

    def op_remove_matching(self, call, matches):
        def change(draft):
            gone = [i for i, r in draft.rows.items() if matches(r)]
            for i in gone:
                del draft.rows[i]
            return len(gone)

        self.write(call, change)

    def op_replace_owner(self, old, new, category):
        def change(draft):
            moving = {i: dataclasses.replace(r, owner_id=new) for i, r in draft.rows.items()
                      if r.owner_id == old and r.category == category}
            staying = {r.key for i, r in draft.rows.items() if i not in moving}
            if {r.key for r in moving.values()} & staying:
                raise Refused(kb.DuplicateTimeSeriesError)
            draft.rows.update(moving)
            return len(moving)

        self.write(lambda: self.store.replace_owner(old, new, category), change)

    # Writes that also run inside transaction blocks: (strategy, call).
    WRITE_OPS = {
        "add": (items(), lambda self, v: self.op_add(v)),
        "add_bulk": (st.lists(items(), max_size=4), lambda self, v: self.op_add_bulk(v)),
        "remove_by_filter": (filters(), lambda self, v: self.op_remove_by_filter(v)),
        "clear": (st.one_of(st.none(), st.tuples(OWNERS, CATEGORIES)), lambda self, v: self.op_clear(v)),
        "replace_owner": (st.tuples(OWNERS, OWNERS, CATEGORIES), lambda self, v: self.op_replace_owner(*v)),
    }

    def run_write(self, data):
        strategy, call = self.WRITE_OPS[data.draw(st.sampled_from(sorted(self.WRITE_OPS)))]
        call(self, data.draw(strategy))

    @rule(item=items())
    def add(self, item):
        self.op_add(item)

    @rule(batch=st.lists(items(), max_size=4))
    def add_bulk(self, batch):
        self.op_add_bulk(batch)

    @rule(data=st.data(), owner_id=OWNERS, owner_type=OWNER_TYPES, new_name=st.one_of(st.none(), NAMES))
    def copy(self, data, owner_id, owner_type, new_name):
        self.op_copy(self.live_or_gone_id(data), owner_id, owner_type, new_name)

    @rule(data=st.data(), guard=st.one_of(st.none(), st.tuples(OWNERS, CATEGORIES)))
    def remove_by_ids(self, data, guard):
        ids = data.draw(st.lists(st.sampled_from(sorted(self.model.rows)), max_size=3)) if self.model.rows else []
        if data.draw(st.booleans()):
            ids.append(self.live_or_gone_id(data))
        self.op_remove_by_ids(ids, guard)

    @rule(f=filters())
    def remove_by_filter(self, f):
        self.op_remove_by_filter(f)

    @rule(owner=st.one_of(st.none(), st.tuples(OWNERS, CATEGORIES)))
    def clear(self, owner):
        self.op_clear(owner)

    @rule(old=OWNERS, new=OWNERS, category=CATEGORIES)
    def replace_owner(self, old, new, category):
        self.op_replace_owner(old, new, category)

    # -- transactions ---------------------------------------------------------

    @rule()
    def begin(self):
        def change(draft):
            draft.levels.append((dict(draft.rows), draft.high_water))

        self.write(self.store.begin_transaction, change)

    @rule(rollback=st.booleans())
    def end(self, rollback):
        if self.model.read_only or not self.model.levels:
            call = self.store.rollback_transaction if rollback else self.store.commit_transaction
            with pytest.raises(kb.InvalidParameterError):
                call()
            return
        rows, high_water = self.model.levels.pop()
        if rollback:
            self.store.rollback_transaction()
            self.model.rows, self.model.high_water = rows, high_water
        else:
            self.store.commit_transaction()
        assert self.store.in_transaction == bool(self.model.levels)

    @precondition(lambda self: not self.model.read_only)
    @rule(data=st.data(), fail=st.booleans())
    def transaction_block(self, data, fail):
        """Writes inside `with store.transaction()`, left cleanly or by an exception."""
        before = self.model.draft()

        class Abort(Exception):
            pass

        try:
            with self.store.transaction():
                for _ in range(data.draw(st.integers(1, 3))):
                    self.run_write(data)
                if fail:
                    raise Abort()
        except Abort:
            self.model = before
        assert self.store.in_transaction == bool(self.model.levels)

    @rule()
    def flush(self):
        self.store.flush()

    # -- lifecycle (on disk) --------------------------------------------------

    def close_and_check_files(self):
        self.store.close()
        self.model = self.model.committed()
        check_files(self.path, self.model)

    @precondition(lambda self: self.on_disk)
    @rule(read_only=st.booleans())
    def reopen(self, read_only):
        self.close_and_check_files()
        self.store = Store.open(self.path, read_only=read_only)
        self.model.read_only = read_only

    @precondition(lambda self: self.on_disk)
    @rule()
    def open_copy(self):
        self.close_and_check_files()
        self.copies += 1
        destination = os.path.join(self.directory, f"copy{self.copies}.h5")
        self.store = Store.open_copy(self.path, destination)
        self.path = destination

    # -- reads ------------------------------------------------------------------

    @rule(f=filters())
    def listings(self, f):
        matched = [r for r in self.model.rows.values() if r.matches(f)]
        assert sorted(m["id"] for m in self.store.list_metadata(**f)) == sorted(r.id for r in matched)
        assert self.store.list_names(**f) == sorted({r.name for r in matched})
        assert self.store.list_owner_types(**f) == sorted({r.owner_type for r in matched})
        assert self.store.has_any_time_series(**f) == bool(matched)

    @rule(data=st.data())
    def windowed_read(self, data):
        if not self.model.rows:
            return
        row = self.model.rows[data.draw(st.sampled_from(sorted(self.model.rows)))]
        expected = row.series
        forecast = row.spec.kind in ("Deterministic", "Probabilistic", "Scenarios")
        n = data.draw(st.integers(1, row.spec.steps))
        read = self.store.read_by_id(row.id, **({"count": n} if forecast else {"len": n}),
                                     owner_id=row.owner_id, owner_category=row.category)
        assert type(read) is type(expected) and len(read) == n
        window_axis = {"Deterministic": 1, "Probabilistic": 2, "Scenarios": 2}.get(row.spec.kind, 0)
        same_values(read.data, np.take(expected.data, range(n), axis=window_axis))
        if not forecast and row.spec.kind != "SingleTimeSeries":
            assert read.timestamps == expected.timestamps[:n]

    @rule(data=st.data(), hours=st.integers(1, 5))
    def range_read(self, data, hours):
        """read_by_ids_range from a series' own start over a few hours."""
        if not self.model.rows:
            return
        row = self.model.rows[data.draw(st.sampled_from(sorted(self.model.rows)))]
        expected = row.series
        forecast = row.spec.kind in ("Deterministic", "Probabilistic", "Scenarios")
        start = expected.initial_timestamp if forecast else expected.timestamps[0]
        end = start + hours * HOUR
        read, = self.store.read_by_ids_range([row.id], (start, end))
        if forecast:
            kept = min(hours, row.spec.steps)  # windows one hour apart
            axis = {"Deterministic": 1}.get(row.spec.kind, 2)
            assert read.count == kept
        else:
            inside = [t for t in expected.timestamps if t < end]
            kept, axis = len(inside), 0
            assert read.timestamps == inside
        same_values(read.data, np.take(expected.data, range(kept), axis=axis))

    @invariant()
    def store_matches_model(self):
        rows = self.model.rows
        listed = {m["id"]: m for m in self.store.list_metadata()}
        assert sorted(listed) == sorted(rows)
        for i, row in rows.items():
            m = listed[i]
            assert (m["owner_id"], m["owner_type"], m["owner_category"], m["time_series_type"], m["name"]) == (
                row.owner_id, row.owner_type, CATEGORY_NAMES[int(row.category)], row.spec.kind, row.name)
            assert typed_features(m["features"]) == row.features
        ids = sorted(rows)
        for row, read in zip((rows[i] for i in ids), self.store.read_by_ids(ids)):
            same_series(read, row.series)
        for data_hash in {m["data_hash"] for m in listed.values()}:
            row = rows[next(i for i, m in listed.items() if m["data_hash"] == data_hash)]
            same_values(self.store.get_array_by_hash(data_hash), row.series.data)
        gone = self.model.high_water + 1
        assert self.store.get_metadata_by_id(gone) is None and not self.store.association_exists(gone)
        assert [m["id"] for m in self.store.list_metadata_by_ids(ids)] == ids
        assert self.store.is_empty() == (not rows)
        for category in (OwnerCategory.Component, OwnerCategory.SupplementalAttribute):
            assert sorted(self.store.list_owner_ids(category)) == sorted(
                {r.owner_id for r in rows.values() if r.category == category})
        assert self.store.in_transaction == bool(self.model.levels)
        assert self.store.read_only == self.model.read_only


def check_files(path, model):
    """The two files of a closed store, read by other programs."""
    catalog = sqlite3.connect(path + ".sqlite")
    try:
        found = catalog.execute(
            "SELECT id, owner_id, owner_type, owner_category, time_series_type, name, hex(data_hash), "
            "hex(timestamps_hash) FROM time_series_associations").fetchall()
    finally:
        catalog.close()
    assert sorted(f[0] for f in found) == sorted(model.rows)
    with h5py.File(path, "r") as arrays:
        single, vectors = arrays["time_series/single"], arrays["time_series/timestamps"]
        slots = {}
        for name in single:
            if name.endswith("_h"):
                for column, companion_row in enumerate(single[name][()]):
                    text = bytes(companion_row)
                    # Every row is free (all zero) or a hash's 64 lowercase digits.
                    assert text == bytes(64) or all(c in b"0123456789abcdef" for c in text), (name, column)
                    if text[0]:
                        slots[text.decode()] = (name[:-2], column)
        for (i, owner_id, owner_type, category, code, name, data_hash, vector_hash) in found:
            row = model.rows[i]
            assert (owner_id, owner_type, category, code, name) == (
                row.owner_id, row.owner_type, int(row.category), KIND_CODES[row.spec.kind], row.name)
            expected = row.series
            data_hash = data_hash.lower()
            if data_hash in slots:
                dataset, column = slots[data_hash]
                stored = single[dataset][:, column, ...]
            else:
                stored = single["arr_" + data_hash][()]
            same_values(stored, as_stored(expected.data))
            if vector_hash:
                millis = vectors["tsv_" + vector_hash.lower()][()]
                assert [EPOCH + dt.timedelta(milliseconds=int(ms)) for ms in millis] == [
                    t.replace(tzinfo=UTC) for t in expected.timestamps]


PROFILE = settings(max_examples=EXAMPLES, stateful_step_count=STEPS, deadline=None, database=None,
                   derandomize=not SOAK, suppress_health_check=list(HealthCheck), print_blob=SOAK)


class MemoryStoreMachine(StoreMachine):
    on_disk = False


class DiskStoreMachine(StoreMachine):
    on_disk = True


TestMemoryStore = MemoryStoreMachine.TestCase
TestMemoryStore.settings = PROFILE
TestDiskStore = DiskStoreMachine.TestCase
TestDiskStore.settings = PROFILE


# ---------------------------------------------------------------------------
# Replays of shrunk examples the machines found.


def spec(**changes):
    base = Spec(kind="SingleTimeSeries", dtype="float64", element=(), element_type=None, seed=0, nan_payload=0,
                steps=3, resolution="PT1H", vector=0, zoneless=False)
    return dataclasses.replace(base, **changes)


def item(owner_id=1, category=OwnerCategory.Component, name="a", **changes):
    return {"owner_id": owner_id, "owner_type": "Generator", "owner_category": category, "name": name,
            "spec": spec(**changes), "features": {}}


@pytest.mark.parametrize("machine", [MemoryStoreMachine, DiskStoreMachine])
@pytest.mark.parametrize("guard", [(1, OwnerCategory.Component), (1, OwnerCategory.SupplementalAttribute)])
def test_replay_remove_by_ids_refuses_at_the_first_failing_id(machine, guard):
    # A guard that the first id fails refuses with OwnerMismatchError even
    # though a later id names no row: ids are checked one by one, in order.
    state = machine()
    try:
        state.op_add_bulk([item(category=OwnerCategory.SupplementalAttribute if guard[1] == OwnerCategory.Component
                                else OwnerCategory.Component)])
        state.op_remove_by_ids([1, 1001], guard)
        state.store_matches_model()
    finally:
        state.teardown()


def test_replay_nan_bits_of_the_first_array_are_kept():
    # Arrays that differ only in a NaN's payload share one stored array.
    state = MemoryStoreMachine()
    try:
        state.op_add(item(seed=2, nan_payload=0))
        state.op_add(item(owner_id=2, seed=2, nan_payload=1))
        state.store_matches_model()
        first, second = state.store.read_by_ids(sorted(state.model.rows))
        assert first.data.tobytes() == second.data.tobytes()
    finally:
        state.teardown()
