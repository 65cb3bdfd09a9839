// Small helpers shared by the content-encryption code: encoders, an exact reader, result-code
// formatting, base64 JSON members, directory creation and bounded copies into fixed C buffers.
#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;
class QJsonObject;

QString toBase64String(const QByteArray& bytes);
QByteArray beUint32Bytes(quint32 value);
quint32 beUint32FromBytes(const char* p);

// Loops on partial reads until n bytes arrived; a read that yields nothing stops it with errCode.
bool readExactly(QIODevice* device, qint64 n, QByteArray* out, QString* err, const QString& errCode);

// "0x" and exactly 8 lower-case hexadecimal digits.
QString formatHexCode(quint32 code);

// The member's string decoded from base64 (lenient); a missing or non-string member gives empty.
QByteArray base64JsonField(const QJsonObject& object, const QString& key);

// Creates the absolute directory of filePath with its missing parents; err = "<errCode>:<dir>".
bool ensureParentDirectory(const QString& filePath, QString* err, const QString& errCode);

// Copies the UTF-8 form of value into a zeroed buffer; it must leave room for the terminating
// zero, else err = "xqm_field_too_long:<fieldName>".
bool copyUtf8Field(const QString& value, char* buffer, qsizetype capacity, QString* err,
                   const QString& fieldName);

// The UTF-8 text of a zero-terminated C string; null clears the target.
void assignUtf8(QString& target, const char* text);
