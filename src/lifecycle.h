// Process lifecycle: how vornel ends, the single-instance lock file and the handover from
// a running copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Ends the earlier copies of this program run by this user, as the lock file names them
// or, where it names none that runs, as /proc shows them; then records this process in the
// lock file. Copies that start together take turns. A copy that finds a newer one already
// running leaves it the place and exits with status 0.
void handover();

// The pid a lock file's content names, if it is one we may signal: positive and not our own.
std::optional<pid_t> signalTarget(std::optional<int> lockContent, pid_t self);

// Whether /proc/<pid>/exe names the same program as /proc/self/exe: the very file,
// or the file an upgrade has since replaced at the same path.
bool sameProgram(const std::string& otherExeLink, const std::string& ownExeLink);

// The signal that ends a copy ignoring these signals (the SigIgn mask of /proc/<pid>/status):
// SIGHUP, or SIGTERM for one started under nohup, or SIGKILL for one that ignores both.
int endingSignal(uint64_t ignored);
// The SigIgn mask in the text of /proc/<pid>/status.
std::optional<uint64_t> ignoredSignals(std::string_view procStatus);
// What /proc/<pid>/stat tells of a process: its parent, and when it started (clock ticks
// since boot).
struct ProcStat {
    pid_t parent;
    uint64_t started;
};
std::optional<ProcStat> procStat(std::string_view text);
// The process holding an flock on the file (device major, minor, inode), from the text of
// /proc/locks; none when no holder is shown.
std::optional<pid_t> flockHolder(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode);
