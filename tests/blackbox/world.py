"""A private world for running the real vornel: its own mount and pid namespace, a
tmpfs over /tmp and over /sys/class/power_supply, a fake BAT0, and a notify-send that
records what it is asked to show. As root it uses the namespaces directly; as anyone
else, inside a user namespace of their own, where the kernel allows one."""

import fcntl
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

VORNEL = os.environ.get("VORNEL", "")
# Set where the tests run against the installed Debian package (its autopkgtest): the
# program, its launcher and its files are the system's own, at the paths VORNEL_BIN and the
# rest name, and nothing is installed from a build tree.
INSTALLED = os.environ.get("VORNEL_INSTALLED") == "1"
# Not under /tmp: that is covered by a tmpfs inside the world.
WORK_ROOT = os.environ.get("VORNEL_WORLD_ROOT", "/var/tmp")
DEADLINE = float(os.environ.get("VORNEL_TEST_DEADLINE", "20"))

RECORDER = """#!/bin/sh
# One line per call: the time, then each argument, tab-separated; a single write.
line="$(date +%s.%N)"
for arg in "$@"; do line="$line	$arg"; done
printf '%s\\n' "$line" >> {log}
# A test may make notify-send slow, to catch the program in the middle of a notice: the
# file holds the seconds, and may go on to name words that only the slow notices contain.
# One process then, as notify-send is.
if [ -f {log}.delay ]; then
    read -r seconds words < {log}.delay
    case "$2" in *"$words"*) exec sleep "$seconds" ;; esac
fi
# Or leave a child behind in the background, as a careless notification tool might.
if [ -f {log}.linger ]; then
    sleep 41 &
fi
exit 0
"""


# The world's init: as any init, it reaps whatever ends after its parent has.
REAPER = """import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.5)"""

ROOT = os.geteuid() == 0
# Without root, a user namespace maps the caller to root inside the world.
UNSHARE = ["unshare"] + ([] if ROOT else ["--user", "--map-root-user"])
NSENTER = ["nsenter"] + ([] if ROOT else ["-U", "--preserve-credentials"])
_refused = None


def namespaces_refused():
    """Why this machine cannot give a world its own namespaces, or None when it can."""
    global _refused
    if _refused is None:
        probe = subprocess.run([*UNSHARE, "--mount", "--pid", "--fork", "true"], capture_output=True, text=True)
        _refused = "" if probe.returncode == 0 else (
            f"private namespaces refused here ({probe.stderr.strip()}); run as root or allow user namespaces")
    return _refused


def needs_root(test):
    """For a test that acts as a second user, which only root can be."""
    return unittest.skipUnless(ROOT, "acting as another user needs root")(test)


# The real notify-send, with each call's exit status kept.
PASS_THROUGH = """#!/bin/sh
{real} "$@"
status=$?
echo $status >> {log}.status
exit $status
"""


def gone(inside):
    """A shell command that takes a file or folder away as the kernel takes a battery's
    files: emptied first, so that a reader that keeps a file open finds nothing in it."""
    return f"find {inside} -type f -exec truncate -s 0 {{}} + 2>/dev/null; rm -rf {inside}"


def wait_for(predicate, what, deadline=DEADLINE, every=0.05):
    """what: a description, or a function that describes the state at the time it is given up."""
    end = time.monotonic() + deadline
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(every)


def children(pid):
    """The children of every thread of pid."""
    found = []
    for task in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(task) as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


class Copy:
    """One vornel started inside the world. `pid` is its id inside the world."""

    def __init__(self, popen):
        self.popen = popen
        self.output = None
        # A copy that fails at once may be gone before it is seen; it has no pid then.
        self.host_pid = wait_for(lambda: (children(popen.pid) or [None])[0] or popen.poll() is not None,
                                 "vornel to start")
        if self.host_pid is True:
            self.host_pid = self.pid = None
        else:
            self.pid = wait_for(lambda: self._ns_pid() or popen.poll() is not None, "vornel's pid")

    def _ns_pid(self):
        try:
            with open(f"/proc/{self.host_pid}/status") as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        return int(line.split()[-1])
        except FileNotFoundError:
            return None

    def alive(self):
        return self.popen.poll() is None

    def wait(self, deadline=DEADLINE):
        """Waits for the copy to end; returns (exit status, stdout, stderr)."""
        if self.output is None:
            self.output = self.popen.communicate(timeout=deadline)
        return (self.popen.returncode, *self.output)

    def in_its_root(self):
        """Whether its working directory is its root directory, compared as files rather
        than as the paths /proc shows, which depend on who reads them."""
        cwd, root = (os.stat(f"/proc/{self.host_pid}/{link}") for link in ("cwd", "root"))
        return (cwd.st_dev, cwd.st_ino) == (root.st_dev, root.st_ino)

    def threads(self):
        return len(os.listdir(f"/proc/{self.host_pid}/task"))

    def thread(self, name):
        """The id of its thread of that name (None while there is none): ids may wrap."""
        for task in os.listdir(f"/proc/{self.host_pid}/task"):
            with open(f"/proc/{self.host_pid}/task/{task}/comm") as f:
                if f.read().strip() == name:
                    return task
        return None


class World:
    def __init__(self, vornel=None, recorder=True, tmp_size=None, logind=False):
        """recorder=False hands notices to the real notify-send; tmp_size limits the
        world's /tmp (a tmpfs size such as "512k"); logind=True gives the world a /run of its
        own where `session` plays logind."""
        vornel = vornel or VORNEL
        if not vornel:
            raise unittest.SkipTest("VORNEL names no executable")
        if namespaces_refused():
            raise unittest.SkipTest(namespaces_refused())
        self.dir = tempfile.mkdtemp(prefix="vornel-world-", dir=WORK_ROOT)
        os.chmod(self.dir, 0o755)  # some tests run vornel as another user
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.dir, "notices")
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        stub = os.path.join(self.bin, "notify-send")
        with open(stub, "w") as f:
            if recorder:
                f.write(RECORDER.format(log=self.log))
            else:
                f.write(PASS_THROUGH.format(real=shutil.which("notify-send"), log=self.log))
        os.chmod(stub, 0o755)
        # A copy of its own, outside /tmp, so each world may replace it as an upgrade would.
        self.exe = os.path.join(self.bin, "vornel")
        shutil.copy2(vornel, self.exe)
        self.copies = []
        tmp_options = f"-o size={tmp_size} " if tmp_size else ""
        # /tmp first: nothing may ever reach the machine's own lock file.
        setup = (f"mount -t tmpfs {tmp_options}vornel-tmp /tmp"
                 " && mount -t tmpfs vornel-ps /sys/class/power_supply && mkdir /sys/class/power_supply/BAT0")
        if logind:
            setup += " && mount -t tmpfs vornel-run /run && mkdir -p /run/systemd/sessions /run/systemd/users"
        setup += f" && exec python3 -c '{REAPER}'"
        # A cgroup namespace of its own, so that vornel is in no login session of the
        # machine's, such as the desktop session of whoever runs the tests.
        self.init = subprocess.Popen(
            [*UNSHARE, "--mount", "--pid", "--cgroup", "--fork", "--mount-proc", "--kill-child",
             "--propagation", "private", "sh", "-c", setup])
        try:
            self.init_pid = wait_for(lambda: (children(self.init.pid) or [None])[0], "the world to start")
            self.root = f"/proc/{self.init_pid}/root"
            wait_for(self._private, "the world's /tmp and power supplies to be private mounts")
        except BaseException:
            self.init.kill()
            self.init.wait()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def _private(self):
        """True once setup is over (the init runs) and both /tmp and the power supplies are the
        world's own tmpfs."""
        try:
            with open(f"/proc/{self.init_pid}/comm") as f:
                if f.read().strip() != "python3":
                    return False
            with open(f"/proc/{self.init_pid}/mountinfo") as f:
                mounts = {fields[4]: fields[fields.index("-") + 1:fields.index("-") + 3]
                          for fields in (line.split() for line in f)}
        except FileNotFoundError:
            return False
        return (mounts.get("/tmp") == ["tmpfs", "vornel-tmp"]
                and mounts.get("/sys/class/power_supply") == ["tmpfs", "vornel-ps"]
                and os.path.isdir(self.path("/sys/class/power_supply/BAT0")))

    def close(self):
        self.init.send_signal(signal.SIGKILL)  # unshare ignores TERM; its child dies with it
        self.init.wait()
        reports = []
        for copy in self.copies:
            try:
                _, _, err = copy.wait()
            except subprocess.TimeoutExpired:
                copy.popen.kill()
                _, _, err = copy.wait()
            if "Sanitizer" in err or "runtime error" in err:
                reports.append(err)
        shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer report:\n" + "\n".join(reports))

    def path(self, inside):
        """The host path of a path inside the world."""
        return self.root + inside

    def write(self, inside, content):
        """Replaces a file inside the world at once, so no reader sees half of it, as logind
        writes its files."""
        target = self.path(inside)
        temp = target + ".new"
        with open(temp, "w") as f:
            f.write(content)
        os.rename(temp, target)

    def write_in_place(self, inside, content):
        """Writes a file inside the world in place, in one write, as the kernel's own files
        change under a reader that keeps them open: a read sees the old text, the new one, or
        (for a moment) none, which vornel takes as a failed reading."""
        fd = os.open(self.path(inside), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, content.encode())
        finally:
            os.close(fd)

    def remove(self, inside):
        """Takes a file or folder away as the kernel takes a battery's files: a file kept
        open reads nothing any more."""
        self.run(gone(inside))

    def session(self, state, session="c1"):
        """Plays logind (a world made with logind=True): the user's primary session and its
        state ("active", "online", "closing"; None: gone), written as logind writes them."""
        self.write("/run/systemd/users/0", f"STATE=active\nDISPLAY={session}\nSESSIONS={session}\n")
        if state is None:
            os.remove(self.path(f"/run/systemd/sessions/{session}"))
        else:
            self.write(f"/run/systemd/sessions/{session}", f"UID=0\nUSER=root\nACTIVE=1\nSTATE={state}\n")

    def battery(self, status=None, capacity=None):
        if status is not None:
            self.write_in_place("/sys/class/power_supply/BAT0/status", status)
        if capacity is not None:
            self.write_in_place("/sys/class/power_supply/BAT0/capacity", capacity)

    def run(self, script, check=True):
        """Runs a shell script inside the world and returns its output."""
        result = subprocess.run([*NSENTER, "-t", str(self.init_pid), "-m", "-p", "-C", "--", "sh", "-c", script],
                                capture_output=True, text=True, timeout=DEADLINE)
        if check and result.returncode != 0:
            raise AssertionError(f"{script!r} failed: {result.stderr}")
        return result.stdout

    def start(self, exe=None, args=(), cwd="/tmp", prelude="", wrapper=(), env=None):
        """Starts vornel inside the world with the recorder first on PATH, and every signal at
        its default, whatever the caller ignored (a background job of a non-interactive shell
        ignores SIGINT and SIGQUIT, nohup SIGHUP): the prelude or the wrapper may ignore one."""
        quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in [*wrapper, exe or self.exe, *args])
        script = f"{prelude}\ncd {cwd} && PATH={self.bin}:$PATH exec {quoted}"
        # nsenter too: it ends by the signal its child ended by, which it must not ignore.
        popen = subprocess.Popen(["env", "--default-signal", *NSENTER, "-t", str(self.init_pid), "-m", "-p", "-C",
                                  "--", "sh", "-c", script],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env={**os.environ, **(env or {})})
        copy = Copy(popen)
        self.copies.append(copy)
        return copy

    def notices(self):
        """What notify-send was asked, one (time, [arguments]) a call."""
        with open(self.log) as f:
            lines = f.read().splitlines()
        return [(float(fields[0]), fields[1:]) for fields in (line.split("\t") for line in lines)]

    def exit_statuses(self):
        """With the real notify-send: the exit status of each call so far."""
        try:
            with open(self.log + ".status") as f:
                return [int(line) for line in f]
        except FileNotFoundError:
            return []

    def slow_notices(self, seconds, only=""):
        """Every notify-send from now on whose body contains `only` takes this long; None
        makes them quick again."""
        if seconds is None:
            os.remove(self.log + ".delay")
            return
        with open(self.log + ".delay", "w") as f:
            f.write(f"{seconds} {only}\n")

    def lingering_notices(self):
        """Every notify-send from now on leaves a child running in the background."""
        open(self.log + ".linger", "w").close()

    def leftovers(self):
        """Whatever is left in the world of the notices: the recorder and its pauses."""
        return [p for p in self.processes() if "notify-send" in p or p.startswith("sleep ")]

    def processes(self):
        """The command lines of every process in the world."""
        found = []
        proc = self.path("/proc")
        for pid in filter(str.isdigit, os.listdir(proc)):
            try:
                with open(f"{proc}/{pid}/cmdline", "rb") as f:
                    found.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
            except (FileNotFoundError, ProcessLookupError):
                pass
        return found

    def args(self):
        return [args for _, args in self.notices()]

    def wait_notices(self, count, deadline=DEADLINE):
        return wait_for(lambda: len(self.notices()) >= count and self.args(),
                        lambda: f"{count} notices (have {self.args()})", deadline)


def install(destdir="", prefix=None, manifest=None):
    """Installs the build tree under test into destdir, for its own prefix or the one given;
    returns the installed vornel. manifest: where to keep a copy of the install manifest.
    Installs from one build tree take turns, since each rewrites the build's manifest."""
    build = os.environ.get("VORNEL_BUILD_DIR")
    if not build:
        raise unittest.SkipTest("VORNEL_BUILD_DIR names no build tree")
    with open(os.path.join(build, "install-turn"), "w") as turn:
        fcntl.flock(turn, fcntl.LOCK_EX)
        subprocess.run(["cmake", "--install", build, *(["--prefix", prefix] if prefix else [])],
                       env={**os.environ, "DESTDIR": destdir}, check=True, capture_output=True)
        if manifest:
            shutil.copyfile(os.path.join(build, "install_manifest.txt"), manifest)
    return destdir + (prefix + "/bin/vornel" if prefix else os.environ["VORNEL_BIN"])


class WorldTest(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)


def charging(level):
    return ["Charging", f"Charging battery at {level}%", "-u", "low", "-i",
            "battery-level-50-charging-symbolic", "-t", "5000"]


def discharging(level):
    return ["Discharging", f"{level}% remaining", "-u", "low", "-i", "battery-level-70-symbolic", "-t", "5000"]


def warning(level):
    return ["Low Battery", f"{level}% of battery remaining.", "-u", "critical", "-i", "battery-caution",
            "-t", "5000"]


def alarm(level):
    return ["Low Battery", f"<b>ALERT!</b> {level}% Battery Remaining.", "-u", "critical", "-i",
            "battery-caution", "-t", "5000"]


FULL = ["Battery Full", "Battery is fully charged!", "-i", "battery-full-charged", "-t", "5000"]
