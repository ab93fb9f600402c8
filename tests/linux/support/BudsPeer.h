#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvoCore/Bytes.h"

namespace orvo::test {

// The buds' end of an RFCOMM connection, played by a test on its end of a socket pair. Its frames
// are built here from the wire layout alone (start marker, 10-bit length, id, payload, CRC-16/XMODEM
// low byte first, end marker), not with the receiver's own protocol code, so a mistake shared by
// both cannot pass unseen.
class BudsPeer {
public:
    struct Frame {
        std::uint8_t id = 0;
        Bytes payload;
        bool checksumOK = false;
        bool operator==(const Frame&) const = default;
    };

    static constexpr std::uint8_t managerInfo = 0x88;
    static constexpr std::uint8_t spatialData = 0xC2;
    static constexpr std::uint8_t spatialControl = 0xC3;
    static constexpr std::uint8_t statusMessage = 0x61;

    // Takes over the socket (non-blocking from now on); -1 makes a peer that is already closed.
    explicit BudsPeer(int fd);
    ~BudsPeer();
    BudsPeer(const BudsPeer&) = delete;
    BudsPeer& operator=(const BudsPeer&) = delete;

    // Reads what the receiver sent so far, without waiting; false once the receiver closed its end.
    bool poll();
    // Every byte the receiver sent, and those bytes cut into frames.
    const Bytes& received() const { return received_; }
    std::vector<Frame> frames() const;
    // How many frames with this id and first payload byte arrived.
    int count(std::uint8_t id, std::uint8_t first) const;
    bool receiverClosed() const { return receiverClosed_; }

    // Writes all of `bytes` (or fails); false when the socket refused them.
    bool write(const Bytes& bytes);
    // Stops reading and fills the socket until it takes nothing more; returns the bytes queued.
    std::size_t fill();
    // Our end closes, as when the lid closes.
    void close();

    static std::uint16_t crc(const Bytes& bytes);
    static Bytes frame(std::uint8_t id, const Bytes& payload);
    // A 17-byte orientation report: quaternion w, x, y, z.
    static Bytes orientation(double w, double x, double y, double z);
    // A 45-byte orientation report with motion: rotation rate and acceleration, three each.
    static Bytes orientationWithMotion(double w, double x, double y, double z, const double (&rotation)[3],
                                       const double (&acceleration)[3]);
    // A status message saying which earbud leads (1 left) and where each one is.
    static Bytes status(std::uint8_t mainSide, std::uint8_t placement);
    // The orientation of the case turned `degrees` to the right about the vertical.
    static Bytes turnedRight(double degrees);

private:
    int fd_ = -1;
    Bytes received_;
    bool receiverClosed_ = false;
};

}  // namespace orvo::test
