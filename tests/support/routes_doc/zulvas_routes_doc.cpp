// Prints docs/routes.md, or with --openapi docs/openapi.json: registers every route group on a private server
// object (nothing listens, nothing is opened) and lists the declaration table with the methods the groups
// registered.
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_openapi_document.h"
#include "gateway/vyrn_route_document.h"
#include "http/http_app.h"
#include "routes/vyrn_drogon_server_routes.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication qtApp(argc, argv);
    zhttp::HttpApp app;
    vyrnDrogonSetHttpApp(&app);
    registerVyrnDrogonRouteGroups(VyrnConfig());
    const bool openApi = argc > 1 && std::strcmp(argv[1], "--openapi") == 0;
    const QByteArray document = openApi ? vyrnRenderOpenApiDocument(vyrnRegisteredMethodNames())
                                        : vyrnRenderRouteDocument(vyrnRegisteredMethodNames());
    vyrnDrogonSetHttpApp(nullptr);
    const bool written = std::fwrite(document.constData(), 1, std::size_t(document.size()), stdout) ==
                             std::size_t(document.size()) &&
                         std::fflush(stdout) == 0;
    return written ? 0 : 1;
}
