"""The emulated router's serial console, driven as a person would: power on
(from a flash file, through the boot loader), wait for the shell, run a
command for its output and exit status, cut the power or wait for the
restart that ends qemu (-no-reboot)."""

import os
import re
import signal
import socket
import subprocess
import time

import pexpect

# The console's login shell (rootfs/etc/profile) prompts with this; a job's
# shell (guest/checks/init, devlib.job=NAME) with JOB_PROMPT.
PROMPT = "router:~# "
JOB_PROMPT = "guest# "

# How often a boot is tried again when qemu could not take a forwarded port.
PORT_TRIES = 5


class BootRefused(Exception):
    """The boot loader found nothing to boot; its reason is the message."""


class Machine:
    """One emulated Malta board. Each power_on() is a new qemu; the flash
    file is what outlives it."""

    def __init__(self, site, name, kernel=None, initrd=None, flash=None, nics=(), append="", rdinit="/sbin/init",
                 prompt=PROMPT, forward=None, tap=False, extra=()):
        """FORWARD: {name: guest port} forwarded from free ports of 127.0.0.1
        on the first card (its words in NICS), self.ports[name] after the
        power-on. TAP: qemu in a network namespace of its own where the PC's
        side of the tap0 card is 10.0.2.2 (self.pid enters it). EXTRA: more
        words for qemu."""
        self.site = site
        self.name = name
        self.kernel, self.initrd, self.flash = kernel, initrd, flash
        self.nics = list(nics)
        self.append = append
        self.rdinit, self.prompt = rdinit, prompt
        self.forward = dict(forward or {})
        self.ports = {}
        self.tap = tap
        self.extra = list(extra)
        self.child = None
        self.log = None
        self.count = 0
        self.boots = 0
        self.stuck = None

    # ---- power --------------------------------------------------------------

    def power_on(self):
        """Boots: from the flash file through the boot loader when there is
        one, else the kernel and initramfs given. Raises BootRefused with the
        boot loader's words when nothing boots."""
        assert self.child is None, "power on twice"
        self.boots += 1
        self.stuck = None
        kernel, initrd, words, disk = self.kernel, self.initrd, "", []
        if self.flash is not None:
            where = self.site.out / f"boot-{self.name}"
            r = self.site.step("boot_load", str(self.flash), str(where), check=False)
            if r.returncode != 0:
                raise BootRefused(r.stderr.strip())
            kernel, initrd = where / "kernel", where / "rootfs"
            words = " " + self.site.step("flash_cmdline").stdout.strip()
            disk = self.site.step("flash_qemu_args", str(self.flash)).stdout.split()
        append = f"console=ttyS0 rdinit={self.rdinit} panic=-1 quiet{self.append}{words}"
        # Malta passes 255 characters, qemu's "rd_start=0x... rd_size=..." in front.
        assert len(append) + 52 <= 255, f"the kernel command line is too long for Malta: {append}"
        args = ["-M", "malta", "-m", "256", "-kernel", str(kernel), "-initrd", str(initrd), "-append", append,
                "-display", "none", "-vga", "none", "-no-reboot", "-monitor", "none", "-serial", "stdio",
                *disk, "-global", "pcnet.romfile=", *self.extra]
        # A free port can be taken by another process before qemu binds it:
        # qemu then ends at once saying so, and the boot is tried again with
        # other ports (holding the port open would keep qemu from binding it).
        for attempt in range(PORT_TRIES):
            self.ports = {name: free_port() for name in self.forward}
            nics = list(self.nics)
            for name, guest in self.forward.items():
                nics[0] += f",hostfwd=tcp:127.0.0.1:{self.ports[name]}-:{guest}"
            command, words = "qemu-system-mips", list(args)
            for nic in nics:
                words += ["-nic", nic]
            if self.tap:
                # The tap in a network namespace of qemu's own; its pid enters it.
                command, words = "unshare", ["-n", "--", "sh", "-c", TAP_UP + ' && exec qemu-system-mips "$@"',
                                             "sh", *words]
            self.log = open(self.site.out / f"{self.name}.{self.boots}.console", "w", encoding="utf-8")
            self.child = pexpect.spawn(command, words, encoding="utf-8", codec_errors="replace", timeout=60,
                                       echo=False, dimensions=(50, 200), preexec_fn=default_sigpipe)
            self.child.logfile_read = self.log
            # pexpect waits 50 ms before each line it sends, for programs that
            # read a password; the shell needs no such pause.
            self.child.delaybeforesend = None
            if not self.forward or self._bound():
                break
            said = self.console().strip()
            self.child.close(force=True)
            self._closed()
            assert "host forwarding rule" in said and attempt + 1 < PORT_TRIES, \
                f"qemu ended before the machine started: {said}"
        return self

    @property
    def pid(self):
        return self.child.pid

    def _bound(self):
        """Waits until qemu listens on every forwarded port (True) or has
        ended (False)."""
        want = set(self.ports.values())
        t0 = time.monotonic()
        while time.monotonic() - t0 < 60:
            if not self.child.isalive():
                try:
                    self.child.expect(pexpect.EOF, timeout=5)
                except pexpect.TIMEOUT:
                    pass
                return False
            if want <= listening(self.child.pid):
                return True
            time.sleep(0.05)
        raise AssertionError(f"qemu did not listen on its forwarded ports {sorted(want)} within 60 s")

    def power_cut(self):
        """qemu killed: nothing the guest held in memory reaches the flash."""
        if self.child is not None:
            self.child.kill(signal.SIGKILL)
            self.child.close(force=True)
            self._closed()

    def wait_off(self, timeout=120):
        """Waits for qemu to end (a restart or a power-off); True when it
        did within the bound, False (and qemu ended here) when not."""
        try:
            self.child.expect(pexpect.EOF, timeout=timeout)
            ended = True
        except pexpect.TIMEOUT:
            ended = False
        self.child.close(force=True)
        self._closed()
        return ended

    def _closed(self):
        self.child = None
        if self.log is not None:
            self.log.close()

    def console(self):
        """Everything the console showed since the last power-on."""
        if not self.log.closed:
            self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return re.sub(r"\r+\n", "\n", f.read())

    # ---- the shell ----------------------------------------------------------

    def wait_shell(self, timeout=180):
        """Waits for the console's shell after the boot, then quiets it: no
        echo of what is typed, no prompt."""
        self.child.expect_exact(self.prompt, timeout=timeout)
        self.child.sendline("stty -echo; PS1=; PS2=")
        self.run("true")
        return self

    def run(self, command, timeout=60):
        """Runs COMMAND in the console's shell; returns (output, status).
        The output has its lines ended by LF; the markers around it are
        written so that the typed line never matches them."""
        # The shell still runs a command that did not end in its time: what
        # is typed now would wait behind it.
        assert self.stuck is None, f"the shell is still busy with an earlier command: {self.stuck!r}"
        self.count += 1
        n = self.count
        # One line: the shell's line editor echoes what it reads, and a
        # second line would show up amid the output.
        command = command.strip()
        glue = " " if command.endswith("&") else "; "
        self.child.sendline(f"echo '@@''B{n}'; {command}{glue}echo \"@@E{n} $?\"")
        # The serial line and the PC's terminal each add a CR.
        try:
            self.child.expect(re.compile(rf"@@B{n}\r*\n(.*?)@@E{n} (\d+)\r*\n", re.S), timeout=timeout)
        except pexpect.TIMEOUT:
            self.stuck = command
            raise AssertionError(f"{command!r} did not end within {timeout} s; the console's last lines:\n"
                                 + "\n".join(self.console().splitlines()[-20:])) from None
        out = re.sub(r"\r+\n", "\n", self.child.match.group(1))
        return out, int(self.child.match.group(2))

    def out(self, command, timeout=60):
        """The output of COMMAND, which must succeed; its last newline off."""
        out, st = self.run(command, timeout)
        assert st == 0, f"{command!r} exited with {st}: {out}"
        return out.rstrip("\n")

    def send(self, command):
        """Types COMMAND without waiting for it (one that restarts the machine)."""
        self.child.sendline(command)

    def pump(self, seconds):
        """Reads what the console shows for SECONDS (into the log; what it
        read stays for the next expect), so that qemu never waits on it."""
        self.child.expect([pexpect.TIMEOUT], timeout=seconds)

    def expect_console(self, pattern, timeout=120):
        """Waits until the console shows PATTERN (a regular expression); the match."""
        self.child.expect(pattern, timeout=timeout)
        return self.child.match


def default_sigpipe():
    """A child's SIGPIPE as a shell's (Python ignores it, and children inherit that)."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now (another process
    may take it before its user binds it: see Machine.power_on)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(pid):
    """The TCP ports that process PID listens on (in its network namespace)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        ports = set()
        with open(f"/proc/{pid}/net/tcp") as f:
            for line in f.readlines()[1:]:
                w = line.split()
                if w[3] == "0A" and w[9] in inodes:
                    ports.add(int(w[1].split(":")[1], 16))
        return ports
    except OSError:
        return set()


# The PC's side of the tap card (Machine(tap=True)): 10.0.2.2, the router 10.0.2.15.
TAP_UP = ("ip link set lo up && ip tuntap add dev tap0 mode tap && ip addr add 10.0.2.2/24 dev tap0 && "
          "ip link set tap0 up")


def run_step(mips_system, *args, check=True):
    return subprocess.run([str(mips_system), "do", *args], capture_output=True, text=True, check=check,
                          env=dict(os.environ))
