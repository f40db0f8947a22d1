"""A model-based test of the whole Store.

Random sequences of the writing and reading Store operations run against a
plain Python model of what the store must hold, on disk and in memory: series,
store attributes, attachments and parent/child edges. After every step the
listings, reads and counts are compared with the model; reads also go through
the static and forecast readers (built over random filters, read at random
instants, compared with the model and with read_by_id), Arrow tables,
compaction, persist_to, persist_arrays_to over a file without a catalog
that open_without_catalog then opens, and an OpenAPI export/import. After
every close of an on-disk store the catalog is read through sqlite3 and the
arrays through h5py. An on-disk store is also reopened with its catalog in
memory, where the files keep the last persisted state until persist_catalog
or persist_to onto the store's own path.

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

import bisect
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
FAR = dt.datetime(9999, 12, 31, 23, tzinfo=UTC)

# On-disk codes of the kinds, as the catalog stores them.
KIND_CODES = {"SingleTimeSeries": 0, "NonSequentialTimeSeries": 1, "Deterministic": 2,
              "Probabilistic": 4, "Scenarios": 5, "PersistentTimeSeries": 6}
KINDS = list(KIND_CODES)
STATIC_KINDS = ("SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries")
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
    far: bool = False  # a grid or forecast that starts in the last hour of 9999 (see `leaves_range`)

    @property
    def leaves_range(self):
        """Every grid and window set has at least three steps, so a far one
        runs past the year 9999, which the catalog does not hold."""
        return self.far and self.kind not in ("NonSequentialTimeSeries", "PersistentTimeSeries")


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
    start = FAR if spec.leaves_range else T0
    start = start.replace(tzinfo=None) if spec.zoneless else start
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
                zoneless=draw(st.booleans()), far=draw(st.sampled_from([False] * 9 + [True])))


NAMES = st.sampled_from(["a", "b", "ab"])
OWNERS = st.integers(1, 3)
CATEGORIES = st.sampled_from([OwnerCategory.Component, OwnerCategory.SupplementalAttribute])
OWNER_TYPES = st.sampled_from(["Generator", "Load"])
ATTRIBUTE_KEYS_USED = ["source", "note", "B", "é", "", "kestrelbay.version"]
ATTRIBUTE_KEYS = st.sampled_from(ATTRIBUTE_KEYS_USED)
ATTRIBUTE_VALUES = st.sampled_from(["", "v", "w"])
# Type names vary per id, so a pair can come back under other names.
ATTACHMENTS = st.tuples(st.integers(1, 3), st.sampled_from(["Generator", "Bus"]), st.integers(10, 12),
                        st.sampled_from(["Outage", "Rating"]))
EDGES = st.tuples(st.integers(1, 3), st.sampled_from(["Area", "Bus"]), st.integers(1, 3),
                  st.sampled_from(["Bus", "Load"]))
TYPE_LISTS = st.one_of(st.none(), st.lists(st.sampled_from(["Generator", "Bus", "Outage", "Rating", "Area", "Load"]),
                                           max_size=2))


def association_filters(id_keys, type_keys, ids):
    return st.fixed_dictionaries({}, optional={**{k: ids for k in id_keys}, **{k: TYPE_LISTS for k in type_keys}})


ATTACHMENT_FILTERS = association_filters(["component_id", "attribute_id"], ["component_types", "attribute_types"],
                                         st.one_of(st.integers(1, 3), st.integers(10, 12)))
EDGE_FILTERS = association_filters(["parent_id", "child_id"], ["parent_types", "child_types"], st.integers(1, 4))
FEATURES = st.sampled_from([{}, {}, {"scenario": "low"}, {"scenario": 1}, {"scenario": True},
                            {"scenario": float("inf")}])


def storable(item):
    """Whether the store files the item: no instant outside the years 0001 to
    9999, no feature value its exchanged rows could not carry."""
    return not item["spec"].leaves_range and all(v not in (float("inf"), float("-inf")) for v in item["features"].values())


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
    levels: list = dataclasses.field(default_factory=list)  # snapshot() at each begin
    read_only: bool = False
    attributes: dict = dataclasses.field(default_factory=dict)  # store attributes, key -> value
    # Associations in insertion order: (id, component_id, type, attribute_id, type)
    # and (id, parent_id, type, child_id, type).
    attachments: tuple = ()
    edges: tuple = ()

    def draft(self):
        return Model(dict(self.rows), self.high_water, list(self.levels), self.read_only, dict(self.attributes),
                     self.attachments, self.edges)

    def snapshot(self):
        return dict(self.rows), self.high_water, dict(self.attributes), self.attachments, self.edges

    def restore(self, snapshot):
        rows, self.high_water, attributes, self.attachments, self.edges = snapshot
        self.rows, self.attributes = dict(rows), dict(attributes)

    def committed(self):
        """What survives a close: the state before the outermost open level."""
        kept = Model()
        kept.restore(self.levels[0] if self.levels else self.snapshot())
        return kept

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


def reserved_key(key):
    """Keys the store refuses to set or remove."""
    if key == "" or key.startswith("kestrelbay."):
        raise Refused(kb.InvalidParameterError)


def association_matches(table, value, f):
    """An attachment or edge tuple (id, a_id, a_type, b_id, b_type) against filter keywords."""
    a, b = ("component", "attribute") if table == "attachments" else ("parent", "child")
    wanted = {f"{a}_id": value[1], f"{a}_types": value[2], f"{b}_id": value[3], f"{b}_types": value[4]}
    for key, v in f.items():
        if v is None:
            continue
        if key.endswith("_types") and wanted[key] not in v:
            return False
        if key.endswith("_id") and wanted[key] != v:
            return False
    return True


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


def value_at(series, when):
    """A static series' element at one of its reader's instants: the step in force for a
    breakpoint series (None before its first breakpoint), else the step at that instant."""
    stamps = series.timestamps
    if isinstance(series, kb.PersistentTimeSeries):
        k = bisect.bisect_right(stamps, when) - 1
        return None if k < 0 else series.data[k]
    return series.data[stamps.index(when)]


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
        self.saved = None  # the files' state while the catalog is held in memory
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
            if not storable(item):
                raise Refused(kb.InvalidParameterError)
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
            # Every item is checked before anything is written.
            if not all(storable(i) for i in batch):
                raise Refused(kb.InvalidParameterError)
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

    def op_set_attribute(self, key, value):
        def change(draft):
            reserved_key(key)
            draft.attributes[key] = value

        self.write(lambda: self.store.set_store_attribute(key, value), change)

    def op_remove_attribute(self, key):
        def change(draft):
            reserved_key(key)
            return draft.attributes.pop(key, None) is not None

        self.write(lambda: self.store.remove_store_attribute(key), change)

    def op_attach(self, table, values):
        """Adds attachments ("attachments") or edges ("edges"), all or nothing."""
        cls, add_many = {"attachments": (kb.SupplementalAttributeAssociation,
                                         self.store.add_supplemental_attribute_associations),
                         "edges": (kb.ParentChildAssociation, self.store.add_parent_child_associations)}[table]

        def change(draft):
            pairs = {(v[1], v[3]) for v in getattr(draft, table)}
            for v in values:
                if (v[0], v[2]) in pairs:
                    raise Refused(kb.DuplicateAssociationError)
                pairs.add((v[0], v[2]))

        def finish(draft, ids):
            assert len(ids) == len(values) and ids == sorted(set(ids))
            held = getattr(draft, table)
            assert not held or ids[0] > held[-1][0] if ids else True, (ids, held)
            setattr(draft, table, held + tuple((i, *v) for i, v in zip(ids, values)))

        self.write(lambda: add_many([cls(*v) for v in values]), change, finish)

    def op_detach(self, table, f):
        remove = {"attachments": self.store.remove_supplemental_attribute_associations,
                  "edges": self.store.remove_parent_child_associations}[table]

        def change(draft):
            held = getattr(draft, table)
            kept = tuple(v for v in held if not association_matches(table, v, f))
            setattr(draft, table, kept)
            return len(held) - len(kept)

        self.write(lambda: remove(**f), change)

    def op_rewrite_component(self, table, old, new):
        """Moves attachments of component `old` to `new`, or rewrites `old` on both ends of edges."""
        rewrite, listing = {
            "attachments": (self.store.replace_supplemental_attribute_component_id,
                            self.store.list_supplemental_attribute_associations),
            "edges": (self.store.replace_parent_child_component_id, self.store.list_parent_child_associations)}[table]
        ends = (1,) if table == "attachments" else (1, 3)
        held = getattr(self.model, table)
        # A moved end takes a type name the new id already carries (which one,
        # when it carries several, is the store's choice), else keeps its own.
        names = {v[end + 1] for v in held for end in ends if v[end] == new} if old != new else set()
        changed = [v for v in held if any(v[end] == old for end in ends)]

        def moved(v):
            v = list(v)
            for end in ends:
                if v[end] == old:
                    v[end] = new
            return tuple(v)

        def change(draft):
            pairs = [(w[1], w[3]) for w in map(moved, held)]
            if len(set(pairs)) < len(pairs):
                raise Refused(kb.DuplicateAssociationError)
            return len(changed)

        def finish(draft, count):
            assert count == len(changed)
            listed = {v.id: tuple(getattr(v, field) for field in (
                ("id", "component_id", "component_type", "attribute_id", "attribute_type") if table == "attachments"
                else ("id", "parent_id", "parent_type", "child_id", "child_type"))) for v in listing()}
            rows = []
            for v in held:
                w = list(moved(v))
                for end in ends:
                    if v[end] == old and names:
                        assert listed[v[0]][end + 1] in names, (listed[v[0]], names)
                        w[end + 1] = listed[v[0]][end + 1]
                rows.append(tuple(w))
            setattr(draft, table, tuple(rows))

        self.write(lambda: rewrite(old, new), change, finish)

    # Writes that also run inside transaction blocks: (strategy, call).
    WRITE_OPS = {
        "add": (items(), lambda self, v: self.op_add(v)),
        "add_bulk": (st.lists(items(), max_size=4), lambda self, v: self.op_add_bulk(v)),
        "remove_by_filter": (filters(), lambda self, v: self.op_remove_by_filter(v)),
        "clear": (st.one_of(st.none(), st.tuples(OWNERS, CATEGORIES)), lambda self, v: self.op_clear(v)),
        "replace_owner": (st.tuples(OWNERS, OWNERS, CATEGORIES), lambda self, v: self.op_replace_owner(*v)),
        "set_attribute": (st.tuples(ATTRIBUTE_KEYS, ATTRIBUTE_VALUES), lambda self, v: self.op_set_attribute(*v)),
        "remove_attribute": (ATTRIBUTE_KEYS, lambda self, v: self.op_remove_attribute(v)),
        "attach": (st.lists(ATTACHMENTS, max_size=3), lambda self, v: self.op_attach("attachments", v)),
        "detach": (ATTACHMENT_FILTERS, lambda self, v: self.op_detach("attachments", v)),
        "add_edges": (st.lists(EDGES, max_size=3), lambda self, v: self.op_attach("edges", v)),
        "remove_edges": (EDGE_FILTERS, lambda self, v: self.op_detach("edges", v)),
        "move_attachments": (st.tuples(st.integers(1, 4), st.integers(1, 4)),
                             lambda self, v: self.op_rewrite_component("attachments", *v)),
        "rewrite_edges": (st.tuples(st.integers(1, 4), st.integers(1, 4)),
                          lambda self, v: self.op_rewrite_component("edges", *v)),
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

    @rule(key=ATTRIBUTE_KEYS, value=ATTRIBUTE_VALUES)
    def set_attribute(self, key, value):
        self.op_set_attribute(key, value)

    @rule(key=ATTRIBUTE_KEYS)
    def remove_attribute(self, key):
        self.op_remove_attribute(key)

    @rule(values=st.lists(ATTACHMENTS, max_size=3))
    def attach(self, values):
        self.op_attach("attachments", values)

    @rule(value=ATTACHMENTS)
    def attach_one(self, value):
        def change(draft):
            if any((v[1], v[3]) == (value[0], value[2]) for v in draft.attachments):
                raise Refused(kb.DuplicateAssociationError)

        def finish(draft, new_id):
            assert not draft.attachments or new_id > draft.attachments[-1][0]
            draft.attachments += ((new_id, *value),)

        self.write(lambda: self.store.add_supplemental_attribute_association(
            kb.SupplementalAttributeAssociation(*value)), change, finish)

    @rule(f=ATTACHMENT_FILTERS)
    def detach(self, f):
        self.op_detach("attachments", f)

    @rule(values=st.lists(EDGES, max_size=3))
    def add_edges(self, values):
        self.op_attach("edges", values)

    @rule(f=EDGE_FILTERS)
    def remove_edges(self, f):
        self.op_detach("edges", f)

    @rule(old=st.integers(1, 4), new=st.integers(1, 4))
    def move_attachments(self, old, new):
        self.op_rewrite_component("attachments", old, new)

    @rule(old=st.integers(1, 4), new=st.integers(1, 4))
    def rewrite_edges(self, old, new):
        self.op_rewrite_component("edges", old, new)

    @rule(f=ATTACHMENT_FILTERS)
    def attachment_reads(self, f):
        held = [v for v in self.model.attachments if association_matches("attachments", v, f)]
        s = self.store
        assert [(v.id, v.component_id, v.component_type, v.attribute_id, v.attribute_type)
                for v in s.list_supplemental_attribute_associations(**f)] == held
        assert s.count_supplemental_attribute_associations(**f) == len(held)
        assert s.has_supplemental_attribute_association(**f) is bool(held)
        assert s.list_supplemental_attribute_ids(**f) == sorted({v[3] for v in held})
        assert s.list_components_with_attributes(**f) == sorted({v[1] for v in held})
        assert s.count_supplemental_attributes(**f) == len({v[3] for v in held})
        assert s.count_components_with_attributes(**f) == len({v[1] for v in held})

    @rule(f=EDGE_FILTERS)
    def edge_reads(self, f):
        held = [v for v in self.model.edges if association_matches("edges", v, f)]
        s = self.store
        assert [(v.id, v.parent_id, v.parent_type, v.child_id, v.child_type)
                for v in s.list_parent_child_associations(**f)] == held
        assert s.count_parent_child_associations(**f) == len(held)
        assert s.has_parent_child_association(**f) is bool(held)
        assert s.list_children(**f) == sorted({v[3] for v in held})
        assert s.list_parents(**f) == sorted({v[1] for v in held})

    # -- transactions ---------------------------------------------------------

    @rule()
    def begin(self):
        def change(draft):
            draft.levels.append(draft.snapshot())

        self.write(self.store.begin_transaction, change)

    @rule(rollback=st.booleans())
    def end(self, rollback):
        if self.model.read_only or not self.model.levels:
            call = self.store.rollback_transaction if rollback else self.store.commit_transaction
            with pytest.raises(kb.InvalidParameterError):
                call()
            return
        snapshot = self.model.levels.pop()
        if rollback:
            self.store.rollback_transaction()
            self.model.restore(snapshot)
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

    @rule(budget=st.sampled_from([1, 512, 4096, 128 << 20]))
    def write_budget(self, budget):
        # A small budget spills a transaction's blocks into the array file,
        # in datasets of their own, before its commit or rollback; what reads
        # answer never depends on it.
        self.store.write_buffer_bytes = budget
        assert self.store.write_buffer_bytes == budget

    # -- maintenance ------------------------------------------------------------

    @rule()
    def compact(self):
        if self.model.read_only:
            error = kb.ReadOnlyStoreError
        elif self.model.levels:
            error = kb.InvalidParameterError
        else:
            report = self.store.compact()
            assert all(type(v) is int and v >= 0 for v in report.values()) and len(report) == 5
            again = self.store.compact()
            # A second pass finds nothing left to drop.
            assert (again["feature_sets_reclaimed"], again["timestamp_sets_reclaimed"],
                    again["datasets_dropped"]) == (0, 0, 0), again
            assert self.store.verify_integrity() == {"ok": True, "errors": []}
            return
        with pytest.raises(error):
            self.store.compact()

    @rule()
    def persist_to(self):
        self.copies += 1
        scratch = self.directory or tempfile.mkdtemp(prefix="kb-model-")
        target = os.path.join(scratch, f"persisted{self.copies}.h5")
        try:
            if self.model.levels:
                with pytest.raises(kb.InvalidParameterError):
                    self.store.persist_to(target)
                assert not os.path.exists(target)
                return
            assert self.store.persist_to(target) is None
            check_files(target, self.model)
            with Store.open(target, read_only=True) as copy:
                assert copy.verify_integrity() == {"ok": True, "errors": []}
                assert copy.list_store_attributes() == self.store.list_store_attributes()
                ids = sorted(self.model.rows)
                for row, read in zip((self.model.rows[i] for i in ids), copy.read_by_ids(ids)):
                    same_series(read, row.series)
        finally:
            if not self.directory:
                shutil.rmtree(scratch, ignore_errors=True)

    @rule()
    def persist_over_a_store_copy_and_overwrite(self):
        # Every call that puts a store's files at a path, each over what the
        # one before left: persist_to over the store a previous persist made,
        # open_copy of it onto a free path, create(overwrite=True) over the copy.
        if self.model.levels:
            return
        scratch = self.directory or tempfile.mkdtemp(prefix="kb-model-")
        target = os.path.join(scratch, "persisted-over.h5")
        copied = os.path.join(scratch, "copied.h5")
        try:
            assert self.store.persist_to(target) is None
            check_files(target, self.model)
            with Store.open_copy(target, copied) as copy:
                ids = sorted(self.model.rows)
                for row, read in zip((self.model.rows[i] for i in ids), copy.read_by_ids(ids)):
                    same_series(read, row.series)
            with Store.create(copied, overwrite=True) as fresh:
                assert fresh.is_empty()
            left = sorted(name for name in os.listdir(scratch) if name.startswith("copied.h5"))
            assert left == ["copied.h5", "copied.h5.sqlite"], left
            for name in left:
                os.remove(os.path.join(scratch, name))
        finally:
            if not self.directory:
                shutil.rmtree(scratch, ignore_errors=True)

    # -- lifecycle (on disk) --------------------------------------------------

    def close_and_check_files(self):
        self.store.close()
        # With the catalog in memory, what was not persisted is dropped and
        # the files hold the last persisted state.
        self.model = self.saved if self.saved is not None else self.model.committed()
        self.saved = None
        check_files(self.path, self.model)

    @precondition(lambda self: self.on_disk)
    @rule(read_only=st.booleans())
    def reopen(self, read_only):
        self.close_and_check_files()
        self.store = Store.open(self.path, read_only=read_only)
        self.model.read_only = read_only
        assert self.store.verify_integrity() == {"ok": True, "errors": []}

    @precondition(lambda self: self.on_disk)
    @rule()
    def open_with_the_catalog_in_memory(self):
        self.close_and_check_files()
        self.store = Store.open(self.path, catalog="memory")
        self.model.read_only = False
        self.saved = self.model.draft()

    @precondition(lambda self: self.saved is not None)
    @rule(onto_itself=st.booleans())
    def persist_the_catalog(self, onto_itself):
        call = (lambda: self.store.persist_to(self.path)) if onto_itself else self.store.persist_catalog
        if self.model.levels:
            with pytest.raises(kb.InvalidParameterError):
                call()
            return
        assert call() is None
        self.saved = self.model.draft()
        assert self.store.verify_integrity() == {"ok": True, "errors": []}

    @precondition(lambda self: self.on_disk)
    @rule()
    def open_copy(self):
        self.close_and_check_files()
        self.copies += 1
        destination = os.path.join(self.directory, f"copy{self.copies}.h5")
        self.store = Store.open_copy(self.path, destination)
        self.path = destination

    @precondition(lambda self: self.on_disk)
    @rule(link=st.sampled_from(["symbolic", "hard"]), beside_an_array_file=st.booleans())
    def a_replacing_call_at_a_second_name_of_the_catalog(self, link, beside_an_array_file):
        """A second name of this store's catalog (whatever state the store is
        in, open here), beside another store's array file or none:
        create(overwrite=True) there is refused where the two are not one
        store's halves, and a replace by name leaves the catalog's other name
        as it was; the store holds what it held."""
        self.copies += 1
        other = os.path.join(self.directory, f"linked{self.copies}.h5")
        if beside_an_array_file:
            Store.create(other).close()
            os.remove(other + ".sqlite")
        (os.symlink if link == "symbolic" else os.link)(self.path + ".sqlite", other + ".sqlite")
        try:
            if link == "symbolic" or beside_an_array_file:
                with pytest.raises(kb.IoError, match="are not the two halves of one store"):
                    Store.create(other, overwrite=True)
            else:
                # The hard link is a name of its own: what it names is replaced
                # there, and only there.
                with Store.create(other, overwrite=True) as made:
                    assert made.is_empty()
        finally:
            os.remove(other + ".sqlite")
        self.close_and_check_files()
        self.store = Store.open(self.path)
        self.model.read_only = False
        if os.path.exists(other):
            os.remove(other)

    @precondition(lambda self: self.on_disk)
    @rule()
    def exchange_round_trip(self):
        """The catalog exported as OpenAPI rows and imported beside a copy of the arrays."""
        self.close_and_check_files()
        with Store.open(self.path, read_only=True) as source:
            text = source.export_time_series_associations_openapi()
        self.copies += 1
        target_path = os.path.join(self.directory, f"exchanged{self.copies}.h5")
        shutil.copy(self.path, target_path)
        exchanged = {i: r for i, r in self.model.rows.items() if r.spec.kind != "PersistentTimeSeries"}
        with Store.open_without_catalog(target_path) as target:
            assert target.import_time_series_associations_openapi(text) == len(exchanged)
            assert target.export_time_series_associations_openapi() == text
            assert sorted(m["id"] for m in target.list_metadata()) == sorted(exchanged)
            ids = sorted(exchanged)
            for row, read in zip((exchanged[i] for i in ids), target.read_by_ids(ids)):
                same_series(read, row.series)
        self.store = Store.open(self.path)

    @rule()
    def arrays_round_trip(self):
        """The arrays persisted over a file without a catalog, opened without one, and the rows imported."""
        if self.model.levels:
            return
        scratch = self.directory or tempfile.mkdtemp(prefix="kb-model-")
        target_path = os.path.join(scratch, "arrays-only.h5")
        try:
            text = self.store.export_time_series_associations_openapi()
            assert self.store.persist_arrays_to(target_path) is None
            assert not os.path.exists(target_path + ".sqlite")
            exchanged = {i: r for i, r in self.model.rows.items() if r.spec.kind != "PersistentTimeSeries"}
            with Store.open_without_catalog(target_path) as target:
                assert target.import_time_series_associations_openapi(text) == len(exchanged)
                ids = sorted(exchanged)
                for row, read in zip((exchanged[i] for i in ids), target.read_by_ids(ids)):
                    same_series(read, row.series)
            # Without its catalog again, as after an export: the next round
            # persists over a file without one.
            os.remove(target_path + ".sqlite")
            left = sorted(name for name in os.listdir(scratch) if name.startswith("arrays-only.h5"))
            assert left == ["arrays-only.h5"], left
        finally:
            if not self.directory:
                shutil.rmtree(scratch, ignore_errors=True)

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

    # -- readers ----------------------------------------------------------------

    def reader_filter(self, data, kinds):
        """The kind, resolution and filter of a reader of one of `kinds`: a filter naming a row
        (its cohort, which usually shares one timeline) or a random one (often refused)."""
        pool = sorted(i for i, r in self.model.rows.items() if r.spec.kind in kinds)
        if not pool:
            # Few stores hold every kind: add one to read.
            self.op_add(dict(data.draw(items()), spec=dataclasses.replace(data.draw(specs()),
                                                                         kind=data.draw(st.sampled_from(kinds)))))
            pool = sorted(i for i, r in self.model.rows.items() if r.spec.kind in kinds)
        if pool and data.draw(st.booleans()):
            row = self.model.rows[data.draw(st.sampled_from(pool))]
            f = {"owner_id": row.owner_id, "owner_category": row.category, "zoneless": row.spec.zoneless,
                 "features": {k: v for k, _, v in row.features}}
            if data.draw(st.booleans()):
                f["name"] = row.name
            return row.spec.kind, row.spec.resolution, f
        # The readers take every listing keyword but the kind, the resolution and the interval.
        f = {k: v for k, v in data.draw(filters()).items() if k not in ("time_series_type", "resolution", "interval")}
        return data.draw(st.sampled_from(kinds)), data.draw(st.sampled_from(["PT1H", "PT60M", "PT30M"])), f

    def static_cohort(self, kind, resolution, f):
        """The rows a static reader over the filter reads, or None when its build is refused:
        they must exist, share one spelling of time and, but for breakpoint series, one timeline."""
        keys = dict(f, time_series_type=kind, **({"resolution": resolution} if kind == "SingleTimeSeries" else {}))
        rows = [r for r in self.model.rows.values() if r.matches(keys)]
        timeline = {"SingleTimeSeries": lambda r: r.spec.steps, "NonSequentialTimeSeries":
                    lambda r: (r.spec.steps, r.spec.vector), "PersistentTimeSeries": lambda r: 0}[kind]
        if not rows or len({(r.spec.zoneless, timeline(r)) for r in rows}) > 1:
            return None
        return rows

    def check_static_reader(self, data, kind, resolution, f):
        """Builds a StaticReader over the filter and reads it at a few of its instants: every
        column holds what the model and read_by_id hold at that instant."""
        rows = self.static_cohort(kind, resolution, f)
        build = lambda: self.store.build_static_reader(resolution if kind == "SingleTimeSeries" else None,
                                                       time_series_type=kind, **f)
        if rows is None:
            with pytest.raises(kb.InvalidParameterError):
                build()
            return
        reader = build()
        groups = reader.groups()
        where = {i: (g, groups[g]["ids"].index(i)) for g in range(len(groups)) for i in groups[g]["ids"]}
        assert sorted(where) == sorted(r.id for r in rows)
        stamps = sorted({t for r in rows for t in r.series.timestamps})
        assert reader.timestamps() == stamps
        stored = {r.id: self.store.read_by_id(r.id) for r in rows}
        for k in sorted(set(data.draw(st.lists(st.integers(0, len(stamps) - 1), min_size=1, max_size=3)))):
            expected = {r.id: value_at(r.series, stamps[k]) for r in rows}
            if any(v is None for v in expected.values()):  # before a step function's first breakpoint
                with pytest.raises(kb.InvalidParameterError):
                    self.store.static_read(reader, stamps[k])
                continue
            assert self.store.static_read(reader, stamps[k]) is None
            for r in rows:
                g, column = where[r.id]
                same_values(reader.group_values(g)[column], expected[r.id])
                same_values(reader.group_values(g)[column], value_at(stored[r.id], stamps[k]))

    @rule(data=st.data())
    def static_reader(self, data):
        self.check_static_reader(data, *self.reader_filter(data, STATIC_KINDS))

    @rule(data=st.data())
    def forecast_reader(self, data):
        """A ForecastReader over the filter: the forecasts must exist and share one spelling of
        time and one window timeline; each read holds every entry's window of that start."""
        kind, resolution, f = self.reader_filter(data, ("Deterministic", "Probabilistic", "Scenarios"))
        rows = [r for r in self.model.rows.values() if r.matches(dict(f, time_series_type=kind, resolution=resolution))]
        build = lambda: self.store.build_forecast_reader(kind, resolution, **f)
        if not rows or len({(r.spec.zoneless, r.spec.steps) for r in rows}) > 1:
            with pytest.raises(kb.InvalidParameterError):
                build()
            return
        reader = build()
        entries = reader.entries()
        assert sorted(entries) == sorted(r.id for r in rows)
        start = rows[0].series.initial_timestamp
        steps = rows[0].spec.steps
        assert reader.timestamps() == [start + k * HOUR for k in range(steps)]
        axis = {"Deterministic": 1}.get(kind, 2)
        stored = {i: self.store.read_by_id(i).data for i in entries}
        for k in sorted(set(data.draw(st.lists(st.integers(0, steps - 1), min_size=1, max_size=3)))):
            assert self.store.forecast_read(reader, start + k * HOUR) is None
            for e, i in enumerate(entries):
                same_values(reader.entry_values(e), np.take(self.model.rows[i].series.data, k, axis=axis))
                same_values(reader.entry_values(e), np.take(stored[i], k, axis=axis))

    @rule(data=st.data())
    def readers_after_a_write_back(self, data):
        """Two rows sharing one array and a third with values of its own, filed together (one
        packed dataset), read whole (which fills the decoded copy of that dataset) and through a
        reader, then one of them removed (its column written back as whole chunks), then read
        through new readers: what the file holds, with values that compress or not."""
        base = data.draw(items())
        spec = dataclasses.replace(data.draw(specs()), kind=data.draw(st.sampled_from(STATIC_KINDS)))
        other = dataclasses.replace(spec, seed=(spec.seed + 1) % 4)
        batch = [dict(base, name=name, spec=s) for name, s in (("a", spec), ("b", spec), ("ab", other))]
        self.op_add_bulk(batch)
        features = typed_features(base["features"])
        ids = [i for i, r in self.model.rows.items() if (r.owner_id, r.category, r.features) ==
               (base["owner_id"], base["owner_category"], features) and r.spec in (spec, other)]
        if not ids:
            return
        same_series(self.store.read_by_id(ids[0]), self.model.rows[ids[0]].series)
        f = {"owner_id": base["owner_id"], "owner_category": base["owner_category"], "zoneless": spec.zoneless,
             "features": base["features"]}
        self.check_static_reader(data, spec.kind, spec.resolution, f)
        self.op_remove_by_ids([data.draw(st.sampled_from(ids))], None)
        self.check_static_reader(data, spec.kind, spec.resolution, f)
        self.store.flush()
        self.check_static_reader(data, spec.kind, spec.resolution, f)

    @rule(data=st.data())
    def arrow_round_trip(self, data):
        pool = sorted(i for i, r in self.model.rows.items() if r.spec.kind in STATIC_KINDS)
        if not pool:
            return
        row = self.model.rows[data.draw(st.sampled_from(pool))]
        read = self.store.read_by_id(row.id)
        back = type(read).from_arrow(read.to_arrow())
        same_series(back, row.series)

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
        # Store attributes and associations count as content too.
        assert self.store.is_empty() == (not (rows or self.model.attributes or self.model.attachments
                                              or self.model.edges))
        for category in (OwnerCategory.Component, OwnerCategory.SupplementalAttribute):
            assert sorted(self.store.list_owner_ids(category)) == sorted(
                {r.owner_id for r in rows.values() if r.category == category})
        assert self.store.in_transaction == bool(self.model.levels)
        assert self.store.read_only == self.model.read_only
        attributes = self.store.list_store_attributes()
        assert list(attributes.items()) == sorted(self.model.attributes.items(), key=lambda kv: kv[0].encode())
        for key in ATTRIBUTE_KEYS_USED:
            assert self.store.get_store_attribute(key) == self.model.attributes.get(key)
        assert [(v.id, v.component_id, v.component_type, v.attribute_id, v.attribute_type)
                for v in self.store.list_supplemental_attribute_associations()] == list(self.model.attachments)
        assert [(v.id, v.parent_id, v.parent_type, v.child_id, v.child_type)
                for v in self.store.list_parent_child_associations()] == list(self.model.edges)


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
