"""A real notification service for tests: a private session bus, a headless display,
one of eight desktops' notification services, and dbus-monitor recording every Notify
call exactly as the service receives it. Each service has a small recipe below."""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid

from world import ROOT, WORK_ROOT, children, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
# sway and GNOME Shell refuse to run as root; as root, their session runs as nobody.
NOBODY = 65534


def as_user(uid):
    """subprocess's arguments for running as uid, with its own group only (None: as we are)."""
    return {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <!-- abstract: reachable from a namespace with a private /tmp -->
  <listen>unix:abstract={name}</listen>
  <auth>EXTERNAL</auth>
  <!-- empty: the bus must never start a notification daemon by itself -->
  <servicedir>{services}</servicedir>
  <policy context="default">
    <!-- the service may run as another user than the program under test -->
    <allow user="*"/>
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

TOOLS = ("dbus-daemon", "dbus-monitor", "dbus-send", "notify-send")


class Desktop:
    def __init__(self, service="dunst", width=1024, height=768, user=None):
        """user: a uid to run the whole session as (its bus then takes only that user)."""
        missing = [t for t in TOOLS if not shutil.which(t)]
        if missing:
            raise AssertionError("the desktop stack needs " + ", ".join(missing))
        self.service, self.width, self.height = service, width, height
        self.dir = tempfile.mkdtemp(prefix="vornel-desktop-", dir=WORK_ROOT)
        os.chmod(self.dir, 0o755)
        self.as_user = as_user(user)
        self.procs = []
        self.stopping = threading.Event()
        self.watcher = None  # GNOME Shell's only
        self.output = open(os.path.join(self.dir, "services.log"), "w")
        try:
            self._start()
        except BaseException as e:
            self.output.flush()
            with open(self.output.name, errors="replace") as f:
                said = f.read()[-4000:]
            self.close()
            if isinstance(e, AssertionError) and said:
                raise AssertionError(f"{e}\nthe services said, at the end:\n{said}") from e
            raise

    def _spawn(self, args, as_user=None, **kw):
        # What the services say goes to one log, shown when the desktop fails to come up.
        kw.setdefault("stdout", self.output)
        kw.setdefault("stderr", self.output)
        # A group of its own, so that closing ends whatever it started too.
        p = subprocess.Popen(args, **(self.as_user if as_user is None else as_user), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def _bus(self, kind):
        services = os.path.join(self.dir, "services")
        os.makedirs(services, exist_ok=True)
        config = os.path.join(self.dir, kind + ".conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(kind=kind, name="vornel-test-" + uuid.uuid4().hex, services=services))
        bus = self._spawn(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE, text=True)
        return bus.stdout.readline().strip()

    def _start(self):
        self.address = self._bus("session")
        self.env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address}
        self.display = None
        getattr(self, "_start_" + self.service.replace("-", "_"))()
        self.info = wait_for(self._server_information,
                             f"{self.service} to answer GetServerInformation on org.freedesktop.Notifications",
                             deadline=60)

        self.owner = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                                "org.freedesktop.Notifications").split("'")[1]

        self.log = os.path.join(self.dir, "monitor")
        with open(self.log, "w") as out:
            os.chmod(self.log, 0o666)
            self._spawn(["dbus-monitor", "--address", self.address,
                         "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                        stdout=out)
        # The monitor is listening once it sees a notice of our own.
        wait_for(self._probe, "the bus monitor to see a probe notice")
        self.skip = len(self._calls())

    # --- displays -------------------------------------------------------------------

    def _xvfb(self):
        read, write = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{self.width}x{self.height}x24",
                     "-nolisten", "tcp"], pass_fds=[write])
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        self.env["DISPLAY"] = self.display

    def _private_dirs(self, owner=None):
        """A home and a runtime folder of the session's own, as the services expect."""
        for name in ("home", "run"):
            path = os.path.join(self.dir, name)
            os.mkdir(path, 0o700)
            if owner is not None:
                os.chown(path, owner, owner)
        self.env.update(HOME=os.path.join(self.dir, "home"), XDG_RUNTIME_DIR=os.path.join(self.dir, "run"))

    def _session_user(self):
        """sway and GNOME Shell will not run as root: as root, they run as nobody."""
        self._private_dirs(NOBODY if ROOT else self.as_user.get("user"))
        return as_user(NOBODY) if ROOT else self.as_user

    def screenshot(self, path):
        """A picture of the whole screen as it is now."""
        if self.service == "mako":
            with open(path, "wb") as out:
                subprocess.run(["grim", "-"], env=self.env, stdout=out, check=True, **self.session)
        elif self.service == "gnome-shell":
            inside = os.path.join(self.env["XDG_RUNTIME_DIR"], "shot.png")
            subprocess.run(["gjs", os.path.join(HERE, "gnome-screenshot.js"), inside], env=self.env, check=True,
                           capture_output=True, **self.session)
            shutil.copyfile(inside, path)
        else:
            subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True)

    def at_rest(self):
        """Puts the desktop in the state a user sees it in, after its start-up."""
        if self.service == "gnome-shell":
            self._leave_overview()

    # --- one recipe a service ---------------------------------------------------------

    def _start_dunst(self):
        self._xvfb()
        rc = os.path.join(self.dir, "dunstrc")
        with open(rc, "w") as f:
            f.write(DUNSTRC)
        self._spawn(["dunst", "-config", rc], env=self.env)

    def _start_xfce(self):
        self._xvfb()
        self._spawn(glob.glob("/usr/lib/*/xfce4/notifyd/xfce4-notifyd")[:1] or ["xfce4-notifyd"], env=self.env)

    def _start_mate(self):
        self._xvfb()
        self._spawn(["/usr/lib/mate-notification-daemon/mate-notification-daemon"], env=self.env)

    def _start_notification_daemon(self):
        self._xvfb()
        self._spawn(["/usr/lib/notification-daemon/notification-daemon"], env=self.env)

    def _start_lxqt(self):
        self._xvfb()
        # Without a platform theme, icons named by notify-send stay blank.
        self.env["QT_QPA_PLATFORMTHEME"] = "gnome"
        self._private_dirs(self.as_user.get("user"))
        self._spawn(["lxqt-notificationd"], env=self.env)

    def _start_plasma(self):
        self._xvfb()
        self._private_dirs(self.as_user.get("user"))
        self._spawn(glob.glob("/usr/lib/*/libexec/kactivitymanagerd")[:1] or ["kactivitymanagerd"], env=self.env)
        self._spawn(["plasmashell", "--no-respawn"], env=self.env)

    def _start_mako(self):
        self.session = self._session_user()
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write(f"xwayland disable\noutput HEADLESS-1 resolution {self.width}x{self.height}\n")
        self.env.update(WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        self._spawn(["sway", "-c", config], as_user=self.session, env=self.env)
        run = self.env["XDG_RUNTIME_DIR"]
        socket = wait_for(lambda: [n for n in os.listdir(run) if n.startswith("wayland-") and "." not in n],
                          "sway's Wayland socket")[0]
        self.env["WAYLAND_DISPLAY"] = socket
        config = os.path.join(self.dir, "mako.conf")
        with open(config, "w") as f:
            f.write("icon-path=/usr/share/icons/Adwaita\n")  # mako looks up icons only there
        self._spawn(["mako", "-c", config], as_user=self.session, env=self.env)

    def _start_gnome_shell(self):
        self.session = self._session_user()
        # With /run/systemd/seats present the shell needs a system bus too.
        self.env.update(DBUS_SYSTEM_BUS_ADDRESS=self._bus("system"), GSETTINGS_BACKEND="memory",
                        MUTTER_DEBUG_RESET_IDLETIME="1")
        shell = self._spawn(["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                             f"{self.width}x{self.height}"], as_user=self.session, env=self.env)
        self.watcher = threading.Thread(target=self._free_stuck_forks, args=(shell.pid,), daemon=True)
        self.watcher.start()
        wait_for(self._leave_overview, "GNOME Shell to leave the overview", deadline=60)
        # The shell owns the notifications name only through this helper, which the bus
        # would start itself were there a service folder.
        self._spawn(["gjs", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"], as_user=self.session,
                    env=self.env)
        # Banners time out only while someone seems to be at the machine.
        self._spawn(["sh", "-c", "while gdbus call --session --dest org.gnome.Mutter.IdleMonitor"
                     " --object-path /org/gnome/Mutter/IdleMonitor/Core"
                     " --method org.gnome.Mutter.IdleMonitor.ResetIdletime >/dev/null; do sleep 1; done"],
                    as_user=self.session, env=self.env)

    def _free_stuck_forks(self, shell):
        """GNOME Shell 43 starts ibus-daemon from a forked child that runs script code before
        its exec. When another thread held GLib's type lock at the fork, that child waits on
        the lock for good, and the shell waits on the child. Ending a child that is still the
        shell's own program after two seconds lets the shell go on (it reports that
        ibus-daemon failed to start, as it does where IBus is missing)."""
        try:
            program = os.readlink(f"/proc/{shell}/exe")
        except OSError:
            return
        seen = {}
        while not self.stopping.wait(0.25):
            forks = children(shell)
            for pid in forks:
                try:
                    if os.readlink(f"/proc/{pid}/exe") != program:
                        continue
                except OSError:
                    continue
                if time.monotonic() - seen.setdefault(pid, time.monotonic()) > 2:
                    os.kill(pid, signal.SIGKILL)
                    self.output.write(f"test harness: ended GNOME Shell's fork {pid}, stuck before its exec\n")
                    self.output.flush()
            seen = {pid: t for pid, t in seen.items() if pid in forks}

    def _leave_overview(self):
        """The shell starts in the overview, which would hide the screen behind it."""
        return self._call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties.Set",
                          "org.gnome.Shell", "OverviewActive", "<false>", as_user=self.session)

    def _call(self, dest, path, method, *args, as_user=None):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                                 "--method", method, *args], env=self.env, capture_output=True, text=True,
                                **(self.as_user if as_user is None else as_user))
        return result.returncode == 0 and (result.stdout or True)

    def _server_information(self):
        """(name, vendor, version, protocol version) of the service that owns the name."""
        out = self._call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications.GetServerInformation")
        return out and tuple(re.findall(r"'([^']*)'", out))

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
            header = block.split("\n", 1)[0]
            # Only calls to the name's owner: GNOME's helper passes each one on to the shell.
            if "member=Notify" not in header or f"destination={self.owner} " not in header:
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
        self.stopping.set()
        if self.watcher:
            self.watcher.join()
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        self.output.close()
        shutil.rmtree(self.dir, ignore_errors=True)
