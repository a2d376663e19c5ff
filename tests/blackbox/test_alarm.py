"""The critical alarm, repeated by its own thread while the monitor keeps polling."""

import os
import signal
import sys
import time
import unittest

from world import World, WorldTest, alarm, charging, wait_for, warning

BATTERY = "/sys/class/power_supply/BAT0"
# A notice's time is when the recorder ran, behind vornel's start of it by a shell's and
# date's start-up, which a loaded machine stretches either way: gaps between two notices
# may look this much shorter than they were.
LAG = 0.5


class CriticalAlarm(WorldTest):
    def alarms(self, world=None):
        return [(t, args) for t, args in (world or self.world).notices() if args[1].startswith("<b>ALERT!</b>")]

    def test_repeats_with_fresh_level_until_charging(self):
        w = self.world
        w.battery("Discharging\n", "8\n")
        copy = w.start()
        self.assertCountEqual(w.wait_notices(2), [warning(8), alarm(8)])
        self.assertEqual(copy.threads(), 2 + int(os.environ.get("VORNEL_RUNTIME_THREADS", "0")))
        first = self.alarms()[0][0]
        w.battery(capacity="7\n")
        wait_for(lambda: len(self.alarms()) >= 2, "the second alarm")
        second = self.alarms()[1]
        self.assertEqual(second[1], alarm(7))
        self.assertGreaterEqual(second[0] - first, 4.9)
        self.assertLess(second[0] - first, 15)

        w.battery(status="Charging\n")
        plugged = wait_for(lambda: [t for t, a in w.notices() if a == charging(7)], "the charging notice")[0]
        time.sleep(6.5)  # longer than any sleep the worker was in
        late = [t for t, _ in self.alarms() if t > plugged + 3]
        self.assertEqual(late, [])
        self.assertTrue(copy.alive())

    def test_a_charge_it_did_not_see_ends_the_alarm(self):
        """Alarming at 8 %, then charged while suspended, the charger plugged in after the lid
        was closed: after the resume the battery reads full on the charger, held at a charge
        threshold, already unplugged, or "Unknown" for a moment. The alarm ends at once, and
        the warnings come back from 35 %."""
        mornings = {"resumed on the charger, full": ("Full", 100),
                    "resumed held at a charge threshold": ("Not charging", 80),
                    "unplugged before the resume": ("Discharging", 100),
                    "resumed reading Unknown": ("Unknown", 100)}
        worlds = {}
        for name in mornings:  # side by side, to share the waits
            worlds[name] = w = World()
            self.addCleanup(w.close)
            w.battery("Discharging\n", "8\n")
            w.start()
        for w in worlds.values():
            wait_for(lambda: self.alarms(w), "the first alarm")
        for name, (status, level) in mornings.items():
            worlds[name].battery(f"{status}\n", f"{level}\n")
        resumed = time.time()
        time.sleep(6.5)  # past the next beat
        for name, w in worlds.items():
            with self.subTest(name):
                self.assertEqual([args for t, args in self.alarms(w) if t > resumed + LAG], [])
                w.battery("Discharging\n", "36\n")
                time.sleep(0.3)
                w.battery(capacity="35\n")
                wait_for(lambda: warning(35) in w.args(), lambda: f"the 35 % warning (have {w.args()})")
                self.assertEqual([args for t, args in self.alarms(w) if t > resumed + LAG], [])

    def start_and_expect_only(self, status, capacity, notice):
        """Starts on this battery: its one notice arrives, and no alarm follows it."""
        w = self.world
        w.battery(status, capacity)
        w.start()
        w.wait_notices(1)
        time.sleep(1.5)  # an alarm would follow within about 100 ms
        self.assertEqual(w.args(), [notice])

    def test_charging_at_critical_level_raises_no_alarm(self):
        self.start_and_expect_only("Charging\n", "5\n", charging(5))

    def test_ten_is_not_critical_nine_is(self):
        w = self.world
        self.start_and_expect_only("Discharging\n", "10\n", warning(10))
        w.battery(capacity="9\n")
        got = w.wait_notices(3)
        self.assertEqual(got[0], warning(10))
        self.assertCountEqual(got[1:], [warning(9), alarm(9)])  # two threads: either may be first

    def test_battery_gone_during_an_alarm_or_its_sleep_ends_it_cleanly(self):
        worlds = {}
        for moment in ("alarm", "sleep"):  # side by side: each takes half a minute
            w = worlds[moment] = World()
            self.addCleanup(w.close)
            w.slow_notices(1.5 if moment == "alarm" else 0)
            w.battery("Discharging\n", "4\n")
            copy = w.start()
            wait_for(lambda: self.alarms(w), "an alarm")
            if moment == "sleep":
                time.sleep(1)
            w.remove(f"{BATTERY}/capacity")
            worlds[moment] = (w, copy)
        for moment, (w, copy) in worlds.items():
            with self.subTest(moment):
                self.assertEqual(copy.wait(deadline=60), (1, "", ""))
                self.assertEqual(w.leftovers(), [])

    def test_goes_on_through_glitches(self):
        """A moment without the battery neither stops nor doubles the alarm's beat, and the
        alarms meanwhile show the level last read."""
        w = self.world
        w.battery("Discharging\n", "8\n")
        copy = w.start()
        wait_for(lambda: self.alarms(), "the first alarm")
        absent = []
        for seconds in [0.3] * 8 + [6]:  # the last is longer than a beat: an alarm falls in it
            time.sleep(1.7)
            w.remove(BATTERY)
            gone = time.time()
            time.sleep(seconds)
            back = time.time()
            w.run(f"mkdir {BATTERY}")
            w.battery("Discharging\n", "8\n")
            absent.append((gone, back))
        time.sleep(0.5)
        starts = [t for t, _ in self.alarms()]
        self.assertTrue([t for t in starts if absent[-1][0] < t < absent[-1][1]], (starts, absent[-1]))
        self.assertEqual([a for _, a in self.alarms()], [alarm(8)] * len(starts))
        self.assertTrue(copy.alive())
        self.assertGreaterEqual(len(starts), 3)
        gaps = [round(b - a, 2) for a, b in zip(starts, starts[1:])]
        self.assertTrue(all(5 - LAG <= gap < 7 for gap in gaps), gaps)
        self.assertEqual([a for a in w.args() if a[1].endswith("of battery remaining.")], [warning(8)])


    def test_keeps_its_beat_and_its_endings_whatever_its_parent_left_it(self):
        """Started by a parent that ignores SIGCHLD (which a program inherits) and blocks
        SIGTERM: the alarm still comes every 5 s at little cost, and SIGTERM still ends it."""
        w = self.world
        w.battery("Discharging\n", "5\n")
        parent = ("python3", "-c", "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                  "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}); os.execv(sys.argv[1], sys.argv[1:])")
        copy = w.start(wrapper=parent)
        wait_for(lambda: len(self.alarms()) >= 3, "three alarms", deadline=30)
        starts = [t for t, _ in self.alarms()]
        gaps = [round(b - a, 2) for a, b in zip(starts, starts[1:])]
        self.assertTrue(all(5 - LAG <= gap < 6.5 for gap in gaps), gaps)
        with open(f"/proc/{copy.host_pid}/stat") as f:
            ticks = sum(map(int, f.read().rsplit(")", 1)[1].split()[11:13]))  # user and system time
        self.assertLess(ticks / os.sysconf("SC_CLK_TCK"), 2.0)  # waiting on a notice that ended spins
        os.kill(copy.host_pid, signal.SIGTERM)
        self.assertEqual(copy.popen.wait(timeout=5), -signal.SIGTERM)
        wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})", deadline=2)


class SlowNotices(WorldTest):
    """A busy or frozen notification service must not hold back the alarm, let one out
    after the charger is in, or outlive the program."""

    def alarms(self, world=None):
        return [t for t, args in (world or self.world).notices() if args[1].startswith("<b>ALERT!</b>")]

    def started(self, args, world=None):
        w = world or self.world
        return wait_for(lambda: [t for t, a in w.notices() if a == args], f"notice {args}")[0]

    def test_first_alarm_is_not_held_back_by_the_notice_in_front_of_it(self):
        for seconds in (3, 1000):  # a slow notification service, and one that has stopped answering
            with self.subTest(notice_seconds=seconds):
                w = World()
                self.addCleanup(w.close)
                w.slow_notices(seconds)
                w.battery("Discharging\n", "10\n")
                w.start()
                self.started(warning(10), w)  # the monitor is now inside this notice
                time.sleep(0.3)
                w.battery(capacity="9\n")
                reached = time.time()
                first = wait_for(lambda: self.alarms(w), "the first alarm")[0]
                self.assertLess(first - reached, 1.0)

    def test_no_alarm_starts_once_charging_is_read(self):
        """Alarming at 8 % with 3 s notices: the level drops to 7 (the monitor starts that
        warning) and, while it runs, the charger goes in. Tried at several points of the
        8 s alarm cycle, each in a world of its own, side by side."""
        offsets = (0.2, 1.5, 3.2, 4.5, 6.0, 7.5)
        worlds = [World() for _ in offsets]
        for w in worlds:
            self.addCleanup(w.close)
            w.slow_notices(3)
            w.battery("Discharging\n", "8\n")
            w.start()
        firsts = [wait_for(lambda w=w: self.alarms(w), "the first alarm")[0] for w in worlds]
        plugged = [None] * len(worlds)
        for i in sorted(range(len(worlds)), key=lambda i: firsts[i] + offsets[i]):
            w = worlds[i]
            time.sleep(max(0, firsts[i] + offsets[i] - time.time()))
            w.battery(capacity="7\n")
            time.sleep(0.5)
            w.battery(status="Charging\n")
            plugged[i] = time.time()
        time.sleep(max(0, max(plugged) + 12 - time.time()))  # past any sleep and alarm a worker was in
        for w, offset, at in zip(worlds, offsets, plugged):
            with self.subTest(into_the_cycle=offset):
                self.started(charging(7), w)
                # Reading the change takes up to one poll, 100 ms; nothing may start after that.
                self.assertEqual([round(t - at, 2) for t in self.alarms(w) if t > at + 0.3], [])

    def test_a_stuck_notice_is_ended_and_the_monitor_goes_on(self):
        w = self.world
        w.slow_notices(1000)
        w.battery("Discharging\n", "30\n")
        copy = w.start()
        self.started(warning(30))
        w.slow_notices(None)
        w.battery(capacity="29\n")
        self.started(warning(29))  # within the deadline: the stuck one was given up on
        # The 29 % notice may still be on its way out; the stuck one would stay for ever.
        wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})", deadline=5)
        self.assertTrue(copy.alive())

    def test_nothing_of_it_outlives_it(self):
        """However it ends in the middle of a notice or an alarm that hangs, it ends as it
        always would (by that signal, or with status 1), and ends the notice with it, a
        SIGKILL (as the OOM killer sends) included; and a notice that ends leaves nothing
        behind either."""
        cases = [(sig, moment) for moment in ("notice", "alarm")
                 for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGKILL)]
        cases.append(("exit 1", "alarm"))
        w = self.world
        for how, moment in cases:
            with self.subTest(how if how == "exit 1" else signal.Signals(how).name, during=moment):
                open(w.log, "w").close()
                w.battery("Unknown\n", "50\n")
                copy = w.start()
                w.slow_notices(1000)
                if moment == "notice":
                    w.battery("Discharging\n", "30\n")
                    hung = 1
                else:
                    # The warning, the first alarm and, from the next beat, the second.
                    w.battery("Discharging\n", "8\n")
                    hung = 3
                wait_for(lambda: sum("sleep 1000" in p for p in w.processes()) == hung,
                         f"{hung} notices to hang", deadline=20)
                if how == "exit 1":
                    w.remove(f"{BATTERY}/capacity")
                    expected, deadline = 1, 60  # once the battery has been gone for half a minute
                else:
                    os.kill(copy.host_pid, how)
                    expected, deadline = -how, 5
                # Its exit, not the end of its output, which a leftover would hold open.
                self.assertEqual(copy.popen.wait(timeout=deadline), expected)
                wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})",
                         deadline=3)
                w.slow_notices(None)

    def test_every_ending_signal_ends_it_and_its_notice(self):
        """Every signal whose default action ends a process, and that can be caught, ends it
        as SIGTERM does: its hung notice first, then vornel, by that same signal."""
        names = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1",
                 "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU", "SIGXFSZ",
                 "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS"]
        signals = [getattr(signal, name) for name in names]
        signals += [signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
        # The sanitizers' runtimes take these for their reports before vornel starts.
        theirs = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE} if os.environ.get("VORNEL_SANITIZER") else set()
        for sig in signals:
            with self.subTest(signal.Signals(sig).name if sig in signal.Signals._value2member_map_ else sig):
                if sig in theirs:
                    self.skipTest("the sanitizer's runtime handles it")
                w = World()
                self.addCleanup(w.close)
                w.slow_notices(1000)
                w.battery("Discharging\n", "30\n")
                copy = w.start(prelude="ulimit -c 0")  # no core file of the signals that would dump one
                wait_for(lambda: any("sleep 1000" in p for p in w.processes()), "the notice to hang")
                os.kill(copy.host_pid, sig)
                self.assertEqual(copy.popen.wait(timeout=5), -sig)
                wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})",
                         deadline=2)

    def test_a_notice_leaves_nothing_in_the_background(self):
        w = self.world
        w.lingering_notices()
        w.battery("Discharging\n", "30\n")
        copy = w.start()
        self.started(warning(30))
        wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})", deadline=5)
        w.battery(capacity="29\n")
        self.started(warning(29))
        os.kill(copy.host_pid, signal.SIGTERM)
        self.assertEqual(copy.popen.wait(timeout=5), -signal.SIGTERM)
        wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})", deadline=2)

    def test_the_next_alarm_never_waits_for_a_hung_one(self):
        """The alarm's notice hangs; the charger goes in a second later and out again at 6 s,
        when that notice still runs: the next alarm starts as the flag is raised again."""
        w = self.world
        w.slow_notices(1000, only="ALERT!")
        w.battery("Discharging\n", "8\n")
        w.start()
        first = wait_for(lambda: self.alarms(), "the first alarm")[0]
        time.sleep(max(0, first + 1 - time.time()))
        w.battery(status="Charging\n")
        self.started(charging(8))
        time.sleep(max(0, first + 6 - time.time()))
        w.battery(status="Discharging\n")
        unplugged = time.time()
        again = wait_for(lambda: [t for t in self.alarms() if t > unplugged], "the next alarm")[0]
        self.assertLess(again - unplugged, 1.5)  # it waited for the hung one's limit: 4 s
        print(f"the next alarm {again - unplugged:.2f} s after the unplug", file=sys.stderr)
        self.assertLessEqual(sum("sleep 1000" in p for p in w.processes()), 2)

    def test_the_alarm_keeps_a_five_second_beat(self):
        """Five seconds from the start of one alarm to the next, however long the notices
        take: one still running at the next beat runs on beside it until its 10 s limit, so
        never do more than two run at once."""
        beat = 5
        for seconds, at_once in ((3, 1), (7, 2), (1000, 2)):
            with self.subTest(notice_seconds=seconds):
                w = World()
                self.addCleanup(w.close)
                w.slow_notices(seconds, only="ALERT!")
                w.battery("Discharging\n", "8\n")
                w.start()
                running = set()
                end = time.monotonic() + 3 * beat + 1
                while time.monotonic() < end or len(self.alarms(w)) < 4:
                    running.add(sum(f"sleep {seconds}" in p for p in w.processes()))
                    time.sleep(0.1)
                    self.assertLess(time.monotonic(), end + 30, "fewer than four alarms")
                starts = self.alarms(w)
                gaps = [round(b - a, 2) for a, b in zip(starts, starts[1:])]
                self.assertTrue(all(beat - LAG <= gap < beat + 1.5 for gap in gaps), gaps)
                self.assertEqual(max(running), at_once)

    def test_an_idle_alarm_thread_does_not_wake(self):
        w = self.world
        w.battery("Discharging\n", "50\n")
        copy = w.start()
        # Under a sanitizer it may not be there yet.
        alarm = wait_for(lambda: copy.thread("vornel-alarm"), "the alarm thread")
        time.sleep(0.5)

        def wakes():
            with open(f"/proc/{copy.host_pid}/task/{alarm}/status") as f:
                return sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        before = wakes()
        time.sleep(2)
        self.assertLessEqual(wakes() - before, 2)  # polling the flag would be 20


if __name__ == "__main__":
    unittest.main(verbosity=2)
