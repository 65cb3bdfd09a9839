// Small helpers shared by the antivirus source files; not part of the service's interface.
#pragma once

#include "security/vyrn_antivirus.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMetaType>
#include <QVariant>

namespace vyrn_antivirus {

inline qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

inline QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

inline QVariant idOrNull(qint64 id)
{
    return id < 1 ? QVariant(QMetaType::fromType<qint64>()) : QVariant(id);
}

inline QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The details text as an object; an empty object when it is not one.
inline QJsonObject parseObject(const QString& text, bool* ok = nullptr)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (ok)
        *ok = error.error == QJsonParseError::NoError && doc.isObject();
    return doc.isObject() ? doc.object() : QJsonObject();
}

inline void setError(QString* err, const QString& code)
{
    if (err)
        *err = code;
}

inline void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

// The lower-case hex SHA-256 of a file read in 1 MiB blocks; empty when it cannot be read to its end.
QString fileSha256Hex(const QString& path);

}  // namespace vyrn_antivirus
