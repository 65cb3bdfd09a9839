/*
 * Guard-clause helpers that fill in whichever error outputs the caller passed, then return the
 * refusal value, next to small text and number helpers.
 */
#include "core/vyrn_error_kit.h"

#include "core/vyrn_common.h"

#include <QSqlError>
#include <QSqlQuery>

#include <limits>

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

void setErr(QString* err, int* status, const QString& code, int httpStatus)
{
    if (err)
        *err = code;
    if (status)
        *status = httpStatus;
}

bool fail(QString* err, const QString& text)
{
    setErr(err, text);
    return false;
}

bool fail(QString* err, const char* code)
{
    setErr(err, QString::fromLatin1(code));
    return false;
}

bool refuse(QString* err, int* status, const QString& code, int httpStatus)
{
    setErr(err, status, code, httpStatus);
    return false;
}

QJsonObject refuseJson(QString* err, int* status, const QString& code, int httpStatus)
{
    setErr(err, status, code, httpStatus);
    return {};
}

QString dbText(const QSqlQuery& q)
{
    return sqliteErrorText(q.lastError());
}

QString notNull(const QString& text)
{
    // The literal is empty but not null; Qt binds a null QString as SQL NULL.
    return text.isNull() ? QStringLiteral("") : text;
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    // Compares against max - b because forming a + b first could overflow, which is undefined:
    // with b = 10, any a above max - 10 gives max.
    if (b > 0 && a > std::numeric_limits<qint64>::max() - b)
        return std::numeric_limits<qint64>::max();
    return a + b;
}
