// A file-system layer over SQLite's own: the layer opens its files itself and passes every other call of the file
// system (delete, access, names, randomness, time, ...) to the one below it.
#pragma once

#include <sqlite3.h>

using VyrnVfsOpen = int (*)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*);

// Fills `layer` (version 2) as a layer named `name` over `base`, whose files take `layerFileBytes` before the base's
// own file; `open` opens them. The base is kept in the layer's pAppData.
void vyrnFillForwardingVfs(sqlite3_vfs* layer, sqlite3_vfs* base, const char* name, int layerFileBytes,
                           VyrnVfsOpen open);
