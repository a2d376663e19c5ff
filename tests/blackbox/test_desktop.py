"""The installed vornel against a real notification service, over a private session bus:
the whole story of a battery, each notice exactly as the service receives it, a picture
of the screen while the critical alarm shows, and what a user sees of each kind of notice.
VORNEL_DESKTOP_SERVICE names the service (dunst by default); VORNEL_SCREENSHOTS, where the
picture and the record of what was seen go."""

import json
import os
import shutil
import subprocess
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


# Pixels that must change on screen for a notice to count as shown: a banner covers tens of
# thousands, a clock that ticks over a few hundred.
SHOWN = 3000


class WhatAUserSees(ServiceTest):
    """Records, without judging, what the service does with each kind of notice: whether it
    shows a banner, whether the banner goes after the 5 s expiry, whether critical notices
    stay, and whether repeated alarms pile up."""

    @staticmethod
    def difference(a, b):
        """How many pixels differ between two pictures."""
        result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "10%", a, b, "null:"],
                                capture_output=True, text=True)
        return int(float(result.stderr.split()[0]))

    def changed(self, name):
        """How many pixels differ from the screen at rest. The pictures stay beside the record."""
        shot = os.path.join(self.pictures, name.replace(" ", "-") + ".png")
        self.desktop.screenshot(shot)
        return self.difference(self.rest, shot)

    def settle(self):
        """Waits until the screen has not changed for 6 s, longer than any banner of the
        harness's own probe stays, and keeps that as the screen at rest."""
        self.rest = os.path.join(self.pictures, "rest.png")
        before = os.path.join(self.pictures, "settling.png")
        self.desktop.screenshot(before)
        still = 0
        for _ in range(30):
            time.sleep(1.5)
            self.desktop.screenshot(self.rest)
            still = still + 1 if self.difference(before, self.rest) < SHOWN else 0
            if still == 4:
                break
            shutil.copyfile(self.rest, before)
        os.remove(before)

    def notice_then_look(self, count, name, **battery):
        """One notice: the screen 1 s after it reaches the service, and 7 s after."""
        self.step(count, **battery)
        time.sleep(1)
        shown = self.changed(name)
        time.sleep(6)
        return shown, self.changed(name + "-later")

    def test_what_a_user_sees(self):
        w, d = self.world, self.desktop
        w.battery("Unknown\n", "50\n")
        w.start(env={"DBUS_SESSION_BUS_ADDRESS": d.address})
        d.at_rest()
        record = os.environ.get("VORNEL_SCREENSHOTS")
        self.pictures = os.path.join(record, SERVICE) if record else w.dir
        os.makedirs(self.pictures, exist_ok=True)
        self.settle()

        seen = {}
        for count, kind, battery in ((1, "charging (low)", {"status": "Charging\n"}),
                                     (2, "full (normal)", {"capacity": "99\n"}),
                                     (3, "discharging (low)", {"status": "Discharging\n"}),
                                     (4, "warning (critical)", {"capacity": "30\n"})):
            shown, later = self.notice_then_look(count, kind, **battery)
            seen[kind] = {"banner": shown > SHOWN, "still there after 7 s": later > SHOWN,
                          "pixels": [shown, later]}
        self.step(6, capacity="8\n")
        time.sleep(1)
        first = self.changed("first alarm")
        wait_for(lambda: len(d.notices()) >= 8, "two more alarms", deadline=30)
        time.sleep(1)
        third = self.changed("third alarm")
        # Piling up shows as at least one banner more after the third alarm than after the first.
        seen["alarms"] = {"pile up": third - first > SHOWN, "pixels": [first, third]}

        if record:
            with open(os.path.join(record, f"{SERVICE}.json"), "w") as f:
                json.dump({"service": SERVICE, "server": d.info, "seen": seen}, f, indent=2)
        print(json.dumps(seen, indent=2))


if __name__ == "__main__":
    unittest.main(verbosity=2)
