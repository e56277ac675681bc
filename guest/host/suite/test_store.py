"""The store on the guest kernel's own driver (/dev/nvram), as the shipping
programs use it (guest/checks/job-store: the device laid out by its boot
script, the store loaded from /flash/config, then the console's shell): the
shipping nvram, dialgate and arbd, byte for byte what the build installs;
nvram set/get/show/commit; the driver call by call (guest/checks/store-check.c,
one case per check it makes); a full store and the library's recovery. The
tests run in order on one machine."""

import pytest

from console import JOB_PROMPT, Machine

# The checks of /guest/store-check, as it names them ("PASS what" or
# "FAIL what: why" a line), in its order.
DRIVER_CHECKS = [
    "a writable mapping is refused (EACCES)",
    "the 0x40000-byte read-only shared mapping",
    "the mapping cannot be made writable",
    "no mapping past 0x40000",
    "a name never set: lookup fails with ENOENT",
    "a set returns its whole length",
    "a lookup gives the offset of the value in the mapping",
    "a new value is a new record: the old text stays as it was",
    "a set with the same text keeps the record",
    "an empty value is a value",
    "an unset removes the name; unsetting an absent name succeeds",
    "a one-letter name is looked up (4 bytes answered)",
    "a record without its NUL is refused (EINVAL)",
    "a record with a NUL inside is refused (EINVAL)",
    "an unknown request fails with ENOTTY",
    "the dump request (32) writes every pair a line carries whole, quoted as the line format reads it",
    "the dump is sorted by name",
    "a dump to a path that cannot be opened fails with ENOENT",
    "a full store refuses a set with ENOSPC",
    "a full store keeps every value whole",
    "the free request (16) gives back the space of removed values",
    "the free request moves no live value",
]


@pytest.fixture(scope="module")
def m(site):
    """The shipping router's programs on the kernel's store driver, the
    device laid out; the saved LAN_IP of /flash/config as m.saved."""
    site.step("shipping_image", site.preset, f"{site.preset}-release")
    r = Machine(site, "store", kernel=site.guest / "vmlinux", initrd=site.guest / f"{site.preset}-shipping.cpio.gz",
                nics=["user,model=pcnet,restrict=on"], append=" devlib.job=store", rdinit="/init",
                prompt=JOB_PROMPT)
    try:
        r.power_on().wait_shell(300)
        r.saved = r.out("sed -n 's/^LAN_IP=//p' /flash/config | tr -d '\"'")
        yield r
    finally:
        r.power_cut()


@pytest.fixture(scope="module")
def driver(m):
    """{check: (passed, why)} of one run of /guest/store-check."""
    out, st = m.run("/guest/store-check 2>&1", 300)
    seen = {}
    for line in out.splitlines():
        if line.startswith("PASS "):
            seen[line[5:]] = (True, "")
        elif line.startswith("FAIL "):
            what, _, why = line[5:].partition(": ")
            seen[what] = (False, why)
    assert st <= 100 and seen, f"set-up: /guest/store-check ended with status {st}:\n{out}"
    return seen


def test_the_programs_are_the_shipping_builds_on_the_driver(m, saw):
    major = m.out("cut -d: -f1 /sys/class/misc/nvram/dev 2>/dev/null || true")
    out, st = m.run("[ -c /dev/nvram ] && [ -z \"${LD_PRELOAD:-}\" ] && [ ! -e /opt/devlib/shipping/store-stub.so ] "
                    "&& ! grep -l DEVLIB_ROOT /usr/bin/nvram /usr/bin/dialgate /usr/bin/arbd")
    # The test build's programs name the device root; the shipping ones do not.
    assert st == 0, f"/dev/nvram: {m.out('ls -l /dev/nvram 2>&1 || true')}; LD_PRELOAD " \
        f"{m.out('echo ${LD_PRELOAD:-}')!r}; programs naming DEVLIB_ROOT: {out.split()}"
    saw(f"/dev/nvram the kernel's driver (major {major}); /usr/bin's nvram, dialgate and arbd the shipping build's")


def test_the_programs_are_byte_for_byte_what_the_build_installs(m, site, saw):
    # /guest/shipped: cksum of what the build installs (cmake --install
    # --strip into a staging tree on the PC), "CRC SIZE usr/bin/NAME" a line.
    shipped = m.out("cat /guest/shipped").splitlines()
    assert len(shipped) == 3, f"/guest/shipped: {shipped}"
    for line in shipped:
        crc, size, path = line.split()
        got = m.out(f"cksum </{path}")
        assert got == f"{crc} {size}", f"/{path}: cksum {got}, installed {crc} {size}"
    saw(", ".join(f"{l.split()[2]} {l.split()[1]} bytes" for l in shipped))


def test_at_boot_the_store_holds_flash_config(m, saw):
    now = m.out("nvram get LAN_IP")
    assert m.saved and now == m.saved, f"LAN_IP in the store {now!r}, saved in /flash/config {m.saved!r}"
    saw(f"LAN_IP \"{now}\"")


def test_nvram_set_get_and_unset(m, saw):
    steps = ["nvram set CHK_X=1", "[ \"$(nvram get CHK_X)\" = 1 ]", "nvram set CHK_X=", "[ -z \"$(nvram get CHK_X)\" ]",
             "nvram get CHK_X >/dev/null", "nvram unset CHK_X", "! nvram get CHK_X >/dev/null 2>&1"]
    for s in steps:
        out, st = m.run(s)
        assert st == 0, f"{s!r} failed ({st}): {out}"
    saw("set, get (an empty value too) and unset, each in a process of its own")


def test_nvram_show_lists_the_pairs(m, saw):
    m.out("nvram set 'CHK_S=two words' >/dev/null")
    show = m.out("nvram show").splitlines()
    m.out("nvram unset CHK_S")
    assert "CHK_S=two words" in show and f"LAN_IP={m.saved}" in show and len(show) > 20, \
        f"nvram show ({len(show)} lines) lacks CHK_S=two words or LAN_IP={m.saved}: {show[:40]}"
    saw(f"{len(show)} lines through the driver's dump")


def test_nvram_commit_saves_into_flash_config(m, saw):
    out, st = m.run("nvram set KIVO_SW=1 && nvram set CHK_C=kept && : >/var/log/calls && nvram commit")
    assert st == 0, f"nvram commit: status {st}: {out}"
    config = m.out("cat /flash/config").splitlines()
    put = m.out("grep 'profile.*put.*/flash' /var/log/calls || true")
    assert 'CHK_C="kept"' in config and 'KIVO_SW="0"' in config and put, \
        f"/flash/config CHK_C {[l for l in config if l.startswith('CHK_C')]}, " \
        f"KIVO_SW {[l for l in config if l.startswith('KIVO_SW')]}; profile put /flash called: {put!r}"
    saw(f"KIVO_SW set to 0, CHK_C in /flash/config; {put}")


def test_the_driver_check_program_makes_every_check(driver):
    assert set(driver) == set(DRIVER_CHECKS), \
        f"store-check's checks differ from the table: new {sorted(set(driver) - set(DRIVER_CHECKS))}, " \
        f"not made {sorted(set(DRIVER_CHECKS) - set(driver))}"


@pytest.mark.parametrize("check", DRIVER_CHECKS)
def test_the_driver(check, driver):
    assert check in driver, f"store-check did not make this check (it made {len(driver)})"
    passed, why = driver[check]
    assert passed, f"store-check saw: {why}"


def test_a_full_store_is_recovered_by_the_library(m, saw):
    """One name set over and over with long values until the replaced ones
    fill the store; the set that the driver then refuses is stored after the
    dump to /flash/config, the free request (which gives the replaced values'
    space back) and the reload."""
    assert m.run("grep -q '^CHK_R=' /flash/config")[1] == 1, "set-up: CHK_R is in /flash/config already"
    out, st = m.run("v=$(head -c 8000 /dev/zero | tr '\\0' r); i=0; "
                    "while [ $i -lt 40 ]; do nvram set \"CHK_R=$i$v\" || { echo \"set $i failed\"; break; }; "
                    "i=$((i + 1)); done; [ $i = 40 ] && [ \"$(nvram get CHK_R)\" = \"39$v\" ]", 300)
    assert st == 0, f"40 sets of 8000 bytes under CHK_R: {out.strip() or 'the last value is not the 39th'}"
    dumped = m.run("grep -q '^CHK_R=' /flash/config")[1] == 0
    lan = m.out("nvram get LAN_IP")
    m.out("nvram unset CHK_R")
    # Only the recovery's dump puts CHK_R into /flash/config.
    assert dumped and lan == m.saved, f"CHK_R in /flash/config (the recovery's dump): {dumped}; LAN_IP {lan!r}"
    saw("40 values of 8000 bytes under one name, each stored; the recovery's dump put CHK_R into /flash/config")


def test_the_shipping_dialgate_answers_and_stores_its_handle(m, saw):
    out = m.out("(/usr/bin/dialgate </dev/null >/tmp/dialgate.out 2>&1 & echo $! >/tmp/dialgate.pid); "
                "for i in $(seq 150); do reply=$(printf 'GET /x HTTP/1.1\\r\\nHost: example.com\\r\\n\\r\\n' | "
                "timeout 5 nc 127.0.0.1 10080 2>/dev/null) && [ -n \"$reply\" ] && break; sleep 0.2; done; "
                "kill $(cat /tmp/dialgate.pid); echo \"$reply\" | tr -d '\\r'", 900)
    handle = m.out("nvram get _kivo_id || true")
    first = out.split("\n")[0]
    assert first == "HTTP/1.1 302 Redirect" and handle and handle in out, \
        f"dialgate answered {out!r}; _kivo_id {handle!r}"
    saw(f"{first}, handle {handle} stored as _kivo_id")


def test_the_shipping_arbd_reads_arb_en_and_ends(m, saw):
    out, st = m.run("nvram set ARB_EN=0 && timeout 30 /usr/bin/arbd </dev/null", 60)
    assert st == 0, f"arbd with ARB_EN \"0\": status {st}: {out}"
    saw("ARB_EN \"0\": arbd ended with status 0")
