/*
 * Keeps download tickets as database rows and turns each one into a single admitted download.
 * Issuing draws random bytes, inserts the grant under a hash of the encoded text and hands that
 * text out only once the insert has succeeded. Redeeming hashes the presented text the same way,
 * compares the row with the request, then claims it with a conditional update. Both read one
 * replaceable clock behind a mutex. The two request helpers at the end use neither database nor
 * clock, and redemption does not call them.
 */
#include "auth/vyrn_download_ticket.h"

#include "auth/vyrn_credential.h"
#include "core/vyrn_error_kit.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QVariant>

namespace
{

constexpr int kTicketBytes = 32;
// Rows outlive their expiry so that a late second try is still told "used" or "expired" instead of
// "invalid". A ticket expiring at 1060 can be swept from 87461 on.
constexpr qint64 kKeepUsedSeconds = 24 * 3600;

QMutex g_clockMutex;
std::function<qint64()> g_clock;

// The mutex stays locked while a test clock runs, so that clock must not call back into the setter
// or this function: QMutex is not recursive and would deadlock.
qint64 ticketClockNow()
{
    QMutexLocker lock(&g_clockMutex);
    return g_clock ? g_clock() : QDateTime::currentSecsSinceEpoch();
}

// Hashes the encoded text, not the raw bytes, so redemption can look up what it was handed without
// decoding it first.
QString ticketHash(const QString& ticket)
{
    return QString::fromLatin1(QCryptographicHash::hash(ticket.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

void setDownloadTicketClockForTests(std::function<qint64()> clock)
{
    QMutexLocker lock(&g_clockMutex);
    g_clock = std::move(clock);
}

bool issueDownloadTicket(QSqlDatabase db, const VyrnDownloadTicketGrant& grant, QString* ticket, QString* err)
{
    const qint64 now = ticketClockNow();
    const QByteArray bytes = randomBytes(kTicketBytes);
    if (bytes.size() != kTicketBytes) {
        if (err)
            *err = QStringLiteral("download_ticket_issue_failed:no random bytes");
        return false;
    }
    const QString value = base64UrlNoPad(bytes);
    {
        QSqlQuery sweep(db);
        sweep.prepare(QStringLiteral("DELETE FROM download_ticket WHERE expires_at<?"));
        sweep.addBindValue(now - kKeepUsedSeconds);
        sweep.exec();  // a sweep that fails is done by a later issue
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO download_ticket(ticket_hash, kind, tenant_id, corp_id, user_id, session_id, "
                             "scope_id, file_id, grant_id, created_at, expires_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)"));
    q.addBindValue(ticketHash(value));
    q.addBindValue(notNull(grant.kind));
    q.addBindValue(grant.tenantId);
    q.addBindValue(notNull(grant.corpId));
    q.addBindValue(grant.userId);
    // Only the session id is stored. The grant's sessionTokenHash is ignored here, because
    // redemption reads it from auth_session at that moment.
    q.addBindValue(notNull(grant.sessionId));
    q.addBindValue(notNull(grant.scopeId));
    q.addBindValue(notNull(grant.fileId));
    q.addBindValue(notNull(grant.grantId));
    q.addBindValue(now);
    // With a life of 60, a ticket issued at 1000 expires at 1060: redeeming at 1059 passes, at
    // 1060 it is refused.
    q.addBindValue(now + kDownloadTicketLifeSeconds);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("download_ticket_issue_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (ticket)
        *ticket = value;
    return true;
}

bool redeemDownloadTicket(QSqlDatabase db, const QString& ticket, const QString& kind, const QString& corpId,
                          const QString& scopeId, const QString& fileId, VyrnDownloadTicketGrant* grant, QString* code,
                          int* status)
{
    if (code)
        code->clear();
    if (status)
        *status = 200;
    const QString invalid = QStringLiteral("download_ticket_invalid");
    if (ticket.isEmpty())
        return refuse(code, status, invalid, 403);
    const qint64 now = ticketClockNow();
    QSqlQuery q(db);
    // The left join keeps the ticket row when it has no session id or its session row is gone; the
    // token hash then comes back empty.
    q.prepare(QStringLiteral("SELECT t.id, t.kind, t.tenant_id, t.corp_id, t.user_id, t.session_id, t.scope_id, "
                             "t.file_id, t.grant_id, t.expires_at, t.used_at, s.token_hash FROM download_ticket t "
                             "LEFT JOIN auth_session s ON t.session_id<>'' AND s.session_id=t.session_id "
                             "WHERE t.ticket_hash=?"));
    q.addBindValue(ticketHash(ticket));
    if (!q.exec())
        return refuse(code, status, QStringLiteral("download_ticket_redeem_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next())
        return refuse(code, status, invalid, 403);
    const qint64 id = q.value(0).toLongLong();
    VyrnDownloadTicketGrant found;
    found.kind = q.value(1).toString();
    found.tenantId = q.value(2).toLongLong();
    found.corpId = q.value(3).toString();
    found.userId = q.value(4).toLongLong();
    found.sessionId = q.value(5).toString();
    found.scopeId = q.value(6).toString();
    found.fileId = q.value(7).toString();
    found.grantId = q.value(8).toString();
    const qint64 expiresAt = q.value(9).toLongLong();
    const bool used = !q.value(10).isNull();
    found.sessionTokenHash = q.value(11).toByteArray();
    q.finish();
    // Compared before the used and expired checks, so a request for the wrong file learns nothing
    // about the ticket's state.
    if (found.kind != kind || found.scopeId != scopeId || found.fileId != fileId ||
        (!corpId.isEmpty() && found.corpId != corpId))
        return refuse(code, status, invalid, 403);
    // Tested ahead of expiry, so a ticket both used and expired reports "used".
    if (used)
        return refuse(code, status, QStringLiteral("download_ticket_used"), 403);
    if (expiresAt <= now)
        return refuse(code, status, QStringLiteral("download_ticket_expired"), 403);
    // Only the one update that finds it unused takes it: two navigations with one ticket get one download.
    QSqlQuery take(db);
    take.prepare(QStringLiteral("UPDATE download_ticket SET used_at=? WHERE id=? AND used_at IS NULL"));
    take.addBindValue(now);
    take.addBindValue(id);
    if (!take.exec())
        return refuse(code, status, QStringLiteral("download_ticket_redeem_failed:%1").arg(take.lastError().text()),
                      500);
    if (take.numRowsAffected() != 1)
        return refuse(code, status, QStringLiteral("download_ticket_used"), 403);
    // Filled only after the claim, so a refusal leaves *grant untouched; passing null still uses
    // up the ticket.
    if (grant)
        *grant = found;
    return true;
}

QString downloadTicketFromTarget(const QString& target)
{
    const qsizetype mark = target.indexOf(QLatin1Char('?'));
    if (mark < 0)
        return {};
    // For "/d?ticket=ab%2Dc&x=1#top" this leaves "ticket=ab%2Dc&x=1#top"; cutting the fragment and
    // decoding gives "ab-c".
    QString query = target.mid(mark + 1);
    const qsizetype fragment = query.indexOf(QLatin1Char('#'));
    if (fragment >= 0)
        query.truncate(fragment);
    return QUrlQuery(query).queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded).trimmed();
}

bool downloadTicketFetchSiteAllowed(const QByteArray& secFetchSite)
{
    // Normalised first, so letter case does not matter and a value of only white space counts as
    // absent.
    const QByteArray site = secFetchSite.trimmed().toLower();
    return site.isEmpty() || site == "same-origin" || site == "none";
}
