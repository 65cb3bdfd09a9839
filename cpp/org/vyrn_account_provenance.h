// Account provenance: who made an account an approver it could steer. One row each time somebody creates an
// account, gives it approver power (a role carrying it, a department to lead, or the account switched on again
// while it holds it), resets its password or changes the mobile its sign-in codes go to. The approval reads these
// rows so that nobody approves its own request through an account it made or took over (the four-eyes rule), and
// the administration lists the pairs the rule holds apart. A change one makes to its own account leaves no row;
// an account of another plane (a platform administrator) leaves none either, it sends nothing in the tenant.
// Only reads and writes `account_provenance` (sql/zulvas.sql), on the caller's connection and inside its
// transaction where it has one.
#pragma once

#include <QJsonArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

namespace vyrn_account_provenance {

// The kinds of change a row records, as stored in `change_kind`.
inline constexpr char kCreated[] = "account_created";
inline constexpr char kApproverPowerGranted[] = "approver_power_granted";
inline constexpr char kPasswordReset[] = "password_reset";
inline constexpr char kSecondFactorReset[] = "second_factor_reset";

// Records that the caller made this change to the user at `at` (Unix seconds). Nothing is written when the
// caller is not a user of the same tenant or is the user itself. False with "account_provenance_write_failed:%1"
// (500) when the insert fails.
bool record(const QSqlDatabase& db, const AuthUser& caller, const QString& corpId, qint64 tenantId, qint64 userId,
            const char* kind, qint64 at, QString* err, int* status);
// The same for several users at once.
bool recordEach(const QSqlDatabase& db, const AuthUser& caller, const QString& corpId, qint64 tenantId,
                const QList<qint64>& userIds, const char* kind, qint64 at, QString* err, int* status);

// The latest change `actorUserId` made to `userId` at or after `since`: its kind and time. Answers true with
// *found false when there is none; false with "account_provenance_read_failed:%1" (500) when the read fails.
struct Change {
    QString kind;
    qint64 at = 0;
};
bool latestChangeBy(const QSqlDatabase& db, qint64 tenantId, qint64 userId, qint64 actorUserId, qint64 since,
                    bool* found, Change* change, QString* err, int* status);

// Every pair (actor, user) of the tenant with a change at or after `since`, newest first, at most `limit` pairs:
// {actorUserId, actorUsername, actorName, userId, username, name, kinds (each kind once), lastChangedAt}.
// False with "account_provenance_read_failed:%1" (500).
bool pairsSince(const QSqlDatabase& db, qint64 tenantId, qint64 since, int limit, QJsonArray* pairs, QString* err,
                int* status);

}  // namespace vyrn_account_provenance
