"""dialgate in the guest (the test build, guest/checks/job-programs: dialgate
and arbd started in the sandbox, the control port guest/checks/control on
10081), checked from the PC with the service tests' own black-box checks
(guest/host/dialgate_remote_test.cpp): one pytest case per case of that
client, as its --gtest_list_tests names them.

The PC's way in is a tap in a network namespace of qemu's own (the PC
10.0.2.2, the guest 10.0.2.15), not qemu's user network: that crashed
(SIGSEGV, qemu 7.2) on the client's resets and after a few thousand
connections through a forwarded port. As root; elsewhere qemu's forwarded
ports."""

import os
import subprocess

import pytest

from conftest import SRC
from console import Machine

CLIENT = SRC / "build" / "guest" / "dialgate_remote_test"


def client_cases():
    """The client's cases, as it lists them (guest/mips-system builds it)."""
    if not CLIENT.exists():
        return ["(no client)"]
    r = subprocess.run([str(CLIENT), "--gtest_list_tests"], capture_output=True, text=True)
    if r.returncode != 0:
        # What it listed before it failed is not every case.
        return [f"(its list ended with status {r.returncode})"]
    cases, suite = [], None
    for line in r.stdout.splitlines():
        if line.startswith("  "):
            cases.append(suite + line.split()[0])
        elif line.strip():
            suite = line.split()[0]
    return cases or ["(no client)"]


def tap_usable():
    return os.geteuid() == 0 and os.path.exists("/dev/net/tun")


@pytest.fixture(scope="module")
def guest(site):
    """The programs job booted; (machine, dialgate's address, the control
    port's address, what runs the client in the PC's network)."""
    tap = tap_usable()
    nic = "tap,ifname=tap0,script=no,downscript=no,model=pcnet" if tap else "user,model=pcnet,restrict=on"
    m = Machine(site, "programs", kernel=site.guest / "vmlinux", initrd=site.guest / f"{site.preset}.cpio.gz",
                nics=[nic], append=" devlib.job=programs", rdinit="/init",
                forward=None if tap else {"dialgate": 10080, "control": 10081}, tap=tap)
    m.power_on()
    try:
        m.expect_console(r"guest: ready: dialgate \d+, arbd \d+", 300)
        if tap:
            yield m, "10.0.2.15:10080", "10.0.2.15:10081", ["nsenter", "-t", str(m.pid), "-n"]
        else:
            yield m, f"127.0.0.1:{m.ports['dialgate']}", f"127.0.0.1:{m.ports['control']}", []
    finally:
        m.power_cut()


@pytest.mark.parametrize("case", client_cases())
def test_dialgate_from_the_pc(case, guest, saw):
    assert not case.startswith("("), \
        f"{CLIENT} --gtest_list_tests: {case} (a missing client or none listed: guest/mips-system programs builds it)"
    m, gate, control, enter = guest
    r = subprocess.run([*enter, str(CLIENT), f"--gtest_filter={case}"], capture_output=True, text=True,
                       timeout=600, env=dict(os.environ, DEVLIB_DIALGATE=gate, DEVLIB_GUEST_CONTROL=control))
    assert r.returncode == 0 and "[  PASSED  ] 1 test." in r.stdout, \
        f"{case} against dialgate on {gate}: status {r.returncode}\n{r.stdout[-4000:]}{r.stderr[-2000:]}"
    assert m.child.isalive(), f"qemu ended during {case}"
    saw(f"{case}: passed against dialgate on {gate}")
