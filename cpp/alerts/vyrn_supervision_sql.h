// Small statement and output helpers shared by the supervision source files (not for other areas).
#pragma once

#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace vyrn_supervision
{

inline void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

// Prepares and runs one statement with positional binds.
inline bool exec(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (!vyrnPrepare(q, sql))
        return false;
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec();
}

inline QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Unix seconds as local "yyyy-MM-ddTHH:mm:ss"; empty for 0 or less.
QString localTime(qint64 seconds);

}  // namespace vyrn_supervision
