// Classifiers of content-encryption error texts used by reports and probes: whether a text means
// the key service was out of reach, and the short redacted reason code of a text.
#pragma once

#include <QString>

bool isXqmAvailabilityError(const QString& err);
QString cryptoReasonCode(const QString& err);
