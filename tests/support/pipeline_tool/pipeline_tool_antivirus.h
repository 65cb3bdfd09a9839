// The antivirus commands of the pipeline test driver.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AntivirusToolOutcome {
    bool ok = false;
    QString err;
    int status = 0;
    QJsonObject data;
};

// False when the command is not one of the antivirus commands; otherwise runs it and fills *out.
bool runAntivirusToolCommand(const VyrnConfig& config, QSqlDatabase& db, const QString& command,
                             const QJsonObject& in, AntivirusToolOutcome* out);
