// The total of the cached log search, which comes from per-day figures the cache's triggers keep: for every filter
// it must equal a plain COUNT of the rows the search selects, also after cached rows move to another day, child or
// corp, lose their park or are deleted, and when the figures are first built from a cache that already holds rows.
#include "supervision_fixture.h"

#include "db/vyrn_db_schema.h"

#include <QDateTime>

namespace
{

constexpr qint64 kDay = 86400;
constexpr qint64 kDay10 = 10 * kDay;

QString localText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A request and the plain condition (over cache rows c) that selects the same rows.
struct CountCase {
    QJsonObject request;
    QString condition;
};

}  // namespace

class SupervisionCacheCount : public SupervisionTest
{
  protected:
    // The search's total next to the plain count of `condition` AND the node's scope, for every case.
    void expectTotals(const QList<CountCase>& cases, const QString& scope, const char* when)
    {
        for (const CountCase& c : cases) {
            QString err;
            int status = 0;
            const QJsonObject page = service().logSrh(admin(), c.request, &err, &status);
            ASSERT_TRUE(err.isEmpty()) << err.toStdString();
            const qint64 expected =
                count(QStringLiteral("supervision_log_cache c"), scope + QStringLiteral(" AND ") + c.condition);
            EXPECT_EQ(page.value("total").toInteger(), expected) << when << ": " << jsonText(c.request);
        }
    }
    // Cached rows over days 9 to 14, several on the very first and last second of a day.
    void addRows(const QStringList& enterprises, const QStringList& parks, int n)
    {
        const qint64 offsets[] = {0, 1, kDay / 2, kDay - 1};
        for (int i = 0; i < n; ++i) {
            const qint64 at = kDay10 - kDay + (i % 6) * kDay + offsets[i % 4] + (i / 24);
            addCached(QStringLiteral("T%1").arg(i), enterprises.at(i % enterprises.size()), i % 5 == 0 ? "D" : "C", at,
                      parks.isEmpty() ? QString() : parks.at(i % parks.size()));
        }
    }
    // Moves rows to other days, children, corps and parks, and deletes some.
    void changeRows()
    {
        run("UPDATE supervision_log_cache SET created_at=created_at+2*86400 WHERE id%7=0");
        run("UPDATE supervision_log_cache SET corp_id='D' WHERE id%11=0");
        run("UPDATE supervision_log_cache SET source_enterprise_node_id='E3' WHERE id%13=0");
        run("UPDATE supervision_log_cache SET source_park_node_id=NULL WHERE id%9=0");
        run("UPDATE supervision_log_cache SET subject='unchanged key' WHERE id%3=0");
        run("DELETE FROM supervision_log_cache WHERE id%17=0");
        // The synchronisation's upsert of a row that is cached already.
        run("INSERT INTO supervision_log_cache(source_park_node_id, source_enterprise_node_id, corp_id, "
            "source_task_id, created_at, updated_at, last_pulled_at, first_seen_at, last_seen_at) SELECT "
            "source_park_node_id, source_enterprise_node_id, corp_id, source_task_id, created_at+86400, 1, 1, 1, 1 "
            "FROM supervision_log_cache WHERE id%4=1 ON CONFLICT(source_enterprise_node_id, corp_id, source_task_id) "
            "DO UPDATE SET created_at=excluded.created_at");
    }
    // Drops the figures and their triggers, as on a database from before them, and builds them again.
    void rebuildFigures()
    {
        for (const char* name : {"trg_supervision_log_cache_count_ins", "trg_supervision_log_cache_count_del",
                                 "trg_supervision_log_cache_count_upd"})
            run(QStringLiteral("DROP TRIGGER %1").arg(QLatin1String(name)));
        run("DROP TABLE supervision_log_cache_count");
        addCached("LATE1", "E1", "C", kDay10 + 5);
        addCached("LATE2", "E1", "C", kDay10 + 5, "PA");
        QString err;
        ASSERT_TRUE(applySupervisionCacheCounts(db(), &err)) << err.toStdString();
        EXPECT_EQ(scalar("SELECT SUM(row_count) FROM supervision_log_cache_count").toLongLong(),
                  count("supervision_log_cache"));
    }
};

TEST_F(SupervisionCacheCount, ParkTotalsEqualThePlainCount)
{
    addTenant("D");
    addChild("E1", "enterprise", "C");
    addChild("E2", "enterprise", "C", 0);
    addChild("E3", "enterprise", "D");
    addChild("E4", "enterprise", "C");
    addRows({"E1", "E2", "E3", "E4", "E9"}, {}, 96);
    addCached("NEG", "E1", "C", -100);
    addCached("ZERO", "E1", "C", 0);

    const QString window = QStringLiteral("c.created_at>=%1 AND c.created_at<=%2");
    const QList<CountCase> cases{
        {{}, "1=1"},
        {{{"enterpriseNodeId", "E1"}}, "c.source_enterprise_node_id='E1'"},
        {{{"nodeId", "E4"}, {"corpId", "C"}}, "c.source_enterprise_node_id='E4' AND c.corp_id='C'"},
        {{{"enterprise", "D"}}, "c.corp_id='D'"},
        // Whole days only, partial first and last days, one day, two days without a whole one between.
        {{{"begin", localText(kDay10)}, {"end", localText(kDay10 + 2 * kDay - 1)}},
         window.arg(kDay10).arg(kDay10 + 2 * kDay - 1)},
        {{{"begin", localText(kDay10 + 1)}, {"end", localText(kDay10 + 3 * kDay + 1)}},
         window.arg(kDay10 + 1).arg(kDay10 + 3 * kDay + 1)},
        {{{"begin", localText(kDay10 + 10)}}, QStringLiteral("c.created_at>=%1").arg(kDay10 + 10)},
        {{{"end", localText(kDay10 + kDay / 2)}}, QStringLiteral("c.created_at<=%1").arg(kDay10 + kDay / 2)},
        {{{"begin", localText(kDay10 + 1)}, {"end", localText(kDay10 + kDay / 2)}},
         window.arg(kDay10 + 1).arg(kDay10 + kDay / 2)},
        {{{"begin", localText(kDay10 + kDay / 2)}, {"end", localText(kDay10 + kDay + 5)}},
         window.arg(kDay10 + kDay / 2).arg(kDay10 + kDay + 5)},
        {{{"begin", localText(kDay10 + 3 * kDay)}, {"end", localText(kDay10)}}, "0"},
        {{{"enterpriseNodeId", "E1"}, {"begin", localText(kDay10 - 5)}, {"end", localText(kDay10 + 4 * kDay)}},
         QStringLiteral("c.source_enterprise_node_id='E1' AND ") + window.arg(kDay10 - 5).arg(kDay10 + 4 * kDay)},
        // A keyword is counted row by row, with the window.
        {{{"kw", "T1"}, {"begin", localText(kDay10)}},
         QStringLiteral("c.source_task_id LIKE '%T1%' AND c.created_at>=%1").arg(kDay10)},
    };
    const QString scope =
        QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='enterprise' AND s.enabled=1 AND "
                       "s.parent_node_id='P' AND s.node_id=c.source_enterprise_node_id AND s.corp_id=c.corp_id)");
    expectTotals(cases, scope, "fresh");
    run("UPDATE supervision_node SET enabled=1 WHERE node_id='E2'");
    run("UPDATE supervision_node SET corp_id='D' WHERE node_id='E4'");
    expectTotals(cases, scope, "registry changed");
    changeRows();
    expectTotals(cases, scope, "rows changed");
    rebuildFigures();
    expectTotals(cases, scope, "figures rebuilt");
}

TEST_F(SupervisionCacheCount, RegulatorTotalsEqualThePlainCount)
{
    config.supervision.role = QStringLiteral("regulator");
    addChild("PA", "park");
    addChild("PB", "park", QVariant(), 0);
    addChild("PC", "park", QVariant(), 1, "OTHER");
    // A park registered with an empty id never takes the rows that came without a park.
    addChild("", "park");
    addRows({"E1", "E2"}, {"PA", "PB", "PC", "", "PZ"}, 90);
    addCached("NOPARK", "E1", "C", kDay10 + 7);

    const QList<CountCase> cases{
        {{}, "1=1"},
        {{{"nodeId", "PA"}}, "c.source_park_node_id='PA'"},
        {{{"park", "PA"}, {"enterpriseNodeId", "E2"}},
         "c.source_park_node_id='PA' AND c.source_enterprise_node_id='E2'"},
        {{{"enterpriseNodeId", "E1"}, {"corpId", "D"}}, "c.source_enterprise_node_id='E1' AND c.corp_id='D'"},
        {{{"begin", localText(kDay10 + 2)}, {"end", localText(kDay10 + 2 * kDay + 2)}},
         QStringLiteral("c.created_at>=%1 AND c.created_at<=%2").arg(kDay10 + 2).arg(kDay10 + 2 * kDay + 2)},
    };
    const QString scope = QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='park' AND "
                                         "s.enabled=1 AND s.parent_node_id='P' AND s.node_id=c.source_park_node_id)");
    expectTotals(cases, scope, "fresh");
    changeRows();
    expectTotals(cases, scope, "rows changed");
    rebuildFigures();
    expectTotals(cases, scope, "figures rebuilt");
}
