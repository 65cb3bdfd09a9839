// Prints docs/routes.md: registers every route group on a private server object (nothing listens, nothing is
// opened) and lists the declaration table with the methods the groups registered.
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_server_routes.h"
#include "gateway/vyrn_route_document.h"
#include "http/http_app.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication qtApp(argc, argv);
    zhttp::HttpApp app;
    vyrnDrogonSetHttpApp(&app);
    registerVyrnDrogonRouteGroups(VyrnConfig());
    const QByteArray document = vyrnRenderRouteDocument(vyrnRegisteredMethodNames());
    vyrnDrogonSetHttpApp(nullptr);
    const bool written = std::fwrite(document.constData(), 1, std::size_t(document.size()), stdout) ==
                             std::size_t(document.size()) &&
                         std::fflush(stdout) == 0;
    return written ? 0 : 1;
}
