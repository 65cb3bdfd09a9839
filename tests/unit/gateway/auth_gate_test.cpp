#include "gateway/vyrn_auth_gate.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_meta.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The gate works on a connection of its own: when that cannot be opened the request is refused with the open
// error and 500, before any credential is looked at, and the caller record stays as it was.
TEST(AuthGate, ConnectionThatCannotOpenRefusesWithTheOpenError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-1");
    config.dbPath = dir.path() + QStringLiteral("/missing/dir/zulvas.db");
    VyrnHttpRequestMeta meta;
    meta.path = QStringLiteral("/api/v2/transfers/outbound-transfers/search");
    meta.authorization = QByteArrayLiteral("Bearer abc");

    AuthUser user;
    user.username = QStringLiteral("untouched");
    QString err;
    int status = 200;
    EXPECT_FALSE(authorizeDeclaredRequest(config, meta, &user, &err, &status));
    EXPECT_TRUE(err.startsWith(QLatin1String("db_open_failed"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    EXPECT_EQ(user.username, QStringLiteral("untouched"));
    EXPECT_FALSE(authorizeDeclaredRequest(config, meta, nullptr, nullptr, nullptr));
}

}  // namespace
