// The API description in docs/openapi.json: the committed file must be what the declaration table and the route
// groups' registrations render today; its paths are the declared client-facing routes (and the front's own
// paths, each naming the declared route that decides it); each operation's security follows its auth mode; and
// every reference in it resolves.
#include "core/vyrn_config.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "core/vyrn_http_meta.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_openapi_document.h"
#include "gateway/vyrn_route_document.h"
#include "http/http_app.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// Registers the route groups into an emptied registry, renders the API description from the
// result, and checks both that text and the committed file. One test ties the two together byte
// for byte; the others walk the parsed JSON and hold it against the declaration table, a list of
// expected security entries, the download guard's real behaviour, and the document's own
// references. These keys pick the operations out of a path item, so its other members are passed
// over.
const char* const kOperationKeys[] = {"get", "head", "post", "put", "delete", "patch", "options"};

// The route registry and the app pointer are global, so each test builds them anew and clears them
// afterwards. The members are filled in SetUp in a fixed order: the method names exist only after
// registration, and the rendering takes them as input.
class OpenApiDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        // Emptying the registry first keeps routes registered by an earlier test out of the method
        // names.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        registerVyrnDrogonRouteGroups(VyrnConfig());
        methods = vyrnRegisteredMethodNames();
        rendered = vyrnRenderOpenApiDocument(methods);
    }
    void TearDown() override
    {
        // The app is a member of this fixture and dies right after TearDown, so the global pointer
        // must be dropped before then.
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    static QJsonObject parse(const QByteArray& text)
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        // This failure is not fatal: bad JSON is reported and an empty object returned, as it is
        // for text whose top level is not an object. Callers must be ready to find nothing in it.
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        return document.object();
    }

    static QJsonObject committed()
    {
        QFile file(QStringLiteral(ZULVAS_SOURCE_DIR "/docs/openapi.json"));
        if (!file.open(QIODevice::ReadOnly)) {
            // Reports the missing file but goes on with an empty object, so a caller has to check
            // for emptiness before it loops over the paths.
            ADD_FAILURE() << "docs/openapi.json is missing; create it with: "
                             "build/zulvas-routes-doc --openapi > docs/openapi.json";
            return {};
        }
        return parse(file.readAll());
    }

    // "GET, POST" for the operations of one path item.
    static QString methodsOf(const QJsonObject& item)
    {
        QStringList names;
        // The names come out in the order of kOperationKeys, whatever the order in the document.
        // The comparison with the registered names is on the whole string, so order and separator
        // both matter.
        for (const char* key : kOperationKeys) {
            if (item.contains(QLatin1String(key)))
                names.append(QString::fromLatin1(key).toUpper());
        }
        return names.join(QStringLiteral(", "));
    }

    zhttp::HttpApp app;
    QHash<QString, QString> methods;
    QByteArray rendered;
};

TEST_F(OpenApiDocument, CommittedDescriptionIsWhatTheCodeRenders)
{
    QFile file(QStringLiteral(ZULVAS_SOURCE_DIR "/docs/openapi.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "docs/openapi.json is missing; create it with: "
                                                   "build/zulvas-routes-doc --openapi > docs/openapi.json";
    const QByteArray have = file.readAll();
    const QList<QByteArray> wantLines = rendered.split('\n');
    const QList<QByteArray> haveLines = have.split('\n');
    qsizetype line = 0;
    while (line < wantLines.size() && line < haveLines.size() && wantLines[line] == haveLines[line])
        ++line;
    // The verdict is the byte comparison; the split lines serve only the message. Comparing inside
    // EXPECT_TRUE also keeps gtest from printing both documents in full.
    EXPECT_TRUE(rendered == have)
        << "docs/openapi.json is out of date; regenerate it with: "
           "build/zulvas-routes-doc --openapi > docs/openapi.json\n"
        << "first difference at line " << line + 1 << ":\n  committed: "
        << (line < haveLines.size() ? haveLines[line].toStdString() : std::string("(end of file)"))
        << "\n  rendered:  " << (line < wantLines.size() ? wantLines[line].toStdString() : std::string("(end of file)"));
}

TEST_F(OpenApiDocument, PathsAreTheDeclaredClientRoutesAndTheFrontPathsTheyDecide)
{
    const QJsonObject paths = committed().value(QStringLiteral("paths")).toObject();
    ASSERT_FALSE(paths.isEmpty());

    QSet<QString> frontPaths;
    for (const VyrnOpenApiFrontPath& front : vyrnOpenApiFrontPaths())
        frontPaths.insert(QString::fromUtf8(front.path));

    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        const QString path = it.key();
        const QJsonObject item = it.value().toObject();
        // The index is keyed by UTF-8 path and gives null for a path that is not declared, which
        // leaves the front's own paths as the one permitted reason for it to be described.
        const VyrnApiDeclaration* row = declarationIndex().value(path.toUtf8(), nullptr);
        if (!row) {
            ASSERT_TRUE(frontPaths.contains(path)) << "described but not declared: " << path.toStdString();
            for (const char* key : kOperationKeys) {
                if (!item.contains(QLatin1String(key)))
                    continue;
                const QString decider = item.value(QLatin1String(key)).toObject()
                                            .value(QStringLiteral("x-zulvas-decided-by")).toString();
                const VyrnApiDeclaration* decision = declarationIndex().value(decider.toUtf8(), nullptr);
                ASSERT_NE(decision, nullptr) << path.toStdString() << " " << key << " is decided by no declared "
                                             << "route: " << decider.toStdString();
                // The deciding route must be an internal one. Such a route is itself kept out of
                // the description, so the front path is where a reader meets it.
                EXPECT_EQ(decision->authMode, VyrnApiAuthInternalSupport) << decider.toStdString();
            }
            continue;
        }
        EXPECT_NE(row->authMode, VyrnApiAuthInternalSupport) << "an internal route is described: " << row->path;
        // A declared path must list exactly the registered methods: an extra operation fails as
        // much as a missing one.
        EXPECT_EQ(methodsOf(item), methods.value(path)) << row->path;
        for (const char* key : kOperationKeys) {
            if (!item.contains(QLatin1String(key)))
                continue;
            EXPECT_EQ(item.value(QLatin1String(key)).toObject().value(QStringLiteral("x-zulvas-auth")).toString(),
                      apiAuthModeName(row->authMode))
                << row->path << " " << key;
        }
    }

    // The loop above starts from the document and can find only paths that should not be there.
    // This one starts from the declarations and finds those left out.
    for (const VyrnApiDeclaration& row : vyrnApiDeclarations()) {
        if (row.authMode == VyrnApiAuthInternalSupport)
            continue;
        EXPECT_TRUE(paths.contains(QString::fromUtf8(row.path))) << "declared but not described: " << row.path;
    }
    for (const QString& front : frontPaths)
        EXPECT_TRUE(paths.contains(front)) << front.toStdString();
}

TEST_F(OpenApiDocument, SecurityFollowsTheAuthMode)
{
    // The method is in lower case because it is used directly as the key in the path item. In
    // security, each object is one accepted alternative, and an empty array means that no
    // credentials are needed.
    struct Case {
        const char* path;
        const char* method;
        QJsonArray security;
    };
    const QJsonArray bearer{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}}};
    const QJsonArray bearerOrCookie{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}},
                                    QJsonObject{{QStringLiteral("downloadCookie"), QJsonArray{}}}};
    // A browser's task-file download carries a single-use ticket in the URL.
    const QJsonArray bearerTicketOrCookie{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}},
                                          QJsonObject{{QStringLiteral("downloadTicket"), QJsonArray{}}},
                                          QJsonObject{{QStringLiteral("downloadCookie"), QJsonArray{}}}};
    // The rows pair routes that look alike but differ: the archive download takes the bearer
    // session or the cookie while the audit export download takes the bearer alone, and a task
    // download has three alternatives where a task upload has one. The user creation row also
    // carries a permission, user:manage, inside its scheme.
    const Case cases[] = {
        {"/api/public/v2/identity-session/sessions/login", "post", QJsonArray{}},
        {"/public/extract/task/{policyId}/{fileId}", "get", QJsonArray{}},
        {"/api/v2/transfers/outbound-transfers/acknowledge", "post", bearer},
        {"/api/v2/organization-access/users/create", "post",
         QJsonArray{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{QStringLiteral("user:manage")}}}}},
        {"/api/v2/nodes-routing/node-transfer-requests/mutate", "post",
         QJsonArray{QJsonObject{{QStringLiteral("nodeMutualTls"), QJsonArray{}}}}},
        {"/extract/library/{policyId}/{fileId}", "get", bearerOrCookie},
        {"/api/v2/files/archive-records/download/{archiveId}", "get", bearerOrCookie},
        {"/api/v2/audit-reporting/export-jobs/download", "get", bearer},
        {"/file-channel/v1/task-download/{corpId}/{taskId}/{fileId}", "get", bearerTicketOrCookie},
        {"/file-channel/v1/task-upload/{corpId}/{taskId}/{fileId}/chunk/{chunkIndex}", "put", bearer},
    };
    const QJsonObject paths = parse(rendered).value(QStringLiteral("paths")).toObject();
    for (const Case& c : cases) {
        const QJsonObject op =
            paths.value(QString::fromUtf8(c.path)).toObject().value(QLatin1String(c.method)).toObject();
        // Without this check a mistyped or missing route would read as an empty security array and
        // so pass as a public one.
        ASSERT_FALSE(op.isEmpty()) << c.path << " " << c.method;
        // JSON arrays compare in order, so the alternatives must be listed in the same sequence as
        // in the case.
        EXPECT_EQ(op.value(QStringLiteral("security")).toArray(), c.security)
            << c.path << " " << c.method << ": "
            << QJsonDocument(op.value(QStringLiteral("security")).toArray()).toJson(QJsonDocument::Compact).toStdString();
    }
}

// The description's cookie routes are the ones whose guard really takes the cookie: the guard is asked with only
// the cookie, and the authorizer sees whether it became the bearer token.
bool g_sawCookieToken = false;
// Notes whether the authorization it was handed is the cookie's value turned into a bearer token,
// then refuses with 401 in either case, so no request in the loop is ever authorised. The result
// goes through a global because a plain function has nowhere else to keep it.
bool recordAuthorization(const VyrnConfig&, const VyrnHttpRequestMeta& meta, AuthUser*, QString* err, int* status)
{
    g_sawCookieToken = meta.authorization == QByteArrayLiteral("Bearer cookie-token");
    *err = QStringLiteral("unauthorized");
    *status = 401;
    return false;
}

TEST_F(OpenApiDocument, DownloadCookieRoutesAreTheOnesTheGuardReadsTheCookieFor)
{
    static const QRegularExpression segment(QStringLiteral("\\{[A-Za-z]+\\}"));
    qsizetype cookieRoutes = 0;
    for (const VyrnApiDeclaration& row : vyrnApiDeclarations()) {
        VyrnHttpRequestMeta meta;
        meta.method = QStringLiteral("GET");
        // Each placeholder becomes a plain segment, so "/extract/library/{policyId}/{fileId}" is
        // asked for as "/extract/library/x/x", the shape a real request has.
        meta.path = QString::fromUtf8(row.path).replace(segment, QStringLiteral("x"));
        // Must be reset for every route: if the authorizer is not called for this one, the answer
        // from the previous route would still stand.
        g_sawCookieToken = false;
        QString err;
        int status = 0;
        // meta.authorization is left empty, so a bearer token can come only from the cookie. The
        // unrelated cookie in front means that the guard has to find the right one by name.
        authorizeDownloadAndOpenDb(
            VyrnConfig(), meta, [] { return QByteArrayLiteral("other=1; vyr_download_token=cookie-token"); },
            nullptr, nullptr, &err, &status, &recordAuthorization);
        EXPECT_EQ(vyrnOpenApiAcceptsDownloadCookie(row.path), g_sawCookieToken) << row.path;
        cookieRoutes += g_sawCookieToken;
    }
    // The comparison would also hold if both sides said no for every route; this makes sure that
    // at least one cookie route was seen.
    EXPECT_GT(cookieRoutes, 0);
}

TEST_F(OpenApiDocument, EveryReferenceResolvesAndOperationIdsAreUnique)
{
    const QJsonObject document = parse(rendered);
    const QJsonObject components = document.value(QStringLiteral("components")).toObject();
    QStringList refs;
    std::function<void(const QJsonValue&)> walk = [&](const QJsonValue& value) {
        if (value.isArray()) {
            for (const QJsonValue& entry : value.toArray())
                walk(entry);
        } else if (value.isObject()) {
            const QJsonObject object = value.toObject();
            for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
                if (it.key() == QLatin1String("$ref"))
                    refs.append(it.value().toString());
                walk(it.value());
            }
        }
    };
    walk(document);
    ASSERT_FALSE(refs.isEmpty());
    for (const QString& ref : refs) {
        const QStringList parts = ref.split(QLatin1Char('/'));
        ASSERT_EQ(parts.size(), 4) << ref.toStdString();
        EXPECT_EQ(parts[0], QStringLiteral("#"));
        EXPECT_TRUE(components.value(parts[2]).toObject().contains(parts[3])) << "unresolved: " << ref.toStdString();
    }
    const QJsonObject paths = document.value(QStringLiteral("paths")).toObject();
    QSet<QString> operationIds;
    qsizetype operations = 0;
    for (const QJsonValue& item : paths) {
        for (const char* key : kOperationKeys) {
            const QJsonObject op = item.toObject().value(QLatin1String(key)).toObject();
            if (op.isEmpty())
                continue;
            ++operations;
            EXPECT_FALSE(op.value(QStringLiteral("operationId")).toString().isEmpty());
            operationIds.insert(op.value(QStringLiteral("operationId")).toString());
        }
    }
    EXPECT_EQ(operationIds.size(), operations);

    // The main road's bodies are described on declared client routes, each once; a request body on a POST.
    const QStringList described = vyrnOpenApiDescribedPaths();
    EXPECT_EQ(QSet<QString>(described.begin(), described.end()).size(), described.size());
    for (const QString& path : described) {
        const QJsonObject item = paths.value(path).toObject();
        ASSERT_FALSE(item.isEmpty()) << "described but not a client route: " << path.toStdString();
        for (const char* key : kOperationKeys) {
            if (item.contains(QLatin1String(key))) {
                EXPECT_TRUE(item.value(QLatin1String(key)).toObject().contains(QStringLiteral("summary")))
                    << path.toStdString() << " " << key;
            }
        }
    }
}

}  // namespace
