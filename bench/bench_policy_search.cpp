// The share search (VyrnFilePolicyService::policySrh) reading the first page of 20 code-protected whole-task shares,
// each over a task of 10 files with a usage row per file, among 2,000 shares of the tenant. Each row of the page
// reads its task's files and each file's usage, and opens the sealed code display for the creator. The reference,
// in the same process, reads the same page on its own prepared statements with one task-file query per row and one
// usage query for all of the page's files, and opens the same displays.
// Prints reference time / service time (target >= 0.3); fails when the search answers anything but the full page.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

constexpr int kShares = 2000;
// Used both to seed the files and to check the result: a full page must bring 20 * 10 = 200 files.
constexpr int kFilesPerTask = 10;
// The page statement in Reference::open has its LIMIT 20 written out, so a change here has to be
// made there too.
constexpr int kPage = 20;
constexpr int kSearches = 200;
// An odd number, so the middle element of the sorted ratios is the true median.
constexpr int kRounds = 7;

// Prepares, binds in list order and executes one statement. A failed prepare also ends up here as
// a failed exec, and is printed with its SQL.
bool run(QSqlDatabase db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (q.exec())
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 with its admin (user 1); task Ti with files F000001..F000010 and share FOPi over the whole task, code
// "Ab12", limit 5, with a usage row for every file.
bool populate(QSqlDatabase db, const VyrnFilePolicyService& service)
{
    // Prefix that gives a statement a table n with the numbers 1 to %1. arg() returns a new
    // string, so the template serves several statements, and it is applied to the prefix alone, so
    // the '%06d' in the text appended later stays untouched.
    const QString n = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ");
    // The order matters, because later statements select from rows of earlier ones: files are
    // crossed with task, usage rows with file_outbound_policy. This makes 2,000 tasks, 20,000
    // files, 2,000 shares and 20,000 usage rows. Each share gets its number i as updated_at, so
    // FOP2000 is the newest, and n % 4 keeps the used counts between 0 and 3, below the limit of
    // 5.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        n.arg(kShares) + QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, creator_user_id, "
                                        "status, approval_status, created_at, updated_at) SELECT 'T'||i, "
                                        "'corp-bench', 1, 'bench', 1, 'F', 'approved', 1, 1 FROM n"),
        n.arg(kFilesPerTask) + QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, "
                                              "chunk_size, chunk_cnt, chunk_bitmap, stage, status, created_at, "
                                              "updated_at) SELECT t.id, printf('F%06d', n.i), "
                                              "'file-'||n.i||'.txt', 5, 'abc', 1048576, 1, x'01', 'F', 'F', 1, 1 "
                                              "FROM task t, n"),
        n.arg(kShares) + QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, "
                                        "permission_mode, extract_code_hash, extract_count_limit, valid_until, "
                                        "recipient_scope, created_by, created_at, updated_at, approval_status) "
                                        "SELECT 'corp-bench', 1, 'FOP'||i, 'T'||i, 'download', randomblob(32), 5, "
                                        "4102444800, '{}', 1, 1, i, 'approved' FROM n"),
        n.arg(kFilesPerTask) + QStringLiteral("INSERT INTO file_extract_download_usage(corp_id, tenant_id, "
                                              "policy_id, file_id, used_count, created_at, updated_at) "
                                              "SELECT 'corp-bench', 1, p.policy_id, printf('F%06d', n.i), n.i % 4, "
                                              "1, 1 FROM file_outbound_policy p, n")};
    // One transaction around all of the seeding spares a commit for each statement, above all in
    // the loop of single updates below.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // The sealed displays of the shares a page can show.
    for (int i = kShares - kPage + 1; i <= kShares; ++i) {
        const QString id = QStringLiteral("FOP%1").arg(i);
        // Sealed with the same tenant and share id that Reference::page passes when it opens the
        // display. The update leaves updated_at alone, so the order of the page does not change.
        if (!run(db, QStringLiteral("UPDATE file_outbound_policy SET extract_code_display=? WHERE policy_id=?"),
                 {sealExtractCodeDisplay(service, 1, id, QStringLiteral("Ab12")), id}))
            return false;
    }
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

// Works on a raw SQLite connection of its own, beside the service's, with four statements that
// open() prepares once and page() reuses. open() must have succeeded before page() is called.
class Reference
{
  public:
    bool open(const QString& path)
    {
        // Without SQLITE_OPEN_CREATE a wrong path is an error, not a new empty database.
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        std::string usage = "SELECT policy_id, file_id, used_count FROM file_extract_download_usage "
                            "WHERE tenant_id=1 AND policy_id IN (";
        // Builds one placeholder per share of the page, "?,?,...", with no comma before the first.
        for (int i = 0; i < kPage; ++i)
            usage += i ? ",?" : "?";
        usage += ")";
        // The chain stops at the first statement that fails and leaves the later pointers null.
        // page() reads the columns of the second statement by position: 1 is policy_id, 2 is
        // task_id and 6 is extract_code_display, so new columns belong at the end.
        return prepare("SELECT COUNT(*) FROM file_outbound_policy WHERE tenant_id=1", &count_) &&
               prepare("SELECT id, policy_id, task_id, file_id, permission_mode, extract_code_hash, "
                       "extract_code_display, extract_count_limit, extract_count_used, valid_from, valid_until, "
                       "recipient_scope, encryption_required, created_by, created_at, updated_at, revoked_at, "
                       "approval_status, approval_request_id, approved_at, rejected_at, pending_change_json, "
                       "pending_approval_request_id FROM file_outbound_policy WHERE tenant_id=1 "
                       "ORDER BY updated_at DESC, id DESC LIMIT 20 OFFSET 0",
                       &page_) &&
               prepare("SELECT tf.file_id, tf.name, tf.size, tf.sha256_server, tf.status FROM task t "
                       "JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=1 AND t.task_id=? ORDER BY tf.id",
                       &files_) &&
               prepare(usage.c_str(), &usage_);
    }
    ~Reference()
    {
        // Statements are finalized before the close, since sqlite3_close refuses a connection that
        // still has some. Both calls accept null, so an object whose open() failed halfway can be
        // destroyed as well.
        for (sqlite3_stmt* s : {count_, page_, files_, usage_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    // Rows and files read; the displays opened into *codes.
    int page(const VyrnFilePolicyService& service, int* codes)
    {
        int files = 0;
        *codes = 0;
        // The total is not read; the statement is stepped so that its work is part of the
        // reference time.
        sqlite3_step(count_);
        sqlite3_reset(count_);
        std::vector<std::string> ids;
        while (sqlite3_step(page_) == SQLITE_ROW) {
            // Copied at once, because SQLite's text pointer is valid only until page_ is stepped
            // or reset; the ids are needed after the loop.
            const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(page_, 1));
            ids.push_back(id);
            const QString display = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(page_, 6)));
            if (!openExtractCodeDisplay(service, 1, QString::fromStdString(id), display).isEmpty())
                ++*codes;
            // SQLITE_TRANSIENT makes SQLite take its own copy of the task id, so the binding does
            // not depend on the current row of page_.
            sqlite3_bind_text(files_, 1, reinterpret_cast<const char*>(sqlite3_column_text(page_, 2)), -1,
                              SQLITE_TRANSIENT);
            while (sqlite3_step(files_) == SQLITE_ROW)
                ++files;
            // A statement must be reset before it can be bound again, so without this the next
            // row's task id would be refused.
            sqlite3_reset(files_);
        }
        sqlite3_reset(page_);
        // Bind positions start at 1, so the first id goes to placeholder 1.
        for (size_t i = 0; i < ids.size(); ++i)
            sqlite3_bind_text(usage_, int(i) + 1, ids[i].c_str(), -1, SQLITE_TRANSIENT);
        int usages = 0;
        while (sqlite3_step(usage_) == SQLITE_ROW)
            ++usages;
        sqlite3_reset(usage_);
        // Each seeded file has exactly one usage row, so a full page gives 200 of both. Any
        // difference becomes -1, which can never match the count main expects.
        return usages == files ? files : -1;
    }

  private:
    bool prepare(const char* sql, sqlite3_stmt** out)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK)
            return true;
        std::printf("prepare failed: %s\n", sqlite3_errmsg(db_));
        return false;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* page_ = nullptr;
    sqlite3_stmt* files_ = nullptr;
    sqlite3_stmt* usage_ = nullptr;
};

// Converts to fractional seconds, so 1500 ms become 1.5.
double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the database handle and the reference, so it is destroyed after them and the
    // files are removed once both connections are gone.
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    // Set before the service is built from the config; that one service seals the codes and later
    // opens them for both sides.
    config.auth.sessionPepper = QByteArrayLiteral("bench-pepper");
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    VyrnFilePolicyService service(config, db);
    if (!populate(db, service))
        return 1;
    // Opened only after populate has committed, since a second connection cannot see uncommitted
    // rows.
    Reference reference;
    if (!reference.open(config.dbPath))
        return 1;

    // Matches the seeded rows: user 1 is the creator of each share, in tenant 1 of corp-bench.
    AuthUser admin;
    admin.userId = 1;
    admin.tenantId = 1;
    admin.corpId = QStringLiteral("corp-bench");
    admin.username = QStringLiteral("admin");
    admin.role = QStringLiteral("admin");
    const QJsonObject body{{"pageRow", kPage}};
    std::vector<double> ratios;
    // Each round times 200 reference pages and then 200 searches, back to back, so that a slow
    // spell of the machine tends to weigh on both halves of a ratio.
    for (int round = 0; round < kRounds; ++round) {
        const auto r0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSearches; ++i) {
            int codes = 0;
            // 200 files and 20 opened codes are required, so the reference cannot look fast by
            // skipping work.
            if (reference.page(service, &codes) != kPage * kFilesPerTask || codes != kPage) {
                std::printf("reference page incomplete\n");
                return 1;
            }
        }
        const auto r1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSearches; ++i) {
            QString err;
            int status = 0;
            const QJsonObject page = service.policySrh(admin, body, &err, &status);
            const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
            // The size test comes first, so last() is only called on a full page. The last row
            // stands for the page: it must have its 10 files and an extractCode. These checks run
            // inside the timed span and count as service time.
            if (!err.isEmpty() || rows.size() != kPage ||
                rows.last().toObject().value(QStringLiteral("files")).toArray().size() != kFilesPerTask ||
                !rows.last().toObject().contains(QStringLiteral("extractCode"))) {
                std::printf("search failed: %d %s\n", status, qPrintable(err));
                return 1;
            }
        }
        const auto s1 = std::chrono::steady_clock::now();
        // Above 1 means the service is faster than the reference; 0.2 s against 0.5 s gives 0.4.
        ratios.push_back(seconds(r1 - r0) / seconds(s1 - r1));
        // Microseconds per page: 0.1 s for 200 pages is 500 us.
        std::printf("round %d: reference %.1f us, service %.1f us per page\n", round,
                    seconds(r1 - r0) * 1e6 / kSearches, seconds(s1 - r1) * 1e6 / kSearches);
    }
    // Sorted so that index 7 / 2 = 3 is the median, which one disturbed round hardly moves. The
    // target is only printed; the exit code does not depend on it.
    std::sort(ratios.begin(), ratios.end());
    std::printf("policy search: reference/service = %.3f (median of %d; target >= 0.3)\n", ratios[ratios.size() / 2],
                kRounds);
    return 0;
}
