// The node's master-key file as the local key store reads it.
#pragma once

#include "crypto/vyrn_secure_bytes.h"

#include <QString>

// Reads the master-key file at path into masterKey (48 bytes: the wrap encryption key, then the
// wrap MAC key). The file is trusted only when it is a regular file owned by this process's user
// that neither group nor others can write: anything else could be a key another local user planted
// (and so knows), or a FIFO that would block the reader; such a path is
// "crypto_master_key_insecure:<path>". A file that group or others can read is used with a warning.
// *missing is set, and err left alone, when nothing at all exists at the path.
bool readMasterKeyFile(const QString& path, SecureBytes* masterKey, QString* err, bool* missing);
