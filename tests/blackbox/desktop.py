"""A real notification service for tests: a private session bus, Xvfb, dunst, and
dbus-monitor recording every Notify call exactly as the service receives it."""

import os
import re
import shutil
import subprocess
import tempfile
import uuid

from world import WORK_ROOT, wait_for

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <!-- abstract: reachable from a namespace with a private /tmp -->
  <listen>unix:abstract={name}</listen>
  <auth>EXTERNAL</auth>
  <!-- empty: the bus must never start a notification daemon by itself -->
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

DUNSTRC = """[global]
    font = DejaVu Sans 11
    width = 420
    origin = top-right
    offset = 12x12
    notification_limit = 0
    stack_duplicates = false
    markup = full
    format = "<b>%s</b>\\n%b"
    icon_theme = "Adwaita, gnome"
    enable_recursive_icon_lookup = true
    min_icon_size = 32
    max_icon_size = 32
    frame_width = 2
    padding = 10
    horizontal_padding = 10
    gap_size = 6
    idle_threshold = 0
    show_age_threshold = -1
"""

TOOLS = ("dbus-daemon", "dbus-monitor", "dbus-send", "Xvfb", "dunst", "dunstctl", "notify-send")


class Desktop:
    def __init__(self, width=1024, height=768, user=None):
        """user: a uid to run the whole session as (its bus then takes only that user)."""
        missing = [t for t in TOOLS if not shutil.which(t)]
        if missing:
            raise AssertionError("the desktop stack needs " + ", ".join(missing))
        self.dir = tempfile.mkdtemp(prefix="vornel-desktop-", dir=WORK_ROOT)
        os.chmod(self.dir, 0o755)
        self.as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.procs = []
        try:
            self._start(width, height)
        except BaseException:
            self.close()
            raise

    def _spawn(self, args, **kw):
        p = subprocess.Popen(args, **self.as_user, **kw)
        self.procs.append(p)
        return p

    def _start(self, width, height):
        services = os.path.join(self.dir, "services")
        os.mkdir(services)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(name="vornel-test-" + uuid.uuid4().hex, services=services))
        bus = self._spawn(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = bus.stdout.readline().strip()

        read, write = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
                    pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

        self.env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address, "DISPLAY": self.display}
        rc = os.path.join(self.dir, "dunstrc")
        with open(rc, "w") as f:
            f.write(DUNSTRC)
        self._spawn(["dunst", "-config", rc], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._service_up, "dunst to own org.freedesktop.Notifications")

        self.log = os.path.join(self.dir, "monitor")
        with open(self.log, "w") as out:
            os.chmod(self.log, 0o666)
            self._spawn(["dbus-monitor", "--address", self.address,
                         "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                        stdout=out, stderr=subprocess.DEVNULL)
        # The monitor is listening once it sees a notice of our own.
        wait_for(self._probe, "the bus monitor to see a probe notice")
        self.skip = len(self._calls())

    def _service_up(self):
        out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
                             capture_output=True, text=True, **self.as_user).stdout
        return "boolean true" in out

    def _probe(self):
        subprocess.run(["notify-send", "-t", "1", "probe", "probe"], env=self.env, capture_output=True,
                       **self.as_user)
        return any(c["summary"] == "probe" for c in self._calls())

    def _calls(self):
        """Every Notify call in the monitor's log, parsed."""
        with open(self.log) as f:
            text = f.read()
        calls = []
        for block in text.split("method call ")[1:]:
            if "member=Notify" not in block.split("\n", 1)[0]:
                continue
            top = [line[3:] for line in block.split("\n")[1:] if line.startswith("   ") and not line.startswith("    ")]
            strings = [re.match(r'string "(.*)"$', line, re.S).group(1) for line in top if line.startswith("string ")]
            expire = [int(line.split()[1]) for line in top if line.startswith("int32 ")]
            urgency = re.search(r'string "urgency"\s+variant\s+byte (\d+)', block)
            if len(strings) < 4 or not expire:
                continue  # still being written
            calls.append({"icon": strings[1], "summary": strings[2], "body": strings[3],
                          "urgency": int(urgency.group(1)) if urgency else None, "expire": expire[0]})
        return calls

    def notices(self):
        """What the service received since the desktop came up."""
        return self._calls()[self.skip:]

    def dunstctl(self, *args):
        return subprocess.run(["dunstctl", *args], env=self.env, capture_output=True, text=True, check=True,
                              **self.as_user).stdout.strip()

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
