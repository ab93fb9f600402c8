#include "platform/linux/net/QtHttpClient.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace orvo::desktop {

namespace {

// Takes no cookies and offers none.
class NoCookies : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

int milliseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<int>(std::min(std::ceil(seconds * 1000), double(std::numeric_limits<int>::max())));
}

// The errors that come with an HTTP answer (a status and perhaps a body), as opposed to no answer.
bool isAnswer(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

// One request in flight. The task handle and the reply's signals share it; whichever ends it
// first (completion, cancel) makes the other a no-op.
struct Pending : std::enable_shared_from_this<Pending> {
    std::function<void(HttpResponse)> completion;
    QPointer<QNetworkReply> reply;
    // Ours only: the reply's own connections to Qt's network thread must stay, or abort() would
    // never reach the transfer.
    std::vector<QMetaObject::Connection> connections;
    std::size_t limit = 0;
    bool isFile = false;
    HttpResponse response;

    bool running() const { return static_cast<bool>(completion); }

    // Detaches from the reply and abandons whatever of the transfer is left.
    void release() {
        if (QNetworkReply* r = reply.data()) {
            reply = nullptr;
            for (const auto& connection : connections) QObject::disconnect(connection);
            connections.clear();
            r->abort();
            r->deleteLater();
        }
    }

    void finish(HttpResponse result) {
        auto keep = shared_from_this();
        auto done = std::exchange(completion, nullptr);
        release();
        if (done) done(std::move(result));
    }

    void fail() { finish(HttpResponse{.failed = true, .statusCode = std::nullopt, .body = {}}); }

    std::optional<int> status() const {
        if (isFile || reply.isNull()) return std::nullopt;
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid()) return std::nullopt;
        return code.toInt();
    }

    // Reads what has arrived, up to the limit; true once the limit is reached.
    bool readAvailable() {
        QNetworkReply* r = reply.data();
        if (r == nullptr) return false;
        while (response.body.size() < limit) {
            const std::size_t room = limit - response.body.size();
            const std::size_t chunk = std::min<std::size_t>(room, 64 * 1024);
            const std::size_t before = response.body.size();
            response.body.resize(before + chunk);
            const qint64 got = r->read(reinterpret_cast<char*>(response.body.data() + before), qint64(chunk));
            response.body.resize(before + static_cast<std::size_t>(std::max<qint64>(got, 0)));
            if (got <= 0) break;
        }
        return response.body.size() >= limit;
    }

    void onReadyRead() {
        if (!running()) return;
        if (readAvailable()) {
            // The limit is reached: the rest is not downloaded.
            response.failed = false;
            response.statusCode = status();
            finish(std::move(response));
        }
    }

    void onFinished() {
        if (!running()) return;
        QNetworkReply* r = reply.data();
        if (r == nullptr) return;
        const QNetworkReply::NetworkError error = r->error();
        const std::optional<int> code = status();
        if (error != QNetworkReply::NoError && !(code && isAnswer(error))) {
            fail();
            return;
        }
        readAvailable();
        response.failed = false;
        response.statusCode = code;
        finish(std::move(response));
    }
};

class Handle : public HttpTask::Handle {
public:
    explicit Handle(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    ~Handle() override { cancel(); }

    void cancel() override {
        pending_->completion = nullptr;
        pending_->release();
    }

    bool isRunning() const override { return pending_->running(); }

private:
    std::shared_ptr<Pending> pending_;
};

}  // namespace

QtHttpClient::QtHttpClient() = default;

QtHttpClient::~QtHttpClient() {
    for (const auto& weak : started_) {
        if (auto pending = std::static_pointer_cast<Pending>(weak.lock())) {
            pending->completion = nullptr;
            pending->release();
        }
    }
}

QNetworkAccessManager& QtHttpClient::manager() {
    if (!manager_) {
        manager_ = std::make_unique<QNetworkAccessManager>();
        manager_->setCookieJar(new NoCookies(manager_.get()));
        manager_->setCache(nullptr);
        manager_->setStrictTransportSecurityEnabled(false);  // remembers nothing between requests
        manager_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    return *manager_;
}

HttpTask QtHttpClient::get(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    std::erase_if(started_, [](const std::weak_ptr<void>& weak) { return weak.expired(); });
    started_.push_back(pending);
    pending->limit = request.maximumBodyBytes;

    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    pending->isFile = scheme == QLatin1String("file");
    if (!url.isValid() || (scheme != QLatin1String("https") && !pending->isFile)) {
        // Not an address we fetch: fails on a later turn, like any other failure.
        std::weak_ptr<Pending> weak = pending;
        QTimer::singleShot(0, &manager(), [weak] {
            if (auto p = weak.lock()) p->fail();
        });
        return HttpTask(std::make_unique<Handle>(pending));
    }

    QNetworkRequest networkRequest(url);
    for (const auto& [name, value] : request.headers) {
        networkRequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Without progress for this long the request fails.
    networkRequest.setTransferTimeout(milliseconds(request.timeout));

    QNetworkReply* reply = manager().get(networkRequest);
    pending->reply = reply;
    // Qt keeps no more than this unread, so it stops taking data from the server at the limit.
    if (pending->limit < std::size_t(std::numeric_limits<qint64>::max())) {
        reply->setReadBufferSize(qint64(std::min<std::size_t>(pending->limit, 1 << 20)));
    }

    std::weak_ptr<Pending> weak = pending;
    pending->connections.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak] {
        if (auto p = weak.lock()) p->onReadyRead();
    }));
    pending->connections.push_back(QObject::connect(reply, &QNetworkReply::finished, reply, [weak] {
        if (auto p = weak.lock()) p->onFinished();
    }));
    if (const int whole = milliseconds(request.resourceTimeout); whole > 0) {
        // The whole transfer has this long; the timer goes with the reply.
        QTimer::singleShot(whole, reply, [weak] {
            if (auto p = weak.lock()) p->fail();
        });
    }
    return HttpTask(std::make_unique<Handle>(pending));
}

}  // namespace orvo::desktop
