// The single-instance lock file and the handover from a running copy.
#pragma once

#include <cstdint>

// The running copy keeps a write lock on this file for its whole life, and its id in it.
inline constexpr char lockFilePath[] = "/tmp/vornel-run";

// Writes this process's id over the content of the open lock file, in place, so that the
// file every starting copy locks stays the same one. False when the file is not ours to
// write or the write failed.
bool createLockFile(int fd);
// Deletes whatever is at the lock path; failures are ignored.
void removeLockFile();

// Ends the running copy of this user and takes its place: the copy that holds the lock,
// whatever its path, and then every other earlier copy that /proc shows (one whose lock
// file a /tmp cleaner deleted, or any where there is no lock of ours to take). A copy that
// finds a newer one leaves it the place and exits with status 0, so that of copies started
// at once exactly one goes on. Then this process holds the lock until it ends.
void handover();

// The signal that ends a copy ignoring these signals (the SigIgn mask of /proc/<pid>/status):
// the first of SIGHUP, SIGTERM and SIGINT that it does not ignore, else SIGKILL.
int endingSignal(uint64_t ignored);
