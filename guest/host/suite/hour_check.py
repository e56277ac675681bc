"""arbd's scheduled restart, the one case that needs an hour of uptime, on
the guest's own clock: the test router booted under qemu's instruction
counter (guest/checks/job-hour races that clock past the hour), then the
case from the test job's shell; it may not skip here. By hand
(`guest/mips-system hour PRESET`), not part of all: that clock is too uneven
to bound a test by (a boot took 32 s of it one time and 3,200 s another)."""

import os

import pexpect

import guestcases
from console import JOB_PROMPT

# Seconds of real time for the boot and the race past the hour.
BOUND = float(os.environ.get("DEVLIB_HOUR_BOUND", "900"))

CASE = "ArbdProgram.CommitsThenRestartsAtTheConfiguredMinute"


def test_arbds_scheduled_restart_after_an_hour_of_uptime(site, machines, saw):
    shift = os.environ.get("DEVLIB_GUEST_ICOUNT_SHIFT", "10")
    # No network card: under the counter qemu's user network only complains.
    m = machines("hour", kernel=site.guest / "vmlinux", initrd=site.guest / f"{site.preset}.cpio.gz",
                 append=" devlib.job=hour", rdinit="/init", prompt=JOB_PROMPT,
                 extra=["-nic", "none", "-icount", f"shift={shift},sleep=on"])
    m.power_on()
    try:
        up = m.expect_console(r"guest: up (\d+) s on its own clock, (\d+) s of it spent racing there", BOUND)
    except pexpect.TIMEOUT:
        raise AssertionError(f"the guest's clock did not pass the hour within {BOUND:.0f} s of real time "
                             f"(DEVLIB_HOUR_BOUND); its console: {m.console()[-300:]!r}") from None
    m.wait_shell(600)
    guestcases.enter(m)
    guestcases.run_case(m, CASE, "arbd_test", skip_list=[])
    saw(f"up {up.group(1)} s on the guest's clock ({up.group(2)} s of real time racing); {CASE} passed")
