// The copy runs in four steps inside one PostgreSQL transaction: the schema text without its built-in rows and
// without its triggers (the copied rows are the rows, and a seeding or counting trigger would add to them), the
// tables copied in dependency order, every table read back and checked against what was read from SQLite, then the
// sequences and the triggers. Nothing is committed unless every table matches.
#include "db/vyrn_copy_to_postgresql.h"

#include "db/vyrn_db.h"
#include "db/vyrn_db_schema.h"
#include "db/vyrn_postgres_connection.h"
#include "db/vyrn_sql_error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace {

// Hands back false so that a failing step can set its error and leave in one statement, return
// fail(...). A null err is allowed and drops the text.
bool fail(QString* err, const QString& text)
{
    if (err)
        *err = text;
    return false;
}

// A named connection removed when the scope ends.
class ScopedConnection {
public:
    explicit ScopedConnection(const QString& role)
        : name_(QStringLiteral("copy-%1-%2").arg(role, QUuid::createUuid().toString(QUuid::Id128)))
    {
    }
    ~ScopedConnection()
    {
        // The member handle has to go before removeDatabase, since Qt complains that a connection
        // is still in use while a QSqlDatabase refers to it. Queries on it must be gone too; in
        // Copier they are all locals of its methods.
        if (db.isValid()) {
            db.close();
            db = QSqlDatabase();
        }
        // The name was never registered when a check failed before the connection was added.
        if (QSqlDatabase::contains(name_))
            QSqlDatabase::removeDatabase(name_);
    }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    const QString& name() const { return name_; }

    QSqlDatabase db;

private:
    QString name_;
};

// One value's canonical text: its kind, its length and its bytes, so that no two rows run together the same.
void addCanonicalValue(QCryptographicHash* hash, const QSqlQuery& q, int column)
{
    // NULL gets a mark without a length, so it differs from an empty text, which hashes as "T0:".
    if (q.isNull(column)) {
        hash->addData("N;");
        return;
    }
    const QVariant v = q.value(column);
    QByteArray kind;
    QByteArray bytes;
    // The kind follows the type the driver returned, and the integer widths and bool share one
    // kind because the two databases may report the same column differently: 42 hashes as "I2:42"
    // whether it comes as Int or LongLong, and true as "I1:1".
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        kind = "I";
        bytes = QByteArray::number(v.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        kind = "R";
        // Seventeen significant digits tell any two different doubles apart; 0.1 becomes
        // "R19:0.10000000000000001".
        bytes = QByteArray::number(v.toDouble(), 'g', 17);
        break;
    case QMetaType::QByteArray:
        kind = "B";
        bytes = v.toByteArray();
        break;
    default:
        kind = "T";
        bytes = v.toString().toUtf8();
        break;
    }
    // The length in front fixes where each value ends: "ab","c" hashes as "T2:abT1:c" and "a","bc"
    // as "T1:aT2:bc".
    hash->addData(kind + QByteArray::number(bytes.size()) + ':');
    hash->addData(bytes);
}

// The digest depends on column order, so the source and target queries must name their columns in
// the same order; copyAll passes one list of names to both.
QByteArray rowDigest(const QSqlQuery& q, int columns)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int i = 0; i < columns; ++i)
        addCanonicalValue(&hash, q, i);
    return hash.result();
}

// Sorts the caller's row digests in place, because neither SELECT has an ORDER BY and the
// databases may return rows in different orders. Duplicate rows stay in the list, so a row present
// twice on one side and once on the other changes the result. Row digests are all 32 bytes and
// need no separator.
QByteArray tableDigest(std::vector<QByteArray>* rows)
{
    std::sort(rows->begin(), rows->end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QByteArray& r : *rows)
        hash.addData(r);
    return hash.result();
}

// A column of a PostgreSQL table; identity marks those whose sequence must be moved on after the
// rows are in.
struct TargetColumn {
    QString name;
    bool identity = false;
};

// Does one copy, through one call of run(). Each step returns false with err_ set, and the steps
// build on one another: checkSource fills sourceTables_ and sequences_, which checkSameTables and
// moveSequence read later. The config, report and error pointers are only borrowed and must
// outlive the object.
class Copier {
public:
    Copier(const VyrnConfig& config, VyrnCopyReport* report, QString* err)
        : config_(config), report_(report), err_(err), source_(QStringLiteral("sqlite")),
          target_(QStringLiteral("postgresql"))
    {
    }

    bool run()
    {
        // The source is locked and checked before the target is contacted, so an unusable source
        // ends the copy without a PostgreSQL connection.
        if (!openSource() || !checkSource() || !openTarget())
            return false;
        // PostgreSQL creates tables transactionally, so a rollback removes the new schema along
        // with the rows and the target is empty again for another attempt.
        if (!target_.db.transaction())
            return fail(err_, QStringLiteral("copy_begin_failed:") + target_.db.lastError().text());
        if (!copyAll()) {
            target_.db.rollback();
            return false;
        }
        if (!target_.db.commit()) {
            // The text is taken before the rollback, which can replace the connection's last
            // error.
            const QString detail = target_.db.lastError().text();
            target_.db.rollback();
            return fail(err_, QStringLiteral("copy_commit_failed:") + detail);
        }
        // Ends the exclusive transaction opened in openSource. The copy only read from SQLite, and
        // the target is already committed, so the outcome here does not change the result.
        QSqlQuery(source_.db).exec(QStringLiteral("COMMIT"));
        return true;
    }

private:
    bool openSource()
    {
        const QString path = config_.dbPath;
        report_->source = path;
        // SQLite creates a missing file when it opens it, so without this test a mistyped path
        // would leave an empty database behind.
        if (path.isEmpty() || !QFileInfo(path).isFile())
            return fail(err_, QStringLiteral("copy_source_missing:") + path);
        if (config_.database.postgresql.connection.isEmpty())
            return fail(err_, QStringLiteral("copy_target_connection_missing"));
        source_.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), source_.name());
        source_.db.setDatabaseName(path);
        // No waiting for a lock: a file in use is reported at once instead of after the driver's
        // default timeout.
        source_.db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        if (!source_.db.open())
            return fail(err_, QStringLiteral("copy_source_open_failed:") + source_.db.lastError().text());
        // The exclusive lock is refused while any other connection, of any process, has the file open, and keeps
        // a server from starting on it until the copy ends.
        QSqlQuery q(source_.db);
        // The locking mode comes first because in WAL mode BEGIN EXCLUSIVE alone still lets
        // readers in. The transaction stays open for the whole copy, so every table is read from
        // the same state.
        if (q.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE")) && q.exec(QStringLiteral("BEGIN EXCLUSIVE")))
            return true;
        if (vyrnSqlErrorKind(q.lastError()) == VyrnSqlErrorKind::Busy)
            return fail(err_, QStringLiteral("copy_source_in_use:") + path);
        return fail(err_, QStringLiteral("copy_source_open_failed:") + q.lastError().text());
    }

    // A query without a row succeeds and gives an invalid QVariant; false means that the statement
    // failed. checkSource relies on the difference when it looks for a live server.
    bool sourceScalar(const QString& sql, QVariant* value)
    {
        QSqlQuery q(source_.db);
        if (!q.exec(sql))
            return fail(err_, QStringLiteral("copy_source_read_failed:") + q.lastError().text());
        *value = q.next() ? q.value(0) : QVariant();
        return true;
    }

    bool checkSource()
    {
        QVariant version;
        if (!sourceScalar(QStringLiteral("SELECT MAX(version) FROM schema_version"), &version))
            return false;
        // Older and newer versions are both refused, since the tables must match the PostgreSQL
        // schema file. An empty schema_version table gives NULL, which reads as 0.
        if (version.toInt() != VyrnDb::kCurrentSchemaVersion)
            return fail(err_, QStringLiteral("copy_source_schema_version:%1:%2")
                                  .arg(version.toInt())
                                  .arg(VyrnDb::kCurrentSchemaVersion));
        // A server that ended without its orderly stop leaves its row open; it counts as running until its
        // heartbeat is older than the instance timeout.
        QVariant live;
        // With a timeout of 30 seconds, a row whose heartbeat is exactly 30 seconds old still
        // blocks the copy and one of 31 seconds does not.
        if (!sourceScalar(QStringLiteral("SELECT instance_id FROM server_instance WHERE ended_at IS NULL AND "
                                         "heartbeat_at >= CAST(strftime('%s','now') AS INTEGER) - %1 "
                                         "ORDER BY heartbeat_at DESC LIMIT 1")
                              .arg(config_.cluster.instanceTimeoutSec),
                          &live))
            return false;
        if (live.isValid())
            return fail(err_, QStringLiteral("copy_source_node_running:") + live.toString());
        QSqlQuery q(source_.db);
        // The underscore is escaped because LIKE would take it for any character; only SQLite's
        // own tables, such as sqlite_sequence, are left out.
        if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                   "'sqlite\\_%' ESCAPE '\\'")))
            return fail(err_, QStringLiteral("copy_source_read_failed:") + q.lastError().text());
        while (q.next())
            sourceTables_.insert(q.value(0).toString());
        // sqlite_sequence exists only once a table with AUTOINCREMENT has been created, so a
        // failing query is no error here: sequences_ stays empty and moveSequence goes by the
        // highest copied id.
        if (q.exec(QStringLiteral("SELECT name, seq FROM sqlite_sequence")))
            while (q.next())
                sequences_.insert(q.value(0).toString(), q.value(1).toLongLong());
        return true;
    }

    bool openTarget()
    {
        if (!vyrnOpenPostgresConnection(config_.database, target_.name(), &target_.db, err_))
            return false;
        QSqlQuery q(target_.db);
        if (!q.exec(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                   "current_schema() ORDER BY table_name")))
            return fail(err_, QStringLiteral("copy_target_read_failed:") + q.lastError().text());
        QStringList present;
        while (q.next())
            present << q.value(0).toString();
        // Even one table or view in the current schema stops the copy, so copied rows never mix
        // with others. The message names at most five.
        if (!present.isEmpty())
            return fail(err_, QStringLiteral("copy_target_not_empty:") + present.mid(0, 5).join(u','));
        return true;
    }

    bool targetExec(const QString& sql, const char* step)
    {
        QSqlQuery q(target_.db);
        if (q.exec(sql))
            return true;
        // The three texts go into one arg call, which fills all places in a single pass; a percent
        // sign in the database's message or in the SQL is therefore not taken for a place.
        return fail(err_, QStringLiteral("copy_%1_failed:%2:%3")
                              .arg(QLatin1String(step), q.lastError().text(), sql.simplified().left(160)));
    }

    bool createSchema(QStringList* triggers)
    {
        const QString sqlite = VyrnDb::schemaFilePath();
        // The PostgreSQL schema is expected in the same directory as the SQLite schema file.
        const QString path =
            sqlite.isEmpty() ? QString() : QFileInfo(sqlite).dir().filePath(QStringLiteral("zulvas-postgresql.sql"));
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
            return fail(err_, QStringLiteral("copy_schema_not_found:") + path);
        // SET LOCAL lasts until the transaction ends, so this has an effect only inside the one
        // run() has begun.
        if (!targetExec(QStringLiteral("SET LOCAL client_min_messages = warning"), "schema"))
            return false;
        for (const QString& statement : schemaStatements(QString::fromUtf8(file.readAll()))) {
            if (statement.startsWith(QLatin1String("INSERT"), Qt::CaseInsensitive))
                continue;
            // The match is on this exact opening. A trigger written as plain CREATE TRIGGER in the
            // schema file would be created at once and fire on the copied rows.
            if (statement.startsWith(QLatin1String("CREATE OR REPLACE TRIGGER"), Qt::CaseInsensitive)) {
                triggers->append(statement);
                continue;
            }
            if (!targetExec(statement, "schema"))
                return false;
        }
        return true;
    }

    // The target's tables with their columns, and the order that puts every table after those it references.
    bool readTargetTables(QStringList* order, QHash<QString, QList<TargetColumn>>* columns)
    {
        // The ordinal order matters: checkSameTables compares these names position by position
        // with SQLite's.
        QSqlQuery q(target_.db);
        if (!q.exec(QStringLiteral("SELECT table_name, column_name, is_identity FROM information_schema.columns "
                                   "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position")))
            return fail(err_, QStringLiteral("copy_target_read_failed:") + q.lastError().text());
        while (q.next())
            (*columns)[q.value(0).toString()].append(
                TargetColumn{q.value(1).toString(), q.value(2).toString() == QLatin1String("YES")});
        QMap<QString, QSet<QString>> references;
        // Gives tables without references an entry too; otherwise they would never be placed or
        // copied.
        for (auto it = columns->cbegin(); it != columns->cend(); ++it)
            references[it.key()];
        if (!q.exec(QStringLiteral("SELECT c.conrelid::regclass::text, c.confrelid::regclass::text FROM "
                                   "pg_constraint c WHERE c.contype = 'f' AND c.connamespace = "
                                   "current_schema()::regnamespace")))
            return fail(err_, QStringLiteral("copy_target_read_failed:") + q.lastError().text());
        while (q.next())
            if (q.value(0).toString() != q.value(1).toString())
                references[q.value(0).toString()].insert(q.value(1).toString());
        // Repeatedly the tables whose references are all placed, by name; a row referencing its own table relies
        // on ids growing with time, as SQLite handed them out.
        QSet<QString> placed;
        // Tables placed earlier in a pass already count for later ones. With a referencing c, and
        // b and c free, the first pass places b and c and the second a, giving b, c, a.
        while (placed.size() < references.size()) {
            bool progress = false;
            for (auto it = references.cbegin(); it != references.cend(); ++it) {
                if (placed.contains(it.key()) || !(it.value() - placed).isEmpty())
                    continue;
                order->append(it.key());
                placed.insert(it.key());
                progress = true;
            }
            // A pass that places nothing would repeat for ever, as when a references b and b
            // references a.
            if (!progress)
                return fail(err_, QStringLiteral("copy_schema_mismatch:reference_cycle"));
        }
        return true;
    }

    // Requires the same tables on both sides and, in each, the same column names in the same
    // order. Column types are not compared here; a value that changes on the way shows up in
    // verifyTable.
    bool checkSameTables(const QStringList& order, const QHash<QString, QList<TargetColumn>>& columns)
    {
        for (const QString& table : order)
            if (!sourceTables_.contains(table))
                return fail(err_, QStringLiteral("copy_schema_mismatch:table_missing_in_source:") + table);
        for (const QString& table : sourceTables_)
            if (!columns.contains(table))
                return fail(err_, QStringLiteral("copy_schema_mismatch:table_missing_in_target:") + table);
        for (const QString& table : order) {
            QSqlQuery q(source_.db);
            if (!q.exec(QStringLiteral("SELECT name FROM pragma_table_info('%1')").arg(table)))
                return fail(err_, QStringLiteral("copy_source_read_failed:") + q.lastError().text());
            QStringList source;
            while (q.next())
                source << q.value(0).toString();
            QStringList target;
            for (const TargetColumn& c : columns.value(table))
                target << c.name;
            if (source != target)
                return fail(err_, QStringLiteral("copy_schema_mismatch:columns:%1:sqlite=%2:postgresql=%3")
                                      .arg(table, source.join(u','), target.join(u',')));
        }
        return true;
    }

    // An INSERT of `rows` rows of `columns` values each, prepared once for every batch of that size.
    bool prepareInsert(const QString& table, const QString& list, int columns, int rows, QSqlQuery* write)
    {
        // For two columns and three rows the values part becomes (?,?),(?,?),(?,?), the order in
        // which copyTable lays out its batch.
        QStringList row;
        for (int i = 0; i < columns; ++i)
            row << QStringLiteral("?");
        const QString one = QLatin1Char('(') + row.join(u',') + QLatin1Char(')');
        QStringList all;
        for (int i = 0; i < rows; ++i)
            all << one;
        if (write->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES %3").arg(table, list, all.join(u','))))
            return true;
        return fail(err_, QStringLiteral("copy_table_failed:%1:%2").arg(table, write->lastError().text()));
    }

    // values holds whole rows one after another, and its size must equal the number of
    // placeholders prepared. Each call then overwrites every value bound for the batch before.
    bool insertRows(const QString& table, QSqlQuery* write, const QVariantList& values)
    {
        for (qsizetype i = 0; i < values.size(); ++i)
            write->bindValue(int(i), values.at(i));
        if (write->exec())
            return true;
        return fail(err_, QStringLiteral("copy_table_failed:%1:%2").arg(table, write->lastError().text()));
    }

    bool copyTable(const QString& table, const QStringList& names, VyrnCopiedTable* copied)
    {
        const QString list = names.join(QStringLiteral(", "));
        QSqlQuery read(source_.db);
        // Spares Qt from caching rows already passed, so memory for a large table goes to one
        // batch and a 32-byte digest per row.
        read.setForwardOnly(true);
        if (!read.exec(QStringLiteral("SELECT %1 FROM %2").arg(list, table)))
            return fail(err_, QStringLiteral("copy_table_failed:%1:%2").arg(table, read.lastError().text()));
        // Rows go over in statements of about a thousand values, one prepared statement for all full batches: a
        // statement per row, or one prepared per batch, takes about twice as long.
        const int n = int(names.size());
        // Eight columns give 125 rows per statement, three give 333 rows or 999 values; above 1000
        // columns it is still one row. n is not zero, as a table is known here only through its
        // columns.
        const int batchRows = std::max(1, 1000 / n);
        QSqlQuery full(target_.db);
        bool fullPrepared = false;
        QVariantList batch;
        batch.reserve(batchRows * n);
        std::vector<QByteArray> digests;
        while (read.next()) {
            for (int i = 0; i < n; ++i)
                batch.append(read.value(i));
            // The digest is taken from the value as SQLite returned it, before binding, so a
            // change made by the driver or by the target's column type is found on reading back.
            digests.push_back(rowDigest(read, n));
            if (batch.size() < qsizetype(batchRows) * n)
                continue;
            // Prepared at the first full batch, so a table smaller than one batch never needs this
            // statement.
            if (!fullPrepared && !prepareInsert(table, list, n, batchRows, &full))
                return false;
            fullPrepared = true;
            if (!insertRows(table, &full, batch))
                return false;
            batch.clear();
        }
        // next() returns false at the end and on an error alike; without this test a broken read
        // would pass for a shorter table.
        if (read.lastError().isValid())
            return fail(err_, QStringLiteral("copy_table_failed:%1:%2").arg(table, read.lastError().text()));
        // The remainder needs a statement with fewer placeholders: 300 rows of eight columns go as
        // two batches of 125, then 400 values as 50 rows.
        if (!batch.isEmpty()) {
            QSqlQuery rest(target_.db);
            if (!prepareInsert(table, list, n, int(batch.size() / n), &rest) || !insertRows(table, &rest, batch))
                return false;
        }
        copied->name = table;
        copied->rows = qint64(digests.size());
        copied->digest = tableDigest(&digests);
        return true;
    }

    bool verifyTable(const QStringList& names, const VyrnCopiedTable& copied)
    {
        // Reads on the connection that wrote the rows, so it sees them before the commit.
        QSqlQuery q(target_.db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT %1 FROM %2").arg(names.join(QStringLiteral(", ")), copied.name)))
            return fail(err_, QStringLiteral("copy_verify_failed:%1:%2").arg(copied.name, q.lastError().text()));
        std::vector<QByteArray> digests;
        while (q.next())
            digests.push_back(rowDigest(q, int(names.size())));
        // The count is compared first so that missing or extra rows are reported as numbers
        // instead of a bare digest mismatch.
        if (qint64(digests.size()) != copied.rows)
            return fail(err_, QStringLiteral("copy_verify_failed:%1:rows:sqlite=%2:postgresql=%3")
                                  .arg(copied.name)
                                  .arg(copied.rows)
                                  .arg(digests.size()));
        if (tableDigest(&digests) != copied.digest)
            return fail(err_, QStringLiteral("copy_verify_failed:%1:digest").arg(copied.name));
        return true;
    }

    // Past both the highest copied id and the highest SQLite ever handed out: AUTOINCREMENT never reuses the id
    // of a deleted row, and neither does the copy.
    bool moveSequence(const QString& table, const QString& column)
    {
        QSqlQuery q(target_.db);
        if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(%1), 0) FROM %2").arg(column, table)) || !q.next())
            return fail(err_, QStringLiteral("copy_sequence_failed:%1:%2").arg(table, q.lastError().text()));
        // Rows inserted with explicit ids do not advance the sequence. With a highest copied id of
        // 40 and 55 recorded by SQLite, it is set to 55 and the next new row gets 56.
        const qint64 last = std::max(q.value(0).toLongLong(), sequences_.value(table, 0));
        // A table that never had a row keeps its fresh sequence; setval would refuse 0, which is
        // below the sequence's minimum of 1.
        if (last < 1)
            return true;
        return targetExec(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), %3)")
                              .arg(table, column)
                              .arg(last),
                          "sequence");
    }

    bool copyAll()
    {
        QStringList triggers;
        QStringList order;
        QHash<QString, QList<TargetColumn>> columns;
        // The order is fixed: the catalog can be read only after the schema exists, and the
        // comparison needs what was read from it.
        if (!createSchema(&triggers) || !readTargetTables(&order, &columns) || !checkSameTables(order, columns))
            return false;
        for (const QString& table : order) {
            QStringList names;
            for (const TargetColumn& c : columns.value(table))
                names << c.name;
            VyrnCopiedTable copied;
            if (!copyTable(table, names, &copied) || !verifyTable(names, copied))
                return false;
            for (const TargetColumn& c : columns.value(table))
                if (c.identity && !moveSequence(table, c.name))
                    return false;
            // A later failure leaves these entries in the report although the rollback undoes the
            // rows, so the report counts only when run() returns true.
            report_->rows += copied.rows;
            report_->tables.append(copied);
        }
        // Created once all tables are filled and verified, in the order of the schema file.
        for (const QString& trigger : triggers)
            if (!targetExec(trigger, "trigger"))
                return false;
        return true;
    }

    const VyrnConfig& config_;
    VyrnCopyReport* report_;
    QString* err_;
    // Declared before target_ and so destroyed after it: when a copy fails, the SQLite file stays
    // locked until the PostgreSQL connection is closed.
    ScopedConnection source_;
    ScopedConnection target_;
    QSet<QString> sourceTables_;
    // The last id SQLite handed out, by table name; a table without AUTOINCREMENT has no entry and
    // reads as 0.
    QHash<QString, qint64> sequences_;
};

}  // namespace

bool vyrnCopyDbToPostgresql(const VyrnConfig& config, VyrnCopyReport* report, QString* err)
{
    *report = VyrnCopyReport();
    // Both connections close when copier goes out of scope, on success and on failure.
    Copier copier(config, report, err);
    return copier.run();
}

// Builds the text from its arguments alone, without checking that the copy succeeded; it is meant
// for a report whose copy returned true.
QString vyrnCopyReportText(const VyrnConfig& config, const VyrnCopyReport& report)
{
    QString text = QStringLiteral("copied %1 rows in %2 tables from %3 into PostgreSQL, every table checked\n")
                       .arg(report.rows)
                       .arg(report.tables.size())
                       .arg(report.source);
    // Empty tables are left out of the list but count in the first line's total. Of the digest, 16
    // of the 64 hex characters are shown.
    for (const VyrnCopiedTable& t : report.tables)
        if (t.rows > 0)
            text += QStringLiteral("  %1 %2 rows sha256 %3\n")
                        .arg(t.name)
                        .arg(t.rows)
                        .arg(QString::fromLatin1(t.digest.toHex().left(16)));
    // Built as JSON objects so that quotes and backslashes in the connection text come out escaped
    // and the line can be pasted into the configuration.
    QJsonObject postgresql{{QStringLiteral("connection"), config.database.postgresql.connection}};
    if (!config.database.postgresql.passwordFile.isEmpty())
        postgresql.insert(QStringLiteral("passwordFile"), config.database.postgresql.passwordFile);
    const QJsonObject database{{QStringLiteral("engine"), QStringLiteral("postgresql")},
                               {QStringLiteral("postgresql"), postgresql}};
    text += QStringLiteral("\nTo start the node on PostgreSQL, set in its configuration (%1)\n  \"database\": %2\n"
                           "and remove \"dbPath\". The data folder (dataRoot %3) is used as it is. Keep the SQLite "
                           "file until the node runs well on PostgreSQL: it is the way back.\n")
                .arg(config.configPath.isEmpty() ? QStringLiteral("-c") : config.configPath,
                     QString::fromUtf8(QJsonDocument(database).toJson(QJsonDocument::Compact)), config.dataRoot);
    return text;
}
