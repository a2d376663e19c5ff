// Process lifecycle: the single-instance lock file and the handover from a running copy.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr char lockFilePath[] = "/tmp/vornel-run";

// True when the lock file can be opened for reading.
bool isRunning();
// Writes this process's id into the lock file; failures are ignored.
void createLockFile();
// Deletes the lock file; failures are ignored.
void removeLockFile();

// Ends the copy named in the lock file, if it is a running copy of this program,
// and records this process in its place.
void handover();

// The pid a lock file's content names, if it is one we may signal: positive and not our own.
std::optional<pid_t> signalTarget(std::optional<int> lockContent, pid_t self);

// Whether /proc/<pid>/exe names the same program as /proc/self/exe: the very file,
// or the file an upgrade has since replaced at the same path.
bool sameProgram(const std::string& otherExeLink, const std::string& ownExeLink);
