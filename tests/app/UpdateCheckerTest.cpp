/*
 * Drives the update checker on a simulated clock and run loop with scripted HTTP answers, so that
 * days of schedule and slow requests pass in an instant. A check fetches the feed, settles on a
 * state and, when the answer is usable, stores the date and, for an offered update, the feed in
 * the defaults, where a later checker finds them. The bundle and the stored feed therefore have to
 * be in place before make; after that a test starts a check and advances the loop. Parameterised
 * suites cover where the feed comes from, how a check ends and when one is due.
 */
#include "OrvoReceiver/UpdateChecker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/support/SimPlatformFixture.h"
#include "app/support/UpdateStatePrinting.h"
#include "platform/sim/RecordingWorkspace.h"
#include "platform/sim/ScriptedHttpClient.h"
#include "platform/sim/SimSystemInfo.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr const char* feedAddress = "https://updates.example.com/orvo/feed.json";
constexpr const char* pageAddress = "https://example.com/orvo/download";
constexpr double hour = 3600;

// Joins the JSON from strings with no escaping, so the arguments must hold no quotes or
// backslashes. An empty minimumSystem leaves that key out, while feedDocument("1.1", "14.5") ends
// in "minimumSystem": "14.5"}. The text is also compared byte for byte with the stored feed.
std::string feedDocument(const std::string& version, const std::string& minimumSystem = "") {
    std::string text = R"({"version": ")" + version + R"(", "page": ")" + pageAddress + R"(")";
    if (!minimumSystem.empty()) text += R"(, "minimumSystem": ")" + minimumSystem + R"(")";
    return text + "}";
}

// The feed is kept in the defaults as bytes, and one stored as a string is ignored, so a test that
// seeded plain text would behave as if no feed were stored.
DefaultsBytes bytesOf(const std::string& text) {
    return DefaultsBytes(text.begin(), text.end());
}

UpdateState availableState(const std::string& version) {
    return UpdateState::available(UpdateNotice{version, pageAddress, std::nullopt});
}

class UpdateCheckerTest : public test::SimPlatformFixture {
protected:
    sim::ScriptedHttpClient http{sim.runLoop};
    sim::RecordingWorkspace workspace;
    sim::SimSystemInfo system;  // 14.5.0
    // Declared after the client, workspace and system it is handed, so it is destroyed before
    // them.
    std::unique_ptr<UpdateChecker> checker;
    std::vector<UpdateState> notices;  // the state at every onChange

    UpdateCheckerTest() { sim.bundle.updateFeedURL = feedAddress; }  // running version 1.0

    // Drops the old checker first; the assignment alone would build the new one while the old was
    // still alive. The handler is attached after construction, so a state restored from the
    // defaults does not appear in notices. Entries from an earlier checker stay in the list until
    // a test clears them.
    UpdateChecker& make(const std::optional<std::string>& feedOverride = std::nullopt) {
        checker.reset();
        checker = std::make_unique<UpdateChecker>(
            feedOverride, sim.bundle, sim.defaults,
            UpdateChecker::Services{sim.clock, sim.runLoop, http, workspace, system});
        checker->onChange = [this] { notices.push_back(checker->state()); };
        return *checker;
    }

    // The answer stays in place for further requests until another call replaces it, and the delay
    // counts in simulated seconds.
    void serve(const std::string& body, std::optional<int> status = 200, double delay = 0) {
        http.answer(feedAddress, {status, body, delay, false});
    }

    std::optional<DefaultsValue> stored(std::string_view key) const { return sim.defaults.object(key); }
};

// Where the feed comes from, and whether the checker is configured.
struct LocationCase {
    const char* name;
    std::optional<std::string> feedOverride;
    std::optional<std::string> infoValue;  // the feed built in
    std::string version;
    std::optional<std::string> expectedURL;
    // Kept apart from expectedURL because a good address is not enough: with version "1.0-beta"
    // the address is still reported, but the checker is not configured.
    bool configured;
    friend void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }
};

class FeedLocationTest : public UpdateCheckerTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(FeedLocationTest, TakesTheFeedFromTheLaunchOptionOrTheBundle) {
    const LocationCase& c = GetParam();
    if (c.infoValue) {
        sim.bundle.updateFeedURL = *c.infoValue;
    } else {
        // The fixture's constructor has put a feed into the bundle, so a row without one must take
        // it out.
        sim.bundle.updateFeedURL.reset();
    }
    sim.bundle.shortVersion = c.version;
    auto& updater = make(c.feedOverride);
    EXPECT_EQ(updater.feedURL(), c.expectedURL);
    EXPECT_EQ(updater.isConfigured(), c.configured);
    EXPECT_EQ(updater.state(), UpdateState::idle());
}

// The two sources follow different rules. The bundle's value is trimmed and must be https, with
// the scheme in small or capital letters. A launch option may also be a file address but is taken
// as written, so a leading space spoils it. A refused option does not fall back to the bundle:
// OverrideHttpNoFallback has a good bundle feed and still ends with no address.
INSTANTIATE_TEST_SUITE_P(
    Locations, FeedLocationTest,
    ::testing::Values(
        LocationCase{"BundleHttps", std::nullopt, feedAddress, "1.0", feedAddress, true},
        LocationCase{"BundleTrimmed", std::nullopt, std::string(" \t") + feedAddress + "\n", "1.0",
                     feedAddress, true},
        LocationCase{"BundleSchemeInCapitals", std::nullopt, "HTTPS://updates.example.com/f.json", "1.0",
                     "HTTPS://updates.example.com/f.json", true},
        LocationCase{"BundlePlainHttp", std::nullopt, "http://updates.example.com/f.json", "1.0",
                     std::nullopt, false},
        LocationCase{"BundleFileRefused", std::nullopt, "file:///tmp/feed.json", "1.0", std::nullopt, false},
        LocationCase{"BundleEmpty", std::nullopt, "   ", "1.0", std::nullopt, false},
        LocationCase{"BundleMissing", std::nullopt, std::nullopt, "1.0", std::nullopt, false},
        LocationCase{"BundleNotAURL", std::nullopt, "updates example", "1.0", std::nullopt, false},
        LocationCase{"OverrideFile", "file:///tmp/feed.json", std::nullopt, "1.0", "file:///tmp/feed.json",
                     true},
        LocationCase{"OverrideHttps", "https://staging.example.com/f.json", feedAddress, "1.0",
                     "https://staging.example.com/f.json", true},
        LocationCase{"OverrideHttpNoFallback", "http://localhost:8000/f.json", feedAddress, "1.0",
                     std::nullopt, false},
        LocationCase{"OverrideNotTrimmed", std::string(" ") + feedAddress, feedAddress, "1.0", std::nullopt,
                     false},
        LocationCase{"NoVersion", std::nullopt, feedAddress, "", feedAddress, false},
        LocationCase{"VersionNotNumeric", std::nullopt, feedAddress, "1.0-beta", feedAddress, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateCheckerTest, AnUnconfiguredCheckerNeverGoesToTheNetwork) {
    sim.bundle.updateFeedURL.reset();
    // A newer version waits in the defaults, yet the state stays idle, so an unconfigured checker
    // ignores the stored feed as well.
    sim.defaults.set("updates.lastFeed", bytesOf(feedDocument("2.0")));
    auto& updater = make();
    updater.startAutomaticChecks([] { return true; });
    updater.checkNow();
    advance(2 * 86400);
    EXPECT_THAT(http.requests(), IsEmpty());
    EXPECT_EQ(updater.state(), UpdateState::idle());
    EXPECT_EQ(sim.runLoop.scheduledTimers(), 0u);
}

TEST_F(UpdateCheckerTest, SendsOneAnonymousCappedRequest) {
    serve(feedDocument("1.0"), 200, /*delay=*/1);
    auto& updater = make();
    updater.checkNow();
    updater.checkNow();  // already running: no second request
    EXPECT_EQ(updater.state(), UpdateState::checking());
    ASSERT_EQ(http.requests().size(), 1u);
    const HttpRequest& request = http.requests()[0];
    EXPECT_EQ(request.url, feedAddress);
    EXPECT_THAT(request.headers, ElementsAre(Pair("User-Agent", "Orvo"), Pair("Accept-Language", "*")));
    EXPECT_EQ(request.timeout, 60);
    EXPECT_EQ(request.resourceTimeout, 15);
    EXPECT_EQ(request.maximumBodyBytes, 16385u);

    advance(1);
    EXPECT_EQ(updater.state(), UpdateState::upToDate());
    updater.checkNow();  // the first one is over: this one goes out
    EXPECT_EQ(http.requests().size(), 2u);
}

// One check from a fresh start, and what it leaves behind.
struct OutcomeCase {
    const char* name;
    sim::ScriptedAnswer answer;
    UpdateState expected;
    // Only an answer that could be used counts as a check. After a failure the date stays unset,
    // which lets the next hourly tick try again.
    bool storesDate;
    std::optional<std::string> storedFeed;  // "updates.lastFeed" afterwards; none: removed or untouched
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class CheckOutcomeTest : public UpdateCheckerTest, public ::testing::WithParamInterface<OutcomeCase> {};

// The stored feed can be replaced by a new offer, removed when a good answer offers nothing, or
// left alone when the check fails. Seeding it with 1.0 makes removed and untouched tell apart, and
// since that is not newer than the running 1.0 the checker still starts idle.
TEST_P(CheckOutcomeTest, EndsInTheStateTheFeedCallsFor) {
    const OutcomeCase& c = GetParam();
    http.answer(feedAddress, c.answer);
    // A stale stored feed: the running version is already as new.
    sim.defaults.set("updates.lastFeed", bytesOf(feedDocument("1.0")));
    auto& updater = make();
    ASSERT_EQ(updater.state(), UpdateState::idle());
    updater.checkNow();
    runPending();

    EXPECT_THAT(notices, ElementsAre(UpdateState::checking(), c.expected));
    if (c.storesDate) {
        EXPECT_EQ(stored("updates.lastChecked"), DefaultsValue(DefaultsDate{sim.clock.now()}));
    } else {
        EXPECT_EQ(stored("updates.lastChecked"), std::nullopt);
    }
    if (c.storedFeed) {
        EXPECT_EQ(stored("updates.lastFeed"), DefaultsValue(bytesOf(*c.storedFeed)));
    } else if (c.storesDate) {
        EXPECT_EQ(stored("updates.lastFeed"), std::nullopt);
    } else {
        EXPECT_EQ(stored("updates.lastFeed"), DefaultsValue(bytesOf(feedDocument("1.0"))));  // untouched
    }
}

const std::string newer = feedDocument("1.1");
// Valid JSON, but longer than a feed may be: the client stops reading after 16385 bytes.
const std::string oversized =
    R"({"version": "1.1", "page": "https://example.com/", "padding": ")" + std::string(20000, 'x') + R"("})";

// Versions compare by number, so 1.0.0 equals 1.0. The system is 14.5.0: a minimum of 15.0 hides
// the update and stores no feed, while 14.5 is just met. Status 204 fails even with a good body,
// and so does valid JSON whose page is plain http.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckOutcomeTest,
    ::testing::Values(
        OutcomeCase{"SameVersion", {200, feedDocument("1.0")}, UpdateState::upToDate(), true, std::nullopt},
        OutcomeCase{"SameVersionWrittenLonger",
                    {200, feedDocument("1.0.0")},
                    UpdateState::upToDate(),
                    true,
                    std::nullopt},
        OutcomeCase{"Newer", {200, newer}, availableState("1.1"), true, newer},
        OutcomeCase{"NewerButNeedsNewerSystem",
                    {200, feedDocument("1.1", "15.0")},
                    UpdateState::upToDate(),
                    true,
                    std::nullopt},
        OutcomeCase{"NewerForThisSystem",
                    {200, feedDocument("1.1", "14.5")},
                    UpdateState::available(UpdateNotice{"1.1", pageAddress, "14.5"}),
                    true,
                    feedDocument("1.1", "14.5")},
        OutcomeCase{"Status404", {404, newer}, UpdateState::failed(), false, std::nullopt},
        OutcomeCase{"Status204", {204, newer}, UpdateState::failed(), false, std::nullopt},
        OutcomeCase{"NoAnswer", {std::nullopt, "", 0, true}, UpdateState::failed(), false, std::nullopt},
        OutcomeCase{"NotJSON", {200, "<html>maintenance</html>"}, UpdateState::failed(), false, std::nullopt},
        OutcomeCase{"PlainHttpPage",
                    {200, R"({"version": "1.1", "page": "http://example.com/"})"},
                    UpdateState::failed(),
                    false,
                    std::nullopt},
        OutcomeCase{"Oversized", {200, oversized}, UpdateState::failed(), false, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateCheckerTest, StopsReadingAnOversizedFeedAtTheLimit) {
    serve(oversized);
    auto& updater = make();
    updater.checkNow();
    runPending();
    ASSERT_EQ(http.responses().size(), 1u);
    EXPECT_EQ(http.responses()[0].body.size(), 16385u);
    EXPECT_EQ(updater.state(), UpdateState::failed());
}

TEST_F(UpdateCheckerTest, ReadsAFeedFileGivenAtLaunch) {
    ASSERT_TRUE(sim.logFolder.append("feed.json", feedDocument("1.2")));
    // No answer is scripted for this address, so the body can only come from the file written
    // above.
    const std::string address = "file://" + sim.logFolder.path("feed.json").string();
    sim.bundle.updateFeedURL.reset();
    auto& updater = make(address);
    ASSERT_TRUE(updater.isConfigured());
    updater.checkNow();
    runPending();
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].url, address);
    EXPECT_EQ(updater.state(), availableState("1.2"));
}

TEST_F(UpdateCheckerTest, KeepsOfferingAKnownUpdateThroughAFailedCheck) {
    sim.defaults.set("updates.lastFeed", bytesOf(newer));
    auto& updater = make();
    ASSERT_EQ(updater.state(), availableState("1.1"));

    // The restored offer survives the failure: the state passes through checking and returns to
    // available instead of failed, with the stored feed and date left as they were.
    serve("not found", 404, /*delay=*/2);
    updater.checkNow();
    EXPECT_EQ(updater.state(), UpdateState::checking());
    advance(2);
    EXPECT_THAT(notices, ElementsAre(UpdateState::checking(), availableState("1.1")));
    EXPECT_EQ(stored("updates.lastFeed"), DefaultsValue(bytesOf(newer)));
    EXPECT_EQ(stored("updates.lastChecked"), std::nullopt);

    // From a state without a known update the same answer is a failure.
    serve(feedDocument("1.0"));
    // Version 1.0 is not newer, so this check ends up to date and clears the known update. The 404
    // after it has no offer to go back to and shows as failed.
    updater.checkNow();
    runPending();
    serve("not found", 404);
    updater.checkNow();
    runPending();
    EXPECT_EQ(updater.state(), UpdateState::failed());
}

TEST_F(UpdateCheckerTest, NotifiesOnlyRealChanges) {
    serve(feedDocument("1.0"));
    auto& updater = make();
    updater.checkNow();
    runPending();
    notices.clear();
    updater.checkNow();
    runPending();
    EXPECT_THAT(notices, ElementsAre(UpdateState::checking(), UpdateState::upToDate()));

    // While a known update is re-checked, a request that cannot start again changes nothing.
    serve(newer, 200, /*delay=*/1);
    notices.clear();
    updater.checkNow();
    // Ignored while the first request runs; a notice for it would show as a second checking in the
    // list.
    updater.checkNow();
    advance(1);
    EXPECT_THAT(notices, ElementsAre(UpdateState::checking(), availableState("1.1")));
}

TEST_F(UpdateCheckerTest, RelaunchShowsAKnownUpdateWithoutARequest) {
    sim.defaults.set("updates.lastFeed", bytesOf(newer));
    // Checked an hour ago, so two more hours make three and no check falls due; the offer comes
    // from the defaults alone.
    sim.defaults.set("updates.lastChecked", DefaultsDate{sim.clock.now() - hour});
    auto& updater = make();
    EXPECT_EQ(updater.state(), availableState("1.1"));
    EXPECT_THAT(notices, IsEmpty());
    updater.startAutomaticChecks([] { return true; });
    advance(2 * hour);
    EXPECT_THAT(http.requests(), IsEmpty());

    // Once this version is the one announced, the stored feed is no longer news.
    sim.bundle.shortVersion = "1.1";
    // Idle, not up to date, because this checker has not made a check yet.
    EXPECT_EQ(make().state(), UpdateState::idle());
    // Nor is a stored feed that no longer parses.
    sim.bundle.shortVersion = "1.0";
    sim.defaults.set("updates.lastFeed", bytesOf("{\"version\": 3}"));
    EXPECT_EQ(make().state(), UpdateState::idle());
    // Nor one stored as something other than bytes.
    sim.defaults.set("updates.lastFeed", newer);
    EXPECT_EQ(make().state(), UpdateState::idle());
}

// When the first automatic request goes out, for a given last successful check.
struct ScheduleCase {
    const char* name;
    // A date here holds an offset that the test adds to the launch time: -86400 becomes one day
    // before launch. Another kind of value is stored unchanged.
    std::optional<DefaultsValue> lastChecked;  // relative to launch, in seconds, as a date
    double firstRequestAt;                     // seconds after launch
    friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }
};

class ScheduleTest : public UpdateCheckerTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, ChecksWhenADayHasPassed) {
    const ScheduleCase& c = GetParam();
    if (c.lastChecked) {
        DefaultsValue value = *c.lastChecked;
        if (const auto* date = value.get<DefaultsDate>())
            value = DefaultsDate{sim.clock.now() + date->secondsSince1970};
        sim.defaults.set("updates.lastChecked", value);
    }
    serve(feedDocument("1.0"));
    auto& updater = make();
    updater.startAutomaticChecks([] { return true; });
    advance(c.firstRequestAt - 0.001);
    EXPECT_THAT(http.requests(), IsEmpty());
    advance(0.001);
    EXPECT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(updater.state(), UpdateState::upToDate());
    // The successful check counts from now: no further request within the next day.
    advance(86400 - 2 * hour);
    EXPECT_EQ(http.requests().size(), 1u);
}

// The checker looks five seconds after launch and then at each full hour, and sends a request once
// a day has passed. With 23 hours behind it, five seconds are not enough, and at the first hour
// the age is exactly 24. With 23.5 hours the day is over after 30 minutes, but the next look is
// still at the hour. A date in the future, or a value that is no date, does not hold the check
// back.
INSTANTIATE_TEST_SUITE_P(
    Schedules, ScheduleTest,
    ::testing::Values(ScheduleCase{"NeverChecked", std::nullopt, 5},
                      ScheduleCase{"ADayAgo", DefaultsDate{-86400}, 5},
                      ScheduleCase{"TwentyThreeHoursAgo", DefaultsDate{-23 * hour}, hour},
                      ScheduleCase{"TwentyThreeAndAHalfHoursAgo", DefaultsDate{-23.5 * hour}, hour},
                      ScheduleCase{"InTheFuture", DefaultsDate{hour}, 5},
                      ScheduleCase{"StoredAsANumber", DefaultsValue(1.0), 5}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateCheckerTest, RetriesAFailedCheckAtTheNextHourlyTick) {
    http.answer(feedAddress, {std::nullopt, "", 0, /*failed=*/true});
    auto& updater = make();
    updater.startAutomaticChecks([] { return true; });
    updater.startAutomaticChecks([] { return true; });  // a second start adds no ticks
    // One for the look after five seconds and one for the hourly tick.
    EXPECT_EQ(sim.runLoop.scheduledTimers(), 2u);
    advance(5);
    EXPECT_EQ(updater.state(), UpdateState::failed());
    EXPECT_EQ(http.requests().size(), 1u);
    // Hours count from the start and not from the first check: 5 + 3595 seconds is the first tick.
    // The failure stored no date, so the check is still due then and again an hour later.
    advance(hour - 5);
    EXPECT_EQ(http.requests().size(), 2u);
    advance(hour);
    EXPECT_EQ(http.requests().size(), 3u);
}

TEST_F(UpdateCheckerTest, TheSettingGatesOnlyAutomaticChecks) {
    bool enabled = false;
    serve(newer);
    auto& updater = make();
    // Captured by reference, so the later change of enabled reaches the checker without another
    // start.
    updater.startAutomaticChecks([&] { return enabled; });
    advance(3 * hour);
    EXPECT_THAT(http.requests(), IsEmpty());
    EXPECT_EQ(updater.state(), UpdateState::idle());

    updater.checkNow();
    runPending();
    EXPECT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(updater.state(), availableState("1.1"));

    // Asked at each tick: switching it on lets the next due tick check.
    sim.defaults.remove("updates.lastChecked");
    enabled = true;
    advance(hour);
    EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(UpdateCheckerTest, OpensThePageOnlyOfAnAvailableUpdate) {
    serve(feedDocument("1.0"));
    auto& updater = make();
    updater.openUpdatePage();
    updater.checkNow();
    runPending();
    updater.openUpdatePage();
    EXPECT_THAT(workspace.openedURLs(), IsEmpty());

    serve(newer);
    updater.checkNow();
    runPending();
    updater.openUpdatePage();
    EXPECT_THAT(workspace.openedURLs(), ElementsAre(pageAddress));
}

TEST_F(UpdateCheckerTest, DroppingTheCheckerAbandonsItsRequest) {
    serve(newer, 200, /*delay=*/10);
    make().checkNow();
    EXPECT_EQ(http.runningCount(), 1u);
    checker.reset();
    EXPECT_EQ(http.runningCount(), 0u);
    // Runs past the ten seconds at which the answer was due, so a late delivery after the checker
    // is gone would show up here.
    advance(20);
    EXPECT_THAT(http.responses(), IsEmpty());
    EXPECT_EQ(stored("updates.lastChecked"), std::nullopt);
}

}  // namespace
}  // namespace orvo
