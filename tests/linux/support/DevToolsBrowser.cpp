/*
 * Drives a headless Chromium, set up as a phone, through DevTools commands sent as JSON over a
 * WebSocket. After launch it reads the chosen port from the profile, asks the browser for its page
 * and reconnects to that page, which the later commands address. Commands carry rising ids, and
 * keepAnswers stores the replies until call finds the one with its id. Replies arrive only while
 * waitUntil runs the Qt event loop, so a Qt application has to exist, and start has to succeed
 * before the page is used.
 */
#include "linux/support/DevToolsBrowser.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::test {

bool DevToolsBrowser::installed() {
    return QFileInfo(program).isExecutable();
}

DevToolsBrowser::DevToolsBrowser() = default;

DevToolsBrowser::~DevToolsBrowser() {
    // Drops the connection without a closing handshake, as the browser at the other end is about
    // to stop.
    if (socket_) socket_->abort();
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) process_->kill();
        // Collects the process after a kill, so the QProcess is not destroyed while it still runs.
        process_->waitForFinished(2000);
    }
}

namespace {

// Opens a DevTools WebSocket and waits until it is connected.
std::unique_ptr<QWebSocket> openSocket(const QString& url) {
    // The connection is made by the event loop inside waitUntil. On a timeout the socket is
    // destroyed on return and the caller gets null.
    auto socket = std::make_unique<QWebSocket>();
    socket->open(QUrl(url));
    if (!waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 15)) return nullptr;
    return socket;
}

}  // namespace

bool DevToolsBrowser::start(const QStringList& extraArguments) {
    if (!profile_.isValid()) {
        error_ = "no temporary folder for the profile";
        return false;
    }
    // Port 0 lets the browser pick a free port, so tests running side by side do not collide. The
    // window size equals the phone's screen set further down.
    QStringList arguments{"--headless=new",
                          "--remote-debugging-port=0",
                          "--user-data-dir=" + profile_.path(),
                          "--no-first-run",
                          "--no-default-browser-check",
                          "--disable-gpu",
                          "--disable-extensions",
                          "--disable-background-networking",
                          "--disable-sync",
                          "--mute-audio",
                          "--window-size=390,844"};
    // Chromium refuses to run as root inside its sandbox; CI machines often are root.
    if (::geteuid() == 0) arguments << "--no-sandbox";
    arguments << extraArguments << "about:blank";
    process_ = std::make_unique<QProcess>();
    // Merging puts the browser's error output into what readAll returns, so the message about a
    // missing port can quote it.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(program, arguments);
    if (!process_->waitForStarted(10000)) {
        error_ = "chromium did not start";
        return false;
    }

    // The browser writes the port it chose, and its own socket's path, into the profile.
    QFile active(profile_.filePath("DevToolsActivePort"));
    QStringList lines;
    // The file appears some time after launch and may be read half written, so it is read again
    // until both lines are there.
    waitUntil(
        [&] {
            if (!active.open(QIODevice::ReadOnly)) return false;
            lines = QString::fromUtf8(active.readAll()).split('\n', Qt::SkipEmptyParts);
            active.close();
            return lines.size() >= 2;
        },
        30);
    if (lines.size() < 2) {
        error_ = "chromium gave no DevTools port: " + process_->readAll().toStdString();
        return false;
    }
    const QString origin = "ws://127.0.0.1:" + lines[0].trimmed();

    // Find the page through the browser's socket, then talk to the page alone.
    socket_ = openSocket(origin + lines[1].trimmed());
    if (!socket_) {
        error_ = "no DevTools connection to the browser";
        return false;
    }
    // The handler belongs to one socket and goes with it, so it is connected again after the
    // switch to the page.
    keepAnswers();
    QString page;
    // If several pages are listed, the last one is used.
    for (const auto& target : call("Target.getTargets")["targetInfos"].toArray()) {
        if (target.toObject()["type"].toString() == "page") page = target.toObject()["targetId"].toString();
    }
    if (page.isEmpty()) {
        error_ = "the browser has no page";
        return false;
    }
    socket_->close();
    socket_ = openSocket(origin + "/devtools/page/" + page);
    if (!socket_) {
        error_ = "no DevTools connection to the page";
        return false;
    }
    keepAnswers();

    // A phone held upright: a narrow screen at twice the density, a finger instead of a mouse.
    const bool phone =
        !call("Emulation.setDeviceMetricsOverride",
              {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 2}, {"mobile", true}})
             .isEmpty() &&
        !call("Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 1}}).isEmpty();
    // True only when both emulation commands and Page.enable succeeded; a refused one leaves its
    // reason in error_.
    return phone && !call("Page.enable").isEmpty();
}

// Answers are kept until their command's caller takes them; events are not needed.
void DevToolsBrowser::keepAnswers() {
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
        QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Replies carry the id of their command and events have none, which is how they are told
        // apart.
        if (message.contains("id")) answers_.push_back(message);
    });
}

void DevToolsBrowser::send(const QString& method, const QJsonObject& params) {
    // This uses up the id, so call has to read nextId_ before it sends.
    QJsonObject message{{"id", nextId_++}, {"method", method}, {"params", params}};
    socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // Pushes the bytes out now. A caller that does not wait may not run the event loop for a
    // while.
    socket_->flush();
}

QJsonObject DevToolsBrowser::call(const QString& method, const QJsonObject& params, double seconds) {
    if (!socket_) return {};
    const int id = nextId_;
    send(method, params);
    QJsonObject answer;
    const bool answered = waitUntil(
        [&] {
            // Matching by id and not by order passes over replies to touches that were sent
            // without waiting.
            auto found = std::find_if(answers_.begin(), answers_.end(), [&](const QJsonObject& message) {
                return message["id"].toInt() == id;
            });
            if (found == answers_.end()) return false;
            // Copied before the erase, which invalidates the iterator.
            answer = *found;
            answers_.erase(found);
            return true;
        },
        seconds);
    if (!answered) {
        error_ = method.toStdString() + ": no answer";
        return {};
    }
    // A refused command is answered too, but with an error object. The empty result tells the
    // caller, and error_ holds the browser's message.
    if (answer.contains("error")) {
        error_ = method.toStdString() + ": " + answer["error"].toObject()["message"].toString().toStdString();
        return {};
    }
    // An empty result still means success: give the caller something non-empty to test.
    QJsonObject result = answer["result"].toObject();
    // Page.enable, for example, answers with {}, which becomes {"ok": true}, so isEmpty() means
    // failure alone.
    if (result.isEmpty()) result["ok"] = true;
    return result;
}

bool DevToolsBrowser::navigate(const QString& url) {
    if (call("Page.navigate", {{"url", url}})["errorText"].isString()) return false;
    // While the page is not ready, or evaluate fails, the text differs from "complete" and the
    // polling goes on.
    return waitUntil([&] { return evaluate("document.readyState").toString() == "complete"; }, 20);
}

QJsonValue DevToolsBrowser::evaluate(const QString& expression) {
    // The result comes back as plain JSON instead of a handle to an object, and a promise is
    // awaited first. A script that throws still counts as an answered command, so its exception is
    // checked separately.
    const QJsonObject result = call(
        "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails")) {
        error_ = "evaluate: " + result["exceptionDetails"].toObject()["text"].toString().toStdString();
        return QJsonValue::Undefined;
    }
    return result["result"].toObject()["value"];
}

bool DevToolsBrowser::centreOf(const QString& selector, double& x, double& y) {
    // The selector goes through a one-element JSON array whose brackets are then cut off, leaving
    // a quoted and escaped string: a[b="c"] becomes "a[b=\"c\"]". If nothing matches, the script
    // throws, no array comes back, and x and y stay untouched.
    const QJsonValue box = evaluate(
        QString("(function(){var r=document.querySelector(%1).getBoundingClientRect();"
                "return [r.left+r.width/2, r.top+r.height/2];})()")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{selector}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1)));
    if (!box.isArray()) return false;
    x = box.toArray()[0].toDouble();
    y = box.toArray()[1].toDouble();
    return true;
}

QJsonObject DevToolsBrowser::touchParams(const QString& type, double x, double y) const {
    QJsonArray points;
    // The list names the fingers still on the screen, so it is empty for touchEnd. The fixed id
    // makes successive events one finger.
    if (type != "touchEnd") points.append(QJsonObject{{"x", x}, {"y", y}, {"id", 1}});
    return {{"type", type}, {"touchPoints", points}};
}

void DevToolsBrowser::touch(const QString& type, double x, double y, bool wait) {
    // Waiting returns once the browser has answered the event; not waiting lets a test send moves
    // in quick succession.
    if (wait) {
        call("Input.dispatchTouchEvent", touchParams(type, x, y));
    } else {
        send("Input.dispatchTouchEvent", touchParams(type, x, y));
    }
}

void DevToolsBrowser::tap(double x, double y) {
    // Both calls wait, so the finger is down before it lifts.
    touch("touchStart", x, y);
    touch("touchEnd", x, y);
}

void DevToolsBrowser::tapElement(const QString& selector) {
    double x = 0, y = 0;
    // A missing element means no tap, and the reason is left in error_.
    if (centreOf(selector, x, y)) tap(x, y);
}

bool DevToolsBrowser::setOrientation(double alpha, double beta, double gamma) {
    // The browser's empty answer still counts as success here, through the "ok" that call adds.
    return !call("DeviceOrientation.setDeviceOrientationOverride",
                 {{"alpha", alpha}, {"beta", beta}, {"gamma", gamma}})
                .isEmpty();
}

bool DevToolsBrowser::screenshot(const std::string& path) {
    const QJsonObject shot = call("Page.captureScreenshot", {{"format", "png"}});
    // The picture arrives as base64 text. The file is opened only once there is one, so a failed
    // capture leaves an existing file alone.
    if (!shot["data"].isString()) return false;
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly) &&
           file.write(QByteArray::fromBase64(shot["data"].toString().toLatin1())) > 0;
}

}  // namespace orvo::test
