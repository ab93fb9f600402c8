/*
 * Settles the whole response when a request is made and delivers it later from a run loop timer.
 * get() records the request, respond() picks a scripted answer, a local file or a failure, and the
 * timer callback hands the result to the completion after the delay. A Pending record owned by the
 * returned task's handle ties these together: cancelling or destroying the handle stops the
 * delivery. The client itself holds just weak references to these records, for counting the
 * requests still running.
 */
#include "platform/sim/ScriptedHttpClient.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace orvo::sim {

struct ScriptedHttpClient::Pending {
    Timer timer;
    bool running = true;
};

class ScriptedHttpClient::Handle : public HttpTask::Handle {
public:
    explicit Handle(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    ~Handle() override { cancel(); }

    void cancel() override {
        pending_->running = false;
        pending_->timer.invalidate();
    }
    bool isRunning() const override { return pending_->running; }

private:
    std::shared_ptr<Pending> pending_;
};

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which filePath uses to recognise a
// valid escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> ScriptedHttpClient::filePath(std::string_view url) {
    constexpr std::string_view scheme = "file:";
    // Only the address is lowercased for the comparison, so "FILE:" matches too.
    if (url.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // Only a local file: no host, or "localhost".
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or invalid escape, such as a
        // final "%4", is kept as written. An escaped "%3F" adds a question mark to the path, while
        // a bare one ends it.
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
            hexValue(rest[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            break;
        } else {
            path.push_back(rest[i]);
        }
    }
    return path;
}

HttpResponse ScriptedHttpClient::respond(const HttpRequest& request, double& delay) const {
    HttpResponse response;
    delay = 0;
    // The script is consulted first, so a scripted "file:" address never touches the disk.
    if (auto it = answers_.find(request.url); it != answers_.end()) {
        const ScriptedAnswer& answer = it->second;
        delay = answer.delay;
        if (answer.failed) {
            response.failed = true;
            return response;
        }
        response.statusCode = answer.statusCode;
        response.body.assign(answer.body.begin(), answer.body.end());
    } else if (auto path = filePath(request.url)) {
        std::ifstream file(*path, std::ios::binary);
        if (!file) {
            response.failed = true;
            return response;
        }
        // Reads no further than the limit, so a huge file is never loaded whole.
        std::istreambuf_iterator<char> byte(file), end;
        for (std::size_t n = 0; byte != end && n < request.maximumBodyBytes; ++byte, ++n) {
            response.body.push_back(static_cast<std::uint8_t>(*byte));
        }
        return response;
    } else {
        response.failed = true;
        return response;
    }
    // Applies to scripted bodies; the file branch has already stopped at the limit and returned.
    if (response.body.size() > request.maximumBodyBytes) response.body.resize(request.maximumBodyBytes);
    return response;
}

HttpTask ScriptedHttpClient::get(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
    requests_.push_back(request);
    double delay = 0;
    // Fixed here, so changing or forgetting the answer later does not affect a request already
    // under way.
    HttpResponse response = respond(request, delay);

    auto pending = std::make_shared<Pending>();
    // Drops records whose handles are gone, so the list does not grow with every request ever
    // made.
    std::erase_if(pending_, [](const auto& p) { return p.expired(); });
    pending_.push_back(pending);
    pending->timer =
        runLoop_.after(delay, [this, weak = std::weak_ptr<Pending>(pending), response = std::move(response),
                               completion = std::move(completion)]() mutable {
            // The handle may be dropped by the completion itself; the local copy keeps the record.
            auto alive = weak.lock();
            if (!alive || !alive->running) return;
            // Cleared before the completion runs, so runningCount() called from inside it no
            // longer includes this request.
            alive->running = false;
            responses_.push_back(response);
            auto fn = std::move(completion);
            fn(std::move(response));
        });
    return HttpTask(std::make_unique<Handle>(std::move(pending)));
}

void ScriptedHttpClient::forget(std::string_view url) {
    if (auto it = answers_.find(url); it != answers_.end()) answers_.erase(it);
}

std::size_t ScriptedHttpClient::runningCount() const {
    return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [](const auto& p) {
        auto alive = p.lock();
        return alive && alive->running;
    }));
}

}  // namespace orvo::sim
