// The administration routes of the node's mutual-TLS identity and of the web TLS identity. The read routes never
// fail once the caller is admitted; the rotation, import and enable routes map the codes to their statuses. Those
// three wait for outside programs, which touch only files.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "admin/vyrn_tls_control.h"
#include "crypto/vyrn_secure_bytes.h"

#include <QJsonArray>

namespace
{

// Shared body of the five identity routes, which differ in the operation word they pass. It checks
// the input that "prepare" needs, runs the operation, and turns a non-empty code into an HTTP
// status. The admission check is left to the callers, which make it first.
QJsonObject runNodeMtlsIdentityRoute(const VyrnConfig& config, const QString& operation, const QJsonObject& body,
                                     QString* err, int* status)
{
    // Stays empty for every operation but "prepare"; a "sans" member sent with the others is
    // ignored.
    QJsonArray sans;
    if (operation == QStringLiteral("prepare")) {
        const QJsonValue value = body.value(QStringLiteral("sans"));
        // Tests just that the member is an array. Its entries go on unchecked, and a complaint
        // about them comes back as a code that is mapped below.
        if (!value.isArray())
            return adminFail(err, status, QStringLiteral("node_mtls_sans_required"), 400);
        sans = value.toArray();
    }
    QString code;
    QJsonObject result = nodeMtlsIdentityOperation(config, operation, sans, &code);
    // An empty code is the sign of success, so the result object is not inspected. The status is
    // left as the caller set it.
    if (code.isEmpty())
        return result;
    // Codes not named below stay at 500, so a new code that blames the request or the current
    // state has to be added to one of the lists.
    int httpStatus = 500;
    if (code == QStringLiteral("node_mtls_sans_required") || code == QStringLiteral("node_mtls_san_invalid") ||
        code == QStringLiteral("node_mtls_identity_operation_invalid")) {
        // The request itself is at fault: repeating it unchanged gives the same answer.
        httpStatus = 400;
    } else if (code == QStringLiteral("node_mtls_identity_state_conflict") ||
               code == QStringLiteral("node_mtls_identity_control_busy") ||
               code == QStringLiteral("node_mtls_identity_control_unavailable")) {
        // The request is well formed but clashes with the present state, for example when the
        // control is busy, so the same request may succeed later.
        httpStatus = 409;
    }
    return adminFail(err, status, code, httpStatus);
}

}  // namespace

QJsonObject VyrnAdminService::nodeMtlsRead(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    // The check takes the body as well as the caller, and fills err and status itself, so a
    // refusal returns an empty object and adds nothing.
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    return nodeMtlsStatus(config_);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityPrepare(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                      int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    // The one operation word for which the route reads "sans" from the body. The word must match
    // the comparison in runNodeMtlsIdentityRoute exactly, or the names would be dropped.
    return runNodeMtlsIdentityRoute(config_, QStringLiteral("prepare"), body, err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityActivate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    return runNodeMtlsIdentityRoute(config_, QStringLiteral("activate"), body, err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityFinalize(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    return runNodeMtlsIdentityRoute(config_, QStringLiteral("finalize"), body, err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityCancel(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    return runNodeMtlsIdentityRoute(config_, QStringLiteral("cancel"), body, err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityRollback(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    return runNodeMtlsIdentityRoute(config_, QStringLiteral("rollback"), body, err, status);
}

QJsonObject VyrnAdminService::webTlsRead(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    // Hands back the state as it is read: there is no error code to map on this route.
    return readWebTlsState(config_);
}

// Takes certificate and private key as PEM text from the body and imports them. Enabling the
// identity is a separate call, webTlsEnable.
QJsonObject VyrnAdminService::webTlsImport(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    const QByteArray certificate = jsonStringValue(body, QStringLiteral("certificatePem"), QString()).toUtf8();
    // The key is held in SecureBytes while the certificate, which is public, stays in a plain byte
    // array.
    SecureBytes key(jsonStringValue(body, QStringLiteral("privateKeyPem"), QString()).toUtf8());
    // Must come before the import, since the key's bytes are moved out there. Both parts are
    // needed together; one without the other answers 400.
    if (certificate.isEmpty() || key.isEmpty())
        return adminFail(err, status, QStringLiteral("web_tls_identity_required"), 400);
    QString code;
    // The move lets the import take over the key's buffer without another copy. Nothing after this
    // line may rely on the contents of key.
    QJsonObject result = importWebTlsIdentity(config_, certificate, std::move(key.bytes()), &code);
    if (code.isEmpty())
        return result;
    // The code's prefix decides who is at fault: anything that starts with tls_certificate_ or
    // tls_private_key_ blames the submitted PEM and answers 400, the rest answers 500. A new code
    // with either prefix falls under 400 without a change here.
    const bool refused =
        code.startsWith(QStringLiteral("tls_certificate_")) || code.startsWith(QStringLiteral("tls_private_key_"));
    return adminFail(err, status, code, refused ? 400 : 500);
}

QJsonObject VyrnAdminService::webTlsEnable(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    QString code;
    QJsonObject result = enableWebTlsIdentity(config_, &code);
    if (code.isEmpty())
        return result;
    // Enabling before an import is a matter of order and not of a bad request, hence 409; other
    // codes answer 500.
    return adminFail(err, status, code, code == QStringLiteral("web_tls_identity_not_imported") ? 409 : 500);
}
