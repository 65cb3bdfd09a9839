/*
 * Turns a refusal reason, a code with an optional detail after a colon, into the answer of a
 * denied download. downloadRefusalResponse leads: it strips server paths, asks
 * downloadRefusalCause whether the code has a known cause, and then builds a JSON envelope or the
 * HTML page. The page takes its sentence from a fixed table keyed by code. The headers are added
 * last, so both forms carry the same ones. A closed task is tested by its whole reason in the page
 * and cause paths, because its bare code means "try again later".
 */
#include "gateway/vyrn_download_denied_page.h"

#include "core/vyrn_http_reply.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_stored_bytes_headers.h"

#include <QHash>
#include <QJsonObject>

#include <initializer_list>

namespace {

const QHash<QString, QString>& messagesByCode() {
    // Filled by the lambda on the first call; C++ runs that initialisation once even when threads
    // arrive together, and the map is only read afterwards, so no lock is needed.
    static const QHash<QString, QString> messages = [] {
        struct Group {
            std::initializer_list<const char*> codes;
            QString message;
        };
        const Group groups[] = {
            {{"policy_expired"}, QStringLiteral("下载链接已过期")},
            {{"download_cache_expired"}, QStringLiteral("文件下载缓存已过期，请联系发送方重新发送或重新获取")},
            {{"extract_count_exhausted"}, QStringLiteral("下载次数已用尽")},
            {{"extract_code_required", "missing_extract_download_id"}, QStringLiteral("请返回提取页面完成授权后再下载")},
            {{"policy_revoked", "extract_pending_approval", "extract_rejected", "policy_not_found"},
             QStringLiteral("分享链接已停止或尚未批准")},
            {{"workspace_not_active"}, QStringLiteral("分组尚未通过审批")},
            {{"workspace_closed"}, QStringLiteral("分组已关闭")},
            {{"permission_denied", "forbidden", "policy_denied", "file_not_in_extract_policy"},
             QStringLiteral("没有权限下载该文件")},
            {{"preview_only_download_denied"}, QStringLiteral("当前权限仅允许预览，不能下载原文件")},
            {{"file_not_ready", "file_content_unavailable", "file_error", "state_conflict"},
             QStringLiteral("文件尚未准备完成，请稍后重试")},
            {{"not_found", "file_not_found", "missing_group_resource_context"}, QStringLiteral("文件不存在或共享已失效")},
            {{"rate_limited", "policy_rate_limited"}, QStringLiteral("当前下载已达到限速，请稍后继续")},
            {{"unauthorized", "missing_bearer", "session_expired"}, QStringLiteral("请登录后重新打开下载")},
            {{"download_ticket_invalid", "download_ticket_used", "download_ticket_expired", "download_ticket_cross_site"},
             QStringLiteral("下载链接已失效，请回到页面重新点击下载")},
        };
        QHash<QString, QString> map;
        for (const Group& group : groups) {
            // insert overwrites, so a code listed in two groups would get the sentence of the
            // later one.
            for (const char* code : group.codes)
                map.insert(QString::fromLatin1(code), group.message);
        }
        return map;
    }();
    return messages;
}

// Template with one %1 for the heading; lines joined by '\n', none after the last.
const char kPageTemplate[] =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>文件下载不可用</title>\n"
    "<style>\n"
    "body{margin:0;font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;background:#f6f8fb;color:#1f2937}\n"
    "main{max-width:560px;margin:12vh auto;padding:32px;border:1px solid #d9e2ec;border-radius:8px;background:#fff}\n"
    "h1{margin:0 0 12px;font-size:22px}\n"
    "p{margin:0;color:#536171;line-height:1.7}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<h1>%1</h1>\n"
    "<p>请返回 VYR 页面检查权限、提取码、分组状态或稍后重试。</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>";

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b" becomes "a&lt;b". Single quotes stay as they are, which suits element text such as
// the heading but not an attribute in single quotes.
QString htmlEscaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '&': out += QLatin1String("&amp;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        default: out += c;
        }
    }
    return out;
}

// A closed task (cancelled, failed or refused) never becomes downloadable: its page must not tell the reader to try
// again, as the "not ready yet" sentence of a bare "state_conflict" does.
bool isClosedTaskReason(const QString& reason) {
    return reason == QLatin1String("state_conflict:task_closed");
}

const char kClosedTaskParagraph[] =
    "<p>任务已取消、已失败或审批未通过，重试也不会成功；如仍需要此文件，请联系发送方重新发送。</p>\n"
    "<p lang=\"en\">This task is closed (cancelled, failed or its approval refused): the file will never be "
    "downloadable and retrying does not help. Ask the sender to send it again.</p>";

} // namespace

QString downloadDeniedMessage(const QString& reason) {
    // Must come before the cut at the colon, which would reduce this reason to "state_conflict"
    // and pick the sentence that asks for a later retry.
    if (isClosedTaskReason(reason))
        return QStringLiteral("该任务已关闭，文件无法下载");
    const qsizetype colon = reason.indexOf(QLatin1Char(':'));
    const QString code = colon < 0 ? reason : reason.left(colon);
    // An unknown code gets this general sentence, and so does an empty reason passed here
    // directly; downloadDeniedPage replaces an empty one with "forbidden" first.
    return messagesByCode().value(code, QStringLiteral("下载请求暂时无法完成，请返回 VYR 页面重试"));
}

QByteArray downloadDeniedPage(const QString& reason) {
    const QString message = downloadDeniedMessage(reason.isEmpty() ? QStringLiteral("forbidden") : reason);
    // Plain replace, not QString::arg: the message must never be read as a further placeholder.
    QString page = QString::fromUtf8(kPageTemplate);
    // The searched paragraph must match the one in kPageTemplate character for character. If only
    // one of them is edited, replace finds nothing and a closed task's page silently keeps the
    // advice to retry.
    if (isClosedTaskReason(reason))
        page.replace(QStringLiteral("<p>请返回 VYR 页面检查权限、提取码、分组状态或稍后重试。</p>"),
                     QString::fromUtf8(kClosedTaskParagraph));
    page.replace(QLatin1String("%1"), htmlEscaped(message));
    return page.toUtf8();
}

// Yields the stable cause that programs read. The closed task is matched on everything after the
// first colon, so "state_conflict:task_closed" is final, while "state_conflict" alone or with
// another detail falls through to the "awaiting_approval" row and is retryable.
VyrnDownloadRefusalCause downloadRefusalCause(const QString& reason) {
    const QString code = reason.section(QLatin1Char(':'), 0, 0);
    if (code == QLatin1String("state_conflict") && reason.section(QLatin1Char(':'), 1) == QLatin1String("task_closed"))
        return {QStringLiteral("task_closed"), false,
                QStringLiteral("the task was cancelled, has failed or its approval was refused; it will never be "
                               "downloadable, retrying does not help")};
    struct Row {
        std::initializer_list<const char*> codes;
        const char* cause;
        bool retryable;
        const char* advice;
    };
    static const Row rows[] = {
        {{"state_conflict"}, "awaiting_approval", true,
         "the task is not approved yet; retry after it is approved"},
        {{"decrypt_pending", "decrypting", "preparation_retry_requested"}, "plain_copy_preparing", true,
         "a plain copy of the encrypted file is being prepared; retry in a few seconds"},
        {{"file_not_ready", "file_content_unavailable", "prepared_artifact_missing"}, "plain_copy_unavailable", true,
         "the file is still being processed, or the plain copy an earlier download used is gone; retry and a new "
         "copy is prepared"},
        {{"virus_scan_blocked", "virus_signature_detected"}, "virus_blocked", false,
         "the antivirus scan blocked this file; it will never be downloadable, retrying does not help"},
    };
    // The first row holding the code wins, and the detail after the colon plays no part:
    // "decrypting:x" gives "plain_copy_preparing".
    for (const Row& row : rows) {
        for (const char* c : row.codes) {
            if (code == QLatin1String(c))
                return {QString::fromLatin1(row.cause), row.retryable, QString::fromLatin1(row.advice)};
        }
    }
    // An empty cause tells downloadRefusalResponse to show the reason as it is and to leave out
    // X-Vyr-Retryable.
    return {};
}

bool downloadRefusalWantsJson(const QByteArray& accept) {
    return accept.contains("application/json") && !accept.contains("text/html");
}

zhttp::HttpResponse downloadRefusalResponse(const QString& reason, int status, bool json) {
    // Paths are stripped before anything is derived from the reason, so the body and the headers
    // all work from the cleaned text.
    const QString shown = reason.isEmpty() ? QStringLiteral("forbidden") : withoutServerPaths(reason);
    const VyrnDownloadRefusalCause cause = downloadRefusalCause(shown);
    const QString code = shown.section(QLatin1Char(':'), 0, 0);
    // A known cause replaces the original detail: "file_not_ready:x" is named
    // "file_not_ready:plain_copy_unavailable". Without a cause the reason keeps its detail.
    const QString named = cause.cause.isEmpty() ? shown : code + QLatin1Char(':') + cause.cause;
    zhttp::HttpResponse response(status);
    if (json && !cause.cause.isEmpty()) {
        // Assigning replaces the whole response, including the status given at construction, so
        // the status is passed again and the shared headers can only be set after these branches.
        response = vyrnDrogonToResponse(vyrnDrogonJsonResponse(
            QJsonObject{{QStringLiteral("err"), named},
                        {QStringLiteral("code"), code},
                        {QStringLiteral("cause"), cause.cause},
                        {QStringLiteral("retryable"), cause.retryable},
                        {QStringLiteral("message"), cause.advice}},
            status));
    } else if (json) {
        response = vyrnDrogonToResponse(vyrnDrogonErrorResponse(shown, status));
    } else {
        response.setContentType("text/html; charset=utf-8");
        response.setBody(downloadDeniedPage(shown));
    }
    // A code that came in a query string may carry decoded control characters; a header value with them would not
    // be sent at all.
    QByteArray header = named.toUtf8();
    // The cast matters where char is signed: the UTF-8 bytes from 0x80 up would be negative there,
    // compare below 0x20 and be removed with the control characters.
    header.removeIf([](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    response.setHeader("X-Vyr-Error", header);
    // A missing header means the cause is unknown, which differs from "false", where retrying is
    // known not to help.
    if (!cause.cause.isEmpty())
        response.setHeader("X-Vyr-Retryable", cause.retryable ? "true" : "false");
    response.setHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    return response;
}

zhttp::HttpResponse downloadDeniedResponse(const zhttp::HttpRequest& request, const QString& reason, int status) {
    return downloadRefusalResponse(reason, status, downloadRefusalWantsJson(request.header("Accept")));
}
