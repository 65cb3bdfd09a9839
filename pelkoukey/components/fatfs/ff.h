// A small FAT kit for the token volumes: FAT12/16/32 on a volume that starts at sector 0 or in
// the first MBR partition, ten volumes "0:".."9:", a current drive, the free-space count, and
// files and long names in the root directory (names in code page 936). Names and result codes
// follow the FatFs conventions so that callers read as usual.
//
// Disk traffic: file data moves in one disk_read/disk_write per run of contiguous sectors; FAT
// and directory sectors go through a one-sector window per volume that is written back (to both
// FATs) when the window moves on and before f_close, f_unlink or f_sync return.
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
    uint8_t fsiDirty;    // FAT32: the FSInfo sector needs writing
    uint16_t id;         // mount generation; objects opened under an older one are stale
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
    uint32_t lastClst;   // allocation hint
    uint32_t fsiSector;  // FAT32: the FSInfo sector
    uint32_t winSect;
    uint8_t win[FF_MAX_SS];
};

constexpr uint8_t FA_READ = 0x01;
constexpr uint8_t FA_WRITE = 0x02;
constexpr uint8_t FA_OPEN_EXISTING = 0x00;
constexpr uint8_t FA_CREATE_NEW = 0x04;
constexpr uint8_t FA_CREATE_ALWAYS = 0x08;
constexpr uint8_t FA_OPEN_ALWAYS = 0x10;

constexpr uint8_t AM_RDO = 0x01;
constexpr uint8_t AM_HID = 0x02;
constexpr uint8_t AM_SYS = 0x04;
constexpr uint8_t AM_VOL = 0x08;
constexpr uint8_t AM_DIR = 0x10;
constexpr uint8_t AM_ARC = 0x20;

struct FIL {
    FATFS *fs;
    uint16_t id;
    uint8_t flag;      // FA_READ / FA_WRITE and the internal modified and dirty bits
    uint32_t objSize;
    uint32_t sclust;   // first cluster, 0 for an empty file
    uint32_t fptr;
    uint32_t clust;    // cluster holding the byte before fptr (0 at the start)
    uint32_t sect;     // sector held in buf, 0 for none
    uint32_t dirSect;  // sector and byte offset of the short entry
    uint32_t dirOfs;
    uint8_t buf[FF_MAX_SS];
};

struct FF_DIR {
    FATFS *fs;
    uint16_t id;
    uint32_t sclust;   // 0: the fixed root of FAT12/16
    uint32_t clust;
    uint32_t sect;
    uint32_t index;    // entry index in the directory
    uint32_t blkOfs;   // index of the first entry (long name parts) of the last entry found
};

struct FILINFO {
    uint32_t fsize;
    uint16_t fdate;
    uint16_t ftime;
    uint8_t fattrib;
    char altname[13];  // the short name "NAME.EXT"
    char fname[256];   // the long name (code page 936), or the short one; empty at the end
};

FRESULT f_mount(FATFS *fs, const char *path, uint8_t opt);
FRESULT f_open(FIL *fp, const char *path, uint8_t mode);
FRESULT f_close(FIL *fp);
FRESULT f_sync(FIL *fp);
FRESULT f_read(FIL *fp, void *buff, uint32_t btr, uint32_t *br);
FRESULT f_write(FIL *fp, const void *buff, uint32_t btw, uint32_t *bw);
FRESULT f_lseek(FIL *fp, uint32_t ofs);
FRESULT f_unlink(const char *path);
FRESULT f_opendir(FF_DIR *dp, const char *path);
FRESULT f_readdir(FF_DIR *dp, FILINFO *fno);
FRESULT f_closedir(FF_DIR *dp);
inline uint32_t f_size(const FIL *fp) { return fp->objSize; }
inline uint32_t f_tell(const FIL *fp) { return fp->fptr; }
FRESULT f_chdrive(const char *path);
FRESULT f_getfree(const char *path, uint32_t *nclst, FATFS **fatfs);

// The drive a path names ("N:" prefix) or the current drive; -1 for an invalid prefix.
int ffDriveOf(const char *path);
// The FAT entry of a cluster, or 0xFFFFFFFF on a disk error.
uint32_t ffGetFat(FATFS *fs, uint32_t cluster);
// Brings the volume of a path into service (mounting it when registered but not mounted).
FRESULT ffFindVolume(const char *path, FATFS **fs);

}  // namespace pelko
