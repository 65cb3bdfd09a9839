// The statements that copy a clone's security plans, stages and facts on both engines: from the template task's
// files, and from a batch of collected rows, each walking bound JSON arrays. Both engines write the same rows.
// They walked the arrays with SQLite's json_each and compared the numbers read from them with the tables' ids,
// which PostgreSQL refuses.
#include "security/vyrn_security_clone_sql.h"

#include "db/vyrn_sql_forms.h"
#include "unit/db/postgresql/project_schemas.h"

#include <QSqlRecord>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace zulvas_test;

namespace {

// Each engine gets a template task and an empty target task, then six copy statements fill the
// target, three from the template's rows and three from a batch given as JSON. The seeding helpers
// return generated ids, those ids go into the JSON arrays, run binds the arrays, and rows reads
// the result back as text for comparison. The tenant member must be set before task is called.
// Within each group plans are copied before stages, because a stage row points at its plan through
// plan_pk. The two groups use different target files, so their results sit side by side in the
// same tables.
class SecurityCloneOnBothEngines : public ProjectSchemasFixture<> {
protected:
    // Runs a statement with named values; false with the driver's text in the failure.
    static void run(const QSqlDatabase& db, const char* sql, const std::map<QString, QVariant>& values)
    {
        // A fatal assertion here ends only this helper, not the calling test, so the caller checks
        // HasFailure afterwards.
        QSqlQuery q(db);
        ASSERT_TRUE(vyrnPrepare(q, QString::fromLatin1(sql))) << q.lastError().text().toStdString();
        // One value map serves three statements, so a name that the statement text lacks is
        // skipped instead of bound. The check is a plain substring search: a new name must not be
        // the beginning of another, or it would be bound where only the longer one occurs.
        for (const auto& [name, value] : values)
            if (QByteArray(sql).contains(name.toLatin1()))
                q.bindValue(name, value);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString() << "\n" << sql;
    }
    static QStringList rows(const QSqlDatabase& db, const QString& sql)
    {
        // Each row becomes one string with its columns joined by a bar, such as
        // F1|2|epoch-1|{}|500. A failed query is recorded as a failure and yields an empty list.
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
        QStringList out;
        while (q.next()) {
            QStringList columns;
            // NULL is spelled out, since toString would turn it into an empty string and hide the
            // difference between the two.
            for (int c = 0; c < q.record().count(); ++c)
                columns << (q.isNull(c) ? QStringLiteral("NULL") : q.value(c).toString());
            out << columns.join(QLatin1Char('|'));
        }
        return out;
    }
    qint64 task(const QSqlDatabase& db, const char* id)
    {
        // RETURNING hands back the generated key from the insert itself, in the same form on both
        // engines. The corp_id S1 matches the tenant that the test adds.
        return exec(db, QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) "
                                       "VALUES(?, 'S1', ?, 1, 1) RETURNING id"),
                    {QLatin1String(id), tenant})
            .toLongLong();
    }
    qint64 file(const QSqlDatabase& db, qint64 taskPk, const char* id)
    {
        // The numbers fit together: 3 bytes in chunks of 3 make one chunk, so one zero byte is
        // enough for the bitmap.
        return exec(db, QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                       "chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, ?, 'a.txt', 3, "
                                       "3, 1, ?, 'C', 'E', 1, 1) RETURNING id"),
                    {taskPk, QLatin1String(id), QByteArray(1, '\0')})
            .toLongLong();
    }
    // Set anew for each engine, because a tenant id is valid only in the database that generated
    // it.
    qint64 tenant = 0;
};

TEST_F(SecurityCloneOnBothEngines, PlansStagesAndFactsAreCopiedFromTheTemplateAndFromABatch)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        tenant = addTenant(db, QStringLiteral("S1"));
        const qint64 templ = task(db, "T-TEMPLATE");
        const qint64 target = task(db, "T-TARGET");
        // The target's files repeat the names F1 and F2. Generated ids may differ between engines,
        // so the expectations identify files by name.
        const qint64 tf1 = file(db, templ, "F1"), tf2 = file(db, templ, "F2");
        const qint64 gf1 = file(db, target, "F1"), gf2 = file(db, target, "F2"), gf3 = file(db, target, "F3");
        ASSERT_GT(gf3, 0);
        // The two plans differ on purpose: F1 gets epoch-1 and an applicable archive stage, F2
        // gets epoch-2 and one that is not applicable. A copy that mixed up the files would show
        // in the results.
        for (const qint64 f : {tf1, tf2}) {
            const qint64 plan =
                exec(db, QStringLiteral("INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, "
                                        "configuration_epoch, configuration_snapshot_json, created_at) VALUES(?, ?, 2, "
                                        "?, '{}', 1) RETURNING id"),
                     {templ, f, QStringLiteral("epoch-%1").arg(f == tf1 ? 1 : 2)})
                    .toLongLong();
            exec(db, QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, "
                                    "applicable, created_at) VALUES(?, 'crypto', 1, 1, 1), (?, 'archive', 2, ?, 1)"),
                 {plan, plan, f == tf1 ? 1 : 0});
        }
        // F1 has a crypto and a ledger fact, F2 a failed crypto fact without provider or start
        // time, which checks that NULL columns survive the copy.
        exec(db, QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, "
                                "details_json, started_at, finished_at, updated_at) VALUES(?, ?, 'crypto', 'done', "
                                "'xqm', '{}', 5, 6, 7), (?, ?, 'ledger', 'done', NULL, '{}', 5, 6, 7), "
                                "(?, ?, 'crypto', 'failed', NULL, '{}', NULL, 8, 9)"),
             {templ, tf1, templ, tf1, templ, tf2});
        // Stops before the copy if seeding failed. It also counts failures from an engine handled
        // earlier, so after one of those a later engine is seeded but not copied.
        ASSERT_FALSE(HasFailure());

        // Each entry is template file id, target file id, and the details of a waiting archive
        // fact as JSON text, or null. F1 therefore ends with a waiting row holding {"w":1}, and F2
        // gets no archive row.
        const QString map = QStringLiteral(R"([[%1,%2,"{\"w\":1}"],[%3,%4,null]])").arg(tf1).arg(gf1).arg(tf2).arg(gf2);
        // The time 500 lies below the limit of 1000 in the facts query, so a fact stamped with it
        // would read 500 there and not now.
        const std::map<QString, QVariant> fromTemplate{{QStringLiteral(":target"), target},
                                                       {QStringLiteral(":template"), templ},
                                                       {QStringLiteral(":map"), map},
                                                       {QStringLiteral(":now"), 500},
                                                       {QStringLiteral(":waiting"), QStringLiteral("stage_waiting")}};
        for (const char* sql : {security_clone_sql::kTemplatePlans, security_clone_sql::kTemplateStages,
                                security_clone_sql::kTemplateFacts})
            run(db, sql, fromTemplate);

        const QString files = QStringLiteral("[[%1,0]]").arg(gf3);
        // Version 3 and time 600 differ from the template's 2 and 500, so each result row shows
        // which group wrote it. The leading 0 of both stages matches the position of the only
        // plan. In the facts, the row ending in 0 keeps its time 30, while the one ending in 1 has
        // no time and is expected to get a current one.
        const std::map<QString, QVariant> fromBatch{
            {QStringLiteral(":target"), target},
            {QStringLiteral(":version"), 3},
            {QStringLiteral(":now"), 600},
            {QStringLiteral(":files"), files},
            {QStringLiteral(":plans"), QStringLiteral(R"([["epoch-9","{\"a\":1}"]])")},
            {QStringLiteral(":stages"),
             QStringLiteral(R"([[0,"crypto",1,1,"[]","{}"],[0,"archive",2,0,"[\"crypto\"]","{}"]])")},
            {QStringLiteral(":facts"),
             QStringLiteral(R"([[%1,"crypto","done","xqm",null,null,"{}",10,20,30,0],)"
                            R"([%1,"archive","waiting",null,"w",null,"{\"b\":2}",null,null,null,1]])")
                 .arg(gf3)}};
        for (const char* sql : {security_clone_sql::kBatchPlans, security_clone_sql::kBatchStages,
                                security_clone_sql::kBatchFacts})
            run(db, sql, fromBatch);
        ASSERT_FALSE(HasFailure());

        // Files by their names in the target: F1, F2 from the template, F3 from the batch.
        const QString name = QStringLiteral("(SELECT f.file_id FROM task_file f WHERE f.id=%1.file_pk)");
        // Version and epoch come from the template's plan, but created_at is the bound 500, not
        // the 1 it was seeded with.
        EXPECT_EQ(rows(db, QStringLiteral("SELECT %1, plan_version, configuration_epoch, configuration_snapshot_json, "
                                          "created_at FROM file_security_processing_plan p WHERE task_pk=%2 "
                                          "ORDER BY 1")
                               .arg(name.arg(QStringLiteral("p")))
                               .arg(target)),
                  (QStringList{"F1|2|epoch-1|{}|500", "F2|2|epoch-2|{}|500", "F3|3|epoch-9|{\"a\":1}|600"}));
        EXPECT_EQ(rows(db, QStringLiteral("SELECT %1, s.step_key, s.ordinal, s.applicable, s.dependencies_json, "
                                          "s.created_at FROM file_security_processing_plan_stage s JOIN "
                                          "file_security_processing_plan p ON p.id=s.plan_pk WHERE p.task_pk=%2 "
                                          "ORDER BY 1, s.ordinal")
                               .arg(name.arg(QStringLiteral("p")))
                               .arg(target)),
                  (QStringList{"F1|crypto|1|1|[]|500", "F1|archive|2|1|[]|500", "F2|crypto|1|1|[]|500",
                               "F2|archive|2|0|[]|500", "F3|crypto|1|1|[]|600", "F3|archive|2|0|[\"crypto\"]|600"}));
        // The template's ledger fact stays its own; a fact written now has a time of its own.
        EXPECT_EQ(rows(db, QStringLiteral("SELECT %1, step_key, status, COALESCE(provider, '-'), "
                                          "COALESCE(reason_code, '-'), details_json, COALESCE(started_at, -1), "
                                          "COALESCE(finished_at, -1), CASE WHEN updated_at > 1000 THEN 'now' ELSE "
                                          "CAST(updated_at AS TEXT) END FROM task_security_processing t "
                                          "WHERE task_pk=%2 ORDER BY 1, step_key")
                               .arg(name.arg(QStringLiteral("t")))
                               .arg(target)),
                  (QStringList{"F1|archive|waiting|-|stage_waiting|{\"w\":1}|-1|-1|now",
                               "F1|crypto|done|xqm|-|{}|5|6|7", "F2|crypto|failed|-|-|{}|-1|8|9",
                               "F3|archive|waiting|-|w|{\"b\":2}|-1|-1|now", "F3|crypto|done|xqm|-|{}|10|20|30"}));
    }
}

}  // namespace
