// The file metadata and policy route group: library files, shares and extract links, filing records, archive
// records and the antivirus diagnostics, 21 paths each for GET and POST. Signed-in routes pass the gate, read the
// body (optional or required) and write the user-operation audit of their declaration row; the two anonymous
// extract-link routes skip both and receive the client address in the body member "_publicClientIp".
#pragma once

#include "core/vyrn_common.h"

#include <QJsonObject>
#include <QString>

struct VyrnConfig;

template <typename Service>
using FileMetadataPolicyPublicBodyCall = QJsonObject (Service::*)(const QJsonObject&, QString*, int*);

// Registers the 21 routes in their fixed order. Declared in routes/vyrn_drogon_server_routes.h, which the
// server runner calls; repeated here for the tests.
void registerVyrnDrogonFileMetadataPolicyRoutes(const VyrnConfig& config);
