/*
 * Builds a SQLite VFS that stands on another one, and the I/O method tables for its files. The
 * fill function keeps the base in pAppData; every forwarding callback gets it back from there and
 * hands the base, not the layer, to the base's method. Only xOpen comes from the caller.
 * VyrnLayerIoMethods must be filled before forBase is asked, since its tables start zeroed.
 */
#include "db/vyrn_vfs_forward.h"

#include <cstring>

namespace
{

sqlite3_vfs* baseOf(sqlite3_vfs* layer)
{
    return static_cast<sqlite3_vfs*>(layer->pAppData);
}

int vfsDelete(sqlite3_vfs* v, const char* name, int syncDir)
{
    return baseOf(v)->xDelete(baseOf(v), name, syncDir);
}
int vfsAccess(sqlite3_vfs* v, const char* name, int flags, int* out)
{
    return baseOf(v)->xAccess(baseOf(v), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* v, const char* name, int n, char* out)
{
    return baseOf(v)->xFullPathname(baseOf(v), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* v, const char* name)
{
    return baseOf(v)->xDlOpen(baseOf(v), name);
}
void vfsDlError(sqlite3_vfs* v, int n, char* out)
{
    baseOf(v)->xDlError(baseOf(v), n, out);
}
void (*vfsDlSym(sqlite3_vfs* v, void* handle, const char* symbol))(void)
{
    return baseOf(v)->xDlSym(baseOf(v), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* v, void* handle)
{
    baseOf(v)->xDlClose(baseOf(v), handle);
}
int vfsRandomness(sqlite3_vfs* v, int n, char* out)
{
    return baseOf(v)->xRandomness(baseOf(v), n, out);
}
int vfsSleep(sqlite3_vfs* v, int micro)
{
    return baseOf(v)->xSleep(baseOf(v), micro);
}
int vfsCurrentTime(sqlite3_vfs* v, double* out)
{
    return baseOf(v)->xCurrentTime(baseOf(v), out);
}
int vfsLastError(sqlite3_vfs* v, int n, char* out)
{
    // A base may leave this method null; the answer is then 0, no error code.
    return baseOf(v)->xGetLastError ? baseOf(v)->xGetLastError(baseOf(v), n, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out)
{
    return baseOf(v)->xCurrentTimeInt64(baseOf(v), out);
}

}  // namespace

void vyrnFillForwardingVfs(sqlite3_vfs* layer, sqlite3_vfs* base, const char* name, int layerFileBytes,
                           VyrnVfsOpen open)
{
    std::memset(layer, 0, sizeof *layer);
    // At version 2 SQLite may call xCurrentTimeInt64, which is forwarded unchecked, so the base
    // must have it. The system-call methods of version 3 stay null from the memset.
    layer->iVersion = 2;
    // SQLite allocates this many bytes per open file: 64 for the layer over a base of 120 gives
    // 184.
    layer->szOsFile = layerFileBytes + base->szOsFile;
    layer->mxPathname = base->mxPathname;
    // Name and base are kept as pointers, so both must outlive the layer.
    layer->zName = name;
    layer->pAppData = base;
    layer->xOpen = open;
    layer->xDelete = vfsDelete;
    layer->xAccess = vfsAccess;
    layer->xFullPathname = vfsFullPathname;
    layer->xDlOpen = vfsDlOpen;
    layer->xDlError = vfsDlError;
    layer->xDlSym = vfsDlSym;
    layer->xDlClose = vfsDlClose;
    layer->xRandomness = vfsRandomness;
    layer->xSleep = vfsSleep;
    layer->xCurrentTime = vfsCurrentTime;
    layer->xGetLastError = vfsLastError;
    layer->xCurrentTimeInt64 = vfsCurrentTimeInt64;
}

void VyrnLayerIoMethods::fill(const sqlite3_io_methods& all)
{
    for (int version = 1; version <= 3; ++version) {
        sqlite3_io_methods& m = tables_[version - 1];
        m = all;
        m.iVersion = version;
        // Version 1 loses shared memory and mapping, version 2 only mapping, version 3 nothing.
        if (version < 2) {
            m.xShmMap = nullptr;
            m.xShmLock = nullptr;
            m.xShmBarrier = nullptr;
            m.xShmUnmap = nullptr;
        }
        if (version < 3) {
            m.xFetch = nullptr;
            m.xUnfetch = nullptr;
        }
    }
}

const sqlite3_io_methods* VyrnLayerIoMethods::forBase(const sqlite3_file* base) const
{
    // The base file must already be open, with pMethods set. Versions outside the range are
    // clamped: 0 takes the first table, 4 the third.
    const int version = base->pMethods->iVersion;
    return &tables_[(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
}

bool VyrnLayerIoMethods::holds(const sqlite3_io_methods* methods) const
{
    // Compares addresses, not contents: a copy of a table elsewhere is not held.
    return methods >= &tables_[0] && methods <= &tables_[2];
}
