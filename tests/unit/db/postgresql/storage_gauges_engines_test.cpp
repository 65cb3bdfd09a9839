// The storage gauges of the metrics sampler on both engines: a volume role is write-blocked when any of its
// volumes is, and its stop line is the largest of them. PostgreSQL has no MAX over a comparison's truth value.
#include "storage/vyrn_storage_gauges.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace zulvas_test;

namespace {

class StorageGaugesOnBothEngines : public ProjectSchemasFixture<> {};

TEST_F(StorageGaugesOnBothEngines, ARoleIsBlockedWhenAnyOfItsVolumesIs)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        exec(db, QStringLiteral("DELETE FROM storage_volume_state"));
        exec(db, QStringLiteral("INSERT INTO storage_volume_state(volume_key, volume_role, state, stop_line_bytes, "
                                "updated_at) VALUES('d1', 'data', 'ok', 10, 1), ('d2', 'data', 'write_blocked', 30, 1), "
                                "('a1', 'archive', 'ok', 20, 1)"));
        ASSERT_FALSE(HasFailure());
        VyrnStorageGauges gauges;
        QString err;
        ASSERT_TRUE(readStorageGauges(db, &gauges, &err)) << err.toStdString();
        std::map<std::string, std::string> byRole;
        for (const VyrnVolumeGauge& g : gauges.volumes)
            byRole[g.role.toStdString()] =
                std::string(g.writeBlocked ? "blocked" : "open") + " " + std::to_string(qint64(g.stopLineBytes));
        EXPECT_EQ(byRole, (std::map<std::string, std::string>{{"archive", "open 20"}, {"data", "blocked 30"}}));
    }
}

}  // namespace
