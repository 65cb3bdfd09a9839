// The route listing in docs/routes.md: the committed file must be what the declaration table and the route
// groups' registrations render today, with every declared path listed once under the methods it was
// registered for.
#include "core/vyrn_config.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_route_document.h"
#include "http/http_app.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"

#include <QFile>
#include <QList>

#include <gtest/gtest.h>

namespace {

// Runs without a server: the route groups register on an app that is never started, and the tests
// compare the resulting registry and the declaration table with the rendered text.
class RouteDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void TearDown() override
    {
        // The pointer is cleared while the app still exists, and the registry is emptied so that
        // the next test does not see these paths as owned.
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    // Gives the first two cells of a table row, for instance "| GET, POST | `/x` |". Both values
    // are filled in by one arg() call, so a percent sign in the first is not taken for a
    // placeholder.
    static QString tableRowStart(const char* path, const QString& methods)
    {
        return QStringLiteral("| %1 | `%2` |").arg(methods, QString::fromUtf8(path));
    }

    zhttp::HttpApp app;
};

TEST_F(RouteDocument, CommittedListingIsWhatTheCodeRenders)
{
    registerVyrnDrogonRouteGroups(VyrnConfig());
    const QByteArray rendered = vyrnRenderRouteDocument(vyrnRegisteredMethodNames());

    QFile file(QStringLiteral(ZULVAS_SOURCE_DIR "/docs/routes.md"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "docs/routes.md is missing; create it with: "
                                                   "build/zulvas-routes-doc > docs/routes.md";
    // The file is read without text conversion, so even a difference in line endings counts as out
    // of date.
    const QByteArray committed = file.readAll();

    const QList<QByteArray> want = rendered.split('\n');
    const QList<QByteArray> have = committed.split('\n');
    // Counts the equal lines from the top. It stops at the first difference or at the end of the
    // shorter text, where the message shows "(end of file)" for the side that ran out.
    qsizetype line = 0;
    while (line < want.size() && line < have.size() && want[line] == have[line])
        ++line;
    EXPECT_TRUE(rendered == committed)
        << "docs/routes.md is out of date; regenerate it with: build/zulvas-routes-doc > docs/routes.md\n"
        << "first difference at line " << line + 1 << ":\n  committed: "
        << (line < have.size() ? have[line].toStdString() : std::string("(end of file)"))
        << "\n  rendered:  " << (line < want.size() ? want[line].toStdString() : std::string("(end of file)"));
}

TEST_F(RouteDocument, EveryDeclaredPathIsRegisteredAndListedOnceUnderItsMethods)
{
    registerVyrnDrogonRouteGroups(VyrnConfig());
    const QHash<QString, QString> methods = vyrnRegisteredMethodNames();
    const QString document = QString::fromUtf8(vyrnRenderRouteDocument(methods));
    EXPECT_FALSE(document.contains(QStringLiteral("(not registered)")));

    const QStringList lines = document.split(QLatin1Char('\n'));
    qsizetype tableRows = 0;
    for (const QString& line : lines)
        tableRows += line.startsWith(QStringLiteral("| ")) && !line.startsWith(QStringLiteral("| Method |"));
    EXPECT_EQ(tableRows, qsizetype(vyrnApiDeclarations().size()));

    for (const VyrnApiDeclaration& row : vyrnApiDeclarations()) {
        const QString path = QString::fromUtf8(row.path);
        ASSERT_TRUE(methods.contains(path)) << "declared but registered by no route group: " << row.path;
        EXPECT_FALSE(methods.value(path).isEmpty()) << row.path;
        // filter() looks for the text anywhere in a line. The backtick and bar that close the path
        // cell keep a path from also matching a longer one that begins with it.
        EXPECT_EQ(lines.filter(tableRowStart(row.path, methods.value(path))).size(), 1) << row.path;
    }
}

TEST_F(RouteDocument, MethodsAreNamedInOneOrderWhateverOrderTheyWereRegisteredIn)
{
    // The handler does nothing because no request is sent; the registration alone feeds the
    // listing. Post, Head, Get go in, and "GET, HEAD, POST" must come out.
    const char* const path = "/api/v2/approvals/approval-requests/search";
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromUtf8(path), [](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&&) {},
        {zhttp::HttpMethod::Post, zhttp::HttpMethod::Head, zhttp::HttpMethod::Get});
    const QHash<QString, QString> methods = vyrnRegisteredMethodNames();
    ASSERT_EQ(methods.size(), 1);
    EXPECT_EQ(methods.value(QString::fromUtf8(path)), QStringLiteral("GET, HEAD, POST"));

    const QString document = QString::fromUtf8(vyrnRenderRouteDocument(methods));
    EXPECT_TRUE(document.contains(tableRowStart(path, QStringLiteral("GET, HEAD, POST")) +
                                  QStringLiteral(" `bearer_session` | — | no | `normal_product_control_api` | — |\n")));
    // Rendering goes through the whole declaration table, so a declared path missing from the
    // method map still gets its row, with "(not registered)" in place of the methods.
    EXPECT_TRUE(document.contains(
        tableRowStart("/api/v2/approvals/approval-requests/approve", QStringLiteral("(not registered)")) +
        QStringLiteral(" `bearer_session` | — | no | `normal_product_control_api` | `approval.decide` |\n")));
}

}  // namespace
