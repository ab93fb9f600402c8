/*
 * Runs the HTTP client against real HTTPS servers in a Python child process, and checks the
 * answers, size limits, time-outs, cancelling and certificate checks a caller relies on. The suite
 * starts the servers once and shares them, while each test gets its own client. The fetch helper
 * starts a request, pumps events until the callback stores a response, and returns it; the
 * cancelling tests hold the task themselves. The last test puts the client under the update
 * checker and compares the resulting states. The servers must be running before a URL is built,
 * since the ports come from the child's output.
 */
#include "platform/linux/net/QtHttpClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "OrvoReceiver/UpdateChecker.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/sim/RecordingWorkspace.h"
#include "platform/sim/SimBundleInfo.h"
#include "platform/sim/SimSystemInfo.h"

namespace orvo::desktop {
namespace {

// Two HTTPS servers on loopback: the first with a certificate the test trusts, the second with
// one nobody trusts. They print their ports, then serve:
//   /echo     the request's header lines as the body, and sets a cookie
//   /newer    a feed announcing 99.0.0;  /same  a feed announcing 0.1.0
//   /missing  404 with a body;  /huge  200 and 64 MiB, writing to sent.txt how much got out
//   /stall    headers, then nothing;  /drip  a byte every 0.2 s
constexpr const char* serverScript = R"PY(
import http.server, os, ssl, sys, threading, time
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def reply(self, code, body, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        feed = '{"version": "%s", "page": "https://orvo.example/update"}'
        if self.path == "/echo":
            self.reply(200, str(self.headers).encode(), [("Set-Cookie", "session=secret; Path=/")])
        elif self.path == "/newer": self.reply(200, (feed % "99.0.0").encode())
        elif self.path == "/same": self.reply(200, (feed % "0.1.0").encode())
        elif self.path == "/missing": self.reply(404, b'{"error": "not here"}')
        elif self.path == "/huge":
            total = 64 << 20
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            try:
                while sent < total:
                    self.wfile.write(b" " * 65536)
                    sent += 65536
            except Exception:
                pass
            with open(os.path.join(folder, "sent.txt"), "w") as f: f.write(str(sent))
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
        elif self.path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"x"); self.wfile.flush(); time.sleep(0.2)
            except Exception:
                pass
        else: self.reply(404, b"")
def serve(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]
ports = [serve(os.path.join(folder, n + ".pem"), os.path.join(folder, n + ".key")) for n in ("trusted", "untrusted")]
print(ports[0], ports[1], flush=True)
sys.stdin.read()
)PY";

// Owns the temporary folder and the Python process. start() has to succeed before url() gives a
// usable address, because both ports stay 0 until then.
class Servers {
public:
    // Empty when both servers run; otherwise what went wrong.
    std::string start() {
        if (!folder_.isValid()) return "no temporary folder";
        for (const char* name : {"trusted", "untrusted"}) {
            QProcess openssl;
            const QString base = folder_.filePath(QString::fromLatin1(name));
            openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                      "-keyout", base + ".key", "-out", base + ".pem"});
            if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
                return "openssl: " + openssl.readAllStandardError().toStdString();
            }
        }
        QFile script(folder_.filePath("server.py"));
        if (!script.open(QIODevice::WriteOnly)) return "cannot write the server script";
        script.write(serverScript);
        script.close();
        process_.start("python3", {script.fileName(), folder_.path()});
        // Waits for a whole line, up to 150 rounds of 100 ms, about 15 s. If the process has
        // ended, each wait returns at once, so a script that crashes is reported quickly.
        for (int waited = 0; !process_.canReadLine() && waited < 150; ++waited)
            process_.waitForReadyRead(100);
        const QByteArray line = process_.readLine();
        // Two ports look like "40001 40002"; with no output the split gives a single empty entry,
        // so the count check below catches it.
        const QList<QByteArray> ports = line.trimmed().split(' ');
        if (ports.size() != 2) {
            return "python3 printed no ports (\"" + line.toStdString() +
                   "\"): " + process_.readAllStandardError().toStdString();
        }
        trustedPort = ports[0].toInt();
        untrustedPort = ports[1].toInt();
        // The client verifies against the default authorities; this run adds the test's own.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Only the first certificate is added, so the second server keeps failing verification.
        // The default is process-wide and has to be set before a request picks it up.
        configuration.addCaCertificates(folder_.filePath("trusted.pem"));
        QSslConfiguration::setDefaultConfiguration(configuration);
        return {};
    }
    ~Servers() {
        // The script lives until its standard input ends, so closing the channel lets it finish,
        // and kill covers the case where it does not. The wait gives the process up to 5 s to go
        // before the members, and with them its folder, are destroyed.
        process_.closeWriteChannel();
        process_.kill();
        process_.waitForFinished(5000);
    }

    std::string url(const std::string& path, bool trusted = true) const {
        return "https://127.0.0.1:" + std::to_string(trusted ? trustedPort : untrustedPort) + path;
    }
    // Empty until the server's send loop has ended, by finishing or by a broken connection, since
    // the file is written after it. A file that exists but is still blank also reads as empty.
    std::optional<long> sentOfHuge() const {
        std::ifstream in(folder_.filePath("sent.txt").toStdString());
        long sent = 0;
        if (!(in >> sent)) return std::nullopt;
        return sent;
    }
    std::filesystem::path folder() const { return folder_.path().toStdString(); }
    // What the server process said, for a failure message.
    std::string diagnostics() {
        return "server " + std::string(process_.state() == QProcess::Running ? "running" : "ended") + ": " +
               process_.readAllStandardError().toStdString();
    }

    int trustedPort = 0;
    int untrustedPort = 0;

private:
    QTemporaryDir folder_;
    QProcess process_;
};

class QtHttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::coreApp();
        servers = new Servers;
        problem = servers->start();
        // The reason stays in problem, and the null pointer makes SetUp fail each test with it
        // rather than letting requests run against port 0.
        if (!problem.empty()) delete std::exchange(servers, nullptr);
    }
    static void TearDownTestSuite() { delete std::exchange(servers, nullptr); }

    void SetUp() override {
        if (servers == nullptr) GTEST_FAIL() << "the test HTTPS servers did not start: " << problem;
    }

    // Runs one request to its end.
    std::optional<HttpResponse> fetch(HttpRequest request, double seconds = 10) {
        // Declared before the task, so the task is destroyed first: a request still open when the
        // wait runs out is dropped while the variable its callback writes to still exists.
        std::optional<HttpResponse> response;
        HttpTask task = client.get(request, [&](HttpResponse r) { response = std::move(r); });
        // Even a bad address must not complete inside get(): the task still counts as running
        // here, and the callback comes later from the event loop.
        EXPECT_TRUE(task.isRunning());
        test::waitUntil([&] { return response.has_value(); }, seconds);
        EXPECT_FALSE(task.isRunning());
        return response;
    }
    static HttpRequest request(std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        r.headers = {{"User-Agent", "Orvo"}, {"Accept-Language", "*"}};
        return r;
    }
    static std::string text(const HttpResponse& response) {
        return {response.body.begin(), response.body.end()};
    }

    static inline Servers* servers = nullptr;
    static inline std::string problem;
    QtHttpClient client;
};

TEST_F(QtHttpClientTest, SendsTheGivenHeadersAndNeverACookie) {
    auto first = fetch(request(servers->url("/echo")));
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->failed);
    EXPECT_EQ(first->statusCode, 200);
    // The newline pins the end of the value: a longer one such as "Orvo/1.0" would not match.
    EXPECT_NE(text(*first).find("User-Agent: Orvo\n"), std::string::npos) << text(*first);
    EXPECT_NE(text(*first).find("Accept-Language: *\n"), std::string::npos) << text(*first);
    // The server set a cookie on the first answer; the second request must not carry it.
    auto second = fetch(request(servers->url("/echo")));
    ASSERT_TRUE(second);
    EXPECT_EQ(text(*second).find("Cookie"), std::string::npos) << text(*second);
}

TEST_F(QtHttpClientTest, AnErrorStatusIsAnAnswerWithItsCodeAndBody) {
    auto response = fetch(request(servers->url("/missing")));
    ASSERT_TRUE(response);
    // failed is about the transfer, not the status: a complete 404 still has its code and body.
    EXPECT_FALSE(response->failed);
    EXPECT_EQ(response->statusCode, 404);
    EXPECT_EQ(text(*response), "{\"error\": \"not here\"}");
}

TEST_F(QtHttpClientTest, AnOversizedDocumentIsCutAtTheLimitAndNotDownloadedWhole) {
    HttpRequest r = request(servers->url("/huge"));
    // Far below the 64 MiB on offer, so the client has to cut the body at exactly this size and
    // still report success.
    r.maximumBodyBytes = 16385;
    auto response = fetch(r);
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->failed);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->body.size(), 16385u);
    ASSERT_TRUE(test::waitUntil([&] { return servers->sentOfHuge().has_value(); }, 10))
        << "the server still sends: the transfer was not abandoned; " << servers->diagnostics();
    // 16 << 20 is 16,777,216 bytes, a quarter of the 67,108,864 the server would send. The bound
    // is loose because data already in socket buffers counts as sent although the client has not
    // taken it.
    EXPECT_LT(*servers->sentOfHuge(), 16L << 20) << "most of the 64 MiB went out";
}

TEST_F(QtHttpClientTest, AnUntrustedCertificateOrAnotherSchemeFailsWithoutAnAnswer) {
    // Four ways to get no status: a certificate without a trusted issuer, plain HTTP sent to the
    // TLS port, an FTP address, and text that is no URL.
    for (const std::string& url : {servers->url("/newer", /*trusted=*/false),
                                   "http://127.0.0.1:" + std::to_string(servers->trustedPort) + "/newer",
                                   std::string("ftp://127.0.0.1/feed"), std::string("not a url")}) {
        auto response = fetch(request(url));
        ASSERT_TRUE(response) << url;
        EXPECT_TRUE(response->failed) << url;
        EXPECT_EQ(response->statusCode, std::nullopt) << url;
        EXPECT_TRUE(response->body.empty()) << url;
    }
}

TEST_F(QtHttpClientTest, StallingAndSlowTransfersFailAtTheirTimeOuts) {
    HttpRequest stalled = request(servers->url("/stall"));
    stalled.timeout = 0.5;
    auto response = fetch(stalled);
    ASSERT_TRUE(response) << "no progress for longer than the time-out did not end the request";
    EXPECT_TRUE(response->failed);

    HttpRequest slow = request(servers->url("/drip"));
    slow.resourceTimeout = 1;  // progress all the time, but the whole transfer takes 20 s
    response = fetch(slow, 5);
    ASSERT_TRUE(response) << "the whole-transfer time-out did not end the request";
    EXPECT_TRUE(response->failed);
    // About five bytes have arrived after 1 s at one per 0.2 s; a failed transfer hands none of
    // them over.
    EXPECT_TRUE(response->body.empty());
}

TEST_F(QtHttpClientTest, ACancelledRequestNeverCompletes) {
    bool completed = false;
    HttpTask task = client.get(request(servers->url("/newer")), [&](HttpResponse) { completed = true; });
    task.cancel();
    EXPECT_FALSE(task.isRunning());
    HttpTask dropped = client.get(request(servers->url("/newer")), [&](HttpResponse) { completed = true; });
    // Assigning an empty task drops the old handle, which has to stop the request just as cancel()
    // does.
    dropped = HttpTask{};
    test::pumpEvents(0.5);
    EXPECT_FALSE(completed);
}

TEST_F(QtHttpClientTest, AClientDestroyedWithARequestInFlightNeverCompletesIt) {
    bool completed = false;
    HttpTask task;
    {
        QtHttpClient shortLived;
        // This path sends headers and then no body, so the request cannot have completed when the
        // client goes.
        task = shortLived.get(request(servers->url("/stall")), [&](HttpResponse) { completed = true; });
        test::pumpEvents(0.2);
    }
    test::pumpEvents(0.3);
    EXPECT_FALSE(completed);
    // The task outlives its client here, so asking whether it runs must work without one.
    EXPECT_FALSE(task.isRunning());
}

TEST_F(QtHttpClientTest, FileAddressesAreReadUpToTheLimitWithoutAStatus) {
    const auto file = servers->folder() / "feed.json";
    // The temporary stream is closed at the end of this statement, so the ten bytes are in the
    // file before the request reads it.
    std::ofstream(file) << "0123456789";
    auto response = fetch(request("file://" + file.string()));
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->failed);
    EXPECT_EQ(response->statusCode, std::nullopt);
    EXPECT_EQ(text(*response), "0123456789");

    HttpRequest capped = request("file://" + file.string());
    capped.maximumBodyBytes = 4;
    response = fetch(capped);
    ASSERT_TRUE(response);
    EXPECT_EQ(text(*response), "0123");

    response = fetch(request("file://" + (servers->folder() / "absent.json").string()));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->failed);
}

// The update check over the real client: what the user sees for each kind of answer.
TEST_F(QtHttpClientTest, UpdateCheckOutcomesOverHttps) {
    struct Case {
        std::string path;
        bool available;
        bool upToDate;
        bool failed;
    };
    // The bundle is at 0.1.0, so a feed with 99.0.0 is newer and one with 0.1.0 is not. The 404
    // and the oversized document are answers to the client but failures to the checker.
    const std::vector<Case> cases = {
        {"/newer", true, false, false},
        {"/same", false, true, false},
        {"/missing", false, false, true},
        {"/huge", false, false, true},
    };
    SystemClock clock;
    QtRunLoop loop;
    sim::RecordingWorkspace workspace;
    workspace.succeeds = false;
    sim::SimSystemInfo system;
    system.version = "6.1.0";
    sim::SimBundleInfo bundle;
    bundle.shortVersion = "0.1.0";
    bundle.localizations = {"ko"};
    for (const Case& c : cases) {
        // One file per case, for example defaultsnewer.json, so what one check stores cannot
        // influence the next.
        JsonDefaultsStore defaults(servers->folder() / ("defaults" + c.path.substr(1) + ".json"));
        UpdateChecker checker(servers->url(c.path), bundle, defaults,
                              UpdateChecker::Services{clock, loop, client, workspace, system});
        ASSERT_TRUE(checker.isConfigured());
        checker.checkNow();
        ASSERT_TRUE(test::waitUntil([&] { return !checker.state().as<UpdateState::Checking>(); }, 10))
            << c.path;
        EXPECT_EQ(checker.state().as<UpdateState::Available>() != nullptr, c.available) << c.path;
        EXPECT_EQ(checker.state().as<UpdateState::UpToDate>() != nullptr, c.upToDate) << c.path;
        EXPECT_EQ(checker.state().as<UpdateState::Failed>() != nullptr, c.failed) << c.path;
    }
}

}  // namespace
}  // namespace orvo::desktop
