// Reading small text files the way the kernel writes them: one value, read with
// exactly the rules of formatted stream extraction, without keeping the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Scanners fed the file piece by piece; they give exactly what `std::istream >> int`
// and `std::istream >> std::string` give on the same text.
struct IntScan {
    bool feed(const char* p, const char* end);  // true once the number has ended
    std::optional<int32_t> result() const;

    enum { Blank, Digits, Ended } phase = Blank;
    bool negative = false;
    bool sawDigit = false;
    bool tooLarge = false;
    uint32_t magnitude = 0;
};

// The first word of the status file. Full and NotCharging ("Not charging") are on mains too:
// the battery is not being drawn on.
enum class Status { Charging, Discharging, Full, NotCharging, Other };

struct WordScan {
    bool feed(const char* p, const char* end);  // true once the word has ended
    std::optional<Status> result() const;

    std::size_t length = 0;
    char head[12] = {};  // enough of the word to tell the ones that matter
};

// Each reader opens, reads and closes the file; nullopt when it holds no valid value.
std::optional<int32_t> readLevel(const char* path);
std::optional<Status> readStatus(const char* path);

// A file read again and again, such as a sysfs attribute, kept open: the kernel makes an
// attribute's text afresh at every read from offset 0, so a reading costs one pread. A read
// that fails closes it, and the next one opens it again: a battery that goes away takes
// its files with it, and one that comes back has new ones.
class KeptFile {
public:
    explicit KeptFile(const char* path) : path_(path) {}
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    ~KeptFile();

    std::optional<int32_t> readLevel();
    std::optional<Status> readStatus();

private:
    template <class Scan>
    auto read();

    const char* path_;
    int fd_ = -1;
};

// The text of a small file, such as one under /proc, up to `limit` bytes; empty when it
// cannot be read.
std::string readText(const std::string& path, std::size_t limit = 65536);
