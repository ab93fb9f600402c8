/*
 * Plays the earbuds' end of a connection for tests, over a socket it is given and closes itself.
 * poll() moves whatever has arrived into a buffer that only grows, and frames() and count() parse
 * that whole buffer afresh on each call, so they see nothing new until poll() has run. In the
 * other direction the static builders return complete frames as bytes, and write() sends them.
 * Builders and parser share crc() and the same frame layout.
 */
#include "linux/support/BudsPeer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numbers>

namespace orvo::test {

namespace {

void putInt16(Bytes& out, double value) {
    const auto raw = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 10000)));
    out.push_back(static_cast<std::uint8_t>(raw & 0xFF));
    out.push_back(static_cast<std::uint8_t>(raw >> 8));
}

}  // namespace

BudsPeer::BudsPeer(int fd) : fd_(fd) {
    // poll() reads until nothing is left; on a blocking descriptor that last read would hang the
    // test.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    receiverClosed_ = fd_ < 0;
}

BudsPeer::~BudsPeer() {
    close();
}

// True means the connection is open and drained for now; false means it has ended or failed, or
// there is no descriptor.
bool BudsPeer::poll() {
    if (fd_ < 0) return false;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            received_.insert(received_.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        receiverClosed_ = true;
        return false;
    }
}

std::vector<BudsPeer::Frame> BudsPeer::frames() const {
    std::vector<Frame> result;
    std::size_t i = 0;
    // Four bytes reach as far as the id: start byte, two length bytes, id.
    while (i + 4 <= received_.size()) {
        // Bytes before a start byte are skipped one at a time to find the next frame.
        if (received_[i] != 0xFD) {
            ++i;
            continue;
        }
        // The length has ten bits, the upper two in the second byte. It counts id, payload and
        // checksum, so it is at least 3, and the whole frame takes length + 4 bytes. With length 5
        // the payload is at i+4 and i+5, the checksum at i+6 and i+7, the end byte at i+8.
        const std::size_t length =
            static_cast<std::size_t>((received_[i + 2] & 0x03) << 8 | received_[i + 1]);
        if (length < 3 || i + length + 4 > received_.size()) break;
        Frame frame;
        frame.id = received_[i + 3];
        frame.payload.assign(received_.begin() + static_cast<std::ptrdiff_t>(i + 4),
                             received_.begin() + static_cast<std::ptrdiff_t>(i + 1 + length));
        const Bytes covered(received_.begin() + static_cast<std::ptrdiff_t>(i + 3),
                            received_.begin() + static_cast<std::ptrdiff_t>(i + 1 + length));
        const std::uint16_t sent =
            static_cast<std::uint16_t>(received_[i + 1 + length] | received_[i + 2 + length] << 8);
        // A frame with a wrong checksum or end byte is still returned, only marked, so a test can
        // tell it from one that was not sent.
        frame.checksumOK = sent == crc(covered) && received_[i + 3 + length] == 0xDD;
        result.push_back(std::move(frame));
        i += length + 4;
    }
    return result;
}

int BudsPeer::count(std::uint8_t id, std::uint8_t first) const {
    int n = 0;
    for (const Frame& frame : frames())
        n += frame.id == id && !frame.payload.empty() && frame.payload[0] == first;
    return n;
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed far end into
// false instead of a SIGPIPE that would end the test program. A full socket buffer also gives
// false, possibly after some bytes have gone.
bool BudsPeer::write(const Bytes& bytes) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends zeros until the socket takes no more and returns how many went, leaving the connection
// congested until the far end reads.
std::size_t BudsPeer::fill() {
    if (fd_ < 0) return 0;
    const Bytes chunk(4096, 0x00);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

void BudsPeer::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    // Makes a second close() do nothing, so the destructor cannot close a descriptor number that
    // has been reused since.
    fd_ = -1;
}

std::uint16_t BudsPeer::crc(const Bytes& bytes) {
    // CRC-16/XMODEM, one bit at a time.
    std::uint16_t r = 0;
    for (std::uint8_t b : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (r & 0x8000) != 0;
            const bool in = ((b >> bit) & 1) != 0;
            r = static_cast<std::uint16_t>(r << 1);
            // The polynomial goes in when the bit shifted out differs from the incoming one. For
            // the single byte 0x01 only the last bit does, and the result is 0x1021.
            if (top != in) r ^= 0x1021;
        }
    }
    return r;
}

Bytes BudsPeer::frame(std::uint8_t id, const Bytes& payload) {
    // The id and the two checksum bytes. Only ten bits are sent, so a payload may have at most
    // 1020 bytes.
    const std::size_t length = payload.size() + 3;
    Bytes covered;
    covered.reserve(payload.size() + 1);
    covered.push_back(id);
    for (std::uint8_t b : payload) covered.push_back(b);
    const std::uint16_t c = crc(covered);
    Bytes out;
    out.reserve(length + 4);
    out.push_back(0xFD);
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>((length >> 8) & 0x03));
    for (std::uint8_t b : covered) out.push_back(b);
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(0xDD);
    return out;
}

Bytes BudsPeer::orientation(double w, double x, double y, double z) {
    Bytes payload;
    payload.push_back(0x20);
    putInt16(payload, w);
    putInt16(payload, x);
    putInt16(payload, y);
    putInt16(payload, z);
    return frame(spatialData, payload);
}

Bytes BudsPeer::orientationWithMotion(double w, double x, double y, double z, const double (&rotation)[3],
                                      const double (&acceleration)[3]) {
    Bytes payload;
    payload.push_back(0x20);
    putInt16(payload, w);
    putInt16(payload, x);
    putInt16(payload, y);
    putInt16(payload, z);
    // Rotation in units of 2^-26, acceleration in units of 2^-25, signed 32-bit little-endian.
    auto putInt32 = [&](double value, double scale) {
        const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(value * scale)));
        for (int shift = 0; shift < 32; shift += 8)
            payload.push_back(static_cast<std::uint8_t>(raw >> shift));
    };
    // The scale is 2^26, so 1.0 goes out as 00 00 00 04 in hex. Magnitudes must stay below 32
    // here, and below 64 for the acceleration, to fit.
    for (double r : rotation) putInt32(r, 67108864.0);
    for (double a : acceleration) putInt32(a, 33554432.0);
    // So far 33 bytes: one, four times two, and six times four.
    payload.resize(38, 0x00);  // the rest of the report, which the receiver does not read
    return frame(spatialData, payload);
}

Bytes BudsPeer::status(std::uint8_t mainSide, std::uint8_t placement) {
    // Bytes 4 to 13 of the frame; the main earbud at frame offset 9, the placement at 10.
    Bytes payload(10, 0x00);
    // Payload index is frame offset minus the four bytes before it: 9 - 4 = 5.
    payload[5] = mainSide;
    payload[6] = placement;
    return frame(statusMessage, payload);
}

// A quaternion holds half the angle, hence 360 and not 180. For 90 degrees half is -π/4, giving w
// 0.7071 and z -0.7071.
Bytes BudsPeer::turnedRight(double degrees) {
    // Turning right is a clockwise turn seen from above: a negative angle about world z.
    const double half = -degrees * std::numbers::pi / 360;
    return orientation(std::cos(half), 0, 0, std::sin(half));
}

}  // namespace orvo::test
