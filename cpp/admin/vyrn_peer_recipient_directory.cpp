/*
 * Answers whether a peer knows a user name by running the administration's directory search for it
 * and picking the exact match from the rows that come back. There are three outcomes: an error
 * code with false, a certain absence with true and an empty profile, or a match copied into the
 * profile. Nothing is kept between calls.
 */
#include "admin/vyrn_peer_recipient_directory.h"

#include "admin/vyrn_admin_service.h"

#include <QJsonArray>

namespace
{

// Only the first page is read, so this also limits how many rows a peer that does not narrow to
// the name can list for the match.
constexpr int kRowsAsked = 100;

}  // namespace

bool peerRecipientFromDirectory(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                                const QString& peerNodeId, const QString& username, VyrnPeerRecipientProfile* profile,
                                QString* err)
{
    const QJsonObject request{{QStringLiteral("targetNodeId"), peerNodeId},
                              {QStringLiteral("kw"), username},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("pageIdx"), 0},
                              {QStringLiteral("pageRow"), kRowsAsked}};
    QString code;
    int status = 200;
    const QJsonObject answer = VyrnAdminService(config, db).targetNodeDirectoryUserSrh(caller, request, &code, &status);
    if (!code.isEmpty()) {
        if (err)
            *err = code;
        return false;
    }
    const QJsonArray rows = answer.value(QStringLiteral("rows")).toArray();
    QJsonObject match;
    bool listed = false;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("username")).toString() == username) {
            match = row;
            listed = true;
            break;
        }
    }
    if (!listed) {
        // Not listed: certain only when the answer held every match.
        const qint64 total = answer.value(QStringLiteral("total")).toVariant().toLongLong();
        // With 100 rows listed of a total of 250, the name may be among the other 150, so the
        // lookup fails instead of reporting an absence.
        if (total > rows.size()) {
            if (err)
                *err = QStringLiteral("peer_directory_inconclusive");
            return false;
        }
        // A certain absence is a successful lookup: callers must read found, not just the return
        // value.
        if (profile)
            *profile = VyrnPeerRecipientProfile{};
        return true;
    }
    if (profile) {
        VyrnPeerRecipientProfile found;
        // A disabled account counts as not found, although its name, department and title are
        // still filled in.
        found.found = !match.value(QStringLiteral("disabled")).toBool(false);
        found.username = match.value(QStringLiteral("username")).toString();
        found.displayName = match.value(QStringLiteral("displayName")).toString();
        if (found.displayName.isEmpty())
            found.displayName = match.value(QStringLiteral("name")).toString();
        found.department = match.value(QStringLiteral("departmentPath")).toString();
        if (found.department.isEmpty())
            found.department = match.value(QStringLiteral("departmentName")).toString();
        found.title = match.value(QStringLiteral("title")).toString();
        *profile = found;
    }
    return true;
}
