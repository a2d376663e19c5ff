#include "notifications.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ending.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The shell, in a process group of its own so that the notice can be ended whole; -1 when
// it could not be started, or vornel is ending.
pid_t start(const std::string& command)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    // An empty signal mask: whatever held signals back in vornel's parent, the notice starts
    // fresh. Dispositions stay as they are: one ignored since vornel started (nohup) stays
    // ignored in the notice too.
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};

    pid_t pid = -1;
    if (noticeStarting()) {
        if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0)
            pid = -1;  // a lost notice: nothing to report it to
        noticeStarted(pid > 0 ? pid : 0);
    }
    (void)posix_spawnattr_destroy(&attr);
    return pid;
}

// Whether the shell has ended, leaving it unreaped, so that its group id stays its own.
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Sleeps until the shell ends or `until` comes, whichever is first; it may wake early.
void awaitEnd(int pidfd, Clock::time_point until)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
        return;
    if (pidfd >= 0) {
        pollfd shell{pidfd, POLLIN, 0};
        (void)poll(&shell, 1, static_cast<int>(left.count()));
        return;
    }
    // No pidfd (kernels before 5.3): look again every 10 ms.
    timespec nap{0, static_cast<long>(std::min<long long>(left.count(), 10)) * 1000000};
    (void)nanosleep(&nap, nullptr);
}

// Waits for the shell, at most `limit`, calling the tick on time meanwhile.
bool waitFor(pid_t pid, const Tick& tick, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    Clock::time_point nextTick = Clock::now() + tick.every;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended;
    while (!(ended = hasEnded(pid)) && Clock::now() < deadline) {
        if (tick.call && Clock::now() >= nextTick) {
            tick.call();
            nextTick += tick.every;
            continue;
        }
        awaitEnd(pidfd, tick.call ? std::min(deadline, nextTick) : deadline);
    }
    if (pidfd >= 0)
        (void)close(pidfd);
    return ended;
}

}  // namespace

std::string commandLine(const NoticeText& text, int32_t level)
{
    const std::string decimal = std::to_string(level);
    std::string command;
    command.reserve(text.prefix.size() + decimal.size() + text.suffix.size());
    command.append(text.prefix).append(decimal).append(text.suffix);
    return command;
}

bool runCommand(const std::string& command, const Tick& tick, std::chrono::milliseconds limit)
{
    pid_t pid = start(command);
    if (pid < 0)
        return false;
    bool ended = waitFor(pid, tick, limit);
    // Whatever is left of the group (the shell when it hung, a child it left in the
    // background) goes too. The shell is reaped only after that, so the group id cannot be
    // anyone else's yet.
    (void)kill(-pid, SIGKILL);
    noticeEnded(pid);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ended;
}

void send_notifs_charge(const int32_t& level, int32_t mode, const Tick& tick)
{
    (void)runCommand(commandLine(mode == 1 ? chargingText : dischargingText, level), tick);
}

void send_notifs_warn(const int32_t& level, const Tick& tick)
{
    (void)runCommand(commandLine(warningText, level), tick);
}

void send_notifs_full(const Tick& tick)
{
    (void)runCommand(std::string(fullCommand), tick);
}
