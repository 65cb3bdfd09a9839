#include "xfer/vyrn_node_auth.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex& authenticatorMutex()
{
    static QMutex m;
    return m;
}

VyrnNodeAuthenticator& installedAuthenticator()
{
    static VyrnNodeAuthenticator a;
    return a;
}

}  // namespace

VyrnNodeAuthResult authenticateNodeRequest(const VyrnNodeClientIdentity& identity, const VyrnConfig& config)
{
    VyrnNodeAuthenticator installed;
    {
        QMutexLocker lock(&authenticatorMutex());
        installed = installedAuthenticator();
    }
    if (installed)
        return installed(identity, config);
    VyrnNodeAuthResult refused;
    refused.error = QStringLiteral("node_auth_not_built");
    refused.status = 503;
    return refused;
}

void setNodeAuthenticatorForTesting(VyrnNodeAuthenticator authenticator)
{
    QMutexLocker lock(&authenticatorMutex());
    installedAuthenticator() = std::move(authenticator);
}
