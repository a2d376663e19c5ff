"""What `cmake --install` lays out, how its autostart entry and user unit start vornel,
that uninstall takes it all away again, and what the Debian package holds."""

import configparser
import gzip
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
DOC = os.environ.get("VORNEL_DOC", "")
SOURCE = os.environ.get("VORNEL_SOURCE_DIR", "")


def text(path):
    """A file's text, unpacked where it is gzip-compressed."""
    with open(path, "rb") as f:
        data = f.read()
    return (gzip.decompress(data) if path.endswith(".gz") else data).decode()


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
        expected = {BIN: 0o755, MAN: 0o644, AUTOSTART: 0o644, UNIT: 0o644,
                    DOC + "/copyright": 0o644, DOC + "/changelog.gz": 0o644}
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
        for words in ("Charging", "Battery Full", "35", "/tmp/vornel-run", "EXIT STATUS", "notify-send", BIN,
                      "BAT0 only"):
            self.assertIn(words, result.stdout)

    def test_licence_in_debian_copyright_format(self):
        copyright = text(self.at(DOC + "/copyright"))
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: Expat\n Permission is hereby granted", copyright)
        self.assertIn("\n .\n THE SOFTWARE IS PROVIDED", copyright)
        self.assertIn("vornel (", text(self.at(DOC + "/changelog.gz")).splitlines()[0])

    def test_files_name_the_prefix_given_at_install_time(self):
        build = os.environ["VORNEL_BUILD_DIR"]
        for prefix, autostart in (("/usr", "/etc/xdg/autostart"), ("/opt/vornel", "/etc/opt/vornel/xdg/autostart"),
                                  ("/home/someone/.local", "/home/someone/.local/etc/xdg/autostart")):
            with self.subTest(prefix):
                destdir = tempfile.mkdtemp(prefix="vornel-prefix-", dir=WORK_ROOT)
                self.addCleanup(shutil.rmtree, destdir, True)
                subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True,
                               env={**os.environ, "DESTDIR": destdir})
                program = prefix + "/bin/vornel"
                self.assertTrue(os.access(destdir + program, os.X_OK))
                desktop = entry(f"{destdir}{autostart}/vornel.desktop", "Desktop Entry")
                self.assertTrue(desktop["Exec"].endswith(f'|| exec {program}"'), desktop["Exec"])
                unit = f"{destdir}{prefix}/lib/systemd/user/vornel.service"
                self.assertEqual(entry(unit, "Service")["ExecStart"], program)
                man = text(f"{destdir}{prefix}/share/man/man1/vornel.1.gz")
                self.assertIn(program, man)
                self.assertIn(f"{autostart}/vornel.desktop", man)
                for directory, _, files in os.walk(destdir):
                    for name in files:
                        if name != "vornel":
                            self.assertNotIn("/usr/local", text(os.path.join(directory, name)), name)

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
            "/usr/share/man/man1/vornel.1.gz": "-rw-r--r--",
            "/usr/share/doc/vornel/copyright": "-rw-r--r--",
            "/usr/share/doc/vornel/changelog.gz": "-rw-r--r--",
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

        # What Debian's checker says of it: no errors and no warnings.
        if not shutil.which("lintian"):
            raise AssertionError("checking the package needs lintian")
        tags = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True).stdout
        self.assertEqual([t for t in tags.splitlines() if t.startswith(("E:", "W:"))], [], tags)

        # Hardened: hardening-check sees these in the binary itself. Fortification and stack
        # clash probes show only where a call or frame needs a run-time check, so for those
        # the build's own flags are what count.
        if not shutil.which("hardening-check"):
            raise AssertionError("checking the package needs hardening-check (devscripts)")
        report = subprocess.run(["hardening-check", tree + "/usr/bin/vornel"], capture_output=True, text=True).stdout
        for line in ("Position Independent Executable: yes", "Stack protected: yes",
                     "Read-only relocations: yes", "Immediate binding: yes"):
            self.assertIn(line, report)
        with open(os.path.join(out, "CMakeFiles", "vornel_core.dir", "flags.make")) as f:
            flags = f.read().split()
        for flag in ("-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection",
                     "-fcf-protection"):
            self.assertIn(flag, flags)


if __name__ == "__main__":
    unittest.main(verbosity=2)
