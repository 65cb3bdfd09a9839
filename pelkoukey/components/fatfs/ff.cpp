/*
 * Gives named files in the root directory of FAT12, FAT16 and FAT32 volumes open, read, write,
 * seek, list and delete operations. Paths resolve to a registered volume, which is mounted on
 * first use, and then to a directory entry whose start cluster leads through the FAT to the data
 * sectors. FAT and directory sectors pass through one cached sector per volume, the window, while
 * each open file buffers one data sector of its own. Changes stay in these buffers until another
 * sector displaces them or f_sync or f_close writes them out, so a written file must be closed or
 * synced. No lock is taken here, so calls on one volume must not overlap.
 */
#include "ff.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diskio.h"

namespace pelko {

namespace {

// Holds the caller's own objects, not copies. A registered FATFS must stay alive until f_mount
// replaces or clears it, because f_mount writes to the old object too.
FATFS *g_volumes[FF_VOLUMES];
int g_currentDrive = 0;
// Number given to the latest mount. Files and directories copy it when opened, so a handle from
// before a remount no longer matches its volume and is refused.
uint16_t g_mountId = 0;

// Internal bits kept in FIL::flag beside FA_READ and FA_WRITE: FA_MODIFIED means the directory
// entry is out of date, FA_DIRTY means the file's sector buffer is not yet on disk.
constexpr uint8_t FA_MODIFIED = 0x40;
constexpr uint8_t FA_DIRTY = 0x80;
constexpr uint8_t AM_LFN = 0x0F;
constexpr uint8_t DDEM = 0xE5;
// Same value that the cluster functions below return for a disk error. On FAT32 the entries are
// masked to 28 bits, so an entry cannot be mistaken for it.
constexpr uint32_t kNoCluster = 0xFFFFFFFF;

// The little-endian fields are assembled byte by byte, so they may sit at odd offsets and the
// host's byte order does not matter.
uint16_t ld16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void st16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void st32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Writes the window back; a FAT sector goes to every FAT copy so that the copies stay equal.
bool syncWindow(FATFS *fs) {
    if (!fs->winDirty) return true;
    if (disk_write(fs->pdrv, fs->win, fs->winSect, 1) != RES_OK) return false;
    fs->winDirty = 0;
    // Reads use the first FAT alone; the others are just written. With fatBase 1 and fsize 64,
    // window sector 11 is repeated at sector 75 for the second copy.
    if (fs->winSect >= fs->fatBase && fs->winSect < fs->fatBase + fs->fsize) {
        for (uint32_t copy = 1; copy < fs->nFats; ++copy)
            if (disk_write(fs->pdrv, fs->win, fs->winSect + copy * fs->fsize, 1) != RES_OK) return false;
    }
    return true;
}

// Makes the given sector the window's content, writing a changed window back first. Pointers into
// fs->win, such as the directory entries passed around below, refer to other data once this has
// moved the window, so they must be fetched again.
bool moveWindow(FATFS *fs, uint32_t sector) {
    if (fs->winSect == sector) return true;
    if (!syncWindow(fs)) return false;
    if (disk_read(fs->pdrv, fs->win, sector, 1) != RES_OK) {
        // The buffer may be partly overwritten after a failed read. Marking it as holding no
        // sector makes the next request read from disk instead of trusting it.
        fs->winSect = 0xFFFFFFFF;
        return false;
    }
    fs->winSect = sector;
    return true;
}

// 0: FAT boot sector, 2: not FAT but a valid signature (maybe an MBR), 3: no signature, 4: disk error.
int checkFs(FATFS *fs, uint32_t sector) {
    // Forces a real read even if the same sector is already in the window. The caller must have
    // cleared or written back the dirty flag, since a dirty window would be written to this
    // invalid sector number.
    fs->winSect = 0xFFFFFFFF;
    if (!moveWindow(fs, sector)) return 4;
    if (ld16(fs->win + 510) != 0xAA55) return 3;
    uint8_t jump = fs->win[0];
    if (jump == 0xEB || jump == 0xE9 || jump == 0xE8) {
        if (std::memcmp(fs->win + 54, "FAT", 3) == 0) return 0;
        if (std::memcmp(fs->win + 82, "FAT32", 5) == 0) return 0;
    }
    return 2;
}

// Reads the volume's layout from its boot sector into fs. fsType stays 0 until the last step, so
// after a failure the volume still counts as unmounted and the next ffFindVolume tries again.
FRESULT mountVolume(FATFS *fs, int drive) {
    fs->fsType = 0;
    fs->winDirty = 0;
    fs->fsiDirty = 0;
    fs->pdrv = uint8_t(drive);
    if (disk_initialize(fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    uint16_t ssize = 0;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_SIZE, &ssize) != RES_OK) return FR_DISK_ERR;
    if (ssize < FF_MIN_SS || ssize > FF_MAX_SS || (ssize & (ssize - 1)) != 0) return FR_DISK_ERR;
    fs->ssize = ssize;
    uint32_t base = 0;
    int fmt = checkFs(fs, 0);
    if (fmt == 2) {
        // Sector 0 may be a partition table instead of a boot sector. Just its first entry is
        // tried: byte 4 is the partition type and bytes 8 to 11 the start sector. The start is
        // copied out before checkFs replaces the window.
        const uint8_t *entry = fs->win + 446;
        uint32_t start = ld32(entry + 8);
        if (entry[4] != 0 && start != 0) {
            base = start;
            fmt = checkFs(fs, base);
        }
    }
    if (fmt == 4) return FR_DISK_ERR;
    if (fmt != 0) return FR_NO_FILESYSTEM;
    const uint8_t *b = fs->win;
    if (ld16(b + 11) != ssize) return FR_NO_FILESYSTEM;
    // The FAT size and the sector total each have a 16-bit field, and a zero there means that the
    // 32-bit field further on holds the value.
    uint32_t fatSize = ld16(b + 22);
    if (fatSize == 0) fatSize = ld32(b + 36);
    uint8_t nFats = b[16];
    uint16_t csize = b[13];
    uint16_t nRoot = ld16(b + 17);
    uint32_t totSec = ld16(b + 19);
    if (totSec == 0) totSec = ld32(b + 32);
    uint16_t reserved = ld16(b + 14);
    if ((nFats != 1 && nFats != 2) || csize == 0 || (csize & (csize - 1)) != 0 || reserved == 0 || fatSize == 0)
        return FR_NO_FILESYSTEM;
    if (nRoot % (ssize / 32) != 0) return FR_NO_FILESYSTEM;
    // A root entry takes 32 bytes, so 512 entries fill 32 sectors of 512 bytes. With 1 reserved
    // sector and two FATs of 64 sectors the system area is 161 sectors; a volume of 65536 sectors
    // with 4 per cluster then has 65375 / 4 = 16343 clusters and is taken as FAT16.
    uint32_t rootSectors = nRoot / (ssize / 32);
    uint32_t systemSectors = reserved + fatSize * nFats + rootSectors;
    if (totSec < systemSectors) return FR_NO_FILESYSTEM;
    uint32_t clusters = (totSec - systemSectors) / csize;
    if (clusters == 0) return FR_NO_FILESYSTEM;
    // The cluster count alone decides the FAT type; the type text in the boot sector merely served
    // to recognise the volume in checkFs.
    uint8_t type = clusters <= 0xFF5 ? FS_FAT12 : clusters <= 0xFFF5 ? FS_FAT16 : FS_FAT32;
    fs->nFats = nFats;
    fs->csize = csize;
    fs->nRootDir = nRoot;
    // Clusters are numbered from 2, so this is one more than the highest valid number. The range
    // checks below compare against it, and any link at or above it ends a chain.
    fs->nFatEnt = clusters + 2;
    fs->fsize = fatSize;
    fs->volBase = base;
    fs->fatBase = base + reserved;
    fs->dataBase = base + systemSectors;
    if (type == FS_FAT32) {
        if (nRoot != 0) return FR_NO_FILESYSTEM;
        fs->dirBase = ld32(b + 44);
        fs->fsiSector = base + ld16(b + 48);
        // The FAT must have room for an entry per cluster. Without this check a high cluster
        // number would make the FAT functions read and write past the FAT, into the sectors behind
        // it.
        if (uint64_t(fs->nFatEnt) * 4 > uint64_t(fatSize) * ssize) return FR_NO_FILESYSTEM;
    } else {
        if (nRoot == 0) return FR_NO_FILESYSTEM;
        fs->dirBase = fs->fatBase + fatSize * nFats;
        uint64_t need = type == FS_FAT16 ? uint64_t(fs->nFatEnt) * 2 : (uint64_t(fs->nFatEnt) * 3 + 1) / 2;
        if (need > uint64_t(fatSize) * ssize) return FR_NO_FILESYSTEM;
    }
    // Both values mean unknown: the first allocation or release counts the free clusters, and the
    // search for one starts at cluster 2.
    fs->freeClst = 0xFFFFFFFF;
    fs->lastClst = 0xFFFFFFFF;
    // Zero is skipped when the 16-bit number wraps, so no mounted volume has id 0.
    if (++g_mountId == 0) ++g_mountId;
    fs->id = g_mountId;
    fs->fsType = type;
    return FR_OK;
}

}  // namespace

// "3:/a.txt" gives 3 and "x:/a.txt" gives -1. A path without a colon in second place, or a null
// path, gives the current drive.
int ffDriveOf(const char *path) {
    if (path && path[0] && path[1] == ':') {
        if (path[0] >= '0' && path[0] <= '9') return path[0] - '0';
        return -1;
    }
    return g_currentDrive;
}

// Returns the FAT entry of a cluster: 0 is free, 1 stands for a cluster number out of range,
// 0xFFFFFFFF for a disk error, and a value from nFatEnt up for the end of the chain. Callers must
// test for the disk error before the end, because it also lies above nFatEnt.
uint32_t ffGetFat(FATFS *fs, uint32_t cluster) {
    if (cluster < 2 || cluster >= fs->nFatEnt) return 1;
    switch (fs->fsType) {
    case FS_FAT12: {
        // A FAT12 entry takes one and a half bytes, so two entries share the middle byte of three.
        // Cluster 341 starts at byte 341 + 170 = 511, the last of a 512-byte sector, and its
        // second byte is in the next one; hence the separate window move for each byte. Odd
        // clusters use the upper 12 bits, even ones the lower 12.
        uint32_t offset = cluster + cluster / 2;
        if (!moveWindow(fs, fs->fatBase + offset / fs->ssize)) return 0xFFFFFFFF;
        uint32_t lo = fs->win[offset % fs->ssize];
        ++offset;
        if (!moveWindow(fs, fs->fatBase + offset / fs->ssize)) return 0xFFFFFFFF;
        uint32_t value = lo | (uint32_t(fs->win[offset % fs->ssize]) << 8);
        return (cluster & 1) ? value >> 4 : value & 0xFFF;
    }
    case FS_FAT16:
        if (!moveWindow(fs, fs->fatBase + cluster * 2 / fs->ssize)) return 0xFFFFFFFF;
        return ld16(fs->win + cluster * 2 % fs->ssize);
    case FS_FAT32:
        if (!moveWindow(fs, fs->fatBase + cluster * 4 / fs->ssize)) return 0xFFFFFFFF;
        return ld32(fs->win + cluster * 4 % fs->ssize) & 0x0FFFFFFF;
    default: return 1;
    }
}

// Turns a path into its volume and mounts it if no mount has succeeded since registration. *out is
// set even when that mount fails, so callers must go by the result.
FRESULT ffFindVolume(const char *path, FATFS **out) {
    int drive = ffDriveOf(path);
    if (drive < 0 || drive >= FF_VOLUMES) return FR_INVALID_DRIVE;
    FATFS *fs = g_volumes[drive];
    if (!fs) return FR_NOT_ENABLED;
    *out = fs;
    if (fs->fsType != 0 && !(disk_status(fs->pdrv) & STA_NOINIT)) return FR_OK;
    return mountVolume(fs, drive);
}

namespace {

// The mark must not be less than nFatEnt, or it would read as a link. By the type limits nFatEnt
// is at most 0xFF7 on FAT12 and 0xFFF7 on FAT16, below both marks.
uint32_t eocMark(const FATFS *fs) { return fs->fsType == FS_FAT12 ? 0xFFF : fs->fsType == FS_FAT16 ? 0xFFFF : 0x0FFFFFFF; }

uint32_t clusterBytes(const FATFS *fs) { return uint32_t(fs->csize) * fs->ssize; }

// Cluster 2 is the first one in the data area. A cluster number below 2 would wrap around, so
// callers must have checked the number before.
uint32_t clusterSector(const FATFS *fs, uint32_t cluster) { return fs->dataBase + (cluster - 2) * fs->csize; }

// Changes a FAT entry in the window only; it reaches the disk when the window moves or is synced.
// Clusters 0 and 1 and those past the end are refused, which protects the reserved entries.
bool putFat(FATFS *fs, uint32_t cluster, uint32_t value) {
    if (cluster < 2 || cluster >= fs->nFatEnt) return false;
    switch (fs->fsType) {
    case FS_FAT12: {
        uint32_t offset = cluster + cluster / 2;
        if (!moveWindow(fs, fs->fatBase + offset / fs->ssize)) return false;
        // The byte shared with the neighbouring entry keeps that neighbour's four bits. For
        // cluster 3 and value 0xABC the first byte gets 0xC in its upper half and the second byte
        // becomes 0xAB.
        uint8_t *p = fs->win + offset % fs->ssize;
        *p = (cluster & 1) ? uint8_t((*p & 0x0F) | ((value << 4) & 0xF0)) : uint8_t(value);
        fs->winDirty = 1;
        ++offset;
        if (!moveWindow(fs, fs->fatBase + offset / fs->ssize)) return false;
        p = fs->win + offset % fs->ssize;
        *p = (cluster & 1) ? uint8_t(value >> 4) : uint8_t((*p & 0xF0) | ((value >> 8) & 0x0F));
        fs->winDirty = 1;
        return true;
    }
    case FS_FAT16:
        if (!moveWindow(fs, fs->fatBase + cluster * 2 / fs->ssize)) return false;
        st16(fs->win + cluster * 2 % fs->ssize, uint16_t(value));
        fs->winDirty = 1;
        return true;
    case FS_FAT32: {
        if (!moveWindow(fs, fs->fatBase + cluster * 4 / fs->ssize)) return false;
        uint8_t *p = fs->win + cluster * 4 % fs->ssize;
        // The upper four bits of a FAT32 entry are not part of the cluster number, so they are
        // kept as found.
        st32(p, (value & 0x0FFFFFFF) | (ld32(p) & 0xF0000000));
        fs->winDirty = 1;
        return true;
    }
    default: return false;
    }
}

// Counts the free clusters once per mount, reading the first FAT in large runs; afterwards the
// count is kept up to date by every allocation and release.
FRESULT countFree(FATFS *fs) {
    // A count above the number of clusters means unknown, which is how the 0xFFFFFFFF set by a
    // mount or by f_getfree triggers the count here.
    if (fs->freeClst <= fs->nFatEnt - 2) return FR_OK;
    // The reads below bypass the window, so a changed FAT sector in it has to reach the disk first
    // or the count would miss the change.
    if (!syncWindow(fs)) return FR_DISK_ERR;
    uint64_t bits = fs->fsType == FS_FAT12 ? 12 : fs->fsType == FS_FAT16 ? 16 : 32;
    uint32_t sectors = uint32_t((uint64_t(fs->nFatEnt) * bits / 8 + 1 + fs->ssize - 1) / fs->ssize);
    if (sectors > fs->fsize) sectors = fs->fsize;
    uint32_t free = 0;
    if (fs->fsType == FS_FAT12) {
        // FAT12 entries may straddle sectors, so the table is read in one piece. It stays small:
        // the largest, with 4087 entries, needs 12 sectors of 512 bytes.
        std::vector<uint8_t> fat(size_t(sectors) * fs->ssize);
        if (disk_read(fs->pdrv, fat.data(), fs->fatBase, sectors) != RES_OK) return FR_DISK_ERR;
        for (uint32_t c = 2; c < fs->nFatEnt; ++c) {
            uint32_t o = c + c / 2;
            uint32_t v = fat[o] | (uint32_t(fat[o + 1]) << 8);
            if (((c & 1) ? v >> 4 : v & 0xFFF) == 0) ++free;
        }
    } else {
        constexpr uint32_t kRun = 64;
        std::vector<uint8_t> fat(size_t(kRun) * fs->ssize);
        uint32_t perSector = fs->ssize / (fs->fsType == FS_FAT16 ? 2 : 4);
        for (uint32_t s = 0; s < sectors; s += kRun) {
            uint32_t n = std::min(kRun, sectors - s);
            if (disk_read(fs->pdrv, fat.data(), fs->fatBase + s, n) != RES_OK) return FR_DISK_ERR;
            for (uint32_t i = 0; i < n * perSector; ++i) {
                // The first two entries of the table belong to no cluster and are skipped. The
                // last sector may have slots beyond the highest cluster, and these must not count
                // as free.
                uint32_t c = s * perSector + i;
                if (c < 2) continue;
                if (c >= fs->nFatEnt) break;
                uint32_t v = fs->fsType == FS_FAT16 ? ld16(&fat[i * 2]) : ld32(&fat[i * 4]) & 0x0FFFFFFF;
                if (v == 0) ++free;
            }
        }
    }
    fs->freeClst = free;
    return FR_OK;
}

// Adjusts the count by +1 or -1 when it is known; an unknown count stays unknown. The FSInfo
// sector is merely marked here, and syncFs writes it.
void freeChanged(FATFS *fs, int delta) {
    if (fs->freeClst <= fs->nFatEnt - 2) fs->freeClst = uint32_t(int64_t(fs->freeClst) + delta);
    if (fs->fsType == FS_FAT32) fs->fsiDirty = 1;
}

// Follows the link after cluster (or starts a chain when cluster is 0), allocating a new cluster
// when the chain ends there. 0: volume full; 1: broken chain; 0xFFFFFFFF: disk error.
uint32_t createChain(FATFS *fs, uint32_t cluster) {
    uint32_t start;
    if (cluster == 0) {
        // A new chain is searched from just after the cluster allocated last. With no usable hint
        // the search starts after 1, that is, at cluster 2.
        start = fs->lastClst;
        if (start == 0 || start >= fs->nFatEnt) start = 1;
    } else {
        // An existing link is returned as it is, so calling this again for the same cluster does
        // not allocate twice. contiguousRun and positionSector depend on that. A link of 0 or 1
        // inside a chain means that the chain is broken.
        uint32_t next = ffGetFat(fs, cluster);
        if (next < 2) return 1;
        if (next == 0xFFFFFFFF) return next;
        if (next < fs->nFatEnt) return next;
        start = cluster;
    }
    if (countFree(fs) != FR_OK) return 0xFFFFFFFF;
    if (fs->freeClst == 0) return 0;
    if (cluster != 0 && cluster + 1 < fs->nFatEnt) {
        // Growing into the next cluster is the common case: the link is written while the window
        // still holds the chain's last entry, so a window crossing into the next FAT sector
        // writes the previous one back once instead of moving back and forth.
        uint32_t next = cluster + 1;
        if (!putFat(fs, cluster, next)) return 0xFFFFFFFF;
        uint32_t v = ffGetFat(fs, next);
        if (v == 0xFFFFFFFF) return v;
        if (v == 0) {
            if (!putFat(fs, next, eocMark(fs))) return 0xFFFFFFFF;
            fs->lastClst = next;
            freeChanged(fs, -1);
            return next;
        }
        // The next cluster is taken, so the trial link is replaced by the end mark again before
        // the search. Otherwise this chain would run on into another file's clusters.
        if (!putFat(fs, cluster, eocMark(fs))) return 0xFFFFFFFF;
    }
    // Goes through the FAT once, wrapping from the end to cluster 2, and gives up on returning to
    // the start. When start is 1 the wrap itself already means that all clusters were tried.
    uint32_t candidate = start;
    for (;;) {
        ++candidate;
        if (candidate >= fs->nFatEnt) {
            candidate = 2;
            if (candidate > start) return 0;
        }
        uint32_t v = ffGetFat(fs, candidate);
        if (v == 0) break;
        if (v == 1 || v == 0xFFFFFFFF) return v;
        if (candidate == start) return 0;
    }
    // The new cluster gets its end mark before the chain is linked to it, so the link does not
    // lead to an entry still marked free.
    if (!putFat(fs, candidate, eocMark(fs))) return 0xFFFFFFFF;
    if (cluster != 0 && !putFat(fs, cluster, candidate)) return 0xFFFFFFFF;
    fs->lastClst = candidate;
    freeChanged(fs, -1);
    return candidate;
}

// Frees a chain from the given cluster to its end. 0, the start cluster of an empty file, is
// accepted and does nothing. The count is made before the first release, so that each freed
// cluster is added exactly once.
FRESULT removeChain(FATFS *fs, uint32_t cluster) {
    if (cluster < 2) return FR_OK;
    if (countFree(fs) != FR_OK) return FR_DISK_ERR;
    while (cluster >= 2 && cluster < fs->nFatEnt) {
        uint32_t next = ffGetFat(fs, cluster);
        if (next == 0xFFFFFFFF) return FR_DISK_ERR;
        // A free entry in the middle of a chain is reported as damage; the clusters before it have
        // been released by then.
        if (next == 0) return FR_INT_ERR;
        if (!putFat(fs, cluster, 0)) return FR_DISK_ERR;
        freeChanged(fs, +1);
        cluster = next;
    }
    return FR_OK;
}

// Each operation starts from the volume as it is on the token: another process may have changed
// it since (the window was written back when the last operation ended).
bool freshWindow(FATFS *fs) {
    if (!syncWindow(fs)) return false;
    fs->winSect = 0xFFFFFFFF;
    return true;
}

// The window and, on FAT32, the FSInfo sector with the free count and the allocation hint.
FRESULT syncFs(FATFS *fs) {
    if (!syncWindow(fs)) return FR_DISK_ERR;
    if (fs->fsType == FS_FAT32 && fs->fsiDirty && fs->freeClst <= fs->nFatEnt - 2) {
        // The window buffer is reused to build the sector, which is possible because its content
        // was written back just above. winSect is then set to the new sector, so the window
        // describes what it holds.
        std::memset(fs->win, 0, fs->ssize);
        st32(fs->win, 0x41615252);
        st32(fs->win + 484, 0x61417272);
        st32(fs->win + 488, fs->freeClst);
        st32(fs->win + 492, fs->lastClst < fs->nFatEnt ? fs->lastClst : 0xFFFFFFFF);
        st16(fs->win + 510, 0xAA55);
        fs->winSect = fs->fsiSector;
        if (disk_write(fs->pdrv, fs->win, fs->winSect, 1) != RES_OK) {
            fs->winSect = 0xFFFFFFFF;
            return FR_DISK_ERR;
        }
        fs->fsiDirty = 0;
    }
    if (disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

// ---- names

using Name16 = std::vector<uint16_t>;

// On entry *outLength is the room in out, on return the number of bytes written. Success requires
// that the whole input was converted; an invalid character or too little room gives false. No
// terminator is added.
bool convert(const char *to, const char *from, const char *in, size_t inLength, char *out, size_t *outLength) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    char *src = const_cast<char *>(in);
    char *dst = out;
    size_t left = inLength, room = *outLength;
    bool ok = iconv(cd, &src, &left, &dst, &room) != size_t(-1) && left == 0;
    iconv_close(cd);
    *outLength = *outLength - room;
    return ok;
}

// ASCII names are widened directly and need no converter. In others, one or two CP936 bytes become
// one 16-bit unit, so twice the input length is enough room.
bool toName16(const char *text, size_t length, Name16 *out) {
    out->clear();
    bool ascii = true;
    for (size_t i = 0; i < length; ++i)
        if (uint8_t(text[i]) >= 0x80) ascii = false;
    if (ascii) {
        for (size_t i = 0; i < length; ++i) out->push_back(uint8_t(text[i]));
        return true;
    }
    std::vector<char> buf(length * 2 + 2);
    size_t n = buf.size();
    if (!convert("UCS-2LE", "CP936", text, length, buf.data(), &n)) return false;
    for (size_t i = 0; i + 1 <= n; i += 2) out->push_back(uint16_t(uint8_t(buf[i]) | (uint8_t(buf[i + 1]) << 8)));
    return true;
}

// The reverse of toName16, with a terminating zero. Returns false when the text does not fit or a
// character has no CP936 form; out may then hold part of the name, so the caller has to replace
// it.
bool fromName16(const uint16_t *name, size_t length, char *out, size_t room) {
    std::vector<char> in;
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] >= 0x80) ascii = false;
        in.push_back(char(name[i] & 0xFF));
        in.push_back(char(name[i] >> 8));
    }
    if (ascii) {
        if (length + 1 > room) return false;
        for (size_t i = 0; i < length; ++i) out[i] = char(name[i]);
        out[length] = '\0';
        return true;
    }
    size_t n = room - 1;
    if (!convert("CP936", "UCS-2LE", in.data(), in.size(), out, &n)) return false;
    out[n] = '\0';
    return true;
}

// Folds a to z alone; other letters must match exactly for two names to count as the same.
uint16_t foldCase(uint16_t c) { return c >= 'a' && c <= 'z' ? uint16_t(c - 32) : c; }

bool sameName(const Name16 &a, const uint16_t *b, size_t bLength) {
    if (a.size() != bLength) return false;
    for (size_t i = 0; i < bLength; ++i)
        if (foldCase(a[i]) != foldCase(b[i])) return false;
    return true;
}

// The entry name of a path on the volume: an optional "N:" prefix and optional leading slashes,
// then one name in the root (no directories below it). Trailing spaces and dots are dropped.
FRESULT parseName(const char *path, Name16 *name) {
    if (path[0] && path[1] == ':') path += 2;
    while (*path == '/' || *path == '\\') ++path;
    size_t length = std::strlen(path);
    for (size_t i = 0; i < length; ++i)
        if (path[i] == '/' || path[i] == '\\') return FR_NO_PATH;
    while (length && (path[length - 1] == ' ' || path[length - 1] == '.')) --length;
    if (length == 0) return FR_INVALID_NAME;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = uint8_t(path[i]);
        if (c < 0x20 || c == 0x7F || std::strchr("\"*:<>?|", c)) return FR_INVALID_NAME;
    }
    if (!toName16(path, length, name) || name->empty() || name->size() > 255) return FR_INVALID_NAME;
    return FR_OK;
}

// Checksum of the 11 short name bytes: rotate right by one bit, then add the next byte. Each long
// name part stores it, which is how readEntry tells that the parts belong to the short entry after
// them.
uint8_t sfnSum(const uint8_t *sfn) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// The short name of a long one; lossy when characters were dropped, replaced or cut.
void makeSfn(const Name16 &name, uint8_t sfn[11], bool *lossy, bool *needLfn) {
    std::memset(sfn, ' ', 11);
    *lossy = false;
    *needLfn = false;
    // Leading spaces and dots are left out, and the last remaining dot separates the extension. In
    // "archive.tar.gz" the inner dot is dropped and the base is cut at eight characters, giving
    // ARCHIVET and GZ with lossy set. A lossy name always needs a long name as well, since the
    // short one no longer tells the original.
    size_t start = 0;
    while (start < name.size() && (name[start] == ' ' || name[start] == '.')) ++start;
    if (start) *lossy = true;
    size_t dot = name.size();
    for (size_t i = name.size(); i > start; --i)
        if (name[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    auto put = [&](size_t from, size_t to, uint8_t *out, size_t width) {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) {
            uint16_t c = name[i];
            if (c == ' ' || c == '.') {
                *lossy = true;
                continue;
            }
            if (n == width) {
                *lossy = true;
                break;
            }
            if (c >= 0x80 || std::strchr("+,;=[]", int(c))) {
                c = '_';
                *lossy = true;
            } else if (c >= 'a' && c <= 'z') {
                // Upper-casing alone loses nothing that matters for matching, so "readme.txt"
                // keeps README and TXT without a numbered tail, but a long name is stored to
                // preserve its case.
                c = uint16_t(c - 32);
                *needLfn = true;
            }
            out[n++] = uint8_t(c);
        }
        return n;
    };
    if (put(start, dot, sfn, 8) == 0) {
        sfn[0] = '_';
        *lossy = true;
    }
    if (dot < name.size()) put(dot + 1, name.size(), sfn + 8, 3);
    if (*lossy) *needLfn = true;
}

// ---- directories

uint32_t entriesPerSector(const FATFS *fs) { return fs->ssize / 32u; }

// Places dp on the entry with this index and works out its sector without reading it. A fixed root
// (sclust 0) is one plain run of sectors, while a FAT32 root is a cluster chain that is followed
// from its start.
FRESULT dirSeek(FF_DIR *dp, uint32_t index) {
    FATFS *fs = dp->fs;
    dp->index = index;
    uint32_t eps = entriesPerSector(fs);
    if (dp->sclust == 0) {
        if (index >= fs->nRootDir) return FR_INT_ERR;
        dp->clust = 0;
        dp->sect = fs->dirBase + index / eps;
        return FR_OK;
    }
    // With 512-byte sectors and 4 per cluster there are 16 entries per sector and 64 per cluster.
    // Index 100 follows one link, then lies in sector 36 / 16 = 2 of that cluster, at slot 100 %
    // 16 = 4.
    uint32_t perCluster = eps * fs->csize;
    uint32_t cluster = dp->sclust;
    for (uint32_t n = index / perCluster; n; --n) {
        cluster = ffGetFat(fs, cluster);
        if (cluster == 0xFFFFFFFF) return FR_DISK_ERR;
        if (cluster < 2 || cluster >= fs->nFatEnt) return FR_INT_ERR;
    }
    dp->clust = cluster;
    dp->sect = clusterSector(fs, cluster) + (index % perCluster) / eps;
    return FR_OK;
}

// Next entry; at the end of a cluster chain a new zeroed cluster is added when stretch is set.
FRESULT dirNext(FF_DIR *dp, bool stretch) {
    FATFS *fs = dp->fs;
    uint32_t eps = entriesPerSector(fs);
    // dp->index is not changed until the step has succeeded, so after FR_NO_FILE or an error dp
    // still names the entry it was on.
    uint32_t index = dp->index + 1;
    if (index % eps) {
        dp->index = index;
        return FR_OK;
    }
    if (dp->sclust == 0) {
        // A fixed root cannot grow, so a caller that needs more entries gets FR_DENIED, the same
        // result as for a full volume.
        if (index >= fs->nRootDir) return stretch ? FR_DENIED : FR_NO_FILE;
        dp->index = index;
        ++dp->sect;
        return FR_OK;
    }
    if ((index / eps) % fs->csize) {
        dp->index = index;
        ++dp->sect;
        return FR_OK;
    }
    uint32_t next = ffGetFat(fs, dp->clust);
    if (next == 0xFFFFFFFF) return FR_DISK_ERR;
    if (next < 2) return FR_INT_ERR;
    if (next >= fs->nFatEnt) {
        if (!stretch) return FR_NO_FILE;
        next = createChain(fs, dp->clust);
        if (next == 0) return FR_DENIED;
        if (next == 1) return FR_INT_ERR;
        if (next == 0xFFFFFFFF) return FR_DISK_ERR;
        if (!syncWindow(fs)) return FR_DISK_ERR;
        // A directory ends at the first entry whose first byte is 0, so leftover bytes in a new
        // cluster would be read as files. The zeros go straight to disk, and a window that holds
        // one of these sectors is dropped because it is now out of date.
        std::vector<uint8_t> zero(size_t(fs->csize) * fs->ssize, 0);
        if (disk_write(fs->pdrv, zero.data(), clusterSector(fs, next), fs->csize) != RES_OK) return FR_DISK_ERR;
        if (fs->winSect >= clusterSector(fs, next) && fs->winSect < clusterSector(fs, next) + fs->csize)
            fs->winSect = 0xFFFFFFFF;
    }
    dp->clust = next;
    dp->sect = clusterSector(fs, next);
    dp->index = index;
    return FR_OK;
}

// Points into the window. It is valid only after moveWindow(dp->sect) and until the window next
// moves.
uint8_t *dirEntry(FF_DIR *dp) { return dp->fs->win + (dp->index % entriesPerSector(dp->fs)) * 32; }

FRESULT rootDir(FATFS *fs, FF_DIR *dp) {
    dp->fs = fs;
    dp->id = fs->id;
    // A start cluster of 0 marks the fixed root of FAT12 and FAT16; on FAT32 dirBase is a cluster
    // number, whereas on the other two it is a sector.
    dp->sclust = fs->fsType == FS_FAT32 ? fs->dirBase : 0;
    dp->blkOfs = 0;
    return dirSeek(dp, 0);
}

// One directory entry as read: its long name (or the short one), the short entry itself.
struct EntryName {
    uint16_t name[256];
    size_t length;
};

void shortNameText(const uint8_t *d, EntryName *out, char alt[13]) {
    size_t n = 0, a = 0;
    // Two bits of this byte ask for lower case when the name is shown: 0x08 for the base and 0x10
    // for the extension. alt keeps the stored form, at most 8 + 1 + 3 characters and the
    // terminator.
    uint8_t nt = d[12];
    for (int i = 0; i < 8 && d[i] != ' '; ++i) {
        uint8_t c = (i == 0 && d[0] == 0x05) ? 0xE5 : d[i];
        alt[a++] = char(c);
        out->name[n++] = (nt & 0x08) && c >= 'A' && c <= 'Z' ? uint16_t(c + 32) : c;
    }
    if (d[8] != ' ') {
        alt[a++] = '.';
        out->name[n++] = '.';
        for (int i = 8; i < 11 && d[i] != ' '; ++i) {
            alt[a++] = char(d[i]);
            out->name[n++] = (nt & 0x10) && d[i] >= 'A' && d[i] <= 'Z' ? uint16_t(d[i] + 32) : d[i];
        }
    }
    alt[a] = '\0';
    out->length = n;
}

// Reads from dp->index to the next short entry of a file or directory (volume labels and
// deleted entries skipped), collecting its long name. FR_NO_FILE at the end of the directory.
FRESULT readEntry(FF_DIR *dp, EntryName *out, char alt[13], uint8_t **entry) {
    FATFS *fs = dp->fs;
    // Long name parts are stored last part first, so ord holds the number expected next and counts
    // down. A name of three parts is read as 3, 2, 1 and is complete when ord reaches 0.
    uint8_t ord = 0xFF, sum = 0;
    uint16_t lfn[256];
    size_t lfnLength = 0;
    bool lfnValid = false;
    for (;;) {
        if (!moveWindow(fs, dp->sect)) return FR_DISK_ERR;
        uint8_t *d = dirEntry(dp);
        uint8_t c = d[0];
        if (c == 0) return FR_NO_FILE;
        uint8_t attr = d[11] & 0x3F;
        if (c == DDEM) {
            lfnValid = false;
        } else if (attr == AM_LFN) {
            // The flag 0x40 marks the first stored part. It restarts the collection, so parts left
            // over from an earlier broken name are forgotten.
            if (c & 0x40) {
                sum = d[13];
                ord = c & 0x3F;
                lfnLength = size_t(ord) * 13;
                lfnValid = ord >= 1 && ord <= 20;
                for (size_t i = 0; i < 256; ++i) lfn[i] = 0;
                dp->blkOfs = dp->index;
            }
            if (lfnValid && ord >= 1 && (c & 0x3F) == ord && d[13] == sum) {
                static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                size_t base = size_t(ord - 1) * 13;
                // Each part holds 13 characters at fixed byte offsets. Twenty parts would make
                // 260, so anything past 255 is cut, which leaves the last slot of lfn at zero.
                for (int k = 0; k < 13; ++k)
                    if (base + k < 255) lfn[base + k] = ld16(d + pos[k]);
                --ord;
            } else {
                lfnValid = false;
            }
        } else if (attr & AM_VOL) {
            ord = 0xFF;
            lfnValid = false;
        } else {
            // A long name is used only if all its parts arrived in order and its checksum fits
            // this short entry. Otherwise the entry stands alone and blkOfs points to itself, so a
            // deletion does not touch stray parts before it.
            bool haveLfn = lfnValid && ord == 0 && sfnSum(d) == sum;
            if (!haveLfn) dp->blkOfs = dp->index;
            shortNameText(d, out, alt);
            if (haveLfn) {
                size_t n = 0;
                while (n < lfnLength && n < 255 && lfn[n] != 0 && lfn[n] != 0xFFFF) ++n;
                if (n) {
                    std::memcpy(out->name, lfn, n * 2);
                    out->length = n;
                }
            }
            *entry = d;
            return FR_OK;
        }
        FRESULT res = dirNext(dp, false);
        if (res != FR_OK) return res;
    }
}

// Finds a name in the root; dp is left on its short entry (dp->blkOfs at its first part).
FRESULT dirFind(FF_DIR *dp, const Name16 &name, uint8_t **entry) {
    FRESULT res = dirSeek(dp, 0);
    if (res != FR_OK) return res;
    EntryName found;
    char alt[13];
    for (;;) {
        res = readEntry(dp, &found, alt, entry);
        if (res != FR_OK) return res;
        // A file can be opened by its long name or by its stored short name, so both are compared,
        // ignoring ASCII case.
        Name16 shortName(alt, alt + std::strlen(alt));
        if (sameName(name, found.name, found.length) || sameName(shortName, name.data(), name.size()))
            return FR_OK;
        res = dirNext(dp, false);
        if (res != FR_OK) return res;
    }
}

// Whether a short name is taken in the root.
FRESULT sfnTaken(FATFS *fs, const uint8_t sfn[11], bool *taken) {
    FF_DIR dp;
    FRESULT res = rootDir(fs, &dp);
    *taken = false;
    // Looks at raw entries, not at names as read, so a volume label with the same 11 bytes also
    // counts as taken. Running off the end of the directory means the name is free.
    while (res == FR_OK) {
        if (!moveWindow(fs, dp.sect)) return FR_DISK_ERR;
        uint8_t *d = dirEntry(&dp);
        if (d[0] == 0) return FR_OK;
        if (d[0] != DDEM && (d[11] & 0x3F) != AM_LFN && std::memcmp(d, sfn, 11) == 0) {
            *taken = true;
            return FR_OK;
        }
        res = dirNext(&dp, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

// Chooses a short name not yet used in the root. An exact one is kept if it is free; otherwise ~1,
// ~2 and so on are tried, with a scan of the root for each.
FRESULT pickSfn(FATFS *fs, const Name16 &name, uint8_t sfn[11], bool *needLfn) {
    bool lossy = false;
    makeSfn(name, sfn, &lossy, needLfn);
    bool taken = false;
    FRESULT res;
    if (!lossy) {
        res = sfnTaken(fs, sfn, &taken);
        if (res != FR_OK || !taken) return res;
        *needLfn = true;
    }
    uint8_t base[8];
    std::memcpy(base, sfn, 8);
    for (uint32_t n = 1; n < 1000000; ++n) {
        char tail[9];
        int tl = snprintf(tail, sizeof tail, "~%u", n);
        int keep = 0;
        while (keep < 8 && base[keep] != ' ') ++keep;
        // The base is shortened to leave room for the tail: ARCHIVET with "~1" keeps 6 characters
        // and becomes ARCHIV~1, with "~10" it keeps 5 and becomes ARCHI~10. The extension is left
        // alone.
        if (keep > 8 - tl) keep = 8 - tl;
        std::memset(sfn, ' ', 8);
        std::memcpy(sfn, base, size_t(keep));
        std::memcpy(sfn + keep, tail, size_t(tl));
        res = sfnTaken(fs, sfn, &taken);
        if (res != FR_OK) return res;
        if (!taken) return FR_OK;
    }
    return FR_DENIED;
}

// Adds a new empty file entry (long name parts and the short entry); dp ends on the short entry.
FRESULT dirRegister(FF_DIR *dp, const Name16 &name, uint8_t **entry) {
    FATFS *fs = dp->fs;
    uint8_t sfn[11];
    bool needLfn = false;
    FRESULT res = pickSfn(fs, name, sfn, &needLfn);
    if (res != FR_OK) return res;
    // Thirteen characters fit in one part, so a name of 14 needs 2 parts and 3 entries in all. A
    // name that equals its short form needs no parts and takes one entry.
    uint32_t parts = needLfn ? uint32_t((name.size() + 12) / 13) : 0;
    uint32_t need = parts + 1;
    // The first run of free entries long enough.
    res = dirSeek(dp, 0);
    uint32_t run = 0, first = 0;
    while (res == FR_OK) {
        if (!moveWindow(fs, dp->sect)) return FR_DISK_ERR;
        uint8_t c = dirEntry(dp)[0];
        if (c == 0 || c == DDEM) {
            // Deleted entries and those past the end mark both count, but the run must be unbroken
            // because the parts have to stand directly before their short entry. At the end of a
            // FAT32 root, dirNext adds a cluster and the run continues into it.
            if (run++ == 0) first = dp->index;
            if (run == need) break;
        } else {
            run = 0;
        }
        res = dirNext(dp, true);
    }
    if (res != FR_OK) return res;
    res = dirSeek(dp, first);
    if (res != FR_OK) return res;
    dp->blkOfs = first;
    uint8_t sum = sfnSum(sfn);
    static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (uint32_t ord = parts; ord >= 1; --ord) {
        if (!moveWindow(fs, dp->sect)) return FR_DISK_ERR;
        uint8_t *d = dirEntry(dp);
        std::memset(d, 0, 32);
        d[0] = uint8_t(ord | (ord == parts ? 0x40 : 0));
        d[11] = AM_LFN;
        d[13] = sum;
        size_t base = size_t(ord - 1) * 13;
        for (int k = 0; k < 13; ++k) {
            size_t i = base + k;
            // A name shorter than its parts is closed by one zero and then filled with 0xFFFF. A
            // name of exactly 13 characters has neither, and readEntry ends it by the part count.
            uint16_t ch = i < name.size() ? name[i] : i == name.size() ? 0x0000 : 0xFFFF;
            st16(d + pos[k], ch);
        }
        fs->winDirty = 1;
        res = dirNext(dp, false);
        if (res != FR_OK) return res;
    }
    if (!moveWindow(fs, dp->sect)) return FR_DISK_ERR;
    uint8_t *d = dirEntry(dp);
    std::memset(d, 0, 32);
    std::memcpy(d, sfn, 11);
    if (d[0] == 0xE5) d[0] = 0x05;
    d[11] = AM_ARC;
    uint32_t t = get_fattime();
    st16(d + 14, uint16_t(t));
    st16(d + 16, uint16_t(t >> 16));
    st16(d + 18, uint16_t(t >> 16));
    st16(d + 22, uint16_t(t));
    st16(d + 24, uint16_t(t >> 16));
    fs->winDirty = 1;
    *entry = d;
    return FR_OK;
}

// FAT32 keeps the upper half of the start cluster at byte 20. On the other types that field is
// ignored in reading and left alone in writing.
uint32_t entryCluster(const FATFS *fs, const uint8_t *d) {
    uint32_t c = ld16(d + 26);
    if (fs->fsType == FS_FAT32) c |= uint32_t(ld16(d + 20)) << 16;
    return c;
}

void setEntryCluster(const FATFS *fs, uint8_t *d, uint32_t c) {
    st16(d + 26, uint16_t(c));
    if (fs->fsType == FS_FAT32) st16(d + 20, uint16_t(c >> 16));
}

// Refuses a handle that was closed, whose volume is unmounted, or that was opened under an earlier
// mount, whose cluster numbers may mean nothing on the present volume.
FRESULT validFile(FIL *fp) {
    if (!fp || !fp->fs || fp->fs->fsType == 0 || fp->id != fp->fs->id) return FR_INVALID_OBJECT;
    return FR_OK;
}

// On failure the dirty bit stays set, so the data remains in the buffer and a later flush can try
// again.
bool flushBuffer(FIL *fp) {
    if (!(fp->flag & FA_DIRTY)) return true;
    if (disk_write(fp->fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return false;
    fp->flag &= uint8_t(~FA_DIRTY);
    return true;
}

// The sector of the file position, moving to the next cluster at a cluster boundary (allocating
// it for writing). 0 when the chain ends (volume full for writes); sets *res on errors.
uint32_t positionSector(FIL *fp, bool allocate, FRESULT *res) {
    FATFS *fs = fp->fs;
    // The sector's place within its cluster; the mask works because the mount accepts only powers
    // of two. With 4 sectors of 512 bytes, position 5000 is sector 9 of the file and 9 & 3 = 1.
    uint32_t csect = (fp->fptr / fs->ssize) & (fs->csize - 1u);
    if (fp->fptr % clusterBytes(fs) == 0) {
        uint32_t cluster;
        if (fp->fptr == 0) {
            cluster = fp->sclust;
            // An empty file has no cluster yet. The first write allocates one and marks the file
            // modified, so that f_sync stores the start cluster in the directory entry.
            if (cluster == 0 && allocate) {
                cluster = createChain(fs, 0);
                if (cluster >= 2 && cluster != 0xFFFFFFFF) {
                    fp->sclust = cluster;
                    fp->flag |= FA_MODIFIED;
                }
            }
        } else {
            cluster = allocate ? createChain(fs, fp->clust) : ffGetFat(fs, fp->clust);
        }
        if (cluster == 0) return 0;
        if (cluster == 0xFFFFFFFF) {
            *res = FR_DISK_ERR;
            return 0;
        }
        if (cluster == 1 || (!allocate && cluster >= fs->nFatEnt)) {
            *res = FR_INT_ERR;
            return 0;
        }
        fp->clust = cluster;
    }
    return clusterSector(fs, fp->clust) + csect;
}

// Whole sectors from the position on: the run that continues over clusters that follow each
// other on the volume (allocating them for writing). Leaves fp->clust on the run's last cluster.
uint32_t contiguousRun(FIL *fp, uint32_t wanted, bool allocate) {
    FATFS *fs = fp->fs;
    uint32_t csect = (fp->fptr / fs->ssize) & (fs->csize - 1u);
    // With 8 sectors per cluster, starting at sector 6 and wanting 20, the current cluster gives 2
    // and the following ones 8, 8 and 2, provided that their numbers follow each other. All of it
    // then goes in one disk command.
    uint32_t n = std::min<uint32_t>(wanted, fs->csize - csect);
    uint32_t cluster = fp->clust;
    while (n < wanted) {
        uint32_t next = allocate ? createChain(fs, cluster) : ffGetFat(fs, cluster);
        if (next != cluster + 1) break;  // a gap, the end or an error: the caller's next step sees it
        cluster = next;
        n += std::min<uint32_t>(fs->csize, wanted - n);
    }
    fp->clust = cluster;
    return n;
}

// Shared loop of reading and writing: exactly one of rbuf and wbuf is given, and wbuf selects
// writing. A full volume ends the loop with FR_OK and *done below count, so callers have to
// compare the two.
FRESULT fileIo(FIL *fp, uint8_t *rbuf, const uint8_t *wbuf, uint32_t count, uint32_t *done) {
    FATFS *fs = fp->fs;
    bool writing = wbuf != nullptr;
    *done = 0;
    FRESULT res = FR_OK;
    while (count) {
        uint32_t sect = positionSector(fp, writing, &res);
        if (sect == 0) break;
        uint32_t inSector = fp->fptr % fs->ssize;
        // Whole sectors go directly between the caller's memory and the disk. The file's own
        // buffer is used just for pieces that start inside a sector or do not fill one.
        if (inSector == 0 && count >= fs->ssize) {
            uint32_t n = contiguousRun(fp, count / fs->ssize, writing);
            DRESULT dr = writing ? disk_write(fs->pdrv, wbuf, sect, n) : RES_OK;
            if (!writing) {
                // The buffer may hold newer bytes of a sector in this run, so they are written out
                // before the disk is read.
                if ((fp->flag & FA_DIRTY) && fp->sect >= sect && fp->sect < sect + n && !flushBuffer(fp))
                    return FR_DISK_ERR;
                dr = disk_read(fs->pdrv, rbuf, sect, n);
            } else if (fp->sect >= sect && fp->sect < sect + n) {
                // The run covers the buffered sector, so the buffer takes over the new bytes. Its
                // older content must not be flushed later, as it would overwrite what was just
                // written.
                std::memcpy(fp->buf, wbuf + (fp->sect - sect) * fs->ssize, fs->ssize);
                fp->flag &= uint8_t(~FA_DIRTY);
            }
            if (dr != RES_OK) return FR_DISK_ERR;
            uint32_t bytes = n * fs->ssize;
            if (writing) wbuf += bytes;
            else rbuf += bytes;
            fp->fptr += bytes;
            *done += bytes;
            count -= bytes;
        } else {
            if (fp->sect != sect) {
                if (!flushBuffer(fp)) return FR_DISK_ERR;
                // The sector's present content is needed unless the write starts a new sector at
                // or past the file's end. There is nothing to keep there, so zeros save a read and
                // no old disk bytes get into the file.
                if (!writing || inSector != 0 || fp->fptr < fp->objSize) {
                    if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return FR_DISK_ERR;
                } else {
                    std::memset(fp->buf, 0, fs->ssize);
                }
                fp->sect = sect;
            }
            uint32_t n = std::min(count, fs->ssize - inSector);
            if (writing) {
                std::memcpy(fp->buf + inSector, wbuf, n);
                fp->flag |= FA_DIRTY;
                wbuf += n;
            } else {
                std::memcpy(rbuf, fp->buf + inSector, n);
                rbuf += n;
            }
            fp->fptr += n;
            *done += n;
            count -= n;
        }
        if (writing && fp->fptr > fp->objSize) fp->objSize = fp->fptr;
    }
    if (writing && *done) fp->flag |= FA_MODIFIED;
    return res;
}

}  // namespace

// Registers fs for a drive, or clears the drive when fs is null. Unless opt is 1 the disk is not
// touched and the mount waits for the first path that uses the drive. The object registered before
// is marked unmounted, which invalidates its open handles.
FRESULT f_mount(FATFS *fs, const char *path, uint8_t opt) {
    int drive = ffDriveOf(path);
    if (drive < 0 || drive >= FF_VOLUMES) return FR_INVALID_DRIVE;
    if (g_volumes[drive]) g_volumes[drive]->fsType = 0;
    if (fs) {
        fs->fsType = 0;
        fs->winSect = 0xFFFFFFFF;
    }
    g_volumes[drive] = fs;  // registered even when the mount below fails
    if (!fs || opt != 1) return FR_OK;
    return mountVolume(fs, drive);
}

FRESULT f_chdrive(const char *path) {
    int drive = ffDriveOf(path);
    if (drive < 0 || drive >= FF_VOLUMES) return FR_INVALID_DRIVE;
    g_currentDrive = drive;
    return FR_OK;
}

FRESULT f_getfree(const char *path, uint32_t *nclst, FATFS **fatfs) {
    FATFS *fs = nullptr;
    FRESULT res = ffFindVolume(path, &fs);
    if (res != FR_OK) return res;
    if (fatfs) *fatfs = fs;
    // Counted afresh: the volume may have been changed through another process.
    if (!freshWindow(fs)) return FR_DISK_ERR;
    fs->freeClst = 0xFFFFFFFF;
    res = countFree(fs);
    if (res != FR_OK) return res;
    if (nclst) *nclst = fs->freeClst;
    return FR_OK;
}

// Finds or creates the file and fills in fp. fp->fs is cleared first and set at the end, so after
// any failure the other calls refuse the handle. The created or emptied entry may still be in the
// window on return; f_sync or f_close completes it.
FRESULT f_open(FIL *fp, const char *path, uint8_t mode) {
    if (!fp || !path) return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    FATFS *fs = nullptr;
    FRESULT res = ffFindVolume(path, &fs);
    if (res != FR_OK) return res;
    Name16 name;
    res = parseName(path, &name);
    if (res != FR_OK) return res;
    if (!freshWindow(fs)) return FR_DISK_ERR;
    FF_DIR dp;
    res = rootDir(fs, &dp);
    if (res != FR_OK) return res;
    uint8_t *d = nullptr;
    res = dirFind(&dp, name, &d);
    bool created = false;
    if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if (res == FR_NO_FILE) {
            res = dirRegister(&dp, name, &d);
            if (res != FR_OK) {
                // Registering may have enlarged the directory before it failed, so whatever was
                // changed is still written out.
                syncFs(fs);
                return res;
            }
            created = true;
        } else if (res != FR_OK) {
            return res;
        } else if (d[11] & (AM_RDO | AM_DIR)) {
            return FR_DENIED;
        } else if (mode & FA_CREATE_NEW) {
            return FR_EXIST;
        }
        if (!created && (mode & FA_CREATE_ALWAYS)) {
            // An existing file is emptied: the entry is cleared before its clusters are released,
            // so it does not point at freed ones. The window moves to the entry's sector on disk
            // in between, which is why the sector number is remembered and d is fetched again.
            uint32_t old = entryCluster(fs, d);
            uint32_t t = get_fattime();
            setEntryCluster(fs, d, 0);
            st32(d + 28, 0);
            d[11] = AM_ARC;
            st16(d + 14, uint16_t(t));
            st16(d + 16, uint16_t(t >> 16));
            fs->winDirty = 1;
            uint32_t dirSect = fs->winSect;
            if (old) {
                res = removeChain(fs, old);
                if (res != FR_OK) return res;
                // Lets the next allocation begin at the old first cluster, so a rewritten file
                // tends to use the same place again.
                fs->lastClst = old - 1;
            }
            if (!moveWindow(fs, dirSect)) return FR_DISK_ERR;
            d = dirEntry(&dp);
            created = true;
        }
    } else {
        if (res != FR_OK) return res;
        if (d[11] & AM_DIR) return FR_NO_FILE;
        if ((mode & FA_WRITE) && (d[11] & AM_RDO)) return FR_DENIED;
    }
    fp->fs = fs;
    fp->id = fs->id;
    fp->flag = uint8_t((mode & (FA_READ | FA_WRITE)) | (created ? FA_MODIFIED : 0));
    fp->objSize = ld32(d + 28);
    fp->sclust = entryCluster(fs, d);
    fp->fptr = 0;
    fp->clust = 0;
    // Sector 0 is not file data, so this value means that the buffer holds nothing yet.
    fp->sect = 0;
    // f_sync writes size and start cluster to exactly this place without searching for the name
    // again. The entry must therefore not be deleted or reused while the file is open.
    fp->dirSect = dp.sect;
    fp->dirOfs = (dp.index % entriesPerSector(fs)) * 32;
    return FR_OK;
}

FRESULT f_sync(FIL *fp) {
    FRESULT res = validFile(fp);
    if (res != FR_OK) return res;
    FATFS *fs = fp->fs;
    // Data goes out before the directory entry that records the new size, and the FSInfo sector
    // comes last.
    if (!flushBuffer(fp)) return FR_DISK_ERR;
    if (fp->flag & FA_MODIFIED) {
        if (!moveWindow(fs, fp->dirSect)) return FR_DISK_ERR;
        uint8_t *d = fs->win + fp->dirOfs;
        uint32_t t = get_fattime();
        d[11] |= AM_ARC;
        setEntryCluster(fs, d, fp->sclust);
        st32(d + 28, fp->objSize);
        st16(d + 22, uint16_t(t));
        st16(d + 24, uint16_t(t >> 16));
        st16(d + 18, uint16_t(t >> 16));
        fs->winDirty = 1;
        fp->flag &= uint8_t(~FA_MODIFIED);
    }
    return syncFs(fs);
}

FRESULT f_close(FIL *fp) {
    FRESULT res = f_sync(fp);
    // The handle is released only after a successful sync; after an error it stays open, and
    // closing can be tried again.
    if (res == FR_OK) fp->fs = nullptr;
    return res;
}

FRESULT f_read(FIL *fp, void *buff, uint32_t btr, uint32_t *br) {
    if (br) *br = 0;
    FRESULT res = validFile(fp);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    if (!buff || !br) return FR_INVALID_PARAMETER;
    // Reads stop at the file's size, so at the end the result is FR_OK with *br 0.
    uint32_t remain = fp->objSize > fp->fptr ? fp->objSize - fp->fptr : 0;
    return fileIo(fp, static_cast<uint8_t *>(buff), nullptr, std::min(btr, remain), br);
}

FRESULT f_write(FIL *fp, const void *buff, uint32_t btw, uint32_t *bw) {
    if (bw) *bw = 0;
    FRESULT res = validFile(fp);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (!buff || !bw) return FR_INVALID_PARAMETER;
    // The size field has 32 bits, so a file ends at 0xFFFFFFFF bytes at most. From position
    // 0xFFFFFFF0 a write of 32 bytes is cut to 15, which the caller sees in *bw.
    if (uint64_t(fp->fptr) + btw > 0xFFFFFFFFu) btw = 0xFFFFFFFFu - fp->fptr;
    if (btw == 0) return FR_OK;
    return fileIo(fp, nullptr, static_cast<const uint8_t *>(buff), btw, bw);
}

FRESULT f_lseek(FIL *fp, uint32_t ofs) {
    FRESULT res = validFile(fp);
    if (res != FR_OK) return res;
    FATFS *fs = fp->fs;
    // A file opened without FA_WRITE cannot grow, so a position past its end is moved back to the
    // end.
    if (ofs > fp->objSize && !(fp->flag & FA_WRITE)) ofs = fp->objSize;
    uint32_t target = ofs;
    if (ofs > fp->objSize) ofs = fp->objSize;
    // Walk the chain to the cluster holding the byte before the new position.
    fp->fptr = ofs;
    fp->clust = 0;
    if (ofs > 0) {
        uint32_t cluster = fp->sclust;
        // With 4096-byte clusters, position 8192 gives 8191 / 4096 = 1 link and stops in the
        // second cluster, because positionSector follows the next link itself at a boundary.
        // Position 8193 gives 2 links and lies in the third.
        for (uint32_t n = (ofs - 1) / clusterBytes(fs); n; --n) {
            cluster = ffGetFat(fs, cluster);
            if (cluster == 0xFFFFFFFF) return FR_DISK_ERR;
            if (cluster < 2 || cluster >= fs->nFatEnt) return FR_INT_ERR;
        }
        fp->clust = cluster;
    }
    // Extending: the gap is written with zeros, never left holding old bytes of the volume.
    static const uint8_t zeros[4096] = {};
    while (fp->fptr < target) {
        uint32_t n = std::min<uint32_t>(sizeof zeros, target - fp->fptr), done = 0;
        res = fileIo(fp, nullptr, zeros, n, &done);
        if (res != FR_OK) return res;
        // Fewer bytes than asked without an error means that the volume is full. The zeros written
        // so far stay part of the file.
        if (done < n) return FR_DENIED;
    }
    return FR_OK;
}

FRESULT f_unlink(const char *path) {
    if (!path) return FR_INVALID_NAME;
    FATFS *fs = nullptr;
    FRESULT res = ffFindVolume(path, &fs);
    if (res != FR_OK) return res;
    Name16 name;
    res = parseName(path, &name);
    if (res != FR_OK) return res;
    if (!freshWindow(fs)) return FR_DISK_ERR;
    FF_DIR dp;
    res = rootDir(fs, &dp);
    if (res != FR_OK) return res;
    uint8_t *d = nullptr;
    res = dirFind(&dp, name, &d);
    if (res != FR_OK) return res;
    if (d[11] & (AM_RDO | AM_DIR)) return FR_DENIED;
    // Start cluster and index are saved now, since the loop below moves both the window and dp.
    uint32_t cluster = entryCluster(fs, d);
    uint32_t last = dp.index;
    // Marks every part from the first long name entry to the short entry as deleted. Were just the
    // short entry marked, the name parts would stay behind and occupy the directory. The clusters
    // are released afterwards, so that no live entry points at free ones.
    res = dirSeek(&dp, dp.blkOfs);
    while (res == FR_OK) {
        if (!moveWindow(fs, dp.sect)) return FR_DISK_ERR;
        dirEntry(&dp)[0] = DDEM;
        fs->winDirty = 1;
        if (dp.index >= last) break;
        res = dirNext(&dp, false);
    }
    if (res != FR_OK) return res;
    res = removeChain(fs, cluster);
    // Synced even if releasing the chain failed, so that the deleted entry reaches the disk; the
    // first error is the one returned.
    FRESULT synced = syncFs(fs);
    return res != FR_OK ? res : synced;
}

FRESULT f_opendir(FF_DIR *dp, const char *path) {
    if (!dp || !path) return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    FATFS *fs = nullptr;
    FRESULT res = ffFindVolume(path, &fs);
    if (res != FR_OK) return res;
    if (path[0] && path[1] == ':') path += 2;
    while (*path == '/' || *path == '\\') ++path;
    if (*path) return FR_NO_PATH;  // only the root
    if (!freshWindow(fs)) return FR_DISK_ERR;
    return rootDir(fs, dp);
}

// Returns one entry per call and moves on to the next. The end is FR_OK with an empty fname, not
// an error, and a null fno rewinds to the first entry.
FRESULT f_readdir(FF_DIR *dp, FILINFO *fno) {
    if (!dp || !dp->fs || dp->fs->fsType == 0 || dp->id != dp->fs->id) return FR_INVALID_OBJECT;
    if (!fno) return dirSeek(dp, 0);
    std::memset(fno, 0, sizeof *fno);
    // Sector 0 cannot belong to a directory, so it serves as the end marker; a rewind sets a real
    // sector again.
    if (dp->sect == 0) return FR_OK;  // already past the last entry
    EntryName name;
    uint8_t *d = nullptr;
    FRESULT res = readEntry(dp, &name, fno->altname, &d);
    if (res == FR_NO_FILE) {  // the end: an empty name
        dp->sect = 0;
        return FR_OK;
    }
    if (res != FR_OK) return res;
    // A long name that has no CP936 form or does not fit is replaced by the short name, which
    // dirFind also accepts, so the file can still be opened.
    if (!fromName16(name.name, name.length, fno->fname, sizeof fno->fname))
        std::strcpy(fno->fname, fno->altname);
    fno->fattrib = d[11] & 0x3F;
    fno->fsize = ld32(d + 28);
    fno->ftime = ld16(d + 22);
    fno->fdate = ld16(d + 24);
    res = dirNext(dp, false);
    if (res == FR_NO_FILE) {
        // Park after the last entry so that the next call reports the end.
        dp->sect = 0;
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_closedir(FF_DIR *dp) {
    if (!dp || !dp->fs) return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    return FR_OK;
}

}  // namespace pelko
