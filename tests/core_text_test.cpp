/*
 * Tests for the text helpers: case-blind search, splitting, hex command items, identity text and
 * CRC, trimming, ASCII case, path joining, and lookup beside the program. The last fixture points
 * NUVAR_HOME at a temporary folder for that lookup.
 */
#include "core/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// Positions count from 1 and 0 means not found. An empty needle, empty text, a start past the end
// or a needle longer than the text all give 0, and start 0 searches like start 1.
TEST(TextSearch, PositionsAreOneBasedAndIgnoreCase) {
    struct Case {
        std::string_view sub, text;
        size_t start, pos;
    };
    const Case cases[] = {
        {"qlr", "<<QLR4 ^10", 1, 3}, {"QLR", "no header", 1, 0},
        {"", "abc", 1, 0},           {"a", "", 1, 0},
        {"ab", "abAB", 2, 3},        {"ab", "abAB", 4, 0},
        {"b", "ab", 0, 2},           {"x", "ab", 99, 0},
        {"abc", "ab", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sub) + " in " + std::string(c.text));
        EXPECT_EQ(PosNoCaseFrom(c.sub, c.text, c.start), c.pos);
        if (c.start == 1) {
            EXPECT_EQ(PosNoCase(c.sub, c.text), c.pos);
        }
    }
}

// Both split at the first marker, matched case-blind, so p= finds P=. With no marker the
// after-text is empty but the before-text is the whole text, and TextAfterSlash keeps it all.
TEST(TextSearch, TextAroundMarker) {
    EXPECT_EQ(TextAfter("=", "@P=$001F40"), "$001F40");
    EXPECT_EQ(TextAfter("p=", "@P=$001F40"), "$001F40");
    EXPECT_EQ(TextAfter("=", "no marker"), "");
    EXPECT_EQ(TextAfter("=", "a=b=c"), "b=c");
    EXPECT_EQ(TextBefore("=", "a=b=c"), "a");
    EXPECT_EQ(TextBefore("X", "a=b=c"), "a=b=c");
    EXPECT_EQ(TextAfterSlash("@H/0A1F"), "0A1F");
    EXPECT_EQ(TextAfterSlash("0A1F"), "0A1F");
    EXPECT_EQ(TextAfterSlash("a/b/c"), "b/c");
}

// The list starts as "stale" to show that SplitText replaces it. A trailing separator never adds
// an empty last piece, and empty text gives no pieces even with keepEmpty set.
TEST(TextSplit, EmptyPiecesAndTrailingSeparator) {
    struct Case {
        std::string_view text;
        bool keepEmpty;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a;b;c", false, {"a", "b", "c"}},
        {"a;;b;", true, {"a", "", "b"}},
        {"a;;b;", false, {"a", "b"}},
        {";a", true, {"", "a"}},
        {";;", true, {"", ""}},
        {";;", false, {}},
        {"", true, {}},
        {"abc", true, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::vector<std::string> list{"stale"};
        SplitText(c.text, ';', list, c.keepEmpty);
        EXPECT_EQ(list, c.pieces);
    }
}

// Each character becomes $, two upper-case hex digits and a semicolon. Empty text gives nothing.
TEST(TextHex, CommandItems) {
    EXPECT_EQ(TextToHexItems("AB"), "$41;$42;");
    EXPECT_EQ(TextToHexItems(""), "");
    EXPECT_EQ(TextToHexItems(" \r"), "$20;$0D;");
    // Characters up to 255 keep their code, anything above is sent as "X".
    EXPECT_EQ(TextToHexItems("\xC3\xA9"), "$E9;"); // e-acute, UTF-8
    EXPECT_EQ(TextToHexItems("\xC4\x8D"), "$58;"); // c-caron, code 0x10D
    EXPECT_EQ(TextToHexItems("\xE2\x82\xAC"
                             "D"),
              "$58;$44;"); // euro sign, then D
    // A byte that is not UTF-8 is an 8-bit character of its own.
    EXPECT_EQ(TextToHexItems("\xE9"
                             "A"),
              "$E9;$41;");
    // A lead byte at the end of the text with nothing following it is also sent as a byte of its
    // own.
    EXPECT_EQ(TextToHexItems("\xC4"), "$C4;");
    EXPECT_EQ(ByteToHex(0x0A), "0A");
    EXPECT_EQ(ByteToHex(0xFF), "FF");
}

TEST(TextIdentity, TextAndCrc) {
    // The text form is byte 0, a dash, bytes 1 to 6 as stored, an asterisk and then byte 7.
    const std::array<uint8_t, 8> id{0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C, 0xA2};
    EXPECT_EQ(IdToText(id), "02-00000001B81C*A2");
    // 1-Wire ROM code 02 1C B8 01 00 00 00 has CRC A2; the identity stores it reversed.
    EXPECT_EQ(IdCrc8(id), 0xA2);
    const uint8_t rom[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    // Running the CRC over the code plus its own CRC byte gives 0, which is the usual 1-Wire
    // validity check.
    EXPECT_EQ(Crc8(rom, sizeof rom), 0xA2);
    const uint8_t withCrc[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
    EXPECT_EQ(Crc8(withCrc, sizeof withCrc), 0);
    // Byte 7 does not take part.
    auto other = id;
    other[7] = 0x00;
    EXPECT_EQ(IdCrc8(other), 0xA2);
}

// GuessSeparator picks whichever of comma and semicolon occurs more often. A tie or neither gives
// semicolon, so 1,2;3 with one of each gives semicolon.
TEST(TextMisc, CountsSeparatorsAndPadding) {
    EXPECT_EQ(CountChar("a;b;;c", ';'), 3u);
    EXPECT_EQ(CountChar("", ';'), 0u);
    EXPECT_EQ(GuessSeparator("1,2,3;4"), ",");
    EXPECT_EQ(GuessSeparator("1,2;3;4"), ";");
    EXPECT_EQ(GuessSeparator("1,2;3"), ";");
    EXPECT_EQ(GuessSeparator(""), ";");
    EXPECT_EQ(ZeroPad(42, 5), "00042");
    // The sign is dropped and digits are never cut. INT64_MIN prints its full magnitude, which
    // int64_t itself cannot hold.
    EXPECT_EQ(ZeroPad(-42, 5), "00042");
    EXPECT_EQ(ZeroPad(123456, 3), "123456");
    EXPECT_EQ(ZeroPad(0, 0), "0");
    EXPECT_EQ(ZeroPad(std::numeric_limits<int64_t>::min(), 1), "9223372036854775808");
}

// The start is one-based and the length is clamped to the text. Start 0 acts as 1, and a start
// past the end gives empty.
TEST(TextMisc, SubstringTrimUpper) {
    EXPECT_EQ(SubAt("abcdef", 2, 3), "bcd");
    EXPECT_EQ(SubAt("abcdef", 5, 10), "ef");
    EXPECT_EQ(SubAt("abcdef", 7, 1), "");
    EXPECT_EQ(SubAt("abcdef", 0, 2), "ab");
    EXPECT_EQ(SubAt("", 1, 2), "");
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(UpperCase("qlr4-ab\xE9"), "QLR4-AB\xE9");
}

TEST(TextMisc, TrimsDifferInWhatTheyTakeOff) {
    // Trim and TrimView take every control character, TrimBlanks white space only.
    EXPECT_EQ(TrimView("\x01 a b\x1A\r\n"), "a b");
    EXPECT_EQ(TrimBlanks("\x01 a b\x1A\r\n"), "\x01 a b\x1A");
    // Space, tab, vertical tab, form feed, CR and LF are all taken off.
    EXPECT_EQ(TrimBlanks(" \t\v\f a \r\n"), "a");
    const std::string nbsp = "\xA0"
                             "a\xA0"; // not ASCII: kept
    EXPECT_EQ(TrimBlanks(nbsp), nbsp);
    EXPECT_EQ(TrimBlanks(" \n "), "");
}

TEST(TextMisc, LetterCaseIsAsciiOnly) {
    EXPECT_EQ(LowerCase("QLR4-AB\xC9"), "qlr4-ab\xC9");
    EXPECT_TRUE(EqualNoCase("ADAPTER", "Adapter"));
    EXPECT_TRUE(EqualNoCase("", ""));
    EXPECT_FALSE(EqualNoCase("Adapter", "Adapters"));
    // These are the Latin-1 capital and small e-acute, yet neither LowerCase nor EqualNoCase folds
    // them.
    EXPECT_FALSE(EqualNoCase("\xC9", "\xE9"));
}

// Trailing slashes collapse to one, a root of any number of slashes stays a single slash, and an
// empty folder adds none.
TEST(TextMisc, JoinPathPutsOneSlash) {
    struct Case {
        const char* folder;
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"/data", "a.csv", "/data/a.csv"},
        {"/data/", "a.csv", "/data/a.csv"},
        {"/data//", "a.csv", "/data/a.csv"},
        {"/", "a.csv", "/a.csv"},
        {"//", "a.csv", "/a.csv"},
        {"rel", "a.csv", "rel/a.csv"},
        {"", "a.csv", "a.csv"}, // no folder: the name stays relative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(JoinPath(c.folder, c.name), c.path);
    }
}

// Points NUVAR_HOME at a fresh folder holding beside.txt, and restores the previous value or
// unsets it afterwards.
class FindBesideProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("nuvar_text_test_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        const char* old = std::getenv("NUVAR_HOME");
        if (old) oldHome_ = old;
        hadHome_ = old != nullptr;
        ::setenv("NUVAR_HOME", dir_.c_str(), 1);
        std::ofstream(dir_ / "beside.txt") << "x";
    }
    void TearDown() override {
        if (hadHome_)
            ::setenv("NUVAR_HOME", oldHome_.c_str(), 1);
        else
            ::unsetenv("NUVAR_HOME");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string oldHome_;
    bool hadHome_ = false;
};

// A relative name found in the program folder is rewritten to its full path. An absolute one stays
// as it is. A name found nowhere returns false and is left unchanged.
TEST_F(FindBesideProgramTest, ResolvesAgainstApplicationFolder) {
    std::string name = "beside.txt";
    ASSERT_FALSE(fs::exists(name)); // not in the working directory
    EXPECT_TRUE(FindBesideProgram(name));
    EXPECT_TRUE(fs::equivalent(name, dir_ / "beside.txt"));

    std::string absolute = (dir_ / "beside.txt").string();
    EXPECT_TRUE(FindBesideProgram(absolute));
    EXPECT_EQ(absolute, (dir_ / "beside.txt").string());

    std::string missing = "nowhere.txt";
    EXPECT_FALSE(FindBesideProgram(missing));
    EXPECT_EQ(missing, "nowhere.txt");

    std::string empty;
    EXPECT_FALSE(FindBesideProgram(empty));
}

} // namespace
} // namespace nuvar
