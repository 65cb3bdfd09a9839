#include "diskio.h"

#include "../../src/DevNodeMgr.h"
#include "../../src/skf_registry.h"
#include "../log/src/log.h"
#include "skf.h"

namespace pelko {

namespace {

// The token's own sector functions cut a range at the end of the medium; the kit must not be
// told that a cut transfer succeeded, so a range past the end is refused here. The geometry is the
// one stored at connect: reading it needs no device lock (ReadData and WriteData take that lock
// for the transfer itself), which keeps one lock round per sector command.
uint32_t checkRange(DevHandleNode *dev, uint32_t sector, uint32_t count) {
    uint32_t sectors = 0, size = 0;
    uint32_t rc = skfDevGetGeometry(dev, &sectors, &size);
    if (rc != 0) return rc;
    if (sector >= sectors || count > sectors - sector) return SAR_NO_ROOM;
    return 0;
}

}  // namespace

DSTATUS disk_initialize(uint8_t) { return 0; }

DSTATUS disk_status(uint8_t pdrv) { return pdrv <= 9 ? 0 : STA_NODISK; }

DRESULT disk_read(uint8_t pdrv, uint8_t *buff, uint32_t sector, uint32_t count) {
    if (pdrv > 9) {
        LOGE("disk_read default");
        return RES_PARERR;
    }
    DevNode *node = findNodeByDrv(pdrv);
    if (!node) {
        LOGE("disk_read:do not find node by pdrv:%d", pdrv);
        return RES_ERROR;
    }
    auto *dev = static_cast<DevHandleNode *>(node->hDev);
    uint32_t rc = checkRange(dev, sector, count);
    if (rc == 0) rc = ReadData(dev, sector, buff, count);
    if (rc != 0) {
        LOGE("disk_read:ReadData failed,rv:%#X,pdrv:%d,sector:%u,count:%u", rc, pdrv, sector, count);
        return RES_ERROR;
    }
    LOGI("disk_read succ,pdrv:%d,sector:%u,count:%u", pdrv, sector, count);
    return RES_OK;
}

DRESULT disk_write(uint8_t pdrv, const uint8_t *buff, uint32_t sector, uint32_t count) {
    if (pdrv > 9) return RES_PARERR;
    DevNode *node = findNodeByDrv(pdrv);
    if (!node) {
        LOGE("disk_write:do not find node by pdrv:%d", pdrv);
        return RES_ERROR;
    }
    auto *dev = static_cast<DevHandleNode *>(node->hDev);
    uint32_t rc = checkRange(dev, sector, count);
    if (rc == 0) rc = WriteData(dev, sector, buff, count);
    if (rc != 0) {
        LOGE("disk_write:WriteData failed, rv:%#X, pdrv:%d, sector:%u, count:%u", rc, pdrv, sector, count);
        return RES_ERROR;
    }
    LOGI("disk_write succ,pdrv:%d,sector:%u,count:%u", pdrv, sector, count);
    return RES_OK;
}

DRESULT disk_ioctl(uint8_t pdrv, uint8_t cmd, void *buff) {
    LOGD("disk_ioctl: pdrv:%d ,cmd:%d", pdrv, cmd);
    if (pdrv > 9) return RES_ERROR;
    DevNode *node = findNodeByDrv(pdrv);
    if (!node) {
        LOGE("disk_ioctl:do not find node by pdrv:%d", pdrv);
        return RES_ERROR;
    }
    switch (cmd) {
    case CTRL_SYNC: return RES_OK;  // writes reach the token at once
    case GET_SECTOR_COUNT:
    case GET_SECTOR_SIZE: {
        uint32_t sectors = 0, size = 0;
        uint32_t rc = GetCapacity(static_cast<DevHandleNode *>(node->hDev), &sectors, &size);
        if (rc != 0 || size % 512 != 0) {
            LOGE("disk_ioctl:GetCapacity err,rv:%#X, pdrv:%d, sector:%u", rc, pdrv, size);
            return RES_ERROR;
        }
        if (cmd == GET_SECTOR_COUNT) {
            *static_cast<uint32_t *>(buff) = sectors;
            LOGI("get capacity:%u,size:%u \n", sectors, size);
        } else {
            *static_cast<uint16_t *>(buff) = uint16_t(size);
            LOGI("Sector size:%u", size);
        }
        return RES_OK;
    }
    case GET_BLOCK_SIZE:
        *static_cast<uint32_t *>(buff) = 1;
        LOGI("Block Size:%u", 1u);
        return RES_PARERR;
    default: return RES_ERROR;
    }
}

uint32_t get_fattime() { return kFixedFatTime; }

}  // namespace pelko
