// Single-use download tickets. A browser download is a navigation, which carries no Authorization header: instead of
// the sign-in token it carries a ticket in its URL, made by the route that unlocked the download. A task ticket
// downloads one file of one task as the session that asked for it; a share ticket downloads one file of one share
// under the grant its extract code opened. Either works once, for a short life, and only the SHA-256 of the ticket
// is kept (table download_ticket).
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

#include <functional>

// How long a ticket may wait for its navigation, in seconds.
constexpr int kDownloadTicketLifeSeconds = 60;

struct VyrnDownloadTicketGrant {
    QString kind;  // "task" or "share"
    qint64 tenantId = 0;
    QString corpId;
    qint64 userId = 0;    // task: the user the ticket downloads as
    QString sessionId;    // task: that user's session
    QString scopeId;      // the task id, or the share's policy id
    QString fileId;
    QString grantId;      // share: the grant the extract code opened
    QByteArray sessionTokenHash;  // redeemed task ticket: the kept hash of its session's token (empty once it is gone)
};

// A fresh ticket for the grant: 32 random bytes in URL-safe Base64 (43 characters) in *ticket. Expired tickets older
// than a day are cleared on the way. "download_ticket_issue_failed:%1".
bool issueDownloadTicket(QSqlDatabase db, const VyrnDownloadTicketGrant& grant, QString* ticket, QString* err);

// Redeems a ticket once: it must be of this kind and name this corp (empty: any), scope and file; unused; and within
// its life. Then it is marked used and *grant holds what it was issued for. A ticket for another file is left
// unused. Refusals (status 403): "download_ticket_invalid" (unknown, or for another file), "download_ticket_used",
// "download_ticket_expired"; "download_ticket_redeem_failed:%1" (500) when the database fails.
bool redeemDownloadTicket(QSqlDatabase db, const QString& ticket, const QString& kind, const QString& corpId,
                          const QString& scopeId, const QString& fileId, VyrnDownloadTicketGrant* grant, QString* code,
                          int* status);

// The ticket of a request target ("ticket" in its query, percent-decoded); empty when there is none.
QString downloadTicketFromTarget(const QString& target);

// Whether a browser's Sec-Fetch-Site value admits a ticket: absent (not a browser), "same-origin" or "none" (typed
// or opened from the browser's own list). A navigation another site or another origin of this host started
// ("same-site", "cross-site", anything else) is refused with "download_ticket_cross_site" before the ticket is used.
bool downloadTicketFetchSiteAllowed(const QByteArray& secFetchSite);

// Tests: the clock of issue and redemption in Unix seconds (empty: the system clock).
void setDownloadTicketClockForTests(std::function<qint64()> clock);
