// Per-user source-IP whitelists. A whitelist is one deny row of `access_policy` per user ("USER-IP-ID-<id>")
// whose conditions name the user and the addresses it may work from; the access-policy evaluation enforces it.
// These helpers split, validate, write, read and remove such rows, and clean up the older rows keyed by user name
// ("USER-IP-<name>"). They open no transaction: callers run them inside theirs.
#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The largest id a JSON number may carry: a double holds every integer up to 2^53 - 1 exactly. Larger ids must
// come as strings.
constexpr double kMaxJsonNumberId = 9007199254740991.0;
// At most this many distinct users per bulk update.
constexpr int kMaxIpWhitelistTargets = 1000;

// At most this many entries (blank ones not counted) in one whitelist: "ip_whitelist_too_long".
constexpr int kMaxIpWhitelistEntries = 10000;

// Cells of an imported row: split at white space, ",", ";" and their full-width forms; empty parts dropped.
QStringList splitIpWhitelist(const QString& text);
// Trimmed, blank entries skipped, duplicates dropped (first seen kept). An entry is an IPv4 address in dotted
// decimal, an IPv6 address, or a pattern with "*" of at most 64 characters from [0-9A-Fa-f:.*]. Any other entry
// fails with "bad_ip_whitelist", a list of more than kMaxIpWhitelistEntries entries with "ip_whitelist_too_long";
// both leave *out untouched.
bool parseIpWhitelist(const QStringList& entries, QStringList* out, QString* err);
// True when the conditions text is an object naming exactly this user name with a `sourceIpNotIn` array.
bool ipWhitelistConditions(const QString& conditionsJson, const QString& username, QJsonArray* entries = nullptr);
QString legacyIpWhitelistPolicyId(const QString& username);
// Stores (or, for an empty list, removes) the user's row, then removes the user's legacy row. Codes:
// "ip_whitelist_write_failed:%1", "ip_whitelist_delete_failed:%1" and those of deleteLegacyIpWhitelist.
bool writeUserIpWhitelist(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 userId,
                          const QString& username, const QStringList& whitelist, QString* err);
// Removes the legacy row only when its conditions name this user: "ip_whitelist_legacy_lookup_failed:%1",
// "ip_whitelist_legacy_delete_failed:%1".
bool deleteLegacyIpWhitelist(QSqlDatabase db, const QString& corpId, const QString& username, QString* err);
// The user's entries, the id-keyed row first, then the legacy row. "ip_whitelist_read_failed:%1", or
// "ip_whitelist_policy_invalid" when the id-keyed row names another user; both with an empty array.
QJsonArray loadUserIpWhitelists(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 userId,
                                const QString& username, QString* err);
// 1 to 1000 distinct positive ids in first-seen order, else "bad_user_ip_whitelist_target".
bool parseIpWhitelistTargetIds(const QJsonValue& value, QList<qint64>* ids, QString* err);
