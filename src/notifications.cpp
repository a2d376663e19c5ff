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

}  // namespace

std::string commandLine(const NoticeText& text, int32_t level)
{
    const std::string decimal = std::to_string(level);
    std::string command;
    command.reserve(text.prefix.size() + decimal.size() + text.suffix.size());
    command.append(text.prefix).append(decimal).append(text.suffix);
    return command;
}

RunningCommand::RunningCommand(const std::string& command, std::chrono::milliseconds limit)
    : shell_(start(command)), deadline_(Clock::now() + limit)
{
    if (shell_ > 0)
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, shell_, 0));
}

RunningCommand::RunningCommand(RunningCommand&& other) noexcept
    : shell_(other.shell_), pidfd_(other.pidfd_), deadline_(other.deadline_), ended_(other.ended_)
{
    other.shell_ = -1;
    other.pidfd_ = -1;
}

RunningCommand::~RunningCommand()
{
    (void)finish();
}

bool RunningCommand::waitUntil(Clock::time_point until, const Tick& tick)
{
    if (shell_ < 0)
        return true;
    until = std::min(until, deadline_);
    Clock::time_point nextTick = Clock::now() + tick.every;
    while (!(ended_ = ended_ || hasEnded(shell_)) && Clock::now() < until) {
        if (tick.call && Clock::now() >= nextTick) {
            tick.call();
            nextTick += tick.every;
            continue;
        }
        awaitEnd(pidfd_, tick.call ? std::min(until, nextTick) : until);
    }
    return ended_;
}

bool RunningCommand::finish()
{
    if (shell_ < 0)
        return false;
    const bool ended = waitUntil(deadline_);
    // Whatever is left of the group (the shell when it hung, a child it left in the
    // background) goes too. The shell is reaped only after that, so the group id cannot be
    // anyone else's yet.
    (void)kill(-shell_, SIGKILL);
    noticeEnded(shell_);
    while (waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd_ >= 0)
        (void)close(pidfd_);
    shell_ = pidfd_ = -1;
    return ended;
}

bool runCommand(const std::string& command, const Tick& tick, std::chrono::milliseconds limit)
{
    RunningCommand running(command, limit);
    (void)running.waitUntil(Clock::time_point::max(), tick);
    return running.finish();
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
