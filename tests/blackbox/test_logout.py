"""vornel ends with the login session it serves, as logind tells it; a world plays logind."""

import os
import time
import unittest

from world import World, wait_for

BATTERY = "/sys/class/power_supply/BAT0"


class Logout(unittest.TestCase):
    def world(self):
        w = World(logind=True)
        self.addCleanup(w.close)
        w.session("active")
        return w

    def test_ends_with_its_session_and_its_notices_with_it(self):
        """Alarming at 8 %, each notice hung in a frozen notification service: the session is
        logged out, or gone. Changes that end no session of ours (another session's end, ours
        put in the background) change nothing."""
        for ending in ("closing", None):
            with self.subTest(ending=ending or "gone"):
                w = self.world()
                w.slow_notices(1000)
                w.battery("Discharging\n", "8\n")
                copy = w.start()
                wait_for(lambda: sum("sleep 1000" in p for p in w.processes()) == 3,
                         "the warning and two alarms to hang", deadline=20)
                w.session("closing", session="c2")
                w.session("online")
                time.sleep(0.5)
                self.assertTrue(copy.alive())
                w.session(ending)
                self.assertEqual(copy.popen.wait(timeout=5), 0)
                wait_for(lambda: w.leftovers() == [], lambda: f"nothing to be left (have {w.leftovers()})",
                         deadline=2)

    def test_a_start_in_a_session_that_is_over_replaces_nothing(self):
        w = self.world()
        w.battery("Discharging\n", "50\n")
        running = w.start()
        wait_for(lambda: os.path.exists(w.path("/tmp/vornel-run")) and
                 open(w.path("/tmp/vornel-run")).read() == str(running.pid), "the first copy to hold the lock")
        w.session("closing", session="c2")  # now the user's primary session
        self.assertEqual(w.start().wait(), (0, "", ""))
        self.assertTrue(running.alive())
        self.assertEqual(open(w.path("/tmp/vornel-run")).read(), str(running.pid))
        self.assertEqual(w.args(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
