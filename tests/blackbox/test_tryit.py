"""scripts/try-it: the whole timeline of notices on a simulated battery, for a user who
is not root (through a user namespace) and, without a notification service, on the terminal."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from collections import Counter

from desktop import NOBODY, Desktop
from world import ROOT, VORNEL, WORK_ROOT, namespaces_refused

SOURCE = os.environ.get("VORNEL_SOURCE_DIR", "")

WARNINGS = [f"{level}% of battery remaining." for level in range(35, 6, -2)]
ONCE = [("Charging", "Charging battery at 7%"), ("Battery Full", "Battery is fully charged!"),
        ("Discharging", "100% remaining")]


class TryIt(unittest.TestCase):
    def setUp(self):
        if not (VORNEL and SOURCE):
            self.skipTest("VORNEL and VORNEL_SOURCE_DIR name no build")
        if namespaces_refused():
            self.skipTest(namespaces_refused())
        # Copies any user can run, whatever the permissions of the checkout.
        self.dir = tempfile.mkdtemp(prefix="vornel-try-", dir=WORK_ROOT)
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.script = shutil.copy(os.path.join(SOURCE, "scripts", "try-it"), self.dir)
        self.vornel = shutil.copy(VORNEL, self.dir)

    def explains(self, said, where):
        """Says why the battery is simulated, where the notices go, and what to do next."""
        lines = said.splitlines()
        battery = "no battery (no BAT0)" if not os.path.exists("/sys/class/power_supply/BAT0") else "has a battery"
        self.assertIn(battery, lines[0])
        self.assertTrue(lines[1].startswith(where), lines[1])
        self.assertTrue(lines[-1].startswith("Next:") or lines[-2].startswith("Next:"), lines[-2:])

    def check(self, got):
        """got: Counter of (summary, body) over the whole run."""
        for body in WARNINGS:
            self.assertEqual(got[("Low Battery", body)], 1, body)
        for notice in ONCE:
            self.assertEqual(got[notice], 1, notice)
        # The first alarm at 9 %, where the level is on its way to 7 %.
        self.assertEqual(got[("Low Battery", "ALERT! 9% Battery Remaining.")], 1)
        self.assertGreaterEqual(got[("Low Battery", "ALERT! 7% Battery Remaining.")], 2)
        self.assertEqual(sum(got.values()), len(WARNINGS) + len(ONCE) + 1 +
                         got[("Low Battery", "ALERT! 7% Battery Remaining.")])

    def test_user_who_is_not_root_sees_every_notice_on_the_desktop(self):
        # As root, the user is nobody; anyone else is such a user already.
        desktop = Desktop(user=NOBODY if ROOT else None)
        self.addCleanup(desktop.close)
        result = subprocess.run([self.script, self.vornel], env=desktop.env, capture_output=True, text=True,
                                timeout=180, **desktop.as_user)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.explains(result.stdout, "Notices go to your desktop")
        self.assertNotIn("[", result.stdout)  # nothing fell back to the terminal
        got = Counter((n["summary"], n["body"].replace("<b>", "").replace("</b>", "")) for n in desktop.notices())
        self.check(got)

    def test_without_a_notification_service_notices_go_to_the_terminal(self):
        """From a build under /tmp, which try-it's private /tmp covers."""
        folder = tempfile.mkdtemp(prefix="vornel-try-", dir="/tmp")
        self.addCleanup(shutil.rmtree, folder, True)
        vornel = shutil.copy(self.vornel, folder)
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": "unix:abstract=vornel-nobody-listens"}
        result = subprocess.run([self.script, vornel], env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.explains(result.stdout, "No notification service answers")
        lines = [line.strip() for line in result.stdout.splitlines() if line.startswith("   [")]
        got = Counter((line[1:line.index("]")], line[line.index("]") + 2:]) for line in lines)
        self.check(got)

    def test_a_program_it_cannot_run_is_an_error(self):
        cases = {"not executable": ("#!/bin/sh\n", 0o644), "not a program": ("garbage\n", 0o755),
                 "ends at once": (None, 0o755), "ends in the middle": ("#!/bin/sh\nsleep 3\nexit 1\n", 0o755)}
        for name, (content, mode) in cases.items():
            with self.subTest(name):
                program = os.path.join(self.dir, name.replace(" ", "-"))
                if content is None:
                    shutil.copy("/bin/false", program)
                else:
                    with open(program, "w") as f:
                        f.write(content)
                os.chmod(program, mode)
                env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": "unix:abstract=vornel-nobody-listens"}
                began = time.monotonic()
                result = subprocess.run([self.script, program], env=env, capture_output=True, text=True, timeout=60)
                # Said when it happens, not once the story is over (about 30 s on).
                self.assertLess(time.monotonic() - began, 15)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("try-it: ", result.stderr)
                self.assertIn(program, result.stderr)
                self.assertNotIn("That is every notice", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
