// Supervision synchronisation against local mutual-TLS stand-ins of child nodes: the pull's request and its
// failures (refusals, bad bodies, error envelopes, no answer, nobody listening), the page loop, what is cached and
// recorded per child, the pass's reply and the status summary.
#include "supervision_fixture.h"

#include "support/test_pki.h"
#include "support/tls_stub_peer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTcpServer>

#include <functional>
#include <map>

using zulvas_test::TestPki;

namespace
{

// Holds the certificates and revocation list that the tests use on both ends of a connection. It
// is usable only while `failure` is empty. `dir` is declared before `pki`, so the temporary
// directory is removed only after the object working inside it is gone.
struct Material {
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    QString failure;
    QString crl;

    // Stops at the first step that fails and keeps that step's error text, because a constructor
    // has no result to return. `SetUp` reads `failure` before any test uses the material.
    Material()
    {
        pki = std::make_unique<TestPki>(dir.path() + QStringLiteral("/pki"));
        if (!pki->ok() || !pki->issue("child", "child", {"DNS:child", "IP:127.0.0.1"}, TestPki::Key::Ec) ||
            !pki->issue("parent", "parent", {"DNS:parent"}, TestPki::Key::Ec)) {
            failure = pki->error();
            return;
        }
        crl = pki->writeCrl("ca", "clean.crl");
        if (crl.isEmpty())
            failure = pki->error();
    }
};

// Builds the material on the first call and hands out the same object afterwards, so the keys are
// generated once per process. Tests must treat it as read-only, since a change would carry over
// into later tests.
Material& material()
{
    static Material m;
    return m;
}

// One request as the stub received it. `body` is an empty object when the request carried no JSON
// object, so a missing key and an unreadable body look alike here.
struct Seen {
    QByteArray path;
    QByteArray head;
    QJsonObject body;
};

// Builds a complete HTTP answer from a status line such as `403 Forbidden` and a body. The length
// is taken from the body's byte count, so even deliberately wrong bodies arrive as well-formed
// HTTP and the failure under test lies in the content.
QByteArray httpAnswer(const QByteArray& statusLine, const QByteArray& body)
{
    return "HTTP/1.1 " + statusLine +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

// Wraps rows in the envelope a successful pull expects, `{"data": {"rows": [...]}}`. A pull hands
// back the inner `data` object, which is why tests read `rows` directly from it.
QByteArray dataAnswer(const QJsonArray& rows)
{
    return httpAnswer("200 OK", QJsonDocument(QJsonObject{{"data", QJsonObject{{"rows", rows}}}}).toJson());
}

// A child node's API over mutual TLS: every request is kept; `respond` writes the answer (empty: none at all).
class ChildStub
{
  public:
    ChildStub()
    {
        // The callback captures `this`, so the stub must stay at one address while it runs. Tests
        // therefore keep it as a local or behind a `unique_ptr`.
        peer.respond = [this](const zulvas_test::StubRequest& r) {
            const Seen seen{r.path, r.head, QJsonDocument::fromJson(r.body).object()};
            // The request is stored before the answer is made, so requests that are refused or
            // left unanswered are counted too.
            requests << seen;
            // With no `respond` set, the child answers 200 with an empty page, which suits tests
            // that only look at the request.
            return zulvas_test::StubReply{respond ? respond(seen) : dataAnswer({})};
        };
    }
    bool start()
    {
        return peer.start(*material().pki, "child");
    }
    // The port comes from the running peer, so call this after `start()`. The suffix can be varied
    // to imitate the ways an operator may write the base address.
    QString base(const QString& suffix = QStringLiteral("/api")) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(peer.port()).arg(suffix);
    }
    // Lists the requested page numbers in order of arrival. A request without a numeric `pageIdx`
    // shows up as -1 and so cannot pass for page 0.
    QList<int> pages() const
    {
        QList<int> out;
        for (const Seen& s : requests)
            out << s.body.value("pageIdx").toInt(-1);
        return out;
    }

    // May be replaced between pulls, and the next request uses the new function.
    std::function<QByteArray(const Seen&)> respond;
    QList<Seen> requests;

  private:
    // Declared last so that it is destroyed first, while `respond` and `requests`, which its
    // callback uses, still exist.
    zulvas_test::TlsStubPeer peer;
};

// `n` enterprise rows numbered from `first`, each with one file.
QJsonArray enterpriseRows(int first, int n)
{
    // The number goes into every identifying field, so a cached row can be traced to its page. For
    // example, `first` 2 and `n` 2 give tasks T2 and T3, created at 1002 and 1003, with files FT2
    // and FT3. An `n` of 0 gives an empty page.
    QJsonArray rows;
    for (int i = first; i < first + n; ++i) {
        const QString id = QStringLiteral("T%1").arg(i);
        rows.append(QJsonObject{{"id", "No." + id},
                                {"taskId", id},
                                {"displayNo", "No." + id},
                                {"createdAt", 1000 + i},
                                {"corpId", "C"},
                                {"subject", "s" + id},
                                {"fileList", QJsonArray{QJsonObject{{"fileId", "F" + id}, {"name", "f.txt"}}}}});
    }
    return rows;
}

// Answers pages of `total` rows (pageRow as asked).
std::function<QByteArray(const Seen&)> servesRows(int total)
{
    return [total](const Seen& s) {
        const int row = s.body.value("pageRow").toInt();
        const int first = s.body.value("pageIdx").toInt() * row;
        // Clamps the page to what is left. With 5 rows and a page size of 2, pages 0 and 1 hold
        // two rows, page 2 starts at 4 and holds one, and page 3 starts at 6, where the remainder
        // of -1 is raised to 0.
        return dataAnswer(enterpriseRows(first, std::max(0, std::min(row, total - first))));
    };
}

}  // namespace

// Sets up a node that can pull from local children over mutual TLS, with limits small enough to
// reach in a test. `child()` both starts a stub and registers it, while `peerOf()` describes a
// peer for direct pulls without touching the tables.
class SupervisionSync : public SupervisionTest
{
  public:
    static void SetUpTestSuite()
    {
        // Qt networking needs an application object, and a process may have only one, so an
        // existing one is reused. `QCoreApplication` keeps references to `argc` and `argv`, hence
        // the statics. The object is left alive until the process ends.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "unit_alerts";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

  protected:
    void SetUp() override
    {
        // The certificates are checked first, since every later step takes its paths from them. A
        // failure here reports the certificate error instead of an obscure handshake error.
        ASSERT_TRUE(material().failure.isEmpty()) << material().failure.toStdString();
        SupervisionTest::SetUp();
        TestPki& pki = *material().pki;
        NodeAuthConfig& n = config.nodeAuth;
        n.mode = QStringLiteral("mtls");
        n.trustedCaPath = pki.certPath("ca");
        n.clientCertificatePath = pki.certPath("parent");
        n.clientPrivateKeyPath = pki.keyPath("parent");
        n.clientCrlPath = material().crl;
        // All stubs present the same certificate, so each node id is mapped to the same subject. A
        // test that calls `child()` with a new id has to add that id here as well.
        for (const char* id : {"E1", "E2", "E3", "PA"}) {
            n.allowedPeers << QString::fromLatin1(id);
            n.peerCertificateSubjects.insert(QString::fromLatin1(id), QStringLiteral("CN=child"));
        }
        // Two rows per page and three pages cap a child at six rows per pass. Expected row counts
        // and page lists below depend on these values, and the default start of the window depends
        // on the 30 days.
        config.supervision.sync.pageRow = 2;
        config.supervision.sync.maxPages = 3;
        config.supervision.sync.firstSyncDays = 30;
    }

    // Registers child `id` of the managed type with an enabled, pinned peer row at the stub.
    ChildStub& child(const QString& id, const QVariant& corp = QStringLiteral("C"))
    {
        // The map owns the stub through a pointer, so the returned reference stays valid when more
        // children are added. Calling this again with the same id destroys the earlier stub and
        // invalidates its reference.
        auto& stub = stubs[id];
        stub = std::make_unique<ChildStub>();
        EXPECT_TRUE(stub->start());
        // The node type follows the role configured at this moment, so a test that changes the
        // role must do so before it calls `child()`.
        addChild(id, config.supervision.role == QLatin1String("regulator") ? "park" : "enterprise", corp, 1, "P",
                 id + " name");
        addPeer(id, stub->base(), 1, material().pki->sha256("child"), "child");
        return *stub;
    }
    PeerNodeConfig peerOf(const QString& id, const QString& base)
    {
        PeerNodeConfig p;
        p.nodeId = id;
        p.apiBase = base;
        // The peer is addressed by IP, so the name to expect in its certificate is given
        // separately. The fingerprint pins the exact certificate the stubs present.
        p.tlsPeerName = QStringLiteral("child");
        p.certFingerprint = material().pki->sha256("child");
        return p;
    }
    QJsonObject sync(const QJsonObject& request, QString* err, int* status)
    {
        return service().logSync(admin(), request, err, status);
    }
    QString statusRow(const QString& id)
    {
        // Joins the status columns with `|`, turning NULL into the word `null` so that an unset
        // time differs from 0. An empty error leaves two bars together: `0|0||5|...` means not
        // stale, no retries, no error and five rows.
        return rowText("SELECT stale, retry_count, last_error, last_row_count, COALESCE(last_watermark, 'null'), "
                       "COALESCE(last_success_at, 'null'), COALESCE(last_sync_from, 'null'), "
                       "COALESCE(last_sync_to, 'null') FROM supervision_sync_status WHERE child_node_id=?",
                       {id});
    }
    // Formats a time as the pull request carries it: local time without a zone. Expected and sent
    // values agree because both are formatted in the same process.
    static QString wire(qint64 seconds)
    {
        return QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd'T'HH:mm:ss");
    }

    // Keeps every started child listening until the fixture is destroyed, even when a test drops
    // the reference it was given.
    std::map<QString, std::unique_ptr<ChildStub>> stubs;
};

TEST_F(SupervisionSync, APullNamesWhyItFailed)
{
    ChildStub stub;
    ASSERT_TRUE(stub.start());
    const struct {
        const char* name;
        QByteArray answer;
        const char* err;
    } cases[] = {
        {"refused", httpAnswer("403 Forbidden", R"({"err":"node_not_allowed"})"), "supervision_pull_http_403"},
        {"not json", httpAnswer("200 OK", "<html>"), "supervision_pull_bad_response"},
        {"an array", httpAnswer("200 OK", "[1]"), "supervision_pull_bad_response"},
        {"error envelope", httpAnswer("200 OK", R"({"err":"missing_corp_id"})"), "missing_corp_id"},
        {"error without text", httpAnswer("200 OK", R"({"err":5})"), "supervision_pull_error"},
    };
    for (const auto& c : cases) {
        // Capturing `c` by reference is sound because the pull ends within the iteration.
        // `respond` is replaced further down before the stub is asked again, and a new pull placed
        // in between would have to set it first.
        stub.respond = [&c](const Seen&) { return c.answer; };
        QString err;
        EXPECT_FALSE(service().pullChildLogs(peerOf("E1", stub.base()), "/api/v2/x", {}, nullptr, &err)) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
    }

    // Listening on port 0 lets the system choose a free port, and closing it again leaves a port
    // where nobody answers. With no HTTP reply the status is 0, which gives
    // `supervision_pull_http_0`.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    QString err;
    EXPECT_FALSE(service().pullChildLogs(peerOf("E1", QStringLiteral("https://127.0.0.1:%1").arg(deadPort)),
                                         "/api/v2/x", {}, nullptr, &err));
    EXPECT_EQ(err, "supervision_pull_http_0");

    // A peer that holds its answer is given up after the wait (shortened here).
    VyrnSupervisionService::setPullTimeoutForTesting(1000);
    stub.respond = [](const Seen&) { return QByteArray(); };
    err.clear();
    EXPECT_FALSE(service().pullChildLogs(peerOf("E1", stub.base()), "/api/v2/x", {}, nullptr, &err));
    EXPECT_EQ(err, "supervision_pull_timeout");
    // The pulls below are answered: they get the full wait, since a handshake on a loaded machine can take a second.
    VyrnSupervisionService::setPullTimeoutForTesting(0);

    // A reply larger than a pull may read is not read whole (the limit lowered here).
    VyrnSupervisionService::setPullReplyLimitForTesting(1000);
    // Twenty rows come to well over the 1000 bytes allowed, so the reply is valid JSON and only
    // its size makes the pull fail.
    stub.respond = [](const Seen&) { return dataAnswer(enterpriseRows(1, 20)); };
    err.clear();
    EXPECT_FALSE(service().pullChildLogs(peerOf("E1", stub.base()), "/api/v2/x", {}, nullptr, &err));
    EXPECT_EQ(err, "supervision_pull_bad_response");
    VyrnSupervisionService::setPullReplyLimitForTesting(0);
    err.clear();
    // The same reply passes once the limit is back to normal, which shows that its size, not its
    // content, caused the failure above.
    EXPECT_TRUE(service().pullChildLogs(peerOf("E1", stub.base()), "/api/v2/x", {}, nullptr, &err))
        << err.toStdString();

    // Another certificate than the pinned one is refused by the channel before the body is looked at.
    stub.respond = [](const Seen&) { return dataAnswer({}); };
    PeerNodeConfig wrongPin = peerOf("E1", stub.base());
    // The parent's fingerprint is well formed but belongs to another certificate. The error must
    // not begin with `supervision_pull`, which tells a channel refusal apart from a bad answer.
    wrongPin.certFingerprint = material().pki->sha256("parent");
    err.clear();
    EXPECT_FALSE(service().pullChildLogs(wrongPin, "/api/v2/x", {}, nullptr, &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_FALSE(err.startsWith("supervision_pull")) << err.toStdString();
}

TEST_F(SupervisionSync, BaseAddressesWithAndWithoutTheApiRootReachTheSamePath)
{
    ChildStub stub;
    ASSERT_TRUE(stub.start());
    stub.respond = [](const Seen&) { return dataAnswer(enterpriseRows(1, 1)); };
    // The path already starts with `/api`, so a base ending in `/api` or `/api/` must not double
    // it, and a base without it must still reach the same address.
    const QString path = "/api/v2/supervision/supervision-logs/supervision-log-pull";
    for (const QString& suffix : {QStringLiteral("/api/"), QStringLiteral("/api"), QStringLiteral("")}) {
        QString err;
        QJsonObject data;
        ASSERT_TRUE(service().pullChildLogs(peerOf("E1", stub.base(suffix)), path, {{"pageIdx", 0}}, &data, &err))
            << err.toStdString();
        EXPECT_EQ(data.value("rows").toArray().size(), 1);
    }
    ASSERT_EQ(stub.requests.size(), 3);
    for (const Seen& s : stub.requests) {
        EXPECT_EQ(s.path, path.toUtf8());
        EXPECT_TRUE(s.head.toLower().contains("content-type: application/json"));
        // The request object must arrive exactly as given, so the pull itself adds no fields.
        // Paging and window fields come from the synchronisation pass.
        EXPECT_EQ(s.body, (QJsonObject{{"pageIdx", 0}}));
    }
}

TEST_F(SupervisionSync, AParkPullsEachEnterprisePageByPage)
{
    ChildStub& e1 = child("E1");
    // Five rows take pages of 2, 2 and 1. The hundred rows of E2 are cut off after three full
    // pages, at 6, which makes 11 synchronised rows in total.
    e1.respond = servesRows(5);
    ChildStub& e2 = child("E2");
    e2.respond = servesRows(100);

    QString err;
    int status = 0;
    const QJsonObject reply = sync({}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    const qint64 begin = kNow - 30 * 86400;
    QJsonObject withoutSummary = reply;
    // The summary is taken out so that the rest of the reply can be compared as a whole, which
    // would also reveal an unexpected extra field. Its `lastSyncAt` is checked on its own below.
    withoutSummary.remove("syncStatus");
    EXPECT_EQ(
        withoutSummary,
        (QJsonObject{{"role", "park"},
                     {"childType", "enterprise"},
                     {"syncedRows", 11},
                     {"success", QJsonArray{QJsonObject{{"nodeId", "E1"}, {"displayName", "E1 name"}, {"rows", 5}},
                                            QJsonObject{{"nodeId", "E2"}, {"displayName", "E2 name"}, {"rows", 6}}}},
                     {"failed", QJsonArray()},
                     {"automatic", false},
                     {"rangeBegin", begin},
                     {"rangeEnd", 0}}));
    EXPECT_EQ(reply.value("syncStatus").toObject().value("lastSyncAt"), QJsonValue(kNow));

    // Fewer rows than asked end the loop; full pages stop at the page limit.
    EXPECT_EQ(e1.pages(), (QList<int>{0, 1, 2}));
    EXPECT_EQ(e2.pages(), (QList<int>{0, 1, 2}));
    // There is no `end` key because the window is open, which the reply reports as a `rangeEnd` of
    // 0.
    EXPECT_EQ(e1.requests.at(1).body,
              (QJsonObject{{"pageIdx", 1}, {"pageRow", 2}, {"corpId", "C"}, {"begin", wire(begin)}}));

    EXPECT_EQ(count("supervision_log_cache", "source_enterprise_node_id='E1'"), 5);
    EXPECT_EQ(count("supervision_log_file_cache", "source_enterprise_node_id='E1'"), 5);
    // T4 is the single row of the third page, so finding it shows that the last page was stored
    // too. A park's own pull leaves the source park columns NULL.
    EXPECT_EQ(rowText("SELECT source_enterprise_node_id, source_enterprise_name, corp_id, "
                      "COALESCE(source_park_node_id, 'null'), COALESCE(source_park_name, 'null') FROM "
                      "supervision_log_cache WHERE source_task_id='T4'"),
              "E1|E1 name|C|null|null");
    // The watermark equals the time of the pass, not the creation time of the newest row, which is
    // only 1004 here. The last column is `null` because no end was asked for.
    EXPECT_EQ(statusRow("E1"), QStringLiteral("0|0||5|%1|%1|%2|null").arg(kNow).arg(begin));
}

TEST_F(SupervisionSync, AFailingChildIsRecordedAndThePassGoesOn)
{
    child("E1");
    addPeer("E0", "https://127.0.0.1:1", 0);
    addChild("E0", "enterprise", "C", 1, "P", "E0 name");
    ChildStub& e2 = child("E2");
    e2.respond = [](const Seen& s) {
        // Pages 0 and 1 succeed and page 2 fails, so the child breaks off after four rows have
        // already arrived.
        return s.body.value("pageIdx").toInt() < 2 ? servesRows(100)(s) : httpAnswer("500 Internal", "{}");
    };
    ChildStub& e3 = child("E3");
    e3.respond = servesRows(1);
    // E1 succeeded once before; now its peer row is disabled.
    ASSERT_TRUE(service().recordSyncStatus("E1", "enterprise", "C", true, 9, 100, 0, "", nullptr, nullptr));
    run("UPDATE node_peer SET enabled=0 WHERE node_id='E1'");
    VyrnSupervisionService::setClockForTesting(kNow + 60);

    QString err;
    int status = 0;
    const QJsonObject reply = sync({}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Four rows from E2 before it failed plus one from E3. Rows of completed pages count and stay
    // cached even though the child is listed as failed.
    EXPECT_EQ(reply.value("syncedRows"), QJsonValue(5));
    EXPECT_EQ(reply.value("failed"),
              QJsonValue(QJsonArray{
                  QJsonObject{{"nodeId", "E0"}, {"displayName", "E0 name"}, {"err", "peer_not_available"}},
                  QJsonObject{{"nodeId", "E1"}, {"displayName", "E1 name"}, {"err", "peer_not_available"}},
                  QJsonObject{{"nodeId", "E2"}, {"displayName", "E2 name"}, {"err", "supervision_pull_http_500"}}}));
    EXPECT_EQ(nodeIds(reply.value("success").toArray()), QStringList{"E3"});
    EXPECT_EQ(count("supervision_log_cache", "source_enterprise_node_id='E2'"), 4);

    const qint64 begin = kNow + 60 - 30 * 86400;
    EXPECT_EQ(statusRow("E0"), QStringLiteral("1|1|peer_not_available|0|null|null|%1|null").arg(begin));
    // A failure updates the error, the retry count and the attempted window but keeps the row
    // count, watermark and success time of the last good pass. E0 and E2 never had one, so theirs
    // read 0 and `null`.
    EXPECT_EQ(statusRow("E1"), QStringLiteral("1|1|peer_not_available|9|%1|%1|%2|null").arg(kNow).arg(begin));
    EXPECT_EQ(statusRow("E2"), QStringLiteral("1|1|supervision_pull_http_500|0|null|null|%1|null").arg(begin));
    EXPECT_EQ(statusRow("E3"), QStringLiteral("0|0||1|%1|%1|%2|null").arg(kNow + 60).arg(begin));

    sync({}, &err, &status);
    EXPECT_EQ(scalar("SELECT retry_count FROM supervision_sync_status WHERE child_node_id='E1'").toInt(), 2);

    // The summary: E1 succeeded once and then failed; E4 was never synchronised.
    addChild("E4", "enterprise", "C");
    const QJsonObject summary = service().syncStatusSummary({}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(nodeIds(summary.value("nodes").toArray()), (QStringList{"E0", "E1", "E2", "E3", "E4"}));
    // The lists overlap by design of the data: `success` means at least one success ever, `failed`
    // a failed latest attempt, and `noSync` no success yet. E1 is therefore in both of the first
    // two, while E4 is stale without having failed.
    EXPECT_EQ(nodeIds(summary.value("success").toArray()), (QStringList{"E1", "E3"}));
    EXPECT_EQ(nodeIds(summary.value("failed").toArray()), (QStringList{"E0", "E1", "E2"}));
    EXPECT_EQ(nodeIds(summary.value("stale").toArray()), (QStringList{"E0", "E1", "E2", "E4"}));
    EXPECT_EQ(nodeIds(summary.value("noSync").toArray()), (QStringList{"E0", "E2", "E4"}));
    EXPECT_EQ(summary.value("lastSyncAt"), QJsonValue(kNow + 60));
    EXPECT_EQ(summary.value("hasFailure"), QJsonValue(true));
    const QJsonObject e4 = summary.value("nodes").toArray().at(4).toObject();
    // A child without a status row is still reported in full, with 0 for every time and count, and
    // counts as stale.
    EXPECT_EQ(e4, (QJsonObject{{"nodeId", "E4"},
                               {"nodeType", "enterprise"},
                               {"corpId", "C"},
                               {"displayName", "E4"},
                               {"lastAttemptAt", 0},
                               {"lastSuccessAt", 0},
                               {"lastError", ""},
                               {"retryCount", 0},
                               {"stale", true},
                               {"lastRowCount", 0},
                               {"lastSyncFrom", 0},
                               {"lastSyncTo", 0},
                               {"noSync", true}}));
}

TEST_F(SupervisionSync, ARowWithoutATaskIdEndsThePass)
{
    child("E1").respond = servesRows(1);
    // This row has a subject but no `taskId`, so it arrives properly and fails only when it is to
    // be cached. Unlike a failed pull, that ends the whole pass with status 500.
    child("E2").respond = [](const Seen&) { return dataAnswer(QJsonArray{QJsonObject{{"subject", "x"}}}); };
    child("E3").respond = servesRows(1);
    QString err;
    int status = 0;
    const QJsonObject reply = sync({}, &err, &status);
    EXPECT_EQ(err, "bad_supervision_cache_row");
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(reply.isEmpty());
    // E1 was finished before the error and keeps its record. E2 gets no status row at all, and E3
    // is never contacted.
    EXPECT_EQ(count("supervision_sync_status"), 1);
    EXPECT_EQ(count("supervision_sync_status", "child_node_id='E1' AND stale=0"), 1);
    EXPECT_TRUE(stubs["E3"]->requests.isEmpty());
}

TEST_F(SupervisionSync, TheWindowFollowsTheRequestUnlessAutomatic)
{
    ChildStub& e1 = child("E1");
    const QString end = QStringLiteral("2027-01-02 03:04:05");
    const qint64 endAt = parseSupervisionTime(end);
    const struct {
        const char* name;
        QJsonObject request;
        bool automatic;
        // `QJsonObject::keys()` returns keys in sorted order, so these lists must be alphabetical
        // to match.
        QStringList keys;
        qint64 rangeBegin;
        qint64 rangeEnd;
    } cases[] = {
        {"full history", {{"fullHistory", true}}, false, {"corpId", "pageIdx", "pageRow"}, 0, 0},
        {"only end", {{"end", end}}, false, {"corpId", "end", "pageIdx", "pageRow"}, 0, endAt},
        {"begin",
         {{"begin", "2026-01-01 00:00"}},
         false,
         {"begin", "corpId", "pageIdx", "pageRow"},
         parseSupervisionTime("2026-01-01 00:00"),
         0},
        {"automatic",
         {{"begin", "2026-01-01 00:00"}, {"fullHistory", true}},
         true,
         {"begin", "corpId", "pageIdx", "pageRow"},
         kNow - 30 * 86400,
         0},
    };
    config.supervision.sync.enabled = true;
    for (const auto& c : cases) {
        e1.requests.clear();
        QString err;
        int status = 0;
        const QJsonObject reply =
            c.automatic ? service().autoSync(c.request, &err, &status) : sync(c.request, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << c.name << ": " << err.toStdString();
        // The stub's default empty page is shorter than the page size, so exactly one request per
        // case is expected.
        ASSERT_EQ(e1.requests.size(), 1) << c.name;
        EXPECT_EQ(e1.requests.at(0).body.keys(), c.keys) << c.name;
        EXPECT_EQ(reply.value("rangeBegin"), QJsonValue(c.rangeBegin)) << c.name;
        EXPECT_EQ(reply.value("rangeEnd"), QJsonValue(c.rangeEnd)) << c.name;
        EXPECT_EQ(reply.value("automatic"), QJsonValue(c.automatic)) << c.name;
        if (c.rangeEnd > 0) {
            EXPECT_EQ(e1.requests.at(0).body.value("end"), QJsonValue(wire(c.rangeEnd)));
        }
    }

    config.supervision.sync.enabled = false;
    // Removes the record left by the cases above, so that the count of 0 below proves that a
    // disabled automatic pass records nothing. Being skipped is reported in the reply, not as an
    // error.
    run("DELETE FROM supervision_sync_status");
    QString err;
    int status = 0;
    EXPECT_EQ(service().autoSync({{"automatic", true}}, &err, &status),
              (QJsonObject{{"skipped", true}, {"reason", "supervision_sync_disabled"}}));
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(count("supervision_sync_status"), 0);

    // The role is checked on a manual pass too. A node that is itself an enterprise and a node
    // without a role are both refused with 403, but under different codes.
    for (const auto& [role, code] :
         {std::pair{"enterprise", "permission_denied"}, std::pair{"none", "supervision_disabled"}}) {
        config.supervision.role = QString::fromLatin1(role);
        err.clear();
        sync({}, &err, &status);
        EXPECT_EQ(err, QString::fromLatin1(code)) << role;
        EXPECT_EQ(status, 403);
    }
}

TEST_F(SupervisionSync, ARegulatorCachesWhatItsParksCached)
{
    // Must come before `child()`, which then registers PA as a park. PA is given no corporation,
    // so the request below must carry no `corpId`.
    config.supervision.role = QStringLiteral("regulator");
    ChildStub& park = child("PA", QVariant());
    park.respond = [](const Seen&) {
        return dataAnswer(QJsonArray{QJsonObject{{"id", "T1"},
                                                 {"taskId", "T1"},
                                                 {"createdAt", 5},
                                                 {"enterpriseNodeId", "E1"},
                                                 {"enterpriseName", "Ent One"},
                                                 {"parkNodeId", "PA"},
                                                 {"corpId", "C"},
                                                 {"dstType", "email"},
                                                 {"receiverParty", "email"},
                                                 {"fileList", QJsonArray{QJsonObject{{"fileId", "F1"}}}}}});
    };
    QString err;
    int status = 0;
    const QJsonObject reply = sync({}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value("childType"), QJsonValue("park"));
    EXPECT_FALSE(park.requests.at(0).body.contains("corpId"));
    // The park's name is the one registered here, since the row carries only its id. The
    // enterprise and corporation come from the row itself, as the park reported them.
    EXPECT_EQ(rowText("SELECT source_park_node_id, source_park_name, source_enterprise_node_id, "
                      "source_enterprise_name, corp_id, dst_type FROM supervision_log_cache"),
              "PA|PA name|E1|Ent One|C|email");
    // The first six characters cover the stale flag, retry count, empty error and row count,
    // leaving out the times.
    EXPECT_EQ(statusRow("PA").left(6), "0|0||1");
    EXPECT_EQ(scalar("SELECT scope_corp_id FROM supervision_sync_status").toString(), "");
}
