"""What the tests' Debian trees and booted images share: the releases, Debian's packages for
any of them from the mirror this machine's apt already uses (its configured sources are read
now and their suites renamed, so no mirror is ever written down), where the built ones are
kept, and how a user who is not root handles their files."""

import glob
import os
import re
import subprocess

# The releases tested, and unstable, where a Debian upload goes; a test machine runs one of
# the releases.
SUITES = {"12": "bookworm", "13": "trixie", "sid": "sid"}
UNSTABLE = "sid"  # no -updates or -security of its own


def cache(name):
    """The folder under the user's cache where built trees or images of the kind are kept."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, name)


def as_root(command):
    """The command as root: itself when we are, else in a user namespace of our own that
    maps the user's subordinate ids (uidmap), where a built tree's files have their owners."""
    if os.geteuid() == 0:
        return command
    return ["unshare", "--user", "--map-auto", "--map-root-user", "--", *command]


def mmdebstrap_as_root(arguments, env):
    """mmdebstrap --mode=root, in a mount namespace of its own: a build cut short leaves
    nothing mounted in its tree (its /proc, /sys, /dev/pts) for a cleanup to walk into."""
    subprocess.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--mode=root", *arguments],
                   check=True, env=env)


def _stanzas():
    """(types, uris, suites, components) of every configured source."""
    found = []
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*"))]:
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            text = f.read()
        if path.endswith(".sources"):
            for block in re.split(r"\n\s*\n", text):
                fields = {}
                for line in block.splitlines():
                    if line.startswith("#") or ":" not in line or line[:1].isspace():
                        continue
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
                if fields.get("enabled", ["yes"])[0] == "no":
                    continue
                found.append((fields.get("types", []), fields.get("uris", []), fields.get("suites", []),
                              fields.get("components", [])))
        elif path.endswith(".list"):
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(words) >= 3:
                    found.append(([words[0]], [words[1]], [words[2]], words[3:]))
    return found


def sources(suite, backports=False):
    """One-line apt sources ("deb URI SUITE COMPONENTS") for suite, with its -updates and
    -security where the machine has them for its own release (unstable has neither), and
    its -backports from the release's own archive where asked."""
    lines = []
    for types, uris, suites, components in _stanzas():
        if "deb" not in types:
            continue
        for configured in suites:
            host = next((h for h in SUITES.values() if configured == h or configured.startswith(h + "-")), None)
            if host is None:
                continue
            renamed = [suite + configured[len(host):]]
            if suite == UNSTABLE and renamed != [suite]:
                continue
            if backports and configured == host:
                renamed.append(suite + "-backports")
            for uri in uris:
                for name in renamed:
                    line = f"deb {uri} {name} {' '.join(components or ['main'])}"
                    if line not in lines:
                        lines.append(line)
    if not lines:
        raise RuntimeError("no Debian sources configured on this machine to take packages from")
    return lines


if __name__ == "__main__":
    import sys
    print("\n".join(sources(sys.argv[1] if len(sys.argv) > 1 else "trixie")))
