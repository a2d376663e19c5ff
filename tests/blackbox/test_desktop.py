"""The installed vornel against a real notification service, over a private session bus:
the whole story of a battery, each notice exactly as the service receives it, and a
picture of the screen after the third alarm. VORNEL_DESKTOP_SERVICE names the service
(dunst by default); VORNEL_SCREENSHOTS, where the picture goes."""

import os
import shutil
import tempfile
import time
import unittest

from desktop import Desktop
from world import WORK_ROOT, World, install, wait_for

LOW, NORMAL, CRITICAL = 0, 1, 2
SERVICE = os.environ.get("VORNEL_DESKTOP_SERVICE", "dunst")


def notice(icon, summary, body, urgency):
    return {"icon": icon, "summary": summary, "body": body, "urgency": urgency, "expire": 5000}


def charging(level):
    return notice("battery-level-50-charging-symbolic", "Charging", f"Charging battery at {level}%", LOW)


def warning(level):
    return notice("battery-caution", "Low Battery", f"{level}% of battery remaining.", CRITICAL)


ALARM = notice("battery-caution", "Low Battery", "<b>ALERT!</b> 8% Battery Remaining.", CRITICAL)


class ServiceTest(unittest.TestCase):
    """The installed vornel in a world of its own, and the service under test."""

    def setUp(self):
        destdir = tempfile.mkdtemp(prefix="vornel-destdir-", dir=WORK_ROOT)
        self.addCleanup(shutil.rmtree, destdir, True)
        installed = install(destdir)
        self.world = World(vornel=installed, recorder=False)
        self.addCleanup(self.world.close)
        self.desktop = Desktop(service=SERVICE)
        self.addCleanup(self.desktop.close)

    def step(self, count, **battery):
        self.world.battery(**battery)
        return wait_for(lambda: len(self.desktop.notices()) >= count and self.desktop.notices(),
                        lambda: f"{count} notices at {SERVICE} (have {self.desktop.notices()})")


class RealNotificationService(ServiceTest):
    def test_every_notice_arrives_as_written(self):
        w, d = self.world, self.desktop
        name = d.info[0]
        self.assertTrue(name, f"{SERVICE} gave no server information")
        w.battery("Charging\n", "40\n")
        copy = w.start(env={"DBUS_SESSION_BUS_ADDRESS": d.address})
        self.step(1)
        self.step(2, capacity="99\n")
        self.step(3, status="Discharging\n")
        self.step(4, capacity="30\n")
        got = self.step(6, capacity="8\n")
        self.assertEqual(got[:4], [
            charging(40),
            # notify-send without -u leaves the urgency at its default, normal
            notice("battery-full-charged", "Battery Full", "Battery is fully charged!", NORMAL),
            notice("battery-level-70-symbolic", "Discharging", "99% remaining", LOW),
            warning(30),
        ])
        # The warning and the first alarm come from two threads: either may reach the service first.
        self.assertCountEqual(got[4:6], [warning(8), ALARM])

        # Several alarms, and a picture of the screen just after the last one.
        got = wait_for(lambda: len(d.notices()) >= 8 and d.notices(), "two more alarms", deadline=30)
        d.at_rest()
        time.sleep(1)
        shots = os.environ.get("VORNEL_SCREENSHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            d.screenshot(os.path.join(shots, f"{SERVICE}.png"))
        self.assertEqual(got[6:8], [ALARM, ALARM])

        got = self.step(9, status="Charging\n")
        self.assertEqual(got[8:], [charging(8)])
        statuses = wait_for(lambda: len(w.exit_statuses()) >= 9 and w.exit_statuses(), "every notify-send to end")
        self.assertEqual(statuses, [0] * 9, "a notify-send failed")
        self.assertTrue(copy.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
