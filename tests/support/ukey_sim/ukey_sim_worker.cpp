// Drives one simulated token from its own process through libPelkoUKey_sim.so:
//   ukey_sim_worker <device name> <application> <user PIN> <rounds>
// Each round reads the device information, opens the application, verifies the user PIN and
// closes it again. Exits 0 when every call succeeded; otherwise prints the failing call.
//   ukey_sim_worker <device name> --lock-and-exit
// Takes the exclusive device lock and exits without giving it back.
//   ukey_sim_worker <device name> <application> <user PIN> --files <prefix> <count>
// Creates the files <prefix>0 … <prefix><count-1>, writes each one's own content (several clusters)
// and reads every one back; exits 0 when each file still holds what was written to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "skf.h"

namespace {

std::string fileContent(const std::string &name) {
    std::string content;
    for (int i = 0; content.size() < 5000; ++i) content += name + ":" + std::to_string(i) + ";";
    return content;
}

int writeAndCheckFiles(DEVHANDLE dev, char *application, char *pin, const std::string &prefix, int count) {
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    ULONG rv = SKF_OpenApplication(dev, application, &app);
    if (rv == SAR_OK) rv = SKF_VerifyPIN(app, USER_TYPE, pin, &retry);
    if (rv != SAR_OK) {
        fprintf(stderr, "open or verify %#x\n", rv);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        std::string content = fileContent(name);
        rv = SKF_CreateFile(app, name.data(), ULONG(content.size()), SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
        if (rv == SAR_OK)
            rv = SKF_WriteFile(app, name.data(), 0, reinterpret_cast<BYTE *>(content.data()), ULONG(content.size()));
        if (rv != SAR_OK) {
            fprintf(stderr, "create or write %s %#x\n", name.c_str(), rv);
            return 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        std::string expected = fileContent(name);
        std::string got(expected.size() + 16, '\0');
        ULONG length = ULONG(got.size());
        rv = SKF_ReadFile(app, name.data(), 0, length, reinterpret_cast<BYTE *>(got.data()), &length);
        if (rv != SAR_OK || got.substr(0, length) != expected) {
            fprintf(stderr, "read back %s %#x length %u\n", name.c_str(), rv, unsigned(length));
            return 1;
        }
    }
    return SKF_CloseApplication(app) == SAR_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[2], "--lock-and-exit") == 0) {
        char list[256];
        ULONG size = sizeof list;
        DEVHANDLE dev = nullptr;
        if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || SKF_ConnectDev(argv[1], &dev) != SAR_OK) return 1;
        return SKF_LockDev(dev, 0) == SAR_OK ? 0 : 1;
    }
    const bool files = argc == 7 && strcmp(argv[4], "--files") == 0;
    if (argc != 5 && !files) {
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
    if (files) {
        int status = writeAndCheckFiles(dev, argv[2], argv[3], argv[5], atoi(argv[6]));
        return SKF_DisConnectDev(dev) == SAR_OK ? status : 1;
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
