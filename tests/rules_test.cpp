#include "rules.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Poll {
    Status status;
    int32_t level;
    milliseconds after = 100ms;  // since the reading before
};

constexpr Status C = Status::Charging;
constexpr Status D = Status::Discharging;
constexpr Status F = Status::Full;
constexpr Status N = Status::NotCharging;
constexpr Status O = Status::Other;

// The loop's order for one reading: the alarm moves first, then the rules decide the notice.
// `events` gets "raise"/"lower" when the flag moves, then "warn 30", "charge 40",
// "discharge 100", "full".
struct Monitor {
    MonitorState state;
    AlarmState alarm;
    LevelCheck check;
    Moment now{};

    void act(const Poll& p, std::vector<std::string>& events)
    {
        AlarmState next = nextAlarm(alarm, p.status, p.level);
        if (next.raised != alarm.raised)
            events.push_back(next.raised ? "raise" : "lower");
        alarm = next;
        Step step = nextStep(state, p.status, p.level);
        state = step.state;
        std::string level = std::to_string(p.level);
        switch (step.notice) {
        case Notice::None: break;
        case Notice::Charging: events.push_back("charge " + level); break;
        case Notice::Discharging: events.push_back("discharge " + level); break;
        case Notice::Full: events.push_back("full"); break;
        case Notice::Warning: events.push_back("warn " + level); break;
        }
    }

    // A whole poll: the level is judged before anything acts on it.
    void poll(const Poll& p, std::vector<std::string>& events)
    {
        now += p.after;
        Judged judged = judgeLevel(check, p.level, now);
        check = judged.check;
        if (judged.act)
            act(p, events);
    }
};

// The rules alone, every reading acted on; or the whole poll, each level judged first.
std::vector<std::string> run(const std::vector<Poll>& polls, bool judged = false)
{
    Monitor monitor;
    std::vector<std::string> events;
    for (const Poll& p : polls) {
        if (judged)
            monitor.poll(p, events);
        else
            monitor.act(p, events);
    }
    return events;
}

std::vector<Poll> falling(Status status, int32_t from, int32_t to)
{
    std::vector<Poll> polls;
    for (int32_t level = from; level >= to; --level)
        polls.push_back({status, level});
    return polls;
}

// The same reading `times` in a row, a poll apart.
std::vector<Poll> held(Poll p, int times)
{
    return std::vector<Poll>(static_cast<std::size_t>(times), p);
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

const Scenario scenarios[] = {
    {"StartOnBatteryLow", {{D, 30}, {D, 30}}, {"warn 30"}},
    {"FallFrom50To9",
     falling(D, 50, 9) + std::vector<Poll>{{D, 9}, {D, 8}},
     [] {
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
    {"OtherStatusAtCriticalKeepsTheFlag", {{D, 5}, {F, 5}, {N, 7}, {O, 7}, {D, 6}}, {"raise", "warn 5"}},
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
    // The level is evidence: a reading's jitter around the critical level keeps the alarm,
    // a level that only a charge gives ends it, in any status.
    {"JitterAroundCriticalKeepsTheAlarm", {{D, 9}, {D, 10}, {D, 11}, {D, 10}, {D, 12}, {D, 11}},
     {"raise", "warn 9", "lower", "warn 11"}},
    {"AlarmingThenFullAfterTheNight", {{D, 8}, {F, 100}, {D, 100}, {D, 36}, {D, 35}},
     {"raise", "warn 8", "lower", "warn 35"}},
    {"AlarmingThenHeldAtAChargeThreshold", {{D, 8}, {N, 80}, {D, 80}, {D, 35}},
     {"raise", "warn 8", "lower", "warn 35"}},
    {"AlarmingThenUnpluggedAfterTheNight", {{D, 8}, {D, 100}, {D, 36}, {D, 35}},
     {"raise", "warn 8", "lower", "warn 35"}},
    {"AlarmingThenUnknownAfterTheNight", {{D, 8}, {O, 100}, {D, 99}, {D, 35}},
     {"raise", "warn 8", "lower", "warn 35"}},
    {"PluggedInAlarmingThenFullAfterTheNight", {{D, 8}, {C, 8}, {F, 100}, {D, 100}, {D, 35}},
     {"raise", "warn 8", "lower", "charge 8", "discharge 100", "warn 35"}},
    {"NotChargingAtCriticalKeepsTheAlarm", {{D, 8}, {N, 8}, {N, 9}, {N, 8}, {D, 8}},
     {"raise", "warn 8"}},
    {"FullAboveCriticalEndsTheAlarm", {{D, 9}, {F, 10}, {D, 9}}, {"raise", "warn 9", "lower", "raise"}},
    {"ChargedFromBelowWhereTheAlarmBegan", {{D, 3}, {D, 2}, {O, 6}, {D, 6}, {O, 8}},
     {"raise", "warn 3", "warn 2", "lower", "raise"}},
    {"WeakChargerFlappingWarnsOnce",
     {{D, 30}, {N, 31}, {D, 30}, {N, 31}, {D, 30}, {N, 31}, {D, 30}, {D, 29}},
     {"warn 30", "warn 29"}},
    {"ThreePointsUpInAnyStatusIsACharge", {{D, 30}, {N, 33}, {D, 32}, {D, 30}, {O, 33}, {D, 32}},
     {"warn 30", "warn 32", "warn 30", "warn 32"}},
    {"DischargeNoticeNeverClearsFull", {{C, 99}, {D, 90}, {D, 90}, {D, 35}}, {"full", "discharge 90", "warn 35"}},
    {"ClearingFullSendsNoWarning", {{C, 99}, {D, 99}, {D, 30}, {D, 30}}, {"full", "discharge 99", "warn 30"}},
    {"ZeroAndNegativeLevels", {{D, 0}, {D, -1}}, {"raise", "warn 0", "warn -1"}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, Rules, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

class Polls : public testing::TestWithParam<Scenario> {};

TEST_P(Polls, SendExactlyTheseNotices)
{
    EXPECT_EQ(run(GetParam().polls, true), GetParam().events);
}

// A move counts once it has held for longer than moveBorneOutAfter (1.5 s): at the 17th
// reading of it, a poll apart.
constexpr int heldTooShort = 16;
constexpr int borneOut = 17;
// What the ACPI driver shows of one wrong answer of the firmware: the same for a second.
constexpr int kernelsSecond = 11;

const Scenario pollScenarios[] = {
    {"FirstReadingWaitsForTheSecond", {{D, 30}}, {}},
    {"FirstReadingConfirmed", {{D, 30}, {D, 31}}, {"warn 31"}},
    {"OrdinaryStepAlarmsAtOnce", {{D, 10}, {D, 10}, {D, 9}}, {"warn 10", "raise", "warn 9"}},
    {"LoneZeroSendsNothing", held({D, 60}, 2) + std::vector<Poll>{{D, 0}} + falling(D, 60, 34),
     {"warn 35", "warn 34"}},
    {"ZeroForTheKernelsSecondSendsNothing", held({D, 60}, 2) + held({D, 0}, kernelsSecond) + falling(D, 60, 34),
     {"warn 35", "warn 34"}},
    {"ZeroHeldJustShortOfItsTimeSendsNothing", held({D, 60}, 2) + held({D, 0}, heldTooShort) + falling(D, 60, 35),
     {"warn 35"}},
    {"LoneZeroWhileCharging", {{C, 40}, {C, 40}, {C, 0}, {C, 40}, {D, 40}}, {"charge 40", "discharge 40"}},
    {"WrongReadingsComingAndGoing", {{D, 60}, {D, 60}, {D, 0}, {D, 60}, {D, 0}, {D, 60}, {D, 5}, {D, 60}}, {}},
    {"AlternatingForLongerThanTheHold",
     held({D, 60}, 2) + [] {
         std::vector<Poll> polls;
         for (int i = 0; i < 40; ++i)
             polls.push_back({D, i % 2 ? 60 : 0});
         return polls;
     }(),
     {}},
    {"HundredForTheKernelsSecondKeepsTheAlarm", held({D, 8}, 2) + held({D, 100}, kernelsSecond) + falling(D, 8, 7),
     {"raise", "warn 8", "warn 7"}},
    // Stopped with a notice running (Ctrl-Z, a frozen session), then read many times at once:
    // the readings' count bears nothing out, only their time.
    {"ABurstAfterAStopBearsNothingOut",
     held({D, 60}, 2) + std::vector<Poll>{{D, 0, 3000ms}} + held({D, 0, 0ms}, 28) + falling(D, 60, 35),
     {"warn 35"}},
    {"ARealDropIsBorneOut", held({D, 50}, 2) + held({D, 5}, borneOut), {"raise", "warn 5"}},
    {"ARealDropNotYetBorneOut", held({D, 50}, 2) + held({D, 5}, heldTooShort), {}},
    {"AMoveIsTimedFromItsFirstReading", held({D, 50}, 2) + held({D, 30}, 10) + held({D, 29}, borneOut - 10),
     {"warn 29"}},
    {"AFirstReadingAfterTheNightSeenOnceAStopHasPassed",
     held({D, 50}, 2) + std::vector<Poll>{{D, 5}, {D, 5, 2000ms}}, {"raise", "warn 5"}},
    {"ACopysSecondReadingIsAMoveLikeAnyOther", std::vector<Poll>{{D, 32}} + held({D, 14}, kernelsSecond) + held({D, 32}, heldTooShort),
     {}},
    {"JumpToAThirdLevelIsHeldAgain", held({D, 60}, 2) + std::vector<Poll>{{D, 0}} + held({D, 30}, heldTooShort),
     {}},
    {"NightChargedAsleep", held({D, 8}, 2) + held({F, 100}, borneOut) + falling(D, 100, 35),
     {"raise", "warn 8", "lower", "warn 35"}},
    {"LoneHundredKeepsTheAlarm", {{D, 8}, {D, 8}, {D, 100}, {D, 8}, {D, 7}}, {"raise", "warn 8", "warn 7"}},
    {"ExtremesNeverOverflow",
     held({C, INT32_MAX}, 2) + held({D, INT32_MIN}, borneOut) + held({O, INT32_MAX}, borneOut),
     {"full", "raise", "discharge -2147483648", "lower"}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, Polls, testing::ValuesIn(pollScenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

TEST(Rules, ChargingRaisesLastLevelSilently)
{
    Step step = nextStep(MonitorState{50, 1, 0}, C, 60);
    EXPECT_EQ(step.state.lastLevel, 60);
    EXPECT_EQ(step.notice, Notice::None);
    step = nextStep(step.state, C, 55);
    EXPECT_EQ(step.state.lastLevel, 60);
}


// Random battery lives, each from its seed, and what must hold of vornel's notices and
// alarm through every one of them, whatever the rules are.

// What the test knows of a poll and vornel does not.
struct Lived {
    Poll reading;
    Status status;   // the battery's real state: charging, on battery...
    int32_t charge;  // a true reading is the charge or a point above it
    bool wrong;      // a wrong reading, far from the charge, kept by the kernel for a second at most
};

std::vector<Lived> live(uint32_t seed)
{
    std::mt19937 random(seed);
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    auto pick = [&](int from, int to) { return std::uniform_int_distribution<int32_t>(from, to)(random); };
    const Status statuses[] = {C, D, D, D, F, N, O};
    auto anyStatus = [&] { return statuses[pick(0, 6)]; };
    int32_t charge = chance(0.7) ? pick(0, 60) : pick(0, 100);
    Status status = anyStatus();
    std::vector<Lived> life;
    auto reading = [&] { return std::min(100, charge + (chance(0.3) ? 1 : 0)); };
    for (int polls = pick(20, 400); polls > 0; --polls) {
        if (chance(0.01)) {  // a suspend: anything may have happened meanwhile
            charge = pick(0, 100);
            status = anyStatus();
        } else if (chance(0.03)) {  // the charger in or out, the firmware's moods
            status = anyStatus();
        }
        // The charge moves by at most a point a poll: far faster than any battery.
        if (status == D && charge > 0 && chance(0.5))
            --charge;
        if (status == C && charge < 100 && chance(0.3))
            ++charge;
        // Now and then vornel is stopped for a while (Ctrl-Z, a frozen session).
        const milliseconds after = chance(0.01) ? milliseconds(pick(300, 5000)) : 100ms;
        life.push_back({{status, reading(), after}, status, charge, false});
        if (chance(0.03)) {
            // A wrong answer, as the kernel shows it for up to its second: read on every
            // poll, or on every other one between true readings. The charge stands still
            // meanwhile: a real battery moves far less than a point in a second.
            int32_t wrong = pick(0, 100);
            if (wrong >= charge - 4 && wrong <= charge + 5)
                continue;
            const int every = chance(0.3) ? 2 : 1;
            const int span = every * pick(0, (kernelsSecond - 1) / every);  // polls from its first reading to its last
            for (int poll = 0; poll <= span; ++poll) {
                const bool isWrong = poll % every == 0;
                life.push_back({{status, isWrong ? wrong : reading()}, status, charge, isWrong});
            }
        }
    }
    return life;
}

struct Outcome {
    std::vector<std::vector<std::string>> events;  // of each poll
    std::vector<bool> raised;                      // the flag after each poll
};

Outcome replay(const std::vector<Lived>& life)
{
    Monitor monitor;
    Outcome outcome;
    for (const Lived& poll : life) {
        outcome.events.emplace_back();
        monitor.poll(poll.reading, outcome.events.back());
        outcome.raised.push_back(monitor.alarm.raised);
    }
    return outcome;
}

bool agree(const Lived& a, const Lived& b)
{
    return !a.wrong && !b.wrong && withinOnePoll(a.reading.level, b.reading.level);
}

// Whether vornel must have taken poll i's reading by then: true readings each as close to the
// one before as two polls can be, for longer than a move must hold, or since its start.
bool settled(const std::vector<Lived>& life, std::size_t i)
{
    if (life[i].wrong)
        return false;
    milliseconds held{};
    for (std::size_t j = i; j > 0; --j) {
        if (held > moveBorneOutAfter)
            return true;
        if (!agree(life[j - 1], life[j]))
            return false;
        held += life[j].reading.after;
    }
    return i > 0 || held > moveBorneOutAfter;
}

// A stretch on battery: polls in a row through which the battery was never charging and its
// charge never rose, falling a point at a time at most (a suspend that moved it begins
// another). The charger may come and go meanwhile, holding the charge ("Not charging").
// Calls `each` with the first and one past the last poll of every stretch.
void stretches(const std::vector<Lived>& life, const std::function<void(std::size_t, std::size_t)>& each)
{
    std::size_t from = 0;
    for (std::size_t i = 0; i <= life.size(); ++i) {
        bool goesOn = i < life.size() && i > from && life[i].status != C && life[i].charge <= life[i - 1].charge &&
                      life[i].charge >= life[i - 1].charge - 1;
        if (goesOn)
            continue;
        if (i > from && life[from].status != C)
            each(from, i);
        from = i;
    }
}

using Property = std::optional<std::string> (*)(const std::vector<Lived>&, const Outcome&);

std::string at(std::size_t poll)
{
    return " at poll " + std::to_string(poll);
}

std::optional<std::string> noAlarmOnTheChargerOrAboveCritical(const std::vector<Lived>& life, const Outcome& out)
{
    for (std::size_t i = 0; i < life.size(); ++i) {
        const Lived& now = life[i];
        bool charged = now.status == C || ((now.status == F || now.status == N) && now.charge > criticalLimit) ||
                       now.charge >= criticalLimit + readingJitter + 1;
        if (settled(life, i) && charged && out.raised[i])
            return "the alarm rings on the charger or above the critical level" + at(i);
    }
    return std::nullopt;
}

std::optional<std::string> alarmOnBatteryAtCritical(const std::vector<Lived>& life, const Outcome& out)
{
    for (std::size_t i = 0; i < life.size(); ++i)
        if (settled(life, i) && life[i].status == D && life[i].reading.level <= criticalLimit && !out.raised[i])
            return "no alarm on battery at the critical level" + at(i);
    return std::nullopt;
}

std::optional<std::string> eachLevelOnceOnBattery(const std::vector<Lived>& life, const Outcome& out)
{
    std::optional<std::string> failed;
    stretches(life, [&](std::size_t from, std::size_t to) {
        std::vector<std::string> warned;
        for (std::size_t i = from; i < to; ++i)
            for (const std::string& event : out.events[i])
                if (event.rfind("warn ", 0) == 0) {
                    if (std::find(warned.begin(), warned.end(), event) != warned.end() && !failed)
                        failed = event + " twice on battery" + at(i);
                    warned.push_back(event);
                }
    });
    return failed;
}

std::optional<std::string> warningsFrom35AfterACharge(const std::vector<Lived>& life, const Outcome& out)
{
    std::optional<std::string> failed;
    stretches(life, [&](std::size_t from, std::size_t to) {
        // Seen clear of any jitter above 35 once vornel had taken the stretch's level: the
        // first reading at 35 or less after that is warned of.
        std::size_t seen = from;
        while (seen < to && !settled(life, seen))
            ++seen;
        if (seen == to || life[seen].reading.level < warnLevel + readingJitter + 1 || failed)
            return;
        for (std::size_t i = seen; i < to; ++i) {
            if (life[i].wrong || life[i].status != D || life[i].reading.level > warnLevel)
                continue;
            std::string due = "warn " + std::to_string(life[i].reading.level);
            if (std::find(out.events[i].begin(), out.events[i].end(), due) == out.events[i].end())
                failed = "after a charge, no " + due + at(i);
            return;
        }
    });
    return failed;
}

// With every wrong reading taken out, the same notices, in the same order. Said only of
// lives whose wrong readings each come after a reading vornel had taken, with true
// readings close to that one around them.
std::optional<std::string> wrongReadingsSendNothing(const std::vector<Lived>& life, const Outcome& out)
{
    std::vector<Lived> without;
    milliseconds taken{};
    std::optional<std::size_t> before;  // the last true reading
    for (std::size_t i = 0; i < life.size(); ++i) {
        if (life[i].wrong) {
            if (!before || !settled(life, *before))
                return std::nullopt;
            taken += life[i].reading.after;
            continue;
        }
        if (before && life[i - 1].wrong && !withinOnePoll(life[i].reading.level, life[*before].reading.level))
            return std::nullopt;
        without.push_back(life[i]);
        without.back().reading.after += taken;  // the true readings keep their times
        taken = {};
        before = i;
    }
    if (!life.empty() && life.back().wrong)
        return std::nullopt;
    auto flat = [](const Outcome& o) {
        std::vector<std::string> all;
        for (const auto& events : o.events)
            all.insert(all.end(), events.begin(), events.end());
        return all;
    };
    if (flat(out) != flat(replay(without)))
        return std::string("a wrong reading changed what was sent");
    return std::nullopt;
}

const std::pair<const char*, Property> properties[] = {
    {"no alarm on the charger or above the critical level", noAlarmOnTheChargerOrAboveCritical},
    {"the alarm on battery at the critical level", alarmOnBatteryAtCritical},
    {"each level warned once in a stretch on battery", eachLevelOnceOnBattery},
    {"warnings from 35 % after a charge", warningsFrom35AfterACharge},
    {"a wrong reading that lasts no longer than the kernel keeps one sends nothing", wrongReadingsSendNothing},
};

// The shortest life, polls taken out one by one, that still fails the property.
std::vector<Lived> shrink(std::vector<Lived> life, Property property)
{
    for (bool shorter = true; shorter;) {
        shorter = false;
        for (std::size_t i = life.size(); i-- > 0;) {
            std::vector<Lived> less = life;
            less.erase(less.begin() + static_cast<std::ptrdiff_t>(i));
            if (property(less, replay(less))) {
                life = std::move(less);
                shorter = true;
            }
        }
    }
    return life;
}

std::string describe(const std::vector<Lived>& life)
{
    const char* names[] = {"C", "D", "F", "N", "O"};
    std::ostringstream text;
    for (const Lived& poll : life)
        text << names[static_cast<int>(poll.reading.status)] << ' ' << poll.reading.level
             << (poll.reading.after != 100ms ? " +" + std::to_string(poll.reading.after.count()) + "ms" : "")
             << (poll.wrong ? " (wrong)" : "") << ", ";
    return text.str();
}

TEST(Properties, HoldThroughThousandsOfRandomBatteryLives)
{
    constexpr uint32_t lives = 5000;
    uint32_t firstSeed = 20270103;
    if (const char* seed = std::getenv("VORNEL_SEED"))  // to replay one that failed
        firstSeed = static_cast<uint32_t>(std::stoul(seed));
    std::size_t loneChecked = 0, chargesChecked = 0;
    for (uint32_t seed = firstSeed; seed < firstSeed + lives; ++seed) {
        const std::vector<Lived> life = live(seed);
        const Outcome out = replay(life);
        for (const auto& [name, property] : properties) {
            if (std::optional<std::string> failed = property(life, out)) {
                std::vector<Lived> shortest = shrink(life, property);
                if (std::getenv("VORNEL_SEED"))
                    std::cerr << describe(life) << "\n";
                FAIL() << name << ": " << *failed << ", seed " << seed << " (VORNEL_SEED=" << seed
                       << "); shortest: " << describe(shortest) << "which gives "
                       << property(shortest, replay(shortest)).value_or("?");
            }
        }
        loneChecked += std::count_if(life.begin(), life.end(), [](const Lived& p) { return p.wrong; }) > 1;
        stretches(life, [&](std::size_t from, std::size_t) { chargesChecked += life[from].charge >= 38; });
    }
    // The lives must reach what the properties speak of.
    EXPECT_GT(loneChecked, lives / 2);
    EXPECT_GT(chargesChecked, lives / 10);
}

}  // namespace
