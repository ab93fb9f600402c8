/*
 * Tests how the registry sorts controllers into approved, waiting and unknown, and what it writes
 * and announces on the way. The fixture holds an in-memory store, builds a registry on it and logs
 * its callbacks as texts in one list, so tests can check both the number and the order of notices.
 * Store contents are put in place before the registry is built, because reading and migration of
 * older data show right after construction. Tests then drive the registry through check, approve,
 * withdraw, forget and the acceptance switch, comparing the stored value and the write count as
 * they go.
 */
#include "OrvoCore/DeviceRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/MemoryDefaultsStore.h"
#include "support/LinkVerdictPrinting.h"

namespace orvo {

// Device is nested in DeviceRegistry, and argument-dependent lookup reaches the namespace around
// that class, so GoogleTest finds the printers here.
void PrintTo(const DeviceRegistry::Device& device, std::ostream* os) {
    *os << "Device{\"" << device.id << "\", \"" << device.name << "\"}";
}

void PrintTo(const DeviceRegistry::Candidate& candidate, std::ostream* os) {
    *os << "Candidate{\"" << candidate.id << "\", \"" << candidate.name << "\", {";
    for (const auto& route : candidate.routes) *os << " \"" << route << "\"";
    *os << " }}";
}

}  // namespace orvo

using namespace orvo;
using Device = DeviceRegistry::Device;
using Candidate = DeviceRegistry::Candidate;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Taken from the registry's own constants, so the tests follow if these change. The visible route
// names are pinned once, in StartsEmptyAndNotAccepting.
const std::string bt(DeviceRegistry::bluetoothRoute);
const std::string wifi(DeviceRegistry::wifiRoute);
const std::string key(DeviceRegistry::approvedDevicesKey);
const std::string oldKey(DeviceRegistry::wifiApprovedKey);

// Precomposed and decomposed spellings of the same texts.
const std::string eAcuteNFC = "\xC3\xA9";
// Letter e and U+0301: three bytes against two for the composed form, yet canonically equivalent
// to it.
const std::string eAcuteNFD = "e\xCC\x81";
const std::string hanNFC = "한";
// Three jamo of three bytes each, equivalent to the single three-byte syllable above.
const std::string hanNFD = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";

// Ids are C strings here, hence the c_str() calls at some callers. If an id is repeated, the last
// name stays.
DefaultsDictionary texts(std::initializer_list<std::pair<const char*, std::string>> entries) {
    DefaultsDictionary dictionary;
    for (const auto& [id, name] : entries) dictionary.insert_or_assign(id, DefaultsValue(name));
    return dictionary;
}

// Each test gets a fresh fixture, but loops over cases reuse one, so they have to reset the store
// and the event list themselves.
class DeviceRegistryTest : public testing::Test {
protected:
    // A second call stands for a relaunch: a new registry on the same store. The callbacks are
    // attached after construction, so nothing the constructor does appears in the events.
    void start() {
        registry = std::make_unique<DeviceRegistry>(store);
        registry->onChange = [this] { events.push_back("change"); };
        registry->onApproved = [this](const std::string& id) { events.push_back("approved " + id); };
        registry->onAcceptingChange = [this](bool on) {
            events.push_back(on ? "accepting on" : "accepting off");
        };
    }

    // Seeding is itself one write, which is why tests count writes from a baseline or expect 1
    // after setup.
    void startWith(DefaultsDictionary approved) {
        store.set(key, DefaultsValue(std::move(approved)));
        start();
    }

    // Null while the key is absent. The pointer leads into the store's own contents, so read it
    // before the next change to the store.
    const DefaultsValue* storedValue() const {
        const auto it = store.contents().find(key);
        return it == store.contents().end() ? nullptr : &it->second;
    }

    // Declared before the registry and therefore destroyed after it, as the registry works on this
    // very object.
    sim::MemoryDefaultsStore store;
    std::unique_ptr<DeviceRegistry> registry;
    std::vector<std::string> events;
};

TEST_F(DeviceRegistryTest, StartsEmptyAndNotAccepting) {
    start();
    EXPECT_FALSE(registry->accepting());
    EXPECT_THAT(registry->candidates(), IsEmpty());
    EXPECT_THAT(registry->approved(), IsEmpty());
    // Compares addresses: the registry must use the store it was given, not a copy.
    EXPECT_EQ(&registry->defaults(), &store);
    EXPECT_EQ(store.writeCount(), 0);
    EXPECT_EQ(DeviceRegistry::bluetoothRoute, "블루투스");
    EXPECT_EQ(DeviceRegistry::wifiRoute, "와이파이");
}

// Checking an approved controller can also rename it. That happens only for a name that is neither
// empty nor an equivalent spelling of the stored one, and costs one write and one notice;
// otherwise the check has no side effect.
TEST_F(DeviceRegistryTest, CheckOfApprovedDevice) {
    struct Case {
        const char* what;
        std::string storedName;
        std::string name;
        std::string expectedName;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"same name", "Phone", "Phone", "Phone", {}},
        {"empty name keeps the stored one", "Phone", "", "Phone", {}},
        {"equivalent spelling is the same name", "Caf" + eAcuteNFC, "Caf" + eAcuteNFD, "Caf" + eAcuteNFC, {}},
        {"renamed", "Phone", "Watch", "Watch", {"change"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place, because the registry of the previous case refers to this object until
        // it is replaced.
        store = {};
        events.clear();
        startWith(texts({{"00000000000000a1", c.storedName}, {"00000000000000b2", "Other"}}));
        const int writesBefore = store.writeCount();

        EXPECT_EQ(registry->check("00000000000000a1", c.name, bt), LinkVerdict::approved);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(store.writeCount() - writesBefore, c.events.empty() ? 0 : 1);
        // The whole dictionary is compared, so a rename must leave the other device alone, and an
        // equivalent name must keep its stored spelling.
        EXPECT_EQ(
            *storedValue(),
            DefaultsValue(texts({{"00000000000000a1", c.expectedName}, {"00000000000000b2", "Other"}})));
        EXPECT_THAT(registry->candidates(), IsEmpty());
    }
}

// With the switch off an unknown controller is turned away without a trace: no candidate, no
// notice, no write.
TEST_F(DeviceRegistryTest, UnknownDeviceNeedsPairingWhileNotAccepting) {
    startWith(texts({{"00000000000000a1", "Phone"}}));
    EXPECT_EQ(registry->check("00000000000000ff", "New", wifi), LinkVerdict::needsPairing);
    EXPECT_THAT(registry->candidates(), IsEmpty());
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(store.writeCount(), 1);  // only the setup
}

// A candidate exists as long as at least one route reports it. New routes are added in order of
// arrival, and removing the last one removes the candidate.
TEST_F(DeviceRegistryTest, CandidateCollectsRoutesAndLeavesWithTheLast) {
    start();
    registry->setAccepting(true);
    // Drops the two notices from the switch, so the counts below start at zero.
    events.clear();

    EXPECT_EQ(registry->check("c1", "Phone", bt), LinkVerdict::pending);
    EXPECT_THAT(registry->candidates(), ElementsAre(Candidate{"c1", "Phone", {bt}}));
    EXPECT_EQ(events, (std::vector<std::string>{"change"}));

    EXPECT_EQ(registry->check("c1", "Phone", bt), LinkVerdict::pending);  // nothing new
    EXPECT_EQ(events.size(), 1u);

    EXPECT_EQ(registry->check("c1", "Phone", wifi), LinkVerdict::pending);
    EXPECT_THAT(registry->candidates(), ElementsAre(Candidate{"c1", "Phone", {bt, wifi}}));
    EXPECT_EQ(events.size(), 2u);

    registry->withdraw("c1", bt);
    EXPECT_THAT(registry->candidates(), ElementsAre(Candidate{"c1", "Phone", {wifi}}));
    registry->withdraw("c1", bt);  // a route it no longer has still notifies
    EXPECT_EQ(events.size(), 4u);
    registry->withdraw("c1", wifi);
    EXPECT_THAT(registry->candidates(), IsEmpty());
    EXPECT_EQ(events.size(), 5u);

    registry->withdraw("c1", wifi);  // unknown id: nothing
    EXPECT_EQ(events.size(), 5u);
    // Candidates live in memory only; waiting and withdrawing leave the store untouched.
    EXPECT_EQ(store.writeCount(), 0);
}

// A candidate keeps its place from its first check, even when its name or routes change later.
TEST_F(DeviceRegistryTest, CandidateNameAndPosition) {
    start();
    registry->setAccepting(true);
    registry->check("c1", "", bt);
    registry->check("c2", "Second", bt);
    EXPECT_EQ(registry->candidates().front(), (Candidate{"c1", "", {bt}}));  // the name as given, even empty
    events.clear();

    registry->check("c1", "Phone", bt);  // a name arrives later
    registry->check("c1", "", wifi);     // an empty one does not erase it
    EXPECT_THAT(registry->candidates(),
                ElementsAre(Candidate{"c1", "Phone", {bt, wifi}}, Candidate{"c2", "Second", {bt}}));
    // One notice for the name and one for the new route.
    EXPECT_EQ(events, (std::vector<std::string>{"change", "change"}));

    registry->check("c1", "", wifi);  // unchanged
    EXPECT_EQ(events.size(), 2u);
}

// Approval turns a candidate into a stored device. An id that is not waiting is ignored, so
// approving twice or approving a stranger neither writes nor notifies.
TEST_F(DeviceRegistryTest, ApproveMovesCandidateIntoTheStore) {
    start();
    registry->setAccepting(true);
    registry->check("c1", "Phone", bt);
    registry->check("c2", "", wifi);
    events.clear();

    // Callbacks see the new state.
    bool sawApproved = false;
    // Replaces the fixture's callback with one that looks into the registry while it is being
    // notified. Of the two candidates only c2 may remain by then.
    registry->onApproved = [&](const std::string& id) {
        events.push_back("approved " + id);
        sawApproved = registry->isApproved(id) && registry->candidates().size() == 1;
    };
    registry->approve("c1");
    // The general notice comes before the specific one.
    EXPECT_EQ(events, (std::vector<std::string>{"change", "approved c1"}));
    EXPECT_TRUE(sawApproved);
    EXPECT_TRUE(registry->isApproved("c1"));
    EXPECT_THAT(registry->candidates(), ElementsAre(Candidate{"c2", "", {wifi}}));

    registry->approve("c2");  // an empty name is stored as it is
    EXPECT_EQ(*storedValue(), DefaultsValue(texts({{"c1", "Phone"}, {"c2", ""}})));
    EXPECT_EQ(registry->check("c1", "", bt), LinkVerdict::approved);

    events.clear();
    const int writes = store.writeCount();
    registry->approve("c1");  // no longer waiting
    registry->approve("nobody");
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(store.writeCount(), writes);
}

TEST_F(DeviceRegistryTest, ForgetRemovesOnlyApprovals) {
    startWith(texts({{"a1", "Phone"}, {"b2", "Watch"}}));
    registry->setAccepting(true);
    registry->check("c3", "New", bt);
    events.clear();

    // One of two devices goes, and the waiting candidate must survive it.
    registry->forget("a1");
    EXPECT_EQ(events, (std::vector<std::string>{"change"}));
    EXPECT_EQ(*storedValue(), DefaultsValue(texts({{"b2", "Watch"}})));
    EXPECT_FALSE(registry->isApproved("a1"));
    EXPECT_EQ(registry->candidates().size(), 1u);

    const int writes = store.writeCount();
    registry->forget("a1");
    registry->forget("c3");  // a candidate is not an approval
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(store.writeCount(), writes);
    EXPECT_EQ(registry->candidates().size(), 1u);

    // Once forgotten, the controller is a newcomer again.
    EXPECT_EQ(registry->check("a1", "Phone", wifi), LinkVerdict::pending);
}

TEST_F(DeviceRegistryTest, AcceptanceSwitch) {
    start();
    registry->setAccepting(true);
    // The switch notice comes first, and a change notice follows even though the candidate list
    // was empty before and after.
    EXPECT_EQ(events, (std::vector<std::string>{"accepting on", "change"}));
    registry->check("c1", "Phone", bt);
    registry->check("c2", "Pad", wifi);
    events.clear();

    registry->setAccepting(true);  // no change, no notice
    EXPECT_THAT(events, IsEmpty());

    // A starting value the registry cannot produce here, so the 0 checked below proves that the
    // callback ran.
    std::size_t candidatesSeen = 99;
    registry->onAcceptingChange = [&](bool on) {
        events.push_back(on ? "accepting on" : "accepting off");
        candidatesSeen = registry->candidates().size();
    };
    // Switching off drops both candidates before the callback runs, so a listener already sees the
    // empty list.
    registry->setAccepting(false);
    EXPECT_EQ(events, (std::vector<std::string>{"accepting off", "change"}));
    EXPECT_EQ(candidatesSeen, 0u);
    EXPECT_FALSE(registry->accepting());
    EXPECT_THAT(registry->candidates(), IsEmpty());

    registry->setAccepting(false);
    EXPECT_EQ(events.size(), 2u);
    // The dropped candidate left nothing behind and is treated like any unknown controller.
    EXPECT_EQ(registry->check("c1", "Phone", bt), LinkVerdict::needsPairing);
}

// Names decide first and ids break ties, so the two devices called B come out as 1 and then 2.
TEST_F(DeviceRegistryTest, ApprovedIsSortedByNameThenIdInScalarOrder) {
    startWith(texts({{"2", "B"}, {"9", "A"}, {"1", "B"}}));
    EXPECT_THAT(registry->approved(), ElementsAre(Device{"9", "A"}, Device{"1", "B"}, Device{"2", "B"}));

    // Scalar order after composition: "Z" < "a" < "f" < "é" (U+00E9) < "한", whatever the spelling.
    store = {};
    startWith(texts({{"1", eAcuteNFD}, {"2", "f"}, {"3", "a"}, {"4", "Z"}, {"5", hanNFD}}));
    // The decomposed é starts with a plain e. Compared without composition it would sort before f
    // and give 4, 3, 1, 2, 5.
    std::vector<std::string> ids;
    for (const auto& device : registry->approved()) ids.push_back(device.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"4", "3", "2", "1", "5"}));
}

// An id can arrive composed on one link and decomposed on another. Both spellings must lead to the
// same approval and the same candidate, or one controller would have to be approved twice.
TEST_F(DeviceRegistryTest, IdsCompareByCanonicalEquivalence) {
    const std::string idNFD = "bt-" + hanNFD;
    const std::string idNFC = "bt-" + hanNFC;
    startWith(texts({{idNFD.c_str(), "Phone"}}));

    EXPECT_TRUE(registry->isApproved(idNFC));
    EXPECT_EQ(registry->check(idNFC, "Phone", bt), LinkVerdict::approved);
    EXPECT_THAT(events, IsEmpty());

    // A rename through the other spelling updates the stored entry instead of adding one.
    registry->check(idNFC, "Watch", bt);
    EXPECT_EQ(*storedValue(), DefaultsValue(texts({{idNFD.c_str(), "Watch"}})));

    registry->forget(idNFC);
    EXPECT_EQ(*storedValue(), DefaultsValue(DefaultsDictionary{}));

    // Candidates too: one controller, whichever spelling each link reports.
    registry->setAccepting(true);
    registry->check(idNFD, "Caf" + eAcuteNFD, bt);
    events.clear();
    registry->check(idNFC, "Caf" + eAcuteNFC, bt);  // equivalent: nothing changed
    EXPECT_THAT(events, IsEmpty());
    registry->check(idNFC, "", wifi);
    ASSERT_EQ(registry->candidates().size(), 1u);
    // Both links were counted for one candidate, although each reported the id in its own
    // spelling.
    EXPECT_EQ(registry->candidates()[0].routes.size(), 2u);
    registry->approve(idNFC);
    EXPECT_TRUE(registry->isApproved(idNFD));
    EXPECT_THAT(registry->candidates(), IsEmpty());
}

TEST_F(DeviceRegistryTest, EquivalentSpellingsInTheStoreAreOneDevice) {
    // Written by hand or by another program: two keys that are the same id.
    const std::string idNFD = "bt-" + hanNFD;
    const std::string idNFC = "bt-" + hanNFC;
    startWith(texts({{idNFD.c_str(), "Phone"}, {idNFC.c_str(), "Watch"}}));
    // Only the count is checked. Which of the two names is shown is left open here.
    ASSERT_EQ(registry->approved().size(), 1u);
    EXPECT_TRUE(registry->isApproved(idNFC));

    registry->forget(idNFC);  // forgetting one spelling forgets the device
    EXPECT_FALSE(registry->isApproved(idNFD));
    // Both keys have to go: one left behind would still approve the controller on its next check.
    EXPECT_EQ(*storedValue(), DefaultsValue(DefaultsDictionary{}));
}

// The stored set is read whole or not at all. In the case with one number, a1 has a proper name
// and still does not count as approved.
TEST_F(DeviceRegistryTest, WrongTypesReadAsEmptySet) {
    struct Case {
        const char* what;
        DefaultsValue value;
    };
    DefaultsDictionary oneNumber = texts({{"a1", "Phone"}});
    oneNumber.insert_or_assign("b2", DefaultsValue(7));
    const std::vector<Case> cases = {
        {"text", DefaultsValue("a1")},
        {"integer", DefaultsValue(12)},
        {"bytes", DefaultsValue(DefaultsBytes{1, 2})},
        {"array of texts", DefaultsValue(DefaultsArray{DefaultsValue("a1"), DefaultsValue("Phone")})},
        {"dictionary with one non-text value", DefaultsValue(oneNumber)},
        {"nested dictionary", DefaultsValue(DefaultsDictionary{{"a1", DefaultsValue(texts({{"x", "y"}}))}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = {};
        events.clear();
        store.set(key, c.value);
        store.set(oldKey, DefaultsValue(texts({{"a1", "Phone"}})));  // never migrated over a bad value
        // Built after both keys are set, since migration takes place during construction.
        start();

        EXPECT_THAT(registry->approved(), IsEmpty());
        EXPECT_FALSE(registry->isApproved("a1"));
        EXPECT_EQ(registry->check("a1", "Phone", bt), LinkVerdict::needsPairing);
        registry->forget("a1");
        // Forgetting a device that is not in the set writes nothing, so the unreadable value is
        // still there.
        EXPECT_EQ(*storedValue(), c.value);  // left alone until the next real change

        registry->setAccepting(true);
        registry->check("a1", "Phone", bt);
        registry->approve("a1");
        // The first approval replaces the unreadable value completely. In the case with one
        // number, b2 disappears with it.
        EXPECT_EQ(*storedValue(), DefaultsValue(texts({{"a1", "Phone"}})));
    }
}

// Approvals found under the older key are copied to the new one when the registry is built, and
// the older entry stays where it is.
TEST_F(DeviceRegistryTest, MigratesTheOlderKeyOnce) {
    store.set(oldKey, DefaultsValue(texts({{"00000000000000a1", "Phone"}})));
    start();
    EXPECT_THAT(registry->approved(), ElementsAre(Device{"00000000000000a1", "Phone"}));
    EXPECT_EQ(*storedValue(), DefaultsValue(texts({{"00000000000000a1", "Phone"}})));
    EXPECT_TRUE(store.contents().contains(oldKey));  // left as it is

    const int writes = store.writeCount();
    start();  // second launch
    // The new key now exists, so the second launch has nothing to copy.
    EXPECT_EQ(store.writeCount(), writes);

    // The older key is never written, also not after a change.
    registry->forget("00000000000000a1");
    EXPECT_EQ(store.contents().at(oldKey), DefaultsValue(texts({{"00000000000000a1", "Phone"}})));
}

// Migration needs two things: no value at all under the new key, and a dictionary of texts under
// the old one. A new key of the wrong type also blocks it. An empty optional in the table means
// that the key is absent.
TEST_F(DeviceRegistryTest, MigrationSkipsWhenNothingFitsOrNewKeyExists) {
    DefaultsDictionary mixed = texts({{"a1", "Phone"}});
    mixed.insert_or_assign("b2", DefaultsValue(true));
    struct Case {
        const char* what;
        std::optional<DefaultsValue> newValue;
        std::optional<DefaultsValue> oldValue;
    };
    const std::vector<Case> cases = {
        {"no old key", std::nullopt, std::nullopt},
        {"old key holds a non-text value", std::nullopt, DefaultsValue(mixed)},
        {"old key is a text", std::nullopt, DefaultsValue("a1")},
        {"new key already a dictionary", DefaultsValue(texts({{"b2", "Watch"}})),
         DefaultsValue(texts({{"a1", "Phone"}}))},
        {"new key of the wrong type", DefaultsValue(3), DefaultsValue(texts({{"a1", "Phone"}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = {};
        if (c.newValue) store.set(key, *c.newValue);
        if (c.oldValue) store.set(oldKey, *c.oldValue);
        // Taken after the setup writes, so any difference comes from the constructor.
        const int writes = store.writeCount();
        start();
        EXPECT_EQ(store.writeCount(), writes);
        // Holds for the mixed dictionary too, where a1 by itself would have been a valid entry.
        EXPECT_FALSE(registry->isApproved("a1"));
    }
}

// None of the callbacks is set, and the calls pass through each kind of notice: switch, candidate,
// approval, rename and removal.
TEST_F(DeviceRegistryTest, WorksWithoutCallbacks) {
    DeviceRegistry bare(store);
    bare.setAccepting(true);
    EXPECT_EQ(bare.check("c1", "Phone", bt), LinkVerdict::pending);
    // The candidate came in by the other route, so it stays and can be approved on the next line.
    bare.withdraw("c1", wifi);
    bare.approve("c1");
    EXPECT_EQ(bare.check("c1", "Renamed", bt), LinkVerdict::approved);
    bare.forget("c1");
    bare.setAccepting(false);
    EXPECT_THAT(bare.approved(), IsEmpty());
}

TEST_F(DeviceRegistryTest, CallbackMayReplaceItself) {
    start();
    // The capture is large enough to live on the heap, so running a destroyed callback would be
    // caught by the sanitizers.
    registry->onChange = [this, label = std::string("first, with a capture too large to store inline")] {
        registry->onChange = [this] { events.push_back("second"); };
        events.push_back(label.substr(0, 5));
    };
    registry->setAccepting(true);
    registry->setAccepting(false);
    // The first switch still runs the old callback to its end; the second one already reaches the
    // new one.
    EXPECT_EQ(events, (std::vector<std::string>{"accepting on", "first", "accepting off", "second"}));
}

}  // namespace
