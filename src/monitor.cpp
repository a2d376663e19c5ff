#include "monitor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "notifications.h"

std::atomic<int32_t> BAT_EMPTY{0};

namespace {

// The classic locale's white space, as stream extraction skips it.
bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Thin system calls for the poll path: once a second thread runs, the libc wrappers spend
// more on cancellation bookkeeping than the poll spends on everything else, and nothing
// here is ever cancelled.
int openForReading(const char* path)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
}

ssize_t readSome(int fd, char* buf, std::size_t size)
{
    return syscall(SYS_read, fd, buf, size);
}

void closeFd(int fd)
{
    (void)syscall(SYS_close, fd);  // read-only: nothing to lose
}

// Feeds the file to `scan` until it has seen enough, the file ends, or `limit` bytes are read.
template <class Scan>
void scanFd(int fd, Scan& scan, std::size_t limit)
{
    char buf[128];
    while (limit > 0) {
        ssize_t n = readSome(fd, buf, std::min(limit, sizeof buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // end of file, or an error that ends the stream the same way
        if (scan.feed(buf, buf + n))
            return;
        limit -= static_cast<std::size_t>(n);
    }
}

template <class Scan>
auto readFile(const char* path)
{
    Scan scan;
    int fd = openForReading(path);
    if (fd >= 0) {
        scanFd(fd, scan, std::numeric_limits<std::size_t>::max());
        closeFd(fd);
    }
    return scan.result();
}

// 0 s and 100 000 µs, set afresh for every pause since select may change it.
void pause100ms()
{
    timeval timeout{0, 100000};
    (void)select(0, nullptr, nullptr, nullptr, &timeout);  // an early wake-up is harmless
}

void sleepFully(time_t seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void send(Notice notice, int32_t level)
{
    switch (notice) {
    case Notice::None: break;
    case Notice::Charging: send_notifs_charge(level, 1); break;
    case Notice::Discharging: send_notifs_charge(level, 0); break;
    case Notice::Full: send_notifs_full(); break;
    case Notice::Warning: send_notifs_warn(level); break;
    }
}

// One poll: read, decide, send, then move the flag.
void poll(MonitorState& state)
{
    std::optional<int32_t> level = readLevel(capacityPath);
    if (!level)
        std::exit(1);
    std::optional<Status> status = readStatus(statusPath);
    if (!status)
        std::exit(1);

    Step step = nextStep(state, *status, *level);
    state = step.state;
    send(step.notice, *level);
    if (step.flag == FlagChange::Raise && BAT_EMPTY.load() == 0)
        BAT_EMPTY.store(1);
    else if (step.flag == FlagChange::Lower && BAT_EMPTY.load() == 1)
        BAT_EMPTY.store(0);
}

}  // namespace

bool IntScan::feed(const char* p, const char* end)
{
    if (phase == Blank) {
        while (p != end && isBlank(*p))
            ++p;
        if (p == end)
            return false;
        phase = Digits;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
    }
    if (phase == Digits) {
        uint32_t value = magnitude;
        for (; p != end && isDigit(*p); ++p) {
            sawDigit = true;
            // 2^31 is the largest magnitude any int32_t has; past it the value is out of range.
            uint32_t next = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > (1u << 31) / 10 || next > (1u << 31))
                tooLarge = true;
            else
                value = next;
        }
        magnitude = value;
        if (p == end)
            return false;
    }
    phase = Ended;
    return true;
}

std::optional<int32_t> IntScan::result() const
{
    if (!sawDigit || tooLarge)
        return std::nullopt;
    if (negative)
        return static_cast<int32_t>(0u - magnitude);
    if (magnitude > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<int32_t>(magnitude);
}

bool WordScan::feed(const char* p, const char* end)
{
    if (length == 0)
        while (p != end && isBlank(*p))
            ++p;
    const char* word = p;
    while (p != end && !isBlank(*p))
        ++p;
    auto n = static_cast<std::size_t>(p - word);
    if (length < sizeof head)
        std::memcpy(head + length, word, std::min(n, sizeof head - length));
    length += n;
    return p != end;
}

std::optional<Status> WordScan::result() const
{
    if (length == 0)
        return std::nullopt;
    if (length == 8 && std::memcmp(head, "Charging", 8) == 0)
        return Status::Charging;
    if (length == 11 && std::memcmp(head, "Discharging", 11) == 0)
        return Status::Discharging;
    return Status::Other;
}

std::optional<int32_t> readInt(int fd, std::size_t limit)
{
    IntScan scan;
    scanFd(fd, scan, limit);
    return scan.result();
}

std::optional<int32_t> readLevel(const char* path)
{
    return readFile<IntScan>(path);
}

std::optional<Status> readStatus(const char* path)
{
    return readFile<WordScan>(path);
}

Step nextStep(const MonitorState& state, Status status, int32_t level)
{
    Step step{state, Notice::None, FlagChange::Keep};
    MonitorState& s = step.state;
    if (status == Status::Charging) {
        if (level <= fullLimit && s.chargeNotified == 0) {
            s.chargeNotified = 1;
            s.lastLevel = level;
            s.fullNotified = 0;
            step.notice = Notice::Charging;
        } else if (level > fullLimit && s.fullNotified == 0) {
            s.fullNotified = 1;
            s.chargeNotified = 1;
            step.notice = Notice::Full;
        } else if (s.lastLevel < level) {
            s.lastLevel = level;
        }
        step.flag = FlagChange::Lower;
    } else if (status == Status::Discharging) {
        if (s.chargeNotified == 1) {
            s.chargeNotified = 0;
            step.notice = Notice::Discharging;
        } else if (level <= fullLimit && s.fullNotified == 1) {
            s.fullNotified = 0;
        } else if (level <= warnLevel && level < s.lastLevel) {
            s.lastLevel = level;
            step.notice = Notice::Warning;
        }
        if (level <= criticalLimit)
            step.flag = FlagChange::Raise;
    }
    return step;
}

void battery()
{
    MonitorState state;
    for (;;) {
        poll(state);
        pause100ms();
    }
}

void send_notifs_empty()
{
    for (;;) {
        if (BAT_EMPTY.load() == 1) {
            std::optional<int32_t> level = readLevel(capacityPath);
            runCommand(level ? commandLine(alarmText, *level) : commandLine(alarmText, unknownLevel));
            sleepFully(5);
        } else {
            pause100ms();
        }
    }
}
