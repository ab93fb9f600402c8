#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/BluetoothPeripheralManager.h"
#include "platform/RunLoop.h"

namespace orvo::sim {

// A peripheral manager on a simulated adapter. It answers operations and plays scripted centrals'
// subscriptions, writes and reads by posting the delegate callbacks to the run loop, as the real
// one does, and records what was published, advertised and answered. It starts poweredOff.
class FakePeripheralManager : public BluetoothPeripheralManager {
public:
    struct Response {
        PeripheralRequest request;
        PeripheralRequestResult result = PeripheralRequestResult::success;
        bool operator==(const Response&) const = default;
    };
    struct LatencyRequest {
        PeripheralConnectionLatency latency = PeripheralConnectionLatency::medium;
        std::string central;
        bool operator==(const LatencyRequest&) const = default;
    };

    explicit FakePeripheralManager(RunLoop& runLoop) : runLoop_(runLoop) {}
    FakePeripheralManager(const FakePeripheralManager&) = delete;
    FakePeripheralManager& operator=(const FakePeripheralManager&) = delete;

    BluetoothState state() const override { return state_; }
    void setDelegate(BluetoothPeripheralManagerDelegate* delegate) override;
    void removeAllServices() override;
    void add(const PeripheralService& service) override;
    void startAdvertising(const PeripheralAdvertisement& advertisement) override;
    void respond(const PeripheralRequest& request, PeripheralRequestResult result) override;
    void setDesiredConnectionLatency(PeripheralConnectionLatency latency,
                                     const std::string& central) override;

    // --- Scripting: each reaches the delegate on the next turn of the run loop ---

    // Leaving poweredOn drops the published services and stops advertising, as the system does.
    void setState(BluetoothState state);
    void failNextAdd(BluetoothError error) { nextAddError_ = std::move(error); }
    void failNextAdvertising(BluetoothError error) { nextAdvertisingError_ = std::move(error); }
    void subscribe(const std::string& central, const std::string& characteristic);
    void unsubscribe(const std::string& central, const std::string& characteristic);
    // One write event carrying these requests (ids are filled in).
    void write(std::vector<PeripheralRequest> requests);
    // A read by a central; returns the request's id, to find its answer in responses().
    std::uint64_t read(const std::string& central, const std::string& characteristic, std::size_t offset = 0);

    // --- Records ---

    BluetoothPeripheralManagerDelegate* delegate() const { return delegate_; }
    const std::vector<PeripheralService>& published() const { return published_; }
    // Services added over the whole run, including failed additions.
    std::size_t addCount() const { return addCount_; }
    std::size_t removeAllCount() const { return removeAllCount_; }
    // The advertisement running now; none when not advertising.
    const std::optional<PeripheralAdvertisement>& advertising() const { return advertising_; }
    const std::vector<Response>& responses() const { return responses_; }
    const std::vector<LatencyRequest>& latencyRequests() const { return latencyRequests_; }

private:
    // Runs fn with the delegate on the next turn, if there is one then and this manager lives.
    void later(std::function<void(BluetoothPeripheralManagerDelegate&)> fn);

    RunLoop& runLoop_;
    Lifetime lifetime_;
    BluetoothPeripheralManagerDelegate* delegate_ = nullptr;
    BluetoothState state_ = BluetoothState::poweredOff;
    std::optional<BluetoothError> nextAddError_;
    std::optional<BluetoothError> nextAdvertisingError_;
    std::vector<PeripheralService> published_;
    std::size_t addCount_ = 0;
    std::size_t removeAllCount_ = 0;
    std::optional<PeripheralAdvertisement> advertising_;
    std::vector<Response> responses_;
    std::vector<LatencyRequest> latencyRequests_;
    std::uint64_t nextRequest_ = 1;
};

}  // namespace orvo::sim
