// The organisation tests' node configuration: node-a of corp C1 in single-tenant mode, with its files under a root
// of the test's own and peppers of the tests.
#pragma once

#include "core/vyrn_config.h"

#include <QString>

namespace zulvas_test {

inline VyrnConfig orgTestConfig(const QString& root)
{
    VyrnConfig c;
    c.configPath = root + QStringLiteral("/zulvas.json");
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("C1");
    c.supervision.role = QStringLiteral("none");
    c.auth.passwordPepper = QByteArrayLiteral("password-pepper-for-tests");
    c.auth.sessionPepper = QByteArrayLiteral("session-pepper-for-tests");
    return c;
}

}  // namespace zulvas_test
