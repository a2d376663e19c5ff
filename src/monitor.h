// Battery monitoring: the poll loop and the alarm worker, which apply the rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "rules.h"

inline constexpr char capacityPath[] = "/sys/class/power_supply/BAT0/capacity";
inline constexpr char statusPath[] = "/sys/class/power_supply/BAT0/status";

// Raised by the monitor on battery at critical level, lowered when charging; read by the
// alarm worker, which sleeps on it while it is lowered.
extern std::atomic<int32_t> BAT_EMPTY;

// A reading that fails is a glitch at first (around boot, suspend and resume the battery is
// often away for a moment): it is read again at the poll rate, with the monitor's state and
// the critical flag kept. Readings that fail without a break for this long mean the battery
// is gone, and vornel ends with status 1.
inline constexpr std::chrono::seconds batteryGoneAfter{30};

// Reads the battery once, before vornel takes the place of a running copy: one that cannot
// read it ends here with status 1 and leaves that copy alone. Later failures are glitches.
void requireBattery();

// The poll loop; never returns. Exits with status 1 when the battery is gone.
[[noreturn]] void battery();

// The critical alarm worker; never returns.
[[noreturn]] void send_notifs_empty();
