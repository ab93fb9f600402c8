#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/RunLoop.h"

namespace orvo::sim {

// How the simulated network answers one address.
struct ScriptedAnswer {
    std::optional<int> statusCode = 200;
    std::string body;
    double delay = 0;     // virtual seconds until the completion runs
    bool failed = false;  // no answer at all (network down, time-out): no status, no body
};

// An HTTP client that answers from a script in virtual time and records every request.
// Addresses without a scripted answer: "file:" ones are read from the real file system (no status,
// the file's bytes), all others fail as if there were no network. Bodies are cut at the request's
// limit, as a real client stops reading there.
class ScriptedHttpClient : public HttpClient {
public:
    explicit ScriptedHttpClient(RunLoop& runLoop) : runLoop_(runLoop) {}

    [[nodiscard]] HttpTask get(const HttpRequest& request,
                               std::function<void(HttpResponse)> completion) override;

    // Every later request for url gets this answer, until another one is set.
    void answer(std::string url, ScriptedAnswer answer) { answers_[std::move(url)] = std::move(answer); }
    void forget(std::string_view url);

    // Every request started, oldest first.
    const std::vector<HttpRequest>& requests() const { return requests_; }
    // Every response handed to a completion, oldest first.
    const std::vector<HttpResponse>& responses() const { return responses_; }
    // Requests whose completion has not run and that were not cancelled.
    std::size_t runningCount() const;

    // The path a "file:" address names ("file:///a%20b" gives "/a b"); none for other addresses.
    static std::optional<std::string> filePath(std::string_view url);

private:
    struct Pending;
    class Handle;

    HttpResponse respond(const HttpRequest& request, double& delay) const;

    RunLoop& runLoop_;
    std::map<std::string, ScriptedAnswer, std::less<>> answers_;
    std::vector<HttpRequest> requests_;
    std::vector<HttpResponse> responses_;
    std::vector<std::weak_ptr<Pending>> pending_;
};

}  // namespace orvo::sim
