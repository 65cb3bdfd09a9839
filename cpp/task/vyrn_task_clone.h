// Small helpers of delivery cloning, shared with the node-to-node receiver (policy ids) and the tests.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Every chunk present: ceil(n/8) bytes, chunk i in bit i mod 8 of byte i/8; empty for n <= 0.
QByteArray allChunksBitmap(int chunkCount);
// "FOP" and a new time-ordered id, 29 characters.
QString newOutboundPolicyId();
// Lower-case hex SHA-256 of the compact JSON text of a delivery-cloning admission payload.
QString cloneDeliveryDigest(const QJsonObject& admissionPayload);
