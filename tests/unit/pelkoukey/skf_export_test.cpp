// The export frame shared by all 82 functions: what leaves the library, NULL checks before any
// lock or log line, which exports hold the API mutex, the log start, and the exports that were
// stand-ins before their operations existed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelkoUKey.h"
#include "dev_monitor.h"
#include "skf.h"
#include "ukey_fixture.h"

namespace skf_export_test {

using namespace ukeytest;

namespace {

// Describes the exports in one table, exportCases(), and runs that table against the rules they
// share: which names leave the library, NULL checks ahead of locks and logging, and which calls
// take the API mutex. Rows are closures over a Handles argument, so the same row can run with live
// handles from ExportFrame or with made-up ones. They read and write the file-wide buffers below,
// so rows must run one at a time and may find what an earlier row left. The log tests stand apart
// and stop the log first, because its state belongs to the whole process.
struct Handles {
    DEVHANDLE dev;
    HAPPLICATION app;
    HCONTAINER con;
};

// One row per export. The call does not have to succeed; many rows pass a handle of another kind
// on purpose, such as an application where a device is expected, because the tests look at locks,
// frames and logging and not at the result.
struct ExportCase {
    const char *name;
    // True when a single call takes the API mutex exactly once; false when it must not take it at
    // all.
    bool locked;
    // Marks the rows that FormerStandInsReachTheirOperations runs; the other tests ignore it.
    bool standIn;
    std::function<ULONG(Handles &)> call;      // plausible arguments
    std::function<ULONG(Handles &)> withNull;  // one checked argument NULL; empty when none is checked
};

// Names and PINs are writable arrays because the exports take char pointers without const.
char kName[] = "f1";
// The application that connecting opens to check the device PIN; rows use its name for creating,
// deleting and opening applications.
char kHidden[] = "AVL_KDX";
char kPin[] = "12345678";
// Serves as input and as output, sometimes both in one call, so a row must not rely on its
// contents.
BYTE gBuf[4096];
ULONG gLen;
ULONG gULong;
BOOL gBool;
HANDLE gHandle;
ECCPUBLICKEYBLOB gEccPub;
ECCPRIVATEKEYBLOB gEccPri;
ECCSIGNATUREBLOB gEccSig;
RSAPUBLICKEYBLOB gRsaPub;
RSAPRIVATEKEYBLOB gRsaPri;
FILEATTRIBUTE gAttr;
DEVINFO gInfo;
BLOCKCIPHERPARAM gParam;
ENVELOPEDKEYBLOB gEnvelope;
// The ciphertext runs on past the end of the blob's declared size, so the union reserves 512 bytes
// for it.
union {
    ECCCIPHERBLOB blob;
    BYTE bytes[512];
} gCipher;
// Filled by ExportFrame::SetUp with the simulator's log directory, so the SKF_SetLogPath row
// depends on that fixture.
char gDir[512];

// Sets a length and gives its address within the argument list, because the exports overwrite the
// length they are given. There is one variable behind it, so a call can use it for one argument
// only.
ULONG *L(ULONG v) {
    gLen = v;
    return &gLen;
}

// Building the table calls no export, since the closures run when a test invokes them. That lets
// ExportTable read the names without a token or a connection.
std::vector<ExportCase> exportCases() {
    // Columns follow the order of the struct. A nullptr in the last one gives an empty
    // std::function, which the NULL test skips.
    return {
        {"SKF_WaitForDevEvent", false, false,
         [](Handles&) {
             // The wait blocks until an event: a cancel releases it once it waits. An event signalled with nobody
             // waiting stays set, as on Windows, so after an earlier test of this process (the monitor's) the wait
             // may return at once; the canceller then has nobody to cancel and must not wait for a waiter.
             std::atomic<bool> returned{false};
             // The cancel has to come from another thread, since the wait blocks this one. It
             // spins until a waiter is counted or the wait has already returned.
             std::thread canceller([&returned] {
                 while (!returned.load() && pelko::deviceMonitorWaiting() == 0)
                     std::this_thread::yield();
                 // Checked again because the loop may have ended on a finished wait. A cancel sent
                 // then would stay set and end some later wait too early.
                 if (!returned.load())
                     SKF_CancelWaitForDevEvent();
             });
             ULONG rv = SKF_WaitForDevEvent(reinterpret_cast<char *>(gBuf), L(64), &gULong);
             // Must be set before the join: if the wait returned at once, the other thread may
             // never see a waiter and would spin for ever.
             returned = true;
             canceller.join();
             return rv;
         },
         [](Handles&) { return SKF_WaitForDevEvent(nullptr, L(64), &gULong); }},
        {"SKF_CancelWaitForDevEvent", false, false, [](Handles&) { return SKF_CancelWaitForDevEvent(); }, nullptr},
        {"SKF_EnumDev", true, false, [](Handles&) { return SKF_EnumDev(TRUE, reinterpret_cast<char*>(gBuf), L(256)); },
         [](Handles&) { return SKF_EnumDev(TRUE, reinterpret_cast<char*>(gBuf), nullptr); }},
        {"SKF_ConnectDev", true, false, [](Handles&) { return SKF_ConnectDev(const_cast<char*>("X01"), &gHandle); },
         [](Handles&) { return SKF_ConnectDev(nullptr, &gHandle); }},
        {"SKF_DisConnectDev", true, false, [](Handles& h) { return SKF_DisConnectDev(h.app); },
         [](Handles&) { return SKF_DisConnectDev(nullptr); }},
        {"SKF_GetDevState", false, false, [](Handles&) { return SKF_GetDevState(const_cast<char*>("U09"), &gULong); },
         [](Handles&) { return SKF_GetDevState(nullptr, &gULong); }},
        {"SKF_SetLabel", false, false, [](Handles& h) { return SKF_SetLabel(h.app, const_cast<char*>("x")); },
         [](Handles& h) { return SKF_SetLabel(h.dev, nullptr); }},
        {"SKF_GetDevInfo", false, false, [](Handles& h) { return SKF_GetDevInfo(h.app, &gInfo); },
         [](Handles& h) { return SKF_GetDevInfo(h.dev, nullptr); }},
        {"SKF_LockDev", false, false, [](Handles& h) { return SKF_LockDev(h.app, 0); },
         [](Handles&) { return SKF_LockDev(nullptr, 0); }},
        {"SKF_UnlockDev", false, false, [](Handles& h) { return SKF_UnlockDev(h.app); }, nullptr},
        {"SKF_Transmit", false, false, [](Handles& h) { return SKF_Transmit(h.app, gBuf, 5, gBuf, L(16)); }, nullptr},
        {"SKF_ChangeDevAuthKey", false, false, [](Handles& h) { return SKF_ChangeDevAuthKey(h.app, gBuf, 16); },
         nullptr},
        {"SKF_DevAuth", false, false, [](Handles& h) { return SKF_DevAuth(h.app, gBuf, 16); },
         [](Handles& h) { return SKF_DevAuth(h.dev, nullptr, 16); }},
        {"SKF_ChangePIN", false, false, [](Handles& h) { return SKF_ChangePIN(h.dev, 1, kPin, kPin, &gULong); },
         [](Handles& h) { return SKF_ChangePIN(h.app, 1, kPin, nullptr, &gULong); }},
        {"SKF_GetPINInfo", false, false, [](Handles& h) { return SKF_GetPINInfo(h.dev, 1, &gULong, &gULong, &gBool); },
         [](Handles& h) { return SKF_GetPINInfo(h.app, 1, &gULong, nullptr, &gBool); }},
        {"SKF_VerifyPIN", false, false, [](Handles& h) { return SKF_VerifyPIN(h.dev, 1, kPin, &gULong); },
         [](Handles& h) { return SKF_VerifyPIN(h.app, 1, kPin, nullptr); }},
        {"SKF_UnblockPIN", false, false, [](Handles& h) { return SKF_UnblockPIN(h.dev, kPin, kPin, &gULong); },
         [](Handles& h) { return SKF_UnblockPIN(h.app, nullptr, kPin, &gULong); }},
        {"SKF_ClearSecureState", false, false, [](Handles& h) { return SKF_ClearSecureState(h.dev); }, nullptr},
        {"SKF_CreateApplication", true, false,
         [](Handles& h) { return SKF_CreateApplication(h.dev, kHidden, kPin, 3, kPin, 3, 0xFF, &gHandle); },
         [](Handles& h) { return SKF_CreateApplication(h.dev, kName, kPin, 3, nullptr, 3, 0xFF, &gHandle); }},
        {"SKF_EnumApplication", false, false, [](Handles& h) { return SKF_EnumApplication(h.app, nullptr, L(0)); },
         [](Handles& h) { return SKF_EnumApplication(h.dev, nullptr, nullptr); }},
        {"SKF_DeleteApplication", true, false, [](Handles& h) { return SKF_DeleteApplication(h.dev, kHidden); },
         [](Handles& h) { return SKF_DeleteApplication(h.dev, nullptr); }},
        {"SKF_OpenApplication", true, false, [](Handles& h) { return SKF_OpenApplication(h.dev, kHidden, &gHandle); },
         [](Handles& h) { return SKF_OpenApplication(h.dev, kName, nullptr); }},
        {"SKF_CloseApplication", true, false, [](Handles& h) { return SKF_CloseApplication(h.dev); }, nullptr},
        {"SKF_CreateFile", true, false, [](Handles& h) { return SKF_CreateFile(h.app, kName, 10, 0xFF, 0xFF); },
         [](Handles& h) { return SKF_CreateFile(h.app, nullptr, 10, 0xFF, 0xFF); }},
        {"SKF_DeleteFile", true, false, [](Handles& h) { return SKF_DeleteFile(h.app, kName); },
         [](Handles&) { return SKF_DeleteFile(nullptr, kName); }},
        {"SKF_EnumFiles", false, false, [](Handles& h) { return SKF_EnumFiles(h.app, nullptr, L(0)); },
         [](Handles& h) { return SKF_EnumFiles(h.app, nullptr, nullptr); }},
        {"SKF_GetFileInfo", true, false, [](Handles& h) { return SKF_GetFileInfo(h.app, kName, &gAttr); },
         [](Handles& h) { return SKF_GetFileInfo(h.app, kName, nullptr); }},
        {"SKF_ReadFile", true, false, [](Handles& h) { return SKF_ReadFile(h.app, kName, 0, 8, gBuf, L(8)); },
         [](Handles& h) { return SKF_ReadFile(h.app, kName, 0, 8, nullptr, L(8)); }},
        {"SKF_WriteFile", true, false, [](Handles& h) { return SKF_WriteFile(h.app, kName, 0, gBuf, 8); },
         [](Handles& h) { return SKF_WriteFile(h.app, kName, 0, nullptr, 8); }},
        {"SKF_CreateContainer", false, false, [](Handles& h) { return SKF_CreateContainer(h.dev, kName, &gHandle); },
         [](Handles& h) { return SKF_CreateContainer(h.app, nullptr, &gHandle); }},
        {"SKF_DeleteContainer", false, false, [](Handles& h) { return SKF_DeleteContainer(h.dev, kName); },
         [](Handles& h) { return SKF_DeleteContainer(h.app, nullptr); }},
        {"SKF_OpenContainer", false, false, [](Handles& h) { return SKF_OpenContainer(h.dev, kName, &gHandle); },
         [](Handles& h) { return SKF_OpenContainer(h.app, kName, nullptr); }},
        {"SKF_CloseContainer", false, false, [](Handles& h) { return SKF_CloseContainer(h.dev); }, nullptr},
        {"SKF_EnumContainer", false, false, [](Handles& h) { return SKF_EnumContainer(h.dev, nullptr, L(0)); },
         [](Handles& h) { return SKF_EnumContainer(h.app, nullptr, nullptr); }},
        {"SKF_GetContainerType", false, false, [](Handles& h) { return SKF_GetContainerType(h.dev, &gULong); },
         [](Handles& h) { return SKF_GetContainerType(h.con, nullptr); }},
        {"SKF_ImportCertificate", false, true, [](Handles& h) { return SKF_ImportCertificate(h.con, TRUE, gBuf, 16); },
         nullptr},
        {"SKF_ExportCertificate", false, true,
         [](Handles& h) { return SKF_ExportCertificate(h.con, TRUE, gBuf, L(16)); }, nullptr},
        {"SKF_GenRandom", false, false, [](Handles& h) { return SKF_GenRandom(h.dev, gBuf, 8); },
         [](Handles& h) { return SKF_GenRandom(h.dev, nullptr, 8); }},
        {"SKF_GenExtRSAKey", false, true, [](Handles& h) { return SKF_GenExtRSAKey(h.dev, 1024, &gRsaPri); }, nullptr},
        {"SKF_GenRSAKeyPair", false, true, [](Handles& h) { return SKF_GenRSAKeyPair(h.con, 1024, &gRsaPub); },
         nullptr},
        {"SKF_ImportRSAKeyPair", false, true,
         [](Handles& h) { return SKF_ImportRSAKeyPair(h.con, SGD_SM4_ECB, gBuf, 16, gBuf, 16); }, nullptr},
        {"SKF_RSASignData", false, true, [](Handles& h) { return SKF_RSASignData(h.con, gBuf, 16, gBuf, L(256)); },
         nullptr},
        {"SKF_RSAVerify", false, true, [](Handles& h) { return SKF_RSAVerify(h.dev, &gRsaPub, gBuf, 16, gBuf, 128); },
         nullptr},
        {"SKF_RSAExportSessionKey", false, true,
         [](Handles& h) { return SKF_RSAExportSessionKey(h.con, SGD_SM4_ECB, &gRsaPub, gBuf, L(256), &gHandle); },
         nullptr},
        {"SKF_ExtRSAPubKeyOperation", false, true,
         [](Handles& h) { return SKF_ExtRSAPubKeyOperation(h.dev, &gRsaPub, gBuf, 16, gBuf, L(256)); },
         [](Handles& h) { return SKF_ExtRSAPubKeyOperation(h.dev, &gRsaPub, gBuf, 16, nullptr, L(256)); }},
        {"SKF_ExtRSAPriKeyOperation", false, true,
         [](Handles& h) { return SKF_ExtRSAPriKeyOperation(h.dev, &gRsaPri, gBuf, 16, gBuf, L(256)); },
         [](Handles& h) { return SKF_ExtRSAPriKeyOperation(h.dev, nullptr, gBuf, 16, gBuf, L(256)); }},
        {"SKF_GenECCKeyPair", false, true, [](Handles& h) { return SKF_GenECCKeyPair(h.con, SGD_SM2_1, &gEccPub); },
         nullptr},
        {"SKF_ImportECCKeyPair", false, true, [](Handles& h) { return SKF_ImportECCKeyPair(h.con, &gEnvelope); },
         nullptr},
        {"SKF_ECCSignData", false, true, [](Handles& h) { return SKF_ECCSignData(h.con, gBuf, 32, &gEccSig); },
         nullptr},
        {"SKF_ECCVerify", false, true, [](Handles& h) { return SKF_ECCVerify(h.dev, &gEccPub, gBuf, 32, &gEccSig); },
         nullptr},
        {"SKF_ECCExportSessionKey", false, true,
         [](Handles& h) { return SKF_ECCExportSessionKey(h.con, SGD_SM4_ECB, &gEccPub, &gCipher.blob, &gHandle); },
         [](Handles& h) { return SKF_ECCExportSessionKey(h.con, SGD_SM4_ECB, &gEccPub, nullptr, &gHandle); }},
        {"SKF_ExtECCEncrypt", false, true,
         [](Handles& h) { return SKF_ExtECCEncrypt(h.dev, &gEccPub, gBuf, 16, &gCipher.blob); },
         [](Handles& h) { return SKF_ExtECCEncrypt(h.dev, nullptr, gBuf, 16, &gCipher.blob); }},
        {"SKF_ExtECCDecrypt", false, true,
         [](Handles& h) { return SKF_ExtECCDecrypt(h.dev, &gEccPri, &gCipher.blob, gBuf, L(64)); },
         [](Handles& h) { return SKF_ExtECCDecrypt(h.dev, &gEccPri, &gCipher.blob, gBuf, nullptr); }},
        {"SKF_ExtECCSign", false, true, [](Handles& h) { return SKF_ExtECCSign(h.dev, &gEccPri, gBuf, 32, &gEccSig); },
         [](Handles& h) { return SKF_ExtECCSign(h.dev, &gEccPri, nullptr, 32, &gEccSig); }},
        {"SKF_ExtECCVerify", false, true,
         [](Handles& h) { return SKF_ExtECCVerify(h.dev, &gEccPub, gBuf, 32, &gEccSig); },
         [](Handles& h) { return SKF_ExtECCVerify(h.dev, &gEccPub, gBuf, 32, nullptr); }},
        {"SKF_GenerateAgreementDataWithECC", false, true,
         [](Handles& h) { return SKF_GenerateAgreementDataWithECC(h.con, SGD_SM4_ECB, &gEccPub, gBuf, 16, &gHandle); },
         [](Handles& h) {
             // The arguments match those of the plain call except for the NULL, so nothing else
             // can be the cause of the refusal.
             return SKF_GenerateAgreementDataWithECC(h.con, SGD_SM4_ECB, &gEccPub, nullptr, 16, &gHandle);
         }},
        {"SKF_GenerateAgreementDataAndKeyWithECC", false, true,
         [](Handles& h) {
             // One public key and one buffer stand for several parties' keys and identifiers; the
             // row needs arguments that pass the NULL checks, not a meaningful agreement.
             return SKF_GenerateAgreementDataAndKeyWithECC(h.con, SGD_SM4_ECB, &gEccPub, &gEccPub, &gEccPub, gBuf, 16, gBuf,
                                                           16, &gHandle);
         },
         [](Handles& h) {
             // Here the second of the two identifier buffers is NULL while the first is valid, so
             // a check of the first alone would be noticed.
             return SKF_GenerateAgreementDataAndKeyWithECC(h.con, SGD_SM4_ECB, &gEccPub, &gEccPub, &gEccPub, gBuf, 16,
                                                           nullptr, 16, &gHandle);
         }},
        {"SKF_GenerateKeyWithECC", false, true,
         [](Handles& h) { return SKF_GenerateKeyWithECC(h.con, &gEccPub, &gEccPub, gBuf, 16, &gHandle); },
         [](Handles& h) { return SKF_GenerateKeyWithECC(h.con, &gEccPub, &gEccPub, gBuf, 16, nullptr); }},
        {"SKF_ExportPublicKey", false, true, [](Handles& h) { return SKF_ExportPublicKey(h.con, TRUE, gBuf, L(256)); },
         [](Handles& h) { return SKF_ExportPublicKey(h.con, TRUE, nullptr, L(256)); }},
        {"SKF_ImportSessionKey", false, true,
         [](Handles& h) { return SKF_ImportSessionKey(h.con, SGD_SM4_ECB, gBuf, 16, &gHandle); },
         [](Handles& h) { return SKF_ImportSessionKey(h.con, SGD_SM4_ECB, nullptr, 16, &gHandle); }},
        {"SKF_SetSymmKey", false, true, [](Handles& h) { return SKF_SetSymmKey(h.dev, gBuf, SGD_SM4_ECB, &gHandle); },
         [](Handles& h) { return SKF_SetSymmKey(h.dev, nullptr, SGD_SM4_ECB, &gHandle); }},
        {"SKF_EncryptInit", false, true, [](Handles& h) { return SKF_EncryptInit(h.dev, gParam); }, nullptr},
        {"SKF_Encrypt", false, true, [](Handles& h) { return SKF_Encrypt(h.dev, gBuf, 16, gBuf, L(32)); },
         [](Handles& h) { return SKF_Encrypt(h.dev, gBuf, 16, nullptr, L(32)); }},
        {"SKF_EncryptUpdate", false, true, [](Handles& h) { return SKF_EncryptUpdate(h.dev, gBuf, 16, gBuf, L(32)); },
         [](Handles& h) { return SKF_EncryptUpdate(h.dev, nullptr, 16, gBuf, L(32)); }},
        {"SKF_EncryptFinal", false, true, [](Handles& h) { return SKF_EncryptFinal(h.dev, gBuf, L(32)); },
         [](Handles& h) { return SKF_EncryptFinal(h.dev, gBuf, nullptr); }},
        {"SKF_DecryptInit", false, true, [](Handles& h) { return SKF_DecryptInit(h.dev, gParam); }, nullptr},
        {"SKF_Decrypt", false, true, [](Handles& h) { return SKF_Decrypt(h.dev, gBuf, 16, gBuf, L(32)); },
         [](Handles& h) { return SKF_Decrypt(h.dev, gBuf, 16, gBuf, nullptr); }},
        {"SKF_DecryptUpdate", false, true, [](Handles& h) { return SKF_DecryptUpdate(h.dev, gBuf, 16, gBuf, L(32)); },
         [](Handles& h) { return SKF_DecryptUpdate(h.dev, gBuf, 16, nullptr, L(32)); }},
        {"SKF_DecryptFinal", false, true, [](Handles& h) { return SKF_DecryptFinal(h.dev, gBuf, L(32)); },
         [](Handles& h) { return SKF_DecryptFinal(h.dev, gBuf, nullptr); }},
        {"SKF_DigestInit", false, false,
         [](Handles& h) { return SKF_DigestInit(h.dev, SGD_SM3, nullptr, nullptr, 0, &gHandle); },
         [](Handles& h) { return SKF_DigestInit(h.dev, SGD_SM3, nullptr, nullptr, 0, nullptr); }},
        {"SKF_Digest", false, false, [](Handles& h) { return SKF_Digest(h.dev, gBuf, 16, gBuf, L(32)); },
         [](Handles& h) { return SKF_Digest(h.dev, gBuf, 16, gBuf, nullptr); }},
        {"SKF_DigestUpdate", false, false, [](Handles& h) { return SKF_DigestUpdate(h.dev, gBuf, 16); }, nullptr},
        {"SKF_DigestFinal", false, false, [](Handles& h) { return SKF_DigestFinal(h.dev, gBuf, L(32)); },
         [](Handles& h) { return SKF_DigestFinal(h.dev, gBuf, nullptr); }},
        {"SKF_MacInit", false, true, [](Handles& h) { return SKF_MacInit(h.dev, &gParam, &gHandle); },
         [](Handles& h) { return SKF_MacInit(h.dev, &gParam, nullptr); }},
        {"SKF_Mac", false, true, [](Handles& h) { return SKF_Mac(h.dev, gBuf, 16, gBuf, L(16)); },
         [](Handles& h) { return SKF_Mac(h.dev, gBuf, 16, gBuf, nullptr); }},
        {"SKF_MacUpdate", false, true, [](Handles& h) { return SKF_MacUpdate(h.dev, gBuf, 16); }, nullptr},
        {"SKF_MacFinal", false, true, [](Handles& h) { return SKF_MacFinal(h.dev, gBuf, L(16)); },
         [](Handles& h) { return SKF_MacFinal(h.dev, gBuf, nullptr); }},
        {"SKF_CloseHandle", false, false, [](Handles& h) { return SKF_CloseHandle(h.dev); }, nullptr},
        {"SKF_SaveDynamicInfo", true, false, [](Handles& h) { return SKF_SaveDynamicInfo(h.dev, kName, 2, gBuf, 4); },
         [](Handles& h) { return SKF_SaveDynamicInfo(h.dev, kName, 2, nullptr, 4); }},
        {"SKF_GetDynamicInfo", true, false, [](Handles& h) { return SKF_GetDynamicInfo(h.dev, kName, 2, gBuf); },
         [](Handles& h) { return SKF_GetDynamicInfo(h.dev, nullptr, 2, gBuf); }},
        {"SKF_DeleteDynamicFile", true, false, [](Handles& h) { return SKF_DeleteDynamicFile(h.dev, kName); },
         [](Handles& h) { return SKF_DeleteDynamicFile(h.dev, nullptr); }},
        {"SKF_SetLogPath", true, false, [](Handles&) { return SKF_SetLogPath(gDir); },
         [](Handles&) { return SKF_SetLogPath(nullptr); }},
    };
}

// Reads the dynamic symbol table of a built library with nm and returns the names of its
// functions. Data symbols are left out, and the set makes the order of the output irrelevant.
std::set<std::string> exportedNames(const char *library) {
    std::istringstream in(run(std::string("nm -D --defined-only ") + library));
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line counts when it has address, type and name. T and t are code, W is a weak symbol
        // and i an indirect function; a line with fewer fields fails the extraction and is
        // skipped.
        if (fields >> address >> type >> name && (type == "T" || type == "t" || type == "W" || type == "i"))
            names.insert(name);
    }
    return names;
}

// Gives the tests a live device, application and container, so that a refusal can be put down to
// the argument under test and not to a bad handle.
class ExportFrame : public UkeyTest {
protected:
    void SetUp() override {
        UkeyTest::SetUp();
        // Copied into the global because the table's row has no access to the simulator.
        snprintf(gDir, sizeof gDir, "%s", sim_.logDir().c_str());
        sim_.addToken("tok", TokenSpec());
        handles_.dev = connect("U01");
        ASSERT_NE(handles_.dev, nullptr);
        ASSERT_EQ(SKF_CreateApplication(handles_.dev, const_cast<char *>("APP1"), kPin, 5, kPin, 5, 0xFF, &handles_.app),
                  SAR_OK);
        ULONG retry = 0;
        // Logs in as the user before the container is made, so the rows run with the user's rights
        // in APP1.
        ASSERT_EQ(SKF_VerifyPIN(handles_.app, USER_TYPE, kPin, &retry), SAR_OK);
        ASSERT_EQ(SKF_CreateContainer(handles_.app, const_cast<char *>("C1"), &handles_.con), SAR_OK);
        // Drops the commands of this setup, so a test that finds an empty list knows its own calls
        // sent nothing.
        sim_.clearFrames("tok");
    }
    // Starts with NULL handles, which the assertions and exports in SetUp then fill one after
    // another.
    Handles handles_{};
};

}  // namespace

TEST(ExportTable, BothLibrariesExportExactlyTheEightyTwoFunctions) {
    std::set<std::string> expected;
    for (const auto &c : exportCases()) expected.insert(c.name);
    // A name entered twice would shrink the set, so this catches duplicates as well as missing
    // rows.
    ASSERT_EQ(expected.size(), 82u);
    // Comparing whole sets works both ways: a missing export fails, and so does an internal
    // function that has become visible.
    EXPECT_EQ(exportedNames(PELKO_UKEY_SO), expected);
    EXPECT_EQ(exportedNames(PELKO_UKEY_SIM_SO), expected);
}

TEST_F(ExportFrame, NullArgumentsAreRefusedBeforeAnyLockOrLogLine) {
    // The log is already running because the fixture has connected, so a line written by a refused
    // call would make it longer.
    size_t logBefore = sim_.logText().size();
    uint64_t locksBefore = pelko::skfApiLockCount();
    int checked = 0;
    for (auto &c : exportCases()) {
        // Rows without a checked argument have nothing to call here.
        if (!c.withNull) continue;
        ++checked;
        EXPECT_EQ(c.withNull(handles_), ULONG(SAR_INVALIDPARAMERR)) << c.name;
    }
    // Guards against passing for lack of work, should the second closures be lost from the table.
    EXPECT_GT(checked, 50);
    EXPECT_EQ(pelko::skfApiLockCount(), locksBefore);
    EXPECT_EQ(sim_.logText().size(), logBefore);
    EXPECT_TRUE(sim_.frames("tok").empty());
}

// Compares the flag in the table with the lock counter around each call, so an export that gains
// or loses the mutex must also be changed in the table.
TEST_F(ExportFrame, ExactlySixteenExportsHoldTheApiMutex) {
    // Small addresses that are not NULL pass the NULL checks but belong to no object. Reading
    // through them would crash, so this also requires the exports to recognise a handle before
    // using it.
    Handles bogus{reinterpret_cast<void *>(uintptr_t(0x18)), reinterpret_cast<void *>(uintptr_t(0x28)),
                  reinterpret_cast<void *>(uintptr_t(0x38))};
    int locked = 0;
    for (auto &c : exportCases()) {
        // Read anew for each row, so the difference belongs to that one call.
        uint64_t before = pelko::skfApiLockCount();
        // The result is ignored: with made-up handles many calls fail, and the mutex must be taken
        // or left alone even so.
        c.call(bogus);
        uint64_t taken = pelko::skfApiLockCount() - before;
        // The exact difference is compared, so an export that took the mutex twice would fail with
        // 2.
        EXPECT_EQ(taken, c.locked ? 1u : 0u) << c.name;
        locked += c.locked;
    }
    // Fixes the total, so changing an export and its flag together does not go unnoticed.
    EXPECT_EQ(locked, 16);
}

TEST_F(ExportFrame, FormerStandInsReachTheirOperations) {
    // These exports once answered SAR_NOTSUPPORTYETERR without a command; each now runs its
    // operation: it either talks to the token or answers its own check's code.
    int formerStandIns = 0;
    for (auto &c : exportCases()) {
        if (!c.standIn) continue;
        ++formerStandIns;
        // Cleared for each row, or frames of an earlier export would let a later one pass.
        sim_.clearFrames("tok");
        ULONG rv = c.call(handles_);
        // The only outcome that fails is an unsupported code with no command sent. A row refused
        // by its own checks, say for a wrong kind of handle, passes with any other code.
        EXPECT_TRUE(!sim_.frames("tok").empty() || rv != ULONG(SAR_NOTSUPPORTYETERR)) << c.name;
    }
    // Keeps the flags complete: a row whose flag was dropped would otherwise just not be tested.
    EXPECT_EQ(formerStandIns, 37);
}

// Arguments that are not NULL but have a bad value are refused before any command goes out. The
// handles are live, so the values alone cause the refusals.
TEST_F(ExportFrame, ValueGatesComeBeforeTheOperation) {
    // This algorithm may still answer SAR_NOTSUPPORTYETERR; the table uses SGD_SM2_1 for the same
    // export, which gets past this gate.
    EXPECT_EQ(SKF_GenECCKeyPair(handles_.con, SGD_SM2_3, &gEccPub), ULONG(SAR_NOTSUPPORTYETERR));
    EXPECT_NE(sim_.logText().find("E/UKEY"), std::string::npos);
    EXPECT_NE(sim_.logText().find("SKF_GenECCKeyPair:input alg id (0X20400) is not support!"), std::string::npos);
    // One byte less than the 16 bytes of input, so the output cannot hold a block of the same
    // size.
    ULONG outLen = 15;
    EXPECT_EQ(SKF_DecryptUpdate(handles_.dev, gBuf, 16, gBuf, &outLen), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(SKF_ExtRSAPriKeyOperation(handles_.dev, &gRsaPri, gBuf, 0, gBuf, &outLen), ULONG(SAR_INVALIDPARAMERR));
    // Larger than the length passed below, so it is the limit of 63 that refuses a key of 64 bytes
    // and not a short buffer.
    uint8_t key[80] = {};
    EXPECT_EQ(SKF_SaveDynamicInfo(handles_.dev, reinterpret_cast<char *>(key), 64, key, 4), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_GetDynamicInfo(handles_.dev, reinterpret_cast<char *>(key), 64, key), ULONG(SAR_INVALIDPARAMERR));
    // Covers all the calls above at once, since SetUp cleared the frames and nothing has cleared
    // them since.
    EXPECT_TRUE(sim_.frames("tok").empty());
}

// Calls made while the log is stopped leave no trace, not even later: once it starts, the file
// holds the two banner lines and nothing else.
TEST(ExportLog, NothingIsLoggedBeforeTheStartAndTheBannerComesFirst) {
    SimDir sim;
    // An earlier test in this process may have left the log running, so it is stopped to get a
    // known start.
    pelko::skfLogShutdown();
    ULONG state = 7;
    EXPECT_EQ(SKF_GetDevState(const_cast<char *>("U01"), &state), ULONG(SAR_OK));
    // The handle is made up, so this takes a failure path; errors too must stay out of a log that
    // has not started.
    EXPECT_EQ(SKF_GenRandom(reinterpret_cast<void *>(uintptr_t(8)), gBuf, 8), ULONG(SAR_INVALIDPARAMERR));
    std::string dir = sim.logDir();
    ASSERT_EQ(SKF_SetLogPath(const_cast<char *>(dir.c_str())), ULONG(SAR_OK));
    std::string other = sim.path() + "/elsewhere/";
    // A second path is accepted with SAR_OK but has no effect while the log runs: the check at the
    // end finds that the directory was not even created.
    EXPECT_EQ(SKF_SetLogPath(const_cast<char *>(other.c_str())), ULONG(SAR_OK));
    // Stopped before reading, so that the file is complete.
    pelko::skfLogShutdown();
    std::string text = readFile(dir + "PelkoUKey.log");
    std::istringstream lines(text);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(first.find("] log is initialize success, current library compile data:"), std::string::npos) << first;
    EXPECT_NE(second.find("] PelkoUKey SDK init succ, Version:3.0.0,subVersion:B1, compile data:"), std::string::npos)
        << second;
    // A third line would mean that one of the calls above was logged or that the banner was
    // written twice.
    EXPECT_FALSE(std::getline(lines, third)) << third;
    EXPECT_EQ(text.find("SKF_GetDevState"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(other));
}

// Listing devices starts the log by itself, so a program that never sets a log path still gets
// one.
TEST(ExportLog, EnumDevStartsTheLogWhenNothingElseDid) {
    SimDir sim;
    pelko::skfLogShutdown();
    // The log goes to the default directory, here under XDG_DATA_HOME.
    setenv("XDG_DATA_HOME", (sim.path() + "/xdg").c_str(), 1);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), ULONG(SAR_OK));
    // With no token present the list is just its closing NUL, so the size is 1 and not 0.
    EXPECT_EQ(size, 1u);
    pelko::skfLogShutdown();
    std::string text = readFile(sim.path() + "/xdg/pelko-sdk/logs/PelkoUKey.log");
    EXPECT_NE(text.find("SKF_EnumDev:log init succ!"), std::string::npos) << text;
    // The logged length is the 0 passed in, which shows that the line is written before the size
    // is replaced by 1.
    EXPECT_NE(text.find("SKF_EnumDev ... input len:0"), std::string::npos);
}

}  // namespace skf_export_test
