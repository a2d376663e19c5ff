"""The critical alarm, repeated by its own thread while the monitor keeps polling."""

import os
import signal
import time
import unittest

from world import WorldTest, alarm, charging, wait_for, warning

BATTERY = "/sys/class/power_supply/BAT0"


class CriticalAlarm(WorldTest):
    def alarms(self):
        return [(t, args) for t, args in self.world.notices() if args[1].startswith("<b>ALERT!</b>")]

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

    def test_exit_during_an_alarm_or_its_sleep_is_clean(self):
        for moment in ("alarm", "sleep"):
            with self.subTest(moment):
                w = self.world
                open(w.log, "w").close()
                w.slow_notices(1.5 if moment == "alarm" else 0)
                w.battery("Discharging\n", "4\n")
                copy = w.start()
                wait_for(self.alarms, "an alarm")
                if moment == "sleep":
                    time.sleep(1)
                os.remove(w.path(f"{BATTERY}/capacity"))
                self.assertEqual(copy.wait(), (1, "", ""))



class SlowNotices(WorldTest):
    """A busy or frozen notification service must not hold back the alarm, let one out
    after the charger is in, or keep the program from ending on a signal."""

    def alarms(self):
        return [t for t, args in self.world.notices() if args[1].startswith("<b>ALERT!</b>")]

    def started(self, args):
        return wait_for(lambda: [t for t, a in self.world.notices() if a == args], f"notice {args}")[0]

    def test_first_alarm_does_not_wait_for_the_warning_beside_it(self):
        w = self.world
        w.slow_notices(2)
        w.battery("Discharging\n", "10\n")
        w.start()
        time.sleep(max(0, self.started(warning(10)) + 2.5 - time.time()))  # the monitor is idle again
        w.battery(capacity="9\n")
        reached = time.time()
        first = wait_for(self.alarms, "the first alarm")[0]
        self.assertLess(first - reached, 1.5)  # a warning in front of it would take 2 s
        self.started(warning(9))

    def test_no_alarm_starts_once_the_charger_is_in(self):
        w = self.world
        w.slow_notices(2)
        w.battery("Discharging\n", "8\n")
        w.start()
        first = wait_for(self.alarms, "the first alarm")[0]
        # The next alarm is due 7 s after the first (2 s notice, 5 s sleep): plug in well before.
        time.sleep(max(0, first + 5.5 - time.time()))
        w.battery(status="Charging\n")
        plugged = self.started(charging(8))
        time.sleep(max(0, first + 10 - time.time()))
        self.assertEqual([t for t in self.alarms() if t > plugged], [])

    def test_a_stuck_notice_is_ended_and_the_monitor_goes_on(self):
        w = self.world
        w.slow_notices(1000)
        w.battery("Discharging\n", "30\n")
        copy = w.start()
        self.started(warning(30))
        w.slow_notices(None)
        w.battery(capacity="29\n")
        self.started(warning(29))  # within the deadline: the stuck one was given up on
        self.assertEqual([p for p in w.processes() if "sleep 1000" in p or "notify-send" in p], [])
        self.assertTrue(copy.alive())

    def test_signals_end_it_in_the_middle_of_a_notice(self):
        w = self.world
        w.slow_notices(30)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                open(w.log, "w").close()
                w.battery("Unknown\n", "30\n")
                copy = w.start()
                w.battery(status="Discharging\n")
                self.started(warning(30))
                os.kill(copy.host_pid, sig)
                # Its exit, not the end of its output: the stuck notice still holds that open.
                self.assertEqual(copy.popen.wait(timeout=5), -sig)

if __name__ == "__main__":
    unittest.main(verbosity=2)
