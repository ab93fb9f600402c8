#include "OrvoReceiver/Localization.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/LinkState.h"

using namespace orvo;
namespace fs = std::filesystem;

namespace {

// Writes a gettext catalog (.mo, little-endian, no hash table) with the given messages.
void writeCatalog(const fs::path& file, std::map<std::string, std::string> messages) {
    messages[""] = "Content-Type: text/plain; charset=UTF-8\n";  // the header entry
    const auto n = static_cast<std::uint32_t>(messages.size());
    const std::uint32_t originals = 28, translations = originals + 8 * n;
    std::uint32_t offset = translations + 8 * n;
    std::string strings;
    auto put = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string originalTable, translationTable;
    auto add = [&](std::string& tableOut, const std::string& text) {
        put(tableOut, static_cast<std::uint32_t>(text.size()));
        put(tableOut, offset);
        strings += text;
        strings.push_back('\0');
        offset += static_cast<std::uint32_t>(text.size() + 1);
    };
    for (const auto& [id, text] : messages) add(originalTable, id);  // std::map keeps them sorted
    for (const auto& [id, text] : messages) add(translationTable, text);
    std::string header;
    for (auto v : {0x950412deu, 0u, n, originals, translations, 0u, offset}) put(header, v);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << header << originalTable << translationTable << strings;
}

class Localization : public ::testing::Test {
protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        setenv("LANGUAGE", "ko", 1);
        // gettext remembers a catalog it failed to find by its path, so every test has its own folder.
        auto test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = fs::temp_directory_path() / ("orvo-l10n-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        unsetenv("LANGUAGE");
        std::setlocale(LC_ALL, "C");
    }
    fs::path dir;
};

TEST_F(Localization, WithoutACatalogEveryTextIsItself) {
    bindLocalization(dir.string());
    EXPECT_EQ(L("켜짐"), "켜짐");
    EXPECT_EQ(L(menuStatusText(LinkState::waiting)), "컨트롤러 기다리는 중…");
    EXPECT_EQ(L(""), "");
}

TEST_F(Localization, LooksTextsUpInTheOrvoDomain) {
    writeCatalog(dir / "ko" / "LC_MESSAGES" / "orvo.mo",
                 {{"켜짐", "on"}, {"블루투스", "Zz Bluetooth"}, {"와이파이", "Aa Wi-Fi"}});
    writeCatalog(dir / "ko" / "LC_MESSAGES" / "other.mo", {{"꺼짐", "off"}});
    bindLocalization(dir.string());

    EXPECT_EQ(L("켜짐"), "on");
    EXPECT_EQ(L(bluetoothText(LinkState::connected)), "on");
    EXPECT_EQ(L("꺼짐"), "꺼짐");  // only in another domain
    // The empty id is the catalog's header in gettext; the lookup must not show it.
    EXPECT_EQ(L(""), "");
    EXPECT_EQ(L(std::string_view("켜짐\0x", 8)), std::string("켜짐\0x", 8));
    // Routes are sorted as shown, after the lookup.
    EXPECT_EQ(routeText({"블루투스", "와이파이"}), "Aa Wi-Fi · Zz Bluetooth");
}

}  // namespace
