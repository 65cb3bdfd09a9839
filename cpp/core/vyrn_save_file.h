// Saving a file whole or not at all.
#pragma once

class QSaveFile;

// Commits a QSaveFile only when every byte reached the file. QSaveFile::commit() alone reports success after a
// short write (a full disk, a file size limit), leaving a truncated file in place of the old one.
bool commitSaveFile(QSaveFile& file);
