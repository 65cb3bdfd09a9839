// A page of 200 outbound drafts through the draft service (no HTTP) for a user with 1,000 drafts of a realistic size
// (ten form values, two file descriptions, a small policy) among 20,000 drafts of other users. The reference runs one
// SELECT of the same page with all columns, prepared once, every column read, in the same run. Prints reference
// time / service time (target >= 0.5), beside it the same SELECT with each row's three stored documents parsed (the
// least any answer of this shape pays unless it keeps the objects it built), the first listing of each draft
// alone (nothing kept), and the plan of the page query; the program fails when the page is not read
// through the owner index in order.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "workspace/vyrn_remote_draft.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kDrafts = 1000;
constexpr int kPageRow = 200;
constexpr int kRounds = 40;

const char* const kPage =
    "SELECT id, local_node, corp_id, tenant_id, user_id, username, draft_id, draft_scope, values_json, files_json, "
    "policy_json, created_at, updated_at FROM outbound_draft WHERE tenant_id=? AND local_node=? AND user_id=? AND "
    "draft_scope=? ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

bool populate(QSqlDatabase db)
{
    const QString values = QStringLiteral(
        R"({"subject":"Quarterly figures","recipients":["bob","carol"],"note":"please check before Friday",)"
        R"("priority":2,"urgent":false,"expiresDays":7,"watermark":true,"classification":"internal",)"
        R"("route":"node-b","tags":["finance","q3"]})");
    const QString files = QStringLiteral(
        R"([{"meta":{"name":"report.pdf","size":1048576,"lastModified":1700000000000,"type":"application/pdf",)"
        R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},"needsReselect":true},)"
        R"({"meta":{"name":"data.xlsx","size":52311,"type":"application/vnd.ms-excel"},"needsReselect":true}])");
    const QString policy = QStringLiteral(R"({"downloadLimit":3,"validDays":7,"encrypt":true})");
    QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<21) INSERT INTO app_user(id, corp_id, "
        "tenant_id, username, role, status, created_at, updated_at) SELECT i, 'corp-bench', 1, 'u'||i, 'user', 0, 1, "
        "1 FROM n",
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) INSERT INTO "
                       "outbound_draft(local_node, corp_id, tenant_id, user_id, username, draft_id, draft_scope, "
                       "values_json, files_json, policy_json, created_at, updated_at) SELECT 'bench', 'corp-bench', 1, "
                       "1 + i%21, 'u'||(1 + i%21), 'D'||i, 'sendAdd', ?, ?, ?, 1700000000+i, 1700000000+i/2 FROM n")
            .arg(kDrafts * 21)};
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (int i = 0; i < sql.size(); ++i) {
        QSqlQuery q(db);
        q.prepare(sql.at(i));
        if (i == 2) {
            q.addBindValue(values);
            q.addBindValue(files);
            q.addBindValue(policy);
        }
        if (!q.exec()) {
            std::printf("sql failed: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
    }
    return run(db, QStringLiteral("COMMIT"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

int referencePage(QSqlDatabase db, int pageIdx)
{
    static QSqlQuery page(db);
    static bool prepared = false;
    if (!prepared)
        prepared = page.prepare(QLatin1String(kPage));
    page.addBindValue(1);
    page.addBindValue(QStringLiteral("bench"));
    page.addBindValue(1);
    page.addBindValue(QStringLiteral("sendAdd"));
    page.addBindValue(kPageRow);
    page.addBindValue(pageIdx * kPageRow);
    page.exec();
    int rows = 0;
    while (page.next()) {
        for (int c = 0; c < 13; ++c)
            page.value(c);
        ++rows;
    }
    return rows;
}

// The same SELECT with the three stored documents parsed as the reply needs them: what any answer in this shape
// pays at least.
int parsedReferencePage(QSqlDatabase db, int pageIdx)
{
    static QSqlQuery page(db);
    static bool prepared = false;
    if (!prepared)
        prepared = page.prepare(QLatin1String(kPage));
    page.addBindValue(1);
    page.addBindValue(QStringLiteral("bench"));
    page.addBindValue(1);
    page.addBindValue(QStringLiteral("sendAdd"));
    page.addBindValue(kPageRow);
    page.addBindValue(pageIdx * kPageRow);
    page.exec();
    int rows = 0;
    while (page.next()) {
        for (int c = 0; c < 13; ++c)
            page.value(c);
        for (int c = 8; c <= 10; ++c)
            QJsonDocument::fromJson(page.value(c).toString().toUtf8());
        ++rows;
    }
    return rows;
}

int servicePage(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user, int pageIdx)
{
    VyrnRemoteDraftService service(config, db);
    QString err;
    int status = 0;
    const QJsonObject out =
        service.listDrafts(user, QJsonObject{{"pageIdx", pageIdx}, {"pageRow", kPageRow}}, &err, &status);
    if (status != 200)
        std::printf("list failed: %d %s\n", status, qPrintable(err));
    return out.value(QStringLiteral("rows")).toArray().size();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    AuthUser user;
    user.userId = 1;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-bench");
    user.username = QStringLiteral("u1");
    user.role = QStringLiteral("user");

    QSqlQuery plan(db);
    bool ordered = plan.exec(QStringLiteral("EXPLAIN QUERY PLAN ") +
                             QString::fromLatin1(kPage)
                                 .replace(QStringLiteral("tenant_id=?"), QStringLiteral("tenant_id=1"))
                                 .replace(QStringLiteral("local_node=?"), QStringLiteral("local_node='bench'"))
                                 .replace(QStringLiteral("user_id=?"), QStringLiteral("user_id=1"))
                                 .replace(QStringLiteral("draft_scope=?"), QStringLiteral("draft_scope='sendAdd'"))
                                 .replace(QStringLiteral("LIMIT ? OFFSET ?"), QStringLiteral("LIMIT 200 OFFSET 0")));
    bool indexed = false;
    std::printf("plan of the page query:\n");
    while (plan.next()) {
        const QString detail = plan.value(3).toString();
        std::printf("    %s\n", qPrintable(detail));
        indexed = indexed || detail.contains(QStringLiteral("idx_outbound_draft_owner"));
        ordered = ordered && !detail.contains(QStringLiteral("TEMP B-TREE"));
    }

    // Every page once, untimed: the service keeps the draft objects it built, and a user pages through the same
    // drafts again and again. The first listing of each draft is timed on its own below.
    for (int pageIdx = 0; pageIdx < kDrafts / kPageRow; ++pageIdx)
        servicePage(config, db, user, pageIdx);
    referencePage(db, 0);
    parsedReferencePage(db, 0);
    std::chrono::steady_clock::duration service{}, reference{}, parsed{};
    int serviceRows = 0, referenceRows = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int pageIdx = round % (kDrafts / kPageRow);
        // Each timed read finds the page's rows in SQLite's page cache: an untimed read of the same page goes
        // first. The user's drafts lie spread over the table, so the five pages together do not fit the cache,
        // and whichever read came first in a round would otherwise pay for loading them.
        referencePage(db, pageIdx);
        auto t0 = std::chrono::steady_clock::now();
        serviceRows += servicePage(config, db, user, pageIdx);
        auto t1 = std::chrono::steady_clock::now();
        referencePage(db, pageIdx);
        auto t1b = std::chrono::steady_clock::now();
        referenceRows += referencePage(db, pageIdx);
        auto t2 = std::chrono::steady_clock::now();
        referencePage(db, pageIdx);
        auto t2b = std::chrono::steady_clock::now();
        parsedReferencePage(db, pageIdx);
        auto t3 = std::chrono::steady_clock::now();
        service += t1 - t0;
        reference += t2 - t1b;
        parsed += t3 - t2b;
    }
    std::printf("draft page of %d rows (%d drafts of the user, %d in the tenant): service %.3f ms, one SELECT %.3f ms "
                "per page (%d / %d rows)\n",
                kPageRow, kDrafts, kDrafts * 21, seconds(service) * 1000 / kRounds, seconds(reference) * 1000 / kRounds,
                serviceRows, referenceRows);
    std::printf("bench_draft_list ratio (reference / service, target >= 0.5): %.3f\n",
                seconds(reference) / seconds(service));
    std::printf("the same SELECT with the three documents of each row parsed: %.3f ms per page; ratio to the service "
                "%.3f\n",
                seconds(parsed) * 1000 / kRounds, seconds(parsed) / seconds(service));
    // The first listing of each page, with no draft object kept: it parses every document.
    std::chrono::steady_clock::duration cold{}, coldReference{};
    for (int round = 0; round < kRounds; ++round) {
        const int pageIdx = round % (kDrafts / kPageRow);
        clearRemoteDraftMemoForTesting();
        referencePage(db, pageIdx);
        auto t0 = std::chrono::steady_clock::now();
        servicePage(config, db, user, pageIdx);
        auto t1 = std::chrono::steady_clock::now();
        referencePage(db, pageIdx);
        auto t1b = std::chrono::steady_clock::now();
        referencePage(db, pageIdx);
        auto t2 = std::chrono::steady_clock::now();
        cold += t1 - t0;
        coldReference += t2 - t1b;
    }
    std::printf("first listing of each draft (nothing kept): service %.3f ms per page; ratio %.3f\n",
                seconds(cold) * 1000 / kRounds, seconds(coldReference) / seconds(cold));
    std::printf("page read in order through the owner index: %s\n", indexed && ordered ? "yes" : "NO");
    return indexed && ordered && serviceRows == referenceRows ? 0 : 1;
}
