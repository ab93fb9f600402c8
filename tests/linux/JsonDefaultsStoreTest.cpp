#include "platform/linux/desktop/JsonDefaultsStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "OrvoCore/DeviceRegistry.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/DefaultsReading.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

class JsonDefaultsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvo-defaults-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        root = pattern;
        folder = root / "config" / "orvo";
        path = folder / "defaults.json";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root, folder, path;
};

DefaultsDictionary everyType() {
    DefaultsDictionary nested{{"flag", true}, {"bytes", DefaultsBytes{1, 2}}, {"when", DefaultsDate{12.5}}};
    return {
        {"bool.true", true},
        {"bool.false", false},
        {"int.zero", 0},
        {"int.negative", -42},
        {"int.beyondDouble", std::int64_t{9007199254740993}},  // 2^53 + 1: lost if read as a double
        {"int.max", std::numeric_limits<std::int64_t>::max()},
        {"double.integral", 2.0},
        {"double.fraction", 0.1},
        {"double.huge", 1e300},
        {"double.tiny", 5e-324},
        {"double.negativeZero", -0.0},
        {"double.infinite", -std::numeric_limits<double>::infinity()},
        {"text.korean", "가리키기 시작"},
        {"text.empty", ""},
        {"text.lookalike", "{\"$data\": \"AA==\"}"},
        {"bytes", DefaultsBytes{0, 255, 10, 13, 0x80}},
        {"bytes.empty", DefaultsBytes{}},
        {"date", DefaultsDate{1709280000.25}},
        {"array", DefaultsArray{1, 2.5, "three", DefaultsArray{}, DefaultsDictionary{}, DefaultsBytes{7}}},
        {"dictionary", DefaultsDictionary{{"inner", nested}, {"list", DefaultsArray{"a", "b"}}}},
        // Dictionaries that look like the file's typed values must come back as dictionaries.
        {"dictionary.lookalike.data", DefaultsDictionary{{"$data", "AAEC"}}},
        {"dictionary.lookalike.date", DefaultsDictionary{{"$date", 5.0}}},
        {"dictionary.lookalike.dict", DefaultsDictionary{{"$dict", DefaultsDictionary{}}}},
        {"key with \"quotes\" and\nnewline", 1},
    };
}

TEST_F(JsonDefaultsStoreTest, ValuesOfEveryTypeSurviveAReopenWithTheirTypes) {
    const DefaultsDictionary values = everyType();
    {
        JsonDefaultsStore store(path);
        for (const auto& [key, value] : values) store.set(key, value);
        store.set("removed", "soon gone");
        store.remove("removed");
        store.set("nan", std::numeric_limits<double>::quiet_NaN());
        EXPECT_TRUE(store.lastWriteSucceeded());
    }
    JsonDefaultsStore reopened(path);
    EXPECT_FALSE(reopened.movedAside());
    auto nan = reopened.object("nan");
    ASSERT_TRUE(nan && nan->is<double>());
    EXPECT_TRUE(std::isnan(*nan->get<double>()));
    DefaultsDictionary rest = reopened.contents();
    rest.erase("nan");
    EXPECT_EQ(rest, values);
    EXPECT_TRUE(std::signbit(*reopened.object("double.negativeZero")->get<double>()));
    EXPECT_FALSE(reopened.object("removed"));
}

TEST_F(JsonDefaultsStoreTest, TheFileIsPlainJsonWithIntegersDoublesBytesAndDatesApart) {
    JsonDefaultsStore store(path);
    store.set("count", 3);
    store.set("ratio", 2.0);
    store.set("data", DefaultsBytes{0, 255});
    store.set("checked", DefaultsDate{1709280000});
    ASSERT_TRUE(store.flush());

    std::string text = readFile(path);
    EXPECT_NE(text.find("\"count\": 3"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ratio\": 2.0"), std::string::npos) << text;
    auto json = nlohmann::json::parse(text);
    EXPECT_TRUE(json["count"].is_number_integer());
    EXPECT_TRUE(json["ratio"].is_number_float());
    EXPECT_EQ(json["data"], nlohmann::json({{"$data", "AP8="}}));
    EXPECT_EQ(json["checked"]["$date"].get<double>(), 1709280000);
}

TEST_F(JsonDefaultsStoreTest, AFileThatCannotBeParsedIsMovedAsideAndTheStoreStartsEmpty) {
    fs::create_directories(folder);
    for (std::string_view text : {"{\"broken\": ", "[1, 2]", "", "\"just text\"", "{\"a\": 1} trailing"}) {
        SCOPED_TRACE(std::string(text));
        writeFile(path, text);
        auto before = filesIn(folder);
        JsonDefaultsStore store(path);
        EXPECT_TRUE(store.contents().empty());
        ASSERT_TRUE(store.movedAside());
        EXPECT_EQ(store.movedAside()->parent_path(), folder);
        EXPECT_TRUE(store.movedAside()->filename().string().starts_with("defaults.json.corrupt-"));
        EXPECT_EQ(readFile(*store.movedAside()), text) << "the unreadable file must be kept as it was";
        EXPECT_FALSE(fs::exists(path));
        // Several in the same second each keep their own copy.
        EXPECT_EQ(filesIn(folder).size(), before.size());

        store.set("fresh", true);
        store.flush();
        EXPECT_EQ(JsonDefaultsStore(path).contents(), (DefaultsDictionary{{"fresh", true}}));
        fs::remove(path);
    }
    EXPECT_EQ(filesIn(folder).size(), 5u);
}

// At the top a value the store cannot hold counts as not set; inside a container it stays as a
// null element, so the container does not pass for one of texts or of numbers.
TEST_F(JsonDefaultsStoreTest, ValuesTheStoreCannotHoldAreLeftOutAtTheTopAndKeptAsNullInside) {
    fs::create_directories(folder);
    writeFile(path, R"({"keep": 1, "null": null, "badBase64": {"$data": "%%%"}, "badDate": {"$date": "x"},
                       "list": [1, null, 2, {"$data": 5}], "dict": {"a": "x", "b": null},
                       "big": 18446744073709551615})");
    const DefaultsDictionary expected{{"keep", 1},
                                      {"list", DefaultsArray{1, DefaultsNull{}, 2, DefaultsNull{}}},
                                      {"dict", DefaultsDictionary{{"a", "x"}, {"b", DefaultsNull{}}}},
                                      {"big", 18446744073709551615.0}};
    {
        JsonDefaultsStore store(path);
        EXPECT_FALSE(store.movedAside());
        EXPECT_EQ(store.contents(), expected);
        store.set("other", true);  // rewrites the file
    }
    DefaultsDictionary reread = JsonDefaultsStore(path).contents();
    reread.erase("other");
    EXPECT_EQ(reread, expected);
}

// Readers that want only texts get none from a container holding a null.
TEST_F(JsonDefaultsStoreTest, ANullAmongTextsMakesTheWholeValueForeignToTextReaders) {
    fs::create_directories(folder);
    writeFile(path, R"({"connection.approvedDevices": {"1122334455667788": "폰", "00000000000000ab": null},
                       "connection.wifiApproved": {"1122334455667788": "폰"},
                       "presentation.knownScreens": ["DP-1", null]})");
    JsonDefaultsStore store(path);
    DeviceRegistry registry(store);
    EXPECT_TRUE(registry.approved().empty());
    EXPECT_FALSE(registry.isApproved("1122334455667788"));
    // The key holds a value, if a bad one: the old key is not migrated over it.
    EXPECT_TRUE(store.object("connection.approvedDevices")->is<DefaultsDictionary>());
    EXPECT_EQ(textArrayValue(store, "presentation.knownScreens"), std::nullopt);
}

TEST_F(JsonDefaultsStoreTest, TheFolderIsCreatedPrivateAndLeftoverTemporaryFilesAreRemoved) {
    {
        JsonDefaultsStore store(path);
        EXPECT_FALSE(fs::exists(folder)) << "nothing is written before the first change";
        store.set("a", 1);
    }
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    writeFile(folder / "defaults.json.tmp-abc123", "{\"half");
    JsonDefaultsStore reopened(path);
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{"defaults.json"});
    EXPECT_EQ(reopened.contents(), (DefaultsDictionary{{"a", 1}}));
}

TEST_F(JsonDefaultsStoreTest, AWriteThatFailsKeepsTheValueInMemoryAndTheFileAsItWas) {
    JsonDefaultsStore store(path);
    store.set("a", 1);
    store.flush();
    std::string before = readFile(path);
    // A plain file where the store's folder must be makes every write fail, even as root.
    JsonDefaultsStore blocked(path / "defaults.json");
    std::vector<std::string> problems;
    blocked.onWriteProblem = [&](const std::string& problem) { problems.push_back(problem); };
    for (int i = 0; i < 3; ++i) {
        blocked.set("b", i);
        EXPECT_FALSE(blocked.flush());
    }
    EXPECT_FALSE(blocked.lastWriteSucceeded());
    EXPECT_EQ(blocked.object("b"), DefaultsValue(2));
    EXPECT_EQ(readFile(path), before);
    // Said once, with what is wrong.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(path.string()), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("Not a directory"), std::string::npos) << problems[0];

    // Once the way is clear, a flush writes what was kept, and says that it could.
    fs::remove(path);
    EXPECT_TRUE(blocked.flush());
    EXPECT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems.back(), "");
    EXPECT_EQ(JsonDefaultsStore(path / "defaults.json").contents(), (DefaultsDictionary{{"b", 2}}));
}

// A dragged slider: changes come faster than the disk takes them, and the last one is what stays.
TEST_F(JsonDefaultsStoreTest, ChangesReachTheDiskOnTheirOwnAndTheLastOneWins) {
    JsonDefaultsStore store(path);
    for (int i = 0; i <= 500; ++i) store.set("pointer.degreesAcrossWidth", 20.0 + i * 0.1);
    store.set("pointer.mode", 2);
    store.remove("pointer.mode");
    const auto onDisk = [&] { return JsonDefaultsStore::decode(readFile(path)); };
    // No flush: the writer gets there by itself.
    test::waitUntil([&] { return onDisk() == store.contents(); });
    EXPECT_EQ(onDisk(), (DefaultsDictionary{{"pointer.degreesAcrossWidth", 70.0}}));
    EXPECT_TRUE(store.flush());
}

// What was set is on the disk when the store goes, and when the process ends through exit()
// without unwinding (as Qt ends it when the X server goes away).
TEST_F(JsonDefaultsStoreTest, PendingChangesAreWrittenWhenTheStoreGoesOrTheProcessExits) {
    {
        JsonDefaultsStore store(path);
        store.set("a", 1);
    }
    EXPECT_EQ(JsonDefaultsStore::decode(readFile(path)), (DefaultsDictionary{{"a", 1}}));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* store = new JsonDefaultsStore(path);  // never destroyed
        store->set("b", 2);
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(JsonDefaultsStore::decode(readFile(path)), (DefaultsDictionary{{"a", 1}, {"b", 2}}));
}

TEST_F(JsonDefaultsStoreTest, ASymbolicLinkedFileIsReplacedBehindTheLink) {
    fs::create_directories(folder);
    fs::path real = root / "dotfiles" / "orvo.json";
    fs::create_directories(real.parent_path());
    writeFile(real, "{}");
    fs::create_symlink(real, path);
    JsonDefaultsStore store(path);
    store.set("a", 1);
    store.flush();
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(JsonDefaultsStore(real).contents(), (DefaultsDictionary{{"a", 1}}));
}

// A process killed at any moment of a burst of changes leaves a file that parses, holding one of
// the states it wrote, never an older one than the last completed write. The changes are written
// coalesced by the store's writer while the setting thread now and then flushes at the same time.
TEST_F(JsonDefaultsStoreTest, KillingTheWriterDuringABurstNeverLeavesAnUnreadableFile) {
    std::mt19937 random(20240301);
    std::int64_t lastSeen = 0;
    const std::string payload(64000, 'x');  // makes each write long enough to be cut
    for (int round = 0; round < 1000; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            JsonDefaultsStore store(path);
            std::int64_t counter =
                store.object("counter") ? *store.object("counter")->get<std::int64_t>() : 0;
            (void)!write(ready[1], "r", 1);
            for (;;) {
                ++counter;
                store.set("payload", payload + std::to_string(counter));
                store.set("counter", counter);
                if (counter % 16 == 0) store.flush();
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        usleep(std::uniform_int_distribution<useconds_t>(0, 12000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        JsonDefaultsStore store(path);
        ASSERT_FALSE(store.movedAside()) << "round " << round << " left a file that cannot be parsed";
        if (auto counter = store.object("counter")) {
            ASSERT_TRUE(counter->is<std::int64_t>());
            std::int64_t value = *counter->get<std::int64_t>();
            ASSERT_GE(value, lastSeen) << "round " << round;
            lastSeen = value;
            // Set just before the counter, so it is at least as new.
            auto stored = store.object("payload");
            ASSERT_TRUE(stored && stored->is<std::string>());
            std::int64_t payloadCounter = std::stoll(stored->get<std::string>()->substr(payload.size()));
            ASSERT_TRUE(payloadCounter == value || payloadCounter == value + 1) << "round " << round;
        }
    }
    EXPECT_GT(lastSeen, 0) << "the writer never got a write through";
    std::cout << "changes on the disk after 1000 kills: " << lastSeen << "\n";
    EXPECT_TRUE(std::all_of(fs::directory_iterator(folder), fs::directory_iterator(), [](const auto& entry) {
        return !entry.path().filename().string().starts_with("defaults.json.corrupt");
    }));
}

}  // namespace
}  // namespace orvo::desktop
