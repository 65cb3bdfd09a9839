/*
 * Checks helpers that add 64-bit values without overflow, turn a null string into an empty one,
 * and report a refusal through optional output pointers. The first two tests walk tables of inputs
 * and expected results. The last one passes the same two variables from call to call, so its
 * expectations depend on the order of the calls.
 */
#include "core/vyrn_error_kit.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

TEST(SaturatingAdd, StopsAtTheTopAndAddsExactlyElsewhere)
{
    struct Case {
        qint64 a, b, sum;
    };
    // For kMax - 5 plus 10 the true sum lies 5 past the top, so kMax is expected; a plain signed
    // addition there would be undefined behaviour.
    const Case cases[] = {
        {0, 0, 0},
        {1, 2, 3},
        {kMax - 1, 1, kMax},          // lands exactly on the top
        {kMax, 1, kMax},              // one past it
        {kMax - 5, 10, kMax},
        {kMax, kMax, kMax},
        {1, kMax, kMax},
        {kMax, 0, kMax},
        {kMax, -1, kMax - 1},         // a negative addend never saturates
        {kMin + 1, -1, kMin},
        {-5, 3, -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(NotNull, ANullTextBecomesAnEmptyNonNullText)
{
    struct Case {
        QString in;
        QString out;
    };
    const Case cases[] = {{QString(), QStringLiteral("")}, {QStringLiteral(""), QStringLiteral("")},
                          {QStringLiteral("x"), QStringLiteral("x")}};
    for (const Case& c : cases) {
        const QString got = notNull(c.in);
        // QString compares a null string equal to an empty one, so the EXPECT_EQ below could not
        // tell them apart.
        EXPECT_FALSE(got.isNull()) << qPrintable(c.in);
        EXPECT_EQ(got, c.out);
    }
}

TEST(RefusalHelpers, FillTheOutputsGivenAndAnswerTheRefusedValue)
{
    QString err;
    int status = 0;
    EXPECT_FALSE(refuse(&err, &status, QStringLiteral("quota_exceeded"), 413));
    EXPECT_EQ(err, QStringLiteral("quota_exceeded"));
    EXPECT_EQ(status, 413);

    EXPECT_TRUE(refuseJson(&err, &status, QStringLiteral("not_found"), 404).isEmpty());
    EXPECT_EQ(err, QStringLiteral("not_found"));
    EXPECT_EQ(status, 404);

    // status still holds the 404 from refuseJson, which the check after next relies on.
    EXPECT_FALSE(fail(&err, "bad_request"));
    EXPECT_EQ(err, QStringLiteral("bad_request"));
    EXPECT_EQ(status, 404);  // the text-only helpers leave the status alone

    // A caller that asks for neither output gets the refused value all the same.
    EXPECT_FALSE(refuse(nullptr, nullptr, QStringLiteral("x"), 500));
    EXPECT_TRUE(refuseJson(nullptr, nullptr, QStringLiteral("x"), 500).isEmpty());
    EXPECT_FALSE(fail(nullptr, QStringLiteral("x")));
    setErr(nullptr, nullptr, QStringLiteral("x"), 500);
    setErr(nullptr, QStringLiteral("x"));
}

}  // namespace
