// The page's protocol script against the receiver's own decoders and timer: what the script sends
// must decode as the controller meant, and its timer must read as the core library's does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QJSEngine>
#include <QJSValue>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/PresentationTimer.h"
#include "OrvoCore/WifiDatagram.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/net/BrowserCredentials.h"
#include "platform/linux/net/WebControllerServer.h"

namespace orvo::desktop {
namespace {

// Loads the page's protocol script into a JavaScript engine once per test. Tests then build
// expressions as text, evaluate them through call or bytes, and compare the results with the C++
// side.
class BrowserPageScriptTest : public testing::Test {
protected:
    BrowserPageScriptTest() {
        WebControllerServer server({});  // makes the page's resources available
        QFile file(QString::fromStdString(*browserPageResource("/protocol.js")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QJSValue result =
            engine.evaluate(QString::fromUtf8(file.readAll()), QStringLiteral("protocol.js"));
        EXPECT_FALSE(result.isError()) << result.toString().toStdString();
        protocol = engine.globalObject().property(QStringLiteral("OrvoProtocol"));
    }

    // An exception in the script comes back as an error value, not a C++ exception, so it is
    // turned into a test failure that names the expression. Globals set by one call, such as t or
    // kept, remain for later calls in the same test.
    QJSValue call(const QString& expression) {
        const QJSValue value = engine.evaluate(expression);
        EXPECT_FALSE(value.isError()) << expression.toStdString() << ": " << value.toString().toStdString();
        return value;
    }

    // Reads by length and index, so any array-like result will do. The cast keeps only the low
    // eight bits: an element of 256 would read as 0.
    Bytes bytes(const QString& expression) {
        const QJSValue array = call(expression);
        Bytes out;
        const int length = array.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < length; ++i)
            out.push_back(static_cast<std::uint8_t>(array.property(static_cast<quint32>(i)).toInt()));
        return out;
    }

    // The engine needs the application first.
    bool appMade_ = (test::coreApp(), true);
    // Members are initialised in declaration order, so the engine must stay below appMade_, and
    // protocol, a value belonging to the engine, below the engine.
    QJSEngine engine;
    QJSValue protocol;
};

TEST_F(BrowserPageScriptTest, HelloAndInputDecodeAsTheControllerMeant) {
    // The inner quotes make this a JavaScript string literal when it is pasted into an expression.
    const QString id = QStringLiteral("'00a1b2c3d4e5f607'");
    const auto hello = WifiDatagram::decode(bytes("OrvoProtocol.hello(" + id + ", '발표자 📱 phone')"));
    ASSERT_TRUE(hello && hello->as<WifiDatagram::Hello>());
    EXPECT_EQ(hello->as<WifiDatagram::Hello>()->id, 0x00a1b2c3d4e5f607u);
    EXPECT_EQ(hello->as<WifiDatagram::Hello>()->name, "발표자 📱 phone");
    // The code is the last four digits of the identifier in capitals: f607 gives F607.
    EXPECT_EQ(call("OrvoProtocol.code(" + id + ")").toString(), QStringLiteral("F607"));
    // The limit counts UTF-8 bytes, not characters. The 18 syllables take 3 bytes each, 54 in all,
    // so 16 of them remain, which is exactly 48.
    EXPECT_EQ(
        call("OrvoProtocol.shortName('가나다라마바사아자차카타파하가나다라', 48)").toString().toUtf8().size(),
        48);

    struct Case {
        QString packet;
        Bytes expected;
    };
    // The left side is run by the script and the right side by the core encoder. The sequence
    // number 300 must wrap to one byte, 300 & 255 = 44, and a sensitivity of 140 must come out as
    // 100. The tiny, huge and NaN coordinates check that rounding and out-of-range values end in
    // the same bytes on both sides.
    const std::vector<Case> cases = {
        {"pointerDown(7, 12.345, -3.005)", PacketEncoder::pointerDown(7, 12.345, -3.005)},
        {"pointerMove(300, -0.005, 0.005)", PacketEncoder::pointerMove(300 & 255, -0.005, 0.005)},
        {"pointerMove(1, 1e9, -1e9)", PacketEncoder::pointerMove(1, 1e9, -1e9)},
        {"pointerMove(1, NaN, 327.675)", PacketEncoder::pointerMove(1, std::nan(""), 327.675)},
        {"pointerUp(9)", PacketEncoder::pointerUp(9)},
        {"key(3, 'next')", PacketEncoder::key(3, SlideKey::next)},
        {"key(3, 'previous')", PacketEncoder::key(3, SlideKey::previous)},
        {"key(3, 'blank')", PacketEncoder::key(3, SlideKey::blank)},
        {"mode(4, 'magnify')", PacketEncoder::setting(4, RemoteSetting::pointerMode(PointerMode::magnify))},
        {"sensitivity(5, 140)", PacketEncoder::setting(5, RemoteSetting::sensitivity(100))},
    };
    for (const Case& c : cases) {
        const Bytes datagram = bytes("OrvoProtocol.input(" + id + ", OrvoProtocol.packets." + c.packet + ")");
        // Comparing whole datagrams also covers the identifier and the framing around the packet,
        // not just the packet itself.
        EXPECT_EQ(datagram, WifiDatagram::input(0x00a1b2c3d4e5f607u, c.expected)) << c.packet.toStdString();
        const auto decoded = WifiDatagram::decode(datagram);
        EXPECT_TRUE(decoded && decoded->as<WifiDatagram::Input>()) << c.packet.toStdString();
    }
}

// The page's own script needs a browser to run; here it must at least parse.
TEST_F(BrowserPageScriptTest, ThePagesScriptParses) {
    QFile file(QString::fromStdString(*browserPageResource("/controller.js")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Passing the text as a global avoids having to escape it inside an expression.
    engine.globalObject().setProperty(QStringLiteral("source"), QString::fromUtf8(file.readAll()));
    // The Function constructor compiles the text as a function body without running it, so no
    // browser objects are needed. A syntax error is thrown and reported by call.
    EXPECT_EQ(call(QStringLiteral("typeof new Function(source)")).toString(), QStringLiteral("function"));
}

TEST_F(BrowserPageScriptTest, ReadsWhatTheReceiverSends) {
    // Each byte is followed by a comma, and JavaScript ignores one trailing comma in an array
    // literal, so [1,2,] has two elements. The comparison is on JSON text, so the names and order
    // of the properties count as well.
    auto decode = [&](const Bytes& datagram) {
        QString array = QStringLiteral("[");
        for (std::uint8_t b : datagram) array += QString::number(b) + ",";
        return call("JSON.stringify(OrvoProtocol.decode(" + array + "]))").toString().toStdString();
    };
    EXPECT_EQ(decode(WifiDatagram::verdict(LinkVerdict::pending)), R"({"verdict":"pending"})");
    EXPECT_EQ(decode(WifiDatagram::verdict(LinkVerdict::needsPairing)), R"({"verdict":"needsPairing"})");
    EXPECT_EQ(decode(WifiDatagram::state(ReceiverState(PointerMode::spotlight, 70).data())),
              R"({"mode":"spotlight","sensitivity":70})");
    // Unreadable datagrams must give null itself: undefined would not turn into this text, and a
    // partly filled object would show its properties.
    EXPECT_EQ(decode({0xA3, 1, 9, 50}), "null");
    EXPECT_EQ(decode({0xA2, 9}), "null");
    EXPECT_EQ(decode({0xA3}), "null");
}

// The credential the receiver gives is the one the page presents back, byte for byte.
TEST_F(BrowserPageScriptTest, TheCredentialComesBackAsTheServerGaveIt) {
    Bytes credential(BrowserCredentials::credentialSize);
    // The products wrap at 256: index 0 gives 5, index 1 gives 42 and index 7 gives 264, stored as
    // 8. As 37 is odd, all 32 bytes differ, so a swapped or lost byte shows up.
    for (std::size_t i = 0; i < credential.size(); ++i) credential[i] = static_cast<std::uint8_t>(i * 37 + 5);
    QString given = QStringLiteral("[");
    for (std::uint8_t b : BrowserCredentials::message(credential)) given += QString::number(b) + ",";
    given += "]";
    // Declared with var at the top level, kept becomes a global that the expressions below can
    // use.
    call("var kept = OrvoProtocol.decode(" + given + ").credential");
    EXPECT_TRUE(call("OrvoProtocol.isCredentialText(kept)").toBool());
    EXPECT_EQ(BrowserCredentials::fromMessage(bytes("OrvoProtocol.credential(kept)")), credential);

    // Empty, two characters short, two too long, in capitals, and not a string: only the exact
    // form that decode produced is accepted.
    for (const char* text : {"''", "kept.slice(2)", "kept + '00'", "kept.toUpperCase()", "null"}) {
        EXPECT_FALSE(call(QStringLiteral("OrvoProtocol.isCredentialText(%1)").arg(text)).toBool()) << text;
    }
    // The text starts with the type byte, 164, so the replacement inserts one extra byte right
    // after it, making 34 instead of 33. It changes given in place, so this check has to come
    // last.
    EXPECT_TRUE(call("OrvoProtocol.decode(" + given.replace("[164,", "[164,1,") + ") === null").toBool())
        << "a message a byte too long";
}

TEST_F(BrowserPageScriptTest, TheTimerReadsAndAlertsAsTheCoreLibrarysTimer) {
    // A run of changes, each followed by readings, done on both timers.
    struct Reading {
        double at;
        std::string text;
    };
    // No target, a long one, a short one and one below a second, each taken through the whole run
    // below.
    for (std::optional<double> target : {std::optional<double>(), std::optional<double>(600.0),
                                         std::optional<double>(100.0), std::optional<double>(0.5)}) {
        PresentationTimer timer(target);
        call(QStringLiteral("var t = OrvoProtocol.timer.make(%1), T = OrvoProtocol.timer;")
                 .arg(target ? QString::number(*target) : QStringLiteral("null")));
        // Compares the display at the second time and the alerts crossed between the two times.
        auto same = [&](double from, double to) {
            const TimerDisplay shown = timer.display(to);
            // Seventeen significant digits carry a double through text unchanged, so both timers
            // work on the same number, for instance 309.9.
            const QJSValue js = call(QStringLiteral("T.display(t, %1)").arg(to, 0, 'g', 17));
            // Indexed by the numeric value of the C++ phase, so the order here must follow that
            // enum.
            const char* phases[] = {"normal", "warning", "over"};
            EXPECT_EQ(js.property("text").toString().toStdString(), shown.text) << to;
            EXPECT_EQ(js.property("phase").toString().toStdString(), phases[static_cast<int>(shown.phase)])
                << to;
            std::string crossed;
            for (double point : timer.alertsCrossed(from, to))
                crossed += std::to_string(static_cast<int>(point)) + ",";
            std::string jsCrossed = call(QStringLiteral("T.alertsCrossed(t, %1, %2).join(',')")
                                             .arg(from, 0, 'g', 17)
                                             .arg(to, 0, 'g', 17))
                                        .toString()
                                        .toStdString();
            // join puts commas only between items, while the C++ string also ends in one. An empty
            // list stays empty on both sides.
            if (!jsCrossed.empty()) jsCrossed += ",";
            EXPECT_EQ(jsCrossed, crossed) << from << " to " << to;
        };
        same(0, 0);
        // Each change returns a new timer, so the result must be assigned back, and on both sides,
        // or the two drift apart from here on.
        timer = timer.started(10);
        call("t = T.started(t, 10)");
        // The start was at 10, so 610 is exactly 600 seconds in, the second target, and 611 one
        // second past it. 3735 is 3725 seconds in, or 1 hour, 2 minutes and 5 seconds, which
        // brings hours into the text.
        for (double at : {10.0, 10.4, 11.0, 299.5, 300.0, 309.9, 480.0, 490.2, 610.0, 611.0, 3735.0})
            same(10, at);
        // One wide step, so several alert points may fall within a single reading.
        same(300, 490.2);
        timer = timer.paused(400);
        call("t = T.paused(t, 400)");
        same(400, 5000);
        timer = timer.withTarget(1200, 500);
        call("t = T.withTarget(t, 1200, 500)");
        same(500, 1000);
        // Started first, then the target removed while running. The nested script call below works
        // from the inside out and so keeps the same order.
        timer = timer.started(1000).withTarget(std::nullopt, 1100);
        call("t = T.withTarget(T.started(t, 1000), null, 1100)");
        same(1100, 1500);
        timer = timer.reset();
        call("t = T.reset(t)");
        same(0, 2000);
    }
}

}  // namespace
}  // namespace orvo::desktop
