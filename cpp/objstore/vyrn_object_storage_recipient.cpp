/*
 * Turns a stored recipient row into a value, checks and normalises the fields a caller may set,
 * and shapes the value into JSON. The row reader depends on the column order of
 * kObjectStorageRecipientColumns and passes the stored address text through the string-list
 * parser. The JSON builders share one target summary, and the snapshot builder starts from the
 * administration view and then overwrites part of it. The validators only judge their input, while
 * the prefix function also rewrites it, so callers must store what it returns. No state is kept
 * between calls.
 */
#include "objstore/vyrn_object_storage_recipient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace
{

// Codes 128 to 159 are not counted as control: 31 and 127 match, 133 does not.
bool isControl(QChar c)
{
    return c.unicode() < 32 || c.unicode() == 127;
}

}  // namespace

// Reads by position, so a column moved or added in kObjectStorageRecipientColumns has to be
// matched here. The query must already stand on a row. nodeId is not among the columns and stays
// empty until the caller sets it.
VyrnObjectStorageRecipient readObjectStorageRecipientRow(const QSqlQuery& query)
{
    VyrnObjectStorageRecipient r;
    r.id = query.value(0).toLongLong();
    r.recipientId = query.value(1).toString();
    r.name = query.value(2).toString();
    r.endpoint = query.value(3).toString();
    r.endpointOrigin = query.value(4).toString();
    r.resolvedAddresses = objectStorageStringListFromJson(query.value(5).toString());
    r.region = query.value(6).toString();
    r.bucket = query.value(7).toString();
    r.prefix = query.value(8).toString();
    r.enabled = query.value(9).toLongLong() != 0;
    r.configVersion = query.value(10).toInt();
    return r;
}

QString objectStorageTargetSummary(const VyrnObjectStorageRecipient& recipient)
{
    if (recipient.prefix.isEmpty())
        return recipient.bucket;
    return QStringLiteral("%1/%2").arg(recipient.bucket, recipient.prefix);
}

QJsonObject objectStorageRecipientJson(const VyrnObjectStorageRecipient& recipient)
{
    QJsonObject out;
    out.insert(QStringLiteral("recipientId"), recipient.recipientId);
    out.insert(QStringLiteral("name"), recipient.name);
    out.insert(QStringLiteral("endpoint"), recipient.endpointOrigin);
    out.insert(QStringLiteral("region"), recipient.region);
    out.insert(QStringLiteral("bucket"), recipient.bucket);
    out.insert(QStringLiteral("prefix"), recipient.prefix);
    out.insert(QStringLiteral("targetSummary"), objectStorageTargetSummary(recipient));
    out.insert(QStringLiteral("enabled"), recipient.enabled);
    out.insert(QStringLiteral("configVersion"), recipient.configVersion);
    out.insert(QStringLiteral("recipientType"), QStringLiteral("object_storage"));
    out.insert(QStringLiteral("nodeId"), recipient.nodeId);
    return out;
}

QJsonObject objectStorageRecipientOptionJson(const VyrnObjectStorageRecipient& recipient)
{
    QJsonObject out;
    out.insert(QStringLiteral("recipientId"), recipient.recipientId);
    out.insert(QStringLiteral("name"), recipient.name);
    out.insert(QStringLiteral("bucket"), recipient.bucket);
    out.insert(QStringLiteral("prefix"), recipient.prefix);
    out.insert(QStringLiteral("targetSummary"), objectStorageTargetSummary(recipient));
    out.insert(QStringLiteral("enabled"), recipient.enabled);
    out.insert(QStringLiteral("configVersion"), recipient.configVersion);
    out.insert(QStringLiteral("recipientType"), QStringLiteral("object_storage"));
    out.insert(QStringLiteral("nodeId"), recipient.nodeId);
    return out;
}

QJsonObject objectStorageEndpointSnapshotJson(const VyrnObjectStorageRecipient& recipient)
{
    QJsonObject out = objectStorageRecipientJson(recipient);
    // insert() replaces an existing key, so this must come after the administration view, which
    // put the origin under the same name.
    out.insert(QStringLiteral("endpoint"), recipient.endpoint);
    out.insert(QStringLiteral("endpointOrigin"), recipient.endpointOrigin);
    out.insert(QStringLiteral("resolvedAddresses"), QJsonArray::fromStringList(recipient.resolvedAddresses));
    out.insert(QStringLiteral("endpointValidationVersion"), 1);
    return out;
}

QStringList objectStorageStringListFromJson(const QString& jsonText)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(jsonText.toUtf8(), &parseError);
    // The parse error is not passed on: broken text and an empty array look the same to the
    // caller.
    if (parseError.error != QJsonParseError::NoError || !doc.isArray())
        return {};
    QStringList out;
    QSet<QString> seen;
    for (const QJsonValue& v : doc.array()) {
        const QString text = v.toString().trimmed();
        if (text.isEmpty() || seen.contains(text))
            continue;
        seen.insert(text);
        out.append(text);
    }
    // Sorting makes the result independent of the stored order. For [" b", "a", "b", 3] the loop
    // keeps "b" and "a", drops the second "b" as a duplicate after trimming and the number as
    // empty, and this yields a, b.
    std::sort(out.begin(), out.end());
    return out;
}

bool isValidObjectStorageName(const QString& name)
{
    if (name.isEmpty() || name.size() > 128)
        return false;
    return std::none_of(name.cbegin(), name.cend(), isControl);
}

bool isValidObjectStorageRegion(const QString& region)
{
    if (region.isEmpty() || region.size() > 128)
        return false;
    // front() and back() need a non-empty text, which the length check above ensures.
    if (region.front() == QLatin1Char('-') || region.back() == QLatin1Char('-'))
        return false;
    // Upper case is refused, not folded: "eu-1" passes, "EU-1" does not.
    for (const QChar c : region) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'))
            return false;
    }
    return true;
}

bool isValidObjectStorageBucket(const QString& bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63)
        return false;
    const auto edge = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char('-'); };
    if (edge(bucket.front()) || edge(bucket.back()))
        return false;
    // Two dashes in a row remain allowed: "a--b" passes, "a.-b" and "a..b" do not.
    if (bucket.contains(QLatin1String("..")) || bucket.contains(QLatin1String(".-")) ||
        bucket.contains(QLatin1String("-.")))
        return false;
    for (const QChar c : bucket) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.')
            continue;
        // Characters are tested one UTF-16 unit at a time, so a letter stored as a surrogate pair
        // fails here, whatever its own category.
        if (u > 127 && (c.category() == QChar::Letter_Lowercase || c.category() == QChar::Number_DecimalDigit))
            continue;
        return false;
    }
    return true;
}

QString normalizeObjectStoragePrefix(const QString& input, bool* ok)
{
    // Set first so that each early return reports refusal. Callers must look at ok, because an
    // empty result is also what a valid empty prefix gives.
    if (ok)
        *ok = false;
    QString text = input.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Runs after the backslashes are converted, so "\a\b\" becomes "a/b". The length limit below
    // therefore counts only what is left after stripping.
    while (text.startsWith(QLatin1Char('/')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (text.size() > 512 || text.contains(QLatin1String("//")))
        return QString();
    // For an empty text or "/" nothing is left, the list has no parts, the loop does not run and
    // the prefix is accepted as empty.
    const QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
        if (std::any_of(part.cbegin(), part.cend(), isControl))
            return QString();
    }
    if (ok)
        *ok = true;
    // Never the null text: it is bound as a column value, and a null text would be stored as NULL.
    return text.isNull() ? QStringLiteral("") : text;
}
