// The inventory's entry upsert on both engines: what a place on disk is recorded as when a scan meets it more than
// once. Two sightings of the same artifact keep it tracked; a second artifact, or a place no artifact names, makes
// it a conflict; the size, file count and time keep the larger of the two, a missing time the other one.
// PostgreSQL takes neither SQLite's "IS" between two values nor its two-argument MAX.
#include "storage/vyrn_content_ledger.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

#include <string>

using namespace zulvas_test;

namespace {

class InventoryEntryOnBothEngines : public ProjectSchemasFixture<> {};

struct Sighting {
    const char* artifact;  // "a", "b" or "" for none
    const char* classification;
    qint64 size;
    qint64 files;
    qint64 mtime;  // 0: not known
    // The row after it: classification, artifact ("a", "b" or "-"), reason ("-" for NULL), size, files, mtime.
    const char* expected;
};

struct Place {
    const char* locator;
    std::vector<Sighting> sightings;
};

const Place kPlaces[] = {
    {"same/artifact",
     {{"a", "tracked", 10, 1, 100, "tracked a - 10 1 100"},
      {"a", "tracked", 5, 3, 0, "tracked a - 10 3 100"},
      {"a", "untracked_protected", 12, 1, 90, "untracked_protected a held 12 3 100"}}},
    {"two/artifacts",
     {{"a", "tracked", 4, 1, 0, "tracked a - 4 1 NULL"},
      {"b", "tracked", 7, 1, 50, "conflict - multiple_artifacts_share_locator 7 1 50"},
      {"b", "tracked", 1, 1, 40, "conflict - multiple_artifacts_share_locator 7 1 50"}}},
    {"no/artifact",
     {{"", "untracked_protected", 3, 2, 70, "untracked_protected - held 3 2 70"},
      {"", "untracked_protected", 3, 2, 80, "conflict - multiple_artifacts_share_locator 3 2 80"}}},
};

TEST_F(InventoryEntryOnBothEngines, RepeatedSightingsOfOnePlace)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("C9"));
        ASSERT_GT(tenant, 0);
        qint64 artifact[2] = {};
        for (int i = 0; i < 2; ++i)
            artifact[i] = exec(db, QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, "
                                                  "corp_id, tenant_id, artifact_type, relative_path, created_at, "
                                                  "updated_at) VALUES(?, ?, 'C9', ?, 'ciphertext', ?, 1, 1) "
                                                  "RETURNING id"),
                               {QStringLiteral("CA%1").arg(i), 100 + i, tenant, QStringLiteral("p%1").arg(i)})
                              .toLongLong();
        exec(db, QStringLiteral("INSERT INTO storage_inventory_scan(scan_id, job_key, corp_id, tenant_id, state, "
                                "created_at, updated_at) VALUES('S1', 'inventory:C9', 'C9', ?, 'reconciling', 1, 1)"),
             {tenant});
        ASSERT_FALSE(HasFailure());
        VyrnContentLedgerService ledger(e.config, db);
        for (const Place& place : kPlaces) {
            for (const Sighting& s : place.sightings) {
                SCOPED_TRACE(std::string(place.locator) + " seen with " + s.artifact);
                const std::string which(s.artifact);
                const qint64 artifactId = which == "a" ? artifact[0] : which == "b" ? artifact[1] : 0;
                QString err;
                ASSERT_TRUE(ledger.upsertInventoryEntry(
                    QStringLiteral("S1"), QStringLiteral("C9"), tenant, QStringLiteral("data"),
                    QLatin1String(place.locator), QStringLiteral("digest"), artifactId,
                    QLatin1String(s.classification), s.size, s.files,
                    QLatin1String(s.classification) == QLatin1String("tracked") ? QString() : QStringLiteral("held"),
                    s.mtime, &err))
                    << err.toStdString();
                QSqlQuery q(db);
                ASSERT_TRUE(q.prepare(QStringLiteral(
                    "SELECT classification, CASE WHEN artifact_id IS NULL THEN '-' WHEN artifact_id=? THEN 'a' "
                    "ELSE 'b' END, COALESCE(protected_reason, '-'), physical_size, file_count, "
                    "COALESCE(CAST(observed_mtime AS TEXT), 'NULL') FROM storage_inventory_entry "
                    "WHERE scan_id='S1' AND relative_locator=?")));
                q.addBindValue(artifact[0]);
                q.addBindValue(QLatin1String(place.locator));
                ASSERT_TRUE(q.exec() && q.next()) << q.lastError().text().toStdString();
                QString row;
                for (int c = 0; c < 6; ++c)
                    row += (c ? QStringLiteral(" ") : QString()) + q.value(c).toString();
                EXPECT_EQ(row.toStdString(), s.expected);
            }
        }
    }
}

}  // namespace
