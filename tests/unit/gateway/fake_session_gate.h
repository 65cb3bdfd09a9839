// A fake of the authentication gate (VyrnDeclaredRequestAuthorizer) for the tests of the guards built on it: a
// session is valid only as "Bearer good-token" (user 42, session "s-42"); any other is refused with 401 and
// refusalCode (empty: the gate names no code). It counts its calls and keeps the Authorization it saw last.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_http_meta.h"

#include <QByteArray>
#include <QString>

struct FakeSessionGate {
    inline static QByteArray seenAuthorization;
    inline static int calls = 0;
    inline static const char* refusalCode = "session_invalid";

    static void reset()
    {
        seenAuthorization.clear();
        calls = 0;
        refusalCode = "session_invalid";
    }

    static bool authorize(const VyrnConfig&, const VyrnHttpRequestMeta& meta, AuthUser* out, QString* err, int* status)
    {
        ++calls;
        seenAuthorization = meta.authorization;
        if (meta.authorization == "Bearer good-token") {
            out->userId = 42;
            out->sessionId = QStringLiteral("s-42");
            return true;
        }
        if (err)
            *err = QString::fromLatin1(refusalCode);
        if (status)
            *status = 401;
        return false;
    }
};
