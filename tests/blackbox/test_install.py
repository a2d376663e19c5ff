"""What `cmake --install` lays out, how its autostart entry and user unit start vornel and
bring it back after a failed reading, that uninstall takes it all away again, and what the
Debian package holds and leaves behind when removed."""

import configparser
import email.utils
import gzip
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from world import (INSTALLED, UNSHARE, WORK_ROOT, World, alarm, children, install, namespaces_refused, wait_for,
                   warning)

BIN = os.environ.get("VORNEL_BIN", "")
SESSION = os.environ.get("VORNEL_SESSION", "")
MAN = os.environ.get("VORNEL_MAN", "")
AUTOSTART = os.environ.get("VORNEL_AUTOSTART", "")
UNIT = os.environ.get("VORNEL_UNIT", "")
TMPFILES = os.environ.get("VORNEL_TMPFILES", "")
DOC = os.environ.get("VORNEL_DOC", "")
SOURCE = os.environ.get("VORNEL_SOURCE_DIR", "")
BATTERY = "/sys/class/power_supply/BAT0"
GENERATOR = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"


def text(path):
    """A file's text, unpacked where it is gzip-compressed."""
    with open(path, "rb") as f:
        data = f.read()
    return (gzip.decompress(data) if path.endswith(".gz") else data).decode()


def entry(path, section):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser[section]


# dpkg looks for ldconfig and start-stop-daemon on PATH, which for a user often lacks /sbin.
SBIN = {**os.environ, "PATH": os.environ.get("PATH", "") + ":/usr/sbin:/sbin"}


def run(command, env=None):
    """Runs a tool that must succeed; where it fails, its own words are the failure."""
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise AssertionError(f"{command} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def scratch(test, prefix):
    """A folder of the test's own, gone when it ends."""
    path = tempfile.mkdtemp(prefix=prefix, dir=WORK_ROOT)
    os.chmod(path, 0o755)
    test.addCleanup(shutil.rmtree, path, True)
    return path


class InstallTree(unittest.TestCase):
    """What an install lays out, or, against the installed package, what it holds."""

    def setUp(self):
        if INSTALLED:
            self.destdir, self.vornel = "", BIN
            return
        self.destdir = scratch(self, "vornel-destdir-")
        self.manifest = os.path.join(scratch(self, "vornel-manifest-"), "install_manifest.txt")
        self.vornel = install(self.destdir, manifest=self.manifest)

    def at(self, path):
        return self.destdir + path

    def test_files_and_modes(self):
        expected = {BIN: 0o755, SESSION: 0o755, MAN: 0o644, AUTOSTART: 0o644, UNIT: 0o644, TMPFILES: 0o644,
                    DOC + "/copyright": 0o644, DOC + "/changelog.gz": 0o644}
        for path, mode in expected.items():
            with self.subTest(path):
                st = os.stat(self.at(path))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        if INSTALLED:
            listed = run(["dpkg-query", "-L", "vornel"]).stdout.split()
            installed = {path for path in listed if not os.path.isdir(path)}
        else:
            installed = {os.path.join(d, f)[len(self.destdir):] for d, _, fs in os.walk(self.destdir) for f in fs}
        self.assertEqual(installed, set(expected))

    def test_man_page_renders_cleanly(self):
        result = subprocess.run(["man", "--warnings", "-l", self.at(MAN)], capture_output=True, text=True,
                                env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MANPAGER": "cat"})
        self.assertEqual(result.stderr, "")
        for words in ("Charging", "Battery Full", "35", "/tmp/vornel-run", "EXIT STATUS", "notify-send", BIN,
                      "BAT0 only", "pgrep -a -x -u", "Hidden=true", "systemctl --user disable"):
            self.assertIn(words, result.stdout)

    def test_licence_in_debian_copyright_format(self):
        copyright = text(self.at(DOC + "/copyright"))
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: Expat\n Permission is hereby granted", copyright)
        self.assertIn("\n .\n THE SOFTWARE IS PROVIDED", copyright)
        self.assertIn("vornel (", text(self.at(DOC + "/changelog.gz")).splitlines()[0])

    def test_files_name_the_prefix_given_at_install_time(self):
        for prefix, autostart in (("/usr", "/etc/xdg/autostart"), ("/opt/vornel", "/etc/opt/vornel/xdg/autostart"),
                                  ("/home/someone/.local", "/home/someone/.local/etc/xdg/autostart")):
            with self.subTest(prefix):
                destdir = scratch(self, "vornel-prefix-")
                install(destdir, prefix)
                program, session = prefix + "/bin/vornel", prefix + "/libexec/vornel/vornel-session"
                self.assertTrue(os.access(destdir + program, os.X_OK))
                self.assertIn(f"\nvornel={program}\n", text(destdir + session))
                desktop = entry(f"{destdir}{autostart}/vornel.desktop", "Desktop Entry")
                self.assertEqual((desktop["TryExec"], desktop["Exec"]), (program, session + " autostart"))
                unit = f"{destdir}{prefix}/lib/systemd/user/vornel.service"
                self.assertEqual(entry(unit, "Service")["ExecStart"], session)
                man = text(f"{destdir}{prefix}/share/man/man1/vornel.1.gz")
                self.assertIn(program, man)
                self.assertIn(f"{autostart}/vornel.desktop", man)
                self.assertTrue(os.path.exists(f"{destdir}{prefix}/lib/tmpfiles.d/vornel.conf"))
                for directory, _, files in os.walk(destdir):
                    for name in files:
                        if name != "vornel":
                            self.assertNotIn("/usr/local", text(os.path.join(directory, name)), name)

    def test_entry_and_unit_pass_their_checkers(self):
        self.assertEqual(subprocess.run(["desktop-file-validate", self.at(AUTOSTART)],
                                        capture_output=True, text=True).stdout, "")
        self.assertEqual(entry(self.at(AUTOSTART), "Desktop Entry")["Type"], "Application")
        self.assertEqual(entry(self.at(UNIT), "Install")["WantedBy"], "graphical-session.target")
        # The unit's checker wants the programs it names in place: an install of its own.
        prefix = scratch(self, "vornel-verify-")
        unit, manuals = UNIT, os.path.dirname(os.path.dirname(MAN))
        if not INSTALLED:
            install(prefix=prefix)
            unit, manuals = prefix + "/lib/systemd/user/vornel.service", prefix + "/share/man"
        runtime = os.path.join(prefix, "run")
        os.mkdir(runtime, 0o700)
        result = subprocess.run(["systemd-analyze", "--user", "verify", unit], capture_output=True, text=True,
                                cwd=prefix, env={**os.environ, "XDG_RUNTIME_DIR": runtime, "MANPATH": manuals})
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_uninstall_removes_everything_it_installed(self):
        install(self.destdir, manifest=self.manifest)  # over the first: the same directories are its own
        # Something of someone else's in a directory the install made: that one stays.
        os.makedirs(self.at("/opt/keep"))
        open(self.at(os.path.dirname(DOC) + "/other"), "w").close()
        subprocess.run(["cmake", f"-DMANIFEST={self.manifest}", "-P", os.path.join(SOURCE, "cmake", "uninstall.cmake")],
                       check=True, capture_output=True, env={**os.environ, "DESTDIR": self.destdir})
        left = sorted(os.path.join(d, n)[len(self.destdir):] for d, ds, fs in os.walk(self.destdir) for n in ds + fs)
        other = os.path.dirname(DOC) + "/other"
        kept = {"/opt", "/opt/keep", other}
        parent = os.path.dirname(other)
        while parent != "/":
            kept.add(parent)
            parent = os.path.dirname(parent)
        self.assertEqual(left, sorted(kept))


class TmpCleaner(unittest.TestCase):
    def test_lock_survives_cleaning_of_tmp_by_age(self):
        if not shutil.which("systemd-tmpfiles"):
            raise AssertionError("this test needs systemd-tmpfiles")
        destdir = "" if INSTALLED else scratch(self, "vornel-destdir-")
        if not INSTALLED:
            install(destdir)
        w = World()
        self.addCleanup(w.close)
        with open(os.path.join(w.dir, "age.conf"), "w") as f:
            f.write("q /tmp 1777 root root 1s\n")  # far more eager than any distribution's 10 days
        w.battery("Unknown\n", "50\n")
        w.start()
        w.run("touch /tmp/other")
        wait_for(lambda: os.path.exists(w.path("/tmp/vornel-run")), "the lock")
        time.sleep(3)
        w.run(f"systemd-tmpfiles --clean {w.dir}/age.conf {destdir}{TMPFILES}")
        self.assertFalse(os.path.exists(w.path("/tmp/other")), "the age rule cleaned nothing")
        self.assertTrue(os.path.exists(w.path("/tmp/vornel-run")))


class Session(unittest.TestCase):
    """The autostart entry's command, run inside a world as a session would, with the
    program and its launcher installed there."""

    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        if INSTALLED:
            self.vornel, autostart = BIN, AUTOSTART
        else:
            prefix = os.path.join(self.world.dir, "prefix")
            self.vornel = install(prefix=prefix)
            autostart = prefix + "/etc/xdg/autostart/vornel.desktop"
        self.command = shlex.split(entry(autostart, "Desktop Entry")["Exec"])
        self.real = {}  # each world's vornel behind a stand-in that counts starts
        self.systemctl("exit 1")  # no user manager

    def systemctl(self, script, world=None):
        stand_in = os.path.join((world or self.world).bin, "systemctl")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(stand_in, 0o755)

    def session(self, world=None):
        """Starts the entry's command; returns it as a Copy of the launcher."""
        w = world or self.world
        return w.start(exe=self.command[0], args=self.command[1:])

    def copies(self, world=None):
        """The running copies of the installed vornel, by their ids inside the world."""
        w = world or self.world
        proc = w.path("/proc")
        installed = os.stat(self.real.get(w, self.vornel))
        found = []
        for pid in filter(str.isdigit, os.listdir(proc)):
            try:
                with open(f"{proc}/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                zombie = fields[0] == "Z"
                # A notice's keeper, forked and never run a program since (the kernel's
                # PF_FORKNOEXEC), is no copy.
                keeper = int(fields[6]) & 0x40
                # The file itself, not the path /proc shows, which depends on who reads it.
                exe = os.stat(f"{proc}/{pid}/exe")
                if (exe.st_dev, exe.st_ino) == (installed.st_dev, installed.st_ino) and not zombie and not keeper:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def test_a_glitch_costs_nothing_and_a_battery_gone_for_good_is_watched_again(self):
        w = self.world
        w.battery("Discharging\n", "30\n")
        launcher = self.session()
        running = wait_for(self.copies, "vornel to run")
        self.assertEqual(w.wait_notices(1), [warning(30)])
        with self.subTest("a moment without the battery"):
            for _ in range(3):
                w.remove(BATTERY)
                time.sleep(0.3)
                w.run(f"mkdir {BATTERY}")
                w.battery("Discharging\n", "30\n")
                time.sleep(1)
            self.assertEqual(self.copies(), running)  # the same copy: nothing repeated
            self.assertEqual(w.args(), [warning(30)])
        with self.subTest("gone for longer than vornel waits"):
            w.remove(BATTERY)
            wait_for(lambda: running[0] not in self.copies(), "vornel to give the battery up", deadline=60)
            time.sleep(5)
            w.run(f"mkdir {BATTERY}")
            w.battery("Discharging\n", "8\n")
            back = time.monotonic()
            wait_for(self.copies, "vornel to run again", deadline=15)
            self.assertLess(time.monotonic() - back, 10)
            self.assertTrue(launcher.alive())
            wait_for(lambda: alarm(8) in w.args(), "the alarm")

    def starts(self, world):
        """Puts a stand-in that notes each start in the place of the installed vornel, in the
        world's own mounts only."""
        log, real, stand_in = (os.path.join(world.dir, name) for name in ("starts", "vornel.real", "counting"))
        shutil.copy2(self.vornel, real)
        with open(stand_in, "w") as f:
            f.write(f'#!/bin/sh\ndate +%s.%N >> {log}\nexec {real} "$@"\n')
        os.chmod(stand_in, 0o755)
        world.run(f"mount --bind {stand_in} {self.vornel}")
        self.real[world] = real
        return lambda: open(log).read().split() if os.path.exists(log) else []

    def test_a_battery_it_cannot_read_is_looked_at_every_2_seconds(self):
        """Each look is a start of vornel, which ends at once, replacing nothing, while it
        cannot read the battery; once it can, it runs."""
        w = self.world
        started = self.starts(w)
        w.battery("Discharging\n", "unknown\n")
        launcher = self.session()
        time.sleep(20)
        self.assertTrue(6 <= len(started()) <= 11, started())

        # Looked at between two looks, while the launcher sleeps: during a look its copy is
        # there for a moment.
        def pause():
            kids = children(launcher.host_pid)
            try:
                with open(f"/proc/{kids[0]}/comm") as f:
                    return len(kids) == 1 and f.read() == "sleep\n" and kids[0]
            except (IndexError, OSError):
                return None

        def between_looks():
            sleeping = pause()
            found = sleeping and self.copies()
            return sleeping and pause() == sleeping and (found,)
        self.assertEqual(wait_for(between_looks, "the launcher to be between two looks")[0], [])
        w.battery(capacity="30\n")
        self.assertEqual(w.wait_notices(1, deadline=10), [warning(30)])
        self.assertTrue(launcher.alive())

    def test_ends_with_the_session_whether_vornel_runs_or_the_battery_is_awaited(self):
        """Logged out while vornel runs, while the launcher waits for a battery that is away,
        or while a copy started by hand runs in the place of the session's: the launcher
        ends with status 0 within seconds, and nothing starts after."""
        for moment in ("vornel runs", "the battery is away", "a copy started by hand runs"):
            with self.subTest(moment):
                w = World(logind=True)
                self.addCleanup(w.close)
                w.session("active")
                self.systemctl("exit 1", w)
                started = self.starts(w)
                w.battery("Discharging\n", "unknown\n" if moment == "the battery is away" else "50\n")
                launcher = self.session(w)
                wait_for(lambda w=w: self.copies(w) if moment != "the battery is away" else len(started()) >= 2,
                         "vornel to run, or to have been started twice")
                if moment == "a copy started by hand runs":
                    first = self.copies(w)
                    wait_for(lambda w=w: os.path.exists(w.path("/tmp/vornel-run")) and
                             open(w.path("/tmp/vornel-run")).read() == str(first[0]), "vornel to hold the lock")
                    by_hand = w.start(exe=self.vornel)
                    wait_for(lambda w=w: self.copies(w) == [by_hand.pid], "the copy started by hand alone")
                    time.sleep(3)  # the launcher waits for it
                w.session("closing")
                self.assertEqual(launcher.wait(deadline=5)[0], 0)
                after = len(started())
                w.battery("Discharging\n", "30\n")
                time.sleep(3)
                self.assertEqual((self.copies(w), len(started()), w.args()), ([], after, []))

    def test_a_battery_that_appears_after_login_is_watched(self):
        w = self.world
        w.remove(BATTERY)
        launcher = self.session()
        time.sleep(5)
        w.run(f"mkdir {BATTERY}")
        w.battery("Discharging\n", "30\n")
        self.assertEqual(w.wait_notices(1), [warning(30)])
        self.assertTrue(launcher.alive())

    def test_without_a_battery_nothing_stays(self):
        w = self.world
        w.remove(BATTERY)
        launcher = self.session()
        self.assertEqual(launcher.wait(deadline=90)[0], 1)  # once it has looked for a minute
        self.assertEqual(self.copies(), [])

    def test_a_copy_that_took_its_place_gives_it_back_and_the_users_ending_is_final(self):
        """Side by side, each in a world of its own: a copy started by hand takes the session's
        copy's place, and once it has ended (Ctrl-C) the session's copy comes back; the user's
        SIGTERM to the session's copy is final."""
        other = World()
        self.addCleanup(other.close)
        self.systemctl("exit 1", other)
        cases = []
        for w, how in ((self.world, "newer copy"), (other, "user")):
            w.battery("Discharging\n", "50\n")
            launcher = self.session(w)
            first = wait_for(lambda w=w: self.copies(w), "vornel to run")[0]
            # Running, not still starting: one that saw the newer copy while starting would
            # leave it the place by itself, and the launcher would end with status 0.
            wait_for(lambda w=w: os.path.exists(w.path("/tmp/vornel-run")) and
                     open(w.path("/tmp/vornel-run")).read() == str(first), "vornel to hold the lock")
            if how == "newer copy":
                newer = w.start(exe=self.vornel)
            else:
                w.run(f"kill -TERM {first}")
            cases.append((w, how, launcher, first))
        time.sleep(15)
        for w, how, launcher, first in cases:
            with self.subTest(how):
                if how == "user":
                    self.assertEqual(launcher.wait()[0], -signal.SIGTERM)
                    self.assertEqual(self.copies(w), [])
                    continue
                self.assertTrue(launcher.alive())
                self.assertEqual(self.copies(w), [newer.pid])  # the session's copy waits its turn
                os.kill(newer.host_pid, signal.SIGINT)
                ended = time.monotonic()
                self.assertEqual(newer.wait()[0], -signal.SIGINT)
                back = wait_for(lambda w=w: [c for c in self.copies(w) if c != newer.pid], "the session's copy")
                self.assertLess(time.monotonic() - ended, 5)
                print(f"the session's copy back {time.monotonic() - ended:.2f} s after the other ended", file=sys.stderr)
                with open(w.path(f"/proc/{back[0]}/stat")) as f:
                    self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), launcher.pid)  # under the launcher
                # It guards again: it warns, and the user's SIGTERM to it is final.
                w.battery(capacity="30\n")
                self.assertEqual(w.wait_notices(1), [warning(30)])
                w.run(f"kill -TERM {back[0]}")
                self.assertEqual(launcher.wait()[0], -signal.SIGTERM)
                self.assertEqual(self.copies(w), [])

    def test_autostart_starts_vornel_unless_the_unit_runs_or_is_enabled(self):
        # What a stand-in systemctl answers: the unit's state and whether it is enabled; and
        # whether it starts the unit when asked.
        answers = """case "$*" in
    *"show "*) printf 'ActiveState={unit}\\nUnitFileState={enabled}\\n' ;;
    *"start --no-block vornel.service") {start} ;;
    *) exit 1 ;;
esac"""
        cases = [
            ("no systemctl", None, True),
            ("no user manager", "echo 'Failed to connect to bus' >&2; exit 1", True),
            ("a user manager that never answers", "exec sleep 1000", True),
            ("unit disabled", answers.format(unit="inactive", enabled="disabled", start="exit 1"), True),
            # Xfce, MATE and LXQt never start graphical-session.target, which would start it.
            ("unit enabled: started", answers.format(unit="inactive", enabled="enabled", start="exit 0"), False),
            ("unit enabled, but it does not start",
             answers.format(unit="inactive", enabled="enabled", start="exit 1"), True),
            ("unit enabled, and its start never ends",
             answers.format(unit="inactive", enabled="enabled", start="exec sleep 1000"), True),
            ("unit running", answers.format(unit="active", enabled="enabled", start="exit 1"), False),
            ("unit starting", answers.format(unit="activating", enabled="enabled", start="exit 1"), False),
        ]
        worlds = []
        for name, script, starts in cases:  # side by side
            w = World()
            self.addCleanup(w.close)
            w.battery("Unknown\n", "50\n")
            if script:
                self.systemctl(script, w)
            launcher = w.start(exe=self.command[0], args=self.command[1:],
                               prelude="" if script else "PATH=/nonexistent")
            worlds.append((name, w, launcher, starts, time.monotonic()))
        for name, w, launcher, starts, started in worlds:
            with self.subTest(name):
                if starts:
                    wait_for(lambda w=w: self.copies(w), "vornel to start")
                    # Up to 10 s for each of the two questions to systemctl.
                    self.assertLess(time.monotonic() - started, 30)
                    self.assertTrue(launcher.alive())
                else:
                    self.assertEqual(launcher.wait(deadline=5)[0], 0)
                    self.assertEqual(self.copies(w), [])


def readme_command(words):
    """The README's command (a code span) that begins with these words."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        found = [span for span in re.findall(r"`([^`]+)`", f.read()) if span.startswith(words)]
    if not found:
        raise AssertionError(f"the README has no command that begins {words!r}")
    return found[0]


class Readme(unittest.TestCase):
    """The everyday commands of the README, as written there."""

    def test_start_see_and_stop_it(self):
        """As the user, with the package's launcher in place: the commands to start vornel
        now, to see it and to stop it; a stop while the launcher waits for the battery
        is not undone when the battery comes back."""
        w = World()
        self.addCleanup(w.close)
        launcher = install(prefix=os.path.join(w.dir, "prefix")).replace("/bin/vornel", "/libexec/vornel/vornel-session")
        bystander = w.start(exe="/bin/sleep", args=["1000"])
        user = f"export USER=$(id -un); "
        start = readme_command("setsid -f /usr/libexec/vornel/vornel-session")
        start = user + start.replace("/usr/libexec/vornel/vornel-session", launcher) + " >/dev/null 2>&1"
        running, stop = readme_command("pgrep "), user + readme_command("pkill ")
        for battery in ("readable", "not yet readable"):
            with self.subTest(battery=battery):
                w.battery("Discharging\n", "50\n" if battery == "readable" else "unknown\n")
                w.run(start)
                if battery == "readable":
                    listed = wait_for(lambda: w.run(user + running, check=False), "pgrep to list vornel")
                    pid, program = listed.split()
                    self.assertEqual(os.path.basename(program), "vornel")
                else:
                    wait_for(lambda: w.run("pgrep -x vornel-session", check=False), "the launcher to wait")
                w.run(stop)
                w.battery(capacity="50\n")
                time.sleep(5)  # the launcher would look again within 2 s
                self.assertEqual(w.run(user + running, check=False), "")
                self.assertEqual(w.run("pgrep -x vornel-session", check=False), "")
        self.assertTrue(bystander.alive())

    def test_turning_it_off_hides_the_autostart_entry(self):
        if not os.access(GENERATOR, os.X_OK):
            raise AssertionError("this test needs systemd's autostart generator")
        prefix = scratch(self, "vornel-prefix-")
        install(prefix=prefix)  # a real path, for the entry's TryExec
        home, units = os.path.join(prefix, "home"), os.path.join(prefix, "units")
        os.mkdir(home)

        def generated():
            shutil.rmtree(units, ignore_errors=True)
            os.mkdir(units)
            subprocess.run([GENERATOR, units, units, units], check=True, capture_output=True,
                           env={**os.environ, "XDG_CONFIG_DIRS": prefix + "/etc/xdg",
                                "XDG_CONFIG_HOME": home + "/.config"})
            return [n for n in os.listdir(units) if "vornel" in n]

        self.assertEqual(generated(), ["app-vornel@autostart.service"])
        subprocess.run(["sh", "-c", readme_command("mkdir -p ~/.config/autostart")], check=True,
                       env={**os.environ, "HOME": home})
        written = home + "/.config/autostart/vornel.desktop"
        checked = subprocess.run(["desktop-file-validate", written], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.assertEqual(generated(), [])


def released():
    """When the latest release in debian/changelog was made."""
    with open(os.path.join(SOURCE, "debian", "changelog")) as f:
        trailer = next(line for line in f if line.startswith(" -- "))
    return email.utils.parsedate_to_datetime(trailer.split(">", 1)[1].strip())


class DebianPackage(unittest.TestCase):
    def test_autopkgtest_skips_where_it_cannot_make_namespaces(self):
        """On a testbed that refuses the worlds' namespaces (a plain chroot), the battery story
        tests nothing: it says why and exits 77, which autopkgtest reports as SKIP, never PASS."""
        with open(os.path.join(SOURCE, "debian", "tests", "control")) as f:
            stanza = next(s for s in f.read().split("\n\n") if "Tests: battery-story" in s)
        self.assertIn("skippable", stanza)
        refusing = scratch(self, "vornel-chroot-")
        with open(os.path.join(refusing, "unshare"), "w") as f:
            f.write("#!/bin/sh\necho 'unshare: cannot change root filesystem propagation: Invalid argument' >&2\nexit 1\n")
        os.chmod(os.path.join(refusing, "unshare"), 0o755)
        result = subprocess.run(["sh", "debian/tests/battery-story"], cwd=SOURCE, capture_output=True, text=True,
                                env={**os.environ, "PATH": refusing + ":" + os.environ["PATH"]}, timeout=60)
        self.assertEqual(result.returncode, 77, result.stdout + result.stderr)
        self.assertIn("battery-story: skipped, since private namespaces refused here (unshare: cannot change root",
                      result.stderr)

    def test_salsa_ci_runs_debians_standard_pipeline(self):
        """What a machine without Salsa can check of debian/salsa-ci.yml: it includes the
        Salsa CI team's standard pipeline, and sets nothing else."""
        with open(os.path.join(SOURCE, "debian", "salsa-ci.yml")) as f:
            lines = [line.rstrip() for line in f if line.strip() and not line.lstrip().startswith("#")]
        self.assertEqual(lines, ["---", "include:",
                                 "  - https://salsa.debian.org/salsa-ci-team/pipeline/raw/master/recipes/debian.yml"])

    def test_contents_removal_and_checks(self):
        if not shutil.which("dpkg-shlibdeps"):
            raise AssertionError("building the package needs dpkg-dev")
        out = scratch(self, "vornel-deb-")
        # The unit tests have run in this build already.
        run([os.path.join(SOURCE, "scripts", "package"), out], env={**os.environ, "DEB_BUILD_OPTIONS": "nocheck"})
        debs = {f.split("_")[0]: os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")}
        self.assertEqual(sorted(debs), ["vornel", "vornel-dbgsym"])
        deb, symbols = debs["vornel"], debs["vornel-dbgsym"]

        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout
        self.assertIn("libnotify-bin", [d.strip().split()[0] for d in depends.split(",")])
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        files = {line.split()[-1][1:]: line.split()[0] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {
            "/usr/bin/vornel": "-rwxr-xr-x",
            "/usr/libexec/vornel/vornel-session": "-rwxr-xr-x",
            "/usr/share/man/man1/vornel.1.gz": "-rw-r--r--",
            "/usr/share/doc/vornel/copyright": "-rw-r--r--",
            "/usr/share/doc/vornel/changelog.gz": "-rw-r--r--",
            "/etc/xdg/autostart/vornel.desktop": "-rw-r--r--",
            "/usr/lib/systemd/user/vornel.service": "-rw-r--r--",
            "/usr/lib/tmpfiles.d/vornel.conf": "-rw-r--r--",
        })
        tree = os.path.join(out, "tree")
        subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
        desktop = entry(tree + "/etc/xdg/autostart/vornel.desktop", "Desktop Entry")
        self.assertEqual((desktop["TryExec"], desktop["Exec"]), ("/usr/bin/vornel",
                                                                 "/usr/libexec/vornel/vornel-session autostart"))
        self.assertEqual(entry(tree + "/usr/lib/systemd/user/vornel.service", "Service")["ExecStart"],
                         "/usr/libexec/vornel/vornel-session")
        with open(tree + "/DEBIAN/conffiles") as f:
            self.assertEqual(f.read().split(), ["/etc/xdg/autostart/vornel.desktop"])
        # The manual page is dated as the release is, whenever and wherever it is built.
        with gzip.open(tree + "/usr/share/man/man1/vornel.1.gz", "rt") as f:
            self.assertEqual(f.readline().split()[3], released().strftime("%Y-%m-%d"))
        self.removed_without_purge_starts_nothing(deb, out)

        # What Debian's checker says of it: no errors and no warnings.
        if not shutil.which("lintian"):
            raise AssertionError("checking the package needs lintian")
        tags = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True).stdout
        self.assertEqual([t for t in tags.splitlines() if t.startswith(("E:", "W:"))], [], tags)

        # Hardened: hardening-check sees these in the binary itself. Stack clash probes and
        # the like show only where a frame needs a run-time check, so for those the flags
        # the compiler wrote into the debugging symbols are what count.
        if not shutil.which("hardening-check"):
            raise AssertionError("checking the package needs hardening-check (devscripts)")
        report = subprocess.run(["hardening-check", tree + "/usr/bin/vornel"], capture_output=True, text=True).stdout
        for line in ("Position Independent Executable: yes", "Stack protected: yes",
                     "Read-only relocations: yes", "Immediate binding: yes"):
            self.assertIn(line, report)
        debug = os.path.join(out, "debug")
        subprocess.run(["dpkg-deb", "-x", symbols, debug], check=True)
        [symbols] = [os.path.join(d, f) for d, _, fs in os.walk(debug) for f in fs if f.endswith(".debug")]
        info = subprocess.run(["readelf", "--debug-dump=info", symbols], capture_output=True, text=True).stdout
        producers = set(re.findall(r"DW_AT_producer\s*:.*?: (GNU C\+\+.*)", info))
        self.assertTrue(producers)
        for producer in producers:
            for flag in ("-O2", "-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection"):
                self.assertIn(flag, producer.split() + [f.split("=")[0] for f in producer.split()])

    def removed_without_purge_starts_nothing(self, deb, out):
        """Installed into a root of its own with dpkg (its maintainer scripts run as for a
        root that is being made: DPKG_ROOT), then removed (not purged): the
        autostart entry stays behind as a conffile, and systemd's autostart generator,
        which honours TryExec, starts nothing from it. Its /usr/bin and /usr/libexec are
        that root's, for the generator to look in."""
        if namespaces_refused():
            self.skipTest(namespaces_refused())
        if not os.access(GENERATOR, os.X_OK):
            raise AssertionError("this check needs systemd's autostart generator")
        root = os.path.join(out, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "gen"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", "--force-depends", "--force-not-root", "--force-script-chrootless",
                "--log=/dev/null"]
        units = os.path.join(root, "gen")
        generate = (f"mount --bind {root}/usr/libexec /usr/libexec && mount --bind {root}/usr/bin /usr/bin &&"
                    f" XDG_CONFIG_DIRS={root}/etc/xdg"
                    f" XDG_CONFIG_HOME=/nonexistent exec {GENERATOR} {units} {units} {units}")

        def generated():
            shutil.rmtree(units)
            os.mkdir(units)
            for d in ("usr/bin", "usr/libexec"):  # gone, once empty, with the package
                os.makedirs(os.path.join(root, d), exist_ok=True)
            result = subprocess.run([*UNSHARE, "--mount", "sh", "-c", generate], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            return [n for n in os.listdir(units) if "vornel" in n]

        run([*UNSHARE, *dpkg, "-i", deb], env=SBIN)
        self.assertEqual(generated(), ["app-vornel@autostart.service"])
        run([*UNSHARE, *dpkg, "-r", "vornel"], env=SBIN)
        self.assertTrue(os.path.exists(root + "/etc/xdg/autostart/vornel.desktop"))
        self.assertFalse(os.path.exists(root + "/usr/bin/vornel"))
        self.assertEqual(generated(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
