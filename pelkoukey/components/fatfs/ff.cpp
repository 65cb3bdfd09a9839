#include "ff.h"

#include <cstring>

#include "diskio.h"

namespace pelko {

namespace {

FATFS *g_volumes[FF_VOLUMES];
int g_currentDrive = 0;

uint16_t ld16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

bool moveWindow(FATFS *fs, uint32_t sector) {
    if (fs->winSect == sector) return true;
    if (disk_read(fs->pdrv, fs->win, sector, 1) != RES_OK) {
        fs->winSect = 0xFFFFFFFF;
        return false;
    }
    fs->winSect = sector;
    return true;
}

// 0: FAT boot sector, 2: not FAT but a valid signature (maybe an MBR), 3: no signature, 4: disk error.
int checkFs(FATFS *fs, uint32_t sector) {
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

FRESULT mountVolume(FATFS *fs, int drive) {
    fs->fsType = 0;
    fs->pdrv = uint8_t(drive);
    if (disk_initialize(fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    uint16_t ssize = 0;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_SIZE, &ssize) != RES_OK) return FR_DISK_ERR;
    if (ssize < FF_MIN_SS || ssize > FF_MAX_SS || (ssize & (ssize - 1)) != 0) return FR_DISK_ERR;
    fs->ssize = ssize;
    uint32_t base = 0;
    int fmt = checkFs(fs, 0);
    if (fmt == 2) {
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
    uint32_t rootSectors = nRoot / (ssize / 32);
    uint32_t systemSectors = reserved + fatSize * nFats + rootSectors;
    if (totSec < systemSectors) return FR_NO_FILESYSTEM;
    uint32_t clusters = (totSec - systemSectors) / csize;
    if (clusters == 0) return FR_NO_FILESYSTEM;
    uint8_t type = clusters <= 0xFF5 ? FS_FAT12 : clusters <= 0xFFF5 ? FS_FAT16 : FS_FAT32;
    fs->nFats = nFats;
    fs->csize = csize;
    fs->nRootDir = nRoot;
    fs->nFatEnt = clusters + 2;
    fs->fsize = fatSize;
    fs->volBase = base;
    fs->fatBase = base + reserved;
    fs->dataBase = base + systemSectors;
    if (type == FS_FAT32) {
        if (nRoot != 0) return FR_NO_FILESYSTEM;
        fs->dirBase = ld32(b + 44);
        if (uint64_t(fs->nFatEnt) * 4 > uint64_t(fatSize) * ssize) return FR_NO_FILESYSTEM;
    } else {
        if (nRoot == 0) return FR_NO_FILESYSTEM;
        fs->dirBase = fs->fatBase + fatSize * nFats;
        uint64_t need = type == FS_FAT16 ? uint64_t(fs->nFatEnt) * 2 : (uint64_t(fs->nFatEnt) * 3 + 1) / 2;
        if (need > uint64_t(fatSize) * ssize) return FR_NO_FILESYSTEM;
    }
    fs->freeClst = 0xFFFFFFFF;
    fs->fsType = type;
    return FR_OK;
}

}  // namespace

int ffDriveOf(const char *path) {
    if (path && path[0] && path[1] == ':') {
        if (path[0] >= '0' && path[0] <= '9') return path[0] - '0';
        return -1;
    }
    return g_currentDrive;
}

uint32_t ffGetFat(FATFS *fs, uint32_t cluster) {
    if (cluster < 2 || cluster >= fs->nFatEnt) return 1;
    switch (fs->fsType) {
    case FS_FAT12: {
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

FRESULT ffFindVolume(const char *path, FATFS **out) {
    int drive = ffDriveOf(path);
    if (drive < 0 || drive >= FF_VOLUMES) return FR_INVALID_DRIVE;
    FATFS *fs = g_volumes[drive];
    if (!fs) return FR_NOT_ENABLED;
    *out = fs;
    if (fs->fsType != 0 && !(disk_status(fs->pdrv) & STA_NOINIT)) return FR_OK;
    return mountVolume(fs, drive);
}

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
    uint32_t free = 0;
    for (uint32_t c = 2; c < fs->nFatEnt; ++c) {
        uint32_t v = ffGetFat(fs, c);
        if (v == 0xFFFFFFFF) return FR_DISK_ERR;
        if (v == 0) ++free;
    }
    fs->freeClst = free;
    if (nclst) *nclst = free;
    return FR_OK;
}

}  // namespace pelko
