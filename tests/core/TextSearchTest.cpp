#include "OrvoCore/TextSearch.h"

#include <gtest/gtest.h>

#include <string_view>

using orvo::unicode::containsIgnoringCase;

namespace {

struct Case {
    std::string_view text;
    std::string_view part;
    bool found;
};

TEST(TextSearch, ContainsIgnoringCase) {
    const Case cases[] = {
        {"DELL U2720Q", "dell u27", true},
        {"DELL U2720Q", "U2720Q", true},
        {"DELL U2720Q", "u2721", false},
        {"LG HDR 4K", "", false},  // an empty part matches nothing
        {"", "lg", false},
        {"Straße Beamer", "STRASSE", true},  // full case folding
        {"ÉCRAN",
         "\x65\xCC\x81"
         "cran",
         true},                       // decomposed é against composed É
        {"Ｄｅｌｌ", "dell", false},  // full-width letters stay apart
        {"ΟΘΌΝΗ", "οθόνη", true},
        {"내장 디스플레이", "디스플레이", true},
        {"Bad \xFF Screen", "bad \xFF screen", true},  // ill-formed: ASCII letters folded
        {"Bad \xFF Screen", "BAD \xFE", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containsIgnoringCase(c.text, c.part), c.found)
            << "\"" << c.text << "\" / \"" << c.part << "\"";
    }
}

}  // namespace
