"""docs/INTEGRATION.md's upgrade by hand, its commands as written: on the
PC an image of the shipping programs made, checked and served over HTTP; on
the router's console the image fetched with wget and handed to
UpgradeFirmware; the machine restarts into it. The only changes: the PC's
directory is the test's own, and the server's port a free one."""

import re
import subprocess
import sys
import tempfile
import time

from conftest import LAN, SRC, Site
from console import free_port, listening

DOC = SRC / "docs" / "INTEGRATION.md"


def block_after(text, ending):
    """The indented command block that follows the paragraph ending with ENDING."""
    at = text.index(ending)
    lines = text[at:].split("\n")[1:]
    while lines and not lines[0].strip():
        lines.pop(0)
    block = []
    for line in lines:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    # A trailing "# ..." is a remark; a line ending in "\\" or "|" goes on.
    commands, part = [], ""
    for line in block:
        line = re.sub(r"\s+# [^'\"]*$", "", line)
        if line.endswith("\\"):
            part += line[:-1]
        elif line.endswith("|"):
            part += line + " "
        else:
            commands.append(part + line)
            part = ""
    return [c for c in commands if c.strip()]


def serve_on_a_free_port(serve):
    """The server of SERVE started on a free port in place of 8000: (process,
    port). Another process may take the port between its choice and the
    server's bind: the server then ends, and another port is tried."""
    for _ in range(5):
        port = free_port()
        # exec: the server is the process stopped at the end (a shell would
        # fork it and leave it running).
        log = tempfile.TemporaryFile("w+")
        server = subprocess.Popen("exec " + re.sub(r" 8000$", f" {port}", serve), shell=True, cwd=SRC,
                                  stdout=subprocess.DEVNULL, stderr=log, text=True)
        t0 = time.monotonic()
        while server.poll() is None and port not in listening(server.pid):
            assert time.monotonic() - t0 < 60, f"set-up: {serve!r} did not listen on {port} within 60 s"
            time.sleep(0.05)
        if server.poll() is None:
            return server, port
        log.seek(0)
        why = log.read()
    raise AssertionError(f"set-up: {serve!r} could not listen on a free port: {why}")


def test_the_upgrade_by_hand_as_documented(site: Site, tmp_path, machines, saw):
    text = DOC.read_text()
    pc = block_after(text, "check it against the partitions' sizes, and serve it:")
    console = block_after(text, "Then on the console:")
    assert pc and pc[-1].startswith("python3 -m http.server"), f"INTEGRATION.md: no PC commands found: {pc}"
    assert len(console) == 2 and console[0].startswith("wget "), f"INTEGRATION.md: no console commands: {console}"
    fw = tmp_path / "fw"
    pc = [c.replace("/tmp/fw", str(fw)) for c in pc]
    serve = pc.pop()
    # The shipping root file system that the recipe starts from (flash and run leave it).
    site.step("shipping_image", site.preset, f"{site.preset}-release")
    for c in pc:
        r = subprocess.run(["bash", "-o", "pipefail", "-c", c], cwd=SRC, capture_output=True, text=True)
        assert r.returncode == 0, f"on the PC, {c!r} failed:\n{r.stdout}{r.stderr}"
    server, port = serve_on_a_free_port(serve)
    try:
        # The first image: the shipping programs, as flash PRESET writes them.
        flash = tmp_path / "router.flash"
        first = tmp_path / "first.img"
        site.step("make_firmware", site.preset, site.version("v1"), str(first),
                  str(site.guest / f"{site.preset}-shipping.device.cpio.gz"))
        site.step("flash_new", str(flash))
        site.step("program_flash", str(flash), str(first))
        forward = SRC / "guest" / "host" / "forward"
        lan = f"{LAN},guestfwd=tcp:10.0.2.100:80-cmd:{sys.executable} {forward} {port}"
        m = machines("", flash=flash, nics=[lan]).power_on().wait_shell()
        assert m.out("cat /etc/version") == site.version("v1"), "set-up: the first image does not boot"
        out, st = m.run(console[0], 180)
        assert st == 0, f"on the console, {console[0]!r} exited {st}:\n{out}"
        m.send(console[1])
        m.expect_console("accepted the image and does not return", 120)
        assert m.wait_off(300), "the machine did not restart within 300 s of the accepted upgrade"
        m.power_on().wait_shell()
        v = m.out("cat /etc/version")
        assert v == "devlib-malta mine 2", f"after the upgrade by hand the router runs {v!r}"
        saw(f"{len(pc) + 1} commands on the PC, {len(console)} on the console; the router restarted into \"{v}\"")
    finally:
        server.terminate()
        server.wait()
