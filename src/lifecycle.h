// Process lifecycle: the single-instance lock file and the handover from a running copy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr char lockFilePath[] = "/tmp/vornel-run";

// The signals that end vornel (SIGHUP, SIGINT and SIGTERM, but for any ignored when it
// started) are held back in every thread and taken only while the monitor waits, so that
// its notices end with it. Called before any other thread starts.
void holdEndingSignals();
// Waits for `duration`; an ending signal that arrives meanwhile ends vornel the way that
// signal would have.
void pauseTakingSignals(std::chrono::nanoseconds duration);
// Ends vornel with this exit status, its notices first.
[[noreturn]] void exitVornel(int status);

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
