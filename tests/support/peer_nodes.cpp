/*
 * Prepares a file exchange between two nodes and checks its result from the test's side: it writes
 * node settings into a JSON config, has pipeline_tool seed a send, and fetches a task file over
 * HTTP. Seeding runs the tool as a child process, takes the task's keys from its last output line
 * and then adds the recipient by SQL. The download goes through create, state, authorize and the
 * delivery itself, all on an nginx started for that one call, with waitUntil polling the state
 * step. Failures come back as text, in SeededTask or through the failure pointer.
 */
#include "support/peer_nodes.h"

#include "support/nginx_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

namespace zulvas_test {

namespace {

// Compact form, so that a body or an error text stays on one line.
std::string compactJson(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The timeout bounds the waiting, not a single call: a condition that blocks can run past the
    // deadline.
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    // Asking once more after the deadline catches a condition that came true during the last
    // sleep, and with a timeout of 0 it is still asked once.
    return condition();
}

void setPeerNodeConfig(QJsonObject& config, const PeerTrust& trust, const QString& workDir, const QString& clamdSocket,
                       qint64 chunkSize, bool admission)
{
    const auto set = [&config](const char* key, const QJsonValue& value) {
        setConfigValue(config, QString::fromLatin1(key), value);
    };
    set("nodeId", trust.nodeId);
    set("tenant.corpId", QStringLiteral("corp-x"));
    set("storage.admissionEnabled", admission);
    set("storage.dataStopLineBytes", 1);
    set("storage.systemStopLineBytes", 1);
    set("storage.recoveryHysteresisBytes", 1);
    set("storage.controlStatePath", workDir + QStringLiteral("/state/control.json"));
    set("crypto.enabled", true);
    set("crypto.bulkProvider", QStringLiteral("openssl"));
    set("crypto.masterKeyPath", workDir + QStringLiteral("/keys/m.json"));
    set("antivirus.socketPath", clamdSocket);
    set("transfer.chunkSize", chunkSize);
    set("xfer.pollIntervalMs", 200);
    set("xfer.retryDelaySec", 1);
    set("xfer.retryBackoffMultiplier", 1);
    set("xfer.maxRetryCount", 1000);
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.trustedCaPath", trust.caPath);
    set("nodeAuth.clientCertificatePath", trust.certPath);
    set("nodeAuth.clientPrivateKeyPath", trust.keyPath);
    set("nodeAuth.clientCrlPath", trust.crlPath);
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPeers", QJsonArray{trust.peerId});
    set("nodeAuth.peerCertificateSubjects", QJsonObject{{trust.peerId, QStringLiteral("CN=") + trust.peerId}});
    set("peers",
        QJsonArray{QJsonObject{{"nodeId", trust.peerId},
                               {"apiBase", QStringLiteral("https://127.0.0.1:%1/api").arg(trust.peerFrontPort)},
                               {"fileBase", QStringLiteral("https://127.0.0.1:%1/").arg(trust.peerFrontPort)},
                               {"tlsPeerName", trust.peerId},
                               {"certFingerprint", trust.peerCertSha256},
                               {"enabled", true}}});
}

SeededTask seedSendToBob(const QString& configPath, const QString& dbPath, qint64 tenant, const QString& contentPath,
                         const QString& fileName, qint64 chunkSize)
{
    // Only the error text is passed on, so success here means that execWhileBusy left err empty.
    const SenderSql onFile = [&dbPath](const QString& sql, const QVariantList& values) {
        QString err;
        execWhileBusy(dbPath, sql, values, &err);
        return err;
    };
    return seedSendToBob(configPath, onFile, tenant, contentPath, fileName, chunkSize);
}

SeededTask seedSendToBob(const QString& configPath, const SenderSql& senderSql, qint64 tenant,
                         const QString& contentPath, const QString& fileName, qint64 chunkSize)
{
    SeededTask seeded;
    // No size is sent: for a ready file the tool takes it from the bytes at contentPath.
    const QJsonObject request{{"username", "alice"},
                              {"dstNode", "node-b"},
                              {"files", QJsonArray{QJsonObject{{"name", fileName},
                                                               {"chunkSize", chunkSize},
                                                               {"hashScheme", "whole-sha256-v0"},
                                                               {"ready", true},
                                                               {"content", contentPath}}}}};
    QProcess p;
    p.start(QStringLiteral(ZULVAS_BUILD_DIR "/tests/pipeline_tool"),
            {QStringLiteral("-c"), configPath, QStringLiteral("seed-task"),
             QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    // Also false when the tool could not be started. If it is still running, the destructor of p
    // kills it on return.
    if (!p.waitForFinished(120000)) {
        seeded.error = "the pipeline tool did not finish";
        return seeded;
    }
    // The tool prints its result last, so earlier lines on stdout do no harm. Empty output parses
    // to an empty object, whose missing "ok" counts as false below.
    const QJsonObject line =
        QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
    if (!line.value("ok").toBool()) {
        seeded.error = compactJson(line) + "\n" + p.readAllStandardError().toStdString();
        return seeded;
    }
    const QJsonObject data = line.value("data").toObject();
    const qint64 taskPk = data.value("taskPk").toInteger();
    const QString taskId = data.value("taskId").toString();
    // The tool stores the task with a destination node but no destination user, so bob is filled
    // in here.
    QString err = senderSql(QStringLiteral("UPDATE task SET dst_user='bob', dst_address='bob@node-b' WHERE id=?"),
                            {taskPk});
    // Runs only when the update succeeded. 'corp-x' matches the tenant.corpId of
    // setPeerNodeConfig. The tool took the task's own tenant from alice's app_user row, so the
    // caller's tenant has to be that same one.
    if (err.isEmpty())
        err = senderSql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                       "dst_node, display_text, organization_info_source, created_at) VALUES(?, "
                                       "'corp-x', ?, ?, 'bob', 'node-b', 'Bob', 'not_retained', 1)"),
                        {taskPk, tenant, taskId});
    if (!err.isEmpty()) {
        seeded.error = err.toStdString();
        return seeded;
    }
    // Set only after both writes, so a taskPk other than 0 tells that the task and its recipient
    // row are in place.
    seeded.taskPk = taskPk;
    seeded.taskId = taskId;
    return seeded;
}

QByteArray downloadTaskFileThroughFront(quint16 serverPort, const QString& dataRoot, const QString& token,
                                        const QString& taskId, const QString& fileId, const QString& outPath,
                                        std::string* failure)
{
    NginxProcess userFront;
    FrontProxySite site;
    site.listenPort = userFront.port();
    site.serverPort = serverPort;
    site.dataRoot = dataRoot;
    QString frontErr;
    if (!userFront.start(zulvasFrontProxySite(site), &frontErr)) {
        *failure = frontErr.toStdString();
        return QByteArray();
    }
    const std::string ops = "/api/v2/file-access/task-download/operations/";
    const QJsonObject ids{{"taskId", taskId}, {"fileId", fileId}};
    // Only the create request carries the platform; the later steps name the operation by the ids
    // and the two values that create answered.
    QJsonObject created = ids;
    created.insert("platform", "BROWSER");
    httptest::ApiReply op = httptest::apiCall(userFront.port(), "POST", ops + "create", compactJson(created), token);
    if (op.status != 200) {
        *failure = "create: " + op.raw;
        return QByteArray();
    }
    QJsonObject opIds = ids;
    // Both values are handed back as the JSON values they came as, without a conversion that could
    // change their type.
    opIds.insert("operationId", op.body.value("data").toObject().value("operationId"));
    opIds.insert("generation", op.body.value("data").toObject().value("generation"));
    // Each poll overwrites op, so after a timeout the failure text holds the server's latest
    // answer.
    if (!waitUntil([&] {
            op = httptest::apiCall(userFront.port(), "POST", ops + "state", compactJson(opIds), token);
            return op.body.value("data").toObject().value("state").toString() == QLatin1String("ready");
        })) {
        *failure = "state: " + op.raw;
        return QByteArray();
    }
    op = httptest::apiCall(userFront.port(), "POST", ops + "authorize", compactJson(opIds), token);
    // The URL is appended directly to host and port for curl, so it has to be a path that begins
    // with a slash.
    const QString deliveryUrl = op.body.value("data").toObject().value("deliveryUrl").toString();
    if (op.status != 200 || deliveryUrl.isEmpty()) {
        *failure = "authorize: " + op.raw;
        return QByteArray();
    }
    QProcess curl;
    // The body goes to outPath and -w writes the status code to stdout, which leaves exactly "200"
    // there on success. userFront must stay in scope until curl ends, because the delivery passes
    // through its port.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("-o"), outPath, QStringLiteral("-w"),
                QStringLiteral("%{http_code}"), QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token,
                QStringLiteral("http://127.0.0.1:%1%2").arg(userFront.port()).arg(deliveryUrl)});
    if (!curl.waitForFinished(120000) || curl.readAllStandardOutput() != QByteArray("200")) {
        *failure = "the delivery did not answer 200: " + curl.readAllStandardError().toStdString();
        return QByteArray();
    }
    // A delivered file of zero bytes also gives an empty array, so a caller that must tell it from
    // a refusal looks at *failure, which is not touched on this path.
    return readWholeFile(outPath);
}

}  // namespace zulvas_test
