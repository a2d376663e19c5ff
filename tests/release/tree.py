"""A Debian release of its own, for building and testing vornel as on a machine that runs it:
a tree of that release's packages (its compilers, libraries and test tools, the ones the test
command installs), built with mmdebstrap once and cached outside the clone, keyed by its
recipe. The source is lent to it at /src, so builds made there land in the clone.

A clean tree holds only what a Debian package build starts from (build-essential and apt),
as a build daemon's does; each command in it starts from it afresh, through an overlay that
is thrown away after, so that what one run installs never reaches the next.

Usage: python3 tree.py [--clean] RELEASE             builds the tree where it is missing
       python3 tree.py [--clean] RELEASE COMMAND...   runs the command (by sh) at /src in the tree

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

from debian import SUITES, UNSTABLE, as_root, cache as cache_of, mmdebstrap_as_root, sources  # noqa: E402

ROOT = os.geteuid() == 0
# What the tree needs besides the test command's own packages: ps for the tests.
EXTRA = ["procps", "ca-certificates"]


def packages(clean):
    if clean:
        return []
    listed = subprocess.run([os.path.join(SOURCE, "scripts", "test"), "--packages"], check=True,
                            capture_output=True, text=True).stdout.split()
    return sorted(set(listed + EXTRA))


def recipe(suite, clean):
    return {"suite": suite, "packages": packages(clean), "variant": "buildd" if clean else "apt", "recommends": False}


def recipe_key(suite, clean=False):
    return hashlib.sha256(json.dumps(recipe(suite, clean), sort_keys=True).encode()).hexdigest()[:16]


def build(suite, folder, clean):
    work = tempfile.mkdtemp(prefix=f"vornel-{suite}-", dir=os.path.dirname(folder))
    try:
        root = os.path.join(work, "root")
        made = recipe(suite, clean)
        common = [f"--variant={made['variant']}", "--aptopt=Apt::Install-Recommends \"false\"",
                  "--customize-hook=rm -rf \"$1\"/var/cache/apt/archives/*.deb"]
        if made["packages"]:
            common.append("--include=" + ",".join(made["packages"]))
        if suite == UNSTABLE:
            # Unstable's Release file is valid for a week: a mirror that keeps a snapshot of
            # it serves it expired. Kept in the tree, for its own apt-get update.
            common.append('--aptopt=Acquire::Check-Valid-Until "false"')
        env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
        if ROOT:
            mmdebstrap_as_root([*common, suite, root, *sources(suite)], env)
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
        subprocess.run(as_root(["rm", "-rf", "--one-file-system", work]))
        raise


def tree(release, clean=False, cache=None):
    """The root of the release's tree (or clean tree) for this recipe, built first where it
    is missing. Trees of the same kind and release of other recipes are removed."""
    suite = SUITES[release]
    cache = cache or os.environ.get("VORNEL_TREE_CACHE") or cache_of("vornel-tree")
    os.makedirs(cache, exist_ok=True)
    kind = f"{suite}-clean-" if clean else f"{suite}-"
    folder = os.path.join(cache, kind + recipe_key(suite, clean))
    if not os.path.isdir(folder):
        for old in os.listdir(cache):
            if old.startswith(kind) and (clean or not old.startswith(f"{suite}-clean-")):
                subprocess.run(as_root(["rm", "-rf", os.path.join(cache, old)]))
        build(suite, folder, clean)
    return os.path.join(folder, "root")


# Mounts the tree over itself (a clean one: an overlay over it, whose changes go to a folder
# of this run; in a user namespace a copy of it there, since an overlay mounted there cannot
# rename a directory the tree holds, as dpkg does), /proc of its own pid namespace, the machine's /sys and /dev, an empty /tmp
# and the source, then makes the tree the root of its mount namespace (a chroot would not
# do: the tests make user namespaces, which the kernel refuses in one), and runs the command
# there as a login of the release would.
ENTER = r"""
set -e
root=$1 source=$2 command=$3 changes=$4 copy=$5
PATH=/usr/sbin:/usr/bin:/sbin:/bin  # pivot_root is in /usr/sbin, which a user's PATH leaves out
if [ -n "$changes" ] && [ -n "$copy" ]; then
    cp -a --reflink=auto "$root" "$changes/root"
    root=$changes/root
    mount --bind "$root" "$root"
elif [ -n "$changes" ]; then
    mkdir "$changes/upper" "$changes/work" "$changes/root"
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$changes/upper,workdir=$changes/work" "$changes/root"
    root=$changes/root
else
    mount --bind "$root" "$root"
fi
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


def run(release, command, clean=False):
    root = tree(release, clean)
    changes = tempfile.mkdtemp(prefix="vornel-changes-", dir=os.path.dirname(os.path.dirname(root))) if clean else ""
    try:
        return subprocess.run(as_root(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation",
                                       "private", "--", "sh", "-c", ENTER, "sh", root, SOURCE, command,
                                       changes, "" if ROOT else "copy"])).returncode
    finally:
        if changes:
            subprocess.run(as_root(["rm", "-rf", changes]))


if __name__ == "__main__":
    args = sys.argv[1:]
    clean = args[:1] == ["--clean"]
    args = args[clean:]
    if not args or args[0] not in SUITES:
        sys.exit(__doc__)
    if len(args) == 1:
        print(tree(args[0], clean))
    else:
        sys.exit(run(args[0], " ".join(args[1:]), clean))
