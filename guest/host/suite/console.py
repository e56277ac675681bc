"""The emulated router's serial console, driven as a person would: power on
(from a flash file, through the boot loader), wait for the shell, run a
command for its output and exit status, cut the power or wait for the
restart that ends qemu (-no-reboot)."""

import os
import re
import signal
import subprocess

import pexpect

# The console's login shell (rootfs/etc/profile) prompts with this.
PROMPT = "router:~# "


class BootRefused(Exception):
    """The boot loader found nothing to boot; its reason is the message."""


class Machine:
    """One emulated Malta board. Each power_on() is a new qemu; the flash
    file is what outlives it."""

    def __init__(self, site, name, kernel=None, initrd=None, flash=None, nics=(), append=""):
        self.site = site
        self.name = name
        self.kernel, self.initrd, self.flash = kernel, initrd, flash
        self.nics = list(nics)
        self.append = append
        self.child = None
        self.log = None
        self.count = 0
        self.boots = 0

    # ---- power --------------------------------------------------------------

    def power_on(self):
        """Boots: from the flash file through the boot loader when there is
        one, else the kernel and initramfs given. Raises BootRefused with the
        boot loader's words when nothing boots."""
        assert self.child is None, "power on twice"
        self.boots += 1
        kernel, initrd, words, disk = self.kernel, self.initrd, "", []
        if self.flash is not None:
            where = self.site.out / f"boot-{self.name}"
            r = self.site.step("boot_load", str(self.flash), str(where), check=False)
            if r.returncode != 0:
                raise BootRefused(r.stderr.strip())
            kernel, initrd = where / "kernel", where / "rootfs"
            words = " " + self.site.step("flash_cmdline").stdout.strip()
            disk = self.site.step("flash_qemu_args", str(self.flash)).stdout.split()
        append = f"console=ttyS0 rdinit=/sbin/init panic=-1 quiet{self.append}{words}"
        # Malta passes 255 characters, qemu's "rd_start=0x... rd_size=..." in front.
        assert len(append) + 52 <= 255, f"the kernel command line is too long for Malta: {append}"
        args = ["-M", "malta", "-m", "256", "-kernel", str(kernel), "-initrd", str(initrd), "-append", append,
                "-display", "none", "-vga", "none", "-no-reboot", "-monitor", "none", "-serial", "stdio",
                *disk, "-global", "pcnet.romfile="]
        for nic in self.nics:
            args += ["-nic", nic]
        self.log = open(self.site.out / f"{self.name}.{self.boots}.console", "w", encoding="utf-8")
        self.child = pexpect.spawn("qemu-system-mips", args, encoding="utf-8", codec_errors="replace",
                                   timeout=60, echo=False, dimensions=(50, 200), preexec_fn=default_sigpipe)
        self.child.logfile_read = self.log
        return self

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
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return re.sub(r"\r+\n", "\n", f.read())

    # ---- the shell ----------------------------------------------------------

    def wait_shell(self, timeout=180):
        """Waits for the console's shell after the boot, then quiets it: no
        echo of what is typed, no prompt."""
        self.child.expect_exact(PROMPT, timeout=timeout)
        self.child.sendline("stty -echo; PS1=; PS2=")
        self.run("true")
        return self

    def run(self, command, timeout=60):
        """Runs COMMAND in the console's shell; returns (output, status).
        The output has its lines ended by LF; the markers around it are
        written so that the typed line never matches them."""
        self.count += 1
        n = self.count
        # One line: the shell's line editor echoes what it reads, and a
        # second line would show up amid the output.
        command = command.strip()
        glue = " " if command.endswith("&") else "; "
        self.child.sendline(f"echo '@@''B{n}'; {command}{glue}echo \"@@E{n} $?\"")
        # The serial line and the PC's terminal each add a CR.
        self.child.expect(re.compile(rf"@@B{n}\r*\n(.*?)@@E{n} (\d+)\r*\n", re.S), timeout=timeout)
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
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_step(mips_system, *args, check=True):
    return subprocess.run([str(mips_system), "do", *args], capture_output=True, text=True, check=check,
                          env=dict(os.environ))
