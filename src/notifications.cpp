#include "notifications.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ending.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The rest runs in vornel's forked children, with every signal held back: only calls that
// are safe between a threaded process's fork and exec.

[[noreturn]] void becomeShell(char* const argv[])
{
    // The shell starts with the default for every signal vornel handles (the program it runs
    // resets them, and until then vornel's handler does what the default would in a child),
    // and keeps a signal ignored since vornel started (nohup). No signal is held back,
    // whatever held signals back in vornel's parent.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/bin/sh", argv, environ);
    _exit(127);
}

// The notice's keeper: the leader of its process group, which runs the shell and ends with
// it. The kernel tells it when vornel ends, however vornel ends (SIGKILL and the OOM killer
// included), and it then ends the whole group: the shell, and notify-send, which a shell
// such as dash starts as a child of its own.
[[noreturn]] void keepNotice(char* const argv[], pid_t vornel)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (getppid() != vornel)
        _exit(127);  // vornel ended before it could be told
    (void)setpgid(0, 0);
    (void)prctl(PR_SET_NAME, "vornel-notice");  // not a copy of vornel, for ps and pgrep
    const pid_t shell = fork();
    if (shell == 0)
        becomeShell(argv);
    if (shell < 0)
        _exit(127);
    sigset_t wake;
    sigemptyset(&wake);
    for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGTERM})
        sigaddset(&wake, sig);
    for (;;) {
        const int sig = sigwaitinfo(&wake, nullptr);
        int status = 0;
        if (sig == SIGCHLD && waitpid(shell, &status, WNOHANG) == shell)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (sig != SIGCHLD && sig > 0)
            (void)kill(0, SIGKILL);  // the group, the keeper with it
    }
}

// The notice's keeper, the leader of the notice's process group, so that the notice can be
// ended whole; -1 when it could not be started, or vornel is ending.
pid_t start(const std::string& command)
{
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    if (noticeStarting()) {
        // No signal reaches a child before it is ready for one.
        sigset_t all, before;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_SETMASK, &all, &before);
        const pid_t vornel = getpid();
        pid = fork();
        if (pid == 0)
            keepNotice(argv, vornel);
        if (pid > 0)
            (void)setpgid(pid, pid);  // as the child does: whichever runs first, the group is there
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
        noticeStarted(pid > 0 ? pid : 0);  // none started: a lost notice, nothing to report it to
    }
    return pid;
}

// Whether the keeper has ended (with its shell), leaving it unreaped, so that its group id
// stays its own.
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Sleeps until the keeper ends or `until` comes, whichever is first; it may wake early.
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
    : keeper_(start(command)), deadline_(Clock::now() + limit)
{
    if (keeper_ > 0)
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, keeper_, 0));
}

RunningCommand::RunningCommand(RunningCommand&& other) noexcept
    : keeper_(other.keeper_), pidfd_(other.pidfd_), deadline_(other.deadline_), ended_(other.ended_)
{
    other.keeper_ = -1;
    other.pidfd_ = -1;
}

RunningCommand::~RunningCommand()
{
    (void)finish();
}

bool RunningCommand::waitUntil(Clock::time_point until, const Tick& tick)
{
    if (keeper_ < 0)
        return true;
    until = std::min(until, deadline_);
    Clock::time_point nextTick = Clock::now() + tick.every;
    while (!(ended_ = ended_ || hasEnded(keeper_)) && Clock::now() < until) {
        if (tick.call && Clock::now() >= nextTick) {
            tick.call();
            nextTick += tick.every;
            if (const Clock::time_point now = Clock::now(); nextTick <= now)
                nextTick = now + tick.every;
            continue;
        }
        awaitEnd(pidfd_, tick.call ? std::min(until, nextTick) : until);
    }
    return ended_;
}

bool RunningCommand::finish()
{
    if (keeper_ < 0)
        return false;
    const bool ended = waitUntil(deadline_);
    // Whatever is left of the group (the shell when it hung, a child it left in the
    // background) goes too. The keeper is reaped only after that, so the group id cannot be
    // anyone else's yet.
    (void)kill(-keeper_, SIGKILL);
    noticeEnded(keeper_);
    while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd_ >= 0)
        (void)close(pidfd_);
    keeper_ = pidfd_ = -1;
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
