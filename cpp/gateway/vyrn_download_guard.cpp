// The guard variant of byte-download routes: the ordinary gate, with the download token cookie standing in for a
// missing Authorization header.
#include "gateway/vyrn_auth_gate.h"

#include "core/vyrn_common.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db.h"

namespace {

// Browsers follow download links without an Authorization header; these families may use the token cookie.
bool isCookieDownloadPath(const QString& path)
{
    return path.startsWith(QStringLiteral("/extract/library/")) ||
           path.startsWith(QStringLiteral("/group-resource/download/")) ||
           path.startsWith(QStringLiteral("/api/v2/files/archive-records/download/"));
}

} // namespace

bool authorizeDownloadAndOpenDb(const VyrnConfig& config, const VyrnHttpRequestMeta& meta,
                                const std::function<QByteArray()>& cookieHeader, AuthUser* out, VyrnDb* db,
                                QString* err, int* status, VyrnDeclaredRequestAuthorizer authorize)
{
    VyrnHttpRequestMeta effective = meta;
    if (effective.authorization.isEmpty() && isCookieDownloadPath(effective.path) && cookieHeader) {
        const QByteArray token = cookieValueFromHeader(cookieHeader(), QByteArrayLiteral("vyr_download_token"));
        if (!token.isEmpty())
            effective.authorization = QByteArrayLiteral("Bearer ") + token;
    }
    if (!authorize || !authorize(config, effective, out, err, status)) {
        if (err && err->isEmpty())
            *err = QStringLiteral("unauthorized");
        return false;
    }
    if (!db || !db->open(err)) {
        if (status)
            *status = 500;
        return false;
    }
    return true;
}
