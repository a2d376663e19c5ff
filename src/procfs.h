// What /proc says of other processes: whether one is a copy of vornel, what it ignores,
// when it started, which processes it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

std::string proc(pid_t pid, const char* entry);
// Whether /proc is that of our own pid namespace: one of another would name other
// processes by our ids.
bool ownProc();

// Run by our own user.
bool isOurs(pid_t pid);
// Every copy names its process this, whatever its file is called, so that another copy
// knows it without touching that file.
inline constexpr char processName[] = "vornel";
void nameThisProcess();

// The text of /proc/<pid>/stat, in one read (open, read, close) into buf; empty when it
// cannot be read. Enough to tell nearly every process from a copy.
inline constexpr std::size_t statSize = 2048;
std::string_view readStat(pid_t pid, char (&buf)[statSize]);
// The name in the text of /proc/<pid>/stat.
std::string_view procName(std::string_view statText);
// Whether a process of this name may be a copy: every copy names itself vornel, and an older
// version at our own path has the name of our file.
bool mayBeCopy(std::string_view name);

// How long a copy's file may take to answer: past this, a stalled file system (a stopped
// FUSE server, a dead sshfs) holds the look, not the start.
inline constexpr std::chrono::milliseconds lookInTime{250};

enum class Copy { No, Yes, Unknown };
// A copy of vornel: run by our own user, from a vornel executable at any path, in the same
// mount namespace, so that it sees the same /tmp and battery (a copy in a mount namespace of
// its own, such as try-it's, is another world's). Never another program, whatever it holds.
// /proc tells the name, the path and the rest without asking the file's own file system.
// Only a process named as a copy (`name`, from its stat) whose path is not our own has its
// file looked at, in a child of ours given lookInTime; Unknown when that file did not answer
// in time, and the child is ended.
Copy isOurCopy(pid_t pid, std::string_view name);

// Whether the file is a vornel executable: one that carries vornel's mark, an ELF note.
bool isVornelExecutable(const std::string& path);
// Whether /proc/<pid>/exe names the same program as /proc/self/exe: the very file, or the
// file an upgrade has since replaced at the same path.
bool sameProgram(const std::string& otherExeLink, const std::string& ownExeLink);

// The SigIgn mask in the text of /proc/<pid>/status.
std::optional<uint64_t> ignoredSignals(std::string_view procStatus);

// What /proc/<pid>/stat tells of a process: its state, its parent, when it started (clock
// ticks since boot), whether it is in the middle of its exit, and whether it was forked and
// has run no program of its own since.
struct ProcStat {
    char state;
    pid_t parent;
    uint64_t started;
    bool exiting;
    bool forkedOnly;
};
std::optional<ProcStat> procStat(std::string_view text);

// The ids of every process /proc shows.
std::vector<pid_t> processes();
// The children of every thread of pid.
std::vector<pid_t> childrenOf(pid_t pid);
// Whether every thread of pid is stopped (or pid is gone).
bool stopped(pid_t pid);
