"""A Debian release of its own, for building and testing vornel as on a machine that runs it:
a tree of that release's packages (its compilers, libraries and test tools, the ones the test
command installs), built with mmdebstrap once and cached outside the clone, keyed by its
recipe. The source is lent to it at /src, so builds made there land in the clone.

Usage: python3 tree.py RELEASE               builds the tree where it is missing
       python3 tree.py RELEASE COMMAND...     runs the command (by sh) at /src in the tree

As root the tree is the root of namespaces of its own. Otherwise it is built and
entered in a user namespace that maps the user's subordinate ids (uidmap), with the user as
its root, so that the tests inside see other users as they would as root."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

from debian import SUITES, as_root, cache as cache_of, sources  # noqa: E402

ROOT = os.geteuid() == 0
# What the tree needs besides the test command's own packages: ps for the tests.
EXTRA = ["procps", "ca-certificates"]


def packages():
    listed = subprocess.run([os.path.join(SOURCE, "scripts", "test"), "--packages"], check=True,
                            capture_output=True, text=True).stdout.split()
    return sorted(set(listed + EXTRA))


def recipe_key(suite):
    recipe = {"suite": suite, "packages": packages(), "variant": "apt", "recommends": False}
    return hashlib.sha256(json.dumps(recipe, sort_keys=True).encode()).hexdigest()[:16]


def build(suite, folder):
    work = tempfile.mkdtemp(prefix=f"vornel-{suite}-", dir=os.path.dirname(folder))
    try:
        root = os.path.join(work, "root")
        include = "--include=" + ",".join(packages())
        common = ["--variant=apt", include, "--aptopt=Apt::Install-Recommends \"false\"",
                  "--customize-hook=rm -rf \"$1\"/var/cache/apt/archives/*.deb"]
        env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
        if ROOT:
            subprocess.run(["mmdebstrap", "--mode=root", *common, suite, root, *sources(suite)], check=True, env=env)
        else:
            # Unpacked by the user as the namespace's root: every file is the user's, and
            # entering the tree the same way makes them root's again.
            tar = os.path.join(work, "tree.tar")
            subprocess.run(["mmdebstrap", "--mode=unshare", "--skip=output/dev", *common, suite, tar,
                            *sources(suite)], check=True, env=env)
            os.mkdir(root)
            subprocess.run(as_root(["tar", "-xf", tar, "-C", root, "--no-same-owner", "--exclude=./dev/*"]),
                           check=True)
            os.remove(tar)
        os.rename(work, folder)
    except BaseException:
        subprocess.run(as_root(["rm", "-rf", work]))
        raise


def tree(release, cache=None):
    """The root of the release's tree for this recipe, built first where it is missing.
    Trees of the release's other recipes are removed."""
    suite = SUITES[release]
    cache = cache or os.environ.get("VORNEL_TREE_CACHE") or cache_of("vornel-tree")
    os.makedirs(cache, exist_ok=True)
    folder = os.path.join(cache, f"{suite}-{recipe_key(suite)}")
    if not os.path.isdir(folder):
        for old in os.listdir(cache):
            if old.startswith(suite + "-"):
                subprocess.run(as_root(["rm", "-rf", os.path.join(cache, old)]))
        build(suite, folder)
    return os.path.join(folder, "root")


# Mounts the tree over itself, /proc of its own pid namespace, the machine's /sys and /dev,
# an empty /tmp and the source, then makes the tree the root of its mount namespace (a
# chroot would not do: the tests make user namespaces, which the kernel refuses in one), and
# runs the command there as a login of the release would.
ENTER = r"""
set -e
root=$1 source=$2 command=$3
PATH=/usr/sbin:/usr/bin:/sbin:/bin  # pivot_root is in /usr/sbin, which a user's PATH leaves out
mount --bind "$root" "$root"
mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/src" "$root/.machine"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind "$source" "$root/src"
cd "$root"
pivot_root . .machine
umount -l /.machine
exec env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin sh -c 'cd /src && exec sh -c "$1"' sh "$command"
"""


def run(release, command):
    root = tree(release)
    return subprocess.run(as_root(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation",
                                   "private", "--", "sh", "-c", ENTER, "sh", root, SOURCE, command])).returncode


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in SUITES:
        sys.exit(__doc__)
    if len(sys.argv) == 2:
        print(tree(sys.argv[1]))
    else:
        sys.exit(run(sys.argv[1], " ".join(sys.argv[2:])))
