/*
 * Checks the notices and the flag moves that a series of battery readings gives, without files,
 * clocks or threads. Each scenario pairs its polls with the events they must cause; run() plays
 * the polls through flagChange and nextStep and writes what happens as short texts, which the
 * parameterized test compares as a whole, so a missing, extra or misplaced event fails it. The
 * last test calls nextStep directly, for a change of state that sends no notice.
 */
#include "monitor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Poll {
    Status status;
    int32_t level;
};

constexpr Status C = Status::Charging;
constexpr Status D = Status::Discharging;
// To nextStep, F, N and O are alike: none has a branch of its own, so they send no notice and can
// only lift lastLevel, when the level stands more than readingJitter above it.
constexpr Status F = Status::Full;
constexpr Status N = Status::NotCharging;
constexpr Status O = Status::Other;

// Runs the rules over a series of polls and lists what the loop would do, in order:
// "raise"/"lower" when the flag moves, then "warn 30", "charge 40", "discharge 100", "full".
std::vector<std::string> run(const std::vector<Poll>& polls)
{
    // Starts from the defaults in every run, so scenarios share nothing. With lastLevel at 100, a
    // first reading of 30 on battery already warns. Readings don't pass through judgeLevel here,
    // so a jump from 20 to 100 counts at once.
    MonitorState state;
    int flag = 0;
    std::vector<std::string> events;
    for (const Poll& p : polls) {
        FlagChange change = flagChange(p.status, p.level);
        Step step = nextStep(state, p.status, p.level);
        state = step.state;
        // flagChange is given only the status and the level, so the flag kept here is what turns
        // repeated raises into one event. Recorded before the notice: a fall to 9 gives "raise",
        // then "warn 9".
        if (change == FlagChange::Raise && flag == 0) {
            flag = 1;
            events.push_back("raise");
        } else if (change == FlagChange::Lower && flag == 1) {
            flag = 0;
            events.push_back("lower");
        }
        std::string level = std::to_string(p.level);
        switch (step.notice) {
        case Notice::None: break;
        case Notice::Charging: events.push_back("charge " + level); break;
        case Notice::Discharging: events.push_back("discharge " + level); break;
        case Notice::Full: events.push_back("full"); break;
        case Notice::Warning: events.push_back("warn " + level); break;
        }
    }
    return events;
}

std::vector<Poll> falling(Status status, int32_t from, int32_t to)
{
    std::vector<Poll> polls;
    // Both ends are included: 50 to 9 gives 42 polls. A start below the end gives none.
    for (int32_t level = from; level >= to; --level)
        polls.push_back({status, level});
    return polls;
}

std::vector<Poll> operator+(std::vector<Poll> a, const std::vector<Poll>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Scenario {
    const char* name;
    std::vector<Poll> polls;
    std::vector<std::string> events;
};

// Found by GoogleTest through the argument's namespace; a failure then shows the scenario's name
// instead of the bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

class Rules : public testing::TestWithParam<Scenario> {};

TEST_P(Rules, SendsExactlyTheseNotices)
{
    EXPECT_EQ(run(GetParam().polls), GetParam().events);
}

std::vector<std::string> warningsFrom(int from, int to)
{
    std::vector<std::string> events;
    for (int level = from; level >= to; --level)
        events.push_back("warn " + std::to_string(level));
    return events;
}

// For example, ResumedHeldWithoutAChargingNotice: 20 on battery warns and sets lastLevel to 20; 80
// is above 20 + 2, so lastLevel becomes 80 without a notice; 35 is then below it and warns again.
const Scenario scenarios[] = {
    {"StartOnBatteryLow", {{D, 30}, {D, 30}}, {"warn 30"}},
    {"FallFrom50To9",
     falling(D, 50, 9) + std::vector<Poll>{{D, 9}, {D, 8}},
     [] {
         // Stops at 10 because "raise" has to come between "warn 10" and "warn 9". The second
         // reading of 9 adds nothing, as it is not below lastLevel.
         auto e = warningsFrom(35, 10);
         e.push_back("raise");
         e.push_back("warn 9");
         e.push_back("warn 8");
         return e;
     }()},
    {"ChargeToFullThenUnplugAt100",
     {{C, 40}, {C, 60}, {C, 99}, {O, 100}, {D, 100}, {D, 99}, {D, 98}, {D, 97}, {D, 61}, {D, 35}},
     {"charge 40", "full", "discharge 100", "warn 35"}},
    {"StartChargingAt99", {{C, 99}, {C, 100}, {D, 99}}, {"full", "discharge 99"}},
    {"PlugAt20UnplugAt22",
     {{D, 20}, {C, 20}, {C, 21}, {C, 22}, {D, 22}, {D, 21}, {D, 21}, {D, 20}},
     {"warn 20", "charge 20", "discharge 22", "warn 21", "warn 20"}},
    {"ReplugAt99WithoutDroppingTo98",
     {{C, 40}, {C, 99}, {D, 99}, {C, 99}, {D, 99}, {D, 98}},
     {"charge 40", "full", "discharge 99"}},
    {"FullThenFallingWhileCharging", {{C, 99}, {C, 98}, {C, 90}}, {"full"}},
    {"KernelFullStatusNeverGivesFullNotice", {{C, 97}, {C, 98}, {F, 100}, {F, 100}}, {"charge 97"}},
    {"StoppedBelowFullNeverGivesFullNotice", {{C, 79}, {C, 80}, {N, 80}, {N, 80}}, {"charge 79"}},
    {"OtherStatusThenUnplug", {{O, 80}, {D, 80}, {D, 36}, {D, 35}}, {"warn 35"}},
    {"FullStatusThenUnplug", {{F, 100}, {D, 100}, {D, 36}, {D, 35}}, {"warn 35"}},
    {"UnplugAtCriticalRightAfterChargeNotice", {{C, 9}, {D, 9}, {D, 9}, {D, 8}},
     {"charge 9", "raise", "discharge 9", "warn 8"}},
    {"ChargingAtCriticalRaisesNothing", {{C, 5}, {C, 3}, {C, 0}}, {"charge 5"}},
    {"FlagLoweredBeforeChargeNotice", {{D, 8}, {C, 8}, {D, 8}}, {"raise", "warn 8", "lower", "charge 8", "raise", "discharge 8"}},
    {"OtherStatusKeepsTheFlag", {{D, 5}, {F, 5}, {N, 50}, {O, 50}, {D, 50}}, {"raise", "warn 5"}},
    // Charges the polls saw only a part of, as after a night charged while suspended: the
    // warnings come back from 35 all the same.
    {"ChargedAsleepThenUnplugged",
     {{D, 20}, {C, 20}, {D, 100}, {D, 36}, {D, 35}, {D, 21}, {D, 20}},
     {"warn 20", "charge 20", "discharge 100", "warn 35", "warn 21", "warn 20"}},
    {"ResumedFullOnTheCharger",
     {{D, 20}, {C, 20}, {F, 100}, {D, 100}, {D, 35}},
     {"warn 20", "charge 20", "discharge 100", "warn 35"}},
    {"ResumedHeldAtAChargeThreshold",
     {{D, 20}, {C, 20}, {N, 80}, {D, 80}, {D, 35}},
     {"warn 20", "charge 20", "discharge 80", "warn 35"}},
    {"ResumedFullWithoutAChargingNotice", {{D, 20}, {F, 100}, {D, 100}, {D, 35}}, {"warn 20", "warn 35"}},
    {"ResumedHeldWithoutAChargingNotice", {{D, 20}, {N, 80}, {D, 80}, {D, 35}}, {"warn 20", "warn 35"}},
    {"UnpluggedAboveWhatChargingPollsSaw",
     {{D, 30}, {C, 30}, {C, 31}, {D, 33}, {D, 32}, {D, 31}},
     {"warn 30", "charge 30", "discharge 33", "warn 32", "warn 31"}},
    {"JitterOnBatteryWarnsOncePerLevel", {{D, 31}, {D, 30}, {D, 31}, {D, 30}, {D, 29}},
     {"warn 31", "warn 30", "warn 29"}},
    {"TenIsNotCritical", {{D, 10}, {D, 9}}, {"warn 10", "raise", "warn 9"}},
    {"RaisedFlagStaysUpOnBatteryAtAnyLevel", {{D, 9}, {D, 50}, {D, 100}}, {"raise", "warn 9"}},
    {"DischargeNoticeNeverClearsFull", {{C, 99}, {D, 90}, {D, 90}, {D, 35}}, {"full", "discharge 90", "warn 35"}},
    {"ClearingFullSendsNoWarning", {{C, 99}, {D, 99}, {D, 30}, {D, 30}}, {"full", "discharge 99", "warn 30"}},
    {"ZeroAndNegativeLevels", {{D, 0}, {D, -1}}, {"raise", "warn 0", "warn -1"}},
};

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, Rules, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

TEST(Rules, ChargingRaisesLastLevelSilently)
{
    // Last level 50 with the charging notice already sent: 60 skips both notice branches and only
    // lifts lastLevel.
    Step step = nextStep(MonitorState{50, 1, 0}, C, 60);
    EXPECT_EQ(step.state.lastLevel, 60);
    EXPECT_EQ(step.notice, Notice::None);
    // A lower reading during the charge must not pull lastLevel down: 55 leaves it at 60.
    step = nextStep(step.state, C, 55);
    EXPECT_EQ(step.state.lastLevel, 60);
}

}  // namespace
