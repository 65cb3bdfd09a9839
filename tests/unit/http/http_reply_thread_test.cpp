// Answers given on a handler's own thread: the answering thread writes a small answer itself while the I/O loop is
// busy elsewhere, and the connection carries on as after any other answer (keep-alive, close, later requests);
// large, streamed and closing answers, clients that leave or reset, and pipelined input take the loop's way.
#include "http_test_client.h"
#include "unit/http/eventually.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace
{

// A one-shot signal between the test and a handler's thread.
class Gate
{
  public:
    void open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The body of `n` bytes the routes below answer with: a pattern that shows a lost or repeated piece.
QByteArray patterned(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char('a' + (i * 7 + i / 1000) % 26);
    return b;
}

// Every route answers on a thread of its own, as the guarded-request pool does.
void answerLater(ReplyCallback&& reply, std::function<HttpResponse()> make, Gate* gate = nullptr)
{
    std::thread([r = std::move(reply), make = std::move(make), gate]() mutable {
        if (gate)
            gate->wait();
        r(make());
    }).detach();
}

class ReplyThreadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ensureQtApp();
        auto on = [this](const char* path, std::vector<HttpMethod> methods, zhttp::HttpHandler h) {
            QString err;
            ASSERT_TRUE(app_.registerHandler(path, std::move(h), methods, &err)) << err.toStdString();
        };
        // Size from the query; HEAD gets the same head.
        on("/sized", {HttpMethod::Get, HttpMethod::Head}, [](const HttpRequestPtr& req, ReplyCallback&& reply) {
            const qsizetype n = req->query().toLongLong();
            answerLater(std::move(reply), [n] {
                HttpResponse r(200);
                r.setContentType("text/plain");
                r.setBody(patterned(n));
                return r;
            });
        });
        on("/closing", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&& reply) {
            answerLater(std::move(reply), [] {
                HttpResponse r(200);
                r.setBody("last");
                r.setCloseConnection(true);
                return r;
            });
        });
        on("/streamed", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&& reply) {
            answerLater(std::move(reply), [] {
                HttpResponse r(200);
                r.addHeader("Content-Length", "300000");
                auto left = std::make_shared<std::size_t>(300000);
                auto body = std::make_shared<QByteArray>(patterned(300000));
                r.setStreamBody([left, body](char* buffer, std::size_t capacity) -> std::size_t {
                    if (!buffer)
                        return 0;
                    const std::size_t n = std::min(capacity, *left);
                    std::memcpy(buffer, body->constData() + (body->size() - qsizetype(*left)), n);
                    *left -= n;
                    return n;
                });
                return r;
            });
        });
        // Answered when the test opens the gate.
        on("/gated", {HttpMethod::Get}, [this](const HttpRequestPtr&, ReplyCallback&& reply) {
            gatedTaken_.set_value();
            answerLater(
                std::move(reply),
                [] {
                    HttpResponse r(200);
                    r.setBody("gated");
                    return r;
                },
                &gate_);
        });
        // Runs on the I/O loop's own thread and keeps it until the test opens the loop gate.
        on("/hold-loop", {HttpMethod::Get}, [this](const HttpRequestPtr&, ReplyCallback&& reply) {
            loopHeld_.set_value();
            loopGate_.wait();
            HttpResponse r(200);
            r.setBody("held");
            reply(std::move(r));
        });
    }
    void TearDown() override
    {
        gate_.open();
        loopGate_.open();
        server_.stop();
    }

    zhttp::HttpApp app_;
    RunningServer server_{app_};
    Gate gate_, loopGate_;
    std::promise<void> gatedTaken_, loopHeld_;
};

// With one I/O thread held by another connection's handler, an answer from a handler's thread still reaches its
// client; the next request on that connection waits for the loop, and is answered once the loop is free.
TEST_F(ReplyThreadTest, AnswerIsWrittenByItsThreadWhileTheLoopIsBusyAndTheConnectionCarriesOn)
{
    ASSERT_TRUE(server_.start(1));
    Client waiting;
    ASSERT_TRUE(waiting.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(waiting.send("GET /gated HTTP/1.1\r\nHost: t\r\n\r\n"));
    gatedTaken_.get_future().wait();
    Client holder;
    ASSERT_TRUE(holder.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(holder.send("GET /hold-loop HTTP/1.1\r\nHost: t\r\n\r\n"));
    loopHeld_.get_future().wait();

    gate_.open();
    auto r = waiting.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "gated");
    EXPECT_FALSE(r->has("Connection"));

    ASSERT_TRUE(waiting.send("GET /sized?5 HTTP/1.1\r\nHost: t\r\n\r\n"));
    loopGate_.open();
    auto next = waiting.read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, patterned(5).toStdString());
    auto held = holder.read();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->body, "held");
}

// One keep-alive connection, answers of every kind from the handlers' threads, each followed by a small one.
TEST_F(ReplyThreadTest, EveryKindOfAnswerKeepsTheConnectionInStep)
{
    ASSERT_TRUE(server_.start(1));
    const struct {
        std::string request;
        bool head;
        int status;
        qsizetype bodySize;  // -1: the body is checked as text below
        std::string text;
    } cases[] = {
        {"GET /sized?0 HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, 0, ""},
        {"GET /sized?1000 HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, 1000, ""},
        {"GET /sized?16300 HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, 16300, ""},      // about one TLS record
        {"GET /sized?70000 HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, 70000, ""},      // over the direct limit
        {"GET /sized?3000000 HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, 3000000, ""},  // more than a send buffer
        {"HEAD /sized?1234 HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, -1, ""},
        {"GET /missing HTTP/1.1\r\nHost: t\r\n\r\n", false, 404, -1, R"({"err":"not_found"})"},
    };
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        ASSERT_TRUE(c.send(tc.request));
        auto r = c.read(tc.head);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, tc.status);
        if (tc.bodySize >= 0) {
            EXPECT_EQ(r->body.size(), std::size_t(tc.bodySize));
            EXPECT_TRUE(r->body == patterned(tc.bodySize).toStdString());
        } else {
            EXPECT_EQ(r->body, tc.text);
        }
        if (tc.head) {
            EXPECT_EQ(r->header("Content-Length"), "1234");
        }
        ASSERT_TRUE(c.send("GET /sized?3 HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto small = c.read();
        ASSERT_TRUE(small.has_value());
        EXPECT_EQ(small->body, patterned(3).toStdString());
    }
}

// Answers that end the connection: asked for by the handler, by the client, or by HTTP/1.0; and a streamed body,
// which always closes. Each is complete before the close.
TEST_F(ReplyThreadTest, ClosingAndStreamedAnswersArriveWholeBeforeTheClose)
{
    ASSERT_TRUE(server_.start(1));
    const struct {
        std::string request;
        qsizetype size;
        std::string text;
    } cases[] = {
        {"GET /closing HTTP/1.1\r\nHost: t\r\n\r\n", -1, "last"},
        {"GET /sized?700 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 700, ""},
        {"GET /sized?800 HTTP/1.0\r\n\r\n", 800, ""},
        {"GET /streamed HTTP/1.1\r\nHost: t\r\n\r\n", 300000, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send(tc.request));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Connection"), "close");
        if (tc.size >= 0)
            EXPECT_TRUE(r->body == patterned(tc.size).toStdString()) << r->body.size();
        else
            EXPECT_EQ(r->body, tc.text);
        EXPECT_TRUE(c.closedByServer());
    }
    EXPECT_TRUE(eventually([&] { return app_.openConnectionCount() == 0; }));
}

// A client that resets its connection before its answer is ready: the answer's write fails or finds the
// connection gone, the connection is let go, and the server serves on.
TEST_F(ReplyThreadTest, ClientThatResetsBeforeItsAnswerIsLetGo)
{
    ASSERT_TRUE(server_.start(1));
    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("GET /gated HTTP/1.1\r\nHost: t\r\n\r\n"));
        gatedTaken_.get_future().wait();
        linger reset{1, 0};
        ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    gate_.open();
    EXPECT_TRUE(eventually([&] { return app_.openConnectionCount() == 0; }));
    auto r = roundTrip(server_.port(), "GET /sized?4 HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, patterned(4).toStdString());
}

// The same over mutual TLS, with curl fetching on one connection: small answers go out as one record from the
// answering thread, a large one through the loop, and the connection is reused for every fetch.
TEST(ReplyThreadTls, AnswersFromHandlerThreadsKeepATlsConnectionInStep)
{
    ensureQtApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto run = [&](const QString& program, const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(program, args);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
        EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << "\n" << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    };
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    run("openssl", QStringList{"req", "-x509"} + ec +
                       QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=ca"});
    for (const QString& n : {QStringLiteral("node"), QStringLiteral("peer")}) {
        run("openssl",
            QStringList{"req"} + ec + QStringList{"-keyout", n + ".key", "-out", n + ".csr", "-subj", "/CN=" + n});
        run("openssl", {"x509", "-req", "-in", n + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                        "-out", n + ".pem", "-days", "2"});
    }
    zhttp::HttpApp app;
    app.registerHandler("/sized",
                        [](const HttpRequestPtr& req, ReplyCallback&& reply) {
                            const qsizetype n = req->query().toLongLong();
                            answerLater(std::move(reply), [n] {
                                HttpResponse r(200);
                                r.setBody(patterned(n));
                                return r;
                            });
                        },
                        {HttpMethod::Get});
    QString err;
    ASSERT_TRUE(app.addListener("127.0.0.1", 0, &err)) << err.toStdString();
    const quint16 port = app.listenerPort(0);
    ASSERT_TRUE(app.addTlsListener("127.0.0.2", port, dir.filePath("node.pem"), dir.filePath("node.key"),
                                   dir.filePath("ca.pem"), &err))
        << err.toStdString();
    RunningServer server(app);
    ASSERT_TRUE(server.start(1));

    const qsizetype sizes[] = {10, 16300, 200000, 20};
    for (const char* version : {"--tlsv1.3", "--tlsv1.2"}) {
        SCOPED_TRACE(version);
        QStringList args{"-sS",      "-k", "--max-time",          "20",   "--cert", "peer.pem", "--key",
                         "peer.key", "-w", "|%{num_connects}\\n", version};
        if (QByteArray(version) == "--tlsv1.2")
            args << "--tls-max"
                 << "1.2";
        for (qsizetype n : sizes)
            args << "-o" << QStringLiteral("out-%1").arg(n)
                 << QStringLiteral("https://127.0.0.2:%1/sized?%2").arg(port).arg(n);
        const QByteArray connects = run("curl", args);
        EXPECT_EQ(connects, "|1\n|0\n|0\n|0\n");  // one connection for all four
        for (qsizetype n : sizes) {
            QFile out(dir.filePath(QStringLiteral("out-%1").arg(n)));
            ASSERT_TRUE(out.open(QIODevice::ReadOnly));
            EXPECT_TRUE(out.readAll() == patterned(n)) << n;
        }
    }
}

}  // namespace
