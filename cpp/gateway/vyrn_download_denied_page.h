// The small self-contained HTML page shown when a browser download is refused: the reason code
// picks one Chinese sentence, everything else on the page is fixed, but for a closed task
// ("state_conflict:task_closed"), whose page says in Chinese and in English that retrying does not help.
#pragma once

#include "http/http_message.h"

#include <QByteArray>
#include <QString>

// Only the part of the reason before its first ':' counts (but for "state_conflict:task_closed", whole);
// compared case-sensitively.
QString downloadDeniedMessage(const QString& reason);
// The whole page as UTF-8; an empty reason is taken as "forbidden". Served as
// "text/html; charset=utf-8" with Cache-Control "no-store" and X-Content-Type-Options "nosniff".
QByteArray downloadDeniedPage(const QString& reason);

// Which of the "not ready yet" causes a download refusal stands for, and whether asking again can help:
// "awaiting_approval" (the task is not approved), "plain_copy_preparing" (a plain copy of the encrypted file is
// being made), "plain_copy_unavailable" (the file is still being processed, or the plain copy an earlier download
// used is gone and a new one is made on the next request), "virus_blocked" (never ready) and, for
// "state_conflict:task_closed", "task_closed" (cancelled, failed or refused: never ready). Empty `cause` for any other
// reason.
struct VyrnDownloadRefusalCause {
    QString cause;
    bool retryable = false;
    QString advice;  // one English sentence saying what to do
};
VyrnDownloadRefusalCause downloadRefusalCause(const QString& reason);

// Whether a download refusal goes to a program as the JSON envelope: the Accept header asks for application/json and
// not for text/html (a browser's navigation asks for the page).
bool downloadRefusalWantsJson(const QByteArray& accept);

// The answer a byte route refuses with: `status`, X-Vyr-Error with the code (and ":<cause>" for a cause above),
// X-Vyr-Retryable for a cause, Cache-Control "no-store" and the stored-bytes headers. The body is the JSON error
// envelope when `json` (for a cause {"err":"<code>:<cause>","code","cause","retryable","message"}), the page
// otherwise. An empty reason is "forbidden"; the reason shown never names a server path.
zhttp::HttpResponse downloadRefusalResponse(const QString& reason, int status, bool json);
// The same refusal in the form the request's Accept asks for (downloadRefusalWantsJson).
zhttp::HttpResponse downloadDeniedResponse(const zhttp::HttpRequest& request, const QString& reason, int status);
