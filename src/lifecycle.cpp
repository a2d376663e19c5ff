#include "lifecycle.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "notifications.h"
#include "readers.h"

namespace {

sigset_t endingSignals;

[[noreturn]] void endBySignal(int sig)
{
    endAllNotices();
    // Still held back in this thread: raised, it waits until let through, then takes its
    // default action, so a shell or a service manager sees vornel end by this signal.
    (void)raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    (void)pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    std::_Exit(128 + sig);  // not reached
}

// A pid needs a dozen bytes; a page leaves room for any blanks around it without
// letting a planted giant file stall startup.
constexpr std::size_t lockReadLimit = 4096;

// Anyone who can open the file can hold a lock on it, so a starting copy waits for its
// turn only this long, then goes on without one.
constexpr std::chrono::milliseconds turnWait{1000};

// Our own link, FIFO or hard-linked file at the lock path cannot serve as the lock file:
// it goes, as an old lock file would. Anything of another user's stays as it is.
void clearOwnOddity()
{
    struct stat st;
    if (lstat(lockFilePath, &st) != 0 || st.st_uid != geteuid() || S_ISDIR(st.st_mode))
        return;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        removeLockFile();
}

// Opened in place, never re-created, so that all starting copies lock the same file.
// Never through a link, never waiting on a FIFO; read-only where it is not ours to write.
int openLock()
{
    int fd = open(lockFilePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        fd = open(lockFilePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd;
}

// Waits until no other starting copy is between reading the file and writing its own id.
void takeTurn(int fd)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + turnWait;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= giveUp)
            return;
        timespec pause{0, 5000000};
        (void)nanosleep(&pause, nullptr);  // waking early only means trying again sooner
    }
}

std::string readLink(const std::string& path)
{
    char buf[4096 + 16];  // a full path plus the kernel's " (deleted)"
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool runsThisProgram(pid_t pid)
{
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return sameFile(exe, "/proc/self/exe") || sameProgram(readLink(exe), readLink("/proc/self/exe"));
}

// Sends SIGHUP to pid only if it runs this program. Where it can, it pins the process with
// a pidfd before the check, so an id reused after the check can never receive the signal.
void hangUpEarlierCopy(pid_t pid)
{
    long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0 && errno == ESRCH)
        return;  // no such process
    bool ours = runsThisProgram(pid);
    if (pidfd >= 0) {
        long sent = ours ? syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGHUP, nullptr, 0) : 0;
        int error = errno;
        (void)close(static_cast<int>(pidfd));
        if (sent == 0 || error == ESRCH)
            return;
    }
    // No pidfd here: a kernel before 5.3, or a filter that refuses it. kill() could only
    // miss if the checked copy ended and its id came round again, past every other id up to
    // pid_max, in the microseconds since the check; and it reaches only our own processes.
    if (ours)
        (void)kill(pid, SIGHUP);
}

}  // namespace

void holdEndingSignals()
{
    sigemptyset(&endingSignals);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action;
        // Ignored since start (nohup, or a background job's SIGINT): stays ignored.
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            sigaddset(&endingSignals, sig);
    }
    (void)pthread_sigmask(SIG_BLOCK, &endingSignals, nullptr);
}

void pauseTakingSignals(std::chrono::nanoseconds duration)
{
    auto s = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec timeout{static_cast<time_t>(s.count()), static_cast<long>((duration - s).count())};
    int sig = sigtimedwait(&endingSignals, nullptr, &timeout);
    if (sig > 0)
        endBySignal(sig);
    // Otherwise the time is up, or the wait was cut short: either way the pause is over.
}

void exitVornel(int status)
{
    endAllNotices();
    std::exit(status);
}

bool createLockFile(int fd)
{
    // Only a plain file of our own with no other name: never someone else's file hard-linked
    // into place, never a FIFO or a device.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
        return false;
    std::string pid = std::to_string(getpid());
    // Over the old bytes, then cut to length: that takes no new space, so a full /tmp
    // cannot leave the lock empty.
    return pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
           ftruncate(fd, static_cast<off_t>(pid.size())) == 0;
}

void removeLockFile()
{
    (void)unlink(lockFilePath);  // may not be ours to delete; the handover copes
}

std::optional<pid_t> signalTarget(std::optional<int> lockContent, pid_t self)
{
    // 0 and -1 would make kill() signal whole groups: only a single, other process qualifies.
    if (!lockContent || *lockContent <= 0 || *lockContent == self)
        return std::nullopt;
    return *lockContent;
}

bool sameProgram(const std::string& otherExeLink, const std::string& ownExeLink)
{
    if (otherExeLink.empty() || ownExeLink.empty())
        return false;
    // After an upgrade the running copy's file is gone and the new one sits at its path.
    return otherExeLink == ownExeLink || otherExeLink == ownExeLink + " (deleted)";
}

void handover()
{
    clearOwnOddity();
    int fd = openLock();
    if (fd < 0)
        return;  // unreadable, or a link of another user's: as if absent, and nowhere to write
    takeTurn(fd);
    if (std::optional<pid_t> pid = signalTarget(readInt(fd, lockReadLimit), getpid()))
        hangUpEarlierCopy(*pid);
    (void)createLockFile(fd);  // without a lock file we still monitor
    (void)close(fd);           // ends our turn
}
