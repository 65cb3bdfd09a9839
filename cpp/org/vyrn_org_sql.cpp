
/*
 * Runs prepared statements, ends write transactions and parses integers for the organisation code.
 * A caller steps the query that run() executed, and after its own BEGIN finishes with either
 * commit() or rollback().
 */
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_org_sql.h"

#include <QDateTime>

namespace vyrn_org {

bool run(QSqlQuery& q, const QString& sql, const QVariantList& values)
{
    // Qt expects forward-only mode before the statement is prepared or executed, so this stays
    // first.
    q.setForwardOnly(true);
    if (!vyrnPrepare(q, sql))
        return false;
    for (const QVariant& v : values)
        q.addBindValue(v);
    return q.exec();
}

void rollback(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

bool commit(QSqlDatabase db, QString* dbError)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    if (dbError)
        *dbError = q.lastError().text();
    return false;
}

bool isUniqueViolation(const QSqlError& error)
{
    return error.nativeErrorCode() == QLatin1String("2067") || error.text().contains(QLatin1String("UNIQUE"));
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

bool parseInt64(const QString& text, qint64* out)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    // The scan allows ASCII digits and one leading sign. A lone "+" passes it, but toLongLong
    // refuses that, and also 9223372036854775808, one above the largest qint64.
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        const bool sign = i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+'));
        if (!sign && (c < QLatin1Char('0') || c > QLatin1Char('9')))
            return false;
    }
    bool ok = false;
    const qint64 v = t.toLongLong(&ok, 10);
    if (!ok)
        return false;
    if (out)
        *out = v;
    return true;
}

}  // namespace vyrn_org
