// A file-system layer over SQLite's own: the layer opens its files itself and passes every other call of the file
// system (delete, access, names, randomness, time, ...) to the one below it.
#pragma once

#include <sqlite3.h>

using VyrnVfsOpen = int (*)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*);

// Fills `layer` (version 2) as a layer named `name` over `base`, whose files take `layerFileBytes` before the base's
// own file; `open` opens them. The base is kept in the layer's pAppData.
void vyrnFillForwardingVfs(sqlite3_vfs* layer, sqlite3_vfs* base, const char* name, int layerFileBytes,
                           VyrnVfsOpen open);

// The methods of a layer's files, one table per version a base file may offer (1 to 3), built from one table that
// holds every method: a layer file takes the table of its base file's version, so that a version-1 file does not
// claim shared memory nor a version-2 file memory mapping.
class VyrnLayerIoMethods
{
  public:
    void fill(const sqlite3_io_methods& all);
    const sqlite3_io_methods* forBase(const sqlite3_file* base) const;
    bool holds(const sqlite3_io_methods* methods) const;

  private:
    sqlite3_io_methods tables_[3] = {};
};
