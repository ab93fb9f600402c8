#include "OrvoReceiver/UpdateChecker.h"

#include <utility>

#include "OrvoCore/URLParts.h"
#include "OrvoCore/UpdateFeed.h"

namespace orvo {

namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The feed address, when the text is a URL with one of the allowed schemes.
std::optional<std::string> feedAddress(std::string_view text, bool allowFile) {
    const auto parts = URLParts::parse(text);
    if (!parts) return std::nullopt;
    if (parts->scheme == "https" || (allowFile && parts->scheme == "file")) return std::string(text);
    return std::nullopt;
}

}  // namespace

UpdateChecker::UpdateChecker(const std::optional<std::string>& feedOverride, const BundleInfo& bundle,
                             DefaultsStore& defaults, Services services)
    : currentVersion_(bundle.version().value_or("")),
      systemVersion_(services.system.operatingSystemVersion()),
      defaults_(defaults),
      services_(services) {
    if (feedOverride) {
        // An address given at launch is for testing a feed: local files are fine, and it is used
        // exactly as typed, with no fallback to the built-in one.
        feedURL_ = feedAddress(*feedOverride, /*allowFile=*/true);
    } else {
        const std::string configured = bundle.updateFeed().value_or("");
        feedURL_ = feedAddress(trimmed(configured), /*allowFile=*/false);
    }

    if (!isConfigured()) return;
    // A newer version found by an earlier run is offered at once, without going to the network.
    if (auto stored = defaults_.object(lastFeedKey)) {
        if (const auto* bytes = stored->get<DefaultsBytes>()) {
            if (auto notice = UpdateFeed::parse(*bytes);
                notice && UpdateFeed::isNewer(*notice, currentVersion_, systemVersion_)) {
                state_ = UpdateState::available(std::move(*notice));
            }
        }
    }
}

bool UpdateChecker::isConfigured() const {
    return feedURL_.has_value() && AppVersion::parse(currentVersion_).has_value();
}

void UpdateChecker::startAutomaticChecks(std::function<bool()> enabled) {
    if (!isConfigured() || timer_.isValid()) return;
    enabled_ = std::move(enabled);
    firstTick_ = services_.runLoop.after(firstTickDelay, [this] { tick(); });
    timer_ = services_.runLoop.every(tickInterval, [this] { tick(); });
}

void UpdateChecker::tick() {
    if (!enabled_ || !enabled_()) return;
    std::optional<double> lastChecked;
    if (auto stored = defaults_.object(lastCheckedKey)) {
        if (const auto* date = stored->get<DefaultsDate>()) lastChecked = date->secondsSince1970;
    }
    if (UpdateFeed::shouldCheck(lastChecked, services_.clock.now())) checkNow();
}

void UpdateChecker::checkNow() {
    if (!isConfigured() || !feedURL_ || task_) return;
    UpdateState previous = state_;
    setState(UpdateState::checking());

    HttpRequest request;
    request.url = *feedURL_;
    // Nothing else about the computer or its user is sent.
    request.headers = {{"User-Agent", "Orvo"}, {"Accept-Language", "*"}};
    request.timeout = requestTimeout;
    request.resourceTimeout = resourceTimeout;
    // One byte more than a feed may have: a longer document arrives cut there and is refused
    // without being downloaded whole.
    request.maximumBodyBytes = UpdateFeed::maximumBytes + 1;
    // The task is ours: dropping the checker cancels it, so the completion never outlives us.
    task_ = services_.http.get(request, [this, previous = std::move(previous)](HttpResponse response) {
        finish(response, previous);
    });
}

void UpdateChecker::finish(const HttpResponse& response, const UpdateState& previous) {
    task_ = HttpTask{};
    // A file address has no status and keeps its body; an HTTP answer other than 200 has none.
    const bool usable = !response.failed && (!response.statusCode || *response.statusCode == 200);
    const auto notice = usable ? UpdateFeed::parse(response.body) : std::nullopt;
    if (!notice) {
        // A known update stays offered through a failed check.
        setState(previous.as<UpdateState::Available>() ? previous : UpdateState::failed());
        return;
    }
    defaults_.set(lastCheckedKey, DefaultsDate{services_.clock.now()});
    if (UpdateFeed::isNewer(*notice, currentVersion_, systemVersion_)) {
        defaults_.set(lastFeedKey, DefaultsBytes(response.body));
        setState(UpdateState::available(*notice));
    } else {
        defaults_.remove(lastFeedKey);
        setState(UpdateState::upToDate());
    }
}

void UpdateChecker::openUpdatePage() {
    if (const auto* available = state_.as<UpdateState::Available>()) {
        services_.workspace.openURL(available->notice.page);
    }
}

void UpdateChecker::setState(UpdateState state) {
    if (state == state_) return;
    state_ = std::move(state);
    if (onChange) onChange();
}

}  // namespace orvo
