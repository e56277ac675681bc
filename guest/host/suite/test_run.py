"""`guest/mips-system run` as a user starts it, on a PC without a network
(a network namespace of its own with loopback alone), everything built: it
starts without fetching anything, says how to reach the router from the PC,
and boots the router as the device boots, its WAN card taking a lease and
its LAN side serving dialgate and port 80 as the stored KIVO_SW says."""

import os
import subprocess

import pexpect
import pytest

from conftest import SRC
from console import default_sigpipe

GET = ("import socket,sys\n"
       "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=5)\n"
       "s.sendall(b'GET /news HTTP/1.1\\r\\nHost: example.com\\r\\n\\r\\n')\n"
       "print(s.recv(4096).decode(errors='replace').split('\\r\\n')[0])\n")


def get_in(pid, port):
    """The first line of the answer to a GET on 127.0.0.1:PORT in the network of process PID."""
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", "python3", "-c", GET, str(port)], capture_output=True,
                       text=True, timeout=30)
    return r.stdout.strip() or r.stderr.strip().splitlines()[-1:]


@pytest.fixture
def run(site):
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace of its own (unshare -n)")
    # A flash file of the test's own, which run makes (the user's stays as it is).
    flash = site.out / "run.flash"
    if flash.exists():
        flash.unlink()
    log = open(site.out / "run.console", "w", encoding="utf-8")
    child = pexpect.spawn("unshare", ["-n", "--", "sh", "-c", 'ip link set lo up && exec "$0" run "$1"',
                                      str(site.mips_system), site.preset],
                          cwd=str(SRC), env=dict(os.environ, DEVLIB_GUEST_FLASH=str(flash)), encoding="utf-8", codec_errors="replace", timeout=900, dimensions=(50, 200),
                          preexec_fn=default_sigpipe)
    child.logfile_read = log
    yield child
    child.close(force=True)
    log.close()


def test_run_starts_offline_and_boots_the_router_at_boot(run, site, saw):
    run.expect(r"dialgate on 127\.0\.0\.1:(\d+) .*port 80 on 127\.0\.0\.1:(\d+)", timeout=1800)
    dialgate, web = (int(p) for p in run.match.groups())
    before = run.before
    assert "source lists" not in before and "fetching" not in before, f"run fetched without a network:\n{before}"
    run.expect_exact("router:~# ", timeout=300)
    run.sendline("stty -echo")
    # The lease at boot: the DHCP script's line, then the route and the store.
    run.sendline("for i in $(seq 90); do grep -q '^bound ' /tmp/wan-events 2>/dev/null && break; sleep 1; done; "
                 "echo \"@@\"\"L $(grep '^bound ' /tmp/wan-events | head -n 1) | $(ip route show default) | "
                 "$(nvram get _wan_ip@0) | KIVO_SW=$(nvram get KIVO_SW)\"")
    run.expect(r"@@L ([^\r\n]*)\r*\n", timeout=150)
    seen = run.match.group(1)
    bound, route, wan_ip, kivo = (w.strip() for w in seen.split("|"))
    assert bound.startswith("bound ") and route.startswith("default via ") and "dev eth1" in route \
        and wan_ip == bound.split()[1], f"the WAN at boot: {seen}"
    gate, port80 = get_in(run.pid, dialgate), get_in(run.pid, web)
    assert gate == "HTTP/1.1 302 Redirect", f"dialgate through 127.0.0.1:{dialgate} answered {gate!r}"
    # The lease's address event turned the login redirect off (KIVO_SW "0"):
    # port 80 reaches no redirect.
    assert kivo == "KIVO_SW=0" and port80 != "HTTP/1.1 302 Redirect", \
        f"{kivo}: port 80 through 127.0.0.1:{web} answered {port80!r}"
    # The other side: with the redirect switched on as the web pages do, the
    # same forward reaches dialgate through port 80 (a dead port 80 fails here).
    run.sendline("nvram set KIVO_SW=1 && ipt enable kivo; echo \"@@\"\"K $?\"")
    run.expect(r"@@K (\d+)\r*\n", timeout=60)
    assert run.match.group(1) == "0", "set-up: the redirect could not be switched on on the console"
    on = get_in(run.pid, web)
    assert on == "HTTP/1.1 302 Redirect", f"KIVO_SW=1: port 80 through 127.0.0.1:{web} answered {on!r}"
    saw(f"offline: {seen}; dialgate through 127.0.0.1:{dialgate}: {gate}; port 80 through 127.0.0.1:{web}: "
        f"{port80!r}, and with KIVO_SW=1: {on}")
    run.sendline("poweroff")
