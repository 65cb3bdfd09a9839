/*
 * Turns approval JSON into compact text and back, hashes that text, and builds lists of approver
 * levels. The fingerprint is taken over the same compact form the object writer gives, so objects
 * with equal members hash alike whatever order they were filled in. A level is an object with
 * actorType and actorRef, and the level functions differ in who fills actorRef. No function here
 * keeps state between calls.
 */
#include "approval/vyrn_approval_json.h"

#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace {

QJsonObject userLevel(const QString& name)
{
    QJsonObject level;
    level.insert(QStringLiteral("actorType"), QString(approval::kActorUser));
    level.insert(QStringLiteral("actorRef"), name);
    return level;
}

}  // namespace

QString approvalJsonObjectText(const QJsonObject& object)
{
    // QJsonObject keeps its members ordered by name, so Qt's compact writer already gives the sorted form.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString approvalJsonArrayText(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonArray approvalJsonArrayFromText(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isArray() ? doc.array() : QJsonArray();
}

QJsonObject approvalJsonObjectFromText(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString approvalJsonFingerprint(const QJsonObject& object)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(object).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

QJsonArray builtInApprovalLevels(int count)
{
    // Out-of-range counts are pulled in, not refused: 0 gives one level and 7 gives three.
    const int n = qBound(1, count, 3);
    QJsonArray levels;
    for (int i = 0; i < n; ++i) {
        QJsonObject level;
        level.insert(QStringLiteral("actorType"), QString(approval::kActorInitiatorCandidate));
        level.insert(QStringLiteral("actorRef"), QString());
        levels.append(level);
    }
    return levels;
}

QJsonArray payloadApprovalLevels(const QJsonObject& payload)
{
    // Sources are tried in turn and the first that yields a level wins. A level array is returned
    // as it stands, while an empty one falls through to the names.
    for (const QString& key : {QStringLiteral("approvalLevels"), QStringLiteral("approval_levels")}) {
        const QJsonValue v = payload.value(key);
        if (v.isArray() && !v.toArray().isEmpty())
            return v.toArray();
    }
    QJsonArray named;
    for (const QJsonValue& v : payload.value(QStringLiteral("approverUsernames")).toArray()) {
        // A value that is not a string, or is blank after trimming, adds no level.
        const QString name = v.isString() ? v.toString().trimmed() : QString();
        if (!name.isEmpty())
            named.append(userLevel(name));
    }
    if (!named.isEmpty())
        return named;
    const QString one = jsonStringValue(payload, QStringLiteral("approverUsername"),
                                        jsonStringValue(payload, QStringLiteral("approver"), QString()));
    if (!one.isEmpty())
        return QJsonArray{userLevel(one)};
    return QJsonArray();
}
