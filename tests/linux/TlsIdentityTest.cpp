#include "platform/linux/net/TlsIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QSslCertificate>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TlsIdentityTest : public testing::Test {
protected:
    // The default place, under a data folder of the test's own.
    fs::path data = fs::temp_directory_path() / ("orvo-tls-" + std::to_string(::getpid()));
    fs::path folder = data / "orvo" / "browser-controller";
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    TlsIdentityTest() { ::setenv("XDG_DATA_HOME", data.c_str(), 1); }
    ~TlsIdentityTest() override {
        ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(data);
    }

    TlsIdentity load(std::chrono::system_clock::time_point at, TlsIdentity::Options options = {}) {
        auto result = TlsIdentity::loadOrCreate(folder, at, options);
        if (const auto* problem = std::get_if<std::string>(&result)) ADD_FAILURE() << *problem;
        return std::get<TlsIdentity>(result);
    }

    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    }
};

TEST_F(TlsIdentityTest, MadeOnceWithAPrivateKeyAndReusedWithTheSameFingerprint) {
    const TlsIdentity first = load(now);
    EXPECT_EQ(modeOf(folder / "key.pem"), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    // Loosened by hand or an older version: tightened at the next load.
    fs::permissions(folder.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    EXPECT_EQ(load(now).fingerprint, first.fingerprint);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);

    const QSslCertificate certificate(QByteArray::fromStdString(first.certificatePem));
    ASSERT_FALSE(certificate.isNull());
    EXPECT_EQ(certificate.issuerDisplayName(), certificate.subjectDisplayName());
    EXPECT_EQ(first.fingerprint,
              certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString());
    // Under the 398 days browsers accept.
    EXPECT_LE(certificate.effectiveDate().daysTo(certificate.expiryDate()), 398);

    const TlsIdentity again = load(now + 24h);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(again.keyPem, first.keyPem);
}

TEST_F(TlsIdentityTest, AFolderGivenElsewhereLeavesTheFolderAroundItAlone) {
    // A folder that is not the application's (a test's, in /tmp) sits in one that is not ours.
    const fs::path around = data / "shared";
    fs::create_directories(around);
    fs::permissions(around, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(TlsIdentity::loadOrCreate(around / "identity", now, {})));
    EXPECT_EQ(modeOf(around / "identity"), 0700u);
    EXPECT_EQ(modeOf(around), 0755u);
}

TEST_F(TlsIdentityTest, ReplacedWhenCloseToExpiryDamagedOrItsKeyReadableByOthers) {
    const TlsIdentity::Options shortLived{.validity = 40 * 24h, .renewWithin = 30 * 24h};
    std::string fingerprint = load(now, shortLived).fingerprint;

    struct Step {
        const char* what;
        std::function<void()> change;
        std::chrono::hours later;
        bool replaced;
    };
    const std::vector<Step> steps = {
        {"still 31 days to go", [] {}, 9 * 24h, false},
        {"within 30 days of expiry", [] {}, 11 * 24h, true},
        {"key readable by the group",
         [&] { fs::permissions(folder / "key.pem", fs::perms::group_read, fs::perm_options::add); }, 0h,
         true},
        {"certificate damaged",
         [&] { std::ofstream(folder / "certificate.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n"; }, 0h,
         true},
        {"key missing", [&] { fs::remove(folder / "key.pem"); }, 0h, true},
    };
    for (const Step& step : steps) {
        step.change();
        const std::string next = load(now + step.later, shortLived).fingerprint;
        EXPECT_EQ(next != fingerprint, step.replaced) << step.what;
        EXPECT_EQ(modeOf(folder / "key.pem"), 0600u) << step.what;
        fingerprint = next;
        now += step.replaced ? step.later : 0h;
    }
}

TEST_F(TlsIdentityTest, AFolderThatCannotBeMadeIsReported) {
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the folder goes";
    EXPECT_TRUE(std::holds_alternative<std::string>(TlsIdentity::loadOrCreate(folder, now, {})));
}

}  // namespace
}  // namespace orvo::desktop
