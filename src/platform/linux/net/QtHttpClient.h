#pragma once

#include <memory>
#include <vector>

#include "platform/HttpClient.h"

class QNetworkAccessManager;

namespace orvo::desktop {

// HTTP GET over QNetworkAccessManager for https (peer certificates verified against the system's
// authorities) and file addresses; other schemes fail. Nothing is kept between requests: no
// cookie jar, no cache, no stored credentials. The body is read only up to the request's limit;
// the transfer is then abandoned. Everything runs on the thread that made the client.
class QtHttpClient : public HttpClient {
public:
    QtHttpClient();
    ~QtHttpClient() override;
    QtHttpClient(const QtHttpClient&) = delete;
    QtHttpClient& operator=(const QtHttpClient&) = delete;

    [[nodiscard]] HttpTask get(const HttpRequest& request,
                               std::function<void(HttpResponse)> completion) override;

private:
    QNetworkAccessManager& manager();

    std::unique_ptr<QNetworkAccessManager> manager_;
    // Requests started, so none completes while the client is being destroyed.
    std::vector<std::weak_ptr<void>> started_;
};

}  // namespace orvo::desktop
