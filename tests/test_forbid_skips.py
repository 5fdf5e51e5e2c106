"""The shared conftest turns skips into failures while ORVESSA_FORBID_SKIPS=1, so a kit missing
from the install shows as a red run."""

from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

SKIPPING_TESTS = {
    "test_skip_in_test": 'import pytest\n\ndef test_kit():\n    pytest.skip("kit missing")\n',
    "test_skip_at_import": 'import pytest\n\npytest.importorskip("no_such_kit_here")\n\ndef test_kit():\n    pass\n',
}


@pytest.mark.parametrize(
    "setting, outcomes",
    [("1", {"failed": 1, "errors": 1, "skipped": 0}), ("0", {"failed": 0, "errors": 0, "skipped": 2})],
)
def test_skips_fail_only_while_forbidden(pytester, monkeypatch, setting, outcomes):
    monkeypatch.setenv("ORVESSA_FORBID_SKIPS", setting)
    pytester.makeconftest(Path(__file__).with_name("conftest.py").read_text())
    pytester.makepyfile(**SKIPPING_TESTS)
    result = pytester.runpytest(
        "--import-mode=importlib", "-p", "no:cacheprovider", "--continue-on-collection-errors"
    )
    result.assert_outcomes(**outcomes)
    if setting == "1":
        result.stdout.fnmatch_lines(["*skipped while ORVESSA_FORBID_SKIPS=1*kit missing*"])
