"""The project's own test cases run one by one on the guest's kernel, from
the console's shell inside the test job's sandbox (guest/checks/job-tests),
each judged here: a case passes when it exits 0 and GoogleTest counts it
passed (a C program: when it exits 0); a disabled case is reported skipped;
a case that skips itself must be named in guest/checks/skips.txt, with the
reason, and is then reported skipped."""

import fnmatch
import re

import pytest

from conftest import SRC

SKIPS = SRC / "guest" / "checks" / "skips.txt"
# The bound of one case, as CTest's (the longest take about 60 s here).
CASE_TIMEOUT = 300


def skips():
    """[(pattern, reason)] of guest/checks/skips.txt."""
    out = []
    for line in SKIPS.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            pattern, _, reason = line.partition(" ")
            out.append((pattern, reason.strip()))
    return out


def enter(m):
    """The shell at the test programs, as CTest runs them."""
    m.out('cd "$DEVLIB_BINARY_DIR/tests"')
    # A write that never fails must still end (64 MiB in 512-byte blocks).
    m.out("ulimit -f 131072")


def listed(m):
    """[(name, program)] of every case the guest's own list names: each
    GoogleTest program's cases as it lists them, each C program one case."""
    cases = []
    for line in m.out("cat /guest/tests").splitlines():
        kind, prog = line.split()
        if kind == "c":
            cases.append((f"C.{prog}", prog))
            continue
        out, st = m.run(f"./{prog} --gtest_list_tests </dev/null 2>&1")
        if st != 0:
            cases.append((f"{prog}.(its list)", f"! {out.strip()[-2000:]}"))
            continue
        suite = None
        for l in out.splitlines():
            if l.startswith("  "):
                cases.append((suite + l.split()[0], prog))
            elif l.strip():
                suite = l.split()[0]
    return cases


def run_case(m, name, prog, skip_list):
    """Runs the case NAME of PROG in the shell and judges it."""
    assert not prog.startswith("! "), f"{name[:-len('.(its list)')]} --gtest_list_tests failed:\n{prog[2:]}"
    command = f"./{prog}" if name.startswith("C.") else f"./{prog} --gtest_filter={name}"
    # GoogleTest's own closing count: a status of 0 alone is also what a
    # filter that ran nothing (a disabled case) or a case that exited early gives.
    # SIGKILL: a case that ignores SIGTERM would hold the shell, and every
    # case after it, past the bound.
    out, _ = m.run(f"timeout -s KILL {CASE_TIMEOUT} {command} >/tmp/case.out 2>&1 </dev/null; st=$?; "
                   "grep -q '^\\[  SKIPPED \\]' /tmp/case.out && s=1 || s=0; "
                   "grep -q '^\\[  PASSED  \\] 1 test\\.$' /tmp/case.out && r=1 || r=0; "
                   "echo \"status $st skipped $s ran $r\"; "
                   "[ $st = 0 ] && [ $s = 0 ] && [ $r = 1 ] || tail -n 80 /tmp/case.out", CASE_TIMEOUT + 60)
    first, _, rest = out.partition("\n")
    got = re.fullmatch(r"status (\d+) skipped ([01]) ran ([01])", first)
    assert got, f"{command}: the shell answered {out!r}"
    status, skipped, ran = int(got.group(1)), got.group(2) == "1", got.group(3) == "1"
    assert status == 0, f"{command} exited with status {status}" + \
        (" (killed: more than %d s)" % CASE_TIMEOUT if status == 137 else "") + f"; its output's end:\n{rest}"
    if skipped:
        for pattern, reason in skip_list:
            if fnmatch.fnmatchcase(name, pattern):
                pytest.skip(f"skipped itself on the guest's kernel: {reason}")
        raise AssertionError(f"{name} skipped itself, but guest/checks/skips.txt does not name it; its output:\n"
                             f"{rest}")
    if not ran and not name.startswith("C."):
        if re.search(r"(^|[./])DISABLED_", name):
            pytest.skip("disabled in its source (not run, as CTest reports it)")
        raise AssertionError(f"{command} exited with status 0 but GoogleTest did not count one passed test "
                             f"(it ended early, or its filter matched nothing); its output's end:\n{rest}")
