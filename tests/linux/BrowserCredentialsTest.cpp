/*
 * Issues credentials for page identifiers, presents them back and forgets them, checking both the
 * answers and what is left in the settings. The fixture gives each test an in-memory store that
 * the credentials object writes through, so a test can read the stored dictionary directly or
 * damage it. The path followed is issue, which returns the plain bytes once and stores only their
 * hash, then admits, which judges presented bytes against that hash, then forget, which opens the
 * identifier to a new issue. The message framing is tested apart from any store.
 */
#include "platform/linux/net/BrowserCredentials.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/MemoryDefaultsStore.h"

namespace orvo::desktop {
namespace {

constexpr const char* pageID = "00a1b2c3d4e5f607";
constexpr const char* otherID = "00000000c0ffee01";

Bytes sha256(const Bytes& data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

class BrowserCredentialsTest : public testing::Test {
protected:
    sim::MemoryDefaultsStore settings;
    BrowserCredentials credentials{&settings};

    DefaultsDictionary stored() const {
        // Both dereferences need the key to be present and hold a dictionary, so call this only
        // while at least one credential is stored.
        return *settings.object(BrowserCredentials::credentialsKey)->get<DefaultsDictionary>();
    }
};

TEST_F(BrowserCredentialsTest, IssuedOncePerIdentifierAndKeptOnlyAsItsHash) {
    EXPECT_FALSE(settings.object(BrowserCredentials::credentialsKey));
    const auto credential = credentials.issue(pageID);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->size(), BrowserCredentials::credentialSize);
    ASSERT_EQ(stored().size(), 1u);
    // Hashing the returned bytes here shows which form was stored: the settings hold the digest,
    // and the plain credential exists only in the value that issue returned.
    EXPECT_EQ(stored().at(pageID), DefaultsValue(sha256(*credential)));

    // The page presented it, so it is not given again; another identifier gets one of its own.
    EXPECT_FALSE(credentials.issue(pageID));
    const auto other = credentials.issue(otherID);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *credential);
    EXPECT_EQ(stored().size(), 2u);

    // Read afresh from the settings, as another instance (the next run) would.
    BrowserCredentials nextRun(&settings);
    EXPECT_TRUE(nextRun.admits(pageID, *credential));
    EXPECT_FALSE(nextRun.issue(pageID));
}

TEST_F(BrowserCredentialsTest, AHelloIsAdmittedOnlyWithTheCredentialOfItsIdentifier) {
    const Bytes credential = *credentials.issue(pageID);
    Bytes flipped = credential;
    // Index 31 is the last of the 32 bytes, so a comparison that stopped early would miss this
    // change.
    flipped[31] ^= 1;
    const Bytes other = *credentials.issue(otherID);
    Bytes longer = credential;
    longer.push_back(0);

    struct Case {
        const char* what;
        const char* id;
        Bytes presented;
        bool admitted;
    };
    // The hash row has the right length, since a SHA-256 digest is 32 bytes like the credential,
    // so only its content can get it refused. The last two rows use an identifier that was never
    // issued anything: with no hash to compare, whatever is presented is admitted.
    const std::vector<Case> cases = {
        {"its own credential", pageID, credential, true},
        {"none", pageID, {}, false},
        {"one bit off", pageID, flipped, false},
        {"another identifier's", pageID, other, false},
        {"its own with a byte more", pageID, longer, false},
        {"the hash itself", pageID, sha256(credential), false},
        {"an identifier with none yet, presenting nothing", "1111111111111111", {}, true},
        {"an identifier with none yet, presenting anything", "1111111111111111", credential, true},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(credentials.admits(each.id, each.presented), each.admitted) << each.what;
    }

    // Damaged settings keep the identifier closed rather than open.
    DefaultsDictionary damaged = stored();
    // The entry stays present but is no longer a hash. Even the right credential must then fail,
    // because treating the entry as absent would admit anyone, as for an identifier with none yet.
    damaged.insert_or_assign(pageID, DefaultsValue("not a hash"));
    settings.set(BrowserCredentials::credentialsKey, DefaultsValue(damaged));
    EXPECT_FALSE(credentials.admits(pageID, credential));
}

TEST_F(BrowserCredentialsTest, ForgettingDropsTheCredentialSoTheNextApprovalIssuesANewOne) {
    const Bytes old = *credentials.issue(pageID);
    credentials.forget(pageID);
    EXPECT_FALSE(settings.object(BrowserCredentials::credentialsKey)) << "nothing left: no key either";
    EXPECT_TRUE(credentials.admits(pageID, {}));
    const auto fresh = credentials.issue(pageID);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, old);
    // Between forget and the new issue the old bytes would have been admitted like any others;
    // once a new hash is stored they are refused.
    EXPECT_FALSE(credentials.admits(pageID, old));
    credentials.forget(otherID);  // none: nothing written
    EXPECT_EQ(stored().size(), 1u);

    // With a null store the object still keeps what it issued for its own lifetime, so an empty
    // presentation is refused here too.
    BrowserCredentials inMemory(nullptr);
    const Bytes kept = *inMemory.issue(pageID);
    EXPECT_TRUE(inMemory.admits(pageID, kept));
    EXPECT_FALSE(inMemory.admits(pageID, {}));
}

TEST_F(BrowserCredentialsTest, TheMessageCarriesExactlyOneCredential) {
    const Bytes credential(BrowserCredentials::credentialSize, 0x5A);
    const Bytes message = BrowserCredentials::message(credential);
    // One type byte and 32 credential bytes make 33.
    ASSERT_EQ(message.size(), 33u);
    EXPECT_EQ(message[0], BrowserCredentials::messageType);
    EXPECT_EQ(BrowserCredentials::fromMessage(message), credential);

    const Bytes shorter(message.begin(), message.end() - 1);
    Bytes longer(message.size() + 1, 0);
    std::copy(message.begin(), message.end(), longer.begin());
    Bytes hello = message;
    hello[0] = 0xA1;
    // These are 32, 34, 33 and 0 bytes long. The third has the right length, so only its first
    // byte can get it refused.
    for (const Bytes& other : {shorter, longer, hello, Bytes()}) {
        EXPECT_FALSE(BrowserCredentials::fromMessage(other)) << other.size();
    }
}

}  // namespace
}  // namespace orvo::desktop
