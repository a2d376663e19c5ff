"""The installed vornel against a real notification service: each of the five notices
as dunst receives it over a private session bus."""

import shutil
import tempfile
import unittest

from desktop import Desktop
from world import WORK_ROOT, World, install, wait_for
LOW, NORMAL, CRITICAL = 0, 1, 2


def notice(icon, summary, body, urgency):
    return {"icon": icon, "summary": summary, "body": body, "urgency": urgency, "expire": 5000}


class RealNotificationService(unittest.TestCase):
    def setUp(self):
        destdir = tempfile.mkdtemp(prefix="vornel-destdir-", dir=WORK_ROOT)
        self.addCleanup(shutil.rmtree, destdir, True)
        installed = install(destdir)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.world = World(vornel=installed, recorder=False)
        self.addCleanup(self.world.close)

    def step(self, count, **battery):
        self.world.battery(**battery)
        return wait_for(lambda: len(self.desktop.notices()) >= count and self.desktop.notices(),
                        lambda: f"{count} notices at the service (have {self.desktop.notices()})")

    def test_every_notice_arrives_as_written(self):
        w, env = self.world, {"DBUS_SESSION_BUS_ADDRESS": self.desktop.address}
        w.battery("Charging\n", "40\n")
        copy = w.start(env=env)
        self.step(1)
        self.step(2, capacity="99\n")
        self.step(3, status="Discharging\n")
        self.step(4, capacity="30\n")
        got = self.step(6, capacity="8\n")

        self.assertEqual(got[:4], [
            notice("battery-level-50-charging-symbolic", "Charging", "Charging battery at 40%", LOW),
            # notify-send without -u leaves the urgency at its default, normal
            notice("battery-full-charged", "Battery Full", "Battery is fully charged!", NORMAL),
            notice("battery-level-70-symbolic", "Discharging", "99% remaining", LOW),
            notice("battery-caution", "Low Battery", "30% of battery remaining.", CRITICAL),
        ])
        # The warning and the first alarm come from two threads: either may reach the service first.
        self.assertCountEqual(got[4:6], [
            notice("battery-caution", "Low Battery", "8% of battery remaining.", CRITICAL),
            notice("battery-caution", "Low Battery", "<b>ALERT!</b> 8% Battery Remaining.", CRITICAL),
        ])
        self.assertTrue(copy.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
