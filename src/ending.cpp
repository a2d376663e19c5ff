#include "ending.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// Read in a signal handler, so lock-free.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// At most three notices run at a time: the monitor's, and the alarm's with the one before
// it where that one ran past its beat.
std::atomic<pid_t> groups[3];
// Notices between noticeStarting() and noticeStarted(): their groups are not known yet.
std::atomic<int> starting{0};
// 0 while vornel runs; then the signal that ends it, or endingByExit.
std::atomic<int> endingBy{0};
constexpr int endingByExit = -1;

void endNotices()
{
    for (std::atomic<pid_t>& group : groups)
        if (pid_t leader = group.load())
            (void)kill(-leader, SIGKILL);  // its keeper is unreaped, so the id is still its group's
}

// Ends vornel by the signal's own default action, so that a shell or a service manager sees
// how it ended.
[[noreturn]] void endBy(int sig)
{
    endNotices();
    (void)signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    (void)raise(sig);
    (void)pthread_sigmask(SIG_UNBLOCK, &just, nullptr);  // in a handler the signal waits until here
    _exit(128 + sig);                                     // not reached
}

// vornel's own id: a child forked from it runs this handler only until it runs a program of
// its own, and there a signal does what it would do by default.
pid_t vornel = 0;

void onEndingSignal(int sig)
{
    if (getpid() != vornel) {
        (void)signal(sig, SIG_DFL);
        (void)raise(sig);  // held until the handler returns, then the default: the child ends
        return;
    }
    int running = 0;
    if (!endingBy.compare_exchange_strong(running, sig))
        return;  // ending already
    // Else a notice whose group is not known yet would be left running: the thread that
    // starts it ends vornel once it has recorded it (noticeStarted).
    if (starting.load() == 0)
        endBy(sig);
}

}  // namespace

void takeEndingSignals()
{
    vornel = getpid();
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigfillset(&action.sa_mask);
    auto take = [&action](int sig) {
        // One ignored when vornel started (nohup) stays ignored; one a sanitizer's runtime
        // handles already stays its own.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            (void)sigaction(sig, &action, nullptr);
    };
    // Every signal whose default action ends a process, and that a process can catch.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS})
        take(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        take(sig);
    // Whoever started us may have ignored SIGCHLD, which would have the notices' keepers reaped
    // before we could wait for them, and may have held signals back: neither holds here.
    (void)signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void exitVornel(int status)
{
    int running = 0;
    if (!endingBy.compare_exchange_strong(running, endingByExit))
        for (;;)
            pause();  // a signal is ending vornel already, by way of a notice being started
    while (starting.load() != 0)
        sched_yield();  // a notice being started is recorded within microseconds
    endNotices();
    std::exit(status);
}

bool noticeStarting()
{
    starting.fetch_add(1);
    if (endingBy.load() == 0)
        return true;
    noticeStarted(0);
    return false;
}

void noticeStarted(pid_t group)
{
    for (std::atomic<pid_t>& slot : groups) {
        pid_t free = 0;
        if (group > 0 && slot.compare_exchange_strong(free, group))
            break;
    }
    // The handler sets endingBy before it looks at starting, and we look at endingBy after
    // leaving starting: whichever comes second sees the other, so one of us ends vornel.
    if (starting.fetch_sub(1) == 1)
        if (int sig = endingBy.load(); sig > 0)
            endBy(sig);
}

void noticeEnded(pid_t group)
{
    for (std::atomic<pid_t>& slot : groups) {
        pid_t ended = group;
        if (slot.compare_exchange_strong(ended, 0))
            break;
    }
}
