import os
import stat

import pytest

from orvessa._atomic_write import remove_stale_temporaries, replace_file


def write_text(text):
    def write(tmp):
        tmp.write_text(text)

    return write


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_new_file_gets_the_mode_a_plain_open_would_give(tmp_path):
    target = tmp_path / "new.json"
    probe = tmp_path / "probe"
    probe.write_text("")  # created by a plain open, under the process umask
    replace_file(target, write_text("{}"))
    assert target.read_text() == "{}"
    assert mode(target) == mode(probe)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.json", "probe"]


def test_existing_file_is_replaced_and_keeps_its_mode(tmp_path):
    target = tmp_path / "stats.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    replace_file(target, write_text("new"))
    assert target.read_text() == "new" and mode(target) == 0o640


@pytest.mark.parametrize("error", [OSError("disk full"), KeyboardInterrupt()])
def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path, error):
    target = tmp_path / "m.parquet"
    target.write_text("whole")

    def write(tmp):
        tmp.write_text("hal")
        raise error

    with pytest.raises(type(error)):
        replace_file(target, write)
    assert target.read_text() == "whole"
    assert [p.name for p in tmp_path.iterdir()] == ["m.parquet"]


def test_temporary_file_lies_beside_the_target(tmp_path):
    seen = []
    target = tmp_path / "sub" / "f.txt"
    target.parent.mkdir()
    replace_file(target, lambda tmp: (seen.append(tmp), tmp.write_text("x")))
    assert seen[0].parent == target.parent and seen[0] != target and not seen[0].exists()


@pytest.mark.parametrize("chain", [1, 2])
def test_a_symbolic_link_is_written_through_to_its_target(tmp_path, chain):
    real = tmp_path / "data" / "metrics.json"
    real.parent.mkdir()
    real.write_text("stale")
    os.chmod(real, 0o640)
    link = real
    for hop in range(chain):  # a link to a link ends at the same file
        nxt = tmp_path / f"link{hop}.json"
        nxt.symlink_to(link)
        link = nxt
    replace_file(link, write_text("fresh"))
    assert link.is_symlink() and real.read_text() == "fresh" and mode(real) == 0o640
    assert sorted(p.name for p in real.parent.iterdir()) == ["metrics.json"]


def test_a_dangling_link_creates_its_target(tmp_path):
    link = tmp_path / "out.json"
    link.symlink_to(tmp_path / "made.json")
    replace_file(link, write_text("{}"))
    assert link.is_symlink() and (tmp_path / "made.json").read_text() == "{}"


def test_links_that_go_round_in_a_circle_are_refused_and_left_alone(tmp_path):
    first, second = tmp_path / "a", tmp_path / "b"
    first.symlink_to(second)
    second.symlink_to(first)
    with pytest.raises(OSError, match="Too many levels of symbolic links"):
        replace_file(first, write_text("x"))
    assert first.is_symlink() and second.is_symlink() and len(list(tmp_path.iterdir())) == 2


def test_a_killed_writers_temporaries_go_with_the_next_write_and_live_ones_stay(tmp_path):
    target = tmp_path / "state.json"
    stale = tmp_path / ".state.json.dead01.tmp"
    stale.write_text("half")
    seen = []

    def write(tmp):
        # While this write runs, its own temporary is locked: a second cleaner leaves it alone.
        remove_stale_temporaries(target)
        seen.append(tmp.exists())
        tmp.write_text("whole")

    replace_file(target, write)
    assert seen == [True] and not stale.exists() and target.read_text() == "whole"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["state.json"]
