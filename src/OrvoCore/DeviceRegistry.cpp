/*
 * Decides how a controller is answered, keeping approved ones in the defaults store and waiting
 * ones in memory. An unknown controller that check sees while accepting is on becomes a candidate;
 * approve moves it to the stored set, withdraw drops it once its last route is gone, and
 * setAccepting(false) drops all candidates. The stored set is read afresh whenever it is needed
 * and written back whole. Ids and names are compared in canonical Unicode form, and callbacks run
 * after the state has changed.
 */
#include "OrvoCore/DeviceRegistry.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "OrvoCore/UnicodeText.h"

namespace orvo {

namespace {

// A dictionary of texts, or nothing when the value is missing, of another type or holds any
// non-text value.
std::optional<DefaultsDictionary> textDictionary(const std::optional<DefaultsValue>& value) {
    if (!value) return std::nullopt;
    const auto* dictionary = value->get<DefaultsDictionary>();
    if (dictionary == nullptr) return std::nullopt;
    // ApprovedSet dereferences get<std::string>() without a check and relies on this test.
    const bool allTexts = std::all_of(dictionary->begin(), dictionary->end(), [](const auto& entry) {
        return entry.second.template is<std::string>();
    });
    if (!allTexts) return std::nullopt;
    return *dictionary;
}

std::set<std::string> canonicalSet(const std::set<std::string>& texts) {
    std::set<std::string> result;
    for (const auto& text : texts) result.insert(unicode::canonical(text));
    return result;
}

// Copies the callback first so a callback that replaces itself does not destroy the running one.
template <typename Callback, typename... Args>
void callIfSet(const Callback& callback, Args&&... args) {
    if (!callback) return;
    const Callback running = callback;
    running(std::forward<Args>(args)...);
}

}  // namespace

bool DeviceRegistry::Device::operator==(const Device& other) const {
    return unicode::canonicallyEqual(id, other.id) && unicode::canonicallyEqual(name, other.name);
}

// Routes that match as they stand skip the two canonical copies, which are built only when the
// plain comparison fails.
bool DeviceRegistry::Candidate::operator==(const Candidate& other) const {
    return unicode::canonicallyEqual(id, other.id) && unicode::canonicallyEqual(name, other.name) &&
           (routes == other.routes || canonicalSet(routes) == canonicalSet(other.routes));
}

// The approved set, keyed by the canonical form of the id. Entries keep the id as it was stored,
// so untouched entries are written back byte for byte.
class DeviceRegistry::ApprovedSet {
public:
    explicit ApprovedSet(const std::optional<DefaultsDictionary>& dictionary) {
        if (!dictionary) return;
        // Ids that differ only in normalisation are one device; the first in key order wins.
        for (const auto& [id, name] : *dictionary) {
            // try_emplace leaves an existing entry alone, which is what lets the first id win.
            entries_.try_emplace(unicode::canonical(id), Device{id, *name.get<std::string>()});
        }
    }

    const Device* find(std::string_view id) const {
        const auto it = entries_.find(unicode::canonical(id));
        return it == entries_.end() ? nullptr : &it->second;
    }

    void assign(std::string_view id, std::string_view name) {
        const auto [it, inserted] =
            entries_.try_emplace(unicode::canonical(id), Device{std::string(id), std::string(name)});
        // Only the name changes. The id keeps its stored spelling, so dictionary() writes the same
        // key again.
        if (!inserted) it->second.name = std::string(name);
    }

    bool erase(std::string_view id) { return entries_.erase(unicode::canonical(id)) > 0; }

    std::vector<Device> devices() const {
        std::vector<Device> result;
        result.reserve(entries_.size());
        for (const auto& entry : entries_) result.push_back(entry.second);
        return result;
    }

    DefaultsDictionary dictionary() const {
        DefaultsDictionary result;
        for (const auto& entry : entries_)
            result.insert_or_assign(entry.second.id, DefaultsValue(entry.second.name));
        return result;
    }

private:
    std::map<std::string, Device> entries_;
};

DeviceRegistry::DeviceRegistry(DefaultsStore& defaults) : defaults_(defaults) {
    // One-time move from the older key: only when the new key holds nothing at all.
    if (defaults_.object(approvedDevicesKey)) return;
    // When the old value is missing or not all texts, nothing is written, so the move is tried
    // again at the next construction. The old key is left in place.
    if (auto old = textDictionary(defaults_.object(wifiApprovedKey))) {
        defaults_.set(approvedDevicesKey, DefaultsValue(std::move(*old)));
    }
}

DeviceRegistry::ApprovedSet DeviceRegistry::stored() const {
    return ApprovedSet(textDictionary(defaults_.object(approvedDevicesKey)));
}

void DeviceRegistry::write(const ApprovedSet& set) {
    defaults_.set(approvedDevicesKey, DefaultsValue(set.dictionary()));
}

// The iterator is good only until candidates_ changes, so callers must not use it after an insert,
// an erase or a callback.
std::vector<DeviceRegistry::Candidate>::iterator DeviceRegistry::findCandidate(std::string_view id) {
    return std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& candidate) {
        return unicode::canonicallyEqual(candidate.id, id);
    });
}

void DeviceRegistry::notifyChange() const {
    callIfSet(onChange);
}

std::vector<DeviceRegistry::Device> DeviceRegistry::approved() const {
    struct Keyed {
        std::string name;
        std::string id;
        Device device;
    };
    std::vector<Keyed> keyed;
    for (auto& device : stored().devices()) {
        // Braced initialisers run left to right, so both keys are computed before the device is
        // moved from. Storing them spares normalising again in each comparison, and the id settles
        // the order of equal names.
        keyed.push_back({unicode::canonical(device.name), unicode::canonical(device.id), std::move(device)});
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
    std::vector<Device> result;
    result.reserve(keyed.size());
    for (auto& entry : keyed) result.push_back(std::move(entry.device));
    return result;
}

bool DeviceRegistry::isApproved(std::string_view id) const {
    return stored().find(id) != nullptr;
}

LinkVerdict DeviceRegistry::check(std::string_view id, std::string_view name, std::string_view route) {
    auto set = stored();
    if (const auto* device = set.find(id)) {
        // An empty name counts as none given and must not blank the stored one.
        if (name.empty() || unicode::canonicallyEqual(device->name, name)) return LinkVerdict::approved;
        set.assign(id, name);  // the controller was renamed
        write(set);
        notifyChange();
        return LinkVerdict::approved;
    }

    // Tested after the approved set, so known controllers are still approved while pairing is
    // closed.
    if (!accepting_) return LinkVerdict::needsPairing;

    const auto it = findCandidate(id);
    if (it == candidates_.end()) {
        candidates_.push_back(Candidate{std::string(id), std::string(name), {unicode::canonical(route)}});
        notifyChange();
        return LinkVerdict::pending;
    }

    // Changes go to a copy, so a repeated request with the same name and route is recognised below
    // and does not call onChange again.
    Candidate updated = *it;
    if (!name.empty()) updated.name = std::string(name);
    updated.routes.insert(unicode::canonical(route));
    if (updated == *it) return LinkVerdict::pending;
    *it = std::move(updated);
    notifyChange();
    return LinkVerdict::pending;
}

void DeviceRegistry::withdraw(std::string_view id, std::string_view route) {
    const auto it = findCandidate(id);
    if (it == candidates_.end()) return;
    it->routes.erase(unicode::canonical(route));
    // A controller waiting on two routes stays a candidate when the first is withdrawn and goes
    // with the second.
    if (it->routes.empty()) candidates_.erase(it);
    notifyChange();
}

void DeviceRegistry::approve(std::string_view id) {
    const auto it = findCandidate(id);
    if (it == candidates_.end()) return;
    // Taken out first because the erase destroys the element, and its id and name are still needed
    // for the stored entry.
    const Candidate candidate = std::move(*it);
    candidates_.erase(it);

    auto set = stored();
    set.assign(candidate.id, candidate.name);
    write(set);
    notifyChange();
    callIfSet(onApproved, std::string(id));
}

void DeviceRegistry::forget(std::string_view id) {
    auto set = stored();
    // An id that is not approved causes neither a write nor a callback.
    if (!set.erase(id)) return;
    write(set);
    notifyChange();
}

void DeviceRegistry::setAccepting(bool on) {
    if (on == accepting_) return;
    accepting_ = on;
    // Cleared before the callbacks run, so listeners find no leftover candidates. Approved devices
    // are not touched.
    if (!on) candidates_.clear();
    callIfSet(onAcceptingChange, on);
    notifyChange();
}

}  // namespace orvo
