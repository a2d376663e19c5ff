"""A booted Debian laptop under QEMU's software emulation: its own copy-on-write disk
over the cached image, the test battery in its firmware, no network. The host reaches it
through the QEMU guest agent (run a command, copy a file) and QEMU's monitor (screen
pictures, suspend and wake-up)."""

import base64
import importlib.machinery
import importlib.util
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))

from world import wait_for  # noqa: E402


def _battery_set():
    """tests/vm/battery-set, which the guest runs, as a module of the host's."""
    loader = importlib.machinery.SourceFileLoader("battery_set", os.path.join(HERE, "battery-set"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


battery_set = _battery_set()
# Without AVX: GNOME Shell's software renderer, given QEMU's emulation of AVX2 gathers,
# crashes at the second login of a boot.
CPU = "max,avx=off,avx2=off,fma=off,f16c=off"


class Channel:
    """One JSON-per-line conversation over a unix socket (the guest agent or QEMU's monitor)."""

    def __init__(self, path, deadline):
        self.sock = wait_for(lambda: self._connect(path), f"the socket {path}", deadline, every=0.1)
        self.buffer = b""
        self.lock = threading.Lock()

    @staticmethod
    def _connect(path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            return None

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def receive(self, deadline=60):
        """The next message; TimeoutError when none comes in time."""
        end = time.monotonic() + deadline
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("no answer")
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the other side closed the channel")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        self.sock.close()


class Monitor(Channel):
    """QEMU's machine protocol. Events are kept as they arrive."""

    def __init__(self, path, deadline):
        super().__init__(path, deadline)
        self.events = []
        self.receive()  # greeting
        self.call("qmp_capabilities")

    def call(self, command, **arguments):
        with self.lock:
            self.send({"execute": command, "arguments": arguments})
            while True:
                reply = self.receive()
                if "event" in reply:
                    self.events.append(reply)
                    continue
                if "error" in reply:
                    raise RuntimeError(f"{command}: {reply['error']}")
                return reply["return"]

    def wait_event(self, name, deadline):
        """Waits for the event, however the calls in between went; returns it."""
        end = time.monotonic() + deadline
        while True:
            found = [e for e in self.events if e["event"] == name]
            if found:
                self.events = [e for e in self.events if e is not found[0]]
                return found[0]
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for QEMU's event {name}")
            self.call("query-status")  # reads the events that came meanwhile
            time.sleep(0.2)


class Agent(Channel):
    """The QEMU guest agent inside the machine."""

    def __init__(self, path, deadline):
        super().__init__(path, deadline)
        self.sync(deadline)

    def sync(self, deadline):
        """Waits until the agent answers. It answers only once it runs, and may have lost a
        request or an answer across a suspend; the answer to a sync with a fresh id says
        that what follows is the answer to our next call."""
        end = time.monotonic() + deadline
        while True:
            token = int(time.time() * 1000) % 2**31
            self.send({"execute": "guest-sync", "arguments": {"id": token}})
            try:
                while self.receive(deadline=5).get("return") != token:
                    pass
                return
            except (TimeoutError, ValueError):  # nothing, or half a line from before
                self.buffer = b""
                if time.monotonic() > end:
                    raise AssertionError("timed out waiting for the guest agent")

    def call(self, command, **arguments):
        with self.lock:
            self.send({"execute": command, "arguments": arguments})
            reply = self.receive()
        if "error" in reply:
            raise RuntimeError(f"{command}: {reply['error']}")
        return reply["return"]


class Machine:
    def __init__(self, image, workdir, memory=3072, host_threads=2, gpu=False):
        """image: the folder image.py made; workdir: where this run keeps its disk, sockets
        and serial log; host_threads: 1 emulates both processors on one host thread, which
        is slower, and 2 gives each its own; gpu: a virtio GPU for the standard VGA, whose
        render node lets Mesa's software renderer draw for a compositor that draws only
        with OpenGL ES (Hyprland)."""
        self.dir = workdir
        # The guest's memory, in a file the host can write while the guest sleeps, as a
        # laptop's embedded controller changes the battery's state in the night. Below 4 GB
        # guest addresses are offsets in it.
        ram = tempfile.NamedTemporaryFile(prefix="vornel-vm-ram-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.ram = ram.name
        ram.close()
        self.disk = os.path.join(workdir, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(image, "disk.raw"), self.disk], check=True)
        table = os.path.join(workdir, "battery.aml")
        with tempfile.TemporaryDirectory() as build:
            source = shutil.copy(os.path.join(HERE, "battery.asl"), build)
            subprocess.run(["iasl", "-p", os.path.join(build, "battery"), source], check=True, capture_output=True)
            shutil.copy(os.path.join(build, "battery.aml"), table)
        self.serial = os.path.join(workdir, "serial.log")
        agent, monitor = os.path.join(workdir, "agent.sock"), os.path.join(workdir, "monitor.sock")
        self.log = open(os.path.join(workdir, "qemu.log"), "w")
        self.qemu = subprocess.Popen([
            "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg,thread=" + ("multi" if host_threads > 1 else "single"), "-cpu", CPU,
            "-smp", "2", "-m", str(memory), "-nic", "none",
            "-object", f"memory-backend-file,id=ram,size={memory}M,mem-path={self.ram},share=on",
            "-machine", "memory-backend=ram", "-display", "none",
            *(["-vga", "none", "-device", "virtio-gpu-pci"] if gpu else ["-vga", "std"]),
            # Suspend to RAM, which QEMU leaves off unless asked.
            "-global", "PIIX4_PM.disable_s3=0",
            "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.img"),
            "-append", f"root=/dev/vda rw console=ttyS0 memmap=4K${battery_set.PAGE:#x} quiet",
            "-drive", f"file={self.disk},if=virtio,format=qcow2,cache=unsafe",
            "-acpitable", f"file={table}",
            "-chardev", f"socket,id=agent,path={agent},server=on,wait=off",
            "-device", "virtio-serial", "-device", "virtserialport,chardev=agent,name=org.qemu.guest_agent.0",
            "-qmp", f"unix:{monitor},server=on,wait=off",
            "-serial", f"file:{self.serial}",
        ], stdout=subprocess.DEVNULL, stderr=self.log)
        self.monitor = Monitor(monitor, deadline=30)
        self.agent = Agent(agent, deadline=300)

    def run(self, *argv, input=None, check=True, deadline=120):
        """Runs a command in the guest as root; returns (exit status, output, error output)."""
        arguments = {"path": argv[0], "arg": list(argv[1:]), "capture-output": True}
        if input is not None:
            arguments["input-data"] = base64.b64encode(input.encode()).decode()
        pid = self.agent.call("guest-exec", **arguments)["pid"]
        status = wait_for(lambda: (s := self.agent.call("guest-exec-status", pid=pid))["exited"] and s,
                          f"{argv} to end in the guest", deadline, every=0.2)
        out, err = (base64.b64decode(status.get(key, "")).decode(errors="replace") for key in ("out-data", "err-data"))
        code = status.get("exitcode", -status.get("signal", 0))
        if check and code != 0:
            raise AssertionError(f"{argv} ended with {code} in the guest: {err or out}")
        return code, out, err

    def sh(self, script, check=True, deadline=120):
        """Runs a shell script in the guest as root; returns its output."""
        return self.run("/bin/sh", "-c", script, check=check, deadline=deadline)[1]

    def put(self, data, path, mode=0o644):
        """Writes bytes to a file in the guest."""
        handle = self.agent.call("guest-file-open", path=path, mode="w")
        for at in range(0, len(data), 48 * 1024):
            self.agent.call("guest-file-write", handle=handle,
                            **{"buf-b64": base64.b64encode(data[at:at + 48 * 1024]).decode()})
        self.agent.call("guest-file-close", handle=handle)
        self.run("chmod", f"{mode:o}", path)

    def screenshot(self, path):
        """A picture of the screen, as PNG."""
        self.monitor.call("screendump", filename=os.path.abspath(path), format="png")

    def suspend_and_wake(self, asleep=3, meanwhile=None):
        """Suspends the guest to RAM, leaves it asleep a while, and wakes it. meanwhile: called
        while it sleeps."""
        # Not waited for: the agent that started it stops before the sleep.
        self.agent.call("guest-exec", path="systemctl", arg=["suspend"])
        self.monitor.wait_event("SUSPEND", deadline=120)
        if meanwhile:
            meanwhile()
        time.sleep(asleep)
        self.monitor.call("system_wakeup")
        self.monitor.wait_event("WAKEUP", deadline=60)
        with self.agent.lock:
            self.agent.sync(deadline=120)  # the fresh agent

    def battery_while_asleep(self, *args):
        """Changes the battery (battery-set's arguments) while the guest sleeps: the kernel
        reads it at resume."""
        with open(self.ram, "r+b") as ram:
            ram.seek(battery_set.PAGE)
            page = ram.read(battery_set.SIZE)
            ram.seek(battery_set.PAGE)
            ram.write(battery_set.changed(page, list(map(str, args))))

    def close(self):
        for channel in ("agent", "monitor"):
            if hasattr(self, channel):
                getattr(self, channel).close()
        if hasattr(self, "qemu"):
            self.qemu.kill()
            self.qemu.wait()
        self.log.close()
        if os.path.exists(self.ram):
            os.remove(self.ram)
