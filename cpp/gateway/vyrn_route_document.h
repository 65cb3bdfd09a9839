// The route listing for client developers (docs/routes.md): every row of the route declaration table with
// the methods its route group registers, grouped by path family. Built from the table and the registry, so
// the committed listing can be checked against the code instead of drifting from it.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// "GET, POST" style names of the methods each declared path was registered for (vyrnDrogonRegisteredMethods),
// in the order GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS.
QHash<QString, QString> vyrnRegisteredMethodNames();

// The heading a path is listed under: "/api/v2/<family>", "/api/public/v2/<family>", or the first segment of
// the paths outside /api (byte proxies and the front proxy's internal routes).
QString vyrnRouteFamilyOf(const QString& path);

// The Markdown document. A declared path missing from methodsByPath shows "(not registered)".
QByteArray vyrnRenderRouteDocument(const QHash<QString, QString>& methodsByPath);
