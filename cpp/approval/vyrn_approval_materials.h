// Approval materials: the note and the file attachments a submitter hands in with an operation that needs
// approval. Attachments live as Base64 text inside their approval_material row and are registered in the content
// ledger (content_object, content_artifact, content_reference) as objects whose one artifact points back into
// the row. This header holds the readers of an attachment item and of a whole body that the commit, the storage
// preflight and the reservation check share, and the values the commit passes between its steps.
#pragma once

#include "core/vyrn_common.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class VyrnApprovalService;

// Limits of one commit (the preflight applies the count, size and total limits to declared sizes).
constexpr int kApprovalAttachmentMaxCount = 5;
constexpr qint64 kApprovalAttachmentMaxBase64Chars = 2796220;
constexpr qint64 kApprovalAttachmentMaxBytes = 2097152;
constexpr qint64 kApprovalAttachmentMaxTotalBytes = 6291456;

// One material to store. The commit decodes and hashes an attachment once, while it checks it, and keeps the
// bytes here for the scan and the row writer; contentB64 is set only while the row is written.
struct ApprovalAttachmentDraft {
    QString materialId;
    QString materialKind;  // "note" or "attachment"
    QString textValue;     // the note
    QString name;
    QString mimeType;
    qint64 size = 0;  // decoded byte count; 0 for a note
    QString contentB64;
    QByteArray bytes;    // decoded content, when already known
    QString sha256;      // lower-case hex of bytes, when already known
    int itemIndex = -1;  // position of the attachment in the body's array
};

// What the commit hands the row writer for every draft.
struct ApprovalMaterialStoreContext {
    QString* err = nullptr;
    int* status = nullptr;
    qint64 commitTime = 0;
    int retentionDays = 1;
    const AuthUser* caller = nullptr;
    QString requestId;
    QString approvalType;
    QString targetType;
    QString targetId;
};

// Item readers. Text fields: a JSON string trimmed, a JSON number as decimal of its integral part, anything else
// missing; where two keys are named the first wins whenever it is a string or a number, even a blank one.
QString approvalAttachmentFileName(const QJsonObject& item);       // name, else fileName; '\' and '/' -> '_'
QString approvalAttachmentMimeType(const QJsonObject& item);       // mimeType, else mime_type; default octet-stream
QString approvalAttachmentContentBase64(const QJsonObject& item);  // contentBase64, else contentB64; "data:..," cut
qint64 approvalAttachmentDeclaredSize(const QJsonObject& item);    // size as a 64-bit integer, else 0
qint64 approvalAttachmentSize(const QJsonObject& item);            // declared size, else the decoded length
// Latin-1 of the text, decoded as standard Base64 in lenient mode (characters outside the alphabet skipped).
QByteArray decodeApprovalAttachmentContent(const QString& contentB64);

// The attachment array of a body: approvalAttachments when that is an array, else attachments.
QJsonArray approvalAttachmentItems(const QJsonObject& body);
// 8 * ceil(size / 3) + 4096 per object item of size >= 1, saturating at the largest signed 64-bit value.
qint64 approvalAttachmentStorageBytes(const QJsonObject& body);
// Lower-case hex SHA-256 of the compact array of {mimeType, name, size} of the object items.
QString approvalAttachmentDigest(const QJsonObject& body);
