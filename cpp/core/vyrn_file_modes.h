// The modes of what the server writes under its data root. Stored content is read by the front proxy, whose worker
// runs in the server's group, so content is group-readable and nothing is open to others; exports carry tenant
// records out and stay with the server's own user until they are downloaded through it.
#pragma once

#include <QFileDevice>

#include <sys/types.h>

// Set once at start-up: whatever a writer forgets to narrow stays out of reach of other users.
constexpr mode_t kProcessUmask = 0027;

constexpr mode_t kContentFileMode = 0640;
constexpr mode_t kContentDirMode = 0750;
constexpr mode_t kExportFileMode = 0600;

constexpr QFileDevice::Permissions kContentFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
constexpr QFileDevice::Permissions kContentDirPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                            QFileDevice::ExeGroup;
constexpr QFileDevice::Permissions kExportFilePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
