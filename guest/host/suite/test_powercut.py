"""The upgrade with flag 0 from v1 to v2, the power cut (qemu killed) at a
point of it, the machine powered on again: before flash is written the old
version boots with the configuration the upgrade committed; in the middle of
section 3 nothing boots and the boot loader names /dev/mtd5; at the restart
signal the new version boots with the configuration. The whole table of cuts
is `guest/mips-system powercut PRESET`, by hand (docs/firmware-image.md)."""

import struct

import pytest

from console import BootRefused


def pieces(image):
    """The 64 KiB write pieces of IMAGE's section 2 and of header plus section 3."""
    with open(image, "rb") as f:
        h = f.read(128)
    len2, len3 = struct.unpack(">II", h[72:80])
    return (len2 + 65535) // 65536, (128 + len3 + 65535) // 65536


def cut_at(images, where):
    if where == "middle of section 3":
        p2, p3 = pieces(images / "v2.img")
        return f"piece:{p2 + p3 // 2}"
    return where


@pytest.mark.parametrize("where,boots", [("wait", "v1"), ("middle of section 3", None), ("restart", "v2")])
def test_a_power_cut_in_the_upgrade(where, boots, site, images, flash, lan, machines, saw):
    cut = cut_at(images, where)
    m = machines("", flash=flash, nics=[lan], append=" devlib.job=upgrade").power_on().wait_shell()
    m.out("nvram set POWERCUT_MARK=1")  # not committed: the upgrade commits it
    out, st = m.run("wget -q -T 60 -O /tmp/v2.img http://10.0.2.100/v2.img && wc -c </tmp/v2.img", 180)
    assert st == 0 and out.strip() == str((images / "v2.img").stat().st_size), f"set-up: wget: {st} {out!r}"
    # Held at the cut by the preloaded library (guest/checks/power-cut.c).
    m.send(f"LD_PRELOAD=/guest/power-cut.so DEVLIB_CUT={cut} devcall UpgradeFirmware /tmp/v2.img 0")
    held = m.expect_console(r"power-cut: held ([^\r\n]*)", 300).group(1)
    m.power_cut()
    try:
        m.power_on().wait_shell()
    except BootRefused as refused:
        why = str(refused)
        assert boots is None, f"cut at {cut} ({held}): nothing boots: {why}"
        assert why.startswith("boot loader: /dev/mtd5: "), f"cut at {cut} ({held}): the boot loader said: {why}"
        saw(f"cut at {cut} ({held}): nothing boots: {why}")
        return
    v, mark = m.out("cat /etc/version"), m.out("nvram get POWERCUT_MARK")
    assert boots is not None, f"cut at {cut} ({held}): boots {v!r} (POWERCUT_MARK {mark!r}); nothing may boot here"
    assert (v, mark) == (site.version(boots), "1"), \
        f"cut at {cut} ({held}): boots {v!r}, POWERCUT_MARK {mark!r}; expected {boots} with the mark committed"
    saw(f"cut at {cut} ({held}): boots \"{v}\" with POWERCUT_MARK=1")
