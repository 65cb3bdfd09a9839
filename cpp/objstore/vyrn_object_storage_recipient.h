// An object-storage recipient as a value: the row of `object_storage_recipient`, the rules its stored fields obey,
// and the JSON forms in which it leaves the service (administration view, send option, frozen endpoint snapshot).
// Pure functions; nothing here touches the database beyond reading the current row of a query.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE

struct VyrnObjectStorageRecipient {
    qint64 id = 0;
    QString recipientId;
    QString nodeId;  // the configured node id when loaded one by one; empty from the list readers
    QString name;
    QString endpoint;
    QString endpointOrigin;
    QStringList resolvedAddresses;
    QString region;
    QString bucket;
    QString prefix;
    int configVersion = 0;
    bool enabled = false;
};

// The columns every recipient query selects first, in this order (then, as column 11, whether a secret row exists).
inline constexpr char kObjectStorageRecipientColumns[] =
    "r.id, r.recipient_id, r.name, r.endpoint, r.endpoint_origin, r.resolved_addresses_json, r.region, r.bucket, "
    "r.object_prefix, r.enabled, r.config_version";

// Columns 0 to 10 of the query's current row.
VyrnObjectStorageRecipient readObjectStorageRecipientRow(const QSqlQuery& query);

// "<bucket>/<prefix>" when a prefix is set, else the bucket.
QString objectStorageTargetSummary(const VyrnObjectStorageRecipient& recipient);
// The administration view: endpoint shows the origin.
QJsonObject objectStorageRecipientJson(const VyrnObjectStorageRecipient& recipient);
// One entry of the send form's option list.
QJsonObject objectStorageRecipientOptionJson(const VyrnObjectStorageRecipient& recipient);
// What a send task freezes: the administration view with endpoint as stored, plus endpointOrigin,
// resolvedAddresses and endpointValidationVersion 1.
QJsonObject objectStorageEndpointSnapshotJson(const VyrnObjectStorageRecipient& recipient);

// A JSON array of strings as a clean list: trimmed, empty ones dropped, distinct, sorted; anything that is not a
// JSON array gives an empty list (a non-string element counts as empty).
QStringList objectStorageStringListFromJson(const QString& jsonText);

// 1 to 128 UTF-16 units, no control character (0-31, 127).
bool isValidObjectStorageName(const QString& name);
// 1 to 128 of [a-z0-9-], not starting or ending with "-".
bool isValidObjectStorageRegion(const QString& region);
// The lower-cased bucket: 3 to 63 characters of [a-z0-9.-] (or lower-case letters and decimal digits above
// ASCII), no "." or "-" at either end, none of "..", ".-", "-.".
bool isValidObjectStorageBucket(const QString& bucket);
// Trimmed, "\" as "/", slashes at both ends removed; refused (empty, ok false) when longer than 512, with "//",
// a "." or ".." part, or a control character. The empty prefix is valid.
QString normalizeObjectStoragePrefix(const QString& input, bool* ok);
