// An account reservation counted by content on both engines: a user is asked for the bytes of the content objects
// it does not hold yet, each object once, and an object that is not the tenant's live content refuses the
// reservation. The objects were walked with SQLite's json_each, which PostgreSQL has for objects only.
#include "storage/vyrn_account_storage.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

class AccountReservationOnBothEngines : public ProjectSchemasFixture<> {};

TEST_F(AccountReservationOnBothEngines, ContentUsersAreAskedForWhatTheyDoNotHoldYet)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("Q1"));
        const qint64 user = addUser(db, tenant, QStringLiteral("Q1"), QStringLiteral("ann"));
        qint64 objects[3] = {};
        const qint64 sizes[3] = {100, 50, 7};
        for (int i = 0; i < 3; ++i)
            objects[i] = exec(db, QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, logical_size, "
                                                 "origin_kind, origin_key, state, created_at, updated_at) "
                                                 "VALUES(?, 'Q1', ?, ?, 'test', ?, ?, 1, 1) RETURNING id"),
                              {QStringLiteral("CO%1").arg(i), tenant, sizes[i], QStringLiteral("k%1").arg(i),
                               i == 2 ? QStringLiteral("deleted") : QStringLiteral("active")})
                             .toLongLong();
        ASSERT_GT(user, 0);
        ASSERT_GT(objects[2], 0);

        VyrnAccountStorageService service(e.config, db);
        const auto reserve = [&](const QList<qint64>& content, const QString& key) {
            return service.reserveItems(tenant, QStringLiteral("Q1"), {{user, 0}}, QStringLiteral("library_save"),
                                        QStringLiteral("test"), key, key, QStringLiteral("digest-") + key, 600,
                                        {{user, content}}, true);
        };
        const AccountQuotaAdmission both = reserve({objects[0], objects[1], objects[1]}, QStringLiteral("a"));
        EXPECT_EQ(both.errorCode.toStdString(), "");
        EXPECT_EQ(both.requestedBytes, 150);
        const AccountQuotaAdmission gone = reserve({objects[1], objects[2]}, QStringLiteral("b"));
        EXPECT_EQ(gone.errorCode.toStdString(), "account_quota_target_invalid");
        EXPECT_TRUE(gone.reservationId.isEmpty());
    }
}

}  // namespace
