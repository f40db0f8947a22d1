"""Where a store's files are: second names (symbolic links, hard links), a
change of the working directory, and files moved or deleted under an open
store; a failed open that leaves the folder as it found it; creates that race
for one path."""

import contextlib
import gc
import os
import re
import shutil
import pathlib
import sqlite3
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field

import pytest

import kestrelbay as kb
from kestrelbay import IoError, MismatchedArtifactError, Store
from store_support import add, hourly


def names(store):
    return sorted(m["name"] for m in store.list_metadata())


def make_store(path):
    with Store.create(str(path)) as store:
        add(store, hourly("first"))


def all_files(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*"))


# ---------------------------------------------------------------------------
# One table: how the store is reached or disturbed, times what the call is.


@dataclass
class Layout:
    open_as: str                       # the name the store is opened by
    reopen: list                       # names that must open the store afterwards
    disturb: object = lambda: None     # runs after the open, before the call
    refused: dict = field(default_factory=dict)  # call -> words of the refusal
    after: object = lambda: None       # checks of the files afterwards


def symlink_pair(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    make_store(real / "P.h5")
    os.symlink(real / "P.h5", tmp_path / "L.h5")
    os.symlink(real / "P.h5.sqlite", tmp_path / "L.h5.sqlite")

    def after():
        for name in ("L.h5", "L.h5.sqlite"):
            link = tmp_path / name
            assert link.is_symlink(), name
            assert os.readlink(link) == str(real / name.replace("L", "P", 1))
        assert sorted(p.name for p in tmp_path.iterdir()) == ["L.h5", "L.h5.sqlite", "real"]

    return Layout(str(tmp_path / "L.h5"), [tmp_path / "L.h5", real / "P.h5"], after=after)


def store_linked_from_two_folders(tmp_path):
    """A store whose array file lies in `arrays`, its catalog in `catalogs`,
    opened as tmp_path/L.h5 through a link to each."""
    arrays, catalogs = tmp_path / "arrays", tmp_path / "catalogs"
    arrays.mkdir()
    catalogs.mkdir()
    make_store(arrays / "P.h5")
    os.rename(arrays / "P.h5.sqlite", catalogs / "Q.sqlite")
    os.symlink(arrays / "P.h5", tmp_path / "L.h5")
    os.symlink(catalogs / "Q.sqlite", tmp_path / "L.h5.sqlite")
    return arrays, catalogs


def symlinks_into_two_folders(tmp_path, monkeypatch):
    arrays, catalogs = store_linked_from_two_folders(tmp_path)

    def after():
        assert os.readlink(tmp_path / "L.h5") == str(arrays / "P.h5")
        assert os.readlink(tmp_path / "L.h5.sqlite") == str(catalogs / "Q.sqlite")
        assert all_files(arrays) == ["P.h5"] and all_files(catalogs) == ["Q.sqlite"]

    return Layout(str(tmp_path / "L.h5"), [tmp_path / "L.h5"], after=after)


def hard_links(tmp_path, monkeypatch):
    make_store(tmp_path / "P.h5")
    for suffix in (".h5", ".h5.sqlite"):
        os.link(tmp_path / f"P{suffix}", tmp_path / f"L{suffix}")
    split = "has 2 hard links; replacing it would split the store"

    def after():
        for suffix in (".h5", ".h5.sqlite"):
            assert os.stat(tmp_path / f"L{suffix}").st_ino == os.stat(tmp_path / f"P{suffix}").st_ino

    return Layout(str(tmp_path / "L.h5"), [tmp_path / "L.h5", tmp_path / "P.h5"],
                  refused={"compact": split, "persist_to itself": split, "persist_catalog": split},
                  after=after)


def chdir_after_relative_open(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    make_store(tmp_path / "a" / "s.h5")
    monkeypatch.chdir(tmp_path / "a")

    def after():
        assert list((tmp_path / "b").iterdir()) == []

    return Layout("s.h5", [tmp_path / "a" / "s.h5"],
                  disturb=lambda: monkeypatch.chdir(tmp_path / "b"), after=after)


MOVED = "were moved or deleted while it was open"


def folder_renamed(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    make_store(tmp_path / "a" / "s.h5")
    refused = dict.fromkeys(["add", "compact", "flush", "persist_to itself", "persist_catalog"], MOVED)

    def after():
        assert not (tmp_path / "a").exists()

    return Layout(str(tmp_path / "a" / "s.h5"), [tmp_path / "moved" / "s.h5"],
                  disturb=lambda: os.rename(tmp_path / "a", tmp_path / "moved"),
                  refused=refused, after=after)


def files_deleted(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    make_store(tmp_path / "a" / "s.h5")
    refused = dict.fromkeys(["add", "compact", "flush", "persist_to itself", "persist_catalog"], MOVED)

    def disturb():
        for entry in (tmp_path / "a").iterdir():
            entry.unlink()

    def after():
        assert list((tmp_path / "a").iterdir()) == []

    return Layout(str(tmp_path / "a" / "s.h5"), [], disturb=disturb, refused=refused, after=after)


LAYOUTS = [symlink_pair, symlinks_into_two_folders, hard_links, chdir_after_relative_open, folder_renamed, files_deleted]

# The call, the catalog mode it runs in, whether it adds "added" first (in
# memory, before the disturbance), and the names a reopen finds once it ran.
CALLS = {
    "add": ("attached", False, lambda store, own: add(store, hourly("added", offset=5.0)),
            ["added", "first"]),
    "compact": ("attached", False, lambda store, own: store.compact(), ["first"]),
    "flush": ("attached", False, lambda store, own: store.flush(), ["first"]),
    "persist_to itself": ("memory", True, lambda store, own: store.persist_to(own),
                          ["added", "first"]),
    "persist_catalog": ("memory", True, lambda store, own: store.persist_catalog(),
                        ["added", "first"]),
}


@pytest.mark.parametrize("call", CALLS, ids=list(CALLS))
@pytest.mark.parametrize("layout", LAYOUTS, ids=[f.__name__ for f in LAYOUTS])
def test_second_names_and_moved_files(tmp_path, monkeypatch, layout, call):
    mode, add_first, run, found = CALLS[call]
    place = layout(tmp_path, monkeypatch)
    store = Store.open(place.open_as, catalog=mode)
    own = os.path.abspath(place.open_as)  # the store's own name, before any chdir
    if add_first:
        add(store, hourly("added", offset=5.0))
    place.disturb()
    if call in place.refused:
        with pytest.raises(IoError) as raised:
            run(store, own)
        assert place.refused[call] in str(raised.value)
        # Reads go on; a refusal of moved files refuses every later write.
        assert "first" in names(store)
        if place.refused[call] == MOVED:
            with pytest.raises(IoError) as again:
                add(store, hourly("later", offset=9.0))
            assert str(again.value) == str(raised.value)
            assert "must be closed and reopened" in str(raised.value)
            found = ["first"]
        else:
            add(store, hourly("later", offset=9.0))  # everything else works as before
            found = ["first"] if mode == "memory" else ["first", "later"]
    else:
        run(store, own)
    store.close()
    place.after()
    assert not [p for p in all_files(tmp_path) if ".persist-" in p or ".repack-" in p]
    for name in place.reopen:
        # Writable: the close of a store whose folder moved may leave its last
        # write uncommitted, which a writable open rolls back.
        with Store.open(str(name)) as reopened:
            assert names(reopened) == found, name
            assert reopened.verify_integrity() == {"ok": True, "errors": []}


def test_a_link_made_to_the_array_file_of_an_open_store_is_the_same_store(tmp_path):
    make_store(tmp_path / "P.h5")
    with Store.open(str(tmp_path / "P.h5")) as store:
        os.symlink(tmp_path / "P.h5", tmp_path / "L.h5")
        with pytest.raises(kb.TimeSeriesError, match="already open in this process"):
            Store.open(str(tmp_path / "L.h5"))
        store.compact()
        assert (tmp_path / "L.h5").is_symlink()


OPENER = textwrap.dedent(
    """
    import sys
    from kestrelbay import Store
    for name in sys.argv[1:]:
        try:
            Store.open(name).close()
            print("opened")
        except Exception as error:
            print(type(error).__name__)
    """
)


@pytest.mark.parametrize("call", ["compact", "persist_to itself"])
def test_after_a_swap_through_a_link_another_process_finds_the_store_held_by_either_name(tmp_path, call):
    """One file under both names, so one lock: no second writer gets in."""
    make_store(tmp_path / "P.h5")
    for suffix in (".h5", ".h5.sqlite"):
        os.symlink(tmp_path / f"P{suffix}", tmp_path / f"L{suffix}")
    mode = "memory" if call == "persist_to itself" else "attached"
    with Store.open(str(tmp_path / "L.h5"), catalog=mode) as store:
        store.compact() if call == "compact" else store.persist_to(str(tmp_path / "L.h5"))
        child = subprocess.run([sys.executable, "-c", OPENER, str(tmp_path / "P.h5"), str(tmp_path / "L.h5")],
                               capture_output=True, text=True, timeout=120,
                               env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert child.stdout.split() == ["InvalidParameterError", "InvalidParameterError"], child.stderr


# ---------------------------------------------------------------------------
# A failed open leaves the folder as it found it.


def stamped_array_file_alone(tmp_path):
    """A store's array file whose catalog was deleted."""
    make_store(tmp_path / "P.h5")
    os.remove(tmp_path / "P.h5.sqlite")
    return tmp_path / "P.h5"


def damaged_kept_catalog(tmp_path):
    """A persist onto a new path killed before its catalog rename, whose kept
    catalog (named by the stamp both new files carry) was damaged since."""
    make_store(tmp_path / "s.h5")
    catalog = sqlite3.connect(f"file:{tmp_path / 's.h5.sqlite'}?immutable=1", uri=True)
    [(stamp,)] = catalog.execute("SELECT generation FROM catalog_identity").fetchall()
    catalog.close()
    kept = tmp_path / f"s.h5.sqlite.persist-{stamp[:16]}"
    os.rename(tmp_path / "s.h5.sqlite", kept)
    with open(kept, "r+b") as file:
        file.write(b"\0" * 100)
    return tmp_path / "s.h5"


def interrupted_open_without_catalog(tmp_path):
    """An array file whose catalog's name holds only the empty claim a killed
    open_without_catalog leaves (or an empty file put there)."""
    path = stamped_array_file_alone(tmp_path)
    (tmp_path / "P.h5.sqlite").write_bytes(b"")
    return path


@pytest.mark.parametrize("keywords", [{}, {"catalog": "memory"}, {"read_only": True}],
                         ids=["read-write", "memory", "read-only"])
@pytest.mark.parametrize("setup", [stamped_array_file_alone, damaged_kept_catalog,
                                   interrupted_open_without_catalog],
                         ids=["array file alone", "damaged kept catalog", "empty file as catalog"])
def test_a_failed_open_leaves_the_folder_as_it_found_it(tmp_path, setup, keywords):
    path = setup(tmp_path)
    before = {p: p.read_bytes() if not p.is_symlink() else os.readlink(p) for p in tmp_path.iterdir()}
    with pytest.raises(kb.TimeSeriesError) as raised:
        Store.open(str(path), **keywords)
    if not keywords:
        assert type(raised.value) is MismatchedArtifactError
    if setup is interrupted_open_without_catalog:
        assert type(raised.value) is MismatchedArtifactError
        assert (f"{path}.sqlite is an empty file, not a catalog: an open_without_catalog of {path} was "
                "interrupted before it made the catalog there") in str(raised.value)
        assert str(raised.value).endswith("call open_without_catalog again, which completes it")
    after = {p: p.read_bytes() if not p.is_symlink() else os.readlink(p) for p in tmp_path.iterdir()}
    assert after == before
    if setup is interrupted_open_without_catalog:
        with Store.open_without_catalog(str(path)) as store:
            assert names(store) == []
        Store.open(str(path)).close()


@pytest.mark.parametrize("link", ["to nothing", "into a loop"])
@pytest.mark.parametrize("call", [
    lambda at, store: Store.create(str(at)),
    lambda at, store: Store.create(str(at), overwrite=True, catalog="memory"),
    lambda at, store: Store.open(str(at), read_only=True),
    lambda at, store: Store.open_copy(str(store), str(at)),
    lambda at, store: Store.open_copy(str(at), str(store.parent / "copy.h5")),
], ids=["create", "create with overwrite", "open", "copy onto it", "copy from it"])
def test_a_dangling_link_is_refused_before_anything_is_made(tmp_path, link, call):
    make_store(tmp_path / "s.h5")
    at = tmp_path / "L.h5"
    os.symlink(tmp_path / "gone" / "x.h5" if link == "to nothing" else at, at)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(IoError) as raised:
        call(at, tmp_path / "s.h5")
    assert str(raised.value) == (f"{at} is a symbolic link that leads {link}: no store can be made or "
                                 "opened through it; remove the link or point it at a store")
    assert sorted(os.listdir(tmp_path)) == before


# ---------------------------------------------------------------------------
# Links into another store, reserved names, a user's file at the catalog's
# name: refused before anything is written, the other store left whole.


def source_store(tmp_path):
    make_store(tmp_path / "src.h5")
    return Store.open(str(tmp_path / "src.h5"))


def copy_of_source(tmp_path, at):
    make_store(tmp_path / "src.h5")
    Store.open_copy(str(tmp_path / "src.h5"), at).close()


PLACING = {
    "create": lambda tmp_path, at: Store.create(at).close(),
    "create with overwrite": lambda tmp_path, at: Store.create(at, overwrite=True).close(),
    "persist_to": lambda tmp_path, at: source_store(tmp_path).persist_to(at),
    "persist_arrays_to": lambda tmp_path, at: source_store(tmp_path).persist_arrays_to(at),
    "open_copy": copy_of_source,
}


def folder(tmp_path):
    return {p.name: os.readlink(p) if p.is_symlink() else p.read_bytes()
            for p in tmp_path.iterdir() if not p.name.startswith("src.h5")}


@pytest.mark.parametrize("call", list(PLACING))
@pytest.mark.parametrize("link", ["L.h5 -> X.h5", "L.h5.sqlite -> X.h5.sqlite"])
def test_a_call_through_a_link_into_another_store_is_refused_and_that_store_stays(tmp_path, link, call):
    make_store(tmp_path / "X.h5")
    name, target = link.split(" -> ")
    os.symlink(target, tmp_path / name)
    before = folder(tmp_path)
    with pytest.raises(IoError, match="are not the two halves of one store") as raised:
        PLACING[call](tmp_path, str(tmp_path / "L.h5"))
    for half in ("X.h5", "L.h5.sqlite") if name == "L.h5" else ("L.h5", "X.h5.sqlite"):
        assert str(tmp_path / half) in str(raised.value)
    gc.collect()
    assert folder(tmp_path) == before
    for read_only in (True, False):
        with Store.open(str(tmp_path / "X.h5"), read_only=read_only) as store:
            assert names(store) == ["first"]


REPLACING = {
    "create with overwrite": lambda tmp_path, at: Store.create(at, overwrite=True).close(),
    "create with overwrite, the catalog in memory":
        lambda tmp_path, at: Store.create(at, overwrite=True, catalog="memory").close(),
    "persist_to": lambda tmp_path, at: source_store(tmp_path).persist_to(at),
}


@pytest.mark.parametrize("call", list(REPLACING))
def test_a_catalog_restored_from_a_backup_is_replaced_with_its_array_file(tmp_path, call):
    # Two plain files at the store's own names, of different saves: the open
    # says how to go on, and a replacing call replaces both.
    at = tmp_path / "X.h5"
    Store.create(str(at)).close()
    shutil.copy(tmp_path / "X.h5.sqlite", tmp_path / "backup.sqlite")
    Store.create(str(at), overwrite=True).close()
    shutil.copy(tmp_path / "backup.sqlite", tmp_path / "X.h5.sqlite")
    with pytest.raises(MismatchedArtifactError) as raised:
        Store.open(str(at))
    assert str(raised.value).startswith("the HDF5 file and its catalog do not carry the same generation stamp")
    assert "overwrite=True" in str(raised.value)
    assert f"move {tmp_path / 'X.h5.sqlite'} away" in str(raised.value)
    REPLACING[call](tmp_path, str(at))
    if call == "persist_to":
        with Store.open(str(at)) as store:
            assert names(store) == ["first"]
    elif call == "create with overwrite":
        with Store.open(str(at)) as store:
            assert names(store) == []
    else:
        assert not (tmp_path / "X.h5.sqlite").exists()
        with Store.open_without_catalog(str(at)) as store:
            assert names(store) == []


def test_an_open_through_a_link_to_a_stores_array_file_opens_that_store(tmp_path):
    make_store(tmp_path / "run3.h5")
    os.symlink("run3.h5", tmp_path / "latest.h5")
    with Store.open(str(tmp_path / "latest.h5"), read_only=True) as store:
        assert names(store) == ["first"]
    with Store.open(str(tmp_path / "latest.h5")) as store:
        add(store, hourly("second", offset=2.0))
    assert sorted(os.listdir(tmp_path)) == ["latest.h5", "run3.h5", "run3.h5.sqlite"]
    with Store.open(str(tmp_path / "run3.h5")) as store:
        assert names(store) == ["first", "second"]


@pytest.mark.parametrize("call", list(PLACING))
@pytest.mark.parametrize("name, form", [
    ("X.h5.persist-0123456789abcdef", "<name>.persist-<16 hex digits>"),
    ("X.h5.persist-0123456789abcdef-journal", "<name>-journal"),
    ("X.h5.sqlite.persist-0123456789abcdef-wal", "<name>-wal"),
    ("X.h5.repack-0123456789abcdef", "<name>.repack-<16 hex digits>"),
    ("X.h5.persist-pending", "<name>.persist-pending"),
])
def test_no_store_is_made_at_a_name_that_a_stores_own_files_take(tmp_path, name, form, call):
    make_store(tmp_path / "X.h5")
    before = folder(tmp_path)
    with pytest.raises(IoError, match=f"has the form {re.escape(form)}, which is reserved"):
        PLACING[call](tmp_path, str(tmp_path / name))
    gc.collect()
    assert folder(tmp_path) == before
    with Store.open(str(tmp_path / "X.h5")) as store:
        store.compact()
        assert names(store) == ["first"]


@pytest.mark.parametrize("call", list(PLACING))
def test_a_users_file_at_the_catalogs_name_is_never_replaced(tmp_path, call):
    make_store(tmp_path / "X.h5")
    notes = tmp_path / "T.h5.sqlite"
    notes.write_text("my notes\n")
    with pytest.raises(IoError, match="is a file that is not an SQLite database, not a catalog") as raised:
        PLACING[call](tmp_path, str(tmp_path / "T.h5"))
    assert str(raised.value).startswith(str(notes))
    gc.collect()
    assert notes.read_text() == "my notes\n"
    assert sorted(p for p in os.listdir(tmp_path) if not p.startswith("src.h5")) == \
        ["T.h5.sqlite", "X.h5", "X.h5.sqlite"]


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
@pytest.mark.parametrize("thing, words", [
    ("a text file", "file is not a database"),
    ("a directory", "unable to open database file"),
])
def test_an_open_of_a_store_whose_catalog_name_is_no_catalog_fails_as_sqlite_does(tmp_path, thing, words,
                                                                                  read_only):
    make_store(tmp_path / "T.h5")
    notes = tmp_path / "T.h5.sqlite"
    notes.unlink()
    if thing == "a directory":
        notes.mkdir()
        (notes / "inside").write_text("mine\n")
    else:
        notes.write_text("my notes\n")
    before = all_files(tmp_path)
    with pytest.raises(kb.StorageError) as raised:
        Store.open(str(tmp_path / "T.h5"), read_only=read_only)
    assert str(raised.value).startswith(f"sqlite: {words} ({notes}, the name of the catalog of the store at"), \
        str(raised.value)
    assert all_files(tmp_path) == before
    if thing == "a text file":
        assert notes.read_text() == "my notes\n"


# ---------------------------------------------------------------------------
# The claim a make leaves at the catalog's name: every making call treats it
# alike, whether its maker died (taken over) or lives (refused, saying so).

def _source(tmp_path):
    source = Store.create(in_memory=True)
    source.set_store_attribute("made", "yes")
    return source


MAKERS = {
    "create": lambda tmp_path, at: Store.create(str(at)).close(),
    "overwrite": lambda tmp_path, at: Store.create(str(at), overwrite=True).close(),
    "persist_to": lambda tmp_path, at: _source(tmp_path).persist_to(str(at)),
    "persist_arrays_to": lambda tmp_path, at: _source(tmp_path).persist_arrays_to(str(at)),
    "open_copy": lambda tmp_path, at: Store.open_copy(str(tmp_path / "src.h5"), str(at)).close(),
}


@pytest.mark.parametrize("call", MAKERS, ids=list(MAKERS))
def test_a_lone_claim_is_taken_over_by_every_making_call(tmp_path, call):
    make_store(tmp_path / "src.h5")
    at = tmp_path / "T.h5"
    (tmp_path / "T.h5.sqlite").write_bytes(b"")
    MAKERS[call](tmp_path, at)
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("T.h5"))
    assert left == (["T.h5"] if call == "persist_arrays_to" else ["T.h5", "T.h5.sqlite"])
    assert os.path.getsize(tmp_path / "T.h5") > 0


@pytest.mark.parametrize("call", MAKERS, ids=list(MAKERS))
def test_a_live_claim_refuses_every_making_call_saying_why(tmp_path, call):
    import fcntl
    make_store(tmp_path / "src.h5")
    at = tmp_path / "T.h5"
    claim = tmp_path / "T.h5.sqlite"
    claim.write_bytes(b"")
    with open(claim, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(kb.StoreExistsError) as raised:
            MAKERS[call](tmp_path, at)
    message = str(raised.value)
    assert "(another process is making a store there)" in message, message
    assert "explicit replacing form" not in message, message
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("T.h5")) == ["T.h5.sqlite"]


# ---------------------------------------------------------------------------
# Creates and persists racing for one path: one wins, the others are told a
# store is there (or, replacing, that another process has it open). The
# racers meet at barriers on their pipes: each says it is ready and waits for
# the word to go, and, once it answered, waits for the word to let its store
# go. So the winner holds its store open until every racer answered, and
# exactly one wins each round, however the racers are scheduled.

RACER = textwrap.dedent(
    """
    import sys
    import kestrelbay as kb
    from kestrelbay import Store
    directory, me, rounds, catalog, call = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    def wait_for(word):
        got = sys.stdin.readline().strip()
        if got != word:
            sys.exit(f"waited for {word!r}, got {got!r}")
    for r in range(rounds):
        target = f"{directory}/s{r}.h5"
        source = None
        copied = None
        if call == "open_copy":
            copied = f"{directory}/src-{me}-{r}.h5"
            with Store.create(copied) as original:
                original.set_store_attribute("winner", me)
        if call.startswith("persist"):
            source = Store.create(in_memory=True)
            source.set_store_attribute("winner", me)
        print("ready", flush=True)
        wait_for("go")
        store = None
        try:
            if source is not None:
                getattr(source, call)(target)
            elif copied is not None:
                store = Store.open_copy(copied, target)
            else:
                store = Store.create(target, catalog=catalog, overwrite=call == "overwrite")
                store.set_store_attribute("winner", me)
            print("won", flush=True)
        except Exception as error:
            print(type(error).__name__, str(error).replace(chr(10), " "), flush=True)
        wait_for("release")
        if store is not None:
            store.close()
        if source is not None:
            source.close()
    """
)


@pytest.mark.parametrize("catalog, calls", [
    ("attached", ("create", "create")),
    ("memory", ("create", "create")),
    ("attached", ("overwrite", "overwrite", "overwrite")),
    ("memory", ("overwrite", "overwrite", "overwrite")),
    ("attached", ("create", "overwrite", "create")),
    ("memory", ("create", "overwrite", "create")),
    ("attached", ("create", "persist_to")),
    ("attached", ("create", "persist_arrays_to")),
    ("memory", ("create", "persist_arrays_to", "create")),
    ("attached", ("open_copy", "open_copy")),
    ("attached", ("open_copy", "create")),
    ("attached", ("open_copy", "overwrite")),
    ("memory", ("open_copy", "overwrite")),
    ("attached", ("open_copy", "persist_to")),
    ("attached", ("open_copy", "persist_arrays_to")),
], ids=lambda v: v if isinstance(v, str) else "-".join(v))
def test_of_racing_creates_one_wins_and_the_others_are_told_why(tmp_path, catalog, calls):
    rounds = 20
    sync = tmp_path / "sync"
    sync.mkdir()
    racers = [subprocess.Popen([sys.executable, "-c", RACER, str(sync), str(me), str(rounds), catalog, call],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
              for me, call in enumerate(calls)]

    def hear(racer):
        line = racer.stdout.readline()
        assert line, f"a racer ended: {racer.stderr.read()}"
        return line.rstrip("\n")

    def tell(word):
        for racer in racers:
            racer.stdin.write(word + "\n")
            racer.stdin.flush()

    results = []
    try:
        for r in range(rounds):
            for racer in racers:
                assert hear(racer) == "ready"
            tell("go")
            results.append([hear(racer) for racer in racers])
            tell("release")
        for racer in racers:
            _, err = racer.communicate(timeout=600)
            assert racer.returncode == 0, err
    finally:
        for racer in racers:
            if racer.poll() is None:
                racer.kill()
                racer.communicate()
    in_use = "another process has it open; close it there first"
    for r, outcomes in enumerate(results):
        winners = [me for me in range(len(calls)) if outcomes[me] == "won"]
        assert len(winners) == 1, outcomes
        for me, outcome in enumerate(outcomes):
            if me not in winners:
                assert outcome.startswith("StoreExistsError ") or (
                    outcome.startswith("IoError ") and in_use in outcome), outcomes
        left = sorted(p.name for p in sync.iterdir() if p.name.startswith(f"s{r}."))
        # The winner's catalog stayed in memory, or it wrote none.
        won_by = calls[winners[0]]
        if (catalog == "memory" and won_by in ("create", "overwrite")) or won_by == "persist_arrays_to":
            assert left == [f"s{r}.h5"]
            continue
        assert left == [f"s{r}.h5", f"s{r}.h5.sqlite"]
        with Store.open(str(sync / f"s{r}.h5"), read_only=True) as store:
            assert store.get_store_attribute("winner") == str(winners[0])
    assert [p.name for p in sync.iterdir() if ".persist-" in p.name] == [], "no temporary is left"


def test_a_transaction_whose_folder_moved_meanwhile_does_not_commit(tmp_path):
    (tmp_path / "a").mkdir()
    make_store(tmp_path / "a" / "s.h5")
    store = Store.open(str(tmp_path / "a" / "s.h5"))
    with pytest.raises(IoError, match=MOVED):
        with store.transaction():
            add(store, hourly("inside", offset=3.0))
            os.rename(tmp_path / "a", tmp_path / "moved")
    assert names(store) == ["first"]
    store.close()
    assert not (tmp_path / "a").exists()
    with Store.open(str(tmp_path / "moved" / "s.h5")) as reopened:
        assert names(reopened) == ["first"]
        assert reopened.verify_integrity() == {"ok": True, "errors": []}


# A folder renamed while its store is open: the close commits the array file
# with its journal where that now lies, and removes it there, so a read-only
# open of the moved store finds no hot journal, whatever the store did
# before the move.
BEFORE_THE_MOVE = {
    "nothing": lambda store: None,
    "an add": lambda store: add(store, hourly("added", offset=2.0)),
    "a refused add after it": None,  # the add comes after the move, and is refused
}


@pytest.mark.parametrize("before", BEFORE_THE_MOVE, ids=list(BEFORE_THE_MOVE))
def test_a_store_whose_folder_was_renamed_while_open_leaves_no_hot_journal(tmp_path, before):
    (tmp_path / "a").mkdir()
    make_store(tmp_path / "a" / "s.h5")
    store = Store.open(str(tmp_path / "a" / "s.h5"))
    expected = ["first"]
    if BEFORE_THE_MOVE[before] is not None:
        BEFORE_THE_MOVE[before](store)
        expected = names(store)
    os.rename(tmp_path / "a", tmp_path / "moved")
    if BEFORE_THE_MOVE[before] is None:
        with pytest.raises(IoError, match=MOVED):
            add(store, hourly("refused", offset=4.0))
    store.close()
    # (SQLite removes the catalog's log by the name it opened it by, so the
    # log may stay, checkpointed: the next open reads it and changes nothing.)
    assert not (tmp_path / "moved" / "s.h5-journal").exists()
    with Store.open(str(tmp_path / "moved" / "s.h5"), read_only=True) as reopened:
        assert names(reopened) == expected
        assert reopened.verify_integrity() == {"ok": True, "errors": []}


def test_a_persist_through_links_stopped_between_its_renames_is_completed_beside_the_real_catalog(tmp_path):
    """The store's own catalog is a link into another folder: the kept new
    catalog lies beside the real one, where a writable open finds it."""
    arrays, catalogs = store_linked_from_two_folders(tmp_path)
    # As a persist onto the store itself leaves it when killed after its first
    # rename: the new array file's own catalog kept, the old one in place.
    kept = catalogs / "Q.sqlite.persist-0123456789abcdef"
    (catalogs / "Q.sqlite").rename(kept)
    with contextlib.closing(sqlite3.connect(kept)) as db:
        db.execute("VACUUM INTO ?", (str(catalogs / "Q.sqlite"),))
    with contextlib.closing(sqlite3.connect(catalogs / "Q.sqlite")) as db, db:
        db.execute("UPDATE catalog_identity SET generation = ?", ("0" * 32,))
    with pytest.raises(MismatchedArtifactError, match="read-write open"):
        Store.open(str(tmp_path / "L.h5"), read_only=True)
    with Store.open(str(tmp_path / "L.h5")) as store:
        assert names(store) == ["first"]
    assert (tmp_path / "L.h5.sqlite").is_symlink()
    assert not kept.exists()


# ---------------------------------------------------------------------------
# A persist onto a free path killed between its renames leaves the new array
# file in place, the empty claim at the catalog's name and the new catalog
# waiting under its own name: the store there is the new one. Whatever call
# comes first works on that store, replaces it whole, or refuses and keeps it.


def persist_stopped_between_its_renames(tmp_path):
    with Store.create(str(tmp_path / "staged.h5")) as store:
        add(store, hourly("kept"))
    catalog = sqlite3.connect(f"file:{tmp_path / 'staged.h5.sqlite'}?immutable=1", uri=True)
    [(stamp,)] = catalog.execute("SELECT generation FROM catalog_identity").fetchall()
    catalog.close()
    os.rename(tmp_path / "staged.h5", tmp_path / "T.h5")
    os.rename(tmp_path / "staged.h5.sqlite", tmp_path / f"T.h5.sqlite.persist-{stamp[:16]}")
    (tmp_path / "T.h5.sqlite").write_bytes(b"")
    make_store(tmp_path / "P.h5")
    return tmp_path / "T.h5"


def _persist(tmp_path, at, how):
    with Store.open(str(tmp_path / "P.h5"), read_only=True) as source:
        getattr(source, how)(str(at))


# call -> (what it raises, or None; the rows the path holds afterwards)
FIRST_CALLS = {
    "open": (lambda tmp_path, at: Store.open(str(at)).close(), None, ["kept"]),
    "open read-only": (lambda tmp_path, at: Store.open(str(at), read_only=True).close(),
                       MismatchedArtifactError, ["kept"]),
    "open_without_catalog": (lambda tmp_path, at: Store.open_without_catalog(str(at)).close(),
                             kb.StoreExistsError, ["kept"]),
    "persist_arrays_to": (lambda tmp_path, at: _persist(tmp_path, at, "persist_arrays_to"),
                          kb.StoreExistsError, ["kept"]),
    "persist_to": (lambda tmp_path, at: _persist(tmp_path, at, "persist_to"), None, ["first"]),
    "open_copy onto it": (lambda tmp_path, at: Store.open_copy(str(tmp_path / "P.h5"), str(at)).close(),
                          kb.StoreExistsError, ["kept"]),
    "open_copy from it": (lambda tmp_path, at: Store.open_copy(str(at), str(tmp_path / "Q.h5")).close(),
                          MismatchedArtifactError, ["kept"]),
    "create": (lambda tmp_path, at: Store.create(str(at)).close(), kb.StoreExistsError, ["kept"]),
    "create overwrite": (lambda tmp_path, at: Store.create(str(at), overwrite=True).close(), None, []),
}


@pytest.mark.parametrize("call", FIRST_CALLS, ids=list(FIRST_CALLS))
def test_the_first_call_after_a_persist_stopped_between_its_renames_keeps_its_rows(tmp_path, call):
    at = persist_stopped_between_its_renames(tmp_path)
    run, raises, after = FIRST_CALLS[call]
    if raises is None:
        run(tmp_path, at)
    else:
        with pytest.raises(raises):
            run(tmp_path, at)
    with Store.open(str(at)) as store:
        assert names(store) == after
        assert store.verify_integrity() == {"ok": True, "errors": []}
    assert not [p for p in tmp_path.iterdir() if ".persist-" in p.name]


# ---------------------------------------------------------------------------
# A create, overwrite or persist killed at a moment of its run (as a killed
# kernel or an OOM kill stops it): the path opens as the old store or the new
# one, and where it holds no store a plain create succeeds.

KILLED = textwrap.dedent(
    """
    import sys
    import numpy as np
    import kestrelbay as kb
    from kestrelbay import Store
    call, target = sys.argv[1], sys.argv[2]
    source = None
    if call == "persist_to":
        source = Store.create(in_memory=True)
        source.set_store_attribute("made_by", "persist")
    print("go", flush=True)
    if source is not None:
        source.persist_to(target)
    else:
        store = Store.create(target, overwrite=call == "overwrite")
        store.set_store_attribute("made_by", call)
        store.close()
    print("done", flush=True)
    """
)


@pytest.mark.parametrize("call", ["create", "overwrite", "persist_to"])
def test_a_killed_make_leaves_the_old_store_or_the_new_one(tmp_path, call):
    outcomes = set()
    for round_, delay in enumerate([0.0, 0.002, 0.005, 0.01, 0.02, 0.04] * 2):
        target = tmp_path / f"k{round_}.h5"
        if call == "overwrite":
            with Store.create(str(target)) as old:
                old.set_store_attribute("made_by", "old")
        child = subprocess.Popen([sys.executable, "-c", KILLED, call, str(target)], stdout=subprocess.PIPE,
                                 text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert child.stdout.readline().strip() == "go"
        time.sleep(delay)
        child.kill()
        child.wait()
        try:
            with Store.open(str(target)) as store:
                made_by = store.get_store_attribute("made_by") if store.list_store_attributes() else None
                outcomes.add(made_by)
                # The old store, or the new one (before or after its first write).
                assert made_by in ({"old", "overwrite", None} if call == "overwrite"
                                   else {call if call != "persist_to" else "persist", None}), made_by
                assert store.verify_integrity() == {"ok": True, "errors": []}
        except IoError as error:
            # Nothing was made: the path takes a plain create.
            assert call != "overwrite", error
            assert not target.exists(), error
            with Store.create(str(target)):
                pass
            outcomes.add("nothing")
    assert outcomes


# ---------------------------------------------------------------------------
# A catalog reached through a link into another folder, which a replacing
# create whose catalog stays in memory deleted: the link it left leading
# nowhere takes open_without_catalog; one a user left so is refused.


def catalog_linked_into_another_folder(tmp_path):
    """A/X.h5 with its catalog at cats/X.sqlite, A/X.h5.sqlite a link to it."""
    folder, cats = tmp_path / "A", tmp_path / "cats"
    folder.mkdir()
    cats.mkdir()
    make_store(folder / "X.h5")
    os.rename(folder / "X.h5.sqlite", cats / "X.sqlite")
    os.symlink("../cats/X.sqlite", folder / "X.h5.sqlite")
    return folder / "X.h5", cats


def replaced_through_a_catalog_link(tmp_path):
    path, cats = catalog_linked_into_another_folder(tmp_path)
    with Store.create(str(path), overwrite=True, catalog="memory") as store:
        add(store, hourly("second"))
    link = path.parent / "X.h5.sqlite"
    assert os.path.islink(link) and not os.path.exists(link)
    return path, cats


@pytest.mark.parametrize("first", ["nothing", "an open", "an open with its catalog in memory"])
def test_open_without_catalog_makes_the_catalog_through_the_link_a_replacing_create_left(tmp_path, first):
    path, cats = replaced_through_a_catalog_link(tmp_path)
    if first == "an open":
        with pytest.raises(MismatchedArtifactError):
            Store.open(str(path))
    elif first != "nothing":
        with Store.open_without_catalog(str(path), catalog="memory") as store:
            assert names(store) == []
        assert os.listdir(cats) != []
    with Store.open_without_catalog(str(path)) as store:
        assert names(store) == []
        add(store, hourly("third"))
    assert os.readlink(tmp_path / "A" / "X.h5.sqlite") == "../cats/X.sqlite"
    assert os.listdir(cats) == ["X.sqlite"]
    with Store.open(str(path)) as store:
        assert names(store) == ["third"]


def test_persist_catalog_through_the_link_leaves_only_the_catalog(tmp_path):
    path, cats = catalog_linked_into_another_folder(tmp_path)
    with Store.create(str(path), overwrite=True, catalog="memory") as store:
        add(store, hourly("second"))
        store.persist_catalog()
    assert os.listdir(cats) == ["X.sqlite"]
    with Store.open(str(path)) as store:
        assert names(store) == ["second"]


@pytest.mark.parametrize("how", [
    "the link's folder is gone (a drive not mounted)",
    "the link was pointed elsewhere",
    "the user deleted the catalog",
])
def test_a_catalog_link_a_user_left_leading_nowhere_refuses_open_without_catalog(tmp_path, how):
    if how == "the user deleted the catalog":
        path, cats = catalog_linked_into_another_folder(tmp_path)
        os.remove(cats / "X.sqlite")
    else:
        path, cats = replaced_through_a_catalog_link(tmp_path)
        if how.startswith("the link's folder"):
            os.rename(cats, tmp_path / "unmounted")
        else:
            os.remove(path.parent / "X.h5.sqlite")
            os.symlink("../other/X.sqlite", path.parent / "X.h5.sqlite")
    link = path.parent / "X.h5.sqlite"
    before = all_files(tmp_path)
    with pytest.raises(IoError) as raised:
        Store.open_without_catalog(str(path))
    assert str(raised.value) == (f"{link} is a symbolic link that leads to nothing: no store can be made "
                                 "or opened through it; remove the link or point it at a store")
    assert all_files(tmp_path) == before


# ---------------------------------------------------------------------------
# An array file without a catalog file: each open keeps its kind and words,
# and says after them that no catalog file is there and what opens the file.


def memory_catalog_closed(tmp_path):
    with Store.create(str(tmp_path / "T.h5"), catalog="memory") as store:
        add(store, hourly("kept in memory"))


def arrays_persisted_alone(tmp_path):
    with Store.create(in_memory=True) as store:
        add(store, hourly("first"))
        store.persist_arrays_to(str(tmp_path / "T.h5"))


def replaced_by_a_memory_catalog_create(tmp_path):
    make_store(tmp_path / "T.h5")
    with Store.create(str(tmp_path / "T.h5"), overwrite=True, catalog="memory") as store:
        add(store, hourly("kept in memory"))


@pytest.mark.parametrize("keywords", [{}, {"read_only": True}, {"catalog": "memory"}],
                         ids=["read-write", "read-only", "catalog in memory"])
@pytest.mark.parametrize("setup", [memory_catalog_closed, arrays_persisted_alone,
                                   replaced_by_a_memory_catalog_create])
def test_an_open_of_an_array_file_without_a_catalog_says_none_is_there(tmp_path, setup, keywords):
    setup(tmp_path)
    at, catalog = tmp_path / "T.h5", tmp_path / "T.h5.sqlite"
    kind = MismatchedArtifactError if keywords == {} else kb.StorageError
    with pytest.raises(kind) as raised:
        Store.open(str(at), **keywords)
    message = str(raised.value)
    if kind is MismatchedArtifactError:
        assert message.startswith("the HDF5 file and its catalog do not carry the same generation stamp "
                                  "(HDF5: "), message
        assert ", catalog: none); they are halves of two different saves" in message, message
    else:
        assert message.startswith(f"sqlite: unable to open database file (catalog {catalog}: No such file "
                                  "or directory); no catalog file is at"), message
    assert f"o catalog file is at {catalog}: the array file {at} has none (its catalog stayed in memory" \
        in message, message
    assert message.endswith("open_without_catalog opens the array file with a new, empty catalog"), message
    assert not catalog.exists()
    with Store.open_without_catalog(str(at)) as store:
        assert names(store) == []


@pytest.mark.parametrize("name", ["T.h5.sqlite-wal", "T.h5.sqlite-shm", "T.h5.sqlite-journal"])
@pytest.mark.parametrize("keywords", [{}, {"read_only": True}, {"catalog": "memory"}],
                         ids=["read-write", "read-only", "catalog in memory"])
def test_an_open_that_fails_on_a_folder_at_a_catalog_side_file_names_the_folder(tmp_path, name, keywords):
    make_store(tmp_path / "T.h5")
    folder = tmp_path / name
    folder.mkdir()
    try:
        Store.open(str(tmp_path / "T.h5"), **keywords).close()
    except kb.StorageError as raised:
        role = {"-wal": "catalog's log", "-shm": "catalog's log index", "-journal": "catalog's journal"}[
            name[len("T.h5.sqlite"):]]
        message = str(raised)
        assert message.startswith("sqlite: "), message
        assert message.endswith(
            f"; {folder}, the name of the {role} of the store at {tmp_path / 'T.h5'}, is a directory; no "
            "call replaces or deletes it: move it away, or give the store another name"), message
    else:
        # SQLite opens past it: nothing to say.
        assert name != "T.h5.sqlite-wal"
    assert folder.is_dir()


@pytest.mark.parametrize("call", [
    lambda at: Store.create(str(at)),
    lambda at: Store.create(str(at), overwrite=True),
], ids=["create", "create with overwrite"])
def test_a_folder_at_the_array_files_name_is_named_so(tmp_path, call):
    at = tmp_path / "F.h5"
    at.mkdir()
    with pytest.raises(IoError) as raised:
        call(at)
    assert str(raised.value) == (f"{at}, the name of the array file of the store at {at}, is a directory; no "
                                 "call replaces or deletes it: move it away, or give the store another name")
