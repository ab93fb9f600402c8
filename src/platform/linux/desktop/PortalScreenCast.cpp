/*
 * Captures a window or monitor the user picks in the portal's dialog and reads it through
 * PipeWire. Session runs the portal's steps and holds the grant; a Stream registers with want()
 * and is told by change() when it can read or that the session is over. A window's frames go
 * straight to the handlers, while a monitor gives single stills, taken with the overlay withheld,
 * at the start and after a slide key. Control stays on the run loop; frames and the stop notice
 * are handled on the PipeWire thread, with latestMutex_ guarding the newest frame.
 */
#include "platform/linux/desktop/PortalScreenCast.h"

#include "platform/linux/desktop/PortalRequest.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/linux/desktop/PipeWireStream.h"

namespace orvo::desktop {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// Source types and cursor modes of the ScreenCast portal.
constexpr uint monitorSource = 1;
constexpr uint windowSource = 2;
constexpr uint hiddenCursor = 1;
// Remember the grant until the user revokes it.
constexpr uint persistUntilRevoked = 2;
// How long the first still may wait for the stream's first frame, and a later one for a frame.
constexpr double firstStillSeconds = 3;
constexpr double laterStillSeconds = 1;

// The user's texts for what stands in the way.
constexpr std::string_view noPortalText =
    "데스크톱 포털(xdg-desktop-portal)이 없어서 돋보기가 화면을 받아올 수 없습니다";
constexpr std::string_view noScreenCastText =
    "데스크톱 포털에 화면 공유(ScreenCast) 기능이 없어서 돋보기가 화면을 받아올 수 없습니다";
constexpr std::string_view cancelledText =
    "돋보기에 보여 줄 창을 고르지 않았습니다. ‘창 고르기…’를 눌러 발표 창을 고르세요";
constexpr std::string_view closedText =
    "데스크톱이 화면 공유를 끝냈습니다. ‘창 고르기…’를 눌러 발표 창을 다시 고르세요";
constexpr std::string_view failedText = "화면 공유를 시작하지 못했습니다: ";
constexpr std::string_view windowPlaceText =
    "공유한 창이 화면 전체를 채우지 않아서, 그 창이 화면 어디에 있는지 알 수 없습니다. 발표 창을 전체 "
    "화면으로 띄우세요";
constexpr std::string_view noStillText =
    "화면 전체를 공유하면 돋보기가 자기 모습을 비추게 됩니다. 발표 창을 고르세요";

// A stream the portal granted: its PipeWire node and what it shows.
struct Granted {
    uint node = 0;
    uint sourceType = 0;
    int width = 0, height = 0;
};

// Two integers from a D-Bus structure, or {0, 0} when the value is missing or of another kind.
std::pair<int, int> intPair(const QVariant& value) {
    int a = 0, b = 0;
    if (value.canConvert<QDBusArgument>()) {
        const auto argument = value.value<QDBusArgument>();
        argument.beginStructure();
        argument >> a >> b;
        argument.endStructure();
    }
    return {a, b};
}

// Unpacks the "streams" result of Start; an absent or differently shaped value gives an empty
// list, which start() treats as a failure.
std::vector<Granted> grantedStreams(const QVariant& value) {
    std::vector<Granted> streams;
    if (!value.canConvert<QDBusArgument>()) return streams;
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(ua{sv})")) return streams;
    argument.beginArray();
    while (!argument.atEnd()) {
        Granted stream;
        QVariantMap properties;
        argument.beginStructure();
        argument >> stream.node >> properties;
        argument.endStructure();
        // Version 1 portals name no source type: only monitors existed then.
        stream.sourceType = properties.value("source_type", monitorSource).toUInt();
        std::tie(stream.width, stream.height) = intPair(properties.value("size"));
        streams.push_back(stream);
    }
    argument.endArray();
    return streams;
}

// The codes used here: 1 capture not allowed, 2 the stream could not be opened, 3 the session
// ended before the start completed, 4 a running stream ended, 5 a monitor was picked but nothing
// can withhold the overlay.
CaptureError error(int code, std::string_view text) {
    return CaptureError{PortalScreenCast::errorDomain, code, std::string(text)};
}

// Receives the portal's signals for the session.
class Listener : public QObject {
    Q_OBJECT
public:
    std::function<void(const QDBusMessage&)> onClosed;
public Q_SLOTS:
    void closed(const QDBusMessage& message) {
        if (onClosed) onClosed(message);
    }
};

}  // namespace

struct PortalScreenCast::Session {
    // idle means that no session was asked for yet. begin() leads through starting and asking to
    // ready or to one of the five states after it.
    enum class State { idle, starting, asking, ready, noPortal, noScreenCast, cancelled, closed, failed };

    Session(PortalScreenCast& owner, RunLoop& loop, QDBusConnection connection, DefaultsStore* store)
        : self(owner),
          runLoop(loop),
          bus(std::move(connection)),
          defaults(store),
          requests(bus, QStringLiteral("orvocast")) {
        listener.onClosed = [this](const QDBusMessage& message) {
            // Only the present session counts. The desktop has closed it already, so it is
            // forgotten without a Close call, and change() then tells the streams.
            if (!handle.isEmpty() && message.path() == handle) {
                forgetSession();
                change(State::closed);
            }
        };
    }
    ~Session() { closeSession(); }

    PortalScreenCast& self;
    RunLoop& runLoop;
    QDBusConnection bus;
    DefaultsStore* defaults;
    Listener listener;
    PortalRequest requests;  // the one request waited for
    State state = State::idle;
    std::string detail;  // the error behind `failed`
    unsigned version = 0;
    // Bit masks of what the portal offers, filled by readProperties() before selectSources()
    // chooses from them.
    uint sourceTypes = 0, cursorModes = 0;
    QString handle;
    std::optional<Granted> granted;
    // Plain pointers: want() adds a stream once and the stream's destructor takes it out, so a
    // stopped one stays listed and ignores calls by its running_ flag.
    std::vector<Stream*> streams;  // started, waiting for or reading the session's stream

    void change(State to, std::string why = {});

    QDBusMessage call(const QString& method) const {
        return QDBusMessage::createMethodCall(portalService, portalPath, screenCast, method);
    }

    // Sorts a D-Bus error into the text the user gets: no portal at all, a portal without
    // ScreenCast, or a failure with its details. InvalidArgs belongs to the second, as asking for
    // the properties of an unknown interface may be answered with it.
    void fail(const QDBusError& e) {
        forgetSession();
        if (e.type() == QDBusError::ServiceUnknown || e.type() == QDBusError::UnknownObject) {
            change(State::noPortal, e.message().toStdString());
        } else if (e.type() == QDBusError::UnknownInterface || e.type() == QDBusError::UnknownMethod ||
                   e.type() == QDBusError::InvalidArgs) {
            change(State::noScreenCast, e.message().toStdString());
        } else {
            change(State::failed, (e.name() + ": " + e.message()).toStdString());
        }
    }

    // What the portal offers; `then` runs once it is known (not when the portal is missing).
    void readProperties(std::function<void()> then) {
        if (!bus.isConnected()) {
            // Happens inside the caller's turn, so begin() can return with the state already at
            // noPortal.
            change(State::noPortal, "no session bus");
            return;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(portalService, portalPath,
                                                          "org.freedesktop.DBus.Properties", "GetAll");
        get << screenCast;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get), &listener);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &listener,
                         [this, then = std::move(then)](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             QDBusPendingReply<QVariantMap> reply = *finished;
                             if (reply.isError()) {
                                 fail(reply.error());
                                 return;
                             }
                             const QVariantMap properties = reply.value();
                             version = properties.value("version").toUInt();
                             // A portal that does not name its source types is taken to offer
                             // monitors; missing cursor modes read as 0, and then no mode is asked
                             // for.
                             sourceTypes = properties.value("AvailableSourceTypes", monitorSource).toUInt();
                             cursorModes = properties.value("AvailableCursorModes").toUInt();
                             // Version 0 means that the property was missing or no number.
                             if (version == 0 || !(sourceTypes & (windowSource | monitorSource))) {
                                 change(State::noScreenCast);
                                 return;
                             }
                             // Empty when called from the constructor, which only wants to learn
                             // what is there; the state then stays idle.
                             if (then) then();
                         });
    }

    // A portal request whose Response goes to `step`; its path is known before the call, so the
    // answer cannot come before we listen.
    void request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                 std::function<void(uint, const QVariantMap&)> step) {
        requests.start(screenCast, method, std::move(arguments), std::move(options), std::move(step),
                       [this](const QDBusError& error) { fail(error); });
    }

    // Closes any earlier session and reads the portal's properties afresh, so a portal that came
    // or went since the last time is noticed.
    void begin() {
        closeSession();
        granted.reset();
        // Set before the portal answers, so that streams started meanwhile just wait in want()
        // instead of beginning again.
        change(State::starting);
        readProperties([this] { createSession(); });
    }

    void createSession() {
        QVariantMap options;
        // Numbered like the request it goes out with: "orvocast_session1" beside "orvocast1", and
        // after a chain of three requests "orvocast_session4". The prefix differs from the remote
        // desktop's "orvo", so the two cannot collide on a shared connection.
        options.insert("session_handle_token",
                       QStringLiteral("orvocast_session%1").arg(requests.issued() + 1));
        request("CreateSession", {}, options, [this](uint code, const QVariantMap& results) {
            const QVariant value = results.value("session_handle");
            // Taken as an object path or as text; an empty result fails below even with code 0.
            handle = value.userType() == qMetaTypeId<QDBusObjectPath>()
                         ? value.value<QDBusObjectPath>().path()
                         : value.toString();
            if (code != 0 || handle.isEmpty()) {
                handle.clear();
                change(State::failed, "CreateSession answered " + std::to_string(code));
                return;
            }
            // Listening starts before the dialog, so that a session closed meanwhile reaches the
            // streams.
            bus.connect(portalService, handle, sessionInterface, "Closed", &listener,
                        SLOT(closed(QDBusMessage)));
            selectSources();
        });
    }

    void selectSources() {
        QVariantMap options;
        // The presentation's window is the one to pick; a whole monitor still works, as a still.
        options.insert("types", sourceTypes & (windowSource | monitorSource));
        options.insert("multiple", false);
        // Sent only where the portal both knows the option and lists the hidden mode.
        if (version >= 2 && (cursorModes & hiddenCursor)) options.insert("cursor_mode", hiddenCursor);
        // ScreenCast remembers grants from version 4 on, unlike RemoteDesktop, where version 2 is
        // enough.
        if (version >= 4) {
            options.insert("persist_mode", persistUntilRevoked);
            if (defaults) {
                if (auto stored = defaults->object(restoreTokenKey)) {
                    // A stored value that is not a string, or is empty, is left out, and the
                    // dialog appears as usual.
                    if (const auto* token = std::get_if<std::string>(&stored->storage);
                        token && !token->empty())
                        options.insert("restore_token", QString::fromStdString(*token));
                }
            }
        }
        request("SelectSources", {QVariant::fromValue(QDBusObjectPath(handle))}, options,
                [this](uint code, const QVariantMap&) {
                    if (code != 0) {
                        answered(code);
                        return;
                    }
                    start();
                });
    }

    void start() {
        change(State::asking);
        request("Start", {QVariant::fromValue(QDBusObjectPath(handle)), QString()}, {},
                [this](uint code, const QVariantMap& results) {
                    if (code != 0) {
                        answered(code);
                        return;
                    }
                    // A new token replaces the stored one, ready for the next session.
                    if (defaults && results.contains("restore_token"))
                        defaults->set(restoreTokenKey,
                                      results.value("restore_token").toString().toStdString());
                    const auto offered = grantedStreams(results.value("streams"));
                    // A success without a stream leaves nothing to read, so the session is closed
                    // and reported as failed.
                    if (offered.empty()) {
                        closeSession();
                        change(State::failed, "the portal granted no stream");
                        return;
                    }
                    // One source was asked for, so the first is taken. It has to be in place
                    // before change(), which makes waiting streams read it at once.
                    granted = offered.front();
                    change(State::ready);
                });
    }

    // 1: the user cancelled; anything else: the desktop ended the request.
    void answered(uint code) {
        // The session is over before change() tells the streams why.
        closeSession();
        if (code == 1) {
            change(State::cancelled);
        } else {
            change(State::failed, "the portal answered " + std::to_string(code));
        }
    }

    // Lets go of the session on this side: pending request, grant, subscription and handle.
    // Without the grant, sessionReady() opens nothing.
    void forgetSession() {
        requests.cancel();
        granted.reset();
        if (!handle.isEmpty()) {
            bus.disconnect(portalService, handle, sessionInterface, "Closed", &listener,
                           SLOT(closed(QDBusMessage)));
            handle.clear();
        }
    }

    // Asks the desktop to end the session, without waiting for an answer, and then forgets it.
    void closeSession() {
        if (!handle.isEmpty() && bus.isConnected()) {
            bus.call(QDBusMessage::createMethodCall(portalService, handle, sessionInterface, "Close"),
                     QDBus::NoBlock);
        }
        forgetSession();
    }

    // Empty while nothing stands in the way, which includes not having asked yet. Only failed adds
    // the technical detail.
    std::string problem() const {
        switch (state) {
            case State::idle:
            case State::starting:
            case State::asking:
            case State::ready: return {};
            case State::noPortal: return std::string(noPortalText);
            case State::noScreenCast: return std::string(noScreenCastText);
            case State::cancelled: return std::string(cancelledText);
            case State::closed: return std::string(closedText);
            case State::failed: return std::string(failedText) + detail;
        }
        return {};
    }

    void want(Stream* stream);
};

// One capture on the shared session. startCapture() leads through want(), sessionReady() and
// read() to finish(), which reports the start; from then on samples and the end go to the
// handlers.
class PortalScreenCast::Stream : public CaptureStream {
public:
    Stream(PortalScreenCast& owner, int width, int height, CaptureHandlers handlers, std::string label)
        : owner_(owner),
          width_(width),
          height_(height),
          handlers_(std::move(handlers)),
          label_(std::move(label)) {}
    // Stopping comes first so that timers, overlay and reader are let go; the session's list must
    // lose its pointer too, or change() would call a stream that no longer exists.
    ~Stream() override {
        stopCapture();
        std::erase(owner_.session_->streams, this);
    }

    void startCapture(std::function<void(std::optional<CaptureError>)> completion) override {
        // Stored before want(), which can report an ending within this very call.
        completion_ = std::move(completion);
        running_ = true;
        owner_.session_->want(this);
    }

    void stopCapture() override {
        running_ = false;
        again_ = false;
        stillTimer_.invalidate();
        slideTimer_.invalidate();
        // A still was under way: the overlay is given back here, because the timer that would have
        // done it is invalidated. The cleared flag also makes a withholdOverlay callback that
        // comes late do nothing.
        if (capturing_) {
            capturing_ = false;
            if (owner_.releaseOverlay) owner_.releaseOverlay();
        }
        pipewire_.reset();
    }

    // The session is ready (again): read its stream.
    void sessionReady() {
        // Nothing to do when stopped, already reading, or with an open call still in flight.
        if (!running_ || pipewire_ || opening_) return;
        Session& s = *owner_.session_;
        if (!s.granted) return;
        // A copy, because the session may drop its grant before the open call is answered.
        const Granted granted = *s.granted;
        // A monitor shows the overlay itself, so it can be used only where the owner is able to
        // hide it for a still.
        if (granted.sourceType == monitorSource && !owner_.withholdOverlay)
            return finish(error(5, noStillText));
        opening_ = true;
        QDBusMessage open = s.call("OpenPipeWireRemote");
        open << QVariant::fromValue(QDBusObjectPath(s.handle)) << QVariantMap();
        auto* watcher = new QDBusPendingCallWatcher(s.bus.asyncCall(open), &s.listener);
        // The receiver is the session's listener, which can outlive this stream, so the weak
        // pointer decides whether the stream is still there.
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, &s.listener,
            [this, granted, alive = std::weak_ptr<const char>(alive_)](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                // Has to come before any member is touched.
                if (!alive.lock()) return;
                opening_ = false;
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
                if (reply.isError() || !reply.value().isValid())
                    return finish(error(2, std::string(failedText) + reply.error().message().toStdString()));
                // The reply closes its own descriptor when it goes away, so the reader gets a
                // duplicate that outlasts it.
                const int fd = ::dup(reply.value().fileDescriptor());
                if (fd < 0) return finish(error(2, std::string(failedText) + "no descriptor"));
                read(fd, granted);
            });
    }

    // The session is over (cancelled, closed, failed) or cannot be had.
    void sessionEnded(const std::string& why) {
        if (!running_) return;
        if (completion_) return finish(error(3, why));
        stopped(why);
    }

    // A window's frames keep coming by themselves, so only a monitor needs a new still, and only
    // after the slide has had slideTurnSeconds to change.
    void slideTurned() {
        if (!running_ || !monitor_) return;
        slideTimer_ = owner_.session_->runLoop.after(slideTurnSeconds, [this] { takeStill(); });
    }

private:
    void read(int fd, const Granted& granted) {
        // Stopped while the descriptor was on its way: no reader will take it, so it is closed
        // here.
        if (!running_) {
            ::close(fd);
            return;
        }
        // Set before the reader exists, since frameRead() consults it on the reader's thread.
        monitor_ = granted.sourceType == monitorSource;
        PipeWireStream::Handlers handlers;
        handlers.onFrame = [this](std::shared_ptr<const Image> frame) { frameRead(std::move(frame)); };
        handlers.onEnded = [this](const std::string& why) { stoppedHere(why); };
        pipewire_ = std::make_unique<PipeWireStream>(fd, granted.node, label_, std::move(handlers));
        if (pipewire_->problem()) {
            const std::string why = *pipewire_->problem();
            // Left in place, the failed reader would make sessionReady() return early on a later
            // start.
            pipewire_.reset();
            return finish(error(2, std::string(failedText) + why));
        }
        if (monitor_) {
            // Frames are wanted only while the overlay is withheld; takeStill() turns copying on
            // for that time.
            pipewire_->setCopying(false);
            takeStill();
        }
        finish(std::nullopt);
    }

    // The completion of startCapture, on a later turn of the loop.
    void finish(std::optional<CaptureError> outcome) {
        // A failed start ends the run, so later news from the session passes this stream by.
        if (outcome) running_ = false;
        // Moved out so that one start is reported once, however many ways lead here.
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (!completion) return;
        owner_.session_->runLoop.post(
            [completion = std::move(completion), outcome, alive = std::weak_ptr<const char>(alive_)] {
                if (alive.lock()) completion(outcome);
            });
    }

    // On the PipeWire thread.
    void frameRead(std::shared_ptr<const Image> frame) {
        // After the end has been said, frames still arriving are dropped.
        if (over_) return;
        if (monitor_) {
            std::lock_guard lock(latestMutex_);
            latest_ = std::move(frame);
            // The count lets checkStill() tell a frame read since the overlay went from an older
            // one.
            ++frames_;
            return;
        }
        // A window's pixels are the screen's only where it covers the screen.
        if (frame->width != width_ || frame->height != height_)
            return stoppedHere(std::string(windowPlaceText));
        if (handlers_.onSample)
            handlers_.onSample(CaptureSample{CaptureOutputType::screen, std::move(frame), {}});
    }

    // On the PipeWire thread: the end, said once.
    void stoppedHere(const std::string& why) {
        // The first reason wins: a window of the wrong size would otherwise report an end with
        // each frame. The flag is not set back, so a stream that has ended delivers nothing more.
        if (over_.exchange(true)) return;
        if (handlers_.onStopped) handlers_.onStopped(CaptureError{errorDomain, 4, why});
    }

    // On the loop: the end, said on the stream's thread.
    void stopped(const std::string& why) {
        // Without a reader there is no thread to say it on. Going through the reader's thread
        // keeps the handlers' calls on that one thread.
        if (!pipewire_) return;
        pipewire_->post([this, why] { stoppedHere(why); });
    }

    // Begins a still by having the overlay withheld; the frame itself is picked in checkStill().
    void takeStill() {
        if (!running_ || !pipewire_) return;
        if (capturing_) {
            // Requests during a still merge into one more, taken as soon as this one is done.
            again_ = true;
            return;
        }
        capturing_ = true;
        // The first still gets 3 seconds, since the stream may only just be starting; those after
        // it get 1.
        const double limit = stills_++ == 0 ? firstStillSeconds : laterStillSeconds;
        owner_.withholdOverlay([this, limit, alive = std::weak_ptr<const char>(alive_)] {
            // The owner may call back later, when the stream is gone, stopped or without a reader.
            if (!alive.lock() || !capturing_ || !pipewire_) return;
            {
                std::lock_guard lock(latestMutex_);
                // With 7 frames counted so far, only the eighth and later can become the still.
                // The mark is set before copying starts, so the first new copy counts.
                framesBefore_ = frames_;
            }
            pipewire_->setCopying(true);
            waited_ = 0;
            checkStill(limit);
        });
    }

    // Takes the newest frame read while the overlay was hidden, once it has been hidden a while.
    void checkStill(double limit) {
        // Waits one interval before looking, even if a frame is there already, then looks again at
        // each interval until the limit. Were withheldSeconds 0.25 and the limit 1, the fourth
        // look would be the last.
        stillTimer_ = owner_.session_->runLoop.after(withheldSeconds, [this, limit] {
            waited_ += withheldSeconds;
            std::shared_ptr<const Image> frame;
            {
                std::lock_guard lock(latestMutex_);
                if (frames_ > framesBefore_) frame = latest_;
            }
            // At the limit it goes on without a frame: no sample is sent, but the overlay comes
            // back all the same.
            if (!frame && waited_ < limit) return checkStill(limit);
            // Copying ends before the overlay returns, as frames showing it are of no use.
            pipewire_->setCopying(false);
            capturing_ = false;
            if (owner_.releaseOverlay) owner_.releaseOverlay();
            if (frame) {
                // Delivered on the reader's thread like a window's frames, where over_ is checked
                // again in case the end came first.
                pipewire_->post([this, frame] {
                    if (!over_ && handlers_.onSample)
                        handlers_.onSample(CaptureSample{CaptureOutputType::screen, frame, {}});
                });
            }
            // A slide turned while this still was being taken, so the picture just sent may be the
            // old one.
            if (again_) {
                again_ = false;
                takeStill();
            }
        });
    }

    PortalScreenCast& owner_;
    // The configured size that a window's frames must match exactly.
    const int width_, height_;
    CaptureHandlers handlers_;
    std::string label_;
    std::function<void(std::optional<CaptureError>)> completion_;
    bool running_ = false, opening_ = false, monitor_ = false;
    bool capturing_ = false, again_ = false;
    int stills_ = 0;
    double waited_ = 0;
    Timer stillTimer_, slideTimer_;
    std::unique_ptr<PipeWireStream> pipewire_;
    std::atomic<bool> over_{false};
    // Guards latest_ and frames_, which the PipeWire thread writes and the loop reads;
    // framesBefore_ is used on the loop alone.
    std::mutex latestMutex_;
    std::shared_ptr<const Image> latest_;
    std::uint64_t frames_ = 0, framesBefore_ = 0;
    // Callbacks keep a weak pointer to this and give up once it has expired, which happens when
    // the stream is destroyed.
    std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

void PortalScreenCast::Session::change(State to, std::string why) {
    // State and detail are set before anyone is told, because problem() builds its text from them.
    state = to;
    detail = std::move(why);
    // Copied: a stream may go away while it hears of it.
    const std::vector<Stream*> waiting = streams;
    if (to == State::ready) {
        // The streams are called directly, in this turn; starting, asking and idle tell them
        // nothing, and they go on waiting.
        for (Stream* s : waiting) s->sessionReady();
    } else if (to != State::starting && to != State::asking && to != State::idle) {
        const std::string text = problem();
        for (Stream* s : waiting) s->sessionEnded(text);
    }
}

void PortalScreenCast::Session::want(Stream* stream) {
    // Listed before the switch, because begin() can fail at once and the stream must hear of it;
    // the search keeps a restarted stream from being listed twice.
    if (std::find(streams.begin(), streams.end(), stream) == streams.end()) streams.push_back(stream);
    switch (state) {
        case State::ready: stream->sessionReady(); break;
        case State::starting:
        case State::asking: break;
        case State::idle:
        case State::closed:
        // A session that was closed or failed is asked for again by the next start. After a
        // cancelled choice the user is not asked again until requestAccess().
        case State::failed: begin(); break;
        case State::noPortal:
        case State::noScreenCast:
        case State::cancelled: stream->sessionEnded(problem()); break;
    }
}

PortalScreenCast::PortalScreenCast(RunLoop& runLoop, QDBusConnection bus, DefaultsStore* defaults)
    : session_(std::make_unique<Session>(*this, runLoop, std::move(bus), defaults)) {
    // Looks at what the portal offers without opening a session, so no dialog appears yet, but
    // allowed() soon knows whether capture is possible.
    session_->readProperties(nullptr);
}

PortalScreenCast::~PortalScreenCast() = default;

// The answer is worked out now and handed over on a later turn, unless this object is gone by
// then.
void PortalScreenCast::shareableContent(bool, bool, std::function<void(ShareableContentResult)> completion) {
    if (!completion) return;
    ShareableContentResult result = ShareableContent{};
    if (!allowed()) {
        result = error(1, problem());
    } else if (qGuiApp) {
        auto& content = std::get<ShareableContent>(result);
        // Displays are numbered from 1 in Qt's order of screens: two screens give 1 and 2.
        for (qsizetype i = 0; i < QGuiApplication::screens().size(); ++i)
            content.displays.push_back({static_cast<std::uint32_t>(i + 1)});
    }
    session_->runLoop.post(
        [completion = std::move(completion), result = std::move(result), alive = std::weak_ptr(alive_)] {
            if (alive.lock()) completion(result);
        });
}

// The filter is not used, as the user picks the source in the portal's dialog; the size is kept to
// check a window's frames against.
CaptureStreamResult PortalScreenCast::makeStream(const ContentFilter&,
                                                 const StreamConfiguration& configuration,
                                                 CaptureHandlers handlers, const std::string& queueLabel) {
    return std::unique_ptr<CaptureStream>(std::make_unique<Stream>(
        *this, configuration.width, configuration.height, std::move(handlers), queueLabel));
}

// Says yes until something is known to stand in the way, so idle, starting and asking count as
// allowed.
bool PortalScreenCast::allowed() const {
    switch (session_->state) {
        case Session::State::noPortal:
        case Session::State::noScreenCast:
        case Session::State::cancelled:
        case Session::State::closed: return false;
        default: return true;  // a session that failed to start is tried again
    }
}

bool PortalScreenCast::requestAccess() {
    Session& s = *session_;
    // A choice already on the screen, or a grant in force, needs no second dialog.
    if (s.state == Session::State::starting || s.state == Session::State::asking ||
        s.state == Session::State::ready)
        return true;
    s.begin();
    // The state is normally starting by now, which gives true; without a session bus it is
    // noPortal already, which gives false.
    return allowed();
}

// Stays empty after a failed start, since that state still counts as allowed; the streams get its
// text through sessionEnded().
std::string PortalScreenCast::problem() const {
    return allowed() ? std::string() : session_->problem();
}

// 0 until the portal's properties have been read.
unsigned PortalScreenCast::version() const {
    return session_->version;
}

void PortalScreenCast::slideKeySent() {
    // slideTurned() only sets a timer, so the list does not change during the loop.
    for (Stream* stream : session_->streams) stream->slideTurned();
}

}  // namespace orvo::desktop

#include "PortalScreenCast.moc"
