// The machine-readable API description (docs/openapi.json, OpenAPI 3.1): every client-facing row of the route
// declaration table with the methods its route group registers, its auth mode as a security scheme, and the
// bodies of the main road from a small table beside the renderer. Built from the table and the registry, like
// docs/routes.md, so the committed file can be checked against the code.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <span>

// A path the front proxy serves itself after asking the server (an auth sub-request): it is in no route group,
// so the description names the declared route that decides it.
struct VyrnOpenApiFrontPath {
    const char* path;
    const char* methods;        // "GET, HEAD" style, the front's own
    const char* declaredRoute;  // the internal_support row whose decision the front applies
    bool downloadCookie;        // the download cookie stands in for a missing Authorization header
};

std::span<const VyrnOpenApiFrontPath> vyrnOpenApiFrontPaths();

// Whether a declared byte route takes the download cookie when the Authorization header is missing.
bool vyrnOpenApiAcceptsDownloadCookie(const char* declaredPath);

// The paths the main road's bodies are described for (request and answer schemas); every one is declared.
QStringList vyrnOpenApiDescribedPaths();

// The JSON document, indented by two spaces, members sorted. methodsByPath is vyrnRegisteredMethodNames().
QByteArray vyrnRenderOpenApiDocument(const QHash<QString, QString>& methodsByPath);
