"""Runs the examples of the guide (docs/*.md) and of README.md as tests.

Sybil collects every ```python block of those pages: a block that starts with
`>>>` is a doctest whose shown output must match, any other block must run
without raising. Blocks of other languages (```sh, ```text, ```json) are never
collected, so shell commands such as `pip install .` do not run. The blocks
of one page share one namespace and run in page order, each page in a folder
of its own under pytest's temporary directory, so that the stores the
examples make never land in the work tree.
"""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent


def _is_guide_page(path: Path) -> bool:
    path = path.resolve()
    return path.suffix == ".md" and (path == ROOT / "README.md" or path.parent == ROOT / "docs")


@pytest.fixture(scope="module")
def page_folder(tmp_path_factory):
    """The folder a page's examples run in; the stores they leave open are closed at its end."""
    folder = tmp_path_factory.mktemp("page")
    before = os.getcwd()
    os.chdir(folder)
    try:
        yield folder
    finally:
        os.chdir(before)


def _give_root(namespace):
    # The examples that check the guide against the tree's own files find it here.
    namespace["REPO_ROOT"] = ROOT


def _close_stores(namespace):
    import kestrelbay

    for value in list(namespace.values()):
        if isinstance(value, kestrelbay.Store):
            value.close()


_collect = None


def pytest_collect_file(file_path, parent):
    global _collect
    if not _is_guide_page(file_path):
        return None
    if _collect is None:
        try:
            from sybil import Sybil
            from sybil.parsers.markdown import PythonCodeBlockParser, SkipParser
        except ImportError as error:  # pragma: no cover - requirements.txt pins it
            raise pytest.UsageError(
                f"the examples of {file_path.name} need sybil ({error}); "
                "install the test requirements with `pip install -r requirements.txt`") from error
        import doctest

        _collect = Sybil(
            parsers=[
                PythonCodeBlockParser(doctest_optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE),
                SkipParser(),
            ],
            patterns=["*.md"],
            fixtures=["page_folder"],
            setup=_give_root,
            teardown=_close_stores,
        ).pytest()
    return _collect(file_path, parent)
