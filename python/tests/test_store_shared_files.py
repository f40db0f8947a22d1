"""Files that a store shares with another one by mistake: links that lead a
target's names to another store's halves, a store made by hand at a side-file
name, folders at a store's names. No call replaces, moves or writes them; each
is refused before anything changes, and every other store opens as it was."""

import gc
import os
import pathlib
from dataclasses import dataclass, field

import pytest

from kestrelbay import IoError, Store, StoreExistsError
from store_support import add, hourly


def make_store(path, series):
    with Store.create(str(path)) as store:
        add(store, hourly(series))


def names(path):
    with Store.open(str(path)) as store:
        return sorted(m["name"] for m in store.list_metadata())


def relink(link, target):
    os.unlink(link)
    os.symlink(target, link)


def snapshot(root):
    """Every file under root but the source store's: a link's target, or
    the bytes."""
    out = {}
    for p in sorted(pathlib.Path(root).rglob("*")):
        if p.name.startswith("src.h5"):
            continue
        rel = str(p.relative_to(root))
        out[rel] = ("->", os.readlink(p)) if p.is_symlink() else "<dir>" if p.is_dir() else p.read_bytes()
    return out


# ---------------------------------------------------------------------------
# Links into another store's halves: the target's two names lead to files of
# two different stores (or to one half of a store whose other half lies
# elsewhere).


@dataclass
class Shared:
    target: pathlib.Path
    stores: dict                       # array file -> the series it holds, once mended
    mend: object = lambda: None        # corrects the mistaken links before the stores are opened
    replacing_words: str = "are not the two halves of one store"


def folders(tmp_path):
    for name in ("A", "arr", "cats"):
        (tmp_path / name).mkdir()
    return tmp_path / "A", tmp_path / "arr", tmp_path / "cats"


def x_apart(tmp_path, array_too=False):
    """A/X.h5.sqlite -> ../cats/X.sqlite, and with `array_too`
    A/X.h5 -> ../arr/X.h5."""
    a, arr, cats = folders(tmp_path)
    x = (arr if array_too else a) / "X.h5"
    make_store(x, "x")
    os.rename(f"{x}.sqlite", cats / "X.sqlite")
    if array_too:
        os.symlink("../arr/X.h5", a / "X.h5")
    os.symlink("../cats/X.sqlite", a / "X.h5.sqlite")
    return a, arr, cats


def catalog_link_shared_target_absent(tmp_path):
    a, _, _ = x_apart(tmp_path)
    os.symlink("../cats/X.sqlite", a / "Y.h5.sqlite")
    return Shared(a / "Y.h5", {a / "X.h5": ["x"]},
                  replacing_words="lies apart from its array file")


def y_linked_into_x(tmp_path, array_half):
    """Y in A/, one of its halves moved to arr/ or cats/ and its name linked
    to X's same half instead; mended by linking it to Y's own again."""
    a, arr, cats = x_apart(tmp_path, array_too=array_half)
    make_store(a / "Y.h5", "y")
    name, kept, x_half = ((a / "Y.h5", arr / "Y.h5", "../arr/X.h5") if array_half
                          else (a / "Y.h5.sqlite", cats / "Y.sqlite", "../cats/X.sqlite"))
    os.rename(name, kept)
    os.symlink(x_half, name)
    return Shared(a / "Y.h5", {a / "X.h5": ["x"], a / "Y.h5": ["y"]},
                  mend=lambda: relink(name, os.path.relpath(kept, a)))


def catalog_link_shared_target_present(tmp_path):
    return y_linked_into_x(tmp_path, array_half=False)


def array_link_beside_another_catalog(tmp_path):
    return y_linked_into_x(tmp_path, array_half=True)


def array_link_beside_a_lone_claim(tmp_path):
    a, _, _ = x_apart(tmp_path, array_too=True)
    os.symlink("../arr/X.h5", a / "Y.h5")
    (a / "Y.h5.sqlite").write_bytes(b"")
    return Shared(a / "Y.h5", {a / "X.h5": ["x"]}, replacing_words="lies apart from its catalog")


def crossed_catalog_links(tmp_path):
    """X.h5.sqlite -> Ycat.sqlite, Y.h5.sqlite -> Xcat.sqlite."""
    for store in ("X", "Y"):
        make_store(tmp_path / f"{store}.h5", store.lower())
        os.rename(tmp_path / f"{store}.h5.sqlite", tmp_path / f"{store}cat.sqlite")
    os.symlink("Ycat.sqlite", tmp_path / "X.h5.sqlite")
    os.symlink("Xcat.sqlite", tmp_path / "Y.h5.sqlite")

    def mend():
        relink(tmp_path / "X.h5.sqlite", "Xcat.sqlite")
        relink(tmp_path / "Y.h5.sqlite", "Ycat.sqlite")

    return Shared(tmp_path / "Y.h5", {tmp_path / "X.h5": ["x"], tmp_path / "Y.h5": ["y"]}, mend=mend)


FORMS = [catalog_link_shared_target_absent, catalog_link_shared_target_present,
         array_link_beside_another_catalog, array_link_beside_a_lone_claim, crossed_catalog_links]


def source(tmp_path):
    make_store(tmp_path / "src.h5", "source")
    return Store.open(str(tmp_path / "src.h5"))


def from_memory():
    store = Store.create(in_memory=True)
    add(store, hourly("memory"))
    return store


def copy_source(tmp_path, at):
    make_store(tmp_path / "src.h5", "source")
    Store.open_copy(str(tmp_path / "src.h5"), str(at)).close()


# The call, and whether it replaces what stands at the target (else it only
# makes a store where none is, and its refusal is that of a taken name).
CALLS = {
    "create(overwrite=True)": (True, lambda tmp_path, at: Store.create(str(at), overwrite=True).close()),
    "create(overwrite=True), memory catalog":
        (True, lambda tmp_path, at: Store.create(str(at), overwrite=True, catalog="memory").close()),
    "persist_to": (True, lambda tmp_path, at: source(tmp_path).persist_to(str(at))),
    "persist_to from memory": (True, lambda tmp_path, at: from_memory().persist_to(str(at))),
    "persist_arrays_to": (False, lambda tmp_path, at: source(tmp_path).persist_arrays_to(str(at))),
    "create": (False, lambda tmp_path, at: Store.create(str(at)).close()),
    "open_copy": (False, copy_source),
}


@pytest.mark.parametrize("call", CALLS, ids=list(CALLS))
@pytest.mark.parametrize("form", FORMS, ids=[f.__name__ for f in FORMS])
def test_a_call_through_links_into_another_store_is_refused_and_every_store_stays(tmp_path, form, call):
    shared = form(tmp_path)
    replaces, run = CALLS[call]
    before = snapshot(tmp_path)
    with pytest.raises((IoError, StoreExistsError)) as raised:
        run(tmp_path, shared.target)
    if replaces:
        assert type(raised.value) is IoError
        text = str(raised.value)
        assert shared.replacing_words in text
        # Both files the target's names lead to, and what to do.
        assert os.path.realpath(shared.target) in text
        assert os.path.realpath(str(shared.target) + ".sqlite") in text
        assert "nothing was replaced" in text and "link" in text
    gc.collect()
    assert snapshot(tmp_path) == before
    shared.mend()
    for array_file, series in shared.stores.items():
        assert names(array_file) == series, array_file


@pytest.mark.parametrize("call", [c for c, (replaces, _) in CALLS.items() if replaces])
def test_a_store_whose_halves_lie_apart_joined_by_links_is_replaced_whole(tmp_path, call):
    a, _, _ = x_apart(tmp_path, array_too=True)
    CALLS[call][1](tmp_path, a / "X.h5")
    assert os.readlink(a / "X.h5") == "../arr/X.h5"
    assert os.readlink(a / "X.h5.sqlite") == "../cats/X.sqlite"
    if "memory catalog" in call:
        return
    assert names(a / "X.h5") == {"persist_to": ["source"], "persist_to from memory": ["memory"]}.get(call, [])


# ---------------------------------------------------------------------------
# A store made by hand at the name of another store's catalog index: the
# copy that reads that catalog would write the index, so it is refused as
# that store's opens are.


def test_open_copy_never_writes_a_store_at_its_sources_log_index(tmp_path):
    make_store(tmp_path / "X.h5", "x")
    make_store(tmp_path / "Z.h5", "z")
    os.rename(tmp_path / "Z.h5", tmp_path / "X.h5.sqlite-shm")
    os.rename(tmp_path / "Z.h5.sqlite", tmp_path / "X.h5.sqlite-shm.sqlite")
    before = snapshot(tmp_path)
    with pytest.raises(IoError, match="is the array file of another store") as raised:
        Store.open_copy(str(tmp_path / "X.h5"), str(tmp_path / "C.h5"))
    assert str(tmp_path / "X.h5.sqlite-shm") in str(raised.value)
    gc.collect()
    assert snapshot(tmp_path) == before
    os.rename(tmp_path / "X.h5.sqlite-shm", tmp_path / "Z.h5")
    os.rename(tmp_path / "X.h5.sqlite-shm.sqlite", tmp_path / "Z.h5.sqlite")
    assert names(tmp_path / "Z.h5") == ["z"]
    assert names(tmp_path / "X.h5") == ["x"]


# ---------------------------------------------------------------------------
# A folder at a name that a file of the store would take: never moved aside
# (to a name reserved for temporaries) or deleted.


FOLDER_CALLS = {name: run for name, (_, run) in CALLS.items()}


@pytest.mark.parametrize("call", FOLDER_CALLS, ids=list(FOLDER_CALLS))
@pytest.mark.parametrize("name, store_there", [
    ("T.h5", False),
    ("T.h5-journal", False),
    ("T.h5.sqlite-wal", False),
    ("T.h5.sqlite-shm", True),
    ("T.h5.sqlite-journal", True),
])
def test_a_folder_at_a_name_of_the_stores_files_is_refused_and_stays(tmp_path, call, name, store_there):
    if store_there:
        make_store(tmp_path / "T.h5", "t")
    folder = tmp_path / name
    folder.mkdir()
    (folder / "mine.txt").write_text("my notes\n")
    before = snapshot(tmp_path)
    with pytest.raises(IoError, match="is a directory; no call replaces or deletes it") as raised:
        FOLDER_CALLS[call](tmp_path, tmp_path / "T.h5")
    assert str(raised.value).startswith(os.path.realpath(folder))
    gc.collect()
    assert snapshot(tmp_path) == before
    if store_there:
        os.rename(folder, tmp_path / "kept")
        assert names(tmp_path / "T.h5") == ["t"]
