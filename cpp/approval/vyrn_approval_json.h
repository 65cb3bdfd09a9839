// The JSON text form of every approval JSON column, the fingerprint over it, and the level helpers: how many
// levels a scenario key needs, the built-in levels, and the approver levels a request payload carries itself.
// Pure functions; none touches the database or fails.
#pragma once

#include "task/vyrn_approval_levels.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Compact text (no whitespace, members in ascending name order, UTF-8): the form stored and fingerprinted.
QString approvalJsonObjectText(const QJsonObject& object);
QString approvalJsonArrayText(const QJsonArray& array);
// Lenient readers of stored text: anything that is not a JSON array (object) reads as an empty one.
QJsonArray approvalJsonArrayFromText(const QString& text);
QJsonObject approvalJsonObjectFromText(const QString& text);
// Lower-case hexadecimal SHA-256 of the object's compact text.
QString approvalJsonFingerprint(const QJsonObject& object);

// How many levels a scenario key needs: approvalLevelsForKey (task/vyrn_approval_levels.h), beside the roads that
// submit.

// `count` (clamped to 1..3) levels that each leave the approver to the submitter.
QJsonArray builtInApprovalLevels(int count);
// The approvers a payload names itself, as "user" levels (or its own level array), in the submitter's order.
QJsonArray payloadApprovalLevels(const QJsonObject& payload);
