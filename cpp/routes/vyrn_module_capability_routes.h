// The module administration routes: the capability overview, the module event search and the live health check,
// each accepted for GET and POST.
#pragma once

#include <QJsonObject>
#include <QString>

struct AuthUser;
struct VyrnConfig;
class VyrnModuleCapabilityService;

// The operation a module route is bound to.
using ModuleCapabilityCall = QJsonObject (VyrnModuleCapabilityService::*)(const AuthUser&, const QJsonObject&,
                                                                          QString*, int*) const;

// Binds one declared path to its operation for GET and POST; the handler keeps its own configuration copy.
void registerModuleCapabilityRoute(const VyrnConfig& config, const QString& path, ModuleCapabilityCall call);
// Registers the three paths: capabilities, events search, health check. A second registration does nothing.
void registerModuleCapabilityRoutes(const VyrnConfig& config);
