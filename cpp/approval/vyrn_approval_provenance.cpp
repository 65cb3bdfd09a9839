// The administrator's list of the pairs the four-eyes rule on account provenance holds apart: a user and an approver
// whose account it created, made an approver, or whose password or second factor it reset lately. The action engine refuses
// such an account the approval of that user's requests ("approval_self_provenance"); the list shows the
// administrator who cannot approve for whom, and until when.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "org/vyrn_account_provenance.h"
#include "org/vyrn_approver_power.h"

#include <QDateTime>

namespace
{

constexpr int kDefaultPairLimit = 200;
constexpr int kMaxPairLimit = 1000;

}  // namespace

QJsonObject VyrnApprovalService::approvalProvenancePairs(const AuthUser& caller, const QJsonObject& body,
                                                         QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status) ||
        !requireApprovalAdmin(caller, corpId, tenantId, err, status))
        return QJsonObject();
    const int limit = jsonIntValue(body, QStringLiteral("limit"), kDefaultPairLimit);
    if (limit < 1 || limit > kMaxPairLimit) {
        refuse(err, status, QStringLiteral("bad_limit"), 400);
        return QJsonObject();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 window = qint64(config.approval.provenanceDays) * 86400;
    const qint64 since = now - window;
    QJsonArray found;
    if (!vyrn_account_provenance::pairsSince(db, tenantId, since, kMaxPairLimit, &found, err, status))
        return QJsonObject();
    // Only accounts that approve are held apart from anybody; a pair stays apart for the window after its last
    // change, and beyond it for requests open at the change.
    QJsonArray pairs;
    for (const QJsonValue& v : std::as_const(found)) {
        if (pairs.size() >= limit)
            break;
        QJsonObject pair = v.toObject();
        bool approves = false;
        if (!vyrn_approver_power::userHolds(db, tenantId, pair.value(QStringLiteral("userId")).toString().toLongLong(),
                                            &approves, err, status))
            return QJsonObject();
        if (!approves)
            continue;
        pair.insert(QStringLiteral("heldApartUntil"),
                    qint64(pair.value(QStringLiteral("lastChangedAt")).toDouble()) + window);
        pairs.append(pair);
    }
    return QJsonObject{{QStringLiteral("provenanceDays"), config.approval.provenanceDays},
                       {QStringLiteral("since"), since},
                       {QStringLiteral("pairs"), pairs}};
}
