/*
 * Takes controller connections from two listeners, one for UDP and one for the browser page, and
 * keeps each as a session in a single map under its own flow number. A datagram passes through
 * receive and handle; a hello ties the flow to an identifier and asks the registry for a verdict,
 * and input reaches the application only from flows approved that way. State goes back to the
 * approved flows at a limited rate, and a periodic sweep closes those that have gone silent.
 * Callbacks and registry calls may re-enter and alter the map, so methods work from keys and look
 * a session up again after calling out.
 */
#include "OrvoReceiver/WifiReceiver.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoReceiver/Localization.h"

namespace orvo {

namespace {

// Inputs of this kind skip the repetition check in handleInput; all others go through it.
constexpr std::uint8_t pointerMoveKind = 2;

std::string describe(const std::optional<UdpError>& error) {
    return error ? error->localizedDescription : "";
}

template <typename Callback, typename... Args>
void call(const Callback& callback, const Args&... args) {
    if (callback) callback(args...);
}

}  // namespace

// Ties a handler to alive_, which the destructor resets first: a timer or network event arriving
// later finds the token gone and does nothing. The token is tested on entry and not held while f
// runs.
template <typename F>
auto WifiReceiver::weakly(F f) {
    return [alive = std::weak_ptr<const char>(alive_), f = std::move(f)](auto&&... args) {
        if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
}

// Opens nothing; that waits for start(). Without browsers the page is simply not served and the
// UDP side works alone.
WifiReceiver::WifiReceiver(DeviceRegistry& registry, UdpNetwork& network, const Clock& clock,
                           RunLoop& runLoop, BrowserControllers* browsers)
    : registry_(registry),
      network_(network),
      clock_(clock),
      runLoop_(runLoop),
      statusText_(L("꺼짐")),
      browsers_(browsers) {
    // New addresses or a new certificate: the page's codes and fingerprint are shown afresh. Held
    // weakly, like every handler given to the platform, so it needs no undoing.
    if (browsers_ != nullptr) browsers_->onChange = weakly([this] { call(onChange); });
}

WifiReceiver::~WifiReceiver() {
    // Must come first: cancelling below may report back at once, and the handlers made by weakly()
    // have to be dead by then. Unlike stop(), destruction tells the application nothing.
    alive_.reset();
    sweep_.invalidate();
    stateTimer_.invalidate();
    browserRetry_.invalidate();
    if (listener_) std::exchange(listener_, nullptr)->cancel();
    if (browserListener_) std::exchange(browserListener_, nullptr)->cancel();
    for (auto& [key, session] : std::exchange(sessions_, {})) session.connection->cancel();
}

UdpService WifiReceiver::advertisement() const {
    std::optional<std::string> host = network_.localizedHostName();
    return UdpService{.name = host && !host->empty() ? *host : std::string(fallbackServiceName),
                      .type = std::string(serviceType)};
}

// Does nothing while a UDP listener is held. After a failed attempt it can be called again: the
// UDP listener is tried anew, and a page listener already running, or a retry already pending, is
// left alone.
void WifiReceiver::start() {
    if (listener_) return;
    wanted_ = true;
    auto made = network_.makeListener();
    auto* listener = std::get_if<std::shared_ptr<UdpListener>>(&made);
    // A null pointer counts as a failure just like an error, only with no description to show.
    if (listener == nullptr || *listener == nullptr) {
        const auto* error = std::get_if<UdpError>(&made);
        const std::string description = error ? error->localizedDescription : "";
        statusText_ = L("켜지 못했습니다: ") + description;
        // The status shows only while the settings window is open; the log keeps it for later,
        // in the words of a listener that fails once open.
        emit("와이파이 수신 실패 " + description);
    } else {
        // Stored before it starts, so a state it reports at once is not overwritten here.
        listener_ = *listener;
        statusText_ = L("켜는 중…");
        // The handlers carry the number of the listener they belong to. If this one gets 5, stop()
        // moves the counter to 6 and the next start() to 7, so a late event bearing 5 is dropped
        // instead of being taken for the new listener's.
        const std::uint64_t generation = ++listenerGeneration_;
        UdpListener::Handlers handlers;
        handlers.onState = weakly([this, generation](const UdpListener::State& state) {
            if (generation == listenerGeneration_ && listener_) listenerStateChanged(state);
        });
        handlers.onNewConnection = weakly([this, generation](std::shared_ptr<UdpConnection> connection) {
            if (generation == listenerGeneration_ && listener_) accept(std::move(connection), false);
        });
        listener_->start(advertisement(), std::move(handlers));
    }
    // The page is TCP: it is served whether or not the UDP port could be had.
    if (!browserListener_ && !browserRetry_.isValid()) startBrowsers();
    // One sweep serves both listeners, so either is reason enough to run it. If neither opened,
    // retryBrowsers starts it once the page listener is there.
    if (!sweep_.isValid() && (listener_ || browserListener_)) {
        sweep_ = runLoop_.every(sweepInterval, weakly([this] { sweepSilentSessions(); }));
    }
    call(onChange);
}

void WifiReceiver::stop() {
    if (!wanted_) return;
    // Cleared even when no listener is open, so that a pending browser retry cannot bring the page
    // back after the link was switched off.
    wanted_ = false;
    browserRetry_.invalidate();
    if (!listener_ && !browserListener_) return;
    sweep_.invalidate();
    stateTimer_.invalidate();
    if (listener_) std::exchange(listener_, nullptr)->cancel();
    if (browserListener_) std::exchange(browserListener_, nullptr)->cancel();
    // Events of the cancelled listeners that are still on their way now carry an outdated number
    // and are ignored.
    ++listenerGeneration_;
    ++browserGeneration_;
    // The map is emptied before any connection is cancelled or callback runs, so code that calls
    // back in already sees no sessions, and connectedNames() is empty.
    auto closing = std::exchange(sessions_, {});
    const bool anyApproved =
        std::any_of(closing.begin(), closing.end(), [](const auto& entry) { return entry.second.approved; });
    for (auto& [key, session] : closing) session.connection->cancel();
    statusText_ = L("꺼짐");
    // Called once, however many approved controllers there were.
    if (anyApproved) call(onControllerLost);
    call(onChange);
}

void WifiReceiver::listenerStateChanged(const UdpListener::State& state) {
    switch (state.kind) {
        case UdpListener::StateKind::waiting: statusText_ = L("기다리는 중: ") + describe(state.error); break;
        case UdpListener::StateKind::failed:
            // Not restarted: the user switching the link off and on opens a new listener.
            statusText_ = L("실패: ") + describe(state.error);
            emit("와이파이 수신 실패 " + describe(state.error));
            break;
        case UdpListener::StateKind::ready: {
            statusText_ = L("받는 중");
            const std::uint16_t port = listener_->port().value_or(0);
            emit("와이파이 수신 시작 (포트 " + std::to_string(port) + ")");
            break;
        }
        // Other states change neither the text nor anything else shown, so onChange is not called
        // for them.
        default: return;
    }
    call(onChange);
}

// Callers make sure that no page listener is open. A failure here schedules another attempt by
// itself.
void WifiReceiver::startBrowsers() {
    if (browsers_ == nullptr) return;
    auto made = browsers_->makeListener();
    auto* listener = std::get_if<std::shared_ptr<UdpListener>>(&made);
    if (listener == nullptr || *listener == nullptr) {
        // The UDP side works on without it.
        const auto* error = std::get_if<UdpError>(&made);
        emit("브라우저 페이지 실패 " + (error ? error->localizedDescription : ""));
        retryBrowsers();
        return;
    }
    browserListener_ = *listener;
    const std::uint64_t generation = ++browserGeneration_;
    UdpListener::Handlers handlers;
    handlers.onState = weakly([this, generation](const UdpListener::State& state) {
        if (generation == browserGeneration_ && browserListener_) browserStateChanged(state);
    });
    handlers.onNewConnection = weakly([this, generation](std::shared_ptr<UdpConnection> connection) {
        if (generation == browserGeneration_ && browserListener_) accept(std::move(connection), true);
    });
    browserListener_->start(advertisement(), std::move(handlers));
}

// Waits once, then tries again. Since startBrowsers comes back here on failure, the attempts go on
// until a listener opens or stop() ends them.
void WifiReceiver::retryBrowsers() {
    browserRetry_ = runLoop_.after(browserRetryInterval, weakly([this] {
                                       // Checked when the timer fires, because the link may have
                                       // been switched off, or a listener opened, during the wait.
                                       if (!wanted_ || browserListener_) return;
                                       startBrowsers();
                                       // The sweep is not running yet if start() could open
                                       // neither listener; without it the browser sessions would
                                       // never time out.
                                       if (!sweep_.isValid() && browserListener_) {
                                           sweep_ = runLoop_.every(sweepInterval,
                                                                   weakly([this] { sweepSilentSessions(); }));
                                       }
                                   }));
}

void WifiReceiver::browserStateChanged(const UdpListener::State& state) {
    switch (state.kind) {
        case UdpListener::StateKind::failed:
            emit("브라우저 페이지 실패 " + describe(state.error));
            // Its sessions stay until they fall silent; a new listener is tried a little later.
            std::exchange(browserListener_, nullptr)->cancel();
            // Anything the failed listener still reports is ignored from here on, even before a
            // replacement exists.
            ++browserGeneration_;
            retryBrowsers();
            break;
        case UdpListener::StateKind::ready:
            emit("브라우저 페이지 시작 (포트 " + std::to_string(browserListener_->port().value_or(0)) + ")");
            break;
        default: return;
    }
    // The page's addresses appear or go.
    call(onChange);
}

// Closes the browser flows that are not approved and leaves approved ones connected. The keys are
// gathered first because close() erases from the map being walked.
void WifiReceiver::closeWaitingBrowsers() {
    std::vector<FlowKey> waiting;
    for (const auto& [key, session] : sessions_) {
        if (session.browser && !session.approved) waiting.push_back(key);
    }
    for (FlowKey key : waiting) close(key);
}

void WifiReceiver::accept(std::shared_ptr<UdpConnection> connection, bool browser) {
    if (!connection) return;
    std::string address = connection->remoteAddress();
    if (!makeRoom(address, browser)) {
        connection->cancel();
        return;
    }
    // A newcomer got in, so this address and this route no longer count as full: the next time
    // either fills up, reportFull writes a line again.
    std::erase_if(reportedFull_, [&](const std::string& where) {
        return where == address || where == (browser ? "browser" : "udp");
    });
    // Numbers only count up, so a late handler of a closed flow finds nothing rather than somebody
    // else's session.
    const FlowKey key = nextFlow_++;
    Session session;
    session.connection = connection;
    session.lastSeen = clock_.uptime();
    session.browser = browser;
    session.address = std::move(address);
    // Stored before the connection starts, so a message or failure delivered at once finds its
    // session.
    sessions_.emplace(key, std::move(session));

    UdpConnection::Handlers handlers;
    handlers.onMessage = weakly([this, key](ByteView content) { receive(key, content); });
    handlers.onFailed = weakly([this, key](const UdpError&) { close(key); });
    connection->start(std::move(handlers));
}

// Closes unapproved flows until the newcomer fits both the limit of its address and that of its
// route, or returns false when none is left to close. UDP and browser flows are counted apart, so
// neither route can crowd out the other.
bool WifiReceiver::makeRoom(const std::string& address, bool browser) {
    const std::size_t capacity = browser ? maxBrowserSessions : maxSessions;
    // Closing a victim may call back into the application; the counts are taken afresh after it.
    for (;;) {
        std::size_t total = 0;
        std::map<std::string, std::size_t> perAddress;
        for (const auto& [key, session] : sessions_) {
            if (session.browser != browser) continue;
            ++total;
            ++perAddress[session.address];
        }
        const bool addressFull = perAddress[address] >= maxFlowsPerAddress;
        if (!addressFull && total < capacity) return true;

        // From the host holding the most, the newcomer's own among equals; there flows that never
        // said hello first, then the stalest, and of equally stale ones the older flow.
        auto victim = sessions_.end();
        // The smallest tuple is closed first. The count is negated so that the largest holder
        // sorts lowest, and false sorts before true. With the route full, host A holding 3 flows
        // and B holding 1, a newcomer from B costs A a flow, as -3 is less than -1.
        auto rank = [&](const Session& session) {
            return std::make_tuple(-static_cast<long long>(perAddress[session.address]),
                                   session.address != address, session.id.has_value(), session.lastSeen);
        };
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            const Session& session = it->second;
            // Approved flows are never closed to make room, which is why a full route can turn a
            // newcomer away.
            if (session.browser != browser || session.approved) continue;
            // When the address itself is at its limit, closing another host's flow would not help,
            // so only its own are considered.
            if (addressFull && session.address != address) continue;
            if (victim == sessions_.end() || rank(session) < rank(victim->second)) victim = it;
        }
        if (victim == sessions_.end()) {
            reportFull(address, browser, addressFull);
            return false;
        }
        close(victim->first);
    }
}

void WifiReceiver::reportFull(const std::string& address, bool browser, bool addressFull) {
    const std::string where = addressFull ? address : std::string(browser ? "browser" : "udp");
    // One line for each full place, until accept() clears the entry; otherwise every refused
    // attempt would write one.
    if (!reportedFull_.insert(where).second) return;
    const std::string route = browser ? "브라우저" : "와이파이";
    if (addressFull) {
        emit(route + " 연결이 " + address + "에서 승인된 컨트롤러 " + std::to_string(maxFlowsPerAddress) +
             "개로 가득 차 새 연결을 받지 못함");
    } else {
        emit(route + " 연결이 승인된 컨트롤러 " + std::to_string(browser ? maxBrowserSessions : maxSessions) +
             "개로 가득 차 새 연결을 받지 못함");
    }
}

// Finds another approved flow with this identifier that was heard within silenceLimit. A flow
// exactly at the limit still counts as live, matching the sweep, which closes only beyond it.
std::optional<WifiReceiver::FlowKey> WifiReceiver::liveHolder(std::uint64_t identifier,
                                                              FlowKey except) const {
    const double now = clock_.uptime();
    for (const auto& [key, session] : sessions_) {
        if (key != except && session.approved && session.id == identifier &&
            now - session.lastSeen <= silenceLimit) {
            return key;
        }
    }
    return std::nullopt;
}

// The flow must already have its identifier, which handleHello sets before coming here.
void WifiReceiver::refuse(FlowKey key, FlowKey holder) {
    Session* session = find(key);
    const Session* holding = find(holder);
    if (session == nullptr || holding == nullptr) return;
    const std::uint64_t identifier = *session->id;
    // The flag limits the log to one line per flow, and lastRefusalLine_ to one per identifier
    // within silenceLimit, so a device that keeps coming back on new flows does not flood it. The
    // denial itself is sent for every hello.
    if (!std::exchange(session->refused, true)) {
        const double now = clock_.uptime();
        auto last = lastRefusalLine_.find(identifier);
        if (last == lastRefusalLine_.end() || now - last->second > silenceLimit) {
            lastRefusalLine_[identifier] = now;
            emit("컨트롤러 " + holding->name + "의 아이디로 " + session->address + "에서 온 " +
                 (session->browser ? "브라우저" : "와이파이") + " 연결을 거절함 (이미 " + holding->address +
                 "에서 연결되어 있음)");
        }
    }
    if (session->approved) {
        // It was approved under another identifier and now claims this one.
        session->approved = false;
        call(onControllerLost);
        call(onChange);
        // The callbacks may have closed this flow.
        if ((session = find(key)) == nullptr) return;
    }
    session->connection->send(WifiDatagram::verdict(LinkVerdict::denied));
}

// A controller may wait on more than one flow (a rebound socket, a resent hello from a new port):
// it stays a candidate until the last of them is gone.
void WifiReceiver::withdrawIfLast(std::uint64_t identifier) {
    // The caller must first erase the flow or give it its new identifier, or it would count
    // itself. With flows 7 and 9 under one identifier, closing 7 changes nothing and closing 9
    // withdraws the candidate.
    const bool stillWaiting = std::any_of(sessions_.begin(), sessions_.end(),
                                          [&](const auto& entry) { return entry.second.id == identifier; });
    if (!stillWaiting) registry_.withdraw(ControllerIdentity::text(identifier), DeviceRegistry::wifiRoute);
}

void WifiReceiver::receive(FlowKey key, ByteView content) {
    if (find(key) == nullptr) return;
    if (!content.empty()) handle(key, content);
}

// The pointer holds only until the session is erased, so look it up again after anything that may
// call out.
WifiReceiver::Session* WifiReceiver::find(FlowKey key) {
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : &it->second;
}

void WifiReceiver::handle(FlowKey key, ByteView datagram) {
    if (datagram.size() < minimumDatagram) return;
    Session* session = find(key);
    if (session == nullptr) return;
    // Set before decoding, so a datagram that cannot be decoded still counts as a sign of life;
    // one below minimumDatagram does not.
    session->lastSeen = clock_.uptime();
    // Undecodable datagrams, and those meant for controllers, are dropped silently.
    const std::optional<WifiDatagram> decoded = WifiDatagram::decode(datagram);
    if (!decoded) return;
    if (const auto* input = decoded->as<WifiDatagram::Input>()) handleInput(key, *input);
    if (const auto* hello = decoded->as<WifiDatagram::Hello>()) handleHello(key, *hello);
}

void WifiReceiver::handleInput(FlowKey key, const WifiDatagram::Input& input) {
    Session* session = find(key);
    // Input counts only under the identifier of the flow's last hello, and only once that flow is
    // approved.
    if (session == nullptr || !session->approved || session->id != input.id) return;
    if (input.kind != pointerMoveKind) {
        const Reliable reliable{input.kind, input.sequence};
        // If kind 1 with sequence 40 arrives three times in a row, the first is passed on and the
        // other two equal lastReliable and stop here; sequence 41 then goes through.
        if (session->lastReliable == reliable) return;  // a repetition sent against loss
        session->lastReliable = reliable;
    }
    call(onSequence, input.sequence);
    call(onPacket, input.packet);
}

void WifiReceiver::handleHello(FlowKey key, const WifiDatagram::Hello& hello) {
    const std::uint64_t identifier = hello.id;
    const std::string limited = ControllerIdentity::limitedName(hello.name);
    const std::string name = limited.empty() ? L("이름 없는 컨트롤러") : limited;

    Session* session = find(key);
    if (session == nullptr) return;
    // A flow that now presents another identifier no longer waits as the old one; otherwise one
    // flow could leave any number of candidates behind.
    if (session->id && *session->id != identifier && !session->approved) {
        // The new identifier is in place before the check, so this flow no longer counts for the
        // old one. A flow waiting as 5 that says hello as 8 withdraws 5, unless another flow still
        // presents it.
        const std::uint64_t previous = *std::exchange(session->id, identifier);
        withdrawIfLast(previous);
        if ((session = find(key)) == nullptr) return;
    }
    session->id = identifier;
    session->name = name;

    // Comes before the registry is asked: while one flow is live under an identifier, a second
    // claiming it is denied whatever the registry would say. The flow's own key is excepted, so
    // its repeated hellos are not refused.
    if (const auto holder = liveHolder(identifier, key)) return refuse(key, *holder);
    // A flow approved under this identifier that has gone silent gives way to this one.
    std::vector<FlowKey> stale;
    for (const auto& [other, each] : sessions_) {
        if (other != key && each.approved && each.id == identifier) stale.push_back(other);
    }
    // The old flow's loss is reported before the new one is approved, so the application sees a
    // disconnect and then a connect.
    for (FlowKey other : stale) close(other);
    if ((session = find(key)) == nullptr) return;

    // Asked on every hello, so a flow that is waiting gets through on its first hello after the
    // registry starts to answer approved.
    const LinkVerdict verdict =
        registry_.check(ControllerIdentity::text(identifier), name, DeviceRegistry::wifiRoute);
    if ((session = find(key)) == nullptr) return;
    // Only a change of approval is logged and reported; a repeated hello with the same outcome
    // just gets its verdict again.
    if (verdict == LinkVerdict::approved && !session->approved) {
        session->approved = true;
        emit("컨트롤러 " + name + (session->browser ? " 브라우저로 연결됨" : " 와이파이로 연결됨"));
        call(onChange);
    } else if (verdict != LinkVerdict::approved && session->approved) {
        // The flow stays open and can be approved again by a later hello.
        session->approved = false;
        call(onControllerLost);
        call(onChange);
    }

    // After the callbacks, so a newly approved controller gets the receiver state first.
    if ((session = find(key)) == nullptr) return;
    session->connection->send(WifiDatagram::verdict(verdict));
}

void WifiReceiver::sweepSilentSessions() {
    const double now = clock_.uptime();
    std::vector<FlowKey> silent;
    for (const auto& [key, session] : sessions_) {
        if (now - session.lastSeen > silenceLimit) silent.push_back(key);
    }
    for (FlowKey key : silent) close(key);
    // Entries this old would no longer hold back a line, so dropping them changes nothing and
    // keeps the map from growing.
    std::erase_if(lastRefusalLine_, [&](const auto& entry) { return now - entry.second > silenceLimit; });
}

void WifiReceiver::close(FlowKey key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    // Taken out of the map before anything else happens: a nested close of the same key returns
    // early, and withdrawIfLast does not count this flow.
    Session session = std::move(it->second);
    sessions_.erase(it);
    session.connection->cancel();
    // A flow that never said hello has no identifier and so no candidate to withdraw.
    if (session.id && !session.approved) withdrawIfLast(*session.id);
    if (session.approved) {
        emit("컨트롤러 " + session.name + (session.browser ? " 브라우저 연결 끊김" : " 와이파이 연결 끊김"));
        call(onControllerLost);
        call(onChange);
    }
}

// Drops every flow of the device, approved or not. It does not go through close(), so no
// disconnect line is logged and onChange comes once at the end, even if nothing matched.
void WifiReceiver::forget(std::string_view deviceID) {
    std::vector<FlowKey> matching;
    for (const auto& [key, session] : sessions_) {
        if (session.id && ControllerIdentity::text(*session.id) == deviceID) matching.push_back(key);
    }
    for (FlowKey key : matching) {
        auto it = sessions_.find(key);
        // A callback from an earlier round may already have removed this flow.
        if (it == sessions_.end()) continue;
        Session session = std::move(it->second);
        sessions_.erase(it);
        session.connection->cancel();
        if (session.approved) call(onControllerLost);
    }
    if (browsers_ != nullptr) browsers_->forget(deviceID);
    call(onChange);
}

// Sends to each approved flow at most once per stateInterval, always keeping the newest state.
// With interval T and states at 0, 0.2T and 0.5T, the first goes out at once, the second arms the
// timer for 1.2T, and the third replaces it, so only the third is sent then.
void WifiReceiver::sendState(ByteView data) {
    latestState_.assign(data.begin(), data.end());
    const Bytes datagram = WifiDatagram::state(data);
    const double now = clock_.uptime();
    // Sending waits until the loop is over, since a send that fails at once could close a session
    // and change the map. The shared pointers keep the connections alive meanwhile.
    std::vector<std::shared_ptr<UdpConnection>> due;
    bool waiting = false;
    for (auto& [key, session] : sessions_) {
        if (!session.approved) continue;
        if (session.lastStateAt && now - *session.lastStateAt < stateInterval) {
            session.stateDue = waiting = true;
            continue;
        }
        session.lastStateAt = now;
        session.stateDue = false;
        due.push_back(session.connection);
    }
    if (waiting && !stateTimer_.isValid()) {
        stateTimer_ = runLoop_.after(stateInterval, weakly([this] { flushState(); }));
    }
    for (const auto& connection : due) connection->send(datagram);
}

void WifiReceiver::flushState() {
    const Bytes datagram = WifiDatagram::state(latestState_);
    const double now = clock_.uptime();
    std::vector<std::shared_ptr<UdpConnection>> due;
    bool waiting = false;
    for (auto& [key, session] : sessions_) {
        if (!session.stateDue) continue;
        if (!session.approved) {
            // Approval was lost while the state was pending, so it is not sent.
            session.stateDue = false;
        } else if (session.lastStateAt && now - *session.lastStateAt < stateInterval) {
            // One timer serves all flows, so it can fire too early for some. If it fires at 1.2T
            // and a flow was last sent to at 0.5T, only 0.7T has passed, and that flow waits for
            // another round.
            waiting = true;
        } else {
            session.stateDue = false;
            session.lastStateAt = now;
            due.push_back(session.connection);
        }
    }
    if (waiting) stateTimer_ = runLoop_.after(stateInterval, weakly([this] { flushState(); }));
    for (const auto& connection : due) connection->send(datagram);
}

// The set sorts the names and merges equal ones, so two controllers with the same name show as
// one.
std::vector<std::string> WifiReceiver::connectedNames() const {
    std::set<std::string> names;
    for (const auto& [key, session] : sessions_) {
        if (session.approved) names.insert(session.name);
    }
    return {names.begin(), names.end()};
}

void WifiReceiver::emit(const std::string& text) const {
    call(onEvent, text);
}

}  // namespace orvo
