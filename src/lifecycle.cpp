#include "lifecycle.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "monitor.h"

namespace {

// A pid needs a dozen bytes; a page leaves room for any blanks around it without
// letting a planted giant file stall startup.
constexpr std::size_t lockReadLimit = 4096;

// Anyone can put anything at the path: never follow a link there, and never wait on a FIFO.
int openLockForReading()
{
    return open(lockFilePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

// Sends SIGHUP to pid only if it runs this program. The process is pinned by a pidfd
// before it is checked, so an id reused after the check can never receive the signal.
void hangUpEarlierCopy(pid_t pid)
{
    long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return;  // no such process
    std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    if (sameFile(proc, "/proc/self/exe") || sameProgram(readLink(proc), readLink("/proc/self/exe")))
        (void)syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGHUP, nullptr, 0);
    (void)close(static_cast<int>(pidfd));
}

}  // namespace

bool isRunning()
{
    int fd = openLockForReading();
    if (fd < 0)
        return false;
    (void)close(fd);
    return true;
}

void createLockFile()
{
    int fd = open(lockFilePath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    // Truncate only a plain file of our own with no other name: never a FIFO or device,
    // and never someone else's file hard-linked into place.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
        ftruncate(fd, 0) == 0) {
        std::string pid = std::to_string(getpid());
        (void)!write(fd, pid.data(), pid.size());  // without a lock we still monitor
    }
    (void)close(fd);
}

void removeLockFile()
{
    (void)unlink(lockFilePath);  // may not be ours to delete; createLockFile copes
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
    int fd = openLockForReading();
    if (fd < 0) {
        createLockFile();
        return;
    }
    std::optional<int> content = readInt(fd, lockReadLimit);
    removeLockFile();
    if (std::optional<pid_t> pid = signalTarget(content, getpid()))
        hangUpEarlierCopy(*pid);
    (void)close(fd);
    createLockFile();
}
