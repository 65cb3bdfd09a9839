// The schema half of the database handle: the schema file, fresh initialisation, the version record and the
// start-up checks, the configured peers, and the two snapshot-column routines with the column lister.
// Schema operations run on the start-up thread before requests are served. The start-up checks take their
// transaction for writing at once, because another server process may already be working on the same database.
#include "db/vyrn_db_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db.h"
#include "db/vyrn_sql_forms.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSet>
#include <QSqlQuery>

namespace {

// Held for every read and write of g_schemaOverride in this file, so a path set on one thread is
// never read half-written on another.
QMutex g_overrideMutex;
// Empty means that no override is set. Otherwise the path is absolute, because
// setSchemaFileOverride resolves it when it is given, and a later change of working directory does
// not move it.
QString g_schemaOverride;

// Both roads give the directory and not the executable itself: canonicalPath follows the link in
// /proc and drops the file name. schemaFilePathFrom relies on this when it steps up with "../".
QString applicationDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Tools and tests may run without an application object; the kernel knows the executable.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

// The driver binds a null QString as SQL NULL; configuration texts left unset are stored as empty text.
QString text(const QString& s)
{
    // The Latin-1 conversion of "" gives a string that is empty but not null, and that difference
    // decides between empty text and SQL NULL at the bind.
    return s.isNull() ? QString::fromLatin1("") : s;
}

// Rolls back and answers false, keeping the failing step's own error text.
bool rollbackFail(QSqlDatabase& db)
{
    db.rollback();
    return false;
}

} // namespace

// The statements of a schema text, split at the semicolons outside quoted strings, quoted names, comments and
// PostgreSQL's dollar-quoted bodies, each trimmed and without the comment lines that open it.
QStringList schemaStatements(const QString& text)
{
    // One pass over the text: i is the reading position and start is where the current statement
    // began. For "CREATE TABLE a(x TEXT DEFAULT ';'); -- b", a line break and "CREATE INDEX i ON
    // a(x);", the quoted semicolon is stepped over, the next one ends the first statement, and the
    // second loses its "-- b" line. The blank rest adds nothing, so two statements come out.
    QStringList out;
    const auto keep = [&out](QString piece) {
        piece = piece.trimmed();
        // Trimming after each removed line lets several comment lines, with blank lines between
        // them, go one after another. A piece made only of such lines ends up empty and is
        // dropped. This matters to callers that choose statements by their first words. Comments
        // further inside a statement stay.
        while (piece.startsWith(QLatin1String("--"))) {
            const qsizetype end = piece.indexOf(QLatin1Char('\n'));
            piece = end < 0 ? QString() : piece.mid(end + 1).trimmed();
        }
        if (!piece.isEmpty())
            out.append(piece);
    };
    const qsizetype n = text.size();
    qsizetype start = 0;
    // The loop header has no step, so each branch must move i forward itself; a new branch that
    // leaves i in place would never end.
    for (qsizetype i = 0; i < n;) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            // A quote closes the string only if the next character is not the same quote. In
            // 'it''s' the opening quote is at 0, the pair at 3 and 4 is jumped as one, and the
            // quote at 6 closes, so reading goes on at 7. An unclosed string runs to the end of
            // the text, which then becomes part of the last statement.
            while (j < n && !(text.at(j) == c && (j + 1 >= n || text.at(j + 1) != c)))
                j += text.at(j) == c ? 2 : 1;  // a doubled quote stands for itself
            i = j + 1;
        } else if (c == QLatin1Char('-') && i + 1 < n && text.at(i + 1) == QLatin1Char('-')) {
            // The comment is passed over whole, so a semicolon or an apostrophe in it neither cuts
            // a statement nor opens a string.
            const qsizetype end = text.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? n : end + 1;
        } else if (c == QLatin1Char('/') && i + 1 < n && text.at(i + 1) == QLatin1Char('*')) {
            const qsizetype end = text.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == QLatin1Char('$')) {
            // $$ or $tag$ opens a body that runs to the same mark.
            qsizetype j = i + 1;
            while (j < n && (text.at(j).isLetterOrNumber() || text.at(j) == QLatin1Char('_')))
                ++j;
            if (j < n && text.at(j) == QLatin1Char('$')) {
                // For $fn$ with the first dollar at 10, j stops at 13 and mark is the four
                // characters $fn$. Searching for the full mark lets a body contain semicolons,
                // quotes and even other dollar marks without being cut.
                const QString mark = text.mid(i, j - i + 1);
                const qsizetype end = text.indexOf(mark, j + 1);
                i = end < 0 ? n : end + mark.size();
            } else {
                // A dollar with no second dollar after its letters and digits, such as the
                // parameter $1, is ordinary text, and reading goes on behind it.
                i = j;
            }
        } else if (c == QLatin1Char(';')) {
            // The piece leaves out the semicolon itself, and both positions then move past it.
            keep(text.mid(start, i - start));
            start = ++i;
        } else {
            ++i;
        }
    }
    // Text after the last semicolon counts too, so a final statement without one is not lost.
    keep(text.mid(start));
    return out;
}

namespace {

// Stops at the first failing statement and leaves the earlier ones in place, so undoing them is up
// to the caller's transaction. An empty list succeeds without touching the database, and failure
// is written only when false is returned.
bool execAll(const QSqlDatabase& db, const QStringList& statements, QString* failure)
{
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            *failure = q.lastError().text();
            return false;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Schema file

QString VyrnDb::schemaFilePathFrom(const QString& appDir, const QString& currentDir)
{
    // The order is the precedence: the first file that exists wins, and the places relative to the
    // executable come before the working directory. With appDir /opt/x/bin the first candidate is
    // cleaned to /opt/x/sql/zulvas.sql. If none exists the result is a null string, which callers
    // test with isEmpty.
    const QString candidates[] = {
        QDir(appDir).filePath(QStringLiteral("../sql/zulvas.sql")),
        QDir(appDir).filePath(QStringLiteral("../zulva/sql/zulvas.sql")),
        QDir(currentDir).filePath(QStringLiteral("sql/zulvas.sql")),
    };
    for (const QString& c : candidates) {
        const QFileInfo fi(c);
        if (fi.exists())
            return QDir::cleanPath(fi.absoluteFilePath());
    }
    return QString();
}

// An override that names a missing file gives an empty path and does not fall back to the usual
// places, so a mistyped override shows up as schema_not_found and another schema is not applied
// silently. The lock is released before the usual places are searched.
QString VyrnDb::schemaFilePath()
{
    {
        QMutexLocker lock(&g_overrideMutex);
        if (!g_schemaOverride.isEmpty())
            return QFileInfo::exists(g_schemaOverride) ? g_schemaOverride : QString();
    }
    return schemaFilePathFrom(applicationDir(), QDir::currentPath());
}

// The SQLite file is looked up first even for PostgreSQL, because its directory is where the other
// text is expected; a PostgreSQL file standing alone is not found. With an override, PostgreSQL
// uses only the directory of that path, though the named file must still exist.
QString VyrnDb::engineSchemaFilePath() const
{
    const QString sqlite = schemaFilePath();
    if (sqlite.isEmpty() || !config.database.isPostgresql())
        return sqlite;
    // PostgreSQL's text of the same schema stands beside SQLite's.
    const QString postgresql = QFileInfo(sqlite).dir().filePath(QStringLiteral("zulvas-postgresql.sql"));
    return QFileInfo::exists(postgresql) ? postgresql : QString();
}

// An empty path removes the override and brings back the search in the usual places.
void VyrnDb::setSchemaFileOverride(const QString& path)
{
    QMutexLocker lock(&g_overrideMutex);
    g_schemaOverride = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

// The schema makes user names unique per tenant. Older databases may hold two accounts of one name in one tenant;
// such a database is refused with the first pair found, and nothing is renamed or changed.
bool checkUniqueUsernames(const QSqlDatabase& db, QString* err)
{
    QSqlQuery q(db);
    // Schemas too old to name accounts per tenant have nothing to check.
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('app_user') "
                               "WHERE name IN ('tenant_id', 'username')"))) {
        setErr(err, QStringLiteral("schema_username_check_failed:") + q.lastError().text());
        return false;
    }
    if (!q.next() || q.value(0).toInt() < 2)
        return true;
    q.finish();
    // Accounts without a tenant are left out, since a unique key in SQL does not treat NULLs as
    // equal. The ordering makes the reported pair the same on each run until the data changes.
    if (!q.exec(QStringLiteral("SELECT tenant_id, username FROM app_user WHERE tenant_id IS NOT NULL "
                               "GROUP BY tenant_id, username HAVING COUNT(*)>1 ORDER BY tenant_id, username "
                               "LIMIT 1"))) {
        setErr(err, QStringLiteral("schema_username_check_failed:") + q.lastError().text());
        return false;
    }
    if (q.next()) {
        setErr(err, QStringLiteral("schema_duplicate_username:tenant=%1:username=%2")
                        .arg(q.value(0).toString(), q.value(1).toString()));
        return false;
    }
    return true;
}

// Opens no transaction of its own: on failure the statements already run stay until the caller
// rolls back, as initFreshSchema does. With createTablesOnly, just the CREATE TABLE statements run
// and the user name check is left out.
bool VyrnDb::applySchemaFile(QString* err, bool createTablesOnly)
{
    const QString path = engineSchemaFilePath();
    if (path.isEmpty()) {
        setErr(err, QStringLiteral("schema_not_found"));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        setErr(err, QStringLiteral("schema_open_failed:") + path);
        return false;
    }
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    // A PostgreSQL database never held a schema without the per-tenant unique key on user names.
    if (!createTablesOnly && !config.database.isPostgresql() && !checkUniqueUsernames(db, err))
        return false;

    // Counts the non-empty statements from zero, including those that createTablesOnly skips, so
    // the number in an error is the statement's place in the file. If the file holds a table, an
    // index and a table, a failure in the second table reports 2 in either mode.
    int number = 0;
    // SQLite's text is cut at every semicolon with no regard to quotes or comments. Its file must
    // therefore use semicolons only between statements, never in a literal, a comment or a trigger
    // body.
    const QStringList statements = config.database.isPostgresql() ? schemaStatements(text) : text.split(u';');
    for (const QString& piece : statements) {
        const QString statement = piece.trimmed();
        if (statement.isEmpty())
            continue;
        const int index = number++;
        if (createTablesOnly && !statement.startsWith(QStringLiteral("CREATE TABLE"), Qt::CaseInsensitive))
            continue;
        QSqlQuery q(db);
        if (!q.exec(statement)) {
            // All four texts go in through one arg call, so a "%1" inside the path, the driver's
            // message or the SQL is not itself replaced.
            setErr(err, QStringLiteral("schema_exec_failed:%1:%2:%3:%4")
                            .arg(path, QString::number(index), q.lastError().text(),
                                 statement.simplified().left(240)));
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Version record

int VyrnDb::schemaVersion(QString* err)
{
    // Three outcomes: -1 with err set when the query fails, 0 when the table holds no version, and
    // otherwise the highest version recorded. A missing table is a failed query and gives -1, so
    // callers that expect this case ask hasVersionTable first.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version"))) {
        setErr(err, QStringLiteral("schema_version_query_failed:") + q.lastError().text());
        return -1;
    }
    // MAX over an empty table still returns one row, holding NULL, so the null test is what
    // recognises an empty record.
    if (!q.next() || q.value(0).isNull())
        return 0;
    return q.value(0).toInt();
}

bool recordSchemaVersion(VyrnDb* handle, int version, QString* err)
{
    QSqlQuery q(handle->database());
    // The words in braces are not SQL; vyrnSql has to turn them into the engine's own form before
    // the text is prepared.
    q.prepare(vyrnSql(handle->database(),
                      QStringLiteral("{insert_or_ignore} INTO schema_version(version, applied_at) VALUES(?, {now})")));
    q.addBindValue(version);
    if (!q.exec()) {
        setErr(err, QStringLiteral("schema_version_insert_failed:") + q.lastError().text());
        return false;
    }
    return true;
}

// Gives a revision to each tenant that has none. The insert skips rows that conflict, so a tenant
// already listed keeps its number and the fill can be repeated.
bool fillAccessRevisions(const QSqlDatabase& db, QString* err)
{
    QSqlQuery q(db);
    // SQLite's random() returns a whole signed 64-bit number, while PostgreSQL's returns a
    // fraction from 0 up to but not including 1. The fraction is scaled by 9.2e18, just under the
    // BIGINT limit of about 9.223e18, so the cast cannot overflow: 0.5 becomes
    // 4600000000000000000.
    const bool pg = vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql;
    if (!q.exec(pg ? QStringLiteral("INSERT INTO tenant_access_revision(tenant_id, revision) SELECT id, "
                                    "CAST(random() * 9.2e18 AS BIGINT) FROM tenant_corp ON CONFLICT DO NOTHING")
                   : QStringLiteral("INSERT OR IGNORE INTO tenant_access_revision(tenant_id, revision) SELECT id, "
                                    "random() FROM tenant_corp"))) {
        setErr(err, QStringLiteral("access_revision_fill_failed:") + q.lastError().text());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Fresh initialisation

namespace {

// Whether the open database has a schema_version table, from the engine's catalogue.
bool hasVersionTable(const QSqlDatabase& db, bool* found, QString* err)
{
    // A missing table is a normal answer here: found becomes false and the function returns true.
    // False is returned only when the catalogue query itself fails, so callers must test the two
    // separately.
    QSqlQuery q(db);
    const bool pg = vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql;
    if (!q.exec(pg ? QStringLiteral("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                                    "AND table_name = 'schema_version'")
                   : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"))) {
        setErr(err, QStringLiteral("schema_version_query_failed:") + q.lastError().text());
        return false;
    }
    *found = q.next();
    return true;
}

}  // namespace

bool VyrnDb::initFreshSchema(QString* err)
{
    const bool pg = config.database.isPostgresql();
    // SQLite can create its database file but not the directories above it, so the directory has
    // to exist before open. For PostgreSQL the value is not used.
    const QString dir = QFileInfo(config.dbPath).absolutePath();
    if (!pg && !QDir(dir).exists() && !QDir().mkpath(dir)) {
        setErr(err, QStringLiteral("db_dir_create_failed:") + dir);
        return false;
    }
    if (!open(err))
        return false;

    // Recording the current version over an older schema would claim a migration that never ran; such a database
    // must go through --migrate-db instead.
    {
        bool versioned = false;
        if (!hasVersionTable(db, &versioned, err))
            return false;
        if (versioned) {
            const int found = schemaVersion(err);
            if (found < 0)
                return false;
            // A version record that is empty, or already at the current version, passes on to the
            // steps below. If the current version were 7 and the database held 5, the result would
            // be init_db_requires_migration:5 with nothing changed.
            if (found >= 1 && found < kCurrentSchemaVersion) {
                setErr(err, QStringLiteral("init_db_requires_migration:%1").arg(found));
                return false;
            }
        }
    }

    // Schema, version record and seeds share one transaction. Both engines can roll back table
    // creation, so a failing seed does not leave a database that claims the current version with
    // half its content.
    if (!db.transaction()) {
        setErr(err, QStringLiteral("fresh_schema_begin_failed:") + db.lastError().text());
        return false;
    }
    // PostgreSQL's schema text is complete as it stands: the guards and added columns that the SQLite road
    // installs after its file are part of it.
    if (pg) {
        // The chain runs from left to right and stops at the first false, with err set by the step
        // that failed. The schema file must come first because the later steps write into its
        // tables; keep that order when adding a seed, and add it to the SQLite chain as well.
        if (!applySchemaFile(err, false) || !recordSchemaVersion(this, kCurrentSchemaVersion, err) ||
            !seedNavigationPermissions(db, err) || !seedBuiltinRoles(db, err) || !syncConfiguredPeers(err) ||
            !seedBootstrap(err) || !seedAccountPolicies(db, err) || !seedModuleCapabilities(db, err) ||
            !seedAuditAlertPolicies(db, err))
            return rollbackFail(db);
    } else if (!applySchemaFile(err, false) || !checkFreshSchema(this, err) ||
        !applyRecipientOrganizationSchema(db, err, false) || !applyApprovalSnapshotColumns(db, err, false) ||
        !recordSchemaVersion(this, kCurrentSchemaVersion, err) || !seedNavigationPermissions(db, err) ||
        !seedBuiltinRoles(db, err) || !syncConfiguredPeers(err) || !seedBootstrap(err) ||
        !seedAccountPolicies(db, err) || !seedModuleCapabilities(db, err) || !seedAuditAlertPolicies(db, err))
        return rollbackFail(db);
    if (!db.commit()) {
        // Read before the rollback, which may replace the connection's last error.
        const QString detail = db.lastError().text();
        db.rollback();
        setErr(err, QStringLiteral("fresh_schema_commit_failed:") + detail);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up checks

bool VyrnDb::checkSchemaCurrent(QString* err)
{
    // Accepts only a database at exactly the current version, then adds what later builds of that
    // version brought and commits it as one unit. A SQLite file that exists but has no
    // schema_version table fails in schemaVersion with its query error, not with
    // db_not_initialized.
    const bool pg = config.database.isPostgresql();
    // Tested before the open: the check must never create a database file.
    if (!pg && !QFileInfo::exists(config.dbPath)) {
        setErr(err, QStringLiteral("db_not_initialized"));
        return false;
    }
    if (!open(err))
        return false;
    if (pg) {
        // A PostgreSQL database exists before --init-db fills it.
        bool versioned = false;
        if (!hasVersionTable(db, &versioned, err))
            return false;
        if (!versioned) {
            setErr(err, QStringLiteral("db_not_initialized"));
            return false;
        }
    }
    const int version = schemaVersion(err);
    if (version < 0)
        return false;
    // An empty version record gives 0 and so ends here as too old. Nothing has been written up to
    // this point, so a refused database keeps its content.
    if (version < kCurrentSchemaVersion) {
        setErr(err, QStringLiteral("schema_too_old"));
        return false;
    }
    if (version > kCurrentSchemaVersion) {
        setErr(err, QStringLiteral("schema_too_new"));
        return false;
    }
    // Taken for writing at once: a read snapshot upgraded later fails without waiting when another process on the
    // database wrote in between.
    if (!beginImmediateTransaction(db, err, QStringLiteral("schema_runtime_guard_begin_failed"), 3))
        return false;
    // The columns, tables and indexes that earlier builds of this version added to a SQLite file after its
    // schema are all in PostgreSQL's schema text, which any missing object is restored from.
    if (pg) {
        // On the SQLite road the missing columns are added before the schema file is replayed, so
        // that an index in the file on such a column can be created. The false arguments keep the
        // helpers from opening their own transaction, since SQLite refuses a BEGIN inside a
        // running one.
        if (!restoreMissingSchemaObjects(err) || !seedAccountPolicies(db, err) || !seedAuditAlertPolicies(db, err))
            return rollbackFail(db);
    } else if (!applyClaimOwnerColumns(db, err, false) || !applyReservationMarginColumn(db, err) ||
        !applyDownloadTicketTable(db, err) || !restoreMissingSchemaObjects(err) || !applyRecipientOrganizationSchema(db, err, false) ||
        !applyApprovalSnapshotColumns(db, err, false) || !applyHotQueryIndexes(db, err) ||
        !applySupervisionCacheCounts(db, err) || !seedAccountPolicies(db, err) || !seedAuditAlertPolicies(db, err))
        return rollbackFail(db);
    if (!db.commit()) {
        const QString detail = db.lastError().text();
        db.rollback();
        setErr(err, QStringLiteral("schema_runtime_guard_commit_failed:") + detail);
        return false;
    }
    return true;
}

namespace {

bool readSchemaObjectNames(const QSqlDatabase& db, QSet<QString>* names, QString* err)
{
    // Each name carries its kind, as in "index idx_task_file_file_id", so objects of different
    // kinds stay apart in the set and both engines give the same form. PostgreSQL lists a trigger
    // once per event it fires on; the UNION and the set fold these into one entry.
    QSqlQuery q(db);
    const QString postgresql = QStringLiteral(
        "SELECT 'table ' || table_name FROM information_schema.tables WHERE table_schema = current_schema() "
        "AND table_type = 'BASE TABLE' "
        "UNION SELECT 'index ' || indexname FROM pg_indexes WHERE schemaname = current_schema() "
        "UNION SELECT 'trigger ' || trigger_name FROM information_schema.triggers "
        "WHERE trigger_schema = current_schema()");
    if (!q.exec(vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql
                    ? postgresql
                    : QStringLiteral("SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('table','index','trigger')"))) {
        setErr(err, QStringLiteral("schema_object_list_failed:") + q.lastError().text());
        return false;
    }
    while (q.next())
        names->insert(q.value(0).toString());
    return true;
}

}  // namespace

bool VyrnDb::restoreMissingSchemaObjects(QString* err)
{
    // Tables, indexes and triggers that came with a later build of this version reach a database the migration
    // already finished only here: every statement is CREATE ... IF NOT EXISTS (or replaces a changed trigger), so
    // a complete schema is left as it is. Tables go first: the indexes and triggers of a new table stand on it.
    QSet<QString> before;
    // The names before and after serve only the log line at the end; what gets created is decided
    // by the statements themselves.
    if (!readSchemaObjectNames(db, &before, err))
        return false;
    const bool pg = config.database.isPostgresql();
    const QString path = engineSchemaFilePath();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        setErr(err, path.isEmpty() ? QStringLiteral("schema_not_found") : QStringLiteral("schema_open_failed:") + path);
        return false;
    }
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QStringList statements = pg ? schemaStatements(text) : text.split(u';');
    // PostgreSQL tells of every object that already exists; only what is made here is worth a line.
    if (pg) {
        // SET LOCAL lasts until the transaction ends and has no effect outside one, so this
        // routine counts on the transaction that checkSchemaCurrent has opened. The session's own
        // message level returns by itself afterwards.
        QSqlQuery quiet(db);
        if (!quiet.exec(QStringLiteral("SET LOCAL client_min_messages = warning"))) {
            setErr(err, QStringLiteral("schema_table_restore_failed:") + quiet.lastError().text());
            return false;
        }
    }
    // Only statements with IF NOT EXISTS are taken, so a new table has to be written that way in
    // the schema file to be restored. A table that already exists is not altered, even if its
    // definition in the file has gained a column; new columns need a helper such as
    // applyReservationMarginColumn.
    for (const QString& piece : statements) {
        const QString statement = piece.trimmed();
        if (!statement.startsWith(QStringLiteral("CREATE TABLE IF NOT EXISTS"), Qt::CaseInsensitive))
            continue;
        QSqlQuery q(db);
        if (!q.exec(statement)) {
            setErr(err, QStringLiteral("schema_table_restore_failed:%1:%2")
                            .arg(q.lastError().text(), statement.simplified().left(240)));
            return false;
        }
    }
    // Index statements are taken with or without IF NOT EXISTS. One written without it would fail
    // on a database that already has the index and stop the start, so each index in the schema
    // file needs the clause.
    for (const QString& piece : statements) {
        const QString statement = piece.trimmed();
        if (!statement.startsWith(QStringLiteral("CREATE INDEX"), Qt::CaseInsensitive) &&
            !statement.startsWith(QStringLiteral("CREATE UNIQUE INDEX"), Qt::CaseInsensitive))
            continue;
        QSqlQuery q(db);
        if (!q.exec(statement)) {
            setErr(err, QStringLiteral("schema_index_restore_failed:%1:%2")
                            .arg(q.lastError().text(), statement.simplified().left(240)));
            return false;
        }
    }
    // Triggers follow once their tables stand. PostgreSQL takes them from the statements just
    // read, while SQLite goes through checkFreshSchema, the same step that initFreshSchema runs
    // after its file.
    if (pg ? !restorePostgresqlTriggers(db, statements, err) : !checkFreshSchema(this, err))
        return false;
    QSet<QString> after;
    if (!readSchemaObjectNames(db, &after, err))
        return false;
    // A set has no fixed order, so the names are sorted to keep the log line stable. The line is
    // written before the caller commits.
    QStringList created = (after - before).values();
    created.sort();
    if (!created.isEmpty())
        qInfo("schema objects missing from the database created at start: %s",
              qUtf8Printable(created.join(QStringLiteral(", "))));
    return true;
}

// Refreshes the seeded rows and peers without looking at the schema version or creating tables, so
// it needs a database whose schema is already in place. Account policies are not seeded here;
// checkSchemaCurrent and initFreshSchema do that.
bool VyrnDb::ensureRuntimeState(QString* err)
{
    if (!open(err))
        return false;
    if (!beginImmediateTransaction(db, err, QStringLiteral("runtime_state_begin_failed"), 3))
        return false;
    if (!seedNavigationPermissions(db, err) || !seedBuiltinRoles(db, err) || !syncConfiguredPeers(err) ||
        !seedBootstrap(err) || !seedModuleCapabilities(db, err) || !seedAuditAlertPolicies(db, err))
        return rollbackFail(db);
    if (!db.commit()) {
        const QString detail = db.lastError().text();
        db.rollback();
        setErr(err, QStringLiteral("runtime_state_commit_failed:") + detail);
        return false;
    }
    return true;
}

// Works inside the caller's transaction, so a failure on a later peer also undoes the earlier
// ones. Peers that are no longer configured keep their rows unchanged, and an empty configuration
// writes nothing.
bool VyrnDb::syncConfiguredPeers(QString* err)
{
    if (config.peers.isEmpty())
        return true;
    // Taken once, so all peers written in one run carry the same time.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const PeerNodeConfig& peer : config.peers) {
        // An existing row is updated in place: an upsert would draw a new AUTOINCREMENT number on every run.
        {
            QSqlQuery u(db);
            u.prepare(QStringLiteral("UPDATE node_peer SET api_base = ?, file_base = ?, tls_peer_name = ?, "
                                     "cert_fingerprint = ?, enabled = ?, updated_at = ? WHERE node_id = ?"));
            u.addBindValue(text(peer.apiBase));
            u.addBindValue(text(peer.fileBase));
            u.addBindValue(text(peer.tlsPeerName));
            u.addBindValue(text(peer.certFingerprint));
            u.addBindValue(peer.enabled ? 1 : 0);
            u.addBindValue(now);
            // Values are bound in the order of the question marks: the node id comes last here
            // because it stands in the WHERE clause, but first in the INSERT below.
            u.addBindValue(text(peer.nodeId));
            if (!u.exec()) {
                setErr(err, QStringLiteral("peer_upsert_failed:") + u.lastError().text());
                return false;
            }
            // A matched row means the peer was known and is now up to date; zero means it has to
            // be inserted. If the configuration names a node twice, the second entry finds the row
            // made by the first, and its values win.
            if (u.numRowsAffected() > 0)
                continue;
        }
        QSqlQuery q(db);
        // The conflict clause covers a row that another process adds between the UPDATE and this
        // INSERT. A new peer starts with overseas at 0; neither statement changes overseas or
        // created_at on an existing row, so those values survive each run.
        q.prepare(QStringLiteral(
            "INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, enabled, overseas, "
            "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?) "
            "ON CONFLICT(node_id) DO UPDATE SET api_base = excluded.api_base, file_base = excluded.file_base, "
            "tls_peer_name = excluded.tls_peer_name, cert_fingerprint = excluded.cert_fingerprint, "
            "enabled = excluded.enabled, updated_at = excluded.updated_at"));
        q.addBindValue(text(peer.nodeId));
        q.addBindValue(text(peer.apiBase));
        q.addBindValue(text(peer.fileBase));
        q.addBindValue(text(peer.tlsPeerName));
        q.addBindValue(text(peer.certFingerprint));
        q.addBindValue(peer.enabled ? 1 : 0);
        q.addBindValue(now);
        // Bound twice in a row, for created_at and then updated_at.
        q.addBindValue(now);
        if (!q.exec()) {
            setErr(err, QStringLiteral("peer_upsert_failed:") + q.lastError().text());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Snapshot columns

bool readTableColumns(const QSqlDatabase& db, const QString& table, QStringList* columns, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        setErr(err, QStringLiteral("table_info_failed:%1:%2").arg(table, q.lastError().text()));
        return false;
    }
    // Field 1 of a table_info row is the column's name. Names are appended, so the caller should
    // pass an empty list.
    while (q.next())
        columns->append(q.value(1).toString());
    return true;
}

// Builds the statements without running them, and only for columns not yet present, because SQLite
// has no IF NOT EXISTS for ADD COLUMN. A table with only department_snapshot gets two statements;
// an empty list, meaning no table, gets none.
QStringList recipientOrganizationStatements(const QStringList& columns)
{
    QStringList out;
    if (columns.isEmpty())
        return out;
    if (!columns.contains(QStringLiteral("department_snapshot")))
        out.append(QStringLiteral("ALTER TABLE task_recipient ADD COLUMN department_snapshot TEXT"));
    if (!columns.contains(QStringLiteral("title_snapshot")))
        out.append(QStringLiteral("ALTER TABLE task_recipient ADD COLUMN title_snapshot TEXT"));
    // SQLite accepts a new NOT NULL column on a filled table only with a default that is not NULL.
    // Rows that were there before then read 'not_retained'.
    if (!columns.contains(QStringLiteral("organization_info_source")))
        out.append(QStringLiteral(
            "ALTER TABLE task_recipient ADD COLUMN organization_info_source TEXT NOT NULL DEFAULT 'not_retained'"));
    return out;
}

// With ownTransaction the routine begins, commits and rolls back by itself; without it, the work
// joins the caller's open transaction and a failure is left for the caller to undo.
bool applyRecipientOrganizationSchema(const QSqlDatabase& connection, QString* err, bool ownTransaction)
{
    // A copied QSqlDatabase stands for the same connection. The copy is needed because
    // transaction, commit and rollback cannot be called on the const parameter.
    QSqlDatabase db = connection;
    QStringList columns;
    if (!readTableColumns(db, QStringLiteral("task_recipient"), &columns, err))
        return false;
    if (ownTransaction && !db.transaction()) {
        setErr(err, QStringLiteral("task_recipient_organization_schema_begin_failed:") + db.lastError().text());
        return false;
    }
    QStringList statements = recipientOrganizationStatements(columns);
    // Added even when no column is missing, so the list is never empty and a trigger of this name
    // is removed on each run. IF EXISTS makes it harmless once the trigger is gone.
    statements.append(QStringLiteral("DROP TRIGGER IF EXISTS trg_task_recipient_organization_snapshot"));
    QString failure;
    if (!execAll(db, statements, &failure)) {
        if (ownTransaction)
            db.rollback();
        setErr(err, QStringLiteral("task_recipient_organization_schema_failed:") + failure);
        return false;
    }
    if (ownTransaction && !db.commit()) {
        setErr(err, QStringLiteral("task_recipient_organization_schema_commit_failed:") + db.lastError().text());
        db.rollback();
        return false;
    }
    return true;
}

bool applyApprovalSnapshotColumns(const QSqlDatabase& connection, QString* err, bool ownTransaction)
{
    struct Column {
        const char* table;
        const char* name;
        const char* definition;
    };
    // A new snapshot column needs only a line here if its table is one of the three read below. A
    // column of another table also needs that table in the loop; otherwise its list of existing
    // columns is empty and the column would be added again on every run.
    static const Column wanted[] = {
        {"approval_request", "requester_username_snapshot", "TEXT"},
        {"approval_request", "requester_name_snapshot", "TEXT"},
        {"approval_request", "requester_display_snapshot", "TEXT"},
        {"approval_request", "requester_department_snapshot", "TEXT"},
        {"approval_request", "requester_title_snapshot", "TEXT"},
        {"approval_request", "requester_organization_info_source", "TEXT NOT NULL DEFAULT 'not_retained'"},
        {"approval_step", "actor_department_snapshot", "TEXT"},
        {"approval_step", "actor_title_snapshot", "TEXT"},
        {"approval_step", "actor_organization_info_source", "TEXT NOT NULL DEFAULT 'not_retained'"},
        {"approval_step", "decided_by_username_snapshot", "TEXT"},
        {"approval_step", "decided_by_name_snapshot", "TEXT"},
        {"approval_step", "decided_by_display_snapshot", "TEXT"},
        {"approval_step", "decided_by_department_snapshot", "TEXT"},
        {"approval_step", "decided_by_title_snapshot", "TEXT"},
        {"approval_step", "decided_by_organization_info_source", "TEXT NOT NULL DEFAULT 'not_retained'"},
        {"approval_event", "actor_username_snapshot", "TEXT"},
        {"approval_event", "actor_name_snapshot", "TEXT"},
        {"approval_event", "actor_display_snapshot", "TEXT"},
        {"approval_event", "actor_department_snapshot", "TEXT"},
        {"approval_event", "actor_title_snapshot", "TEXT"},
        {"approval_event", "actor_organization_info_source", "TEXT NOT NULL DEFAULT 'not_retained'"},
    };
    QSqlDatabase db = connection;
    QHash<QString, QStringList> existing;
    for (const char* table : {"approval_request", "approval_step", "approval_event"}) {
        QStringList columns;
        if (!readTableColumns(db, QString::fromLatin1(table), &columns, err))
            return false;
        existing.insert(QString::fromLatin1(table), columns);
    }
    if (ownTransaction && !db.transaction()) {
        setErr(err, QStringLiteral("approval_history_snapshot_schema_begin_failed:") + db.lastError().text());
        return false;
    }
    QStringList statements;
    for (const Column& c : wanted) {
        const QString table = QString::fromLatin1(c.table);
        const QString name = QString::fromLatin1(c.name);
        // There is no test for a missing table here, and ALTER TABLE would fail on one. Both
        // callers in this file run the schema file's CREATE TABLE statements first, and that order
        // has to stay.
        if (!existing.value(table).contains(name))
            statements.append(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                  .arg(table, name, QString::fromLatin1(c.definition)));
    }
    QString failure;
    if (!execAll(db, statements, &failure)) {
        if (ownTransaction)
            db.rollback();
        setErr(err, QStringLiteral("approval_history_snapshot_schema_failed:") + failure);
        return false;
    }
    if (ownTransaction && !db.commit()) {
        setErr(err, QStringLiteral("approval_history_snapshot_schema_commit_failed:") + db.lastError().text());
        db.rollback();
        return false;
    }
    return true;
}

// Runs before the schema file is replayed in checkSchemaCurrent, so it has to cope with tables
// that do not exist yet. The columns are added without a default, so existing rows hold NULL in
// them.
bool applyClaimOwnerColumns(const QSqlDatabase& connection, QString* err, bool ownTransaction)
{
    struct Column {
        const char* table;
        const char* name;
    };
    static const Column wanted[] = {
        {"task_file", "finalize_node_id"},       {"task_file", "finalize_process_id"},
        {"backend_job", "claim_node_id"},        {"backend_job", "claim_process_id"},
        {"processing_lease", "owner_node_id"},   {"processing_lease", "owner_process_id"},
    };
    QSqlDatabase db = connection;
    QHash<QString, QStringList> existing;
    for (const char* table : {"task_file", "backend_job", "processing_lease"}) {
        QStringList columns;
        if (!readTableColumns(db, QString::fromLatin1(table), &columns, err))
            return false;
        existing.insert(QString::fromLatin1(table), columns);
    }
    QStringList statements;
    for (const Column& c : wanted) {
        const QString table = QString::fromLatin1(c.table);
        // The loop above has entered each of these tables, so the lookup finds an entry. A table
        // added to wanted but not to that loop would look missing here, and its columns would be
        // skipped without an error.
        const QStringList& columns = existing[table];
        const QString name = QString::fromLatin1(c.name);
        // A table the schema has not made yet gets its columns from its CREATE statement.
        if (!columns.isEmpty() && !columns.contains(name))
            statements.append(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                  .arg(table, name,
                                       name.endsWith(QLatin1String("_node_id")) ? QStringLiteral("TEXT")
                                                                                 : QStringLiteral("INTEGER")));
    }
    // A database that is already complete returns here, before a transaction is opened.
    if (statements.isEmpty())
        return true;
    if (ownTransaction && !db.transaction()) {
        setErr(err, QStringLiteral("claim_owner_schema_begin_failed:") + db.lastError().text());
        return false;
    }
    QString failure;
    if (!execAll(db, statements, &failure)) {
        if (ownTransaction)
            db.rollback();
        setErr(err, QStringLiteral("claim_owner_schema_failed:") + failure);
        return false;
    }
    if (ownTransaction && !db.commit()) {
        setErr(err, QStringLiteral("claim_owner_schema_commit_failed:") + db.lastError().text());
        db.rollback();
        return false;
    }
    return true;
}

bool applyReservationMarginColumn(const QSqlDatabase& db, QString* err)
{
    QStringList columns;
    if (!readTableColumns(db, QStringLiteral("storage_reservation"), &columns, err))
        return false;
    // An empty list means the table does not exist, and there is nothing to alter. The default of
    // 0 given below satisfies the CHECK for rows already stored.
    if (columns.isEmpty() || columns.contains(QStringLiteral("margin_bytes")))
        return true;
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("ALTER TABLE storage_reservation ADD COLUMN margin_bytes INTEGER NOT NULL DEFAULT 0 "
                              "CHECK(margin_bytes >= 0)")))
        return true;
    setErr(err, QStringLiteral("storage_reservation_margin_schema_failed:") + q.lastError().text());
    return false;
}

// IF NOT EXISTS compares names only, so a changed definition under an old name never reaches an
// existing database; give it a new name. The clean-scan index is partial and built on an
// expression: SQLite can use it only for queries that ask for status='clean' and compare the same
// LOWER(COALESCE(sha256, '')). The tables must exist already, which is why the start-up check
// calls this after restoreMissingSchemaObjects.
bool applyHotQueryIndexes(const QSqlDatabase& db, QString* err)
{
    // The reference alignment after an approval decision looks references up by their key; the approval search
    // pages a tenant's requests by time and finds an approver's requests from its steps; the approval detail and
    // submission find a send task by its id within the tenant; a public preview finds its share by the share id; a
    // library file finds its hidden task's file by the file id, and that file's newest scan record within the tenant;
    // a task-file scan finds an earlier clean scan of the same content; every authenticated request reads its
    // tenant's enabled rate rules in rule order.
    const QStringList statements{
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_reference_key ON content_reference(tenant_id, "
                       "reference_type, reference_key)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_request_tenant_created ON approval_request(tenant_id, "
                       "created_at, id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_step_decided_by ON approval_step(decided_by, "
                       "request_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_step_actor_ref ON approval_step(actor_type, "
                       "actor_ref, status, request_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_tenant_task_id ON task(tenant_id, task_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_file_id ON task_file(file_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_file_pk ON antivirus_scan_record(tenant_id, "
                       "file_pk, updated_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_clean_content ON antivirus_scan_record("
                       "tenant_id, target_type, file_size, LOWER(COALESCE(sha256, ''))) WHERE status='clean'"),
        QStringLiteral(
            "CREATE INDEX IF NOT EXISTS idx_file_outbound_policy_policy_id ON file_outbound_policy(policy_id)"),
        QStringLiteral(
            "CREATE INDEX IF NOT EXISTS idx_rate_limit_policy_order ON rate_limit_policy(tenant_id, enabled, "
            "priority, policy_id, id)"),
    };
    QString failure;
    if (!execAll(db, statements, &failure)) {
        setErr(err, QStringLiteral("schema_hot_index_failed:") + failure);
        return false;
    }
    return true;
}

// At start-up this runs before the schema file is replayed, so a missing table gets its shape from
// here and the file's statement then finds it present. A change to one definition must therefore
// be made in the other too. Because the table is made before restoreMissingSchemaObjects takes its
// first list of names, the log line there does not mention it. Only used_at may be NULL, and a
// second row with the same ticket_hash is refused.
bool applyDownloadTicketTable(const QSqlDatabase& db, QString* err)
{
    // The same shape as in the schema file.
    const QStringList statements{
        QStringLiteral("CREATE TABLE IF NOT EXISTS download_ticket (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "ticket_hash TEXT NOT NULL UNIQUE, kind TEXT NOT NULL CHECK(kind IN ('task','share')), "
                       "tenant_id INTEGER NOT NULL, corp_id TEXT NOT NULL, user_id INTEGER NOT NULL DEFAULT 0, "
                       "session_id TEXT NOT NULL DEFAULT '', scope_id TEXT NOT NULL, file_id TEXT NOT NULL, "
                       "grant_id TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, "
                       "used_at INTEGER)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_download_ticket_expiry ON download_ticket(expires_at)"),
    };
    QString failure;
    if (!execAll(db, statements, &failure)) {
        setErr(err, QStringLiteral("download_ticket_schema_failed:") + failure);
        return false;
    }
    return true;
}
