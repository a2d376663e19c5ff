// Battery monitoring: the sysfs readers, the poll rules, the poll loop and the alarm worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr char capacityPath[] = "/sys/class/power_supply/BAT0/capacity";
inline constexpr char statusPath[] = "/sys/class/power_supply/BAT0/status";

// Raised by the monitor on battery at critical level, lowered when charging; read by the alarm worker.
extern std::atomic<int32_t> BAT_EMPTY;

// Scanners fed the file piece by piece; they give exactly what `std::istream >> int`
// and `std::istream >> std::string` give on the same text, without keeping the text.
struct IntScan {
    bool feed(const char* p, const char* end);  // true once the number has ended
    std::optional<int32_t> result() const;

    enum { Blank, Digits, Ended } phase = Blank;
    bool negative = false;
    bool sawDigit = false;
    bool tooLarge = false;
    uint32_t magnitude = 0;
};

enum class Status { Charging, Discharging, Other };

struct WordScan {
    bool feed(const char* p, const char* end);  // true once the word has ended
    std::optional<Status> result() const;

    std::size_t length = 0;
    char head[12] = {};  // enough of the word to tell the two that matter
};

// Each reader opens, reads and closes the file; nullopt when it holds no valid value.
std::optional<int32_t> readLevel(const char* path);
std::optional<Status> readStatus(const char* path);

// Reads an integer from an open descriptor, looking at no more than `limit` bytes.
std::optional<int32_t> readInt(int fd, std::size_t limit);

struct MonitorState {
    int32_t lastLevel = 100;
    int32_t chargeNotified = 0;
    int32_t fullNotified = 0;
};

inline constexpr int32_t warnLevel = 35;
inline constexpr int32_t fullLimit = 98;     // above this counts as full
inline constexpr int32_t criticalLimit = 9;  // at or below this on battery raises BAT_EMPTY

enum class Notice { None, Charging, Discharging, Full, Warning };
enum class FlagChange { Keep, Raise, Lower };

struct Step {
    MonitorState state;
    Notice notice;
    FlagChange flag;  // applied after the notice has been sent
};

// The monitor's rules for one poll.
Step nextStep(const MonitorState& state, Status status, int32_t level);

// The poll loop; never returns, exits with status 1 when a reading fails.
[[noreturn]] void battery();

// The critical alarm worker; never returns.
[[noreturn]] void send_notifs_empty();
