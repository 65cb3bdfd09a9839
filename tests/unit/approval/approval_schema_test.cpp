// The ten approval tables as a fresh database has them: every column the approval operations read and write, the
// UNIQUE constraints the engine's races rely on, and the indexes of the hot lookups.
#include "approval_fixture.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using zulvas_test::OrgDbTest;

// The minimum a table must offer. Columns, constraints or indexes beyond those listed do not fail
// the test, and neither does a different column order. In the comma-joined lists order does count:
// "request_id,node_order" is not the same as "node_order,request_id".
struct TableShape {
    const char* table;
    std::vector<std::string> columns;
    std::set<std::string> uniques;             // "a,b" column lists of UNIQUE constraints and unique indexes
    std::map<std::string, std::string> indexes;  // name -> "a,b"
};

// Built on the first call and then returned by reference. An empty uniques or indexes entry, as
// for approval_event, means that nothing is required there. It does not say that the table has
// none.
const std::vector<TableShape>& shapes()
{
    static const std::vector<TableShape> all{
        {"approval_request",
         {"id", "corp_id", "tenant_id", "request_id", "approval_type", "target_type", "target_id", "requester_user_id",
          "requester_username_snapshot", "requester_name_snapshot", "requester_display_snapshot",
          "requester_department_snapshot", "requester_title_snapshot", "requester_organization_info_source",
          "approval_scenario", "policy_snapshot_json", "status", "payload_json", "created_at", "updated_at",
          "workflow_version", "pause_reason", "paused_at"},
         {"request_id"},
         {{"idx_approval_request_scenario", "corp_id,approval_scenario,status"},
          {"idx_notification_approval_request_status", "tenant_id,status,updated_at,request_id"}}},
        {"approval_node",
         {"id", "request_id", "node_order", "node_type", "source", "status", "workflow_version", "source_step_id",
          "created_at", "updated_at"},
         {"request_id,node_order", "source_step_id"},
         {{"idx_approval_node_request_status", "request_id,status,node_order"}}},
        {"approval_step",
         {"id", "request_id", "level", "actor_type", "actor_ref", "actor_user_id", "actor_username_snapshot",
          "actor_name_snapshot", "actor_display_snapshot", "actor_department_snapshot", "actor_title_snapshot",
          "actor_organization_info_source", "status", "decided_by", "decided_by_username_snapshot",
          "decided_by_name_snapshot", "decided_by_display_snapshot", "decided_by_department_snapshot",
          "decided_by_title_snapshot", "decided_by_organization_info_source", "decided_at", "comment", "node_id",
          "participant_order", "source", "participant_version", "transferred_from_step_id",
          "transferred_to_step_id"},
         {},
         {{"idx_approval_step_node_status", "node_id,status,participant_order"},
          {"idx_approval_step_actor_user_pending", "actor_user_id,status,request_id"},
          {"idx_notification_approval_step_actor", "actor_user_id,status,request_id"}}},
        {"approval_node_department",
         {"id", "request_id", "node_id", "step_id", "tenant_id", "department_id", "department_code_snapshot",
          "department_name_snapshot", "leader_user_id_snapshot", "leader_username_snapshot", "leader_name_snapshot",
          "leader_display_snapshot", "source", "resolution_status", "resolution_required_at", "resolved_at",
          "resolved_by", "resolution_reason", "created_at"},
         {"node_id,department_id"},
         {{"idx_approval_node_department_request", "request_id,department_id,node_id"},
          {"idx_approval_node_department_resolution", "tenant_id,department_id,resolution_status,request_id"}}},
        {"approval_cc_recipient",
         {"id", "request_id", "tenant_id", "user_id", "username_snapshot", "name_snapshot", "display_snapshot",
          "department_snapshot", "title_snapshot", "source", "added_by_user_id", "created_at"},
         {"request_id,user_id"},
         {{"idx_approval_cc_recipient_user", "tenant_id,user_id,request_id"}}},
        {"approval_dynamic_action",
         {"id", "request_id", "node_id", "action_type", "actor_user_id", "idempotency_key", "payload_digest",
          "target_json", "comment", "workflow_version_before", "workflow_version_after", "created_at"},
         {"request_id,idempotency_key"},
         {{"idx_approval_dynamic_action_request", "request_id,created_at,id"}}},
        {"approval_event",
         {"id", "request_id", "event_type", "actor_user_id", "actor_username_snapshot", "actor_name_snapshot",
          "actor_display_snapshot", "actor_department_snapshot", "actor_title_snapshot",
          "actor_organization_info_source", "comment", "created_at"},
         {},
         {}},
        {"approval_material",
         {"id", "corp_id", "tenant_id", "material_id", "request_id", "approval_type", "target_type", "target_id",
          "material_kind", "text_value", "name", "mime_type", "size", "original_size", "sha256", "content_b64",
          "public_share_visible", "created_by", "created_at", "updated_at", "content_object_id",
          "material_expires_at", "content_cleared_at", "content_clear_reason", "legal_hold"},
         {"tenant_id,material_id"},
         {{"idx_approval_material_request", "tenant_id,request_id,material_kind,id"},
          {"idx_approval_material_target", "tenant_id,target_type,target_id,material_kind,id"},
          {"idx_approval_material_content_object", "content_object_id"},
          {"idx_approval_material_retention", "material_kind,material_expires_at,content_cleared_at,legal_hold"}}},
        {"approval_workflow_policy",
         {"id", "corp_id", "tenant_id", "policy_id", "scope_type", "scenario_key", "enabled", "mandatory",
          "levels_json", "options_json", "updated_by", "updated_at"},
         {"corp_id,scope_type,scenario_key"},
         {{"idx_approval_workflow_policy_lookup", "corp_id,scope_type,scenario_key,enabled"}}},
        {"approval_policy",
         {"corp_id", "tenant_id", "policy_id", "approval_type", "enabled", "levels_json", "options_json",
          "updated_at"},
         {"corp_id,approval_type"},
         {}},
    };
    return all;
}

class ApprovalSchemaTest : public OrgDbTest {
protected:
    std::vector<std::string> strings(const QString& sql, int column)
    {
        std::vector<std::string> out;
        QSqlQuery q(db());
        EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
        while (q.next())
            out.push_back(q.value(column).toString().toStdString());
        return out;
    }
    std::string indexColumns(const std::string& index)
    {
        std::string joined;
        for (const std::string& c : strings(QStringLiteral("PRAGMA index_info('%1')").arg(QString::fromStdString(index)), 2))
            joined += (joined.empty() ? "" : ",") + c;
        return joined;
    }
};

TEST_F(ApprovalSchemaTest, TablesHoldTheirColumnsConstraintsAndIndexes)
{
    for (const TableShape& shape : shapes()) {
        SCOPED_TRACE(shape.table);
        const std::vector<std::string> have = strings(QStringLiteral("PRAGMA table_info(%1)").arg(shape.table), 1);
        const std::set<std::string> haveSet(have.begin(), have.end());
        for (const std::string& c : shape.columns)
            EXPECT_TRUE(haveSet.count(c)) << "missing column " << c;

        std::set<std::string> uniques;
        std::map<std::string, std::string> indexes;
        QSqlQuery q(db());
        // index_list also returns the indexes that SQLite creates by itself for UNIQUE
        // constraints. A constraint in the table definition and a separate unique index therefore
        // look the same to this check.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA index_list(%1)").arg(shape.table)));
        while (q.next()) {
            const std::string name = q.value(1).toString().toStdString();
            // Position 1 is the index name and position 2 is the unique flag. Only flagged indexes
            // count as uniqueness, so an ordinary index over the same columns does not satisfy the
            // requirement.
            if (q.value(2).toInt() == 1)
                uniques.insert(indexColumns(name));
            // Unique indexes are stored here too, so a named one can meet an entry in either list.
            indexes[name] = indexColumns(name);
        }
        for (const std::string& u : shape.uniques)
            EXPECT_TRUE(uniques.count(u)) << "missing UNIQUE(" << u << ")";
        // Looking up an index that does not exist adds an empty string to the map. The comparison
        // then fails with "" against the expected columns, so a missing index and one with wrong
        // columns are caught by the same line.
        for (const auto& [name, columns] : shape.indexes)
            EXPECT_EQ(indexes[name], columns) << name;
    }
}

// Rows may be inserted without naming these columns, as the step in the next test is. The default
// and the NOT NULL flag together decide what a reader gets for them.
TEST_F(ApprovalSchemaTest, SnapshotSourcesAndVersionsDefaultAsTheReadersExpect)
{
    struct Default {
        const char* table;
        const char* column;
        const char* value;
    };
    // The value is the default as SQL text and not the stored value. Text defaults therefore keep
    // their quotes, as in 'not_retained' or '{}', while the number 1 stands bare.
    for (const Default& d : {Default{"approval_request", "requester_organization_info_source", "'not_retained'"},
                             Default{"approval_request", "workflow_version", "1"},
                             Default{"approval_step", "actor_organization_info_source", "'not_retained'"},
                             Default{"approval_step", "decided_by_organization_info_source", "'not_retained'"},
                             Default{"approval_step", "source", "'workflow'"},
                             Default{"approval_step", "participant_order", "1"},
                             Default{"approval_event", "actor_organization_info_source", "'not_retained'"},
                             Default{"approval_node_department", "resolution_status", "'resolved'"},
                             Default{"approval_dynamic_action", "target_json", "'{}'"}}) {
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT dflt_value, \"notnull\" FROM pragma_table_info('%1') WHERE name='%2'")
                               .arg(d.table, d.column)));
        // No row means that the column or its table does not exist, and there would be no default
        // to compare.
        ASSERT_TRUE(q.next()) << d.table << "." << d.column;
        EXPECT_EQ(q.value(0).toString().toStdString(), d.value) << d.table << "." << d.column;
        // A default applies only when an insert leaves the column out. NOT NULL also rejects an
        // explicit NULL, so a reader does not have to handle one.
        EXPECT_EQ(q.value(1).toInt(), 1) << d.table << "." << d.column;
    }
}

TEST_F(ApprovalSchemaTest, ASecondRequestWithTheSameIdFailsWithAUniqueText)
{
    const qint64 tenant = seed.tenant(QStringLiteral("C1"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // Kept as one finished text so that both executions are identical. The second can then collide
    // on request_id R1, and not because some other value differs.
    const QString insert = QStringLiteral(
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, status, created_at,"
        " updated_at) VALUES('C1', %1, 'R1', 'file.extract', 'file_extract', 'pending', 1, 1)").arg(tenant);
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(insert)) << q.lastError().text().toStdString();
    EXPECT_FALSE(q.exec(insert));
    // SQLite reports a duplicate as "UNIQUE constraint failed". Checking for that word separates
    // it from other failures, such as a missing NOT NULL value, which would also make exec return
    // false.
    EXPECT_TRUE(q.lastError().text().contains(QStringLiteral("UNIQUE"))) << q.lastError().text().toStdString();
    // A step written without snapshots reads back as not retained.
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO approval_step(request_id, actor_type, actor_ref, status) "
                                      "VALUES('R1','role','admin','pending')")));
    // The step inserted just above is the only one in the table, so no WHERE clause is needed.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT actor_organization_info_source FROM approval_step")));
    ASSERT_TRUE(q.next());
    // The schema text holds 'not_retained' with quotes, and the stored value comes back without
    // them. This checks the default as it really works on an insert, beyond its declaration.
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("not_retained"));
}

}  // namespace
