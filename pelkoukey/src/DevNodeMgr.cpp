/*
 * Keeps the known devices in one process-wide linked list and finds them by name, drive number,
 * device handle or application handle. Generic list functions link and unlink nodes, and the
 * device and file-name lists are built on them. Casts between a list node and its containing
 * record rely on the links being the first member. Nothing here takes a lock, so callers must
 * serialize their use of a list.
 */
#include "DevNodeMgr.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../components/log/src/log.h"

namespace pelko {

namespace {
ListHead g_devList;
}

// Appends at the tail, so searches meet nodes in the order they were added. An empty list has a
// null last, and the node then becomes first as well.
void lstAdd(ListHead *list, ListNode *node) {
    node->next = nullptr;
    node->previous = list->last;
    if (list->last) list->last->next = node;
    else list->first = node;
    list->last = node;
    ++list->count;
}

// Both neighbours are checked before any link changes, so a refused node leaves the list and its
// count intact. The node is only unlinked; its memory is not freed.
void lstDelete(ListHead *list, ListNode *node) {
    // Links that do not agree mean the node is not in this list: leave everything as it is.
    if (node->previous) {
        if (node->previous->next != node) {
            syslog(LOG_DEBUG, "lstDelete: previous->next = %p, pNode = %p, it's a dummy node!\n",
                   static_cast<void *>(node->previous->next), static_cast<void *>(node));
            return;
        }
    } else if (list->first != node) {
        syslog(LOG_DEBUG, "lstDelete: HEAD = %p, pNode = %p, it's a dummy node!\n", static_cast<void *>(list->first),
               static_cast<void *>(node));
        return;
    }
    if (node->next) {
        if (node->next->previous != node) {
            syslog(LOG_DEBUG, "lstDelete: next->previous = %p, pNode = %p, it's a dummy node!\n",
                   static_cast<void *>(node->next->previous), static_cast<void *>(node));
            return;
        }
    } else if (list->last != node) {
        syslog(LOG_DEBUG, "lstDelete: TAIL = %p, pNode = %p, it's a dummy node!\n", static_cast<void *>(list->last),
               static_cast<void *>(node));
        return;
    }
    if (node->previous) node->previous->next = node->next;
    else list->first = node->next;
    if (node->next) node->next->previous = node->previous;
    else list->last = node->previous;
    --list->count;
}

// A null node yields the first element, which lets a loop start with null and pass each result
// back in.
ListNode *lstNext(ListHead *list, ListNode *node) { return node ? node->next : list->first; }

// Frees each node through its link pointer. That works only when the links sit at the start of a
// block obtained from calloc or malloc.
void lstFree(ListHead *list) {
    if (list->count <= 0) return;
    ListNode *n = list->first;
    while (n) {
        // Read before the free, because the node's memory is gone afterwards.
        ListNode *next = n->next;
        free(n);
        n = next;
    }
    lstInit(list);
}

void lstInit(ListHead *list) {
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
}

ListHead *devList() { return &g_devList; }

void devListInit() { lstInit(&g_devList); }

// calloc leaves the name empty, the application slots unused and drv at 0. The caller must set
// drv, or the node counts as holding drive 0. The list keeps the node, and devListfree releases
// it.
int devListAddNode(DevNode **out) {
    auto *node = static_cast<DevNode *>(calloc(1, sizeof(DevNode)));
    if (!node) return -1;
    LOGI("devListAddNode:node count:%d, addr:%p", g_devList.count, static_cast<void *>(node));
    node->links.next = nullptr;
    node->links.previous = nullptr;
    lstAdd(&g_devList, &node->links);
    *out = node;
    return 0;
}

// Unlinks without freeing, so the pointer is still valid afterwards and the memory is left to the
// caller.
void devListDeleteNode(DevNode *node) {
    LOGI("devListAddNode:node count:%d, addr:%p", g_devList.count, static_cast<void *>(node));
    lstDelete(&g_devList, &node->links);
    LOGI("devListAddNode:after delete node count:%d, addr:%p", g_devList.count, static_cast<void *>(node));
}

void devListfree() {
    LOGI("devListfree start,count:%d", g_devList.count);
    lstFree(&g_devList);
}

void fileListInit(ListHead *list) { lstInit(list); }

void fileListFree(ListHead *list) { lstFree(list); }

int fileListAddNode(ListHead *list, FileNameNode **out) {
    auto *node = static_cast<FileNameNode *>(calloc(1, sizeof(FileNameNode)));
    if (!node) return -1;
    LOGI("fileListAddNode:node count:%d, addr:%p", list->count, static_cast<void *>(node));
    node->links.next = nullptr;
    node->links.previous = nullptr;
    lstAdd(list, &node->links);
    *out = node;
    return 0;
}

// The first pass looks for the same name and only replaces its handle, so reopening an application
// does not use up another slot. Only then does the second pass take the first slot with an empty
// name. Returns -1 for a null node or when every slot is in use.
int addAppInfoToNode(DevNode *node, void *hApp, const char *name) {
    if (!node) return -1;
    for (auto &slot : node->apps) {
        if (slot.name[0] && std::strcmp(slot.name, name) == 0) {
            slot.hApp = hApp;
            LOGI("application %s already exist,now update hApp:%#X succ", name,
                 unsigned(reinterpret_cast<uintptr_t>(hApp)));
            return 0;
        }
    }
    for (auto &slot : node->apps) {
        if (slot.name[0]) continue;
        slot.hApp = hApp;
        // Leaves the last byte alone; it is still zero from calloc and ends the string.
        std::strncpy(slot.name, name, sizeof slot.name - 1);
        LOGI("Add application %s to node succ,hApp:%#X", name, unsigned(reinterpret_cast<uintptr_t>(hApp)));
        return 0;
    }
    LOGE("max App num is 10,now all app num was taken up");
    return -1;
}

// Four bytes hold a drive number of up to two digits, the colon and the terminator; drive 3 gives
// "3:".
void driveText(int drv, char out[4]) { snprintf(out, 4, "%d:", drv); }

// Returns the lowest free number: with 0 and 2 in use it picks 1. When none is free it returns -1
// and leaves drive unwritten.
int findAvaliableDrvNum(char drive[4]) {
    if (g_devList.count == 0) {
        LOGI("find avaliable drv num:%d", 0);
        driveText(0, drive);
        return 0;
    }
    bool taken[kMaxDrives] = {};
    for (ListNode *n = lstNext(&g_devList, nullptr); n; n = lstNext(&g_devList, n)) {
        auto *node = reinterpret_cast<DevNode *>(n);
        // Numbers outside the range are skipped, as they would index past the table.
        if (node->drv >= 0 && node->drv < kMaxDrives) taken[node->drv] = true;
    }
    for (int d = 0; d < kMaxDrives; ++d) {
        if (taken[d]) continue;
        LOGI("find avaliable drv num %d,node count:%d", d, g_devList.count);
        driveText(d, drive);
        return d;
    }
    LOGI("all 10 drv num was taken up!");
    return -1;
}

DevNode *findNodeByDevName(const char *name) {
    for (ListNode *n = lstNext(&g_devList, nullptr); n; n = lstNext(&g_devList, n)) {
        auto *node = reinterpret_cast<DevNode *>(n);
        if (std::strcmp(node->devName, name) == 0) {
            LOGI("findNodeByDevName succ,device:%s,node count:%d", name, g_devList.count);
            return node;
        }
    }
    return nullptr;
}

// Only the low eight bits of drv count, read as a signed value: 0x101 finds drive 1, and 255 finds
// a node whose drv is -1.
DevNode *findNodeByDrv(int drv) {
    for (ListNode *n = lstNext(&g_devList, nullptr); n; n = lstNext(&g_devList, n)) {
        auto *node = reinterpret_cast<DevNode *>(n);
        if (node->drv == int8_t(drv & 0xFF)) {
            LOGI("findNodeByDrv succ,pdrv:%d,count:%d", drv, g_devList.count);
            return node;
        }
    }
    return nullptr;
}

// Reports the matching slot's index when slot is not null. hApp must not be null, since unused
// slots hold null and would match.
DevNode *findNodeByhApp(void *hApp, int *slot) {
    for (ListNode *n = lstNext(&g_devList, nullptr); n; n = lstNext(&g_devList, n)) {
        auto *node = reinterpret_cast<DevNode *>(n);
        for (int i = 0; i < kMaxAppSlots; ++i) {
            if (node->apps[i].hApp != hApp) continue;
            LOGI("findNodeByhApp succ,count:%d", g_devList.count);
            if (slot) *slot = i;
            return node;
        }
    }
    return nullptr;
}

// Compares handles by pointer value alone and never looks inside hDev, so a stale handle simply
// finds nothing.
DevNode *findNodeByhDev(void *hDev) {
    for (ListNode *n = lstNext(&g_devList, nullptr); n; n = lstNext(&g_devList, n)) {
        auto *node = reinterpret_cast<DevNode *>(n);
        if (node->hDev == hDev) {
            LOGI("findNodeByhDev succ,device :%s,hDev:%#X,node count:%d", node->devName,
                 unsigned(reinterpret_cast<uintptr_t>(hDev)), g_devList.count);
            return node;
        }
    }
    LOGW("findNodeByhDev failed,do not find node,node count:%d", g_devList.count);
    return nullptr;
}

}  // namespace pelko
