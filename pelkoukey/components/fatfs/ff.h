// A small FAT kit for the token volumes: FAT12/16/32 on a volume that starts at sector 0 or in
// the first MBR partition, ten volumes "0:".."9:", a current drive, and the free-space count.
// Names and result codes follow the FatFs conventions so that callers read as usual.
#pragma once

#include <cstdint>

namespace pelko {

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER
} FRESULT;

constexpr int FF_VOLUMES = 10;
constexpr uint32_t FF_MIN_SS = 512;
constexpr uint32_t FF_MAX_SS = 4096;
constexpr uint8_t FS_FAT12 = 1;
constexpr uint8_t FS_FAT16 = 2;
constexpr uint8_t FS_FAT32 = 3;

// The per-volume work area; plain data, so a zero-filled one is a valid unmounted volume.
struct FATFS {
    uint8_t fsType;      // 0: not mounted
    uint8_t pdrv;
    uint8_t nFats;
    uint8_t winDirty;
    uint16_t ssize;      // bytes per sector
    uint16_t csize;      // sectors per cluster
    uint16_t nRootDir;   // root entries (FAT12/16)
    uint32_t nFatEnt;    // clusters + 2
    uint32_t fsize;      // sectors per FAT
    uint32_t volBase;
    uint32_t fatBase;
    uint32_t dirBase;    // root sector (FAT12/16) or root cluster (FAT32)
    uint32_t dataBase;
    uint32_t freeClst;   // 0xFFFFFFFF: unknown
    uint32_t winSect;
    uint8_t win[FF_MAX_SS];
};

FRESULT f_mount(FATFS *fs, const char *path, uint8_t opt);
FRESULT f_chdrive(const char *path);
FRESULT f_getfree(const char *path, uint32_t *nclst, FATFS **fatfs);

// The drive a path names ("N:" prefix) or the current drive; -1 for an invalid prefix.
int ffDriveOf(const char *path);
// The FAT entry of a cluster, or 0xFFFFFFFF on a disk error.
uint32_t ffGetFat(FATFS *fs, uint32_t cluster);
// Brings the volume of a path into service (mounting it when registered but not mounted).
FRESULT ffFindVolume(const char *path, FATFS **fs);

}  // namespace pelko
