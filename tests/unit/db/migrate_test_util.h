// Shared pieces of the migration tests: databases at a chosen version (the version-40 fixture or a bare version
// table), a content dump for "nothing changed" checks, file digests and captured log lines.
#pragma once

#include "db_test_util.h"
#include "support/log_capture.h"
#include "zulvas_test_paths.h"

#include "db/vyrn_db_migrate.h"
#include "support/qstring_print.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMutex>
#include <QMutexLocker>

#include <ostream>
#include <string>

inline QString fixtureV40Path()
{
    return QStringLiteral(ZULVAS_SOURCE_DIR "/tests/fixtures/schema_v40.sql");
}

// Runs a SQL file whose statements end with ";" at a line end, on a plain connection (no standard pragmas, so
// the file keeps SQLite's default auto-vacuum mode unless the text sets one). Empty on success.
inline QString runSqlFile(const QString& dbPath, const QString& sqlPath, const QString& firstStatement = QString())
{
    QFile f(sqlPath);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("cannot read ") + sqlPath;
    QDir().mkpath(QFileInfo(dbPath).absolutePath());
    DbInspector in(dbPath);
    if (!firstStatement.isEmpty()) {
        const QString e = in.exec(firstStatement);
        if (!e.isEmpty())
            return e;
    }
    for (const QString& piece : QString::fromUtf8(f.readAll()).split(QStringLiteral(";\n"))) {
        QString sql;
        for (const QString& line : piece.split(u'\n'))
            if (!line.trimmed().startsWith(QStringLiteral("--")))
                sql += line + u'\n';
        if (sql.trimmed().isEmpty())
            continue;
        const QString e = in.exec(sql);
        if (!e.isEmpty())
            return e + QStringLiteral(" in: ") + sql.left(200);
    }
    return QString();
}

// A database holding only a version table with the given rows (none for an empty table), in incremental mode
// so no conversion happens before the version is read.
inline QString makeVersionOnlyDb(const QString& dbPath, const QList<int>& versions)
{
    QDir().mkpath(QFileInfo(dbPath).absolutePath());
    DbInspector in(dbPath);
    QString e = in.exec(QStringLiteral("PRAGMA auto_vacuum=2"));
    if (e.isEmpty())
        e = in.exec(QStringLiteral(
            "CREATE TABLE schema_version(version INTEGER NOT NULL UNIQUE, applied_at INTEGER NOT NULL)"));
    for (int v : versions)
        if (e.isEmpty())
            e = in.exec(QStringLiteral("INSERT INTO schema_version VALUES(%1, 1)").arg(v));
    return e;
}

inline QList<int> schemaVersions(const QString& dbPath)
{
    DbInspector in(dbPath);
    QList<int> out;
    for (const QString& v : in.column(QStringLiteral("SELECT version FROM schema_version ORDER BY version")))
        out << v.toInt();
    return out;
}

inline QList<int> versionRange(int from, int to)
{
    QList<int> out;
    for (int v = from; v <= to; ++v)
        out << v;
    return out;
}

// Object definitions and rows of every table, in a stable order; optionally leaving columns of one table out.
inline std::string dumpDatabaseContent(const QString& path, const QString& skipTable = QString(),
                                       const QStringList& skipColumns = {})
{
    DbInspector in(path);
    QStringList out = in.column(QStringLiteral(
        "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY type, name"));
    const QStringList tables = in.column(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND (name NOT LIKE 'sqlite_%' OR name = 'sqlite_sequence') "
        "ORDER BY name"));
    for (const QString& t : tables) {
        QSqlQuery q(in.db());
        q.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(t));
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i) {
                if (t == skipTable && skipColumns.contains(q.record().fieldName(i)))
                    continue;
                cells << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
            }
            out << t + QLatin1Char('|') + cells.join(QLatin1Char('|'));
        }
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

inline QByteArray fileSha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

inline QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QStringList dirEntries(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

using zulvas_test::LogCapture;
