// The liveness answer of the health routes and the names of the two readiness flags that the server
// runner sets on the application object and the system diagnostics read back. Nothing here touches
// the database or the network.
#pragma once

#include <QJsonObject>

// Dynamic property names of the application object; booleans, written only by the server runner on the
// main thread.
inline constexpr char kVyrnDrogonDbReady[] = "vyrnDrogonDbReady";
inline constexpr char kVyrnDrogonWorkersReady[] = "vyrnDrogonWorkersReady";

// {"status": "ok", "protocol": "vyr-liveness-v2"}: the process is up; says nothing about readiness.
QJsonObject vyrnLivenessPayload();
