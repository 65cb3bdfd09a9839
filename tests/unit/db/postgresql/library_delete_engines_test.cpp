// Deleting a library file on both engines: the library shares that name it, by their file or in their scope's list
// of library files, are withdrawn, while a scope that is not JSON, is cut short or lists other files names nothing.
// The lookup walked the scope's list with SQLite's JSON functions, which failed the delete on PostgreSQL.
#include "library/vyrn_file_store_service.h"

#include "core/vyrn_common.h"
#include "unit/db/postgresql/project_schemas.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

// Runs one library delete against the project's schemas on each engine in turn. Every pass seeds
// its own tenant, owner, two files and five shares, deletes one file as its owner through the
// service, then checks the outcome twice: by the count in the reply and by the rows left in the
// policy table.
class LibraryDeleteOnBothEngines : public ProjectSchemasFixture<> {};

TEST_F(LibraryDeleteOnBothEngines, TheSharesThatNameTheFileAreWithdrawn)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("L1"));
        const qint64 bob = addUser(db, tenant, QStringLiteral("L1"), QStringLiteral("bob"));
        // Only FL-GONE is deleted. FL-FIRST stays, so that a share can belong to a surviving file
        // and be tied to the deleted one by its scope alone.
        for (const char* file : {"FL-GONE", "FL-FIRST"})
            exec(db, QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                    "owner_username, name, size, status, created_at, updated_at) "
                                    "VALUES('L1', ?, ?, ?, 'bob', 'f.txt', 3, 'ready', 1, 2)"),
                 {tenant, QLatin1String(file), bob});
        // Four of the five scopes contain the text FL-GONE or sit on its row, so a plain text
        // search would withdraw too many. EX-LISTED has the id second in its list, which a look at
        // the first element alone would miss. EX-OWN matches by its file column although its scope
        // cannot be parsed.
        const struct {
            const char* policy;
            const char* file;
            const char* scope;
        } shares[] = {
            {"EX-LISTED", "FL-FIRST", R"({"sourceType":"fileLibrary","libraryFileIds":["FL-FIRST","FL-GONE"]})"},
            {"EX-OWN", "FL-GONE", "not json"},
            {"EX-CUT-SHORT", "FL-FIRST", R"(["FL-GONE)"},
            {"EX-OTHER", "FL-FIRST", R"({"libraryFileIds":["FL-FIRST"]})"},
            {"EX-NOT-A-LIST", "FL-FIRST", R"({"libraryFileIds":"FL-GONE"})"},
        };
        // revoked_at is left out of the insert, since the final query takes a value there as the
        // sign of a withdrawn share.
        for (const auto& s : shares)
            exec(db, QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                    "permission_mode, extract_count_limit, recipient_scope, created_by, created_at, "
                                    "updated_at, approval_status) VALUES('L1', ?, ?, '__library__', ?, 'download', 0, "
                                    "?, ?, 1, 1, 'approved')"),
                 {tenant, QLatin1String(s.policy), QLatin1String(s.file), QLatin1String(s.scope), bob});
        // Stops before the delete if seeding recorded a failure. A failed expectation from the
        // previous engine's pass counts too, so the second engine then ends here.
        ASSERT_FALSE(HasFailure());

        AuthUser caller;
        caller.userId = bob;
        caller.tenantId = tenant;
        caller.corpId = QStringLiteral("L1");
        caller.username = QStringLiteral("bob");
        caller.role = QStringLiteral("user");
        QString err;
        int status = 0;
        VyrnConfig config = e.config;
        config.tenant.mode = QStringLiteral("multi");  // the tenant is one of several
        const QJsonObject reply = VyrnFileStoreService(config, db)
                                      .fileDel(caller, QJsonObject{{QStringLiteral("fileId"), QStringLiteral("FL-GONE")}},
                                               &err, &status);
        ASSERT_EQ(status, 200) << err.toStdString();
        EXPECT_EQ(reply.value(QStringLiteral("shareLinksRevoked")).toInt(), 2);
        // The reply gives only a number; reading the ids back shows which two shares were
        // withdrawn.
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT policy_id FROM file_outbound_policy WHERE revoked_at IS NOT NULL "
                                          "ORDER BY policy_id")));
        QStringList revoked;
        while (q.next())
            revoked << q.value(0).toString();
        EXPECT_EQ(revoked.join(QLatin1Char(' ')).toStdString(), "EX-LISTED EX-OWN");
    }
}

}  // namespace
