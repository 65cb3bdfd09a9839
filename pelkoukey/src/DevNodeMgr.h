// Device nodes: one per connected token, holding its drive number (0..9), its device handle, the
// applications opened through it and its FAT volume object. Only the exports that hold the
// library-wide API mutex read or change these nodes.
#pragma once

#include <cstdint>

#include "../components/fatfs/ff.h"

namespace pelko {

struct ListNode {
    ListNode *next;
    ListNode *previous;
};

struct ListHead {
    ListNode *first;
    ListNode *last;
    int32_t count;
};

constexpr int kMaxAppSlots = 10;
constexpr int kMaxDrives = 10;

struct AppSlot {
    char name[64];
    void *hApp;
};

struct DevNode {
    ListNode links;
    int8_t drv;
    char devName[64];
    void *hDev;
    AppSlot apps[kMaxAppSlots];
    FATFS fs;
};

struct FileNameNode {
    ListNode links;
    char name[256];
};

void lstAdd(ListHead *list, ListNode *node);
void lstDelete(ListHead *list, ListNode *node);
ListNode *lstNext(ListHead *list, ListNode *node);  // node null: the first node
void lstFree(ListHead *list);
void lstInit(ListHead *list);

ListHead *devList();
void devListInit();
int devListAddNode(DevNode **out);
void devListDeleteNode(DevNode *node);
void devListfree();
void fileListInit(ListHead *list);
void fileListFree(ListHead *list);
int fileListAddNode(ListHead *list, FileNameNode **out);
int addAppInfoToNode(DevNode *node, void *hApp, const char *name);
int findAvaliableDrvNum(char drive[4]);
DevNode *findNodeByDevName(const char *name);
DevNode *findNodeByDrv(int drv);
DevNode *findNodeByhApp(void *hApp, int *slot);
DevNode *findNodeByhDev(void *hDev);
// Drive text "N:".
void driveText(int drv, char out[4]);

}  // namespace pelko
