"""The disk image of a booted Debian laptop, built from the release's own packages only: a
user who logs in by herself, the release's desktops under their display managers (the test
picks one), the QEMU guest agent, and no network. It is cached outside the clone, keyed by
the recipe below, one image per release, and built again when the recipe changes.

VORNEL_VM_RELEASE names the release: 12 (bookworm, the default) or 13 (trixie).
VORNEL_VM_DESKTOP=hyprland (Debian 13) asks for Hyprland's image, which holds it alone: it
comes from trixie-backports with the libxkbcommon it needs from there, which the release's
other desktops must not be tested on.

Usage: python3 image.py [cache-folder]   prints the folder that holds the image."""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
from debian import SUITES, as_root, cache as cache_of, mmdebstrap_as_root, sources  # noqa: E402

RELEASE = os.environ.get("VORNEL_VM_RELEASE", "12")
SUITE = SUITES[RELEASE]
KINDS = ("hyprland",)  # the desktops with an image of their own
KIND = os.environ.get("VORNEL_VM_DESKTOP", "") if os.environ.get("VORNEL_VM_DESKTOP") in KINDS else ""
USER = "user"  # uid 1000, no password, logged in by the display manager

PACKAGES = {
    "base": ["linux-image-amd64", "systemd-sysv", "udev", "dbus", "dbus-user-session", "libpam-systemd",
             "qemu-guest-agent", "libnotify-bin", "python3", "procps", "fonts-dejavu-core",
             "adwaita-icon-theme"],
    "xfce": ["lightdm", "lightdm-gtk-greeter", "xserver-xorg-core", "xserver-xorg-input-libinput", "xfce4",
             "xfce4-notifyd"],
    # gjs runs GNOME's notification helper and webp-pixbuf-loader reads its wallpaper; both
    # are only Recommends, and without gjs every notice fails with ServiceUnknown.
    "gnome": ["gdm3", "gnome-session", "gnome-shell", "gjs", "webp-pixbuf-loader"],
}
if RELEASE == "13":
    # Since Debian 13 the named battery icons the notices use live here; the package
    # recommends it, and the laptop has no network to fetch it from.
    PACKAGES["base"] = PACKAGES["base"] + ["adwaita-icon-theme-legacy"]
    # Plasma 6, in its own (Wayland) session; Mesa's software renderer draws it.
    PACKAGES["plasma"] = ["sddm", "plasma-desktop", "libgl1-mesa-dri"]
    # The bare window managers and the notification services their users install: sway
    # under greetd with mako, i3 under lightdm with dunst, its autostart run by dex as
    # Debian's /etc/i3/config does.
    PACKAGES["sway"] = ["sway", "greetd", "login", "mako-notifier"]  # greetd's PAM file includes login's
    PACKAGES["i3"] = ["i3-wm", "i3status", "dunst", "dex"]
    # labwc and wayfire under greetd with mako, as sway.
    PACKAGES["labwc"] = ["labwc"]
    PACKAGES["wayfire"] = ["wayfire"]
    # openbox under lightdm with dunst, as i3, and python3-xdg, without which openbox-session
    # runs no autostart entry (the test takes it away for that story).
    PACKAGES["openbox"] = ["openbox", "python3-xdg"]
if KIND == "hyprland":
    # Under greetd with mako as well; OpenGL ES only, so Mesa's software renderer.
    PACKAGES = {"base": PACKAGES["base"],
                "hyprland": ["greetd", "login", "mako-notifier", "libgl1-mesa-dri", "hyprland/trixie-backports",
                             *(f"{library}/trixie-backports" for library in
                               ("libxkbcommon0", "libxkbcommon-x11-0", "libxkbregistry0"))]}

# Files laid over the installed system.
FILES = {
    "/etc/hostname": "laptop\n",
    "/etc/hosts": "127.0.0.1 localhost laptop\n",
    "/etc/fstab": "/dev/vda / ext4 defaults 0 1\n",
    "/etc/lightdm/lightdm.conf.d/50-autologin.conf":
        f"[Seat:*]\nautologin-user={USER}\nautologin-session=xfce\n",
    "/etc/gdm3/daemon.conf": f"[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin={USER}\n",
    # Emulation is slow: no animations, no screen lock or blanking in the middle of a story.
    "/usr/share/glib-2.0/schemas/90-vornel-test.gschema.override":
        "[org.gnome.desktop.interface]\nenable-animations=false\n"
        "[org.gnome.desktop.session]\nidle-delay=uint32 0\n"
        "[org.gnome.desktop.screensaver]\nlock-enabled=false\n",
    # The agent stops before a sleep and starts afresh after it, so that the host never
    # talks to one that slept.
    "/usr/lib/systemd/system-sleep/vornel-test-agent":
        "#!/bin/sh\ncase $1 in\n  pre) systemctl stop qemu-guest-agent.service ;;\n"
        "  post) systemctl start --no-block qemu-guest-agent.service ;;\nesac\nexit 0\n",
}
if "plasma" in PACKAGES:
    FILES["/etc/sddm.conf.d/50-autologin.conf"] = f"[Autologin]\nUser={USER}\nSession=plasma\n"
    FILES["/etc/xdg/kscreenlockerrc"] = "[Daemon]\nAutolock=false\nLockOnResume=false\n"
if "sway" in PACKAGES or "hyprland" in PACKAGES:
    # sway at greetd's start, then its text greeter (from sbin, which the greeter's PATH
    # lacks) once the user logs out.
    FILES["/etc/greetd/config.toml"] = (f'[terminal]\nvt = 7\n\n[default_session]\ncommand = "/usr/sbin/agreety --cmd sway"\n'
                                        f'user = "_greetd"\n\n[initial_session]\ncommand = "sway"\nuser = "{USER}"\n')
    # Software rendering for wlroots under emulation (wayfire draws with GLES itself, which
    # llvmpipe does only where allowed); greetd reads /etc/profile.
    FILES["/etc/profile.d/vornel-test-wlroots.sh"] = ("export WLR_RENDERER=pixman WLR_NO_HARDWARE_CURSORS=1"
                                                      " WLR_RENDERER_ALLOW_SOFTWARE=1\n")

# Run in the finished system, in this order.
SETUP = [
    f"useradd --create-home --uid 1000 --shell /bin/bash {USER}",
    f"passwd --delete {USER}",
    "glib-compile-schemas /usr/share/glib-2.0/schemas",
    "chmod 755 /usr/lib/systemd/system-sleep/vornel-test-agent",
    # The test chooses the desktop, then starts its display manager.
    "systemctl set-default multi-user.target",
    "rm -f /etc/systemd/system/display-manager.service",
    # Nothing of the machine's own housekeeping in the middle of a measurement.
    "systemctl mask apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer"
    " dpkg-db-backup.timer logrotate.timer",
    "rm -rf /var/cache/apt/archives/*.deb /var/cache/apt/*.bin",
]

if KIND == "hyprland":
    SETUP = [step for step in SETUP if "glib-compile-schemas" not in step]  # no GNOME's settings there

SIZE = "6G"  # sparse: takes only what the files need
# mke2fs lives in /sbin, which a user's PATH on Debian leaves out.
PATH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


def recipe_key():
    recipe = {"suite": SUITE, "packages": PACKAGES, "files": FILES, "setup": SETUP, "size": SIZE}
    return hashlib.sha256(json.dumps(recipe, sort_keys=True).encode()).hexdigest()[:16]


def build(folder):
    work = tempfile.mkdtemp(prefix="vornel-image-", dir=os.path.dirname(folder))
    root = os.path.join(work, "root")
    overlay = os.path.join(work, "overlay")
    try:
        for path, text in FILES.items():
            target = overlay + path
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                f.write(text)
        os.mkdir(root)
        packages = ",".join(p for group in PACKAGES.values() for p in group)
        hooks = [f"--customize-hook=sync-in {overlay} /"]
        hooks += [f'--customize-hook=chroot "$1" sh -c {shell_quote(step)}' for step in SETUP]
        options = ["--variant=apt", f"--include={packages}", "--aptopt=Apt::Install-Recommends \"false\"", *hooks]
        env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
        if os.geteuid() == 0:
            mmdebstrap_as_root([*options, SUITE, root, *sources(SUITE, backports=bool(KIND))], env)
        else:
            # Built as a tar by the user, then unpacked with its owners in a namespace where
            # they are the image's. The device nodes are the kernel's, mounted at boot on
            # /dev, which has to be there.
            tar = os.path.join(work, "root.tar")
            subprocess.run(["mmdebstrap", "--mode=unshare", "--skip=output/dev", *options, SUITE, tar,
                            *sources(SUITE, backports=bool(KIND))], check=True, env=env)
            subprocess.run(as_root(["tar", "-xf", tar, "-C", root, "--numeric-owner", "--exclude=./dev/*"]),
                           check=True)
            subprocess.run(as_root(["mkdir", "-p", "-m", "755", os.path.join(root, "dev")]), check=True)
            os.remove(tar)
        for pattern, name in (("vmlinuz-*", "vmlinuz"), ("initrd.img-*", "initrd.img")):
            source = sorted(glob.glob(os.path.join(root, "boot", pattern)))[-1]
            subprocess.run(as_root(["cp", source, os.path.join(work, name)]), check=True)
            subprocess.run(as_root(["chmod", "644", os.path.join(work, name)]), check=True)
        subprocess.run(as_root(["mke2fs", "-q", "-t", "ext4", "-L", "root", "-d", root,
                                os.path.join(work, "disk.raw"), SIZE]), check=True, env={**os.environ, "PATH": PATH})
        subprocess.run(as_root(["rm", "-rf", root]), check=True)
        shutil.rmtree(overlay)
        os.rename(work, folder)
    except BaseException:
        subprocess.run(as_root(["rm", "-rf", "--one-file-system", work]))
        raise


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def image(cache=None):
    """The folder of the image for this recipe (disk.raw, vmlinuz, initrd.img), built
    first where it is missing. The release's images of other recipes are removed."""
    cache = cache or os.environ.get("VORNEL_VM_CACHE") or cache_of("vornel-vm")
    os.makedirs(cache, exist_ok=True)
    kind = f"{SUITE}-{KIND}-" if KIND else f"{SUITE}-"
    folder = os.path.join(cache, kind + recipe_key())
    if not os.path.isdir(folder):
        for old in os.listdir(cache):
            # This release's of this kind, or one from before images were kept per release.
            another_kind = any(old.startswith(f"{SUITE}-{k}-") for k in KINDS if k != KIND)
            if (old.startswith(kind) and not another_kind) or not any(old.startswith(s + "-") for s in SUITES.values()):
                subprocess.run(as_root(["rm", "-rf", os.path.join(cache, old)]))
        build(folder)
    return folder


if __name__ == "__main__":
    print(image(sys.argv[1] if len(sys.argv) > 1 else None))
