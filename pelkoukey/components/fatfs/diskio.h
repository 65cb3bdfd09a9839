// The disk port of the FAT kit: drive N is the token whose device node holds drive number N.
// Sectors travel through the command layer's sector functions, so volume traffic is serialised
// with every other command to the same token.
#pragma once

#include <cstdint>

namespace pelko {

typedef uint8_t DSTATUS;
typedef enum { RES_OK = 0, RES_ERROR, RES_WRPRT, RES_NOTRDY, RES_PARERR } DRESULT;

constexpr DSTATUS STA_NOINIT = 0x01;
constexpr DSTATUS STA_NODISK = 0x02;
constexpr uint8_t CTRL_SYNC = 0;
constexpr uint8_t GET_SECTOR_COUNT = 1;
constexpr uint8_t GET_SECTOR_SIZE = 2;
constexpr uint8_t GET_BLOCK_SIZE = 3;
constexpr uint32_t kFixedFatTime = 0x59627800;

DSTATUS disk_initialize(uint8_t pdrv);
DSTATUS disk_status(uint8_t pdrv);
DRESULT disk_read(uint8_t pdrv, uint8_t *buff, uint32_t sector, uint32_t count);
DRESULT disk_write(uint8_t pdrv, const uint8_t *buff, uint32_t sector, uint32_t count);
DRESULT disk_ioctl(uint8_t pdrv, uint8_t cmd, void *buff);
uint32_t get_fattime();

}  // namespace pelko
