#include "lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Only our own user can open the lock, so only our own copies can hold its turn: a copy
// waits this long for them, long enough for a loaded machine, and then goes on.
constexpr std::chrono::seconds turnWait{10};

bool ownsPlainFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

bool sameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stillAtPath(const struct stat& opened)
{
    struct stat st;
    return lstat(lockFilePath, &st) == 0 && sameInode(st, opened);
}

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

std::string readLink(const std::string& path)
{
    char buf[4096 + 16];  // a full path plus the kernel's " (deleted)"
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> found;
    for (std::size_t at = 0;;) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return found;
        std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        found.push_back(line.substr(at, end - at));
        at = end;
    }
}

// A whole word in this base, and nothing else.
template <class Number>
std::optional<Number> number(std::string_view word, int base)
{
    Number value{};
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (error != std::errc() || end != word.data() + word.size() || word.empty())
        return std::nullopt;
    return value;
}

std::string proc(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// What makes another process a copy of ours, read once from our own.
struct Own {
    std::string mountNamespace = readLink("/proc/self/ns/mnt");
    std::string exeLink = readLink("/proc/self/exe");
    struct stat exe {};
    bool exeKnown = stat("/proc/self/exe", &exe) == 0;
};

const Own& own()
{
    static const Own self;
    return self;
}

// A copy of this program, run by this user, that sees the same /tmp and battery as we do
// (a copy in a mount namespace of its own, such as try-it's, is one of another world).
bool isOurCopy(pid_t pid)
{
    struct stat st;
    if (stat(proc(pid, "").c_str(), &st) != 0 || st.st_uid != geteuid() ||
        readLink(proc(pid, "ns/mnt")) != own().mountNamespace)
        return false;
    std::string exe = proc(pid, "exe");
    return (own().exeKnown && stat(exe.c_str(), &st) == 0 && sameInode(st, own().exe)) ||
           sameProgram(readLink(exe), own().exeLink);
}

// Whether another of our copies is the one holding the turn on this file. Anyone else's
// hold (a lock taken while an older version left the file open to all) is not waited for.
bool heldByOurCopy(const struct stat& st)
{
    std::optional<pid_t> holder = flockHolder(readText("/proc/locks", 1 << 20), major(st.st_dev),
                                              minor(st.st_dev), st.st_ino);
    return !holder || isOurCopy(*holder);  // none shown: it has just been let go
}

enum class Turn { Taken, Moved, NotTaken };

using Clock = std::chrono::steady_clock;

// Waits until no other starting copy is between reading the file and writing its own id.
Turn takeTurn(int fd, const struct stat& st, Clock::time_point giveUp)
{
    for (int tries = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= giveUp)
            return Turn::NotTaken;
        if (!stillAtPath(st))
            return Turn::Moved;
        if (tries % 20 == 19 && !heldByOurCopy(st))
            return Turn::NotTaken;
        timespec pause{0, 5000000};
        (void)nanosleep(&pause, nullptr);  // waking early only means trying again sooner
    }
    return stillAtPath(st) ? Turn::Taken : Turn::Moved;
}

struct Lock {
    int fd = -1;              // the lock file, when it is ours to write
    bool serialised = false;  // with the turn taken, so that its content can be trusted
};

// Opened in place, never re-created, so that all starting copies lock the same file;
// never through a link, never waiting on a FIFO. Another user's file, a directory, or a
// /tmp that cannot be written leave us with no lock at all.
Lock takeLock()
{
    const Clock::time_point giveUp = Clock::now() + turnWait;
    for (;;) {
        clearOwnOddity();
        int fd = open(lockFilePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return {};
        struct stat st;
        if (fstat(fd, &st) != 0 || !ownsPlainFile(st)) {
            (void)close(fd);
            return {};
        }
        // An older version left it readable to all: from now on only we can open it.
        if ((st.st_mode & 077) != 0)
            (void)fchmod(fd, 0600);
        switch (takeTurn(fd, st, giveUp)) {
        case Turn::Taken: return {fd, true};
        case Turn::NotTaken: return {fd, false};
        case Turn::Moved: break;  // the lock is whatever is at the path now: open that
        }
        (void)close(fd);
    }
}

// Sends pid the signal `choose` picks for it (0: none), and says whether it was sent.
// Where it can, it pins the process with a pidfd before looking at it, so an id reused
// after the look can never receive the signal.
template <class Choose>
bool signalIf(pid_t pid, Choose choose)
{
    long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0 && errno == ESRCH)
        return false;  // no such process
    int sig = choose(pid);
    if (pidfd >= 0) {
        long sent = sig != 0 ? syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), sig, nullptr, 0) : -1;
        int error = errno;
        (void)close(static_cast<int>(pidfd));
        if (sig == 0 || sent == 0 || error == ESRCH)
            return sent == 0;
    }
    // No pidfd here: a kernel before 5.3, or a filter that refuses it. kill() could only
    // miss if the checked copy ended and its id came round again, past every other id up to
    // pid_max, in the microseconds since the check; and it reaches only our own processes.
    return sig != 0 && kill(pid, sig) == 0;
}

int endingSignalFor(pid_t pid)
{
    return endingSignal(ignoredSignals(readText(proc(pid, "status"))).value_or(0));
}

// Ends the copy named in the lock file; false when it names no running copy of ours.
bool endNamedCopy(pid_t pid)
{
    return signalIf(pid, [](pid_t p) { return isOurCopy(p) ? endingSignalFor(p) : 0; });
}

// Ends every copy of ours that /proc shows and that started before this one. False when
// one started after this one: that newer copy takes the place, as it would have taken ours.
bool endEarlierCopies()
{
    const pid_t self = getpid();
    const std::optional<ProcStat> own = procStat(readText("/proc/self/stat"));
    // A /proc of another pid namespace than ours would name other processes by our ids.
    const bool ownProc = readLink("/proc/self") == std::to_string(self);
    DIR* dir = ownProc ? opendir("/proc") : nullptr;
    if (!dir || !own) {
        if (dir)
            (void)closedir(dir);
        return true;  // nothing to go by
    }
    bool newest = true;
    while (dirent* entry = readdir(dir)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        (void)signalIf(static_cast<pid_t>(pid), [&](pid_t p) {
            if (!isOurCopy(p))
                return 0;
            // A child of a copy (a notice between its fork and its exec) is no copy.
            std::optional<ProcStat> other = procStat(readText(proc(p, "stat")));
            if (!other || isOurCopy(other->parent))
                return 0;
            if (std::make_pair(other->started, p) > std::make_pair(own->started, self)) {
                newest = false;
                return 0;
            }
            return endingSignalFor(p);
        });
    }
    (void)closedir(dir);
    return newest;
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
    timespec timeout = asTimespec(duration);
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
    Lock lock = takeLock();
    // Only a file read in our turn names the copy to end for sure; with none running there,
    // or no turn to read it in, /proc shows what runs.
    bool ended = false;
    if (lock.serialised)
        if (std::optional<pid_t> pid = signalTarget(readInt(lock.fd, lockReadLimit), getpid()))
            ended = endNamedCopy(*pid);
    if (!ended && !endEarlierCopies())
        std::exit(0);
    if (lock.fd >= 0) {
        (void)createLockFile(lock.fd);  // without a lock file we still monitor
        (void)close(lock.fd);           // ends our turn
    }
}

int endingSignal(uint64_t ignored)
{
    for (int sig : {SIGHUP, SIGTERM})
        if ((ignored & (uint64_t{1} << (sig - 1))) == 0)
            return sig;
    return SIGKILL;
}

std::optional<uint64_t> ignoredSignals(std::string_view procStatus)
{
    constexpr std::string_view key = "\nSigIgn:";
    std::size_t at = procStatus.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = procStatus.substr(at + key.size());
    std::vector<std::string_view> value = words(rest.substr(0, rest.find('\n')));
    return value.empty() ? std::nullopt : number<uint64_t>(value[0], 16);
}

std::optional<ProcStat> procStat(std::string_view text)
{
    // The name in parentheses may hold anything, ")" and blanks too: count from its end.
    std::size_t at = text.rfind(')');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> fields = words(text.substr(at + 1));
    constexpr std::size_t parent = 4 - 3, started = 22 - 3;  // the third field follows the name
    if (fields.size() <= started)
        return std::nullopt;
    std::optional<pid_t> ppid = number<pid_t>(fields[parent], 10);
    std::optional<uint64_t> ticks = number<uint64_t>(fields[started], 10);
    if (!ppid || !ticks)
        return std::nullopt;
    return ProcStat{*ppid, *ticks};
}

std::optional<pid_t> flockHolder(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1f:5678 0 EOF"; waiters' lines have "->" after the number.
    while (!procLocks.empty()) {
        std::size_t end = std::min(procLocks.find('\n'), procLocks.size());
        std::vector<std::string_view> fields = words(procLocks.substr(0, end));
        procLocks.remove_prefix(std::min(end + 1, procLocks.size()));
        if (fields.size() < 6 || fields[1] != "FLOCK")
            continue;
        std::string_view file = fields[5];
        std::size_t first = file.find(':'), second = file.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        if (number<unsigned>(file.substr(0, first), 16) == major &&
            number<unsigned>(file.substr(first + 1, second - first - 1), 16) == minor &&
            number<uint64_t>(file.substr(second + 1), 10) == inode)
            return number<pid_t>(fields[4], 10);
    }
    return std::nullopt;
}
