"""What `cmake --install` lays out, how its autostart entry and user unit start vornel,
that uninstall takes it all away again, and what the Debian package holds."""

import configparser
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from world import WORK_ROOT, World, install, wait_for

BIN = os.environ.get("VORNEL_BIN", "")
MAN = os.environ.get("VORNEL_MAN", "")
AUTOSTART = os.environ.get("VORNEL_AUTOSTART", "")
UNIT = os.environ.get("VORNEL_UNIT", "")
SOURCE = os.environ.get("VORNEL_SOURCE_DIR", "")


def entry(path, section):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser[section]


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="vornel-destdir-", dir=WORK_ROOT)
        self.addCleanup(shutil.rmtree, self.destdir, True)
        self.vornel = install(self.destdir)

    def at(self, path):
        return self.destdir + path

    def test_files_and_modes(self):
        expected = {BIN: 0o755, MAN: 0o644, AUTOSTART: 0o644, UNIT: 0o644}
        for path, mode in expected.items():
            with self.subTest(path):
                st = os.stat(self.at(path))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        installed = {os.path.join(d, f)[len(self.destdir):] for d, _, fs in os.walk(self.destdir) for f in fs}
        self.assertEqual(installed, set(expected))

    def test_man_page_renders_cleanly(self):
        result = subprocess.run(["man", "--warnings", "-l", self.at(MAN)], capture_output=True, text=True,
                                env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MANPAGER": "cat"})
        self.assertEqual(result.stderr, "")
        for words in ("Charging", "Battery Full", "35", "/tmp/vornel-run", "EXIT STATUS", "notify-send"):
            self.assertIn(words, result.stdout)

    def test_autostart_entry_and_unit_start_the_installed_program(self):
        self.assertEqual(subprocess.run(["desktop-file-validate", self.at(AUTOSTART)],
                                        capture_output=True, text=True).stdout, "")
        desktop = entry(self.at(AUTOSTART), "Desktop Entry")
        self.assertEqual(desktop["Type"], "Application")
        self.assertTrue(desktop["Exec"].endswith(f'|| exec {BIN}"'), desktop["Exec"])
        unit = entry(self.at(UNIT), "Service")
        self.assertEqual(unit["ExecStart"], BIN)
        self.assertEqual(entry(self.at(UNIT), "Install")["WantedBy"], "graphical-session.target")

    def test_autostart_leaves_the_session_to_an_enabled_unit(self):
        # The entry's command, run against the installed copy, with systemctl saying
        # the unit is enabled, disabled, or not there at all.
        command = entry(self.at(AUTOSTART), "Desktop Entry")["Exec"]
        script = command.split('"', 1)[1].rsplit('"', 1)[0].replace(BIN, self.vornel)
        for answer, starts in (("exit 0", False), ("exit 1", True), (None, True)):
            with self.subTest(systemctl=answer):
                world = World(vornel=self.vornel)
                self.addCleanup(world.close)
                if answer:
                    with open(os.path.join(world.bin, "systemctl"), "w") as f:
                        f.write(f"#!/bin/sh\n{answer}\n")
                    os.chmod(os.path.join(world.bin, "systemctl"), 0o755)
                world.battery("Unknown\n", "50\n")
                path = f"{world.bin}:/usr/bin:/bin" if answer else f"{world.bin}:/nonexistent"
                result = world.run(f"PATH={path} /bin/sh -c '{script}' >/dev/null 2>&1 & sleep 0.5;"
                                   " pid=$(cat /tmp/vornel-run 2>/dev/null) && echo $pid && readlink /proc/$pid/exe",
                                   check=False)
                if starts:
                    self.assertEqual(result.split()[1:], [self.vornel], result)
                else:
                    self.assertEqual(result, "")

    def test_uninstall_removes_everything_it_installed(self):
        build = os.environ["VORNEL_BUILD_DIR"]
        subprocess.run(["cmake", "--build", build, "--target", "uninstall"], check=True, capture_output=True,
                       env={**os.environ, "DESTDIR": self.destdir})
        left = [os.path.join(d, f) for d, _, fs in os.walk(self.destdir) for f in fs]
        self.assertEqual(left, [])


class DebianPackage(unittest.TestCase):
    def test_contents_and_dependency(self):
        if not shutil.which("dpkg-shlibdeps"):
            raise AssertionError("building the package needs dpkg-dev")
        out = tempfile.mkdtemp(prefix="vornel-deb-", dir=WORK_ROOT)
        self.addCleanup(shutil.rmtree, out, True)
        subprocess.run([os.path.join(SOURCE, "scripts", "package"), out], check=True, capture_output=True)
        deb = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(deb), 1)
        deb = deb[0]

        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout
        self.assertIn("libnotify-bin", [d.strip().split()[0] for d in depends.split(",")])
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        files = {line.split()[-1][1:]: line.split()[0] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {
            "/usr/bin/vornel": "-rwxr-xr-x",
            "/usr/share/man/man1/vornel.1": "-rw-r--r--",
            "/etc/xdg/autostart/vornel.desktop": "-rw-r--r--",
            "/usr/lib/systemd/user/vornel.service": "-rw-r--r--",
        })
        tree = os.path.join(out, "tree")
        subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
        self.assertIn("/usr/bin/vornel", entry(tree + "/etc/xdg/autostart/vornel.desktop", "Desktop Entry")["Exec"])
        self.assertEqual(entry(tree + "/usr/lib/systemd/user/vornel.service", "Service")["ExecStart"],
                         "/usr/bin/vornel")
        with open(tree + "/DEBIAN/conffiles") as f:
            self.assertEqual(f.read().split(), ["/etc/xdg/autostart/vornel.desktop"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
