"""The WAN port's day on the shipping build (guest/checks/job-wan: the device
laid out by its boot script, then the console's shell): the store set as a
DHCP WAN on the second card (eth1, qemu's user network with its DHCP
server), the login redirect on (port 80 of the LAN port to dialgate) with
the guest's own iptables, checked from the PC; then BusyBox udhcpc with the
device's DHCP script, which calls the address event: route, status file,
store, services, mail, DDNS, the redirect switched off (port 80 checked from
the PC again); then a renew with the same address. The tests run in order on
one machine, each from where the one before left it."""

import re
import socket

import pytest

from conftest import WAN
from console import JOB_PROMPT, Machine

# A DHCP WAN on eth1 with every service the address event restarts on: RIP
# (zebra), the IGMP proxy, the notification mail and DDNS; the login
# redirect on.
SETTINGS = ["WAN_PORT=EWAN", "WAN_NAME@0=eth1", "WAN_PROT@0=dhcpc", "WAN_NAT@0=1", "LAN_RIP=2", "IGMP_PROXY=1",
            "DDNS_ENABLE=1", "WIPC_RCV_ADDR=admin@example.com", "MAIL_SVR=mail.example.com",
            "MAIL_SEND=router@example.com", "KIVO_SW=1"]
# Status 0: the REDIRECT is there, 1: it is not, 2: iptables could not say
# (a pipe would give grep's 1 for that).
REDIRECTING = ("if rules=$(iptables -t nat -S PREROUTING); then printf '%s\\n' \"$rules\" | "
               "grep -q -- '--dport 80 .*REDIRECT --to-ports 10080'; else (exit 2); fi")


def http_get(port):
    """The whole reply to one GET /news through PORT of 127.0.0.1, CRs
    removed ("" when the connection gave nothing)."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /news HTTP/1.1\r\nHost: example.com\r\n\r\n")
            while True:
                more = s.recv(4096)
                if not more:
                    break
                data += more
    except OSError:
        pass
    return data.decode(errors="replace").replace("\r", "")


def until(m, command, seconds):
    """True once COMMAND succeeds in the guest (tried every 0.2 s), False after SECONDS."""
    out, st = m.run(f"n={seconds * 5}; until {command}; do n=$((n - 1)); [ $n -gt 0 ] || break; sleep 0.2; done; "
                    f"{command}", seconds + 60)
    return st == 0


@pytest.fixture(scope="module")
def m(site):
    """The shipping router with both cards, set up as a DHCP WAN with the
    login redirect on and dialgate running; port 80 and dialgate's 10080 of
    its LAN port forwarded from the PC."""
    site.step("shipping_image", site.preset, f"{site.preset}-release")
    r = Machine(site, "wan", kernel=site.guest / "vmlinux", initrd=site.guest / f"{site.preset}-shipping.cpio.gz",
                nics=["user,model=pcnet,restrict=on", WAN], append=" devlib.job=wan", rdinit="/init",
                prompt=JOB_PROMPT, forward={"web": 80, "dialgate": 10080})
    try:
        r.power_on().wait_shell(300)
        for kv in SETTINGS:
            r.out(f"nvram set '{kv}' >/dev/null")
        r.out("nvram unset _wan_defrt_ip >/dev/null")
        r.out("ip link set eth1 up")
        # qemu's DHCP server names a gateway only on a user network that is
        # not restricted, so the WAN card's is not: nothing but the DHCP
        # client's own packets may leave the guest through it.
        r.out("iptables -A OUTPUT -o eth1 -p udp --sport 68 --dport 67 -j ACCEPT && "
              "iptables -A OUTPUT -o eth1 -j DROP")
        r.run("/usr/sbin/ipt enable kivo")
        r.out("(/usr/bin/dialgate </dev/null >/tmp/dialgate.out 2>&1 &)")
        # 10080 is 0x2760; state 0A is LISTEN.
        assert until(r, "grep -q ':2760 00000000:0000 0A' /proc/net/tcp", 30), \
            f"set-up: dialgate does not listen on 10080: {r.out('cat /tmp/dialgate.out')}"
        yield r
    finally:
        r.power_cut()


@pytest.fixture(scope="module")
def lease(m):
    """udhcpc started on eth1 with the device's DHCP script; the lease it
    bound: {ip, mask, gw, event, ismodem} (the address event's and a bare
    devcall's seconds)."""
    m.out(": >/var/log/calls; : >/tmp/wan-events")
    m.out("(udhcpc -i eth1 -s /usr/share/udhcpc/default.script -f -t 30 -T 2 >/tmp/udhcpc.out 2>&1 & "
          "echo $! >/tmp/udhcpc.pid)")
    assert until(m, "grep -q '^bound ' /tmp/wan-events", 90), \
        f"no lease within 90 s; udhcpc said: {m.out('cat /tmp/udhcpc.out')}"
    _, ip, mask, gw, t0, t1 = m.out("grep '^bound ' /tmp/wan-events | head -n 1").split()[:6]
    # What of the address event is devcall's own start: a call that does next to nothing.
    ismodem = m.out("b0=$(cut -d' ' -f1 /proc/uptime); devcall IsModem >/dev/null; "
                    "b1=$(cut -d' ' -f1 /proc/uptime); awk -v a=$b0 -v b=$b1 'BEGIN { printf \"%.2f\", b - a }'")
    return dict(ip=ip, mask=mask, gw=gw, event=f"{float(t1) - float(t0):.2f}", ismodem=ismodem)


def calls(m, pattern):
    """How many lines of /var/log/calls match PATTERN."""
    return int(m.out(f"grep -c -- '{pattern}' /var/log/calls || true"))


def test_kivo_sw_1_makes_the_firewall_redirect_port_80(m, saw):
    out, st = m.run(REDIRECTING)
    rules = m.out("iptables -t nat -S PREROUTING")
    assert st == 0, f"KIVO_SW \"1\": no REDIRECT of port 80 to 10080 after ipt enable kivo; PREROUTING:\n{rules}"
    saw(" ".join(l for l in rules.splitlines() if "REDIRECT" in l))


def test_port_80_from_the_pc_reaches_the_login_redirect(m, saw):
    reply = http_get(m.ports["web"])
    first = reply.split("\n")[0]
    assert first == "HTTP/1.1 302 Redirect" and re.search(
        r"^Location: http://[^ ]*/kivo\.asp\?_qr_hdl=[0-9]*&kv_url=example\.com/news&", reply, re.M), \
        f"KIVO_SW \"1\": the guest's LAN port 80 did not redirect to the login page; it answered: {reply or 'nothing'}"
    saw(re.search(r"^Location: .*$", reply, re.M).group(0))


def test_udhcpc_takes_a_lease_and_runs_the_address_event(m, lease, saw):
    assert re.fullmatch(r"10\.0\.3\.\d+", lease["ip"]) and lease["gw"] == "10.0.3.2", f"the lease: {lease}"
    saw(f"lease {lease['ip']}/{lease['mask']} via {lease['gw']}; the address event (devcall WANIPUpdate, the "
        f"process included) took {lease['event']} s, a bare devcall IsModem {lease['ismodem']} s")


def test_the_kernel_routes_through_the_leases_gateway(m, lease, saw):
    route = m.out("ip route show default")
    # Where the kernel would send a packet to an address outside (nothing is sent).
    outside = m.out("ip route get 192.0.2.1 | head -n 1")
    assert len(route.splitlines()) == 1 and route.startswith(f"default via {lease['gw']} dev eth1") and \
        f"via {lease['gw']} dev eth1 src {lease['ip']}" in outside, f"default routes {route!r}; 192.0.2.1: {outside!r}"
    saw(f"{route}; {outside}")


def test_the_status_file_holds_the_lease(m, lease, saw):
    status = m.out("cat /var/etc/status").splitlines()
    want = [f'WAN_IP="{lease["ip"]}"', f'WAN_MASK="{lease["mask"]}"', f'GATEWAY="{lease["gw"]}"', 'WAN_IF="eth1"']
    missing = [w for w in want if w not in status]
    assert not missing, f"/var/etc/status lacks {missing}; it holds: {status}"
    saw(" ".join(want))


def test_the_store_holds_the_lease(m, lease, saw):
    names = ["_wan_ip@0", "_wan_mask@0", "_wan_gw@0", "_wan_stat@0", "_wan_if@0", "_wan_defrt_ip"]
    want = [lease["ip"], lease["mask"], lease["gw"], "3", "eth1", lease["ip"]]
    got = [m.run(f"nvram get {n}")[0].rstrip("\n") for n in names]
    assert got == want, f"the store: {dict(zip(names, got))}; the lease's: {dict(zip(names, want))}"
    saw(", ".join(f"{n}={v}" for n, v in zip(names, got)))


def test_the_services_are_restarted_once(m, lease, saw):
    seen = {p: calls(m, p) for p in ("^zebra \\[-f\\] \\[/var/ripd.conf\\]", "^IGMPProxy \\[-n\\] \\[eth1\\]",
                                     "^ipt \\[update\\] \\[wanip\\] \\[0\\]")}
    assert set(seen.values()) == {1}, f"calls of each stand-in (once each): {seen}; /var/log/calls:\n" + \
        m.out("cat /var/log/calls")
    saw("zebra, IGMPProxy, ipt update wanip 0: once each")


def test_the_mail_and_ddns_run_once(m, lease, saw):
    mail = calls(m, f"^smtpclient \\[-s\\] \\[WAN IP Change notice from router (new IP: {lease['ip']})\\] \\[-f\\] "
                    "\\[router@example.com\\] \\[-S\\] \\[mail.example.com\\] \\[admin@example.com\\]")
    ddns = calls(m, "^ez-ipupdate \\[-i\\] \\[eth1\\] \\[-b\\] \\[\\] \\[-c\\] \\[/tmp/ddns.conf\\]")
    conf, _ = m.run("cat /tmp/ddns.conf")
    assert (mail, ddns) == (1, 1) and "host=myrouter.example.net" in conf.splitlines(), \
        f"smtpclient called {mail} times, ez-ipupdate {ddns} times; /tmp/ddns.conf: {conf!r}; /var/log/calls:\n" + \
        m.out("cat /var/log/calls")
    saw(f"smtpclient once (new IP {lease['ip']}), ez-ipupdate once with /tmp/ddns.conf")


def test_the_login_redirect_is_switched_off(m, lease, saw):
    kivo = m.out("nvram get KIVO_SW")
    disabled = calls(m, "^ipt \\[disable\\] \\[kivo\\]")
    _, st = m.run(REDIRECTING)
    assert (kivo, disabled, st) == ("0", 1, 1), \
        f"KIVO_SW {kivo!r}, ipt disable kivo called {disabled} times, the REDIRECT " \
        f"{ {0: 'still there', 1: 'gone'}.get(st, 'unknown (iptables -S failed)') }"
    saw("KIVO_SW \"0\", ipt disable kivo once, the REDIRECT gone")


def test_port_80_from_the_pc_no_longer_redirects(m, lease, saw):
    reply = http_get(m.ports["web"])
    first = reply.split("\n")[0]
    assert first != "HTTP/1.1 302 Redirect", "after the address event the guest's LAN port 80 still redirects"
    gate = http_get(m.ports["dialgate"]).split("\n")[0]
    assert gate == "HTTP/1.1 302 Redirect", \
        f"port 80 did not redirect, but dialgate (10080 on the LAN port) answered {gate!r}: no proof"
    saw(f"port 80 answered {first or 'nothing'!r}, dialgate on 10080 {gate!r}")


def test_a_renew_with_the_same_address_is_quiet(m, lease, saw):
    route = m.out("ip route show default")
    m.out("cp /var/log/calls /tmp/calls.bound && kill -USR1 $(cat /tmp/udhcpc.pid)")
    assert until(m, "grep -q '^renew ' /tmp/wan-events", 90), \
        f"no renew within 90 s of SIGUSR1; udhcpc said: {m.out('cat /tmp/udhcpc.out')}"
    _, ip2, _, _, r0, r1 = m.out("grep '^renew ' /tmp/wan-events | head -n 1").split()[:6]
    new = m.out("tail -n +$(($(wc -l </tmp/calls.bound) + 1)) /var/log/calls").splitlines()
    noisy = [c for c in new if c.startswith(("smtpclient ", "ez-ipupdate "))]
    defrt, route2 = m.out("nvram get _wan_defrt_ip"), m.out("ip route show default")
    assert ip2 == lease["ip"] and not noisy and defrt == lease["ip"] and route2 == route, \
        f"renew with {ip2} (lease {lease['ip']}): mail/DDNS calls {noisy}; _wan_defrt_ip {defrt!r}; " \
        f"route {route2!r} (was {route!r})"
    saw(f"renew with {ip2} took {float(r1) - float(r0):.2f} s; calls: {' '.join(c.split()[0] for c in new)}; "
        f"no mail, no DDNS; the route stays")
