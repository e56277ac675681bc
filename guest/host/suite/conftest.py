"""Fixtures of the emulated router's suite: the place (build trees, the steps
of guest/mips-system), firmware images, a flash file, a machine, and the PC's
small HTTP server that the router fetches its images from.

Run through guest/mips-system (all, suite, or one job: test, programs, boot,
upgrade, wan, store, hour), which builds what the suite needs first; by hand:

    /usr/bin/python3 -m pytest guest/host/suite --preset mips-uclibc
"""

import functools
import http.server
import os
import pathlib
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from console import Machine, run_step  # noqa: E402

SRC = pathlib.Path(__file__).resolve().parents[3]

# The firmware's product and vendor (guest/mips-system's).
PRODUCT, VENDOR = "devlib-malta", "DVLB"

# The router's LAN card: qemu's user network, restricted (the guest reaches
# nothing of the PC but what is forwarded); the PC's HTTP server appears to
# the guest at 10.0.2.100:80 (guest/host/forward, one run per connection).
LAN = "user,model=pcnet,restrict=on"
# Its WAN card: qemu's DHCP server, unrestricted (a restricted one leases no
# gateway); the guest lets only its DHCP client's packets out through it.
WAN = "user,model=pcnet,net=10.0.3.0/24"


def pytest_addoption(parser):
    parser.addoption("--preset", default=os.environ.get("DEVLIB_GUEST_PRESET", "mips-uclibc"),
                     help="the test build packed into the guest (build/PRESET)")


class Site:
    """Where things are, and the PC's steps (guest/mips-system do STEP)."""

    def __init__(self, preset):
        self.src = SRC
        self.preset = preset
        self.guest = SRC / "build" / "guest"
        self.out = self.guest / f"suite-{preset}"
        self.out.mkdir(parents=True, exist_ok=True)
        self.mips_system = SRC / "guest" / "mips-system"
        self.fwimage = SRC / "build" / "host" / "tools" / "fwimage"

    def step(self, *args, check=True):
        r = run_step(self.mips_system, *args, check=False)
        if check and r.returncode != 0:
            raise AssertionError(f"set-up: mips-system do {' '.join(args)} failed: {r.stderr.strip()}")
        return r

    def version(self, name):
        return f"{PRODUCT} {self.preset} {name}"


@pytest.fixture(scope="session")
def site(request):
    s = Site(request.config.getoption("--preset"))
    for need in (s.guest / "vmlinux", s.guest / f"{s.preset}.cpio.gz", s.guest / f"{s.preset}.device.cpio.gz"):
        if not need.exists():
            pytest.exit(f"set-up: {need} is missing (guest/mips-system all {s.preset} builds it)", 2)
    return s


@pytest.fixture(scope="session")
def images(site):
    """Firmware images in a directory the PC serves: v1, v2, v3 of the
    product (the test build's device root file system, each its version in
    /etc/version) and other.img, another product's."""
    d = site.out / "images"
    d.mkdir(exist_ok=True)
    for v in ("v1", "v2", "v3"):
        site.step("make_firmware", site.preset, site.version(v), str(d / f"{v}.img"))
    (d / "s").write_text("x\n")
    r = os.spawnv(os.P_WAIT, str(site.fwimage), [
        "fwimage", "make", "-t", "F", "-p", "other-product", "-v", VENDOR, "-2", str(d / "s"), "-3", str(d / "s"),
        "-4", str(d / "s"), "-o", str(d / "other.img")])
    assert r == 0, "set-up: fwimage did not make another product's image"
    return d


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="session")
def http_server(images):
    """The PC's small HTTP server on 127.0.0.1, serving the images; its port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(images)))
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture
def lan(http_server):
    """The LAN card's qemu words: the PC's HTTP server at 10.0.2.100:80."""
    forward = SRC / "guest" / "host" / "forward"
    return f"{LAN},guestfwd=tcp:10.0.2.100:80-cmd:{sys.executable} {forward} {http_server}"


@pytest.fixture
def flash(site, images, tmp_path):
    """A fresh flash file with the first image, v1, as the factory writes it."""
    f = tmp_path / "router.flash"
    site.step("flash_new", str(f))
    site.step("program_flash", str(f), str(images / "v1.img"))
    return f


@pytest.fixture
def machines(site, request):
    """Makes machines (Machine's arguments); each one still on at the end of
    the test has its power cut."""
    made = []

    def make(name, **kw):
        m = Machine(site, f"{request.node.name}.{name}" if name else request.node.name, **kw)
        made.append(m)
        return m

    yield make
    for m in made:
        m.power_cut()


@pytest.fixture
def saw(request):
    """saw(TEXT): what a passing test saw, printed under its PASSED line."""
    return lambda text: request.node.user_properties.append(("saw", text))


def pytest_configure(config):
    global _config
    _config = config


@pytest.hookimpl(trylast=True)
def pytest_runtest_logreport(report):
    if report.when != "call" or not report.passed:
        return
    reporter = _config.pluginmanager.get_plugin("terminalreporter")
    for key, text in report.user_properties:
        if key == "saw" and reporter is not None:
            reporter.write_line(f"    saw: {text}")
