"""The router's day with its flash, in order on one flash file: the first
image boots; the store outlives a restart and a commit that does not fit
fails and keeps what was saved; another product's image, fetched from the
PC, is refused and changes nothing; UpgradeFirmware with flag 0 and with
flag 1 restarts the machine into the new version with the configuration
committed or erased; a blank and a damaged partition are named and boot
nothing; the recovery writes the firmware again and keeps the configuration.
Each test starts from what the one before left; a test whose start is not
there fails saying so."""

import pytest

from console import BootRefused

BIG = 62000  # bytes: with the rest of /flash, more than /dev/mtd7's 64 KiB


class Day:
    def __init__(self, site, images, flash, machine):
        self.site, self.images, self.flash, self.m = site, images, flash, machine


@pytest.fixture(scope="module")
def day(site, images, http_server, tmp_path_factory):
    from conftest import LAN, SRC
    import sys
    from console import Machine

    flash = tmp_path_factory.mktemp("upgrade") / "router.flash"
    site.step("flash_new", str(flash))
    forward = SRC / "guest" / "host" / "forward"
    lan = f"{LAN},guestfwd=tcp:10.0.2.100:80-cmd:{sys.executable} {forward} {http_server}"
    m = Machine(site, "upgrade", flash=flash, nics=[lan], append=" devlib.job=upgrade")
    yield Day(site, images, flash, m)
    m.power_cut()


def get(m, name):
    """NAME's value in the store, None when it has none (nvram get exits 1)."""
    out, st = m.run(f"nvram get {name}")
    return out.rstrip("\n") if st == 0 else None


def booted(day):
    """The machine on and at its shell (a test's start)."""
    if day.m.child is None:
        day.m.power_on().wait_shell()
    return day.m


def restart(day):
    """RebootSystem from the console: init's shutdown, qemu ends, the
    machine powered on again through the boot loader."""
    m = day.m
    m.send("devcall RebootSystem")
    assert m.wait_off(120), "the machine did not restart within 120 s of RebootSystem"
    m.power_on().wait_shell()


def fetch(m, day, name):
    """The image NAME fetched from the PC's HTTP server with BusyBox wget;
    its path in the guest."""
    out, st = m.run(f"wget -q -T 60 -O /tmp/{name} http://10.0.2.100/{name} && wc -c </tmp/{name}", 180)
    size = (day.images / name).stat().st_size
    assert st == 0 and out.strip() == str(size), f"set-up: wget of {name} from the PC: status {st}, {out!r}"
    return f"/tmp/{name}"


def test_a_blank_flash_is_named_and_boots_nothing(day, saw):
    with pytest.raises(BootRefused) as refused:
        day.m.power_on()
    why = str(refused.value)
    assert why.startswith("boot loader: /dev/mtd5 is blank"), f"the boot loader said: {why}"
    saw(why)


def test_the_first_image_boots(day, saw):
    day.site.step("program_flash", str(day.flash), str(day.images / "v1.img"))
    m = booted(day)
    v = m.out("cat /etc/version")
    assert v == day.site.version("v1"), f"/etc/version reads {v!r}"
    saw(f"/etc/version \"{v}\"")


def test_the_store_outlives_a_restart(day, saw):
    m = booted(day)
    m.out("nvram set UPGRADE_MARK=1")
    out, st = m.run("nvram commit")
    assert st == 0, f"nvram commit exited {st}: {out}"
    restart(day)
    x = get(m, "UPGRADE_MARK")
    assert x == "1", f"after nvram commit and a restart UPGRADE_MARK reads {x!r} (from /dev/mtd7)"
    saw("nvram set UPGRADE_MARK=1, nvram commit (exit 0), restart: UPGRADE_MARK=1")


def test_a_commit_that_does_not_fit_fails_and_keeps_the_last(day, saw):
    m = booted(day)
    m.out(f"nvram set \"UPGRADE_BIG=$(head -c {BIG} /dev/zero | tr '\\0' x)\"")
    out, st = m.run("nvram commit")
    assert st == 1, f"a {BIG}-byte value that does not fit /dev/mtd7: nvram commit exited {st}: {out}"
    assert "does not fit /dev/mtd7" in out, f"nvram commit said: {out}"
    restart(day)
    x, big = get(m, "UPGRADE_MARK"), get(m, "UPGRADE_BIG")
    assert (x, big) == ("1", None), \
        f"after the restart UPGRADE_MARK reads {x!r}, UPGRADE_BIG {'holds %d bytes' % len(big) if big else big!r}"
    saw(f"nvram commit exited 1 ({' '.join(out.split())}); after a restart UPGRADE_MARK=1, no UPGRADE_BIG")


def test_another_products_image_is_refused_and_changes_nothing(day, saw):
    m = booted(day)
    img = fetch(m, day, "other.img")
    out, st = m.run(f"devcall UpgradeFirmware {img} 0 2>&1", 120)
    assert st == 0 and out.startswith("-1\n"), f"UpgradeFirmware of another product's image: status {st}: {out}"
    assert "not for this device" in out and "does not return" not in out, f"devcall said: {out}"
    v = m.out("cat /etc/version")
    assert v == day.site.version("v1"), f"after the refusal the machine runs {v!r}"
    saw(f"{' '.join(out.split())}; the machine runs on with \"{v}\"")


def upgrade(day, name, flag):
    m = booted(day)
    img = fetch(m, day, name)
    m.send(f"devcall UpgradeFirmware {img} {flag}")
    m.expect_console("accepted the image and does not return", 120)
    assert m.wait_off(300), "the machine did not restart within 300 s of the accepted upgrade"
    m.power_on().wait_shell()
    return m


def test_flag_0_restarts_into_the_new_version_with_the_configuration(day, saw):
    booted(day).out("nvram set UPGRADE_LATE=2")  # not committed: the upgrade commits it
    m = upgrade(day, "v2.img", 0)
    v, x = m.out("cat /etc/version"), f"{get(m, 'UPGRADE_MARK')}/{get(m, 'UPGRADE_LATE')}"
    assert (v, x) == (day.site.version("v2"), "1/2"), f"the machine runs {v!r}, UPGRADE_MARK/UPGRADE_LATE {x!r}"
    saw(f"the machine restarted into \"{v}\" with UPGRADE_MARK/UPGRADE_LATE {x}")


def test_flag_1_restarts_into_the_new_version_with_the_configuration_erased(day, saw):
    m = upgrade(day, "v3.img", 1)
    v, x = m.out("cat /etc/version"), get(m, "UPGRADE_MARK")
    assert (v, x) == (day.site.version("v3"), None), f"the machine runs {v!r}, UPGRADE_MARK {x!r}"
    saw(f"the machine restarted into \"{v}\", UPGRADE_MARK gone (the defaults)")


def test_a_damaged_kernel_is_named_with_the_way_back(day, saw):
    m = booted(day)
    # A configuration the recovery must keep.
    m.out("nvram set RECOVERY_MARK=1 && nvram commit")
    m.send("devcall RebootSystem")
    assert m.wait_off(120), "set-up: the machine did not restart"
    at = int(day.site.step("flash_offset", "5").stdout) + 128 + 1000
    with open(day.flash, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x5A]))
    with pytest.raises(BootRefused) as refused:
        m.power_on()
    why = str(refused.value)
    assert why.startswith("boot loader: /dev/mtd5: the type F image is damaged: section 3 sums to"), why
    assert "guest/mips-system flash PRESET --firmware-only" in why, f"the way back is not named: {why}"
    saw(why)


def test_the_recovery_writes_the_firmware_and_keeps_the_configuration(day, saw):
    # What flash PRESET --firmware-only does to the flash file.
    day.site.step("program_flash", str(day.flash), str(day.images / "v1.img"))
    m = booted(day)
    v, x = m.out("cat /etc/version"), get(m, "RECOVERY_MARK")
    assert (v, x) == (day.site.version("v1"), "1"), f"after the recovery: {v!r}, RECOVERY_MARK {x!r}"
    saw(f"after the recovery the machine boots \"{v}\" with RECOVERY_MARK=1")
