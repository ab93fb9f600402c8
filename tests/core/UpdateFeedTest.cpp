/*
 * Checks the path of an update feed from raw bytes to a decision: UpdateFeed::parse turns bytes
 * into an optional UpdateNotice, AppVersion gives its version texts an order, isNewer weighs the
 * notice against the running version and system, and shouldCheck says whether it is time to ask
 * again. Tables fix which texts are accepted and which refused. A seeded random test then checks
 * weaker promises, through expectSound, on inputs nobody wrote down.
 */
#include "OrvoCore/UpdateFeed.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace orvo {
// A missing minimum prints as (none), which keeps it apart from an empty text in a failure
// message.
void PrintTo(const UpdateNotice& n, std::ostream* os) {
    *os << "{" << n.version << ", " << n.page << ", " << n.minimumSystem.value_or("(none)") << "}";
}
}  // namespace orvo

using namespace orvo;
using namespace std::string_literals;

namespace {

// Copies by length, so NUL bytes inside the text reach the parser too.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::optional<UpdateNotice> parseText(std::string_view text) {
    return UpdateFeed::parse(bytes(text));
}

// value() throws when the text is no version, which fails the calling test, so this suits valid
// texts; the rejection test calls parse directly.
std::vector<int> partsOf(std::string_view text) {
    return AppVersion::parse(text).value().parts();
}

AppVersion version(std::string_view text) {
    return AppVersion::parse(text).value();
}

TEST(AppVersion, ParsesDottedNumbersAndDropsTrailingZeros) {
    struct Case {
        const char* text;
        std::vector<int> parts;
    };
    // Trailing zero components go, but one component stays: "1.2.0" becomes {1, 2} and "0.0"
    // becomes {0}. Zeros between other components are kept, as in 999999.0.0.1, and leading zeros
    // within a component mean nothing, so 01.002 is {1, 2}.
    const Case cases[] = {
        {"2", {2}},       {"1.10.3", {1, 10, 3}},    {"1.2.0", {1, 2}},  {"0.0", {0}},
        {"0", {0}},       {"1.2.3.4", {1, 2, 3, 4}}, {"01.002", {1, 2}}, {"999999.0.0.1", {999999, 0, 0, 1}},
        {"0.0.0.0", {0}}, {"10.0.20", {10, 0, 20}},
    };
    for (const auto& c : cases) EXPECT_EQ(partsOf(c.text), c.parts) << c.text;
}

TEST(AppVersion, RejectsAnythingElse) {
    // The limits are four components and six digits each: 999999 parses above, 1234567 is refused
    // here. The entries are std::string because of the two with a NUL: as a plain C string, "1\0"
    // would end at the NUL and be the valid version "1".
    const std::string cases[] = {
        "1.2.3.4.5",    "",    ".",       "1..2",      "1.2.", ".1", "1a",  "a",
        " 1",           "1 ",  "1234567", "1.1234567", "+1",   "-1", "1,2",
        "\xD9\xA1",      // ARABIC-INDIC DIGIT ONE
        "\xEF\xBC\x91",  // FULLWIDTH DIGIT ONE
        "1\0"s,         "\0"s,
    };
    // The quotes around the text make an empty entry or a stray blank visible in the message.
    for (const auto& text : cases) EXPECT_FALSE(AppVersion::parse(text).has_value()) << '"' << text << '"';
}

TEST(AppVersion, OrdersNumericallyWithMissingComponentsAsZero) {
    EXPECT_EQ(version("1.2"), version("1.2.0.0"));
    // Equal versions must not be less than each other in either direction, or sorting and the
    // derived comparisons would contradict the equality above.
    EXPECT_FALSE(version("1.2") < version("1.2.0.0"));
    EXPECT_FALSE(version("1.2.0.0") < version("1.2"));
    EXPECT_TRUE(version("1.2") <= version("1.2.0"));
    // Components compare as numbers, 9 before 10; compared as text, "1.10" would come first.
    EXPECT_TRUE(version("1.9") < version("1.10"));
    EXPECT_TRUE(version("2") > version("1.99.99"));
    EXPECT_TRUE(version("1.2") < version("1.2.0.1"));
    EXPECT_TRUE(version("0") < version("0.0.0.1"));
    EXPECT_TRUE(version("1.10") >= version("1.9.9.9"));
    EXPECT_NE(version("1.2"), version("1.2.1"));
}

// Also the starting material for the padding and mutation tests. The notes member is one the
// notice has no field for, and its presence must not spoil the feed.
constexpr std::string_view validFeed =
    R"({"version": "1.4.1", "page": "https://orvo.example/download", "minimumSystem": "13.0", "notes": [1, 2]})";

TEST(UpdateFeed, ParsesAFeed) {
    EXPECT_EQ(parseText(validFeed), (UpdateNotice{"1.4.1", "https://orvo.example/download", "13.0"}));
    // The texts are handed on as written: neither the leading zero of the version nor the
    // upper-case scheme is normalised, although both are understood.
    EXPECT_EQ(parseText(R"({"page": "HTTPS://Orvo.example/", "version": "01.4.0"})"),
              (UpdateNotice{"01.4.0", "HTTPS://Orvo.example/", std::nullopt}));
    // A UTF-8 byte order mark and blanks around the object are accepted, and so is a bracketed
    // IPv6 host with a port.
    EXPECT_EQ(parseText("\xEF\xBB\xBF"s + R"( {"version": "2", "page": "https://[::1]:8443/x?y#z"} )"),
              (UpdateNotice{"2", "https://[::1]:8443/x?y#z", std::nullopt}));
}

TEST(UpdateFeed, AnInvalidMinimumSystemIsDropped) {
    // The minimum is optional, so a wrong type or an unreadable version costs that one field. The
    // same faults in version or page refuse the whole document, as the next test shows.
    const char* cases[] = {
        R"({"version": "2.0", "page": "https://a.example", "minimumSystem": "Sonoma"})",
        R"({"version": "2.0", "page": "https://a.example", "minimumSystem": 14})",
        R"({"version": "2.0", "page": "https://a.example", "minimumSystem": null})",
        R"({"version": "2.0", "page": "https://a.example", "minimumSystem": "1.2.3.4.5"})",
    };
    for (const char* text : cases) {
        EXPECT_EQ(parseText(text), (UpdateNotice{"2.0", "https://a.example", std::nullopt})) << text;
    }
}

TEST(UpdateFeed, RefusesFaultyDocuments) {
    // One fault per entry, in groups: no JSON object, broken syntax, a missing or mistyped member,
    // a page that is not https with a host, NUL characters, and bad encoding. A bad byte in the
    // otherwise ignored member x still refuses the document. In the last entry the digit 2 is
    // written as \x32, because \0 followed by 2 would be read as a single octal escape.
    const std::string cases[] = {
        "",
        "not json",
        R"([{"version": "2.0", "page": "https://a.example"}])",
        R"("2.0")",
        "null",
        R"({"version": "2.0", "page": "https://a.example")",            // unterminated
        R"({"version": "2.0", "page": "https://a.example"} trailing)",  // garbage after the object
        R"({"version": "2.0", "page": "https://a.example", /* c */ "x": 1})",
        R"({"version": 2.0, "page": "https://a.example"})",
        R"({"version": "2.0.0.0.1", "page": "https://a.example"})",
        R"({"version": "v2", "page": "https://a.example"})",
        R"({"page": "https://a.example"})",
        R"({"version": "2.0"})",
        R"({"version": "2.0", "page": ["https://a.example"]})",
        R"({"version": "2.0", "page": "http://a.example"})",
        R"({"version": "2.0", "page": "ftp://a.example"})",
        R"({"version": "2.0", "page": "https:///download"})",
        R"({"version": "2.0", "page": "https:a.example"})",
        R"({"version": "2.0", "page": "https://user@/x"})",
        R"({"version": "2.0", "page": "//a.example/x"})",
        R"({"version": "2.0", "page": "a.example"})",
        R"({"version": "2.0", "page": ""})",
        R"({"version": "2.0", "page": "https://a b.example/"})",
        R"({"version": "2.0", "page": "https://a.example/\u0000"})",  // NUL inside the page text
        R"({"version": "2.0", "page": "https\u0000://a.example/"})",
        R"({"version": "2.0\u0000", "page": "https://a.example"})",
        // Not UTF-8: a stray continuation byte, an overlong form, a lone surrogate escape, and UTF-16.
        "{\"version\": \"2.0\", \"page\": \"https://a.example\", \"x\": \"\x80\"}",
        "{\"version\": \"2.0\", \"page\": \"https://a.example\", \"x\": \"\xC0\xAF\"}",
        R"({"version": "2.0", "page": "https://a.example", "x": "\ud800"})",
        "\xFF\xFE{\0\"\0v\0\"\0:\0\"\0\x32\0\"\0}\0"s,
    };
    for (const auto& text : cases) EXPECT_FALSE(parseText(text).has_value()) << text;
}

// A valid feed padded with trailing spaces to the given size.
std::string paddedFeed(std::size_t size) {
    std::string text(validFeed);
    // Blanks after the object are valid JSON, so padding changes the size and nothing else. resize
    // would cut the feed if size were below its length; the callers pass the limit or one more.
    text.resize(size, ' ');
    return text;
}

TEST(UpdateFeed, SizeLimitIsCheckedBeforeParsing) {
    EXPECT_EQ(UpdateFeed::maximumBytes, 16384u);
    EXPECT_TRUE(parseText(paddedFeed(UpdateFeed::maximumBytes)).has_value());
    // One byte over the limit, with the same feed inside as the accepted text above, so the size
    // alone explains the refusal.
    EXPECT_FALSE(parseText(paddedFeed(UpdateFeed::maximumBytes + 1)).has_value());
}

TEST(UpdateFeed, DeeplyNestedDocumentWithinTheLimitIsHandled) {
    const std::string head = R"({"version": "2.0", "page": "https://a.example", "x": )";
    // Each level takes an opening and a closing bracket, and one byte is kept for the final brace.
    // The head is 53 bytes, so the depth is (16384 - 53 - 1) / 2 = 8165 and the text fills the
    // limit exactly.
    const std::size_t depth = (UpdateFeed::maximumBytes - head.size() - 1) / 2;
    const std::string text = head + std::string(depth, '[') + std::string(depth, ']') + "}";
    ASSERT_LE(text.size(), UpdateFeed::maximumBytes);
    // The nesting sits in a member the notice does not use, so the feed must come through; a
    // parser that ran out of stack would end the test program instead.
    EXPECT_TRUE(parseText(text).has_value());
    // Opening brackets alone reach twice the depth, 16331 levels. The text is unterminated and
    // must be refused in the ordinary way.
    EXPECT_FALSE(parseText(head + std::string(UpdateFeed::maximumBytes - head.size(), '[')).has_value());
}

TEST(UpdateFeed, IsNewer) {
    struct Case {
        const char* name;
        const char* offered;
        std::optional<std::string> minimumSystem;
        const char* current;
        const char* system;
        bool expected;
    };
    // An unreadable offered or current version means no update, since nothing can be compared. An
    // unreadable system or minimum does not hold an update back. A system equal to the minimum is
    // enough: 14.2.0 satisfies 14.2.
    const Case cases[] = {
        {"same version", "1.4.1", std::nullopt, "1.4.1", "14.0", false},
        {"same version, other spelling", "1.4.0", std::nullopt, "1.4", "14.0", false},
        {"newer", "1.4.1", std::nullopt, "1.4", "14.0", true},
        {"older", "1.4", std::nullopt, "1.10", "14.0", false},
        {"numeric, not textual", "1.10", std::nullopt, "1.9", "14.0", true},
        {"current not a version", "1.4.1", std::nullopt, "1.4-beta", "14.0", false},
        {"offered not a version", "one", std::nullopt, "1.4", "14.0", false},
        {"system too old", "1.5", "14.2", "1.4", "13.6", false},
        {"system exactly the minimum", "1.5", "14.2", "1.4", "14.2.0", true},
        {"system newer than the minimum", "1.5", "14.2", "1.4", "15", true},
        {"system unreadable", "1.5", "14.2", "1.4", "Darwin", true},
        {"minimum unreadable", "1.5", "Sonoma", "1.4", "13.6", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly rather than parsed, so it can hold texts that parse would refuse or drop,
        // such as "one" and "Sonoma".
        const UpdateNotice notice{c.offered, "https://a.example", c.minimumSystem};
        EXPECT_EQ(UpdateFeed::isNewer(notice, c.current, c.system), c.expected);
    }
}

TEST(UpdateFeed, ShouldCheckOncePerDay) {
    const double now = 1'700'000'000;
    // A comparison with NaN is false, so testing the elapsed time against the interval alone would
    // answer no for good.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(UpdateFeed::checkInterval, 86400);
    EXPECT_TRUE(UpdateFeed::shouldCheck(std::nullopt, now));
    EXPECT_FALSE(UpdateFeed::shouldCheck(now, now));
    EXPECT_FALSE(UpdateFeed::shouldCheck(now - 86399, now));
    // The interval is inclusive: at 86399 seconds it is too early, at exactly 86400 a check is
    // due.
    EXPECT_TRUE(UpdateFeed::shouldCheck(now - 86400, now));
    EXPECT_TRUE(UpdateFeed::shouldCheck(now - 1e7, now));
    EXPECT_TRUE(UpdateFeed::shouldCheck(now + 1, now));  // the clock went backwards
    EXPECT_TRUE(UpdateFeed::shouldCheck(nan, now));      // a damaged stored date must not stop checks
}

// Any notice that comes out must keep the promises callers rely on.
void expectSound(const std::optional<UpdateNotice>& notice) {
    // Refusing damaged input is a correct outcome, so there is nothing further to check.
    if (!notice) return;
    EXPECT_TRUE(AppVersion::parse(notice->version).has_value()) << notice->version;
    EXPECT_TRUE(UpdateFeed::isSecurePage(notice->page)) << notice->page;
    // Independently of the URL parser: a host needs an authority, so the text starts "https://".
    std::string scheme = notice->page.substr(0, 8);
    // tolower is undefined for negative values, and char may be signed, hence the detour through
    // unsigned char.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(scheme, "https://") << notice->page;
    // Longer than the prefix alone, so something stands where the host belongs.
    EXPECT_GT(notice->page.size(), 8u) << notice->page;
    EXPECT_EQ(notice->page.find('\0'), std::string::npos);
    if (notice->minimumSystem) {
        EXPECT_TRUE(AppVersion::parse(*notice->minimumSystem).has_value());
    }
}

TEST(UpdateFeed, RandomInputNeverCrashesAndAcceptedNoticesAreSound) {
    // The fixed seed repeats the engine's sequence from run to run, so a failure can be reproduced
    // with the same standard library; the distributions may map the numbers differently in another
    // one.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 64);

    // Holds the characters that JSON, versions and https addresses are made of, so random picks
    // get further into the parsers than raw bytes do. The doubled backslash puts a real backslash
    // in the set, which lets escapes form; the last three bytes are a valid two-byte UTF-8
    // character and a stray continuation byte.
    const std::string alphabet = "0123456789.{}[]\":,https/ \\u0000\xC3\xA9\x80";
    for (int i = 0; i < 20000; ++i) {
        // The length may be 0, so empty input is among the cases.
        Bytes data(length(random));
        const bool readable = i % 2 == 0;  // half from a JSON-ish alphabet, half raw bytes
        for (auto& b : data) {
            b = readable ? static_cast<std::uint8_t>(
                               alphabet[static_cast<std::size_t>(byte(random)) % alphabet.size()])
                         : static_cast<std::uint8_t>(byte(random));
        }
        expectSound(UpdateFeed::parse(data));
        // The same bytes go to the version parser as well. This is a view into data, not a copy,
        // so it must not be used after data changes.
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        if (const auto parsed = AppVersion::parse(text)) {
            EXPECT_FALSE(parsed->parts().empty());
            // A zero may stand last just when it is the single part, as in {0}; otherwise it
            // should have been dropped.
            EXPECT_TRUE(parsed->parts().size() == 1 || parsed->parts().back() != 0);
        }
    }

    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes data = bytes(validFeed);
        // Cycles through 1, 2, 3 and 4 edits, so both lightly and more heavily damaged feeds
        // occur.
        const int edits = 1 + i % 4;
        for (int e = 0; e < edits; ++e) {
            // Made anew for each edit because erase and insert change the size. Four erasures
            // cannot empty the feed, so size() - 1 does not wrap around.
            std::uniform_int_distribution<std::size_t> at(0, data.size() - 1);
            const auto where = static_cast<std::ptrdiff_t>(at(random));
            // Replaces, removes or inserts one byte, each about a third of the time.
            switch (byte(random) % 3) {
                case 0:
                    data[static_cast<std::size_t>(where)] = static_cast<std::uint8_t>(byte(random));
                    break;
                case 1: data.erase(data.begin() + where); break;
                default: data.insert(data.begin() + where, static_cast<std::uint8_t>(byte(random))); break;
            }
        }
        const auto notice = UpdateFeed::parse(data);
        // The bool adds 1 for each accepted feed.
        accepted += notice.has_value();
        expectSound(notice);
    }
    EXPECT_GT(accepted, 0);  // the mutations must also reach the checks after JSON parsing
}

}  // namespace
