#include "readers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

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

// Feeds the file to `scan` until it has seen enough, the file ends, or `limit` bytes are read.
template <class Scan>
void scanFd(int fd, Scan& scan, std::size_t limit)
{
    char buf[128];
    while (limit > 0) {
        ssize_t n = read(fd, buf, std::min(limit, sizeof buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // end of file, or an error that ends the stream the same way
        if (scan.feed(buf, buf + n))
            return;
        limit -= static_cast<std::size_t>(n);
    }
}

// The same from the start of the file, without moving its offset; false when a read failed.
template <class Scan>
bool scanFrom0(int fd, Scan& scan)
{
    char buf[128];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        if (scan.feed(buf, buf + n))
            return true;
        at += n;
    }
}

template <class Scan>
auto readFile(const char* path, std::size_t limit = std::numeric_limits<std::size_t>::max())
{
    Scan scan;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        scanFd(fd, scan, limit);
        (void)close(fd);  // read-only: nothing to lose
    }
    return scan.result();
}

// Keeps the whole text.
struct TextScan {
    bool feed(const char* p, const char* end)
    {
        text.append(p, end);
        return false;
    }
    std::string result() { return std::move(text); }

    std::string text;
};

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
    if (length == 4 && std::memcmp(head, "Full", 4) == 0)
        return Status::Full;
    if (length == 3 && std::memcmp(head, "Not", 3) == 0)
        return Status::NotCharging;
    return Status::Other;
}

std::optional<int32_t> readLevel(const char* path)
{
    return readFile<IntScan>(path);
}

std::optional<Status> readStatus(const char* path)
{
    return readFile<WordScan>(path);
}

KeptFile::~KeptFile()
{
    if (fd_ >= 0)
        (void)close(fd_);  // read-only: nothing to lose
}

template <class Scan>
auto KeptFile::read()
{
    Scan scan;
    if (fd_ < 0)
        fd_ = open(path_, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return decltype(scan.result()){};
    if (!scanFrom0(fd_, scan) || !scan.result()) {
        (void)close(fd_);
        fd_ = -1;
        return decltype(scan.result()){};
    }
    return scan.result();
}

std::optional<int32_t> KeptFile::readLevel()
{
    return read<IntScan>();
}

std::optional<Status> KeptFile::readStatus()
{
    return read<WordScan>();
}

std::string readText(const std::string& path, std::size_t limit)
{
    return readFile<TextScan>(path.c_str(), limit);
}
