"""Handing over from a running copy through /tmp/vornel-run, and what a planted file
there can and cannot make vornel do. Everything runs in the world's own pid namespace,
so a fault can only ever signal the test's own processes."""

import os
import shutil
import signal
import time
import unittest

from world import WorldTest, wait_for, warning

LOCK = "/tmp/vornel-run"
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")


class Handover(WorldTest):
    def setUp(self):
        super().setUp()
        self.world.battery("Unknown\n", "50\n")  # quiet: no notice spawns a shell

    def lock(self):
        try:
            with open(self.world.path(LOCK)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_lock(self, copy):
        wait_for(lambda: self.lock() == str(copy.pid), f"the lock to name {copy.pid} (has {self.lock()!r})")

    def assert_hung_up(self, copy):
        self.assertEqual(copy.wait()[0], -signal.SIGHUP)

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

    def test_copy_that_ignores_hangup_keeps_running_beside_the_new_one(self):
        earlier = self.world.start(prelude="trap '' HUP")
        self.wait_lock(earlier)
        newer = self.world.start()
        self.wait_lock(newer)
        time.sleep(0.5)
        self.assertTrue(earlier.alive())
        self.assertTrue(newer.alive())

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


class PlantedFiles(WorldTest):
    """Whatever sits at the lock path, vornel monitors within a second and harms nothing."""

    def setUp(self):
        super().setUp()
        self.world.battery("Unknown\n", "50\n")

    def monitors(self, copy):
        self.world.battery("Discharging\n", "30\n")
        self.assertEqual(self.world.wait_notices(1), [warning(30)])
        self.assertTrue(copy.alive())

    def test_symbolic_links_are_never_followed(self):
        w = self.world
        for target, content in (("/tmp/missing", None), ("/tmp/precious", "keep me\n")):
            with self.subTest(target):
                open(w.log, "w").close()
                w.battery(status="Unknown\n")
                if content is not None:
                    w.write(target, content)
                os.symlink(target, w.path(LOCK))
                copy = w.start()
                self.monitors(copy)
                self.assertEqual(os.readlink(w.path(LOCK)), target)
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
