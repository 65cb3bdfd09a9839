// How the content-ledger upgrade (schema steps 71->72, 72->73 and 73->74) grows with the data: a version-71
// database made from the version-40 test fixture plus N send tasks (a finished file each, every other one
// encrypted, every fifth a copy of another's content, plus one recipient), N library files, N approval
// attachments and N archive records, upgraded at N and at 4N.
//
// Prints `ratio t(4N) / (4 x t(N))`: 1.0 means the steps grow linearly with the rows; a statement that looks up
// every row of another table once per row would make it approach 4. Argument: N (default 5000).
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Beside the schema file of the checkout: <root>/sql/zulvas.sql and <root>/tests/fixtures/schema_v40.sql.
QString fixturePath()
{
    // The schema file sits in the sql directory, so `..` climbs to the checkout root before going
    // down into the fixtures.
    return QFileInfo(benchSchemaFile()).absoluteDir().absoluteFilePath(
        QStringLiteral("../tests/fixtures/schema_v40.sql"));
}

// Writes `err` only on failure and needs it non-null. The statement is cut to 160 characters
// because the row inserts below are long; the start is enough to tell which table was being
// filled.
bool exec(QSqlDatabase& db, const QString& sql, QString* err)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *err = q.lastError().text() + QStringLiteral(" in ") + sql.left(160);
    return false;
}

// The fixture at version 40, then the steps up to 71, then the rows; answers the file.
bool makeVersion71(const VyrnConfig& config, int n, QString* err)
{
    // Works in two stages: plain SQLite replays the fixture script, then VyrnDb opens the result
    // and runs the real migration steps on it. `config.dbPath` should name a new file, since the
    // script is replayed without a check for tables that already exist.
    QFile f(fixturePath());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *err = QStringLiteral("cannot read ") + fixturePath();
        return false;
    }
    // SQLite creates a missing database file but not its directory.
    QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    {
        // The connection lives in its own block because Qt wants every QSqlDatabase copy gone
        // before removeDatabase is called for that name.
        QSqlDatabase plain = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-fixture"));
        plain.setDatabaseName(config.dbPath);
        if (!plain.open()) {
            *err = plain.lastError().text();
            return false;
        }
        // A statement ends at a semicolon followed by a newline, so the fixture must not have one
        // inside a statement, as a multi-line trigger body would.
        for (const QString& piece : QString::fromUtf8(f.readAll()).split(QStringLiteral(";\n"))) {
            QString sql;
            // Whole-line comments are dropped first, so a piece holding nothing else, or the blank
            // tail after the last semicolon, becomes empty and is skipped instead of being run as
            // a statement.
            for (const QString& line : piece.split(u'\n'))
                if (!line.trimmed().startsWith(QStringLiteral("--")))
                    sql += line + u'\n';
            if (!sql.trimmed().isEmpty() && !exec(plain, sql, err))
                return false;
        }
        plain.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-fixture"));

    VyrnDb handle(config);
    if (!handle.open(err))
        return false;
    // Step v lifts the schema from version v to v + 1, so the last one run here, 70, leaves the
    // file at 71. migrationStep gives a pointer to a member function, hence the call through
    // `handle.*`.
    for (int v = 40; v < 71; ++v)
        if (!(handle.*VyrnDb::migrationStep(v))(err))
            return false;
    QSqlDatabase db = handle.database();
    db.transaction();
    // Each statement counts i from 1 to %1. Tasks and files both take the id 100 + i, so later
    // inserts can name their parent rows without a lookup. Rounding i down to a multiple of five
    // makes content repeat: files 5 to 9 all get the hash 'h5'. Encryption rows exist for even i
    // only, so N = 5000 gives 2500 of them.
    const QStringList rows = {
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO task(id, task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                       "creator_user_id, dst_user, stage, status, approval_status, finished_at, created_at, updated_at) "
                       "SELECT 100 + i, 'bt-' || i, 'node-a', 'node-a', 'node-a', 'corp-a', 1, 1, 'bob', 'F', 'F', "
                       "'approved', 5000, 4000, 5000 FROM k"),
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_server, chunk_size, chunk_cnt, "
                       "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at, finished_at) "
                       "SELECT 100 + i, 100 + i, 'bf-' || (i - i % 5), 'n', 1000, 'h' || (i - i % 5), 1048576, 1, 1, "
                       "X'01', 'F', 'F', 4000, 5000, 5000 FROM k"),
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO task_file_crypto(file_pk, cipher_rel_path, cipher_sha256, created_at, updated_at) "
                       "SELECT 100 + i, '/enc/' || i, 'c' || i, 5000, 5000 FROM k WHERE i % 2 = 0"),
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, created_at) "
                       "SELECT 100 + i, 'corp-a', 1, 'bt-' || i, 'bob', 'node-a', 4000 FROM k"),
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, "
                       "storage_key, status, created_at, updated_at) "
                       "SELECT 'corp-a', 1, 'bl-' || i, 1, 'alice', 'n', 10, 'library/bl-' || i, 'ready', 1, 1 FROM k"),
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, target_type, "
                       "target_id, material_kind, size, content_b64, created_by, created_at, updated_at) "
                       "SELECT 'corp-a', 1, 'bm-' || i, 't', 't', 'x', 'attachment', 3, 'QQ==', 1, 1, 1 FROM k"),
        QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %1) "
                       "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                       "file_id, file_name, file_size, src_node, archive_root, archive_rel_path, status, created_at, "
                       "updated_at, archived_at) SELECT 'ba-' || i, 'corp-a', 1, 100 + i, 100 + i, 'bt-' || i, "
                       "'bf-' || i, 'n', 1000, 'node-a', '/archive', 'a/' || i, 'success', 1, 1, 1 FROM k"),
    };
    // All the inserts share the transaction begun above, and the first failure ends the setup with
    // `err` naming the statement.
    for (const QString& sql : rows)
        if (!exec(db, sql.arg(n), err))
            return false;
    // The comma expression stores the commit error and then yields false.
    return db.commit() || (*err = db.lastError().text(), false);
}

// Seconds for the three steps on a copy of the prepared file.
double upgrade(VyrnConfig config, const QString& source, const QString& target, QString* err)
{
    // QFile::copy refuses to overwrite, and every round uses the same target name, so the previous
    // round's file has to go first.
    QFile::remove(target);
    if (!QFile::copy(source, target)) {
        *err = QStringLiteral("copy failed");
        return -1;
    }
    // `config` was passed by value, so the caller's path stays as it was.
    config.dbPath = target;
    VyrnDb handle(config);
    if (!handle.open(err))
        return -1;
    // The clock starts only after the copy and the open, so the figure covers the migration steps
    // alone.
    QElapsedTimer t;
    t.start();
    for (int v = 71; v < 74; ++v)
        if (!(handle.*VyrnDb::migrationStep(v))(err))
            return -1;
    // Nanoseconds to seconds. A real time cannot be negative, which leaves -1 free to mean
    // failure.
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0. The inserts then still add one row each, because the
    // recursion yields 1 before it tests the limit.
    const int n = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 5000;
    QTemporaryDir dir;
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnConfig config;
    // The node id and the archive root below match the 'node-a' and '/archive' values written into
    // the rows.
    config.nodeId = QStringLiteral("node-a");
    config.tenant.mode = QStringLiteral("single");
    config.dataRoot = dir.filePath(QStringLiteral("data"));
    config.archive.rootDir = QStringLiteral("/archive");
    QString err;
    double best[2] = {0, 0};
    const int sizes[2] = {n, 4 * n};
    for (int s = 0; s < 2; ++s) {
        VyrnConfig c = config;
        // One prepared file per size; the rounds upgrade copies of it, so each starts from version
        // 71 again.
        c.dbPath = dir.filePath(QStringLiteral("v71-%1.db").arg(sizes[s]));
        if (!makeVersion71(c, sizes[s], &err)) {
            std::fprintf(stderr, "setup failed: %s\n", qPrintable(err));
            return 1;
        }
        // The upgrade copies the database file alone. A connection still open on it could, in WAL
        // mode, keep committed rows in a side file that the copy would miss.
        VyrnDb::releaseThreadConnections();
        for (int round = 0; round < 3; ++round) {
            const double secs = upgrade(config, c.dbPath, dir.filePath(QStringLiteral("run.db")), &err);
            // The next round deletes run.db and creates it again under the same name, so a
            // connection kept from this round would refer to the old file.
            VyrnDb::releaseThreadConnections();
            if (secs < 0) {
                std::fprintf(stderr, "upgrade failed: %s\n", qPrintable(err));
                return 1;
            }
            // `best` starts at 0, which no measured time could beat, so round 0 is taken as it is.
            // The minimum is kept because other load on the machine can only add time.
            if (round == 0 || secs < best[s])
                best[s] = secs;
        }
        std::printf("N=%d: %.3f s (best of 3)\n", sizes[s], best[s]);
    }
    // With t(N) = 0.5 s, linear growth gives t(4N) = 2 s and 2 / (4 x 0.5) = 1; quadratic growth
    // gives 8 s and a ratio of 4.
    std::printf("ratio t(4N) / (4 x t(N)): %.2f\n", best[1] / (4 * best[0]));
    return 0;
}
