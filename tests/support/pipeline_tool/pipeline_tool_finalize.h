// The finalize commands of the pipeline test driver: one file's finalize, the two worker passes and the receiver's
// local key envelope.
#pragma once

#include "pipeline_tool_antivirus.h"

// False when the command is not one of the finalize commands; otherwise runs it and fills *out.
bool runFinalizeToolCommand(const VyrnConfig& config, QSqlDatabase& db, const QString& command, const QJsonObject& in,
                            AntivirusToolOutcome* out);
