// What other writers meet while a peer change waits for its apply program. A peer create holds the database write
// lock (its transaction has inserted the row) while the managed trust material is written and the apply program
// runs; when the program fails, the material is restored and the program runs again before the rollback. The real
// server (managed peer trust, applyTimeoutMs 15000, the database's 15 s busy timeout) is asked to register a peer
// with an apply program that
//   hung   never returns (killed at the time-out, twice: the write and the restore), and
//   slow   returns after 3 s, as the deployment note recommends at most;
// meanwhile logins (each writes its session row) start at fixed offsets after the program started, and so do
// writers on connections of their own (BEGIN IMMEDIATE with the same 15 s busy timeout), which stand for writers
// that do not pass the request lock. Printed per writer: when it started, how long it took, its outcome; then the
// create's answer, the recorded causes of failed logins and the "database is locked" lines in the server's log. A
// one-off measurement, no target.
#include "support/login_support.h"
#include "support/temp_config.h"
#include "support/test_pki.h"

#include "bench_http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Builds a complete HTTP/1.1 request as text. An empty token leaves out the Authorization header,
// as the login needs. Content-Length is the byte size of the body, so the body must be final when
// it is passed in.
std::string post(const std::string& path, const std::string& body, const QString& token)
{
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: b\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token.toStdString() + "\r\n";
    return request + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Gives an empty array both for an empty file and for one that can't be opened. The wait for the
// apply program relies on this: in both cases it has not started yet.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the content of a file in place. An existing file keeps its permissions, so the apply
// script stays executable when each scenario rewrites it.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Takes the err text of a JSON answer, cut to 90 characters to fit a report line. A body that is
// not a JSON object, or has no such field, gives an empty string.
std::string errOf(const std::string& body)
{
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    return o.value("err").toString().left(90).toStdString();
}

// One measured writer, used for both kinds. For a login, status is the HTTP status; for a direct
// connection it is 1 when the lock was taken and 0 otherwise.
struct Writer {
    double offset = 0;  // seconds after the apply program started
    double took = 0;
    int status = 0;
    std::string err;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    zulvas_test::LoginServer server;
    std::string failure;
    // Prepares the configuration and working directory without starting the server. The settings
    // are edited further down and the server is started after that, so it reads the finished file.
    if (!server.initialise(QStringLiteral("single"), &failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const QString work = server.process().workDir();
    const QString out = work + QStringLiteral("/out/");
    QDir().mkpath(out);
    zulvas_test::TestPki pki(work + QStringLiteral("/pki"));
    if (!pki.ok() ||
        !pki.issue(QStringLiteral("self"), QStringLiteral("node-test"), {QStringLiteral("DNS:node-test")},
                   zulvas_test::TestPki::Key::Ec) ||
        !pki.issue(QStringLiteral("peer"), QStringLiteral("node-b"), {QStringLiteral("IP:127.0.0.1")},
                   zulvas_test::TestPki::Key::Ec)) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(pki.error()));
        return 1;
    }
    const QString crl = pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
    const QString applyLog = out + QStringLiteral("apply.log");
    const QString apply = out + QStringLiteral("apply.sh");
    // The server is pointed at copies of the CA and the revocation list as its managed files,
    // while the originals serve as its local CA and list. The peer state begins with no peers, and
    // the apply script begins as one that succeeds at once, until a scenario replaces it.
    if (crl.isEmpty() || !QFile::copy(pki.certPath(QStringLiteral("ca")), out + QStringLiteral("trusted-ca.pem")) ||
        !QFile::copy(crl, out + QStringLiteral("peers.crl")) ||
        !writeAll(out + QStringLiteral("peer-state.json"), R"({"schema":1,"updatedAt":1,"peers":[]})") ||
        !writeAll(out + QStringLiteral("identity.pem"), readAll(pki.certPath(QStringLiteral("self")))) ||
        !writeAll(apply, "#!/bin/sh\nexit 0\n") ||
        !QFile::setPermissions(apply, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        std::fprintf(stderr, "material files failed\n");
        return 1;
    }

    // The generated configuration is loaded, changed and written back, so settings not named below
    // keep their values.
    QFile configFile(server.configPath());
    configFile.open(QIODevice::ReadOnly);
    QJsonObject config = QJsonDocument::fromJson(configFile.readAll()).object();
    configFile.close();
    const auto set = [&config](const char* key, const QJsonValue& value) {
        zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
    };
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.peerAuthorizationSource", QStringLiteral("managedState"));
    set("nodeAuth.clientCertificatePath", pki.certPath(QStringLiteral("self")));
    set("nodeAuth.clientPrivateKeyPath", pki.keyPath(QStringLiteral("self")));
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPrivatePeerAddresses", QJsonArray{QStringLiteral("127.0.0.1")});  // the peer is on loopback
    set("nodeAuth.trustedCaPath", out + QStringLiteral("trusted-ca.pem"));
    set("nodeAuth.clientCrlPath", out + QStringLiteral("peers.crl"));
    set("nodeAuth.peerStatePath", out + QStringLiteral("peer-state.json"));
    set("nodeAuth.localCaPath", pki.certPath(QStringLiteral("ca")));
    set("nodeAuth.localCrlPath", crl);
    set("nodeAuth.identityBundlePath", out + QStringLiteral("identity.pem"));
    set("nodeAuth.applyProgram", apply);
    set("nodeAuth.applyTimeoutMs", 15000);
    if (zulvas_test::writeConfigJson(server.configPath(), config).isEmpty() || !server.start(&failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const quint16 port = server.port();
    // A single request text shared by the administrator and all login writers. Each use is a full
    // login with a correct password, so a failure during a scenario comes from the waiting and not
    // from the credentials.
    const std::string login =
        post("/api/public/v2/identity-session/sessions/login",
             R"({"username":"boot-admin","passwd":"Boot-pass1","corpId":")" + server.corpId().toStdString() + R"("})",
             QString());
    benchhttp::Connection admin(port);
    if (admin.exchange(login) != 200) {
        std::fprintf(stderr, "login failed: %s\n", admin.lastBody().c_str());
        return 1;
    }
    // The token authorises the create and delete requests.
    const QString token = QJsonDocument::fromJson(QByteArray::fromStdString(admin.lastBody()))
                              .object()
                              .value("data")
                              .toObject()
                              .value("token")
                              .toString();
    // Peer certificate first, then the CA, then its revocation list, joined into one PEM text for
    // the create request.
    const QString bundle = QString::fromUtf8(pki.certPem(QStringLiteral("peer")) +
                                             readAll(pki.certPath(QStringLiteral("ca"))) + readAll(crl));
    // The same request serves both scenarios, which is why a peer that was created has to be
    // deleted before the next one.
    const std::string create = post("/api/v2/nodes-routing/nodes/create",
                                    QJsonDocument(QJsonObject{{"id", "node-b"},
                                                              {"addr", "https://127.0.0.1:8443"},
                                                              {"tlsCertificatePem", bundle},
                                                              {"enabled", true}})
                                        .toJson(QJsonDocument::Compact)
                                        .toStdString(),
                                    token);

    // The program text is appended to a common script head. Its exec makes sleep take over the
    // shell's process, so killing the program ends the sleep too. In the hung case the offsets
    // cover both runs: 1 to 14 s fall into the first 15 s, 16 to 29 s into the second.
    struct Scenario {
        const char* name;
        QByteArray program;
        std::vector<double> offsets;
        std::vector<double> directOffsets;
    } scenarios[] = {
        {"hung (killed at applyTimeoutMs 15000, twice)", "exec sleep 600\n", {1, 5, 10, 14, 16, 20, 25, 29}, {1, 20}},
        {"slow (returns after 3 s)", "exec sleep 3\n", {0.5, 2}, {0.5}},
    };
    // Highest audit id already reported, so that each scenario counts only the login failures that
    // came after the previous report.
    qint64 lastAuditId = 0;
    for (const Scenario& s : scenarios) {
        // The script logs a line before doing anything else. That line tells the main thread that
        // the program is running, and the number of lines tells how often it was run.
        writeAll(apply, "#!/bin/sh\necho start >> '" + applyLog.toUtf8() + "'\n" + s.program);
        // Emptied before the create is sent; a line left from the previous scenario would end the
        // wait below at once.
        writeAll(applyLog, QByteArray());
        int createStatus = 0;
        std::string createErr;
        Clock::time_point createEnd;
        const Clock::time_point createStart = Clock::now();
        // The create blocks until the apply program is done with, so it needs a thread of its own.
        // Its results are plain variables, read only after the join.
        std::thread creator([&] {
            benchhttp::Connection c(port);
            createStatus = c.exchange(create);
            createErr = errOf(c.lastBody());
            createEnd = Clock::now();
        });
        // Polls every 5 ms for the first log line and gives up after 30 s, so a create that is
        // refused before the program runs does not hang the benchmark. The writers are then
        // started all the same.
        while (readAll(applyLog).isEmpty() && Clock::now() - createStart < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Clock::time_point applyStart = Clock::now();
        // Sized before any thread starts. Each thread writes only to its own element and the
        // vector never grows, so no lock is needed.
        std::vector<Writer> writers(s.offsets.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < s.offsets.size(); ++i) {
            threads.emplace_back([&, i] {
                // Waits for an absolute time, so the delay in starting one thread is not added to
                // the next.
                std::this_thread::sleep_until(applyStart + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(s.offsets[i])));
                benchhttp::Connection c(port);
                const Clock::time_point t0 = Clock::now();
                writers[i].status = c.exchange(login);
                writers[i].took = seconds(Clock::now() - t0);
                // Records the actual start instead of the planned offset, so a thread that woke
                // late is reported as such.
                writers[i].offset = seconds(t0 - applyStart);
                writers[i].err = errOf(c.lastBody());
            });
        }
        // Writers that reach SQLite without passing the request lock (a second process, a background worker): a
        // connection of their own with the server's busy timeout.
        std::vector<Writer> direct(s.directOffsets.size());
        // The index is captured by value because the loop variable moves on while the thread is
        // still waiting.
        for (size_t i = 0; i < s.directOffsets.size(); ++i) {
            threads.emplace_back([&, i] {
                std::this_thread::sleep_until(applyStart + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(s.directOffsets[i])));
                // Qt ties a database connection to the thread that created it, so each thread
                // opens one under its own name. The names can be used again in the next scenario
                // because they are removed at the end.
                const QString name = QStringLiteral("direct-%1").arg(i);
                {
                    // The inner block makes the handle go out of scope before removeDatabase,
                    // which expects that no copy of the connection is still in use.
                    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                    db.setDatabaseName(server.dbPath());
                    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
                    const Clock::time_point t0 = Clock::now();
                    direct[i].offset = seconds(t0 - applyStart);
                    QSqlQuery q(db);
                    // BEGIN IMMEDIATE asks for SQLite's write lock straight away, whereas a plain
                    // BEGIN would put it off until the first write. The statement therefore waits
                    // up to the busy timeout without changing a row.
                    if (!db.open() || !q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                        // If the open failed, the query has no error of its own and the
                        // connection's error is reported.
                        direct[i].err = (q.lastError().isValid() ? q.lastError() : db.lastError()).text().toStdString();
                    } else {
                        direct[i].status = 1;
                        // Gives the lock back immediately, so that this probe does not hold up the
                        // logins.
                        q.exec(QStringLiteral("ROLLBACK"));
                    }
                    direct[i].took = seconds(Clock::now() - t0);
                    // Releases the statement before the connection is closed.
                    q = QSqlQuery();
                    db.close();
                }
                QSqlDatabase::removeDatabase(name);
            });
        }
        // All threads must be finished before the results are printed and before the vectors they
        // refer to go out of scope at the end of the round.
        creator.join();
        for (auto& t : threads)
            t.join();
        std::printf("apply program %s\n", s.name);
        // The run count is the number of line breaks in the log, one for each start of the script.
        std::printf("  create: %d %s after %.1f s (program runs: %lld)\n", createStatus, createErr.c_str(),
                    seconds(createEnd - createStart), qint64(readAll(applyLog).count('\n')));
        for (const Writer& w : writers)
            std::printf("  login started at %5.1f s: %3d after %5.1f s %s\n", w.offset, w.status, w.took,
                        w.err.c_str());
        for (const Writer& w : direct)
            std::printf("  direct BEGIN IMMEDIATE at %5.1f s: %s after %5.1f s %s\n", w.offset,
                        w.status ? "took the lock" : "failed", w.took, w.err.c_str());
        {
            zulvas_test::LoginTestDb db(server.dbPath());
            QString err;
            // Summarises the failures as code and count, in the form "a x3, b x1", or "none" when
            // no failed login was recorded since the last report.
            const QString causes =
                db.exec(QStringLiteral("SELECT COALESCE(group_concat(error_code || ' x' || n, ', '), 'none') FROM "
                                       "(SELECT error_code, COUNT(*) AS n FROM audit_event WHERE "
                                       "event_type='login.failure' AND id>? GROUP BY error_code)"),
                        {lastAuditId}, &err)
                    .toString();
            std::printf("  recorded causes of failed logins: %s\n", qPrintable(err.isEmpty() ? causes : err));
            // Moved forward only after the summary has been read, so the next scenario begins
            // counting here.
            lastAuditId = db.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event")).toLongLong();
        }
        // Only a successful create leaves a peer behind. Removing it lets the next scenario
        // register the same id again.
        if (createStatus == 200) {
            benchhttp::Connection c(port);
            c.exchange(post("/api/v2/nodes-routing/nodes/delete", R"({"id":"node-b"})", token));
        }
    }
    // The log is examined after the server has stopped, when its error output is complete.
    const zulvas_test::ProcessResult stopped = server.process().stop();
    std::printf("server log lines with \"database is locked\": %d\n", stopped.stderrCount("database is locked"));
    // Searches more widely than the count above: any line with "locked" or "busy" is shown, cut to
    // 200 bytes, so related messages in other words also appear.
    for (const QByteArray& line : stopped.err.split('\n')) {
        if (line.contains("locked") || line.contains("busy"))
            std::printf("  %s\n", line.left(200).constData());
    }
    // A completed measurement returns 0 whatever the writers met; only a failed setup returns 1.
    return 0;
}
