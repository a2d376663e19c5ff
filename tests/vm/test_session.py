"""vornel where users meet it: the Debian package on a booted Debian laptop with the
kernel's own ACPI battery, logged in to a real desktop by its display manager. Every
story asserts on what reaches the user's session bus and on what runs. A recorder stands
in notify-send's place on the PATH and runs the real one: it writes down when vornel
started each notice, so that vornel's own timing (the alarm's beat) is judged apart from
the seconds a busy desktop may take to take a notice.

VORNEL_VM_RELEASE names Debian's release (12 or 13) and VORNEL_VM_DESKTOP the desktop (xfce,
gnome, or on 13 plasma, sway, i3, openbox, labwc, wayfire or hyprland); VORNEL_VM_HOST_THREADS, 1 to emulate the laptop on one
host thread; VORNEL_VM_LOGOUT_WATCH, how long after a logout to watch that nothing of vornel
comes back (seconds, 30 by default);
VORNEL_SOURCE_DIR, the tree whose package is tested; VORNEL_VM_WORK, where the package, the run's disk and logs go; and
VORNEL_VM_PICTURES, where the picture of the screen at the alarm goes."""

import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import image  # noqa: E402
from machine import Machine, wait_for  # noqa: E402

DESKTOP = os.environ.get("VORNEL_VM_DESKTOP", "xfce")
SOURCE = os.environ.get("VORNEL_SOURCE_DIR", os.path.join(HERE, "..", ".."))
WORK = os.environ.get("VORNEL_VM_WORK") or os.path.join(tempfile.gettempdir(), "vornel-vm")
PICTURES = os.environ.get("VORNEL_VM_PICTURES")
HOST_THREADS = int(os.environ.get("VORNEL_VM_HOST_THREADS", "2"))

DISPLAY_MANAGER = {"xfce": "lightdm", "gnome": "gdm3", "plasma": "sddm", "sway": "greetd", "i3": "lightdm",
                   "openbox": "lightdm",
                   "labwc": "greetd", "wayfire": "greetd", "hyprland": "greetd"}[DESKTOP]
# What greetd starts for the Wayland compositors.
SESSION = {"sway": "sway", "labwc": "labwc", "wayfire": "wayfire", "hyprland": "start-hyprland"}.get(DESKTOP)
# The image holds the release's desktops; a laptop with one would not have another's
# notification service, which would compete for the notices' bus name: the packages of the
# others' (where the image has them), and the file by which the bus would start Plasma's (it
# comes with Plasma itself).
SERVICES = {"xfce": "xfce4-notifyd", "sway": "mako-notifier", "labwc": "mako-notifier", "wayfire": "mako-notifier",
            "hyprland": "mako-notifier", "i3": "dunst", "openbox": "dunst"}
NOT_ON_THIS_DESKTOP = sorted({package for package in SERVICES.values() if package != SERVICES.get(DESKTOP)})
NOT_STARTED_HERE = [] if DESKTOP == "plasma" else ["/usr/share/dbus-1/services/org.kde.plasma.Notifications.service"]
USER = f"runuser -u {image.USER} -- env XDG_RUNTIME_DIR=/run/user/1000 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"
# As a program of the user's desktop, with its display.
USER_DESKTOP = f"{USER} HOME=/home/{image.USER} DISPLAY=:0"
# The compositors' own commands find them as a program of their session does.
LABWC = f"LABWC_PID=$(pgrep -u {image.USER} -x labwc)"
HYPRLAND = "HYPRLAND_INSTANCE_SIGNATURE=$(ls /run/user/1000/hypr | head -1)"
# How the user logs out, as the desktop offers it (wayfire: its Ctrl+Alt+BackSpace).
LOGOUT = {
    "xfce": "xfce4-session-logout --logout",
    "gnome": "gnome-session-quit --logout --no-prompt",
    "plasma": "busctl --user call org.kde.Shutdown /Shutdown org.kde.Shutdown logout",
    "sway": "sh -c 'SWAYSOCK=$(echo /run/user/1000/sway-ipc.*.sock) exec swaymsg exit'",
    "i3": "i3-msg exit",
    "openbox": "openbox --exit",
    "labwc": f"sh -c '{LABWC} exec labwc --exit'",
    "hyprland": f"sh -c '{HYPRLAND} exec hyprctl dispatch \"hl.dsp.exit()\"'",  # the Lua config's
    "wayfire": None,
}[DESKTOP]
# The window managers' own config, and how it is read again.
CONFIG = {"sway": ".config/sway/config", "i3": ".config/i3/config", "labwc": ".config/labwc/autostart",
          "wayfire": ".config/wayfire.ini", "hyprland": ".config/hypr/hyprland.lua"}.get(DESKTOP)
RELOAD = {"sway": "sh -c 'SWAYSOCK=$(echo /run/user/1000/sway-ipc.*.sock) exec swaymsg reload'",
          "i3": "i3-msg restart", "labwc": f"sh -c '{LABWC} exec labwc --reconfigure'",
          "hyprland": f"sh -c '{HYPRLAND} exec hyprctl reload'"}.get(DESKTOP)
# How the README's line for the window manager begins.
README_LINE = {"sway": "mkdir -p ~/.config/sway", "i3": "mkdir -p ~/.config/i3", "labwc": "mkdir -p ~/.config/labwc",
               "wayfire": "mkdir -p ~/.config && { [ -e ~/.config/wayfire.ini ]",
               "hyprland": "mkdir -p ~/.config/hypr && { [ -e ~/.config/hypr/hyprland.lua ]",
               "openbox": "mkdir -p ~/.config/openbox"}.get(DESKTOP)
LOGOUT_WATCH = float(os.environ.get("VORNEL_VM_LOGOUT_WATCH", "30"))
ALARM = "<b>ALERT!</b> 8% Battery Remaining."
TICK = 0.01  # the kernel's clock tick, in which it records when a process was forked
TOOLS = ("qemu-system-x86_64", "qemu-img", "mmdebstrap", "iasl", "mke2fs")


def package():
    """The Debian package of the source tree (or VORNEL_VM_PACKAGE's), built once for each
    state of the tree and kept for every laptop of the run."""
    if os.environ.get("VORNEL_VM_PACKAGE"):
        return os.environ["VORNEL_VM_PACKAGE"]
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=SOURCE,
                            capture_output=True, check=True).stdout
    state = hashlib.sha256()
    for name in sorted(filter(None, listed.split(b"\0"))):
        path = os.path.join(SOURCE, os.fsdecode(name))
        if os.path.isfile(path):
            with open(path, "rb") as f:
                state.update(name + b"\0" + f.read())
    out = os.path.join(WORK, "package-" + state.hexdigest()[:16])
    with open(os.path.join(WORK, "package.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(out):
            for old in glob.glob(os.path.join(WORK, "package-*")):
                shutil.rmtree(old)
            # Its unit tests run in the build the tests come from.
            subprocess.run([os.path.join(SOURCE, "scripts", "package"), out + ".new"], check=True, capture_output=True,
                           env={**os.environ, "DEB_BUILD_OPTIONS": "nocheck"})
            os.rename(out + ".new", out)
    return glob.glob(os.path.join(out, "vornel_*.deb"))[0]


class Laptop(unittest.TestCase):
    """One boot of the laptop; the stories run in order, each where the last left off."""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in TOOLS if not shutil.which(tool, path=image.PATH)]
        if missing:
            raise AssertionError("a booted Debian needs " + ", ".join(missing) + " (scripts/test installs them)")
        os.makedirs(WORK, exist_ok=True)
        began = time.monotonic()
        deb = package()
        print(f"package: {time.monotonic() - began:.0f} s", file=sys.stderr, flush=True)
        began = time.monotonic()
        folder = image.image()
        print(f"image: {time.monotonic() - began:.0f} s", file=sys.stderr, flush=True)
        began = time.monotonic()
        cls.run_dir = tempfile.mkdtemp(prefix=f"run-{image.RELEASE}-{DESKTOP}-", dir=WORK)
        cls.m = Machine(folder, cls.run_dir, host_threads=HOST_THREADS, gpu=DESKTOP == "hyprland")
        m = cls.m
        with open(os.path.join(HERE, "battery-set"), "rb") as f:
            m.put(f.read(), "/usr/local/bin/battery-set", 0o755)
        with open(deb, "rb") as f:
            m.put(f.read(), "/root/" + os.path.basename(deb))
        cls.deb = "/root/" + os.path.basename(deb)
        with open(os.path.join(HERE, "notice-recorder"), "rb") as f:
            m.put(f.read(), "/usr/local/bin/notify-send", 0o755)
        m.sh(f"for p in {' '.join(NOT_ON_THIS_DESKTOP)}; do ! dpkg -s $p >/dev/null 2>&1 || dpkg --purge $p; done")
        if NOT_STARTED_HERE:
            m.sh("rm -f " + " ".join(NOT_STARTED_HERE))
        if DESKTOP in ("i3", "openbox"):
            m.sh(f"sed -i 's/^autologin-session=.*/autologin-session={DESKTOP}/' "
                 "/etc/lightdm/lightdm.conf.d/50-autologin.conf")
        if DISPLAY_MANAGER == "greetd":
            m.sh(f"sed -i 's/--cmd sway/--cmd {SESSION}/; s/^command = \"sway\"/command = \"{SESSION}\"/' "
                 "/etc/greetd/config.toml")
        m.sh(f"echo /usr/sbin/{DISPLAY_MANAGER} > /etc/X11/default-display-manager && "
             f"ln -sf /lib/systemd/system/{DISPLAY_MANAGER}.service /etc/systemd/system/display-manager.service && "
             "systemctl daemon-reload")
        cls.logins = 0
        cls.battery(cls, "Discharging", 50)  # nothing due at login
        print(f"boot: {time.monotonic() - began:.0f} s", file=sys.stderr, flush=True)

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "m"):
            try:
                journal = cls.m.sh("journalctl -b --no-pager -o short-monotonic | grep -v qemu-ga", check=False)
                with open(os.path.join(cls.run_dir, "journal.txt"), "w") as f:
                    f.write(journal)
                with open(os.path.join(cls.run_dir, "notices.log"), "w") as f:
                    f.write(cls.m.sh("cat /var/tmp/notices.log", check=False))
            except Exception:  # the machine is gone: its serial log is all there is
                pass
            cls.m.close()
            os.remove(cls.m.disk)

    def setUp(self):
        self.began = time.monotonic()

    def tearDown(self):
        print(f"({time.monotonic() - self.began:.0f} s) ", end="", file=sys.stderr, flush=True)

    # --- the laptop -------------------------------------------------------------------

    def battery(self, *state):
        """Changes the battery (battery-set's arguments); returns the guest's time of it."""
        return float(self.m.sh("battery-set " + " ".join(map(str, state))))

    def now(self):
        return float(self.m.sh("date +%s.%N"))

    def logout(self):
        """Ends the session, and waits until the user's manager has ended with it."""
        self.m.sh(f"systemctl stop display-manager.service; loginctl terminate-user {image.USER}; for i in $(seq 90); do "
                  "[ \"$(systemctl show -P ActiveState user@1000.service)\" = inactive ] && break; sleep 1; done")

    def login(self, meanwhile=None):
        """Logs in afresh (after the session there is, if any, has ended); returns once the
        desktop's notification service is up and the bus is watched. meanwhile: called once
        the display manager has been started, before the desktop is waited for."""
        m = self.m
        if self.logins:
            self.logout()
        type(self).logins += 1
        # greetd logs the user in by itself only at its first start of a boot, which it notes here.
        m.sh("rm -f /run/greetd.run && systemctl start display-manager.service")
        if meanwhile:
            meanwhile()
        # Up means a notice is taken at once. Under emulation GNOME's notification helper
        # owns the name a minute before GNOME Shell answers what it passes on, and the shell
        # takes the first notice it shows slowly; either way a notice waits past vornel's
        # 10 s bound on it and is lost. So the story starts once the shell has shown one of
        # the tests' own (a transient notice, under another application's name).
        self.desktop_takes_notices("the desktop's notification service", deadline=420)
        # GNOME Shell's first battery change kept it busy past vornel's bound as well; give it
        # one that vornel ignores: the adapter in and out again, at the level there is (every
        # login is on battery).
        level = m.sh("cat /sys/class/power_supply/BAT0/capacity")
        for state in ("Not-charging", "Discharging") if DESKTOP == "gnome" else ():
            self.battery(state, level.strip())
            time.sleep(3)  # for the shell to hear of it from UPower
            self.desktop_takes_notices(f"the desktop, after a change to {state}", deadline=120)
        self.watch_bus(f"login-{self.logins}")

    def settled(self, deadline=180):
        """Waits until the laptop is mostly idle, or the deadline has passed. Under emulation a
        desktop goes on starting its background services for minutes after its notification
        service answers (Debian 13's Xfce on one host thread: until about three minutes after
        the login), and a notice sent meanwhile took longer than vornel's 10 s bound on it."""
        began, samples = time.monotonic(), []

        def idle():
            before, after = (list(map(int, line.split()[1:])) for line in
                             self.m.sh("head -1 /proc/stat; sleep 5; head -1 /proc/stat").splitlines())
            spent = [b - a for a, b in zip(before, after)]
            samples.append(round((spent[3] + spent[4]) / max(1, sum(spent)), 2))  # idle and waiting on I/O
            return samples[-1] >= 0.7 or time.monotonic() - began > deadline
        wait_for(idle, "", deadline=deadline + 60, every=0)
        print(f"settled in {time.monotonic() - began:.0f} s (idle: {samples}) ", end="", file=sys.stderr, flush=True)

    def watch_bus(self, name):
        """Writes down every Notify call, with the time it reached the bus, from now on; in
        place of the watcher there was, which Debian 13's suspend (it freezes the session)
        leaves closed."""
        m = self.m
        m.sh(f"pkill -u {image.USER} -f '^busctl --user monitor' || true")
        log = f"/var/tmp/bus-{name}"
        m.sh(f"{USER} setsid -f sh -c 'exec busctl --user monitor --json=short "
             "--match=type=method_call,interface=org.freedesktop.Notifications,member=Notify"
             f" >{log}.json 2>{log}.err'")
        # Watching once a notice of the tests' own shows in it (newer busctl says nothing
        # on starting to watch).
        def watching():
            m.run("/bin/sh", "-c", f"{USER} timeout 5 /usr/bin/notify-send --app-name=tests --transient "
                  "--expire-time=1000 'The bus is watched'", check=False)
            return m.sh(f"cat {log}.json", check=False).strip() != ""
        wait_for(watching, lambda: f"the bus monitor ({m.sh(f'cat {log}.err', check=False).strip()})",
                 deadline=60, every=2)

    def desktop_takes_notices(self, what, deadline):
        """Waits until the desktop shows a notice of the tests' own within 5 s (a transient
        one, under another application's name)."""
        wait_for(lambda: self.m.run("/bin/sh", "-c", f"{USER} timeout 5 /usr/bin/notify-send --app-name=tests "
                                    "--transient --expire-time=1000 'The desktop is up'", check=False)[0] == 0,
                 what, deadline=deadline, every=2)

    def notices(self):
        """What vornel's notify-send calls brought to the bus: (time, summary, body). A
        call that the service passes on to another (GNOME's helper to the shell) counts once."""
        calls = []
        for line in self.m.sh("cat /var/tmp/bus-*.json", check=False).splitlines():
            try:
                calls.append(json.loads(line))
            except ValueError:
                pass  # being written
        services = {c.get("destination") for c in calls}
        return [(c["timestamp-realtime"] / 1e6, c["payload"]["data"][3], c["payload"]["data"][4]) for c in calls
                if c.get("sender") not in services and c["payload"]["data"][:1] == ["notify-send"]]

    def notices_since(self, since):
        return [(summary, body) for t, summary, body in self.notices() if t >= since]

    def started(self, since=0.0, text=""):
        """The notices vornel started whose body holds the text, as the recorder in
        notify-send's place wrote them down: (time vornel forked it, summary, body,
        notify-send's exit status or None while it runs or once vornel's bound ended it)."""
        starts, ends = [], {}
        for line in self.m.sh("cat /var/tmp/notices.log", check=False).splitlines():
            kind, *fields = line.split("\t")
            if kind == "start" and len(fields) == 4:
                starts.append(fields)
            elif kind == "end" and len(fields) == 3:
                ends[fields[1]] = int(fields[2])
        # The fork time is in the kernel's ticks, so it may read up to a tick early: a notice
        # that vornel forked in the tick of the change that caused it counts as after it.
        return [(float(t), summary, body, ends.get(pid)) for t, pid, summary, body in starts
                if float(t) >= since - TICK and text in body]

    def wait_started(self, since, text, what):
        """Waits until vornel has started a notice whose body holds the text; on giving up,
        says what it started about then and what the battery reads."""
        def state():
            seen = [(round(t - since, 3), body) for t, _, body, _ in self.started(since - 60)]
            battery = self.m.sh("cat /sys/class/power_supply/BAT0/status /sys/class/power_supply/BAT0/capacity",
                                check=False).split()
            return f"{what} (vornel started, in seconds from the change: {seen}; BAT0 reads {battery})"
        return wait_for(lambda: self.started(since, text), state, deadline=60)

    def delivered(self, since, text, what):
        """Waits until a notice whose body holds the text has reached the bus; returns when
        vornel started it."""
        wait_for(lambda: [t for t, _, body in self.notices() if t >= since and text in body], what, deadline=60)
        return self.started(since, text)[0][0]

    def wait_notices(self, since, count, deadline=60):
        return wait_for(lambda: len(self.notices_since(since)) >= count and self.notices_since(since),
                        lambda: f"{count} notices since {since} (have {self.notices_since(since)}; "
                                f"vornel started {self.started(since)})", deadline)

    def assertBeat(self, times, slack=0.5):
        """Alarms vornel started every 5 s, whatever the desktop made of them; a beat that
        falls on a reading vornel has not judged yet may wait for it (slack)."""
        gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
        self.assertTrue(gaps and all(4.5 <= gap <= 5 + slack for gap in gaps), gaps)

    def copies(self):
        """Each running vornel of the user: (pid, its parent's name, its cgroup)."""
        found = []
        for pid in self.m.sh(f"pgrep -u {image.USER} -x vornel", check=False).split():
            parent = self.m.sh(f"ps -o comm= -p $(ps -o ppid= -p {pid})", check=False).strip()
            cgroup = self.m.sh(f"cat /proc/{pid}/cgroup", check=False).strip()
            found.append((int(pid), parent, cgroup))
        return found

    def whereabouts(self):
        """What runs of vornel and its launcher, and what the unit and the journal say of them."""
        return self.m.sh(f"pgrep -a -u {image.USER} -f vornel; {USER} systemctl --user status --no-pager "
                         "vornel.service; journalctl --no-pager -b | grep -i vornel | tail -n 30", check=False)

    def one_copy(self):
        """Waits for exactly one vornel, and checks that it stays the only one."""
        wait_for(lambda: len(self.copies()) == 1, lambda: f"exactly one vornel (have {self.copies()})",
                 deadline=120, every=2)
        time.sleep(10)  # a second copy would have started by now
        copies = self.copies()
        self.assertEqual(len(copies), 1, copies)
        return copies[0]

    def started_at(self, pid):
        """When the process started, on the guest's clock."""
        return float(self.m.sh(f"awk -v hz=$(getconf CLK_TCK) '/^btime/ {{ boot = $2 }} END {{ "
                               f"getline stat < \"/proc/{pid}/stat\"; sub(/.*\\) /, \"\", stat); split(stat, f, \" \"); "
                               f"printf \"%.2f\", boot + f[20] / hz }}' /proc/stat"))

    def picture(self):
        """The screen as the user sees it: GNOME starts in its overview, which a user leaves."""
        if not PICTURES:
            return
        if DESKTOP == "gnome":
            self.m.sh(f"{USER} gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell --method "
                      "org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>'", check=False)
            time.sleep(2)
        os.makedirs(PICTURES, exist_ok=True)
        self.m.screenshot(os.path.join(PICTURES, f"debian{image.RELEASE}-{DESKTOP}.png"))

    # --- the stories ------------------------------------------------------------------

    def readme_line(self, begins):
        """The README's command that begins so (a code block's line or a code span), run as
        the user in her home."""
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        commands = [line.strip() for line in readme.splitlines() if line.startswith("    ")]
        line = [c for c in commands + re.findall(r"`([^`]+)`", readme) if c.startswith(begins)][0]
        self.m.put(f"{line}\n".encode(), "/var/tmp/readme-line")
        self.m.sh(f"cd /home/{image.USER} && {USER} HOME=/home/{image.USER} sh -e /var/tmp/readme-line")

    def test_01_installed_then_login_runs_exactly_one_copy_under_the_launcher(self):
        """On sway, with the README's line in the user's config; on i3, as Debian's config
        runs the autostart entry, and then with the README's line as well."""
        self.m.sh(f"apt-get install -y {self.deb}")
        if DESKTOP not in ("i3", "openbox", "xfce", "gnome", "plasma"):
            self.readme_line(README_LINE)
        self.login()
        pid, parent, cgroup = self.one_copy()
        self.assertEqual(parent, "vornel-session")
        self.assertNotIn("vornel.service", cgroup)
        if DESKTOP == "i3":
            self.readme_line(README_LINE)
            self.login()
            self.assertEqual(self.one_copy()[1], "vornel-session")

    def test_01b_openbox_without_python3_xdg_runs_the_readme_line(self):
        """Without python3-xdg, openbox-session runs no autostart entry: no copy after a login;
        with the README's openbox line, one."""
        self.m.sh("dpkg --purge python3-xdg")
        self.login()
        time.sleep(20)  # the autostart entries' time, had they been run
        self.assertEqual(self.copies(), [])
        self.readme_line(README_LINE)
        self.login()
        self.assertEqual(self.one_copy()[1], "vornel-session")

    def test_01c_wayfire_where_its_documentation_was_left_out(self):
        """Where /usr/share/doc is not installed (a path-exclude of small systems), the
        README's wayfire line writes an [autostart] section of its own: one copy after a
        login, and its warning reaches the desktop."""
        self.m.sh(f"rm -f /home/{image.USER}/.config/wayfire.ini && mv /usr/share/doc/wayfire /var/tmp/wayfire-doc")
        try:
            self.readme_line(README_LINE)
        finally:
            self.m.sh("mv /var/tmp/wayfire-doc /usr/share/doc/wayfire")
        config = self.m.sh(f"cat /home/{image.USER}/.config/wayfire.ini")
        self.assertEqual(config.split("\n")[:3],
                         ["[autostart]", "mako = mako", "vornel = /usr/libexec/vornel/vornel-session"])
        self.login()
        self.assertEqual(self.one_copy()[1], "vornel-session")
        since = self.battery("Discharging", 33)
        self.assertEqual(self.wait_notices(since, 1), [("Low Battery", "33% of battery remaining.")])
        self.battery("Discharging", 50)  # as the stories after it expect: a charge since
        time.sleep(3)  # the kernel's second and vornel's hold of the move

    def test_02_the_whole_battery_story(self):
        steps = [  # what the kernel says, and the notices vornel sends for it
            (("Charging", 40), [("Charging", "Charging battery at 40%")]),
            (("Charging", 99), [("Battery Full", "Battery is fully charged!")]),
            (("Full", 100), []),
            (("Not-charging", 100), []),
            (("Discharging", 100), [("Discharging", "100% remaining")]),
            (("Discharging", 35), [("Low Battery", "35% of battery remaining.")]),
            (("Discharging", 30), [("Low Battery", "30% of battery remaining.")]),
        ]
        # Each notice must reach the desktop. Plasma, drawn in software, keeps both processors
        # busy for as long as it runs (1 % idle over three minutes): its notices are slow, but
        # steadily so, and there is nothing to wait for.
        if DESKTOP != "plasma":
            self.settled()
        for state, expected in steps:
            with self.subTest(state=state):
                since = self.battery(*state)
                if expected:
                    self.assertEqual(self.wait_notices(since, len(expected)), expected)
                time.sleep(3)  # nothing more
                self.assertEqual(self.notices_since(since), expected)

        self.alarm_until_charging(picture=True)

    def alarm_until_charging(self, picture=False):
        """At 8 % the warning and the alarm every 5 s; charging stops it."""
        since = self.battery("Discharging", 8)
        got = self.wait_notices(since, 4, deadline=90)  # the warning, and three alarms
        if picture:
            self.picture()
        self.assertEqual(set(got), {("Low Battery", ALARM), ("Low Battery", "8% of battery remaining.")})
        self.assertBeat([t for t, *_ in self.started(since, ALARM)])

        plugged = self.battery("Charging", 8)
        charged = self.delivered(plugged, "Charging battery at 8%", "the charging notice")
        time.sleep(12)  # two alarms' time
        # The alarm may have woken in the moment vornel read the change; none starts later.
        late = [round(t - charged, 2) for t, *_ in self.started(charged, ALARM) if t > charged + 0.5]
        self.assertEqual(late, [])

    def test_02b_the_short_battery_story(self):
        """The 30 % warning on the session bus, the alarm every 5 s at 8 %, and charging stops
        it."""
        if DESKTOP != "plasma":  # as for the whole story
            self.settled()
        since = self.battery("Discharging", 30)
        self.assertEqual(self.wait_notices(since, 1), [("Low Battery", "30% of battery remaining.")])
        print(f"the 30 % warning on the bus {self.delivered(since, '30%', 'the warning') - since:.2f} s after "
              "the change", file=sys.stderr, flush=True)
        self.alarm_until_charging()

    def test_02c_a_wrong_answer_of_the_firmware_costs_nothing(self):
        """The firmware answers wrongly once without telling the kernel, whose ACPI driver
        then shows that answer for its second: 0 % at 60 % on battery, 100 % while alarming
        at 8 %. Nothing of it reaches the desktop; a real drop that stays still warns and
        alarms."""
        if DESKTOP != "plasma":  # as for the whole story
            self.settled()
        capacity = "/sys/class/power_supply/BAT0/capacity"
        # vornel keeps the battery's files open and reads them from their start: the
        # kernel's battery gives its reading afresh to such a read.
        self.battery("Discharging", 60)
        time.sleep(2)
        kept = self.m.sh(f"python3 -c 'import os, subprocess, time; fd = os.open(\"{capacity}\", os.O_RDONLY); "
                         "print(os.pread(fd, 64, 0).decode().strip()); "
                         "subprocess.run([\"battery-set\", \"Discharging\", \"57\"], capture_output=True); "
                         "[time.sleep(0.1) for _ in range(30) if os.pread(fd, 64, 0).strip() != b\"57\"]; "
                         "print(os.pread(fd, 64, 0).decode().strip())'").split()
        self.assertEqual(kept, ["60", "57"])  # once the kernel's second is up, at the latest
        self.battery("Discharging", 60)
        time.sleep(3)
        for wrong, level in ((0, 60), (None, 8), (100, 8)):
            with self.subTest(wrong=wrong, level=level):
                if wrong is None:  # a real drop, as the first reading after a night asleep
                    since = self.battery("Discharging", level)
                    self.wait_started(since, "8% of battery remaining.", "the warning at 8 %")
                    alarmed = self.wait_started(since, ALARM, "the alarm at 8 %")[0][0]
                    # The kernel's second (a change it is told of within it waits for it),
                    # then the hold of a move before it counts.
                    self.assertLess(alarmed - since, 1 + 3)
                    continue
                since = self.now()
                # What the kernel shows meanwhile, read every 50 ms by the test itself.
                seen = self.m.sh(f"battery-set wrong-once {wrong} >/dev/null; "
                                 f"for i in $(seq 60); do cat {capacity}; sleep 0.05; done").split()
                self.assertIn(str(wrong), seen)  # the wrong answer did reach /sys
                self.assertEqual(seen[-1], str(level))
                time.sleep(6)  # past the next beat
                got = [(round(t - since, 2), body) for t, _, body, _ in self.started(since)]
                if level == 8:
                    self.assertEqual([body for _, body in got if body != ALARM], [])
                    self.assertBeat([t for t, *_ in self.started(since - 6, ALARM)], slack=2)
                else:
                    self.assertEqual(got, [])
        since = self.battery("Charging", 8)
        self.delivered(since, "Charging battery at 8%", "the charging notice")

    def test_03_a_moment_without_the_battery_costs_nothing(self):
        since = self.battery("Discharging", 8)  # unplugged after the charging notice: no warning
        self.wait_notices(since, 2, deadline=60)
        [(pid, _, _)] = self.copies()
        gone = self.battery("gone")
        time.sleep(3)
        back = self.battery("back")
        time.sleep(12)
        with self.subTest("3 s without the battery"):
            self.assertEqual([c[0] for c in self.copies()], [pid])
            got = [notice for notice in self.notices_since(since) if "ALERT!" not in notice[1]]
            self.assertEqual(got, [("Discharging", "8% remaining")])  # nothing repeated
            alarms = self.started(since, "ALERT!")
            times = [t for t, *_ in alarms]
            self.assertTrue(times[0] < gone and times[-1] > back, (times, gone, back))
            self.assertBeat(times)  # the alarm goes on, beat by beat
            self.assertEqual({body for _, _, body, _ in alarms}, {ALARM})  # the level the user last had

        with self.subTest("a minute without the battery"):
            self.battery("gone")
            time.sleep(60)
            back = self.battery("back")
            self.assertLess(self.delivered(back, "", "a notice after the return") - back, 10)
            self.assertEqual(len(self.copies()), 1)

    def test_04_suspend_and_resume(self):
        self.battery("Discharging", 30)
        [(pid, _, _)] = self.copies()
        self.m.suspend_and_wake()
        self.assertIn("PM: suspend exit", self.m.sh("dmesg | tail -50"))
        self.watch_bus("resumed")
        changed = self.battery("Charging", 30)
        started = self.delivered(changed, "Charging battery at 30%", "the charging notice after resume")
        self.assertLess(started - changed, 2)
        self.assertEqual([c[0] for c in self.copies()], [pid])

    def test_05_charged_while_asleep(self):
        """Plugged in at 20 % in the evening, suspended, charged full in the night and
        unplugged before the resume: the warnings come back from 35 %."""
        self.battery("Discharging", 20)
        time.sleep(2)  # the kernel keeps a battery's state for a second: each change must last
        since = self.battery("Charging", 20)
        self.wait_started(since, "Charging battery at 20%", "the charging notice")
        self.m.suspend_and_wake(meanwhile=lambda: self.m.battery_while_asleep("Discharging", 100))
        self.assertIn("PM: suspend exit", self.m.sh("dmesg | tail -50"))
        self.watch_bus("charged-asleep")
        self.wait_started(since, "100% remaining", "the discharging notice after the resume")
        since = self.battery("Discharging", 35)
        self.wait_started(since, "35% of battery remaining.", "the warning at 35 %")

    def test_05b_alarming_then_charged_while_asleep(self):
        """Alarming at 8 %, the lid closed and the charger plugged in: charged full in the
        night, and resumed on the charger reading Full, or unplugged before the resume. No
        alarm after the resume; unplugged, the warnings come back from 35 %."""
        for morning in ("Full", "Discharging"):
            with self.subTest(resumed=morning):
                self.battery("Discharging", 30)  # a fresh stretch on battery
                time.sleep(2)  # the kernel keeps a battery's state for a second: each change must last
                since = self.battery("Discharging", 8)
                self.wait_started(since, ALARM, "the alarm before the night")
                self.m.suspend_and_wake(meanwhile=lambda: self.m.battery_while_asleep(morning, 100))
                resumed = float(self.m.sh("journalctl -k -b -o short-unix --no-pager -g 'PM: suspend exit' | "
                                          "tail -1 | cut -d' ' -f1"))
                self.watch_bus(f"alarming-asleep-{morning}")
                time.sleep(12)  # two beats
                late = [(round(t - resumed, 2), body) for t, _, body, _ in self.started(resumed, "ALERT!")]
                self.assertEqual(late, [])
                if morning == "Discharging":
                    for level in (36, 35, 34):
                        since = self.battery("Discharging", level)
                        if level < 36:
                            self.wait_started(since, f"{level}% of battery remaining.", f"the warning at {level} %")
                        time.sleep(2)

    def test_06_reloads_never_make_two_copies(self):
        """exec_always in the window manager's config, then three reloads: one copy after
        each, the newest."""
        config = f"/home/{image.USER}/{CONFIG}"
        line = "exec_always " + ("--no-startup-id " if DESKTOP == "i3" else "") + "/usr/libexec/vornel/vornel-session"
        self.m.sh(f"cp {config} /var/tmp/config && echo '{line}' >> {config}")
        pid = self.one_copy()[0]
        for reload in range(3):
            with self.subTest(reload=reload + 1):
                # The newer copy tells whether it reloaded: swaymsg gives up on the answer after
                # 3 s, which sway, drawing in software under emulation, once took longer than.
                self.m.sh(f"{USER_DESKTOP} {RELOAD}", check=False)
                wait_for(lambda: [c for c in self.copies() if c[0] != pid], "a newer copy", deadline=60, every=1)
                newer, parent, _ = self.one_copy()
                self.assertNotEqual(newer, pid)
                self.assertEqual(parent, "vornel-session")
                pid = newer
        self.m.sh(f"cp /var/tmp/config {config}")

    def test_06b_a_reload_keeps_one_copy(self):
        """The compositor reads its config again: still one copy, under the launcher."""
        self.m.sh(f"{USER_DESKTOP} {RELOAD}")
        time.sleep(5)
        self.assertEqual(self.one_copy()[1], "vornel-session")

    def test_07_logged_out_with_the_alarm_going_nothing_of_it_stays(self):
        """Logged out as the desktop offers it, with logind's default (a session's processes
        may outlive it) and the greeter staying: within 10 s nothing of vornel runs (vornel,
        its launcher, its notices), nothing of it starts after, and the next login starts
        exactly one copy."""
        since = self.battery("Discharging", 8)
        wait_for(lambda: len(self.started(since, "ALERT!")) >= 2, "two alarms", deadline=60)
        self.assertEqual(self.m.sh("systemd-analyze cat-config systemd/logind.conf | "
                                   "grep -i '^KillUserProcesses' || true").strip(), "")
        session = self.m.sh(f"loginctl show-user {image.USER} -P Display").strip()
        asked = self.now()
        if LOGOUT:
            self.m.sh(f"{USER_DESKTOP} {LOGOUT}", check=False)  # it may end before it has its answer
        else:  # wayfire's own key for it
            self.m.monitor.call("send-key", keys=[{"type": "qcode", "data": key} for key in ("ctrl", "alt", "backspace")])
        # Out once logind no longer counts the session as logged in: the desktop may take its
        # time to end it, and vornel serves it until then.
        wait_for(lambda: self.m.sh(f"loginctl show-session {session} -P State", check=False).strip()
                 not in ("active", "online"), "the session to end", deadline=120, every=0.5)
        out = self.now()
        seen = {"the desktop took": round(out - asked, 1)}
        for after in (10, LOGOUT_WATCH):
            time.sleep(max(0.0, out + after - self.now()))
            seen[after] = self.m.sh(f"pgrep -a -u {image.USER} -f 'vornel|notify-send'", check=False).splitlines()
            seen[f"the session at {after:.0f} s"] = self.m.sh(f"loginctl show-session {session} -P State",
                                                             check=False).strip() or "gone"
        started = [(round(t - out, 1), body) for t, _, body, _ in self.started(out + 10)]
        print(f"after the logout: {seen}, notices started after 10 s: {started}", file=sys.stderr, flush=True)
        self.assertEqual((seen[10], seen[LOGOUT_WATCH], started), ([], [], []))
        self.battery("Discharging", 50)
        self.login()
        self.assertEqual(self.one_copy()[1], "vornel-session")

    def test_08_the_unit_enabled_then_a_fresh_login_with_the_battery_a_little_late(self):
        """The battery appears a few seconds after the unit has started: vornel watches it."""
        self.battery("Discharging", 50)
        self.m.sh(f"{USER} systemctl --user enable vornel.service")
        self.battery("gone")
        came = []

        def battery_comes_late():
            unit = f"{USER} systemctl --user is-active vornel.service"
            wait_for(lambda: self.m.sh(unit, check=False).strip() in ("active", "activating"),
                     lambda: f"the unit to start\n{self.whereabouts()}", deadline=420, every=1)
            time.sleep(5)
            came.append(self.battery("back"))
            wait_for(self.copies, lambda: f"vornel to run\n{self.whereabouts()}", deadline=60, every=1)
        self.login(meanwhile=battery_comes_late)
        pid, parent, cgroup = self.one_copy()
        self.assertTrue(cgroup.endswith("/vornel.service"), cgroup)
        self.assertLess(self.started_at(pid) - came[0], 10)
        # Sandboxed as the unit says, and its notices still reach the desktop.
        self.assertEqual(self.m.sh(f"grep -E '^(NoNewPrivs|Seccomp):' /proc/{pid}/status").split(),
                         ["NoNewPrivs:", "1", "Seccomp:", "2"])
        print(self.m.sh(f"{USER} systemd-analyze security --user vornel.service --no-pager | tail -1", check=False),
              file=sys.stderr, flush=True)
        since = self.battery("Discharging", 30)
        self.assertEqual(self.wait_notices(since, 1), [("Low Battery", "30% of battery remaining.")])

    def test_09_turned_off_then_a_fresh_login_starts_nothing(self):
        """The README's commands to turn it off for good, and to turn it on again."""
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        off = [span for span in re.findall(r"`([^`]+)`", readme) if span.startswith("mkdir -p ~/.config/autostart")][0]
        disable = [span for span in re.findall(r"`([^`]+)`", readme) if span.startswith("systemctl --user disable")][0]
        self.m.put(f"{off}\n{disable}\n".encode(), "/var/tmp/turn-off")
        self.m.sh(f"{USER} HOME=/home/{image.USER} sh /var/tmp/turn-off")
        self.assertEqual(self.copies(), [])
        self.login()
        time.sleep(20)
        self.assertEqual(self.copies(), [])
        self.m.sh(f"rm /home/{image.USER}/.config/autostart/vornel.desktop")

    def test_10_removed_then_a_fresh_login_starts_nothing(self):
        self.m.sh("apt-get remove -y vornel")
        self.assertTrue(self.m.run("test", "-e", "/etc/xdg/autostart/vornel.desktop", check=False)[0] == 0)
        self.logout()
        since = self.now()
        self.login()
        time.sleep(20)
        self.assertEqual(self.copies(), [])
        # The autostart entry stays behind as a configuration file until a purge; GNOME's
        # session says at warning level that it skips it, which is no error.
        said = self.m.sh(f"journalctl --no-pager -p err --since @{since:.0f} | grep -v qemu-ga | grep -i vornel; "
                         f"grep -i -E 'vornel.*(error|fail)' /home/{image.USER}/.xsession-errors", check=False)
        self.assertEqual(said, "")

    def test_11_purged_leaves_no_entry(self):
        self.m.sh("apt-get purge -y vornel")
        self.assertEqual(self.m.sh("ls /etc/xdg/autostart/vornel.desktop /usr/bin/vornel /usr/libexec/vornel "
                                   "2>/dev/null; dpkg -l vornel 2>/dev/null | grep ^ii", check=False), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
