"""bench.py PRESET [REQUESTS]: the memory of dialgate and arbd in the booted
shipping router (from a flash file with the shipping image, BusyBox init,
the kernel's store driver), after start and after REQUESTS (10,000) requests
sent from the PC to dialgate. Prints; never fails on a figure.

The PC reaches the router through a tap device in a network namespace of the
bench's own (the PC's side 10.0.2.2, the router's LAN port 10.0.2.15): qemu's
user network (Debian's qemu 7.2) crashed with SIGSEGV after 614 to 4,704
connections through a forwarded port, which is a power cut to the router; a
tap is the kernel's own network path, with nothing between PC and guest but
qemu's virtual card. passt would do as well but is one more package; the tap
needs only root, which the bench has for its namespace."""

import ctypes
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import Site  # noqa: E402
from console import Machine  # noqa: E402

CLONE_NEWNET = 0x40000000
GUEST = ("10.0.2.15", 10080)
REQUEST = b"GET /index.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"


def own_network():
    """This process in a network namespace of its own, with loopback and the
    tap the router's LAN card is on."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        sys.exit(f"bench: unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())} (needs root)")
    for cmd in ("ip link set lo up", "ip tuntap add dev tap0 mode tap", "ip addr add 10.0.2.2/24 dev tap0",
                "ip link set tap0 up"):
        subprocess.run(cmd.split(), check=True)


def one_request():
    """True when dialgate answered with its redirect."""
    with socket.create_connection(GUEST, timeout=10) as s:
        s.sendall(REQUEST)
        data = b""
        while True:
            more = s.recv(4096)
            if not more:
                break
            data += more
    return data.startswith(b"HTTP/1.1 302 Redirect")


def memory(m, when):
    print(f"after {when} (KiB):")
    print(m.out("/guest/memory dialgate; /guest/memory arbd"))
    sys.stdout.flush()


def main():
    preset = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    site = Site(preset)
    site.step("shipping_image", preset, f"{preset}-release")
    flash, image = site.out / "bench.flash", site.out / "bench.img"
    site.step("make_firmware", preset, site.version("bench"), str(image),
              str(site.guest / f"{preset}-shipping.device.cpio.gz"))
    site.step("flash_new", str(flash))
    site.step("program_flash", str(flash), str(image))
    own_network()
    m = Machine(site, "bench", flash=flash, nics=["tap,ifname=tap0,script=no,downscript=no,model=pcnet"])
    try:
        m.power_on().wait_shell()
        t0 = time.monotonic()
        while True:
            try:
                if one_request():
                    break
            except OSError:
                pass
            if time.monotonic() - t0 > 120:
                sys.exit("bench: dialgate did not answer on 10.0.2.15:10080 within 120 s")
            m.pump(0.5)
        print(f"bench: the shipping build, build/{preset}-release, booted from its flash; "
              f"dialgate reached from the PC through a tap (10.0.2.2 to 10.0.2.15)")
        memory(m, "start")
        answered, failed, t0 = 0, 0, time.monotonic()
        for i in range(n):
            try:
                answered += one_request()
            except OSError:
                failed += 1
            if i % 500 == 499:
                m.pump(0)  # the console read, so that qemu never waits on it
        took = time.monotonic() - t0
        print(f"bench: {n} requests from the PC: {answered} redirects, {failed} failed, "
              f"{n / took:.0f} a second")
        memory(m, f"{n} requests")
    finally:
        m.power_cut()


if __name__ == "__main__":
    main()
