"""The router's start under BusyBox init (process 1, rootfs/etc/inittab), as
`guest/mips-system run` boots it, checked from the PC and on its console:
init starts dialgate, which answers from the PC; killed, it is started
again; arbd runs once; the WAN card takes its lease at boot; RebootSystem
(SIGTERM to process 1) makes init shut down and restart the machine."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import SRC, WAN

# Seconds from power-on within which dialgate must answer: 8 to 14 s here
# on 2 cores shared with builds.
BOUND = float(os.environ.get("DEVLIB_BOOT_BOUND", "60"))


def redirect(port):
    """The first line of dialgate's answer to one GET through PORT, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
            s.settimeout(3)
            data = b""
            while b"\r\n" not in data:
                more = s.recv(256)
                if not more:
                    break
                data += more
            return data.split(b"\r\n")[0].decode(errors="replace") or None
    except OSError:
        return None


class Router:
    pass


@pytest.fixture(scope="module")
def router(site, tmp_path_factory):
    """The test build booted as the router (rdinit=/sbin/init) with both
    cards; dialgate's port and the control port (guest/checks/boot-control,
    for the PC's dialgate client) forwarded from 127.0.0.1."""
    from console import Machine

    r = Router()
    r.m = Machine(site, "boot", kernel=site.guest / "vmlinux", initrd=site.guest / f"{site.preset}.cpio.gz",
                  nics=["user,model=pcnet,restrict=on", WAN], append=" devlib.job=boot",
                  forward={"dialgate": 10080, "control": 10081})
    r.t0 = time.monotonic()
    r.m.power_on()
    r.dialgate, r.control = r.m.ports["dialgate"], r.m.ports["control"]
    # dialgate answers within the bound (the PC polls; the console is read as it comes).
    r.answered = None
    while time.monotonic() - r.t0 < BOUND:
        if redirect(r.dialgate) == "HTTP/1.1 302 Redirect":
            r.answered = time.monotonic() - r.t0
            break
        r.m.pump(0.2)
    r.m.wait_shell()
    yield r
    r.m.power_cut()


def pids(m, name):
    """[(pid, ppid)] of the processes named NAME."""
    out = m.out(f"for p in $(pidof {name}); do s=$(cat /proc/$p/stat) && set -- ${{s##*) }} && echo $p $2; done")
    return [tuple(int(w) for w in line.split()) for line in out.splitlines() if line.strip()]


def test_the_documented_inittab_is_the_one_the_guest_boots(site):
    doc = site.step("doc_inittab").stdout
    own = (SRC / "guest" / "rootfs" / "etc" / "inittab").read_text()
    assert doc == own, f"docs/INTEGRATION.md's inittab differs from guest/rootfs/etc/inittab:\n{doc}\n---\n{own}"


def test_init_starts_dialgate_and_it_answers_from_the_pc(router, site, saw):
    assert router.answered is not None, f"dialgate did not answer on 127.0.0.1:{router.dialgate} within {BOUND} s"
    ps = pids(router.m, "dialgate")
    assert len(ps) == 1 and ps[0][1] == 1, f"dialgate's processes (pid, ppid): {ps}"
    started = f"starting pid {ps[0][0]}, tty '': '/usr/bin/dialgate'"
    assert started in router.m.console(), "init's start of /usr/bin/dialgate is not on the console"
    client = site.step("checker").stdout.strip()
    r = subprocess.run([client, "--gtest_filter=Guest.AnswersByteForByteAndStoresTheHandle"], capture_output=True,
                       text=True, env=dict(os.environ, DEVLIB_DIALGATE=f"127.0.0.1:{router.dialgate}",
                                           DEVLIB_GUEST_CONTROL=f"127.0.0.1:{router.control}"))
    assert r.returncode == 0, f"dialgate answered after {router.answered:.1f} s, but not as it must:\n{r.stdout}"
    saw(f"init started /usr/bin/dialgate (pid {ps[0][0]}); it answered from the PC after {router.answered:.1f} s "
        f"(bound {BOUND:.0f} s), redirect and handle as they must be")


def test_dialgate_killed_is_started_again(router, saw):
    old = pids(router.m, "dialgate")
    assert len(old) == 1, f"set-up: dialgate's processes: {old}"
    router.m.out(f"kill -KILL {old[0][0]}")
    t0 = time.monotonic()
    new = []
    while time.monotonic() - t0 < 30:
        new = pids(router.m, "dialgate")
        if len(new) == 1 and new[0][0] != old[0][0] and redirect(router.dialgate) == "HTTP/1.1 302 Redirect":
            break
        time.sleep(0.2)
    assert len(new) == 1 and new[0][0] != old[0][0] and new[0][1] == 1, \
        f"dialgate killed (pid {old[0][0]}): processes (pid, ppid) 30 s later: {new}"
    saw(f"SIGKILL to dialgate (pid {old[0][0]}): init started it again (pid {new[0][0]}), answering "
        f"{time.monotonic() - t0:.1f} s later")


def test_arbd_runs_once_and_ends(router, saw):
    m = router.m
    arb = m.out("nvram get ARB_EN")
    assert arb != "1", f"set-up: ARB_EN must not be \"1\" in the guest's store; it reads {arb}"
    # By now init has gone round its loop several times, once a second.
    exits = [l for l in m.out("/guest/pacct show /run/pacct").splitlines() if l.startswith("arbd ")]
    starts = m.console().count("tty '': '/usr/bin/arbd'")
    running = m.out("pidof arbd || true")
    assert len(exits) == 1 and re.fullmatch(r"arbd pid \d+ ppid 1 exit 0", exits[0]) and starts == 1 \
        and running == "", f"arbd with ARB_EN \"{arb}\": started {starts} times, its exits {exits}, running: {running}"
    saw(f"arbd with ARB_EN \"{arb}\": started once by init, {exits[0]}, not started again")


def test_the_wan_card_takes_its_lease_at_boot(router, saw):
    m = router.m
    t0 = time.monotonic()
    lease = ""
    while time.monotonic() - t0 < 90 and not lease:
        lease = m.out("grep '^bound ' /tmp/wan-events 2>/dev/null | head -n 1 || true")
        if not lease:
            time.sleep(0.5)
    assert lease, f"no lease within 90 s; udhcpc said: {m.out('cat /var/log/udhcpc.eth1 2>/dev/null || true')}"
    _, ip, _, gw, *_ = lease.split()
    route = m.out("ip route show default")
    status = m.out("grep -E '^(WAN_IP|GATEWAY|WAN_IF)=' /var/etc/status")
    keys = m.out("echo $(nvram get _wan_ip@0) $(nvram get _wan_gw@0) $(nvram get _wan_stat@0)")
    assert route.startswith(f"default via {gw} dev eth1") and f'WAN_IP="{ip}"' in status \
        and f'GATEWAY="{gw}"' in status and 'WAN_IF="eth1"' in status and keys == f"{ip} {gw} 3", \
        f"lease {ip} via {gw}: route {route!r}; /var/etc/status {status!r}; _wan_ip@0 _wan_gw@0 _wan_stat@0 {keys!r}"
    saw(f"lease {ip} via {gw} on eth1; {route}; {' '.join(status.split())}; _wan_ip@0 _wan_gw@0 _wan_stat@0: {keys}")


def test_rebootsystem_makes_init_restart_the_machine(router, saw):
    m = router.m
    m.send("devcall RebootSystem")
    t0 = time.monotonic()
    assert m.wait_off(60), "RebootSystem (SIGTERM to process 1): the machine did not restart within 60 s"
    took = time.monotonic() - t0
    con = m.console()
    for line in ("The system is going down NOW", "Sent SIGKILL to all processes", "Requesting system reboot",
                 "reboot: Restarting system"):
        assert line in con, f"the console does not show \"{line}\" (qemu ended after {took:.1f} s)"
    saw(f"init's shutdown and the kernel's restart on the console; qemu ended {took:.1f} s after RebootSystem")
