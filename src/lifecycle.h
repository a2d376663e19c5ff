// Process lifecycle: the single-instance lock file and the handover from a running copy.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr char lockFilePath[] = "/tmp/vornel-run";

// Writes this process's id over the content of the open lock file, in place, so that the
// file every starting copy locks stays the same one. False when the file is not ours to
// write or the write failed.
bool createLockFile(int fd);
// Deletes whatever is at the lock path; failures are ignored.
void removeLockFile();

// Ends the copy named in the lock file, if it is a running copy of this program, and
// records this process in its place. Copies that start together take turns.
void handover();

// The pid a lock file's content names, if it is one we may signal: positive and not our own.
std::optional<pid_t> signalTarget(std::optional<int> lockContent, pid_t self);

// Whether /proc/<pid>/exe names the same program as /proc/self/exe: the very file,
// or the file an upgrade has since replaced at the same path.
bool sameProgram(const std::string& otherExeLink, const std::string& ownExeLink);
