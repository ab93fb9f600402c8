/*
 * Pins down two small wire formats: an identity record, eight bytes of big-endian id followed by
 * the name, and a state message, a tag byte followed by a verdict byte. Tables of cases fix which
 * input is accepted, how a name is repaired, stripped and limited, and how an id turns into text.
 * Two loops over seeded random input then hold the decoders to expectations worked out from the
 * raw bytes. Records are assembled by helpers rather than by the class under test, so zero ids and
 * ill-formed names can be fed to it.
 */
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/UnicodeText.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/LinkVerdictPrinting.h"

namespace orvo {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of ControllerIdentity; in the unnamed namespace below, failures would not print in this form.
void PrintTo(const ControllerIdentity& identity, std::ostream* os) {
    *os << "ControllerIdentity{" << identity.id << ", \"" << identity.name << "\"}";
}

}  // namespace orvo

using namespace orvo;

namespace {

// U+FFFD in UTF-8. It takes three bytes, so a single bad input byte can use up three bytes of the
// name limit.
const std::string fffd = "\xEF\xBF\xBD";

// A literal passed here ends at its first zero byte, because the string_view is built from a plain
// char pointer. Input containing zeros has to be written as a Bytes list instead.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Copies the name as it is, with no repair and no limit, so that whatever changes in a decoded
// name was done by the decoder.
Bytes record(std::uint64_t id, std::string_view name) {
    Bytes out;
    appendBigEndian64(out, id);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

// Strict oracle from the library, independent of the decoder under test.
bool validUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    // Advances by the length of each decoded sequence, so the text is valid only if sequences
    // cover it exactly to the end. Empty text never enters the loop and counts as valid.
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(p + at, size - at, &codepoint);
        // utf8proc reports an ill-formed sequence as a negative length; refusing zero as well
        // means that every pass moves forward.
        if (length <= 0) return false;
        at += length;
    }
    return true;
}

std::string repeat(char c, std::size_t count) {
    return std::string(count, c);
}

}  // namespace

TEST(ControllerIdentity, DecodesRecords) {
    struct Case {
        const char* what;
        Bytes input;
        std::optional<ControllerIdentity> expected;
    };
    // Input under eight bytes or with an id of zero yields nothing, while exactly eight bytes is a
    // full record with an empty name. Some literals are split because a hex escape takes in every
    // hex digit after it: \x08 directly followed by A would read as one escape.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"seven bytes", {0, 0, 0, 0, 0, 0, 1}, std::nullopt},
        {"zero id with a name", record(0, "Phone"), std::nullopt},
        {"eight bytes, empty name", record(1, ""), ControllerIdentity(1, "")},
        {"big-endian id",
         bytes("\x01\x02\x03\x04\x05\x06\x07\x08"
               "A"),
         ControllerIdentity(0x0102030405060708, "A")},
        {"korean name", record(0xFFFFFFFFFFFFFFFF, "민수의 폰"),
         ControllerIdentity(0xFFFFFFFFFFFFFFFF, "민수의 폰")},
        {"invalid byte",
         record(7,
                "a\xFF"
                "b"),
         ControllerIdentity(7, "a" + fffd + "b")},
        {"long name is limited", record(7, repeat('n', 60)), ControllerIdentity(7, repeat('n', 48))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControllerIdentity::decode(c.input), c.expected) << c.what;
    }
}

TEST(ControllerIdentity, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The number of U+FFFD depends on how far a sequence was still possible. After E0, the byte 80
    // can never follow, so E0 80 AF gives three; F0 9F 98 is a correct start that merely ends
    // early, so it gives one. In the long example F1 80 80, E1 80 and C2 give one each before the
    // letter b.
    const std::vector<Case> cases = {
        {"\xFF", fffd},
        {"\x80\xBF", fffd + fffd},                        // lone continuation bytes
        {"\xC0\xAF", fffd + fffd},                        // overlong lead never starts a sequence
        {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98", fffd},                           // truncated at the end: one subpart
        {"a\xE2\x82"
         "b",
         "a" + fffd + "b"},                        // truncated before an ASCII byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // well-formed emoji kept
        // The standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        // The id of 1 only serves to get the record accepted, as zero would be refused. The
        // longest expected name is 22 bytes, so the limit does not interfere here.
        const auto identity = ControllerIdentity::decode(record(1, c.input));
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->name, c.expected) << testing::PrintToString(c.input);
    }
}

TEST(ControllerIdentity, LimitsNameByWholeCharacters) {
    const std::string flag = "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7";  // two regional indicators, 8 bytes
    const std::string eAcute = "e\xCC\x81";                       // e + combining acute, 3 bytes
    const std::string hanDecomposed = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // 한 as three jamo, 9 bytes
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // A character that does not fit is left out whole, and filling goes on with the ones after it.
    // With 47 letters, the three-byte syllable would make 50 and is skipped, then x brings the
    // name to 48. With 44 letters, the eight-byte flag would make 52, so x follows directly for
    // 45. The ill-formed byte is counted at its replaced size: 46 + 3 = 49 is too long, and b is
    // taken instead.
    const std::vector<Case> cases = {
        {"60 letters", repeat('a', 60), repeat('a', 48)},
        {"exactly 48", repeat('a', 48), repeat('a', 48)},
        {"korean syllable skipped, later letter kept", repeat('a', 47) + "한" + "x", repeat('a', 47) + "x"},
        {"flag that fits", repeat('a', 40) + flag, repeat('a', 40) + flag},
        {"flag is not split", repeat('a', 44) + flag + "x", repeat('a', 44) + "x"},
        {"accent stays with its letter", repeat('a', 46) + eAcute + "x", repeat('a', 46) + "x"},
        {"accented letter that fits", repeat('a', 45) + eAcute + "x", repeat('a', 45) + eAcute},
        {"decomposed syllable is not split", repeat('a', 44) + hanDecomposed + "xyz",
         repeat('a', 44) + "xyz"},
        {"zwj sequence is not split", repeat('a', 40) + family + "bc", repeat('a', 40) + "bc"},
        {"skip then fill", repeat('a', 46) + "한한" + "ab", repeat('a', 46) + "ab"},
        {"ill-formed bytes count as U+FFFD", repeat('a', 46) + "\xFF" + "b", repeat('a', 46) + "b"},
    };
    for (const auto& c : cases) {
        // Goes through the constructor, not decode, so the limit is shown to hold for identities
        // made locally too.
        const ControllerIdentity identity(5, c.input);
        EXPECT_EQ(identity.name, c.expected) << c.what;
        EXPECT_LE(identity.name.size(), ControllerIdentity::maxNameBytes) << c.what;
        EXPECT_EQ(identity.id, 5u);
    }
}

TEST(ControllerIdentity, NamesLoseControlAndFormatCharactersBeforeTheLimit) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // Only the control character itself goes: without its escape, the sequence leaves the
    // printable "[31m" behind. The case with 100 line breaks fixes the order of the steps, since
    // limiting first would spend all 48 bytes on characters that are then removed, leaving an
    // empty name.
    const std::vector<Case> cases = {
        {"line breaks, tab, escape, DEL", "a\nb\r\tc\x1B[31md\x7F", "abc[31md"},
        {"C1 controls",
         "a\xC2\x85"
         "b\xC2\x9B"
         "c",
         "abc"},
        {"right-to-left override and isolates", "\xE2\x80\xAEgpj.exe\xE2\x81\xA6x\xE2\x81\xA9", "gpj.exex"},
        {"marks, soft hyphen, BOM, tags",
         "\xE2\x80\x8F"
         "a\xC2\xAD"
         "b\xEF\xBB\xBF"
         "c\xF3\xA0\x80\x81",
         "abc"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "abc"},
        {"joiners that scripts and emoji need stay",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xE2\x80\x8C",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xE2\x80\x8C"},
        {"removed before counting", std::string(100, '\n') + repeat('a', 48), repeat('a', 48)},
        {"64 KB of one override",
         [] {
             std::string s;
             // U+202E takes three bytes, so 21000 of them put 63000 bytes in front of the two
             // letters that must survive.
             for (int i = 0; i < 21000; ++i) s += "\xE2\x80\xAE";
             return s + "ok";
         }(),
         "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(ControllerIdentity::limitedName(c.input), c.expected) << c.what;
    // The constructor has to apply the same removal as the static function checked above.
    EXPECT_EQ(ControllerIdentity(1, "\xE2\x80\xAEname").name, "name");
}

TEST(ControllerIdentity, EncodesRecord) {
    const ControllerIdentity identity(0x0102030405060708, "폰");
    // The name follows the id directly, with no length field or terminator; its end is the end of
    // the record.
    EXPECT_EQ(identity.data(), bytes("\x01\x02\x03\x04\x05\x06\x07\x08\xED\x8F\xB0"));
    EXPECT_EQ(ControllerIdentity::decode(identity.data()), identity);
}

TEST(ControllerIdentity, IdentityTextAndCode) {
    struct Case {
        std::uint64_t id;
        const char* text;
        const char* code;
    };
    // The text is padded to 16 lowercase hex digits, and the code is its last four in upper case.
    // The id 1 shows that the padding counts: its code is 0001, not 1.
    const std::vector<Case> cases = {
        {1, "0000000000000001", "0001"},
        {0x0123456789abcdef, "0123456789abcdef", "CDEF"},
        {0xdeadbeefcafeab12, "deadbeefcafeab12", "AB12"},
        {0xFFFFFFFFFFFFFFFF, "ffffffffffffffff", "FFFF"},
    };
    for (const auto& c : cases) {
        const ControllerIdentity identity(c.id, "x");
        EXPECT_EQ(identity.idText(), c.text);
        EXPECT_EQ(ControllerIdentity::text(c.id), c.text);
        EXPECT_EQ(identity.code(), c.code);
    }
}

TEST(ControllerIdentity, CodeOfAnyText) {
    struct Case {
        std::string text;
        std::string code;
    };
    // The last four characters as a reader sees them, not bytes or code points. In abcde with a
    // combining accent there are five, so a is dropped and the accented e stays whole. Text with
    // four or fewer, such as "id" plus a flag, is kept in full and only upper-cased.
    const std::vector<Case> cases = {
        {"", ""},
        {"ab", "AB"},
        {"abcd", "ABCD"},
        {"bt-6f1e2d3c-aaaa-bbbb-cccc-0123456789ef", "89EF"},
        {"x한글ab", "한글AB"},              // never splits a sequence
        {"abcde\xCC\x81", "BCDE\xCC\x81"},  // the accent belongs to the last character
        {"id\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7",
         "ID\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7"},  // a flag is one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControllerIdentity::code(c.text), c.code) << c.text;
    }
}

TEST(LinkVerdict, RawValues) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int raw = 0; raw <= 255; ++raw) {
        const auto verdict = linkVerdictFromRaw(static_cast<std::uint8_t>(raw));
        EXPECT_EQ(verdict.has_value(), raw >= 1 && raw <= 4) << raw;
        if (verdict) {
            EXPECT_EQ(rawValue(*verdict), raw);
        }
    }
    // The loop above would still pass if two verdicts swapped their numbers; these lines tie each
    // name to its value on the wire.
    EXPECT_EQ(linkVerdictFromRaw(1), LinkVerdict::approved);
    EXPECT_EQ(linkVerdictFromRaw(2), LinkVerdict::pending);
    EXPECT_EQ(linkVerdictFromRaw(3), LinkVerdict::denied);
    EXPECT_EQ(linkVerdictFromRaw(4), LinkVerdict::needsPairing);
}

TEST(LinkVerdict, StateMessages) {
    EXPECT_EQ(stateData(LinkVerdict::needsPairing), (Bytes{0x02, 0x04}));
    EXPECT_EQ(stateData(LinkVerdict::approved), (Bytes{0x02, 0x01}));

    struct Case {
        Bytes input;
        std::optional<LinkVerdict> expected;
    };
    // Both bytes must be present and the tag must be 2. Bytes after the verdict are ignored, as
    // the message ending in FF shows.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{0x02}, std::nullopt},
        {{0x02, 0x00}, std::nullopt},
        {{0x01, 0x01}, std::nullopt},  // a receiver state record, not a verdict
        {{0x02, 0x05}, std::nullopt},
        {{0x02, 0x01, 0xFF}, LinkVerdict::approved},
        {{0x02, 0x02}, LinkVerdict::pending},
        {{0x02, 0x03}, LinkVerdict::denied},
        {{0x02, 0x04}, LinkVerdict::needsPairing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linkVerdictFromStateData(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(ControllerIdentity, RandomRecordsNeverBreakTheDecoder) {
    // The fixed seed repeats the same inputs on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 64);
    // The last name is exactly 48 bytes long, so one inserted byte is enough to take it past the
    // limit.
    const std::vector<Bytes> seeds = {
        record(1, ""),
        record(0x0123456789abcdef, "민수의 폰"),
        record(42, "Pixel \xF0\x9F\x87\xB0\xF0\x9F\x87\xB7 e\xCC\x81"),
        record(0xFFFFFFFFFFFFFFFF, repeat('w', 48)),
    };

    int roundTrips = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes input;
        if (round % 2 == 0) {
            input.resize(static_cast<std::size_t>(length(random)));
            for (auto& b : input) b = static_cast<std::uint8_t>(byte(random));
        } else {
            // This branch sees only odd rounds, so the round is halved before the modulo: rounds
            // 1, 3, 5 and 7 take seeds 0 to 3. Without halving, only seeds 1 and 3 would be used.
            input = seeds[static_cast<std::size_t>(round / 2) % seeds.size()];
            const int mutations = 1 + byte(random) % 3;
            for (int m = 0; m < mutations; ++m) {
                // An earlier truncation may have emptied the input, and a modulo by its size would
                // then divide by zero. Position 0 remains valid for the insertion below.
                const auto at = input.empty() ? 0 : static_cast<std::size_t>(byte(random)) % input.size();
                switch (byte(random) % 4) {
                    case 0:
                        if (!input.empty()) input[at] = static_cast<std::uint8_t>(byte(random));
                        break;
                    case 1: input.resize(at); break;
                    case 2:
                        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                                     static_cast<std::uint8_t>(byte(random)));
                        break;
                    default:
                        if (!input.empty()) input[at] ^= static_cast<std::uint8_t>(1 << (byte(random) % 8));
                        break;
                }
            }
        }

        const auto identity = ControllerIdentity::decode(input);
        std::uint64_t id = 0;
        // Rebuilds the id without the library's own byte-order code. For input under eight bytes
        // the value is partial, which does no harm because the size test below already refuses it.
        for (std::size_t i = 0; i < 8 && i < input.size(); ++i) id = (id << 8) | input[i];
        const bool decodable = input.size() >= 8 && id != 0;
        ASSERT_EQ(identity.has_value(), decodable) << testing::PrintToString(input);
        if (!identity) continue;

        EXPECT_EQ(identity->id, id);
        EXPECT_TRUE(validUTF8(identity->name)) << testing::PrintToString(input);
        EXPECT_LE(identity->name.size(), ControllerIdentity::maxNameBytes);
        // Subtracting 8 cannot wrap around: shorter input was expected to have no identity and has
        // left the round above. A record of exactly eight bytes gives an empty name.
        const std::string_view namePart(reinterpret_cast<const char*>(input.data()) + 8, input.size() - 8);
        // These are the names that decoding has no cause to change: nothing to replace, nothing to
        // cut, nothing to remove. Only for them must encoding return the input byte for byte.
        if (validUTF8(namePart) && namePart.size() <= ControllerIdentity::maxNameBytes &&
            unicode::withoutControlCharacters(namePart) == namePart) {
            EXPECT_EQ(identity->data(), input) << testing::PrintToString(input);
            ++roundTrips;
        }
        // Decoding is stable: the decoded record decodes to itself.
        EXPECT_EQ(ControllerIdentity::decode(identity->data()), identity);
    }
    // Without this floor the byte-for-byte check could pass by never being reached.
    EXPECT_GT(roundTrips, 500);
}

TEST(LinkVerdict, RandomMessagesNeverBreakTheDecoder) {
    std::mt19937 random(7321);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 64);
    int decoded = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes input(static_cast<std::size_t>(length(random)));
        for (auto& b : input) b = static_cast<std::uint8_t>(byte(random));
        if (round % 2 == 1 && !input.empty()) {
            // Mutations of valid messages: the tag kept, the verdict byte anywhere in range.
            input[0] = 2;
            // The remainder runs from 0 to 5, which covers the four verdicts and the invalid value
            // on either side of them.
            if (input.size() > 1) input[1] = static_cast<std::uint8_t>(byte(random) % 6);
        }
        const auto verdict = linkVerdictFromStateData(input);
        const bool valid = input.size() >= 2 && input[0] == 2 && input[1] >= 1 && input[1] <= 4;
        ASSERT_EQ(verdict.has_value(), valid) << testing::PrintToString(input);
        if (verdict) {
            // Encoding writes two bytes only, so the comparison leaves out whatever followed them
            // in the input.
            EXPECT_EQ(stateData(*verdict), (Bytes{input[0], input[1]}));
            ++decoded;
        }
    }
    // About two thirds of the 3000 altered messages carry a valid verdict, roughly 1900, so this
    // floor leaves ample room while still proving that the accepting path ran.
    EXPECT_GT(decoded, 1000);
}
