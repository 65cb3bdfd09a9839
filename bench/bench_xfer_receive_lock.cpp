// How long a received transfer request holds the database write lock: the BEGIN-to-COMMIT time the receiver logs
// for requests of 1 and of 200 files (each file with a crypto envelope), 15 rounds each, alternating, on one
// database. The storage reservation is answered by a stand-in so that only the receiver's own work is timed; the
// account quota is real. Printed: the median lock time of each and ratio = 200 files / 1 file (target < 10), then
// for one more 200-file request the statements SQLite ran, by text, with their count and time (what the receive
// transaction does per file).
#include "bench_task_db.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"
#include "storage/vyrn_storage_control.h"
#include "xfer/vyrn_xfer_service.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
constexpr int kRounds = 15;

QMutex g_mutex;
qint64 g_lastLockUs = -1;

void captureLockTime(QtMsgType, const QMessageLogContext&, const QString& message)
{
    static const QRegularExpression pattern(QStringLiteral("lock_held_us=(\\d+)"));
    const QRegularExpressionMatch m = pattern.match(message);
    if (m.hasMatch()) {
        QMutexLocker lock(&g_mutex);
        g_lastLockUs = m.captured(1).toLongLong();
    }
}

QJsonObject request(const QString& taskId, int files)
{
    QJsonArray list;
    for (int i = 0; i < files; ++i) {
        list.append(QJsonObject{
            {"fileId", QStringLiteral("F%1").arg(i)},
            {"name", QStringLiteral("f%1.bin").arg(i)},
            {"size", 4096},
            {"sha256", kSha},
            {"chunkSize", 4096},
            {"chunkCnt", 1},
            {"cryptoEnvelopeVersion", 1},
            {"cryptoEnvelope",
             QJsonObject{{"version", 1},
                         {"provider", "yvok"},
                         {"mode", "localSoftwareKey"},
                         {"algorithm", "SM4-CBC-PKCS7+SM3-HMAC"},
                         {"frameSize", 4096},
                         {"plainSha256", kSha},
                         {"cipherSha256", kSha},
                         {"wrapIv", QString::fromLatin1(QByteArray(16, 'i').toBase64())},
                         {"wrappedKey", QString::fromLatin1(QByteArray(64, 'k').toBase64())},
                         {"wrappedKeyMac", QString::fromLatin1(QByteArray(32, 'm').toBase64())},
                         {"localWrapNodeId", "node-a"},
                         {"cipherRelPath",
                          QStringLiteral("/task/node-a/tenant-1/%1/F%2/cipher/final.yvok").arg(taskId).arg(i)}}}});
    }
    return QJsonObject{
        {"capabilities", QJsonArray{"storage_admission_v1", "account_quota_v1"}},
        {"srcNode", "node-a"},
        {"corpId", "C1"},
        {"taskId", taskId},
        {"srcUser", "alice"},
        {"dstUser", "bob"},
        {"recipients", QJsonArray{QJsonObject{{"username", "bob"},
                                              {"dstNode", "node-bench"},
                                              {"displayText", "Bob"},
                                              {"organizationInfo", QJsonObject{{"source", "not_retained"}}}}}},
        {"fileList", list}};
}

struct StatementCost {
    qint64 count = 0;
    qint64 ns = 0;
};

int profileStatement(unsigned type, void* context, void* statement, void* elapsed)
{
    if (type != SQLITE_TRACE_PROFILE)
        return 0;
    auto* costs = static_cast<std::map<std::string, StatementCost>*>(context);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    StatementCost& cost = (*costs)[std::string(text ? text : "?").substr(0, 110)];
    ++cost.count;
    cost.ns += *static_cast<sqlite3_int64*>(elapsed);
    return 0;
}

double median(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : double(v[v.size() / 2]);
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    VyrnConfig config;
    config.storage.admissionEnabled = true;
    std::unique_ptr<VyrnDb> db;
    QString err;
    if (!dir.isValid() || !benchOpenTaskDatabase(&config, dir.path(), QStringLiteral("receive.db"), &db, &err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qUtf8Printable(err));
        return 1;
    }
    {
        QSqlQuery q(db->database());
        if (!benchExec(q,
                       QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                      "VALUES('C1','C1',0,1,1)"),
                       &err) ||
            !benchExec(q,
                       QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                      "VALUES('C1',1,'bob',1,1)"),
                       &err) ||
            !benchExec(q,
                       QStringLiteral("INSERT OR IGNORE INTO tenant_storage_policy(corp_id, tenant_id, created_at, "
                                      "updated_at) VALUES('C1',1,1,1)"),
                       &err)) {
            std::fprintf(stderr, "set-up failed: %s\n", qUtf8Printable(err));
            return 1;
        }
    }
    int reservations = 0;
    VyrnStorageControlService::setReserveHookForTesting([&reservations](qint64, const QString&, const QString&,
                                                                        const QString&, const QString&, const QString&,
                                                                        const StorageRequirements&, qint64) {
        StorageReservationResult r;
        r.reservationId = QStringLiteral("SR-%1").arg(++reservations);
        return r;
    });
    qInstallMessageHandler(captureLockTime);

    std::vector<qint64> one, many;
    for (int round = 0; round < kRounds; ++round) {
        for (const int files : {1, 200}) {
            {
                QMutexLocker lock(&g_mutex);
                g_lastLockUs = -1;
            }
            int status = 0;
            VyrnXferService service(config, db->database());
            service.xferReq(QStringLiteral("node-a"), request(QStringLiteral("T-%1-%2").arg(files).arg(round), files),
                            &err, &status);
            QMutexLocker lock(&g_mutex);
            if (status != 200 || g_lastLockUs < 0) {
                std::fprintf(stderr, "request of %d files failed: %d %s\n", files, status, qUtf8Printable(err));
                return 1;
            }
            (files == 1 ? one : many).push_back(g_lastLockUs);
        }
    }
    const double m1 = median(one), m200 = median(many);
    std::printf("receive lock hold, median of %d: 1 file %.0f us, 200 files %.0f us\n", kRounds, m1, m200);
    std::printf("ratio = 200 files / 1 file = %.2f (target < 10)\n", m1 > 0 ? m200 / m1 : 0.0);

    std::map<std::string, StatementCost> costs;
    sqlite3* handle = vyrnSqliteHandle(db->database());
    sqlite3_trace_v2(handle, SQLITE_TRACE_PROFILE, profileStatement, &costs);
    int status = 0;
    VyrnXferService(config, db->database())
        .xferReq(QStringLiteral("node-a"), request(QStringLiteral("T-profile"), 200), &err, &status);
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    qInstallMessageHandler(nullptr);
    std::vector<std::pair<std::string, StatementCost>> sorted(costs.begin(), costs.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second.ns > y.second.ns; });
    qint64 total = 0, totalNs = 0;
    for (const auto& entry : sorted) {
        total += entry.second.count;
        totalNs += entry.second.ns;
    }
    std::printf("one more 200-file request (%d): %lld statements, %.1f ms in SQLite\n", status, total, totalNs / 1e6);
    for (const auto& entry : sorted)
        std::printf("%6lld %8.2f ms  %s\n", entry.second.count, entry.second.ns / 1e6, entry.first.c_str());
    return 0;
}
