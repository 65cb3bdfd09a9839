/*
 * Hooks SQLite's statement trace on a Qt connection, collects each distinct SQL text as it starts
 * to run, and later asks SQLite for the plans of recorded statements that name given tables. Table
 * names are found by pattern matching on the SQL text, not by parsing it. The connection must stay
 * open as long as the trace lives, since the raw handle is used for explaining and again in the
 * destructor.
 */
#include "support/statement_plans.h"

#include <QRegularExpression>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace zulvas_test
{

namespace
{

sqlite3* nativeHandle(const QSqlDatabase& db)
{
    const QVariant v = db.driver() ? db.driver()->handle() : QVariant();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    // The variant holds the pointer itself, so constData() points at a pointer; the type name
    // check above makes the cast valid.
    return *static_cast<sqlite3* const*>(v.constData());
}

QRegularExpression tableReference(const QString& table)
{
    // "FROM users u" and "FROM users AS u" both capture u; "FROM users WHERE" captures WHERE,
    // which scanning() sorts out.
    return QRegularExpression(QStringLiteral("\\b(?:FROM|JOIN|UPDATE|INTO)\\s+%1\\b(?:\\s+(?:AS\\s+)?(\\w+))?")
                                  .arg(QRegularExpression::escape(table)),
                              QRegularExpression::CaseInsensitiveOption);
}

}  // namespace

StatementTrace::StatementTrace(const QSqlDatabase& db) : db_(db)
{
    sqlite3* h = nativeHandle(db);
    handle_ = h;
    // SQLite keeps one trace callback per connection, so a second trace on the same one would
    // replace this.
    if (h)
        sqlite3_trace_v2(h, SQLITE_TRACE_STMT, &StatementTrace::onStatement, this);
}

StatementTrace::~StatementTrace()
{
    if (handle_)
        sqlite3_trace_v2(static_cast<sqlite3*>(handle_), 0, nullptr, nullptr);
}

int StatementTrace::onStatement(unsigned type, void* ctx, void*, void* text)
{
    const char* sql = static_cast<const char*>(text);
    // Trigger programs report themselves as "-- TRIGGER name".
    if (type != SQLITE_TRACE_STMT || !sql || qstrncmp(sql, "--", 2) == 0)
        return 0;
    auto* self = static_cast<StatementTrace*>(ctx);
    const QString statement = QString::fromUtf8(sql).trimmed();
    if (!self->statements_.contains(statement))
        self->statements_.append(statement);
    return 0;
}

bool StatementTrace::touched(const QString& table) const
{
    const QRegularExpression ref = tableReference(table);
    for (const QString& s : statements_) {
        if (ref.match(s).hasMatch())
            return true;
    }
    return false;
}

QStringList StatementTrace::scanning(const QStringList& tables) const
{
    QStringList out;
    for (const QString& statement : statements_) {
        const QString upper = statement.left(16).toUpper();
        if (!upper.startsWith(QLatin1String("SELECT")) && !upper.startsWith(QLatin1String("UPDATE")) &&
            !upper.startsWith(QLatin1String("DELETE")) && !upper.startsWith(QLatin1String("WITH")))
            continue;
        // Plans call an aliased table by its alias, so for "FROM users u" both users and u are
        // looked for.
        QStringList names;
        for (const QString& table : tables) {
            auto it = tableReference(table).globalMatch(statement);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                names << table;
                const QString alias = m.captured(1);
                static const QStringList keywords{"WHERE", "ON",  "JOIN",  "LEFT",  "INNER",  "ORDER", "GROUP",
                                                  "LIMIT", "SET", "USING", "CROSS", "WINDOW", "UNION"};
                if (!alias.isEmpty() && !keywords.contains(alias.toUpper()))
                    names << alias;
            }
        }
        if (names.isEmpty())
            continue;
        sqlite3_stmt* plan = nullptr;
        // EXPLAIN QUERY PLAN lists the plan without running the statement, so its parameters can
        // stay unbound.
        const QByteArray explain = QByteArrayLiteral("EXPLAIN QUERY PLAN ") + statement.toUtf8();
        QStringList steps;
        bool scans = false;
        if (sqlite3_prepare_v2(static_cast<sqlite3*>(handle_), explain.constData(), int(explain.size()), &plan,
                               nullptr) != SQLITE_OK) {
            // Reported rather than skipped, so that a statement whose plan cannot be read does not
            // pass as free of scans.
            out << statement + QStringLiteral("\n    (no plan: ") +
                       QString::fromUtf8(sqlite3_errmsg(static_cast<sqlite3*>(handle_))) + QLatin1Char(')');
            continue;
        }
        while (sqlite3_step(plan) == SQLITE_ROW) {
            const QString detail = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
            steps << detail;
            for (const QString& name : names) {
                // The whole text must match: "SCAN u" counts, "SCAN u USING COVERING INDEX i" does
                // not.
                if (detail == QLatin1String("SCAN ") + name)
                    scans = true;
            }
        }
        sqlite3_finalize(plan);
        if (scans)
            out << statement + QStringLiteral("\n    ") + steps.join(QStringLiteral("\n    "));
    }
    return out;
}

}  // namespace zulvas_test
