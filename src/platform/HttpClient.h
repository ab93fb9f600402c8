#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

// One GET request. Nothing is persisted or reused between requests: no cookies are sent or
// stored, and no cache is read or written, so every request goes to the source.
struct HttpRequest {
    std::string url;  // "https:" or "file:" address
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout = 60;          // seconds without any progress before the request fails
    double resourceTimeout = 60;  // seconds for the whole transfer before it fails
    // Reading stops once the body has this many bytes; the transfer is then abandoned and the
    // completion gets exactly these bytes, so a caller that sets its limit one above the largest
    // document it accepts can tell an oversized one without downloading all of it.
    std::size_t maximumBodyBytes = std::numeric_limits<std::size_t>::max();

    bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
    bool failed = false;             // no answer: network error, time-out, unreadable file
    std::optional<int> statusCode;   // the HTTP status; none for a file address and when failed
    std::vector<std::uint8_t> body;  // at most maximumBodyBytes; empty when failed

    bool operator==(const HttpResponse&) const = default;
};

// A request in flight, owned by whoever started it: destroying the handle, assigning another
// one to it or calling cancel() abandons the request, and its completion is then never called.
// Move-only. An empty (default) handle holds no request.
class HttpTask {
public:
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual void cancel() = 0;
        // True until the completion has been called or the request was cancelled.
        virtual bool isRunning() const = 0;
    };

    HttpTask() = default;
    explicit HttpTask(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;
    HttpTask(HttpTask&& other) noexcept = default;
    HttpTask& operator=(HttpTask&& other) noexcept {
        if (this != &other) {
            cancel();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~HttpTask() { cancel(); }

    void cancel() {
        if (auto handle = std::move(handle_)) handle->cancel();
    }
    bool isRunning() const { return handle_ && handle_->isRunning(); }
    // Whether the handle holds a request at all, running or finished.
    explicit operator bool() const { return handle_ != nullptr; }

private:
    std::unique_ptr<Handle> handle_;
};

// Fetches documents by address.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Starts the request and returns at once. The completion runs later on the run loop's thread,
    // exactly once, unless the task is cancelled first.
    [[nodiscard]] virtual HttpTask get(const HttpRequest& request,
                                       std::function<void(HttpResponse)> completion) = 0;
};

}  // namespace orvo
