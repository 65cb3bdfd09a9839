// Expanding the engine forms: one pass over the statement text that copies quoted strings, quoted names and
// comments as they are and replaces each {form} outside them. The per-connection cache is in vyrn_db.cpp, beside
// the connection's other kept state.
#include "db/vyrn_sql_forms.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QStringList>

namespace {

bool failed(QString* err, const QString& reason)
{
    if (err)
        *err = QStringLiteral("sql_form_failed:") + reason;
    return false;
}

// The end (one past) of the quoted string, quoted name or comment that starts at i, or i when none starts there.
qsizetype skipQuotedOrComment(const QString& s, qsizetype i)
{
    const qsizetype n = s.size();
    const QChar c = s.at(i);
    if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('[')) {
        const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
        qsizetype j = i + 1;
        while (j < n) {
            if (s.at(j) == close) {
                if (close != QLatin1Char(']') && j + 1 < n && s.at(j + 1) == close) {
                    j += 2;  // a doubled quote stands for itself
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        return n;
    }
    if (c == QLatin1Char('-') && i + 1 < n && s.at(i + 1) == QLatin1Char('-')) {
        const qsizetype end = s.indexOf(QLatin1Char('\n'), i);
        return end < 0 ? n : end + 1;
    }
    if (c == QLatin1Char('/') && i + 1 < n && s.at(i + 1) == QLatin1Char('*')) {
        const qsizetype end = s.indexOf(QLatin1String("*/"), i + 2);
        return end < 0 ? n : end + 2;
    }
    return i;
}

// The arguments of a form, split at the commas outside parentheses, quotes and comments, each trimmed.
bool splitArguments(const QString& s, QStringList* args)
{
    int depth = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < s.size();) {
        const qsizetype skipped = skipQuotedOrComment(s, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        const QChar c = s.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')') && --depth < 0)
            return false;
        else if (c == QLatin1Char(',') && depth == 0) {
            args->append(s.mid(start, i - start).trimmed());
            start = i + 1;
        }
        ++i;
    }
    if (depth != 0)
        return false;
    const QString last = s.mid(start).trimmed();
    if (!last.isEmpty() || !args->isEmpty())
        args->append(last);
    return true;
}

// The segments of a JSON path argument: a quoted literal of names made of letters, digits and '_', joined by '.'.
bool jsonPathSegments(const QString& literal, QStringList* segments)
{
    if (literal.size() < 3 || !literal.startsWith(QLatin1Char('\'')) || !literal.endsWith(QLatin1Char('\'')))
        return false;
    *segments = literal.mid(1, literal.size() - 2).split(QLatin1Char('.'));
    for (const QString& part : *segments) {
        if (part.isEmpty())
            return false;
        for (const QChar c : part) {
            if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_'))
                return false;
        }
    }
    return true;
}

// A GLOB pattern (a quoted literal) as an anchored POSIX regular expression: '*' any run, '?' one character,
// brackets as they are (GLOB's "[^...]" is the regex's too), everything else literal. False when it is no literal.
bool globAsRegex(const QString& literal, QString* regex)
{
    if (literal.size() < 2 || !literal.startsWith(QLatin1Char('\'')) || !literal.endsWith(QLatin1Char('\'')))
        return false;
    const QString glob = literal.mid(1, literal.size() - 2).replace(QLatin1String("''"), QLatin1String("'"));
    QString out = QStringLiteral("^");
    for (qsizetype i = 0; i < glob.size(); ++i) {
        const QChar c = glob.at(i);
        if (c == QLatin1Char('*')) {
            out += QLatin1String(".*");
        } else if (c == QLatin1Char('?')) {
            out += QLatin1Char('.');
        } else if (c == QLatin1Char('[')) {
            // A ']' first in the set (after an optional '^') is one of its characters.
            qsizetype j = i + 1;
            if (j < glob.size() && glob.at(j) == QLatin1Char('^'))
                ++j;
            if (j < glob.size() && glob.at(j) == QLatin1Char(']'))
                ++j;
            while (j < glob.size() && glob.at(j) != QLatin1Char(']'))
                ++j;
            if (j >= glob.size())
                return false;
            out += glob.mid(i, j - i + 1);
            i = j;
        } else if (QStringLiteral(".+(){}|\\^$").contains(c)) {
            out += QLatin1Char('\\');
            out += c;
        } else {
            out += c;
        }
    }
    out += QLatin1Char('$');
    *regex = QLatin1Char('\'') + out.replace(QLatin1String("'"), QLatin1String("''")) + QLatin1Char('\'');
    return true;
}

bool isIdentifier(const QString& s)
{
    if (s.isEmpty() || s.at(0).isDigit())
        return false;
    for (const QChar c : s) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

// Where PostgreSQL's "ON CONFLICT DO NOTHING" goes: before a RETURNING clause outside parentheses, else after the
// statement's last word (before a closing ';' and any comment after it).
qsizetype conflictClauseAt(const QString& s)
{
    int depth = 0;
    qsizetype lastCode = 0;
    for (qsizetype i = 0; i < s.size();) {
        const qsizetype skipped = skipQuotedOrComment(s, i);
        if (skipped != i) {
            if (s.at(i) != QLatin1Char('-') && s.at(i) != QLatin1Char('/'))
                lastCode = skipped;  // a quoted string or name, not a comment
            i = skipped;
            continue;
        }
        const QChar c = s.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        else if (depth == 0 && (c == QLatin1Char('r') || c == QLatin1Char('R')) &&
                 s.mid(i, 9).compare(QLatin1String("RETURNING"), Qt::CaseInsensitive) == 0 &&
                 (i == 0 || !(s.at(i - 1).isLetterOrNumber() || s.at(i - 1) == QLatin1Char('_'))) &&
                 (i + 9 >= s.size() || !(s.at(i + 9).isLetterOrNumber() || s.at(i + 9) == QLatin1Char('_'))))
            return i;
        if (!c.isSpace() && c != QLatin1Char(';'))
            lastCode = i + 1;
        ++i;
    }
    return lastCode;
}

// SQLite's numbered placeholders ("?1") as PostgreSQL's ("$1"), and then every plain "?" as the number after the
// largest one before it, as SQLite numbers it. A text with plain "?" only stays as it is: the driver numbers those.
QString numberedPlaceholders(const QString& s)
{
    bool numbered = false;
    for (qsizetype i = 0; i + 1 < s.size() && !numbered; ++i)
        numbered = s.at(i) == QLatin1Char('?') && s.at(i + 1).isDigit();
    if (!numbered)
        return s;
    QString out;
    out.reserve(s.size() + 8);
    int largest = 0;
    for (qsizetype i = 0; i < s.size();) {
        const qsizetype skipped = skipQuotedOrComment(s, i);
        if (skipped != i) {
            out.append(QStringView(s).mid(i, skipped - i));
            i = skipped;
            continue;
        }
        if (s.at(i) != QLatin1Char('?')) {
            out.append(s.at(i++));
            continue;
        }
        qsizetype j = i + 1;
        while (j < s.size() && s.at(j).isDigit())
            ++j;
        const int number = j > i + 1 ? s.mid(i + 1, j - i - 1).toInt() : largest + 1;
        largest = qMax(largest, number);
        out.append(QLatin1Char('$') + QString::number(number));
        i = j;
    }
    return out;
}

struct Expansion {
    VyrnSqlEngine engine;
    bool insertOrIgnore = false;
};

bool expandForm(Expansion& x, const QString& name, const QStringList& args, bool hasArguments, QString* out,
                QString* err)
{
    const bool pg = x.engine == VyrnSqlEngine::Postgresql;
    auto arity = [&](int lo, int hi) {
        if (args.size() >= lo && args.size() <= hi && (hi == 0) != hasArguments)
            return true;
        return failed(err, QStringLiteral("%1 takes %2 argument(s), given %3")
                               .arg(name, lo == hi ? QString::number(lo) : QStringLiteral("%1 or %2").arg(lo).arg(hi))
                               .arg(args.size()));
    };
    for (const QString& a : args) {
        if (a.isEmpty())
            return failed(err, QStringLiteral("%1 has an empty argument").arg(name));
    }
    if (name == QLatin1String("now")) {
        if (!arity(0, 0))
            return false;
        // statement_timestamp(), not now(): now() is the transaction's start, SQLite's 'now' the statement's.
        *out = pg ? QStringLiteral("CAST(FLOOR(EXTRACT(EPOCH FROM statement_timestamp())) AS BIGINT)")
                  : QStringLiteral("CAST(strftime('%s','now') AS INTEGER)");
        return true;
    }
    if (name == QLatin1String("json_field")) {
        QStringList path;
        if (!arity(2, 2))
            return false;
        if (!jsonPathSegments(args[1], &path))
            return failed(err, QStringLiteral("json_field takes a quoted path of names joined by '.'"));
        *out = pg ? QStringLiteral("((%1)::jsonb #>> '{%2}')").arg(args[0], path.join(QLatin1Char(',')))
                  : QStringLiteral("json_extract(%1, '$.%2')").arg(args[0], path.join(QLatin1Char('.')));
        return true;
    }
    if (name == QLatin1String("json_set")) {
        QStringList path;
        if (!arity(3, 3))
            return false;
        if (!jsonPathSegments(args[1], &path))
            return failed(err, QStringLiteral("json_set takes a quoted path of names joined by '.'"));
        *out = pg ? QStringLiteral("CAST(jsonb_set(CAST(%1 AS jsonb), '{%2}', to_jsonb(%3)) AS TEXT)")
                        .arg(args[0], path.join(QLatin1Char(',')), args[2])
                  : QStringLiteral("json_set(%1, '$.%2', %3)").arg(args[0], path.join(QLatin1Char('.')), args[2]);
        return true;
    }
    if (name == QLatin1String("json_pick")) {
        QStringList path;
        if (!arity(2, 2))
            return false;
        if (!jsonPathSegments(args[1], &path) || path.size() != 1)
            return failed(err, QStringLiteral("json_pick takes one quoted field name"));
        // jsonb's "->" keeps the field's JSON type, where "->>" would turn a number into text.
        *out = pg ? QStringLiteral("CAST(jsonb_build_object(%2, (%1)::jsonb -> %2) AS TEXT)").arg(args[0], args[1])
                  : QStringLiteral("json_object(%2, json_extract(%1, '$.%3'))").arg(args[0], args[1], path.first());
        return true;
    }
    if (name == QLatin1String("json_valid")) {
        if (!arity(1, 1))
            return false;
        // PostgreSQL before 16 has no test of JSON that cannot fail; a text that opens and closes as an object or
        // an array passes, which the texts the server writes itself always do.
        *out = pg ? QStringLiteral("((%1) ~ '^\\s*(\\{.*\\}|\\[.*\\])\\s*$')").arg(args[0])
                  : QStringLiteral("json_valid(%1)").arg(args[0]);
        return true;
    }
    if (name == QLatin1String("json_array_at")) {
        QStringList path;
        if (!arity(2, 2))
            return false;
        if (!jsonPathSegments(args[1], &path))
            return failed(err, QStringLiteral("json_array_at takes a quoted path of names joined by '.'"));
        const QString pgPath = path.join(QLatin1Char(','));
        const QString sqlitePath = path.join(QLatin1Char('.'));
        *out = pg ? QStringLiteral("(CASE WHEN jsonb_typeof((%1)::jsonb #> '{%2}')='array' "
                                   "THEN (%1)::jsonb #>> '{%2}' END)")
                        .arg(args[0], pgPath)
                  : QStringLiteral("CASE WHEN json_type(%1, '$.%2')='array' THEN json_extract(%1, '$.%2') END")
                        .arg(args[0], sqlitePath);
        return true;
    }
    if (name == QLatin1String("json_elements")) {
        if (!arity(2, 2))
            return false;
        if (!isIdentifier(args[1]))
            return failed(err, QStringLiteral("json_elements takes a plain alias as its second argument"));
        *out = pg ? QStringLiteral("jsonb_array_elements_text((%1)::jsonb) AS %2(value)").arg(args[0], args[1])
                  : QStringLiteral("json_each(%1) AS %2").arg(args[0], args[1]);
        return true;
    }
    if (name == QLatin1String("json_rows")) {
        if (!arity(2, 2))
            return false;
        if (!isIdentifier(args[1]))
            return failed(err, QStringLiteral("json_rows takes a plain alias as its second argument"));
        // The position from 0 as SQLite's json_each numbers an array; the element stays JSON for its "->>" reads.
        *out = pg ? QStringLiteral("(SELECT vyrn_row.value, vyrn_row.ordinality - 1 AS key FROM "
                                   "jsonb_array_elements(CAST(%1 AS jsonb)) WITH ORDINALITY AS "
                                   "vyrn_row(value, ordinality)) AS %2")
                        .arg(args[0], args[1])
                  : QStringLiteral("json_each(%1) AS %2").arg(args[0], args[1]);
        return true;
    }
    if (name == QLatin1String("ilike")) {
        if (!arity(2, 3))
            return false;
        // PostgreSQL's LIKE has '\' as its escape unless told otherwise; SQLite's has none.
        const QString escape = args.size() == 3 ? args[2] : (pg ? QStringLiteral("''") : QString());
        *out = QStringLiteral("(%1 %2 %3%4)")
                   .arg(args[0], pg ? QStringLiteral("ILIKE") : QStringLiteral("LIKE"), args[1],
                        escape.isEmpty() ? QString() : QStringLiteral(" ESCAPE ") + escape);
        return true;
    }
    if (name == QLatin1String("max") || name == QLatin1String("min")) {
        if (!arity(2, 2))
            return false;
        if (!pg) {
            *out = QStringLiteral("%1(%2, %3)").arg(name.toUpper(), args[0], args[1]);
            return true;
        }
        // GREATEST and LEAST pass over a NULL, where SQLite's two-argument MAX and MIN answer NULL. Each argument
        // stands once, so that a placeholder in it binds once and takes its type from the other argument.
        *out = QStringLiteral("(SELECT CASE WHEN count(v) = 2 THEN %1(v) END FROM (VALUES (%2), (%3)) AS vyrn_pair(v))")
                   .arg(name.toUpper(), args[0], args[1]);
        return true;
    }
    if (name == QLatin1String("all_digits")) {
        if (!arity(1, 1))
            return false;
        // SQLite's text is the one its partial indexes over such keys were made with, term for term (IFNULL, not
        // COALESCE, and no parentheses, which would nest the terms differently), so that a query holding the form
        // still uses them. Hence the form stands only as a term of an AND.
        *out = pg ? QStringLiteral("COALESCE(%1,'') ~ '^[0-9]+$'").arg(args[0])
                  : QStringLiteral("IFNULL(%1,'') GLOB '[0-9]*' AND NOT IFNULL(%1,'') GLOB '*[^0-9]*'").arg(args[0]);
        return true;
    }
    if (name == QLatin1String("total")) {
        if (!arity(1, 1))
            return false;
        *out = pg ? QStringLiteral("CAST(COALESCE(SUM(%1), 0) AS DOUBLE PRECISION)").arg(args[0])
                  : QStringLiteral("TOTAL(%1)").arg(args[0]);
        return true;
    }
    if (name == QLatin1String("group_concat")) {
        if (!arity(1, 8))
            return false;
        // SQLite's separator is ',' unless named; PostgreSQL's string_agg takes text and names it always.
        const QString separator = args.size() >= 2 ? args[1] : QStringLiteral("','");
        QString value = args[0];
        const bool distinct = value.startsWith(QLatin1String("DISTINCT "), Qt::CaseInsensitive);
        if (distinct)
            value = value.mid(9).trimmed();
        if (distinct && args.size() >= 2)
            return failed(err, QStringLiteral("group_concat with DISTINCT takes no separator"));
        // The terms after the separator order the values: PostgreSQL's string_agg by them, while SQLite (which
        // takes no ORDER BY in an aggregate before 3.44) joins the rows in the order its FROM gives them, so the
        // statement reads them from a subquery ordered by the same terms.
        const QStringList order = args.mid(2);
        if (!pg) {
            *out = QStringLiteral("GROUP_CONCAT(%1%2)")
                       .arg(distinct ? QStringLiteral("DISTINCT ") + value : value,
                            args.size() >= 2 ? QStringLiteral(", ") + separator : QString());
            return true;
        }
        *out = QStringLiteral("string_agg(%1CAST(%2 AS TEXT), %3%4)")
                   .arg(distinct ? QStringLiteral("DISTINCT ") : QString(), value, separator,
                        order.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", ")));
        return true;
    }
    if (name == QLatin1String("capped_sum")) {
        if (!arity(1, 1))
            return false;
        // SQLite sums in floating point (no overflow) and clamps; PostgreSQL's SUM of integers is exact.
        *out = pg ? QStringLiteral("CAST(LEAST(COALESCE(SUM(%1), 0), 9223372036854775807) AS BIGINT)").arg(args[0])
                  : QStringLiteral("CAST(MIN(TOTAL(%1), 9223372036854775807.0) AS INTEGER)").arg(args[0]);
        return true;
    }
    if (name == QLatin1String("indexed_by")) {
        if (!arity(1, 1))
            return false;
        if (!isIdentifier(args[0]))
            return failed(err, QStringLiteral("indexed_by takes an index name"));
        // PostgreSQL's planner takes no such instruction; the index is there for it to choose.
        *out = pg ? QString() : QStringLiteral("INDEXED BY %1").arg(args[0]);
        return true;
    }
    if (name == QLatin1String("unindexed")) {
        if (!arity(1, 1))
            return false;
        *out = pg ? args[0] : QLatin1Char('+') + args[0];
        return true;
    }
    if (name == QLatin1String("zeroblob")) {
        if (!arity(1, 1))
            return false;
        *out = pg ? QStringLiteral("decode(repeat('00', CAST(%1 AS INTEGER)), 'hex')").arg(args[0])
                  : QStringLiteral("zeroblob(%1)").arg(args[0]);
        return true;
    }
    if (name == QLatin1String("glob")) {
        if (!arity(2, 2))
            return false;
        QString regex;
        if (!globAsRegex(args[1], &regex))
            return failed(err, QStringLiteral("glob takes a quoted pattern with closed brackets"));
        *out = pg ? QStringLiteral("(%1 ~ %2)").arg(args[0], regex)
                  : QStringLiteral("(%1 GLOB %2)").arg(args[0], args[1]);
        return true;
    }
    if (name == QLatin1String("ordered_join")) {
        if (!arity(0, 0))
            return false;
        // SQLite's CROSS JOIN keeps the tables in the order written and takes an ON; PostgreSQL's CROSS JOIN takes
        // none, and its planner orders an inner join itself.
        *out = pg ? QStringLiteral("JOIN") : QStringLiteral("CROSS JOIN");
        return true;
    }
    if (name == QLatin1String("insert_or_ignore")) {
        if (!arity(0, 0))
            return false;
        if (x.insertOrIgnore)
            return failed(err, QStringLiteral("insert_or_ignore stands once in a statement"));
        x.insertOrIgnore = true;
        *out = pg ? QStringLiteral("INSERT") : QStringLiteral("INSERT OR IGNORE");
        return true;
    }
    return failed(err, QStringLiteral("unknown form \"%1\"").arg(name));
}

}  // namespace

VyrnSqlEngine vyrnSqlEngineOf(const QSqlDatabase& db)
{
    return db.driverName() == QLatin1String("QPSQL") ? VyrnSqlEngine::Postgresql : VyrnSqlEngine::Sqlite;
}

// SQLite's own spelling of the statement's time, which texts shared with SQLite-only code and tests still hold.
const QLatin1String kSqliteNow("CAST(strftime('%s','now') AS INTEGER)");

bool vyrnExpandSqlForms(VyrnSqlEngine engine, const QString& text, QString* out, QString* err)
{
    QString spelled;
    if (engine == VyrnSqlEngine::Postgresql && text.contains(kSqliteNow))
        spelled = QString(text).replace(kSqliteNow, QLatin1String("{now}"));
    const QString& sql = spelled.isNull() ? text : spelled;
    Expansion x{engine};
    QString result;
    result.reserve(sql.size() + 64);
    const qsizetype n = sql.size();
    for (qsizetype i = 0; i < n;) {
        const qsizetype skipped = skipQuotedOrComment(sql, i);
        if (skipped != i) {
            result.append(QStringView(sql).mid(i, skipped - i));
            i = skipped;
            continue;
        }
        if (sql.at(i) != QLatin1Char('{')) {
            result.append(sql.at(i++));
            continue;
        }
        qsizetype j = i + 1;
        while (j < n && (sql.at(j).isLower() || sql.at(j) == QLatin1Char('_')))
            ++j;
        const QString name = sql.mid(i + 1, j - i - 1);
        QStringList args;
        bool hasArguments = false;
        if (j < n && sql.at(j) == QLatin1Char('(')) {
            // The matching parenthesis, past nested ones and anything quoted.
            int depth = 0;
            qsizetype k = j;
            while (k < n) {
                const qsizetype past = skipQuotedOrComment(sql, k);
                if (past != k) {
                    k = past;
                    continue;
                }
                if (sql.at(k) == QLatin1Char('('))
                    ++depth;
                else if (sql.at(k) == QLatin1Char(')') && --depth == 0)
                    break;
                ++k;
            }
            if (k >= n || !splitArguments(sql.mid(j + 1, k - j - 1), &args))
                return failed(err, QStringLiteral("the arguments of \"%1\" do not close").arg(name));
            hasArguments = true;
            j = k + 1;
        }
        if (name.isEmpty() || j >= n || sql.at(j) != QLatin1Char('}'))
            return failed(err, QStringLiteral("a brace at %1 opens no form").arg(i));
        // A form may stand in another's argument.
        for (QString& a : args) {
            if (!vyrnExpandSqlForms(engine, a, &a, err))
                return false;
        }
        QString piece;
        if (!expandForm(x, name, args, hasArguments, &piece, err))
            return false;
        result.append(piece);
        i = j + 1;
    }
    if (x.insertOrIgnore && engine == VyrnSqlEngine::Postgresql)
        result.insert(conflictClauseAt(result), QStringLiteral(" ON CONFLICT DO NOTHING "));
    if (engine == VyrnSqlEngine::Postgresql)
        result = numberedPlaceholders(result);
    if (out)
        *out = result;
    return true;
}

bool vyrnReserveRowIds(const QSqlDatabase& db, const QString& table, qsizetype count, QList<qint64>* ids,
                       QSqlError* error)
{
    ids->clear();
    if (count <= 0)
        return true;
    QSqlQuery q(db);
    const auto fail = [&]() {
        if (error)
            *error = q.lastError();
        ids->clear();
        return false;
    };
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql) {
        // Values of one sequence that other sessions draw from too, so not always consecutive.
        if (!q.prepare(QStringLiteral("SELECT nextval(pg_get_serial_sequence(CAST(? AS TEXT), 'id')) "
                                      "FROM generate_series(1, CAST(? AS BIGINT)) ORDER BY 1")))
            return fail();
        q.addBindValue(table);
        q.addBindValue(qint64(count));
        if (!q.exec())
            return fail();
        ids->reserve(count);
        while (q.next())
            ids->append(q.value(0).toLongLong());
        if (q.lastError().isValid() || ids->size() != count)
            return fail();
        return true;
    }
    // The larger of the table's AUTOINCREMENT counter and its largest id, as SQLite numbers a row without an id.
    if (!q.prepare(QStringLiteral("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name=?),0), "
                                  "COALESCE((SELECT MAX(id) FROM \"%1\"),0))+1")
                       .arg(table)))
        return fail();
    q.addBindValue(table);
    if (!q.exec() || !q.next())
        return fail();
    const qint64 first = q.value(0).toLongLong();
    ids->reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        ids->append(first + i);
    return true;
}

qint64 vyrnInsertReturningId(QSqlQuery& q)
{
    const qint64 id = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return id;
}

bool vyrnPrepare(QSqlQuery& q, const QString& sql)
{
    const bool pg = q.driver() && q.driver()->dbmsType() == QSqlDriver::PostgreSQL;
    if (!pg && !sql.contains(QLatin1Char('{')))
        return q.prepare(sql);
    QString expanded;
    if (!vyrnExpandSqlForms(pg ? VyrnSqlEngine::Postgresql : VyrnSqlEngine::Sqlite, sql, &expanded))
        return q.prepare(sql);
    return q.prepare(expanded);
}
