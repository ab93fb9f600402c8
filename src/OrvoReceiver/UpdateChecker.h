#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoReceiver/UpdateState.h"
#include "platform/BundleInfo.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/SystemInfo.h"
#include "platform/Timer.h"
#include "platform/Workspace.h"

namespace orvo {

// Fetches the version feed at most once a day, or when the user asks, and publishes the outcome.
// It never downloads an update: an announced one is offered as a link to its web page. The last
// feed that announced a newer version is kept, so the next launch shows it without a request.
class UpdateChecker {
public:
    // The platform services the checker works with; they outlive it.
    struct Services {
        Clock& clock;
        RunLoop& runLoop;
        HttpClient& http;
        Workspace& workspace;
        const SystemInfo& system;
    };

    static constexpr std::string_view lastCheckedKey = "updates.lastChecked";  // date
    static constexpr std::string_view lastFeedKey = "updates.lastFeed";        // bytes
    static constexpr double firstTickDelay = 5;
    static constexpr double tickInterval = 3600;
    static constexpr double requestTimeout = 60;
    static constexpr double resourceTimeout = 15;

    // feedOverride is the "--update-feed" launch option: an https or file address, taken as it
    // is. Without it the bundle's update feed, trimmed, must be an https address.
    UpdateChecker(const std::optional<std::string>& feedOverride, const BundleInfo& bundle,
                  DefaultsStore& defaults, Services services);
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Called after every change of state.
    std::function<void()> onChange;

    const UpdateState& state() const { return state_; }
    // Where the feed is fetched from; none when updates are not configured.
    const std::optional<std::string>& feedURL() const { return feedURL_; }
    const std::string& currentVersion() const { return currentVersion_; }
    const std::string& systemVersion() const { return systemVersion_; }

    // A feed address and a version number that parses: otherwise the checker stays idle and
    // never goes to the network.
    bool isConfigured() const;

    // Ticks 5 seconds from now and then every hour; a tick checks when enabled() answers true
    // and the last successful check is a day old, in the future, or missing. Only the first
    // call does anything.
    void startAutomaticChecks(std::function<bool()> enabled);
    // Fetches the feed now, unless a request is already in flight.
    void checkNow();
    // Opens the announced update's page; does nothing unless an update is available.
    void openUpdatePage();

private:
    void tick();
    void finish(const HttpResponse& response, const UpdateState& previous);
    void setState(UpdateState state);

    UpdateState state_ = UpdateState::idle();
    std::optional<std::string> feedURL_;
    std::string currentVersion_;
    std::string systemVersion_;
    DefaultsStore& defaults_;
    Services services_;
    HttpTask task_;
    Timer firstTick_;
    Timer timer_;
    std::function<bool()> enabled_;
};

}  // namespace orvo
