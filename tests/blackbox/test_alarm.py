"""The critical alarm, repeated by its own thread while the monitor keeps polling."""

import os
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
        self.assertEqual(w.wait_notices(2), [warning(8), alarm(8)])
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
        self.assertEqual(w.wait_notices(3), [warning(10), warning(9), alarm(9)])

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
