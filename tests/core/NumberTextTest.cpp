#include "OrvoCore/NumberText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "support/ScopedLocale.h"

using namespace orvo;

namespace {

struct Case {
    double value;
    int decimals;
    bool withSign;
    const char* text;
};

// What the receiver's texts and logs show: the magnifier's zoom, milliseconds of a gap, signed
// angles and quaternion parts, the motion log's seconds.
constexpr Case cases[] = {
    {2.0, 1, false, "2.0"},
    {2.25, 1, false, "2.2"},  // halves round as printf does, to the even neighbour when exact
    {2.35, 1, false, "2.4"},  // 2.35 is a little above 2.35 in binary
    {1234.5, 0, false, "1234"},
    {1235.5, 0, false, "1236"},
    {0.0004, 3, false, "0.000"},
    {12345678.9, 1, false, "12345678.9"},  // no grouping of thousands
    {-3.14159, 4, false, "-3.1416"},
    {0.0, 1, true, "+0.0"},
    {-0.0, 1, true, "-0.0"},
    {7.5, 1, true, "+7.5"},
    {-12.25, 2, true, "-12.25"},
};

TEST(NumberText, WritesWhatPrintfWritesInTheCLocale) {
    for (const Case& c : cases) {
        char printed[64];
        std::snprintf(printed, sizeof printed, c.withSign ? "%+.*f" : "%.*f", c.decimals, c.value);
        EXPECT_EQ(fixedText(c.value, c.decimals, c.withSign), c.text) << c.value;
        EXPECT_EQ(fixedText(c.value, c.decimals, c.withSign), printed) << c.value;
    }
    EXPECT_EQ(fixedText(std::numeric_limits<double>::max(), 0).size(), 309u) << "the largest double fits";
}

TEST(NumberText, KeepsTheFullStopInACommaLocale) {
    test::ScopedLocale german;
    if (!german.active()) GTEST_SKIP() << test::ScopedLocale::commaLocale << " is not generated here";
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.1f", 2.0);
    ASSERT_STREQ(printed, "2,0") << "the locale writes no comma: the test would prove nothing";
    for (const Case& c : cases) EXPECT_EQ(fixedText(c.value, c.decimals, c.withSign), c.text) << c.value;
}

}  // namespace
