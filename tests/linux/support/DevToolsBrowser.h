#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

class QProcess;
class QWebSocket;

namespace orvo::test {

// A headless Chromium (Debian's /usr/bin/chromium) with a profile of its own, driven over the
// DevTools protocol as a phone's browser: one page, touch input, emulated device orientation,
// screenshots. Commands wait for their answer while running the Qt event loop.
class DevToolsBrowser {
public:
    static constexpr const char* program = "/usr/bin/chromium";
    static bool installed();

    DevToolsBrowser();
    ~DevToolsBrowser();
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // Starts the browser and attaches to its page, sized and touch-enabled like a phone.
    // `extraArguments` go on its command line (certificate pins, the language). False, with the
    // reason in `error()`, when it cannot.
    bool start(const QStringList& extraArguments);
    const std::string& error() const { return error_; }

    // Sends a command to the page and waits for its result; an empty object on error or timeout
    // (the reason in `error()`).
    QJsonObject call(const QString& method, const QJsonObject& params = {}, double seconds = 15);
    // Sends a command without waiting for its answer, so a test can time what follows it.
    void send(const QString& method, const QJsonObject& params);

    bool navigate(const QString& url);
    // The value of a JavaScript expression in the page (undefined on error).
    QJsonValue evaluate(const QString& expression);
    // The centre of the first element matching `selector`, in CSS pixels of the page.
    bool centreOf(const QString& selector, double& x, double& y);

    // One finger: down, moves and up, as DevTools' touch events (the page sees pointer events of
    // type touch). `touch` waits for the browser to have handled it unless `wait` is false, which
    // lets a test time what follows the send.
    void touch(const QString& type, double x, double y, bool wait = true);
    void tap(double x, double y);
    void tapElement(const QString& selector);

    // The device orientation the page's deviceorientation events report, in degrees.
    bool setOrientation(double alpha, double beta, double gamma);

    // A PNG of the page as shown.
    bool screenshot(const std::string& path);

private:
    void keepAnswers();
    QJsonObject touchParams(const QString& type, double x, double y) const;

    QTemporaryDir profile_;
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<QWebSocket> socket_;
    int nextId_ = 1;
    std::vector<QJsonObject> answers_;
    std::string error_;
};

}  // namespace orvo::test
