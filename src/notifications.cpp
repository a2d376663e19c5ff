#include "notifications.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iterator>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// The process groups of the notices now running: at most one of the monitor's and one of
// the alarm's. Starting, reaping and ending them all take this lock, so that a group is
// never killed after its leader is reaped (its id could be anyone's by then), and none
// starts once vornel is ending.
std::mutex noticesLock;
bool ending = false;
pid_t running[2] = {};

pid_t start(const std::string& command)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    // A group of its own, so that a stuck notice can be ended whole; and an empty signal
    // mask, since ours holds back the signals that end vornel. Dispositions are left as
    // they are: one ignored since vornel started (nohup) stays ignored in the notice too.
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};

    std::lock_guard<std::mutex> lock(noticesLock);
    pid_t* slot = std::find(std::begin(running), std::end(running), 0);
    pid_t pid = -1;
    if (!ending && slot != std::end(running) &&
        posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) == 0)
        *slot = pid;
    else
        pid = -1;  // a lost notice: nothing to report it to
    (void)posix_spawnattr_destroy(&attr);
    return pid;
}

void forget(pid_t pid)
{
    std::replace(std::begin(running), std::end(running), pid, 0);
}

// Reaps pid if it has ended; false while it runs.
bool reaped(pid_t pid)
{
    std::lock_guard<std::mutex> lock(noticesLock);
    int status;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0)
        return false;
    forget(pid);  // ours and ended, or not ours to wait for: either way it is done
    return true;
}

void killGroup(pid_t pid)
{
    std::lock_guard<std::mutex> lock(noticesLock);
    (void)kill(-pid, SIGKILL);  // pid is unreaped, so its group id cannot be anyone else's
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget(pid);
}

}  // namespace

void sleepFor(std::chrono::nanoseconds duration)
{
    timespec pause = asTimespec(duration);
    (void)nanosleep(&pause, nullptr);  // waking early only means looking again sooner
}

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

bool runCommand(const std::string& command, const Waiting& waiting, std::chrono::milliseconds limit)
{
    pid_t pid = start(command);
    if (pid < 0)
        return false;

    // Notices are rare and short: look often at first, then back off to 50 ms.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    Clock::time_point nextTick = Clock::now() + waiting.tickEvery;
    std::chrono::nanoseconds nap = std::chrono::milliseconds(1);
    while (!reaped(pid)) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            killGroup(pid);
            return false;
        }
        if (waiting.tick && now >= nextTick) {
            waiting.tick();
            nextTick += waiting.tickEvery;
            continue;
        }
        Clock::time_point wake = std::min(now + nap, deadline);
        if (waiting.tick)
            wake = std::min(wake, nextTick);
        waiting.nap(wake - now);
        nap = std::min<std::chrono::nanoseconds>(nap * 2, std::chrono::milliseconds(50));
    }
    return true;
}

void endAllNotices()
{
    noticesLock.lock();  // and never unlocked: vornel is ending
    ending = true;
    for (pid_t pid : running)
        if (pid > 0)
            (void)kill(-pid, SIGKILL);
}

void send_notifs_charge(const int32_t& level, int32_t mode, const Waiting& waiting)
{
    (void)runCommand(commandLine(mode == 1 ? chargingText : dischargingText, level), waiting);
}

void send_notifs_warn(const int32_t& level, const Waiting& waiting)
{
    (void)runCommand(commandLine(warningText, level), waiting);
}

void send_notifs_full(const Waiting& waiting)
{
    (void)runCommand(std::string(fullCommand), waiting);
}
