"""guestcases.py's judge of one case, on the PC's own shell: stand-in
programs that end as a case can (no qemu)."""

import subprocess

import pytest

import guestcases


class Shell:
    """Machine.run's contract on the PC: (output, status) of one shell line,
    run in DIR."""

    def __init__(self, d):
        self.d = d

    def run(self, command, timeout=60):
        command = command.replace("/tmp/case.out", str(self.d / "case.out"))
        r = subprocess.run(["sh", "-c", command], cwd=self.d, capture_output=True, text=True, timeout=timeout)
        return r.stdout, r.returncode


RAN = "[ RUN      ] S.C\n[       OK ] S.C (0 ms)\n[  PASSED  ] 1 test.\n"
SKIPPED = "[ RUN      ] S.C\n[  SKIPPED ] S.C (0 ms)\n[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n"

# (what, case name, the program's output, its status, the verdict)
CASES = [
    ("passes", "S.C", RAN, 0, "passed"),
    ("fails", "S.C", "[  FAILED  ] S.C (0 ms)\n", 1, "failed"),
    ("its filter matched nothing", "S.C", "[  PASSED  ] 0 tests.\n", 0, "failed"),
    ("ended early with status 0", "S.C", "[ RUN      ] S.C\n", 0, "failed"),
    ("disabled", "S.DISABLED_C", "[  PASSED  ] 0 tests.\n\n  YOU HAVE 1 DISABLED TEST\n", 0, "skipped"),
    ("skipped itself, named in the list", "S.Listed", SKIPPED, 0, "skipped"),
    ("skipped itself, not named", "S.C", SKIPPED, 0, "failed"),
    ("a C program that exits 0", "C.prog", "", 0, "passed"),
    ("a C program that fails", "C.prog", "", 3, "failed"),
]


@pytest.mark.parametrize("what,name,output,status,verdict", CASES, ids=[c[0] for c in CASES])
def test_the_judge_of_one_case(what, name, output, status, verdict, tmp_path):
    (tmp_path / "out").write_text(output)
    prog = tmp_path / "prog"
    prog.write_text(f"#!/bin/sh\ncat '{tmp_path / 'out'}'\nexit {status}\n")
    prog.chmod(0o755)
    try:
        guestcases.run_case(Shell(tmp_path), name, "prog", [("S.Listed", "a reason")])
        got = "passed"
    except pytest.skip.Exception:
        got = "skipped"
    except AssertionError:
        got = "failed"
    assert got == verdict, f"a case that {what}: judged {got}"
