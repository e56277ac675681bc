"""Every unit test of the test build, as root on the guest's MIPS kernel,
inside sim/devsim run as on the host (guest/checks/job-tests): one pytest
case per case of the project's own tests, named as CTest names it.

The cases are the guest's own list (each GoogleTest program's
--gtest_list_tests there, each C program one case): collecting this module
boots the test router and asks it, and the same machine then runs every
case, one by one, from its console (guestcases.py judges each)."""

import pytest

import guestcases
from console import JOB_PROMPT, Machine

_router = {}


def _boot(config):
    """The test router, booted once for the session: (machine, cases, error)."""
    if "m" not in _router:
        from conftest import Site

        site = Site(config.getoption("--preset"))
        m = Machine(site, "devlib", kernel=site.guest / "vmlinux", initrd=site.guest / f"{site.preset}.cpio.gz",
                    append=" devlib.job=tests", rdinit="/init", prompt=JOB_PROMPT)
        config.add_cleanup(m.power_cut)
        _router["m"] = m
        try:
            m.power_on().wait_shell(300)
            guestcases.enter(m)
            _router["cases"], _router["error"] = guestcases.listed(m), None
        except Exception as e:  # told by the one case below
            _router["cases"], _router["error"] = [], f"{type(e).__name__}: {e}"
    return _router["m"], _router["cases"], _router["error"]


def pytest_generate_tests(metafunc):
    if "case" not in metafunc.fixturenames:
        return
    _, cases, error = _boot(metafunc.config)
    if error is not None:
        metafunc.parametrize("case", [("(the guest's list)", "! " + error)], ids=["guest-list"])
    else:
        metafunc.parametrize("case", cases, ids=[name for name, _ in cases])


@pytest.fixture(scope="module")
def router(request):
    m, _, _ = _boot(request.config)
    yield m
    m.power_cut()


def test_case(case, router):
    name, prog = case
    if name == "(the guest's list)":
        pytest.fail(f"the test router did not list its cases (console in {router.log.name}): {prog[2:]}")
    guestcases.run_case(router, name, prog, guestcases.skips())
