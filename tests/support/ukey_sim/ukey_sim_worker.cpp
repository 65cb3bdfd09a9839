// Drives one simulated token from its own process through libPelkoUKey_sim.so:
//   ukey_sim_worker <device name> <application> <user PIN> <rounds>
// Each round reads the device information, opens the application, verifies the user PIN and
// closes it again. Exits 0 when every call succeeded; otherwise prints the failing call.
//   ukey_sim_worker <device name> --lock-and-exit
// Takes the exclusive device lock and exits without giving it back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "skf.h"

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[2], "--lock-and-exit") == 0) {
        char list[256];
        ULONG size = sizeof list;
        DEVHANDLE dev = nullptr;
        if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || SKF_ConnectDev(argv[1], &dev) != SAR_OK) return 1;
        return SKF_LockDev(dev, 0) == SAR_OK ? 0 : 1;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: %s <device> <application> <user PIN> <rounds>\n", argv[0]);
        return 2;
    }
    char list[256];
    ULONG size = sizeof list;
    ULONG rv = SKF_EnumDev(TRUE, list, &size);
    if (rv != SAR_OK) {
        fprintf(stderr, "SKF_EnumDev %#x\n", rv);
        return 1;
    }
    DEVHANDLE dev = nullptr;
    rv = SKF_ConnectDev(argv[1], &dev);
    if (rv != SAR_OK) {
        fprintf(stderr, "SKF_ConnectDev %#x\n", rv);
        return 1;
    }
    int rounds = atoi(argv[4]);
    for (int i = 0; i < rounds; ++i) {
        DEVINFO info;
        if ((rv = SKF_GetDevInfo(dev, &info)) != SAR_OK) {
            fprintf(stderr, "SKF_GetDevInfo %#x\n", rv);
            return 1;
        }
        HAPPLICATION app = nullptr;
        if ((rv = SKF_OpenApplication(dev, argv[2], &app)) != SAR_OK) {
            fprintf(stderr, "SKF_OpenApplication %#x\n", rv);
            return 1;
        }
        ULONG retry = 0;
        if ((rv = SKF_VerifyPIN(app, USER_TYPE, argv[3], &retry)) != SAR_OK) {
            fprintf(stderr, "SKF_VerifyPIN %#x\n", rv);
            return 1;
        }
        if ((rv = SKF_CloseApplication(app)) != SAR_OK) {
            fprintf(stderr, "SKF_CloseApplication %#x\n", rv);
            return 1;
        }
    }
    rv = SKF_DisConnectDev(dev);
    if (rv != SAR_OK) {
        fprintf(stderr, "SKF_DisConnectDev %#x\n", rv);
        return 1;
    }
    return 0;
}
