#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::desktop {

// One receiver per session. The first receiver owns the well-known name "app.orvo.receiver" on the
// session bus and answers the method
//   app.orvo.receiver.launchedAgain(as arguments)
// on the object "/app/orvo/receiver" (beside the calibrateBuds signal of that interface). A later
// start of the program finds the name taken, calls that method with its own arguments and ends;
// the receiver then acts on them. Without a session bus every start runs on its own, as before.
// The name goes with the process, or earlier with release().
//
// A session bus may let other users' programs in (a bus configured for it, or one reached over
// TCP): a call is taken only when the bus says its caller runs as this process's user, and at
// most maxWaitingCalls wait for the receiver at a time; others get an error reply.
class DBusReceiverInstance {
public:
    static constexpr std::string_view busName = "app.orvo.receiver";
    static constexpr std::string_view objectPath = "/app/orvo/receiver";
    static constexpr std::string_view interfaceName = "app.orvo.receiver";
    static constexpr std::string_view methodName = "launchedAgain";
    // How long a later start waits for the receiver's answer.
    static constexpr int answerTimeoutMilliseconds = 10'000;
    static constexpr std::size_t maxWaitingCalls = 8;

    DBusReceiverInstance();
    ~DBusReceiverInstance();
    DBusReceiverInstance(const DBusReceiverInstance&) = delete;
    DBusReceiverInstance& operator=(const DBusReceiverInstance&) = delete;

    enum class Start {
        first,       // this process owns the name now: it is the session's receiver
        handedOver,  // a running receiver took the arguments
        noBus,       // no session bus: run on its own
        unanswered,  // the name is taken, but its owner did not take the arguments
    };
    // Needs the Qt application object. `arguments` are the full command line (element 0 is the
    // program path).
    Start start(const std::vector<std::string>& arguments);

    // Called on the run loop's thread, on a turn after each call arrived, with the calling start's
    // arguments. Calls that arrive before a handler is set wait for it.
    void setOnLaunchedAgain(std::function<void(const std::vector<std::string>&)> handler);
    // Gives the name up and stops answering; later starts then run on their own.
    void release();

private:
    struct Receiver;
    std::unique_ptr<Receiver> receiver_;
    bool owned_ = false;
};

}  // namespace orvo::desktop
