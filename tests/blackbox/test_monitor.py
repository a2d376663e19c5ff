"""The real executable polling a fake battery."""

import os
import shutil
import signal
import time
import unittest

from world import FULL, World, WorldTest, alarm, charging, discharging, gone, wait_for, warning

BATTERY = "/sys/class/power_supply/BAT0"
# Longer than a move beyond a poll's step must hold before it counts (1.5 s).
MOVE_COUNTS = 2


class Notices(WorldTest):
    def test_each_notice_reaches_notify_send_exactly(self):
        w = self.world
        w.battery("Charging\n", "40\n")
        w.start()
        w.wait_notices(1)
        w.battery(capacity="99\n")
        w.wait_notices(2)
        w.battery(status="Discharging\n")
        w.wait_notices(3)
        w.battery(capacity="30\n")  # this poll only clears the full mark
        w.wait_notices(4)
        self.assertEqual(w.args(), [charging(40), FULL, discharging(99), warning(30)])

    def test_warns_once_per_new_level_on_the_way_down(self):
        w = self.world
        w.battery("Discharging\n", "37\n")
        w.start()
        expected = 0
        for level, warns in ((36, False), (35, True), (35, False), (36, False), (34, True), (33, True)):
            w.battery(capacity=f"{level}\n")
            if warns:
                expected += 1
                w.wait_notices(expected)
            else:
                time.sleep(0.3)
        time.sleep(0.5)
        self.assertEqual(w.args(), [warning(35), warning(34), warning(33)])

    def test_warnings_come_back_after_a_charge_it_did_not_watch(self):
        """Warned at 20 %, then charged while suspended: after the resume vornel sees the
        battery full on mains, or held at a charge threshold, or already unplugged at the
        top. Each step: the reading, and the notice it brings (None: none)."""
        sequences = {
            "charged asleep, unplugged before the resume":
                [("Charging", 20, charging(20)), ("Discharging", 100, discharging(100))],
            "resumed on the charger, full":
                [("Charging", 20, charging(20)), ("Full", 100, None), ("Discharging", 100, discharging(100))],
            "resumed held at a charge threshold":
                [("Charging", 20, charging(20)), ("Not charging", 80, None), ("Discharging", 80, discharging(80))],
            "resumed full, plugged in while asleep": [("Full", 100, None), ("Discharging", 100, None)],
        }
        for name, steps in sequences.items():
            with self.subTest(name):
                w = World()
                self.addCleanup(w.close)
                w.battery("Discharging\n", "20\n")
                w.start()
                expected = [warning(20)]
                w.wait_notices(1)
                for status, level, notice in steps + [("Discharging", 36, None), ("Discharging", 35, warning(35))]:
                    w.battery(f"{status}\n", f"{level}\n")
                    if notice:
                        expected.append(notice)
                        w.wait_notices(len(expected))
                    else:
                        time.sleep(MOVE_COUNTS)
                self.assertEqual(w.args(), expected)

    def test_a_charger_too_weak_to_keep_up_warns_once(self):
        """At 30 % the status flaps between "Discharging" at 30 and "Not charging" at 31: a
        reading's jitter, not a charge."""
        w = self.world
        w.battery("Discharging\n", "30\n")
        w.start()
        w.wait_notices(1)
        for _ in range(3):
            w.battery("Not charging\n", "31\n")
            time.sleep(0.4)
            w.battery("Discharging\n", "30\n")
            time.sleep(0.4)
        w.battery(capacity="29\n")
        w.wait_notices(2)
        time.sleep(0.3)
        self.assertEqual(w.args(), [warning(30), warning(29)])

    def test_other_status_words_send_nothing(self):
        w = self.world
        w.battery("Full\n", "100\n")
        copy = w.start()
        for status in ("Not charging\n", "Unknown\n", "charging\n", "Charging-ish\n", "x" * 100000,
                       "\0Charging\n", "DISCHARGING\n"):
            w.battery(status=status, capacity="5\n")
            time.sleep(0.3)
        self.assertTrue(copy.alive())
        self.assertEqual(w.args(), [])
        w.battery(status="  \n\tDischarging now\n")  # the first word is what counts
        # 5 % is critical too: the alarm starts beside the warning, on its own thread.
        self.assertCountEqual(w.wait_notices(2), [warning(5), alarm(5)])

    def test_arguments_are_ignored_and_the_directory_becomes_root(self):
        w = self.world
        w.battery("Unknown\n", "50\n")
        copy = w.start(args=["--help", "-v", "extra"], cwd="/tmp")
        wait_for(copy.in_its_root, "the working directory to become /")
        w.battery(status="Discharging\n", capacity="35\n")
        self.assertEqual(w.wait_notices(1), [warning(35)])
        self.assertTrue(copy.alive())


class WrongReadings(unittest.TestCase):
    """The kernel's ACPI battery driver shows one wrong answer of the firmware for a second
    (its cache_time): a wrong reading that lasts that long costs nothing, and a real move
    that stays still counts within a few seconds."""

    def test_a_wrong_reading_for_the_kernels_second_sends_nothing(self):
        cases = {"0 % at 60 % on battery": ("60\n", "0\n"), "100 % while alarming at 8 %": ("8\n", "100\n")}
        worlds = {}
        for name, (level, _) in cases.items():  # side by side, to share the waits
            worlds[name] = w = World()
            self.addCleanup(w.close)
            w.battery("Discharging\n", level)
            w.start()
        wait_for(lambda: alarm(8) in worlds["100 % while alarming at 8 %"].args(), "the alarm at 8 %")
        time.sleep(0.5)
        for name, (level, wrong) in cases.items():
            worlds[name].battery(capacity=wrong)
        time.sleep(1.0)
        for name, (level, wrong) in cases.items():
            worlds[name].battery(capacity=level)
        time.sleep(6)  # past the next beat
        with self.subTest("0 % at 60 % on battery"):
            w = worlds["0 % at 60 % on battery"]
            self.assertEqual(w.args(), [])
            # A drop that stays: the first reading after a night asleep.
            w.battery(capacity="5\n")
            dropped = time.time()
            wait_for(lambda: warning(5) in w.args() and alarm(5) in w.args(), lambda: f"warning and alarm ({w.args()})")
            self.assertLess(max(t for t, args in w.notices()) - dropped, 3)
        with self.subTest("100 % while alarming at 8 %"):
            w = worlds["100 % while alarming at 8 %"]
            args = w.args()
            self.assertEqual([a for a in args if a != alarm(8)], [warning(8)])
            starts = [t for t, a in w.notices() if a == alarm(8)]
            self.assertGreaterEqual(len(starts), 2)
            # A beat that falls in the wrong second waits for the monitor's judgement of it.
            gaps = [round(b - a, 2) for a, b in zip(starts, starts[1:])]
            self.assertTrue(all(gap < 5 + 2.5 for gap in gaps), gaps)

    def test_a_stop_in_the_middle_of_a_notice_reads_once_on_continuing(self):
        """Stopped for 3 s (Ctrl-Z, a frozen session) while a notice runs, continued while
        the battery reads 0 % for a moment: nothing comes of it."""
        w = World()
        self.addCleanup(w.close)
        w.slow_notices(10, only="30%")
        w.battery("Discharging\n", "30\n")
        copy = w.start()
        w.wait_notices(1)
        os.kill(copy.host_pid, signal.SIGSTOP)
        time.sleep(3)
        w.battery(capacity="0\n")
        os.kill(copy.host_pid, signal.SIGCONT)
        time.sleep(0.05)
        w.battery(capacity="30\n")
        time.sleep(3)
        self.assertEqual(w.args(), [warning(30)])
        w.battery(capacity="29\n")
        self.assertEqual(w.wait_notices(2), [warning(30), warning(29)])


class Suspend(unittest.TestCase):
    def test_a_night_asleep_between_level_and_status_is_read_again(self):
        """Frozen by the suspend after reading the level while charging, resumed on battery
        at 100 %: the unplugging is told at 100 %, no alarm starts, and the warnings come
        back from 35 %."""
        shim = os.environ.get("VORNEL_ASLEEP_MID_READING")
        if not shim:
            self.skipTest("VORNEL_ASLEEP_MID_READING names no library")
        # A sanitizer's runtime would rather come first; the library holds nothing of it.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        for evening in (20, 8):
            with self.subTest(f"charging at {evening} % in the evening"):
                w = World()
                self.addCleanup(w.close)
                flag = os.path.join(w.dir, "asleep")
                w.battery("Charging\n", f"{evening}\n")
                w.start(env={"LD_PRELOAD": shutil.copy(shim, w.bin),  # where the world sees it
                             "ASLEEP_WHILE": flag, "ASAN_OPTIONS": options})
                w.wait_notices(1)
                open(flag, "w").close()
                wait_for(lambda: os.path.exists(flag + ".held"), "a poll frozen between level and status")
                w.battery("Discharging\n", "100\n")
                os.remove(flag)
                w.wait_notices(2)
                time.sleep(1)  # an alarm's time
                w.battery(capacity="35\n")
                w.wait_notices(3)
                time.sleep(0.3)
                self.assertEqual(w.args(), [charging(evening), discharging(100), warning(35)])


class FailedReadings(WorldTest):
    def test_ends_with_status_1_and_prints_nothing(self):
        cases = {
            "no battery": None,
            "no status file": ("", "50\n"),
            "empty capacity": ("Discharging\n", ""),
            "blank capacity": ("Discharging\n", " \n\n"),
            "non-numeric capacity": ("Discharging\n", "full\n"),
            "capacity over 32 bits": ("Discharging\n", "2147483648\n"),
            "capacity under 32 bits": ("Discharging\n", "-2147483649\n"),
            "empty status": ("\n", "50\n"),
        }
        for name, files in cases.items():
            with self.subTest(name):
                w = self.world
                for f in ("status", "capacity"):
                    if os.path.exists(w.path(f"{BATTERY}/{f}")):
                        os.remove(w.path(f"{BATTERY}/{f}"))
                if files:
                    status, capacity = files
                    w.battery(status=status or None, capacity=capacity)
                self.assertEqual(w.start().wait(), (1, "", ""))
                self.assertEqual(w.args(), [])



class Glitches(WorldTest):
    """A reading that fails while vornel runs is a moment without the battery, as around
    boot, suspend and resume: state and flag are kept, and nothing is sent or repeated."""

    def test_a_moment_without_the_battery_costs_nothing(self):
        w = self.world
        w.battery("Discharging\n", "31\n")
        copy = w.start()
        self.assertEqual(w.wait_notices(1), [warning(31)])
        glitches = {
            "battery gone": gone(BATTERY),
            "capacity gone": gone(f"{BATTERY}/capacity"),
            "capacity without a number": f"echo unknown > {BATTERY}/capacity",
            "capacity blank": f"echo > {BATTERY}/capacity",
            "status without a word": f"echo > {BATTERY}/status",
        }
        for name, glitch in glitches.items():
            with self.subTest(name):
                w.run(glitch)
                time.sleep(1)
                w.run(f"{gone(BATTERY)}; mkdir {BATTERY}")
                w.battery("Discharging\n", "31\n")
                time.sleep(0.5)
                self.assertTrue(copy.alive())
                self.assertEqual(w.args(), [warning(31)])  # nothing sent, nothing repeated
        w.battery(capacity="30\n")
        self.assertEqual(w.wait_notices(2), [warning(31), warning(30)])

    def test_a_start_during_a_glitch_replaces_nothing(self):
        """Started by hand while the battery is away for a moment (right after a resume): the
        new copy cannot watch, so it leaves the running one, which rides the glitch out."""
        w = self.world
        w.battery("Discharging\n", "50\n")
        running = w.start()
        wait_for(lambda: os.path.exists(w.path("/tmp/vornel-run")) and
                 open(w.path("/tmp/vornel-run")).read() == str(running.pid), "the first copy to hold the lock")
        w.remove(BATTERY)
        self.assertEqual(w.start().wait(), (1, "", ""))
        w.run(f"mkdir {BATTERY}")
        w.battery("Discharging\n", "30\n")
        self.assertEqual(w.wait_notices(1), [warning(30)])
        self.assertTrue(running.alive())

    def test_a_battery_gone_for_good_ends_it(self):
        w = self.world
        w.battery("Discharging\n", "50\n")
        copy = w.start()
        time.sleep(0.5)
        w.remove(BATTERY)
        gone = time.monotonic()
        self.assertEqual(copy.wait(deadline=60), (1, "", ""))
        self.assertGreater(time.monotonic() - gone, 25)  # not at the first failed reading


class Signals(WorldTest):
    def test_a_signal_ends_it_in_a_blocked_read(self):
        """A read of the battery that blocks (a wedged embedded controller, here a FIFO)
        does not hold back SIGHUP, SIGINT or SIGTERM."""
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name):
                w = self.world
                w.battery("Discharging\n", "50\n")
                copy = w.start()
                time.sleep(0.3)
                w.run(f"mkfifo {BATTERY}/fifo && {gone(BATTERY + '/capacity')} && mv {BATTERY}/fifo {BATTERY}/capacity")
                time.sleep(0.5)  # five polls: the monitor is stuck in the first
                self.assertTrue(copy.alive())
                os.kill(copy.host_pid, sig)
                self.assertEqual(copy.popen.wait(timeout=5), -sig)
                w.run(f"rm {BATTERY}/capacity")


if __name__ == "__main__":
    unittest.main(verbosity=2)
