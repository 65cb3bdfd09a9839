// The subtree walk on stored parent links that form a cycle longer than the deepest allowed level: it must end, and
// its answer must make the caller refuse the change (a cycle code, or a depth past the limit).
#include "org/vyrn_org_service.h"
#include "support/org_support.h"

namespace {

using zulvas_test::OrgDbTest;

class SubtreeCycleTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Codes c0..c(n-1), each the parent of the next, and c0's parent the last one.
    void ring(int n)
    {
        for (int i = 0; i < n; ++i)
            seed.department(tenant, QStringLiteral("C1"), QStringLiteral("c%1").arg(i), QStringLiteral("C%1").arg(i),
                            QStringLiteral("c%1").arg((i + n - 1) % n));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    qint64 tenant = 0;
};

TEST_F(SubtreeCycleTest, EndsOnRingsOfEveryLength)
{
    struct Case {
        int ring;
        int depth;
        bool cycleCode;  // false: the answer is a depth past the limit instead
    } cases[] = {{2, 1, true}, {7, 1, true}, {8, 1, false}, {30, 1, false}, {3, 6, false}};
    for (const Case& c : cases) {
        seed.exec(QStringLiteral("DELETE FROM org_department"));
        ring(c.ring);
        QString err = QStringLiteral("stale");
        const int depth = departmentSubtreeDepth(db(), tenant, QStringLiteral("c0"), c.depth, &err);
        if (c.cycleCode) {
            EXPECT_EQ(depth, 0) << c.ring;
            EXPECT_EQ(err, QStringLiteral("department_cycle:c0")) << c.ring;
        } else {
            EXPECT_TRUE(err.isEmpty()) << c.ring << " " << err.toStdString();
            EXPECT_GT(depth, kMaxDepartmentLevel) << c.ring;
        }
        // The level walk meets the same ring from below and names the repeated code.
        err.clear();
        EXPECT_EQ(departmentLevel(db(), tenant, QStringLiteral("c0"), nullptr, &err), 0) << c.ring;
        EXPECT_TRUE(err.startsWith(QStringLiteral("department_cycle:"))) << c.ring;
    }
}

}  // namespace
