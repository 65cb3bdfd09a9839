// Shares of personal library files: the body readers of library share creation and its approval hand-off. The
// operation itself is VyrnFileStoreService::fileExtractCreate (vyrn_library_extract_create.cpp); the download checks
// under such a share live in vyrn_library_download.h.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The first key that decides, else `def`: a JSON bool; a JSON number (true when it is a whole non-zero number within
// 32 bits, every other number false); a text, trimmed and lower-cased, "true"/"1"/"yes"/"enabled" or
// "false"/"0"/"no"/"disabled". Any other text, null, arrays, objects and absent keys go on to the next key.
bool jsonBoolFromKeys(const QJsonObject& body, const QStringList& keys, bool def);

// The trimmed non-empty string elements of "approverUsernames"; when there are none, the first non-empty text of
// "approverUsername", then "approver", as the single element; else [].
QJsonArray approverUsernamesFromBody(const QJsonObject& body);

// "%1 个文件分享" with the file count: the title of a share of several files given none.
QString libraryShareCountTitle(int fileCount);

// An extract code of exactly six decimal digits (leading zeros kept), drawn uniformly from 0 to 999999 by scaling a
// 32-bit value of the operating system's generator.
QString generateSixDigitExtractCode();
