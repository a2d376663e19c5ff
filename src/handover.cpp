#include "handover.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "procfs.h"
#include "readers.h"

namespace {

using Clock = std::chrono::steady_clock;

// A copy being replaced has this long to end, a loaded machine included; past it the new
// copy goes on without the lock.
constexpr std::chrono::seconds replaceWait{10};

void nap(long milliseconds)
{
    timespec pause{0, milliseconds * 1000000};
    (void)nanosleep(&pause, nullptr);  // waking early only means looking again sooner
}

bool ownsPlainFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

bool stillAtPath(int fd)
{
    struct stat opened, there;
    return fstat(fd, &opened) == 0 && lstat(lockFilePath, &there) == 0 && opened.st_dev == there.st_dev &&
           opened.st_ino == there.st_ino;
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

// Opened in place, never re-created, so that all starting copies lock the same file; never
// through a link, never waiting on a FIFO. -1 where there is no lock of ours to take:
// another user's file, a directory, a /tmp that cannot be written.
int openLock()
{
    for (;;) {
        clearOwnOddity();
        int fd = open(lockFilePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        struct stat st;
        bool known = fstat(fd, &st) == 0;
        if (known && st.st_nlink == 0) {
            // Another copy starting at the same moment cleared an oddity at the path and took
            // this file for it: open what is there now.
            (void)close(fd);
            continue;
        }
        if (!known || !ownsPlainFile(st)) {
            (void)close(fd);
            return -1;
        }
        // An older version left it readable to all: from now on only we can open it.
        if ((st.st_mode & 077) != 0)
            (void)fchmod(fd, 0600);
        return fd;
    }
}

// A write lock on the whole file.
struct flock wholeFile()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

void send(int pidfd, pid_t pid, int sig)
{
    if (pidfd >= 0)
        (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    else
        (void)kill(pid, sig);
}

// Ends a copy of ours by the first of SIGHUP, SIGTERM and SIGINT that it does not ignore.
// One that ignores all three is killed, and its notices with it: stopped first, it reaps
// none of them, so their group ids stay theirs while they are ended.
void end(int pidfd, pid_t pid)
{
    int sig = endingSignal(ignoredSignals(readText(proc(pid, "status"))).value_or(0));
    if (sig == SIGKILL) {
        send(pidfd, pid, SIGSTOP);
        for (int tries = 0; tries < 100 && !stopped(pid); ++tries)
            nap(10);
        for (pid_t child : childrenOf(pid))
            if (getpgid(child) == child)
                (void)kill(-child, SIGKILL);
    }
    send(pidfd, pid, sig);
    if (sig != SIGKILL)
        send(pidfd, pid, SIGCONT);  // stopped (Ctrl-Z), it would hold the signal until continued
}

// What another process is to a starting copy. Copies are ordered by when they started, ties
// broken by id: every copy sees the same order, so two that start at once never end each
// other, and the newest always goes on.
enum class Kin { Stranger, Earlier, Newer };

// Ends pid if it is an earlier copy, and says what it is. One read of its stat tells nearly
// every process from a copy. A candidate is pinned with a pidfd before it is looked at
// further, so that an id reused since can never receive a signal. The holder of our lock,
// named as a copy, is taken for one even where its file does not answer in time (a copy run
// from a file system that has stalled since): the lock says which copy runs.
Kin endIfEarlier(pid_t pid, bool holdsTheLock = false)
{
    static const std::optional<ProcStat> own =
        ownProc() ? procStat(readText("/proc/self/stat")) : std::nullopt;  // else ids would mislead
    static const pid_t self = getpid();
    char text[statSize];
    const std::string_view seen = readStat(pid, text);
    std::optional<ProcStat> glance = procStat(seen);
    // A copy has run vornel: a process forked from one that has not yet run anything (a
    // notice between its fork and its exec, a sanitizer's helper), perhaps left behind by an
    // ending copy, is none. One on its way out is no rival either.
    if (!own || !glance || glance->forkedOnly || glance->exiting || !mayBeCopy(procName(seen)))
        return Kin::Stranger;
    long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0 && errno == ESRCH)
        return Kin::Stranger;  // gone
    // Without pidfds (a kernel before 5.3, or a filter that refuses them) the signal could
    // only miss if the copy ended and its id came round again, past every other id up to
    // pid_max, in the microseconds since the look; and it reaches only our own processes.
    Kin kin = Kin::Stranger;
    char again[statSize];
    std::optional<ProcStat> pinned = procStat(readStat(pid, again));
    if (pinned && pinned->started == glance->started) {  // the same process as at the glance
        const Copy copy = isOurCopy(pid, procName(seen));
        if (copy == Copy::Yes || (copy == Copy::Unknown && holdsTheLock))
            kin = std::make_pair(glance->started, pid) < std::make_pair(own->started, self) ? Kin::Earlier : Kin::Newer;
    }
    if (kin == Kin::Earlier)
        end(static_cast<int>(pidfd), pid);
    if (pidfd >= 0)
        (void)close(static_cast<int>(pidfd));
    return kin;
}

// Gone, or in the middle of its exit.
bool onItsWayOut(pid_t pid)
{
    std::optional<ProcStat> stat = procStat(readText(proc(pid, "stat")));
    return !stat || stat->exiting || stat->state == 'Z' || stat->state == 'X';
}

// Ends every earlier copy that /proc shows. False when a newer one runs: that one takes the
// place, as it would have taken ours.
bool endEarlierCopies()
{
    bool newest = true;
    const pid_t self = getpid();
    for (pid_t pid : processes())
        if (pid != self && endIfEarlier(pid) == Kin::Newer)
            newest = false;
    return newest;
}

}  // namespace

bool createLockFile(int fd)
{
    // Only a plain file of our own with no other name: never someone else's file hard-linked
    // into place, never a FIFO or a device.
    struct stat st;
    if (fstat(fd, &st) != 0 || !ownsPlainFile(st))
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

void handover()
{
    const Clock::time_point giveUp = Clock::now() + replaceWait;
    pid_t told = 0;  // the holder told to end, whose end we wait for
    int fd;
    while ((fd = openLock()) >= 0) {
        struct flock lock = wholeFile();
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            if (stillAtPath(fd))
                break;  // ours for as long as we run: the descriptor stays open
        } else if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid != told) {
            // A copy that holds the lock is the running one, whatever its path. A holder that
            // shows no id (it is ending, or runs in a pid namespace we cannot see), one that
            // has ended since it was named, and one in the middle of its exit (whose executable
            // /proc no longer shows while its memory is freed) are waited for. Another
            // program's hold, or another user's, leaves us no lock to take.
            Kin holder = lock.l_pid > 0 ? endIfEarlier(lock.l_pid, true) : Kin::Stranger;
            if (holder == Kin::Earlier) {
                told = lock.l_pid;
            } else if (holder == Kin::Newer) {
                std::exit(0);
            } else if (lock.l_pid > 0 && !onItsWayOut(lock.l_pid)) {
                (void)close(fd);
                fd = -1;
                break;
            }
        }
        (void)close(fd);  // also lets go of a lock taken on a file no longer at the path
        if (Clock::now() >= giveUp) {
            fd = -1;
            break;
        }
        nap(10);
    }
    // The lock cannot show a copy whose lock file was deleted under it, nor any copy where
    // there is no lock to take: /proc does.
    if (!endEarlierCopies())
        std::exit(0);
    if (fd >= 0)
        (void)createLockFile(fd);  // without an id in the file we still monitor
}

int endingSignal(uint64_t ignored)
{
    for (int sig : {SIGHUP, SIGTERM, SIGINT})
        if ((ignored & (uint64_t{1} << (sig - 1))) == 0)
            return sig;
    return SIGKILL;
}
