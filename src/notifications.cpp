#include "notifications.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Reaps pid if it has ended; false while it runs.
bool reaped(pid_t pid)
{
    int status;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;  // ours and ended, or not ours to wait for: either way it is done
}

}  // namespace

std::string commandLine(const NoticeText& text, std::string_view level)
{
    std::string command;
    command.reserve(text.prefix.size() + level.size() + text.suffix.size());
    command.append(text.prefix).append(level).append(text.suffix);
    return command;
}

std::string commandLine(const NoticeText& text, int32_t level)
{
    return commandLine(text, std::to_string(level));
}

bool runCommand(const std::string& command, std::chrono::milliseconds limit)
{
    // posix_spawn leaves every signal disposition of ours alone, unlike system(), which
    // ignores SIGINT and SIGQUIT in the whole process while its command runs.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return false;
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    (void)posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a stuck one can be ended whole
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    pid_t pid;
    int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    (void)posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return false;  // a lost notice: nothing to report it to

    // Notices are rare and short: look often at first, then back off to 50 ms.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    long nap = 1000000;  // ns
    while (!reaped(pid)) {
        if (Clock::now() >= deadline) {
            (void)kill(-pid, SIGKILL);  // pid is unreaped, so its group id cannot be anyone else's
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        timespec pause{0, nap};
        (void)nanosleep(&pause, nullptr);  // waking early only means looking again sooner
        nap = std::min(nap * 2, 50000000L);
    }
    return true;
}

void send_notifs_charge(const int32_t& level, int32_t mode)
{
    (void)runCommand(commandLine(mode == 1 ? chargingText : dischargingText, level));
}

void send_notifs_warn(const int32_t& level)
{
    (void)runCommand(commandLine(warningText, level));
}

void send_notifs_full()
{
    (void)runCommand(std::string(fullCommand));
}
