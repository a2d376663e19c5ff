#include "monitor.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Poll {
    Status status;
    int32_t level;
};

constexpr Status C = Status::Charging;
constexpr Status D = Status::Discharging;
constexpr Status O = Status::Other;

// Runs the rules over a series of polls and lists what the loop would do, in order:
// "warn 30", "charge 40", "discharge 100", "full", and "raise"/"lower" when the flag moves.
std::vector<std::string> run(const std::vector<Poll>& polls)
{
    MonitorState state;
    int flag = 0;
    std::vector<std::string> events;
    for (const Poll& p : polls) {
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
        if (step.flag == FlagChange::Raise && flag == 0) {
            flag = 1;
            events.push_back("raise");
        } else if (step.flag == FlagChange::Lower && flag == 1) {
            flag = 0;
            events.push_back("lower");
        }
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
         auto e = warningsFrom(35, 9);
         e.push_back("raise");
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
    {"KernelFullStatusNeverGivesFullNotice", {{C, 97}, {C, 98}, {O, 100}, {O, 100}}, {"charge 97"}},
    {"OtherStatusThenUnplug", {{O, 80}, {D, 80}, {D, 36}, {D, 35}}, {"warn 35"}},
    {"UnplugAtCriticalRightAfterChargeNotice", {{C, 9}, {D, 9}, {D, 9}, {D, 8}},
     {"charge 9", "discharge 9", "raise", "warn 8"}},
    {"ChargingAtCriticalRaisesNothing", {{C, 5}, {C, 3}, {C, 0}}, {"charge 5"}},
    {"ChargeNoticeBeforeLowering", {{D, 8}, {C, 8}, {D, 8}}, {"warn 8", "raise", "charge 8", "lower", "discharge 8", "raise"}},
    {"OtherStatusKeepsTheFlag", {{D, 5}, {O, 5}, {O, 50}, {D, 50}}, {"warn 5", "raise"}},
    {"TenIsNotCritical", {{D, 10}, {D, 9}}, {"warn 10", "warn 9", "raise"}},
    {"RaisedFlagStaysUpOnBatteryAtAnyLevel", {{D, 9}, {D, 50}, {D, 100}}, {"warn 9", "raise"}},
    {"DischargeNoticeNeverClearsFull", {{C, 99}, {D, 90}, {D, 90}, {D, 35}}, {"full", "discharge 90", "warn 35"}},
    {"ClearingFullSendsNoWarning", {{C, 99}, {D, 99}, {D, 30}, {D, 30}}, {"full", "discharge 99", "warn 30"}},
    {"ZeroAndNegativeLevels", {{D, 0}, {D, -1}}, {"warn 0", "raise", "warn -1"}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, Rules, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

TEST(Rules, ChargingRaisesLastLevelSilently)
{
    Step step = nextStep(MonitorState{50, 1, 0}, C, 60);
    EXPECT_EQ(step.state.lastLevel, 60);
    EXPECT_EQ(step.notice, Notice::None);
    step = nextStep(step.state, C, 55);
    EXPECT_EQ(step.state.lastLevel, 60);
}

// --- readers -----------------------------------------------------------------

// Feeds the text in pieces of `piece` bytes, as reads of that size would deliver it.
template <class Scan>
auto scan(const std::string& text, std::size_t piece = 128)
{
    Scan s;
    for (std::size_t at = 0; at < text.size(); at += piece)
        if (s.feed(text.data() + at, text.data() + std::min(text.size(), at + piece)))
            break;
    return s.result();
}

std::optional<int32_t> streamInt(const std::string& text)
{
    std::istringstream in(text);
    int value = 0;
    if (!(in >> value))
        return std::nullopt;
    return value;
}

std::optional<Status> streamStatus(const std::string& text)
{
    std::istringstream in(text);
    std::string word;
    if (!(in >> word))
        return std::nullopt;
    return word == "Charging" ? Status::Charging : word == "Discharging" ? Status::Discharging : Status::Other;
}

// Pieces that exercise every branch of extraction: blanks of every kind, signs, digit runs,
// the 32-bit limits, junk that looks close to a number or a status word.
std::string randomText(std::mt19937& rng)
{
    static const std::vector<std::string> pieces = {
        " ", "\t", "\n", "\v", "\f", "\r", std::string(1, '\0'), "+", "-", "0", "7", "42", "000",
        "2147483647", "2147483648", "-2147483648", "2147483649", "4294967296", "99999999999999999999",
        "x", "0x1A", "1,000", "1.5", "e", "\xff", "\xa0", "Charging", "Discharging", "charging",
        "Not charging", "Full", "Chargin", "Chargingg", "Discharging\r", std::string(300, ' '),
        std::string(5000, '9'), std::string(3000, 'a')};
    std::uniform_int_distribution<std::size_t> count(0, 5), pick(0, pieces.size() - 1);
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n)
        text += pieces[pick(rng)];
    return text;
}

TEST(Readers, AgreeWithStreamExtraction)
{
    std::mt19937 rng(20261216);
    for (int i = 0; i < 50000; ++i) {
        std::string text = randomText(rng);
        std::size_t piece = i % 3 == 0 ? 1 : i % 3 == 1 ? 7 : 128;
        ASSERT_EQ(scan<IntScan>(text, piece), streamInt(text)) << testing::PrintToString(text);
        ASSERT_EQ(scan<WordScan>(text, piece), streamStatus(text)) << testing::PrintToString(text);
    }
}

TEST(Readers, NumbersAtTheEdges)
{
    const std::pair<std::string, std::optional<int32_t>> cases[] = {
        {"57\n", 57},
        {"100", 100},
        {"  \n\t-0", 0},
        {"+5", 5},
        {"007", 7},
        {"-2147483648", INT32_MIN},
        {"2147483647\n", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {std::string(200, '0') + "42", 42},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"-", std::nullopt},
        {"+ 5", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", 12},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(scan<IntScan>(text), expected) << testing::PrintToString(text);
        EXPECT_EQ(streamInt(text), expected) << testing::PrintToString(text);
    }
}

class FileFixture : public testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }
    void write(const std::string& content)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    std::string path = testing::TempDir() + "vornel-reader-" + std::to_string(getpid());
};

TEST_F(FileFixture, ReadsAcrossManyBuffers)
{
    write(std::string(100000, ' ') + "42 junk");
    EXPECT_EQ(readLevel(path.c_str()), 42);
    write("\n\n" + std::string(100000, 'C') + " Charging");
    EXPECT_EQ(readStatus(path.c_str()), Status::Other);
    write(std::string(70000, '\t') + "Charging");
    EXPECT_EQ(readStatus(path.c_str()), Status::Charging);
    write("Not charging\n");
    EXPECT_EQ(readStatus(path.c_str()), Status::Other);
    write("Discharging\n");
    EXPECT_EQ(readStatus(path.c_str()), Status::Discharging);
}

TEST_F(FileFixture, MissingOrEmptyFileFails)
{
    EXPECT_EQ(readLevel(path.c_str()), std::nullopt);
    EXPECT_EQ(readStatus(path.c_str()), std::nullopt);
    write("   \n");
    EXPECT_EQ(readLevel(path.c_str()), std::nullopt);
    EXPECT_EQ(readStatus(path.c_str()), std::nullopt);
}

TEST_F(FileFixture, ReadIntStopsAtItsLimit)
{
    write("    17");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readInt(fd, 4), std::nullopt);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(readInt(fd, 6), 17);
    close(fd);
}

}  // namespace
