#pragma once

#include <netinet/in.h>

#include <QProcess>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvoCore/Bytes.h"

namespace orvo::test {

// An approved Wi-Fi controller on loopback that sends datagrams itself, for measurements that
// time from the moment a datagram leaves (orvo-remote adds its own timing).
class LoopbackController {
public:
    LoopbackController(int port, std::uint64_t id);
    ~LoopbackController();
    LoopbackController(const LoopbackController&) = delete;
    LoopbackController& operator=(const LoopbackController&) = delete;

    void send(const Bytes& datagram);
    // An input packet (PacketEncoder's) under this controller's identifier.
    void sendInput(const Bytes& packet);
    // Says hello until the receiver answers "approved" (at most 10 s); whether it did.
    bool approve();
    // Sends `count` Next keys, each once the last one arrived, and the seconds each took from the
    // datagram until `app` (a program that prints "key Next press" lines) printed it.
    std::vector<double> measureKeys(QProcess& app, int count);
    // Median, p90, p99 and max of the times, and how many of `sent` arrived.
    static std::string summary(std::vector<double> took, int sent);

private:
    int socket_ = -1;
    sockaddr_in address_{};
    std::uint64_t id_;
};

}  // namespace orvo::test
