"""Handing over from a running copy through /tmp/vornel-run, and what a planted file
there can and cannot make vornel do. Everything runs in the world's own pid namespace,
so a fault can only ever signal the test's own processes."""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from world import ROOT, World, WorldTest, needs_root, wait_for, warning

LOCK = "/tmp/vornel-run"
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")


class LockTest(WorldTest):
    BARRIER = "/tmp/barrier"

    def setUp(self):
        super().setUp()
        self.world.battery("Unknown\n", "50\n")  # quiet: no notice spawns a shell

    def lock(self, world=None):
        try:
            with open((world or self.world).path(LOCK)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_lock(self, copy, world=None):
        wait_for(lambda: self.lock(world) == str(copy.pid),
                 lambda: f"the lock to name {copy.pid} (has {self.lock(world)!r})")

    def assert_hung_up(self, copy):
        self.assertEqual(copy.wait()[0], -signal.SIGHUP)

    def released_together(self, count):
        """Starts count copies that wait at a FIFO, and lets them all go at once."""
        if not os.path.exists(self.world.path(self.BARRIER)):
            os.mkfifo(self.world.path(self.BARRIER))
        copies = [self.world.start(prelude=f": < {self.BARRIER}") for _ in range(count)]

        def at_barrier(copy):
            try:
                with open(f"/proc/{copy.host_pid}/wchan") as f:
                    return f.read() == "wait_for_partner"  # in open() of a FIFO nobody writes to yet
            except OSError:
                return False

        def waiting():
            return all(at_barrier(c) for c in copies)
        try:
            wait_for(waiting, "every copy at the barrier", deadline=5)
        except AssertionError:
            pass  # this kernel hides where they wait; they were started, which is close enough
        barrier = os.open(self.world.path(self.BARRIER), os.O_WRONLY)  # opens the gate for all
        return copies, barrier

    def only_survivor(self, copies):
        def one():
            alive = [c for c in copies if c.alive()]
            return len(alive) == 1 and self.lock() == str(alive[0].pid) and alive[0]
        def state():
            ended = [(c.pid, *c.wait()) for c in copies if not c.alive()]
            said = "; ".join(f"{pid}: {err.strip()[-300:]}" for pid, _, _, err in ended if err.strip())
            return (f"one of {len(copies)} copies to be left, named in the lock "
                    f"(alive: {[c.pid for c in copies if c.alive()]}, lock: {self.lock()!r}, "
                    f"ended: {[(pid, status) for pid, status, _, _ in ended]}{', said: ' + said if said else ''})")
        return wait_for(one, state)


class StalledFileSystems(LockTest):
    def test_a_stopped_fuse_server_holds_no_start(self):
        """A program runs from a FUSE mount whose server is stopped (an AppImage suspended with
        Ctrl-Z, a dead sshfs), where a look at its file waits for good: a program of the
        user's, one that names itself vornel, and a vornel itself, the running copy. Each
        time a start still replaces the running copy, watches the battery within seconds,
        and is the one copy that warns."""
        fuse2fs, mke2fs = shutil.which("fuse2fs"), shutil.which("mke2fs") or "/sbin/mke2fs"
        if not fuse2fs or not os.path.exists(mke2fs) or not os.path.exists("/dev/fuse"):
            self.skipTest("a FUSE mount needs fuse2fs, mke2fs and /dev/fuse")
        for program in ("a program of the user's", "a program named vornel", "the running vornel"):
            with self.subTest(program):
                w = World()
                self.addCleanup(w.close)
                w.battery("Unknown\n", "50\n")
                tree = os.path.join(w.dir, "app")
                os.mkdir(tree)
                name = {"a program of the user's": "sleep", "a program named vornel": "vornel",
                        "the running vornel": "vornel"}[program]
                shutil.copy(w.exe if program == "the running vornel" else shutil.which("sleep"),
                            os.path.join(tree, name))
                image = os.path.join(w.dir, "app.img")
                subprocess.run([mke2fs, "-q", "-t", "ext2", "-d", tree, image, "16M"], check=True, capture_output=True)
                # No attributes kept: every look at the file asks the server.
                w.run(f"mkdir /tmp/app && {fuse2fs} -o ro,attr_timeout=0,entry_timeout=0 {image} /tmp/app")
                if program == "the running vornel":
                    earlier = w.start(exe="/tmp/app/vornel")
                    stalled = earlier.pid
                    self.wait_lock(earlier, w)
                else:
                    w.run(f"setsid /tmp/app/{name} 1000 </dev/null >/dev/null 2>&1 &")
                    stalled = wait_for(lambda: w.run(f"pgrep -f '^/tmp/app/{name}'", check=False).strip(),
                                       "the program")
                    earlier = w.start()
                    self.wait_lock(earlier, w)
                w.run("pkill -STOP -x fuse2fs")
                self.addCleanup(lambda w=w: w.run("pkill -CONT -x fuse2fs", check=False))
                # The trap is set: a look at the program's file waits until it is killed.
                self.assertEqual(w.run(f"timeout -s KILL 2 stat -L /proc/{stalled}/exe >/dev/null; echo $?"), "137\n")
                started = time.monotonic()
                newer = w.start()
                self.wait_lock(newer, w)
                handed_over = time.monotonic() - started
                self.assertEqual(earlier.wait()[0], -signal.SIGHUP)
                w.battery("Discharging\n", "30\n")
                self.assertEqual(w.wait_notices(1), [warning(30)])
                self.assertLess(time.monotonic() - started, 5)
                time.sleep(1)
                self.assertEqual(w.args(), [warning(30)])  # the one copy that warns
                self.assertTrue(newer.alive())
                print(f"{program}: handed over in {handed_over:.2f} s, warned {time.monotonic() - started - 1:.2f} s "
                      "after the start")


class Handover(LockTest):

    def test_first_copy_writes_only_its_id(self):
        copy = self.world.start()
        self.wait_lock(copy)

    def test_new_copy_ends_the_running_one(self):
        for form in ("{}", "{}\n", "  \t{}", "\n{}\n\n"):
            with self.subTest(repr(form)):
                earlier = self.world.start()
                self.wait_lock(earlier)
                self.world.write(LOCK, form.format(earlier.pid))
                newer = self.world.start()
                self.assert_hung_up(earlier)
                self.wait_lock(newer)
                self.assertTrue(newer.alive())

    def test_three_copies_leave_only_the_newest(self):
        copies = []
        for _ in range(3):
            copies.append(self.world.start())
            self.wait_lock(copies[-1])
        self.assert_hung_up(copies[0])
        self.assert_hung_up(copies[1])
        self.assertTrue(copies[2].alive())

    def test_copy_that_ignores_hangup_is_still_replaced(self):
        """nohup keeps a terminal's hangup from ending it, not a newer copy. A copy that
        ignores every signal that would end it is killed, and its notice with it."""
        w = self.world
        # The last under a shell, as a session starts it: it is stopped before it is killed,
        # and nsenter would stop itself with it.
        under_shell = ("sh", "-c", '"$@"; exit $?', "sh")
        for prelude, wrapper, ending in (("", ("nohup",), -signal.SIGTERM),
                                         ("trap '' HUP TERM", (), -signal.SIGINT),
                                         ("trap '' HUP TERM INT", under_shell, 128 + signal.SIGKILL)):
            with self.subTest(ignoring=prelude or "nohup"):
                w.battery("Unknown\n")
                w.slow_notices(1000)
                w.run(f"rm -f {LOCK}")
                earlier = w.start(prelude=prelude, wrapper=wrapper)
                wait_for(lambda: self.lock(), "the lock")
                w.battery("Discharging\n", "30\n")
                wait_for(lambda: any("sleep 1000" in p for p in w.processes()), "a notice that hangs")
                w.battery("Unknown\n")  # nothing for the newer copy to send
                newer = w.start()
                self.assertEqual(earlier.wait()[0], ending)
                self.wait_lock(newer)
                self.assertTrue(newer.alive())
                os.kill(newer.host_pid, signal.SIGKILL)
                newer.wait()
                wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})",
                         deadline=2)
                w.slow_notices(None)

    def test_copy_from_another_path_is_replaced(self):
        """Installed, and from a build tree, or renamed: one copy is left whatever its path."""
        w = self.world
        for name in ("build/vornel", "bin/vornel-dev"):
            with self.subTest(name):
                other = os.path.join(w.dir, name)
                os.makedirs(os.path.dirname(other), exist_ok=True)
                shutil.copy2(w.exe, other)
                earlier = w.start()
                self.wait_lock(earlier)
                newer = w.start(exe=other)
                self.assert_hung_up(earlier)
                self.wait_lock(newer)
                third = w.start()
                self.assert_hung_up(newer)
                self.wait_lock(third)
                os.kill(third.host_pid, signal.SIGKILL)
                third.wait()

    def test_upgraded_executable_still_replaces_the_running_copy(self):
        earlier = self.world.start()
        self.wait_lock(earlier)
        shutil.copy2(self.world.exe, self.world.exe + ".new")
        os.rename(self.world.exe + ".new", self.world.exe)  # as a package upgrade does
        self.assertTrue(os.readlink(f"/proc/{earlier.host_pid}/exe").endswith(" (deleted)"))
        newer = self.world.start()
        self.assert_hung_up(earlier)
        self.wait_lock(newer)

    def test_stale_id_is_replaced(self):
        earlier = self.world.start()
        self.wait_lock(earlier)
        os.kill(earlier.host_pid, signal.SIGKILL)
        earlier.wait()
        newer = self.world.start()
        self.wait_lock(newer)

    def test_never_signals_anything_but_an_earlier_copy(self):
        w = self.world
        impostor = os.path.join(w.dir, "other", "vornel")  # a different program under our name
        os.makedirs(os.path.dirname(impostor))
        shutil.copy2("/bin/sleep", impostor)
        bystander = w.start(exe="/bin/sleep", args=["1000"])
        named = w.start(exe=impostor, args=["1000"])
        contents = ["", "\n", "0", "-1", "-0", f"-{bystander.pid}", "garbage", "99999999999999999999",
                    "2147483648", "4194305", "1", str(bystander.pid), str(named.pid), "x" * 100000]
        for content in contents:
            with self.subTest(repr(content[:20])):
                w.write(LOCK, content)
                copy = w.start()
                self.wait_lock(copy)
                time.sleep(0.2)
                self.assertTrue(bystander.alive() and named.alive() and copy.alive())
                os.kill(copy.host_pid, signal.SIGKILL)
                copy.wait()

    def test_own_id_in_the_file_sends_nothing(self):
        w = self.world
        # Ids in a fresh pid namespace are handed out in order: the next process gets the next one.
        upcoming = int(w.run("echo $$")) + 1
        w.write(LOCK, str(upcoming))
        copy = w.start()
        time.sleep(0.3)
        self.assertTrue(copy.alive(), "it signalled itself")
        if copy.pid != upcoming:
            self.skipTest("another process took the expected id")
        self.wait_lock(copy)


    def test_lock_belongs_to_its_user(self):
        w = self.world
        earlier = w.start()
        self.wait_lock(earlier)
        self.assertEqual(stat.S_IMODE(os.stat(w.path(LOCK)).st_mode), 0o600)
        os.chmod(w.path(LOCK), 0o644)  # as an older version left it
        newer = w.start()
        self.assert_hung_up(earlier)
        self.wait_lock(newer)
        self.assertEqual(stat.S_IMODE(os.stat(w.path(LOCK)).st_mode), 0o600)


    def test_copy_with_a_tmp_and_battery_of_its_own_is_left_alone(self):
        """A copy in a mount namespace of its own (as try-it runs one) is another world's:
        neither ends the other."""
        w = self.world
        mine = w.start()
        self.wait_lock(mine)
        own_world = ("unshare", "--mount", "sh", "-c", 'mount -t tmpfs other /tmp && exec "$0"')
        other = w.start(wrapper=own_world)
        os.remove(w.path(LOCK))  # so that the newer copy looks through /proc
        newer = w.start()
        self.assert_hung_up(mine)
        self.wait_lock(newer)
        time.sleep(0.3)
        self.assertTrue(other.alive() and newer.alive())


class LostLock(LockTest):
    """Where the lock names no running copy, or there is none to take, the next start still
    ends the earlier copy, from whatever path either runs, and harms nothing else."""

    HOLDER = "/tmp/holder"

    def test_next_start_still_ends_the_earlier_copy(self):
        w = self.world
        other = os.path.join(w.dir, "build", "vornel")  # a copy from a build tree beside the installed one
        os.makedirs(os.path.dirname(other))
        shutil.copy2(w.exe, other)
        hold = f"import fcntl, time; f = open('{LOCK}', 'r+'); fcntl.lockf(f, fcntl.LOCK_EX); time.sleep(1000)"

        def another_users():
            w.write(LOCK, "1")
            os.chown(w.path(LOCK), 65534, 65534)

        def held_by_another_program():
            w.run(f"rm -f {LOCK}; touch {LOCK}; chmod 600 {LOCK}")
            w.run(f"nohup python3 -c \"{hold}\" >/dev/null 2>&1 &")
            wait_for(lambda: "POSIX" in w.run("cat /proc/locks"), "the other program's lock")
        cases = {"deleted, as a /tmp cleaner does": lambda: os.remove(w.path(LOCK)),
                 "emptied": lambda: w.write(LOCK, ""),
                 "another user's": another_users,
                 "a directory": lambda: (os.remove(w.path(LOCK)), os.mkdir(w.path(LOCK))),
                 "held by another program": held_by_another_program,
                 "on a read-only /tmp": lambda: w.run("mount -t tmpfs -o ro vornel-ro /tmp")}
        for name, lose in cases.items():
            with self.subTest(name):
                if name == "another user's" and not ROOT:
                    self.skipTest("another user's file needs root to make")
                if name == "on a read-only /tmp" and os.environ.get("VORNEL_SANITIZER") == "thread":
                    self.skipTest("ThreadSanitizer needs to write a file of its own in /tmp")
                earlier = w.start()
                self.wait_lock(earlier)
                lose()
                newer = w.start(exe=other)
                self.assert_hung_up(earlier)
                third = w.start()
                self.assertEqual(newer.wait()[0], -signal.SIGHUP)
                time.sleep(0.3)
                self.assertTrue(third.alive())
                if name == "held by another program":
                    self.assertIn("fcntl.lockf", " ".join(w.processes()))  # never signalled
                os.kill(third.host_pid, signal.SIGKILL)
                third.wait()
                w.run("pkill -f 'fcntl[.]lockf' || true; ! grep -q vornel-ro /proc/mounts || umount /tmp;"
                      " rm -rf /tmp/vornel-run")

    def test_deleted_lock_then_copies_started_at_once_leave_exactly_one(self):
        """A /tmp cleaner deletes the lock under the running copy; then two copies start at the
        same moment. Neither is left beside the first, and they never end each other; the
        same among a crowd of the user's other processes, which slows the look through /proc."""
        w = self.world
        for crowd in (0, 300):
            with self.subTest(other_processes=crowd):
                if crowd:
                    w.run(f"for i in $(seq {crowd}); do nohup sleep 1000 >/dev/null 2>&1 & done")
                running = w.start()
                self.wait_lock(running)
                for round in range(10):
                    os.remove(w.path(LOCK))
                    copies, barrier = self.released_together(2)
                    try:
                        previous = running
                        running = self.only_survivor([previous] + copies)
                        time.sleep(0.3)  # and it stays the only one
                        self.assertEqual([c for c in [previous] + copies if c.alive()], [running], f"round {round}")
                    finally:
                        os.close(barrier)
                os.kill(running.host_pid, signal.SIGKILL)
                running.wait()


class Races(LockTest):
    """However many copies start at the same moment, exactly one is left, and the lock names it."""

    def test_copies_started_at_once_leave_exactly_one(self):
        earlier = []  # each round's survivor must give way to the next round too
        for count in (2, 5, 20):
            for round in range(3):
                with self.subTest(copies=count, round=round):
                    copies, barrier = self.released_together(count)
                    try:
                        earlier = [self.only_survivor(copies + earlier)]
                    finally:
                        os.close(barrier)

    @needs_root
    def test_another_users_hold_or_file_neither_stalls_nor_doubles_a_start(self):
        """A lock that another user holds (opened while an older version left it readable to
        all) or owns: copies go on without waiting for it, and still leave one."""
        w = self.world
        for case in ("held", "owned"):
            with self.subTest(case):
                w.run("rm -f /tmp/vornel-run")
                if case == "held":
                    w.write(LOCK, "")
                    os.chmod(w.path(LOCK), 0o644)
                    hold = f"import fcntl, time; f = open('{LOCK}'); fcntl.lockf(f, fcntl.LOCK_SH); time.sleep(1000)"
                    w.run(f"nohup {' '.join(NOBODY)} python3 -c \"{hold}\" >/dev/null 2>&1 &")
                    wait_for(lambda: "POSIX" in w.run("cat /proc/locks"), "the other user's lock")
                else:
                    w.write(LOCK, "1")
                    os.chown(w.path(LOCK), 65534, 65534)
                earlier = []
                for round in range(3):
                    copies, barrier = self.released_together(5)
                    try:
                        def one():
                            alive = [c for c in copies + earlier if c.alive()]
                            return len(alive) == 1 and alive
                        # Well within the 10 s a copy would wait for a copy of its own to end.
                        earlier = wait_for(one, lambda: f"one copy to be left (alive: "
                                           f"{[c.pid for c in copies + earlier if c.alive()]})", deadline=5)
                    finally:
                        os.close(barrier)
                for copy in earlier:
                    os.kill(copy.host_pid, signal.SIGKILL)
                    copy.wait()
                w.run("pkill -x python3 -U 65534 || true")

    @unittest.skipIf(os.environ.get("VORNEL_SANITIZER") == "thread",
                     "ThreadSanitizer needs room in /tmp for a file of its own in every copy")
    def test_full_tmp_still_hands_over(self):
        w = World(tmp_size="512k")
        self.addCleanup(w.close)
        w.battery("Unknown\n", "50\n")
        a = w.start()
        self.wait_lock(a, w)
        w.run("head -c 1048576 /dev/zero > /tmp/filler", check=False)  # ENOSPC
        # Something else on the machine takes any space that frees up, at once.
        w.run("nohup sh -c 'while :; do printf x >> /tmp/filler; done' >/dev/null 2>&1 &")
        b = w.start()
        self.assert_hung_up(a)
        self.wait_lock(b, w)
        c = w.start()
        self.assert_hung_up(b)
        self.wait_lock(c, w)
        self.assertTrue(c.alive())

    def test_without_pidfds_the_running_copy_is_still_replaced(self):
        w = self.world
        launcher = os.environ.get("VORNEL_NO_PIDFD")
        if not launcher:
            self.skipTest("VORNEL_NO_PIDFD names no launcher")
        launcher = shutil.copy(launcher, w.bin)
        bystander = w.start(exe="/bin/sleep", args=["1000"])
        earlier = w.start(wrapper=(launcher,))
        self.wait_lock(earlier)
        newer = w.start(wrapper=(launcher,))
        self.assert_hung_up(earlier)
        self.wait_lock(newer)
        w.write(LOCK, str(bystander.pid))  # still never anything but a copy of ours
        third = w.start(wrapper=(launcher,))
        self.assert_hung_up(newer)  # not named in the lock, but a copy of ours all the same
        self.wait_lock(third)
        time.sleep(0.3)
        self.assertTrue(bystander.alive() and third.alive())


class PlantedFiles(LockTest):
    """Whatever sits at the lock path, vornel monitors within a second and harms nothing."""

    def monitors(self, copy):
        self.world.battery("Discharging\n", "30\n")
        self.assertEqual(self.world.wait_notices(1), [warning(30)])
        self.assertTrue(copy.alive())

    def test_symbolic_links_are_never_followed(self):
        """Our own link gives way to a lock file; another user's is left alone. Neither is
        ever written through."""
        w = self.world
        for target, content in (("/tmp/missing", None), ("/tmp/precious", "keep me\n")):
            for owner in ("own", "another user's"):
                with self.subTest(target=target, owner=owner):
                    if owner != "own" and not ROOT:
                        self.skipTest("a link of another user's needs root to make")
                    open(w.log, "w").close()
                    w.battery(status="Unknown\n")
                    if content is not None:
                        w.write(target, content)
                    os.symlink(target, w.path(LOCK))
                    if owner == "own":
                        # Started at once: whichever reaches the lock last ends the others.
                        copy = self.only_survivor([w.start() for _ in range(3)])
                        self.assertFalse(os.path.islink(w.path(LOCK)))
                    else:
                        os.lchown(w.path(LOCK), 65534, 65534)
                        copy = w.start()
                        self.assertEqual(os.readlink(w.path(LOCK)), target)
                    self.monitors(copy)
                    if content is None:
                        self.assertFalse(os.path.lexists(w.path(target)))
                    else:
                        with open(w.path(target)) as f:
                            self.assertEqual(f.read(), content)
                    os.kill(copy.host_pid, signal.SIGKILL)
                    copy.wait()
                    os.remove(w.path(LOCK))

    def test_fifo_at_the_path_neither_hangs_nor_stops_it(self):
        w = self.world
        os.mkfifo(w.path(LOCK))
        copy = w.start()
        self.monitors(copy)
        wait_for(lambda: open(w.path(LOCK)).read() == str(copy.pid), "a lock file in place of the FIFO")

    def test_directory_at_the_path_is_left_alone(self):
        w = self.world
        os.mkdir(w.path(LOCK))
        copy = w.start()
        self.monitors(copy)
        self.assertTrue(os.path.isdir(w.path(LOCK)))

    @needs_root
    def test_another_users_file_is_left_alone(self):
        w = self.world
        for mode in (0o644, 0o000):
            with self.subTest(oct(mode)):
                open(w.log, "w").close()
                w.battery(status="Unknown\n")
                w.write(LOCK, "1")  # the world's init; it must not even be tried
                os.chmod(w.path(LOCK), mode)
                copy = w.start(wrapper=NOBODY)
                self.monitors(copy)
                with open(w.path(LOCK)) as f:
                    self.assertEqual(f.read(), "1")
                os.kill(copy.host_pid, signal.SIGKILL)
                copy.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
