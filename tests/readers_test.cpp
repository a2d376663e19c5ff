#include "readers.h"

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

// Feeds the text in pieces of `piece` bytes, as reads of that size would deliver it.
template <class Scan>
auto scan(const std::string& text, std::size_t piece = 128)
{
    // Starts fresh for each text. feed returns true once it needs no more input; result also
    // settles a number or word that the end of the text cut off. An empty text goes straight to
    // result.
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
    // Extraction also fails on overflow, so 2147483648 gives no value instead of a clamped one.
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
    return word == "Charging"      ? Status::Charging
           : word == "Discharging" ? Status::Discharging
           : word == "Full"        ? Status::Full
           : word == "Not"         ? Status::NotCharging
                                   : Status::Other;
}

// Pieces that exercise every branch of extraction: blanks of every kind, signs, digit runs,
// the 32-bit limits, junk that looks close to a number or a status word.
std::string randomText(std::mt19937& rng)
{
    static const std::vector<std::string> pieces = {
        " ", "\t", "\n", "\v", "\f", "\r", std::string(1, '\0'), "+", "-", "0", "7", "42", "000",
        "2147483647", "2147483648", "-2147483648", "2147483649", "4294967296", "99999999999999999999",
        "x", "0x1A", "1,000", "1.5", "e", "\xff", "\xa0", "Charging", "Discharging", "charging",
        "Not charging", "Full", "Fully", "full", "Not", "Nothing", "Chargin", "Chargingg", "Discharging\r", std::string(300, ' '),
        std::string(5000, '9'), std::string(3000, 'a')};
    std::uniform_int_distribution<std::size_t> count(0, 5), pick(0, pieces.size() - 1);
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n)
        text += pieces[pick(rng)];
    return text;
}

TEST(Readers, AgreeWithStreamExtraction)
{
    // A fixed seed repeats the same texts on each run, so a mismatch can be reproduced.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 50000; ++i) {
        std::string text = randomText(rng);
        // One byte at a time splits every sign, number and word; 7 splits them at shifting places;
        // 128 leaves short texts whole.
        std::size_t piece = i % 3 == 0 ? 1 : i % 3 == 1 ? 7 : 128;
        ASSERT_EQ(scan<IntScan>(text, piece), streamInt(text)) << testing::PrintToString(text);
        ASSERT_EQ(scan<WordScan>(text, piece), streamStatus(text)) << testing::PrintToString(text);
    }
}

TEST(Readers, NumbersAtTheEdges)
{
    // The negative limit reaches one further than the positive. 200 zeros before 42 show that the
    // value decides on overflow, not the count of digits, and they cross a border between pieces.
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
        // Tests the reference too, so that the random comparison rests on a checked answer.
        EXPECT_EQ(streamInt(text), expected) << testing::PrintToString(text);
    }
}

class FileFixture : public testing::Test {
protected:
    // Runs after a failed assertion too; if no file was written, the failed removal is ignored.
    void TearDown() override { std::remove(path.c_str()); }
    void write(const std::string& content)
    {
        // Opening with "wb" empties the file, so one test can write several contents in turn
        // without remains of a longer one.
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
}

TEST_F(FileFixture, TellsEveryStatusTheKernelWrites)
{
    const std::pair<const char*, Status> cases[] = {
        {"Charging\n", Status::Charging},  {"Discharging\n", Status::Discharging},
        {"Full\n", Status::Full},          {"Not charging\n", Status::NotCharging},
        {"Unknown\n", Status::Other},
    };
    for (const auto& [text, status] : cases) {
        write(text);
        EXPECT_EQ(readStatus(path.c_str()), status) << text;
    }
}

TEST_F(FileFixture, MissingOrEmptyFileFails)
{
    // The fixture creates no file by itself, so these two reads meet a missing one.
    EXPECT_EQ(readLevel(path.c_str()), std::nullopt);
    EXPECT_EQ(readStatus(path.c_str()), std::nullopt);
    write("   \n");
    EXPECT_EQ(readLevel(path.c_str()), std::nullopt);
    EXPECT_EQ(readStatus(path.c_str()), std::nullopt);
}

// Kept open, a file is read afresh from its start every time, in one read where it is
// short; one that fails is opened again, so a battery that went away and came back is read.
TEST_F(FileFixture, AKeptFileReadsEveryChangeAndOpensAgainAfterAFailure)
{
    KeptFile file(path.c_str());
    EXPECT_EQ(file.readLevel(), std::nullopt);  // not there yet
    write("50\n");
    EXPECT_EQ(file.readLevel(), 50);
    write("9\n");
    EXPECT_EQ(file.readLevel(), 9);
    write(std::string(100000, ' ') + "42 junk");
    EXPECT_EQ(file.readLevel(), 42);
    // Gone as a battery's files go: reads of the old file fail; a new file comes in its place.
    write("");
    EXPECT_EQ(file.readLevel(), std::nullopt);
    std::remove(path.c_str());
    write("Discharging\n");
    EXPECT_EQ(file.readStatus(), Status::Discharging);
}

}  // namespace
