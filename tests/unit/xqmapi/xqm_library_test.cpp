// The shipped library as the server uses it: loaded by path with the stand-in beside it.
#include "xqm_test_support.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace {

using xqmtest::InitArgs;

// Loads the built library at run time and finds its exports by name, as a host program would. The
// simulator is reset after loading, and the tests call through the function pointers filled in
// SetUp.
class LoadedLibrary : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps
        // the library's symbols out of the global scope, so they are reached through dlsym.
        handle = dlopen(XQM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        sim.reset();
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "Xqm_Init"));
        deInit = reinterpret_cast<decltype(deInit)>(dlsym(handle, "Xqm_DeInit"));
        encrypt = reinterpret_cast<decltype(encrypt)>(dlsym(handle, "Xqm_SessionKeyEncrypt"));
        decrypt = reinterpret_cast<decltype(decrypt)>(dlsym(handle, "Xqm_SessionKeyDecrypt"));
        ASSERT_TRUE(init && deInit && encrypt && decrypt);
    }
    void TearDown() override {
        // Still null if loading failed, because TearDown also runs after a failed assertion in
        // SetUp.
        if (deInit)
            deInit();
    }

    xqmtest::ScratchAppData appData;
    xqmtest::SafSim& sim = xqmtest::SafSim::get();
    void* handle = nullptr;
    int (*init)(ORG_INFO*, APP_INFO*, char*, int) = nullptr;
    int (*deInit)() = nullptr;
    int (*encrypt)(char*, unsigned char*, unsigned, unsigned char*, unsigned*, char*) = nullptr;
    int (*decrypt)(char*, unsigned char*, unsigned, unsigned char*, unsigned*) = nullptr;
};

// Dynamic symbols the library defines, read from its ELF file.
std::set<std::string> definedDynamicSymbols(const std::string& bytes) {
    std::set<std::string> out;
    // Reads the bytes as a 64-bit ELF file in the byte order of this machine and trusts the
    // offsets in it, so it is meant only for the library built along with the test.
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table, sh_link is the index of the section that holds its names.
        const char* strtab = bytes.data() + sh[sh[i].sh_link].sh_offset;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
        // The number of entries is the section size divided by 24, the size of one entry: 480
        // bytes hold 20. Undefined entries are imports and are skipped, as is the empty entry at
        // the start of the table.
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k)
            if (syms[k].st_shndx != SHN_UNDEF && syms[k].st_name)
                out.insert(strtab + syms[k].st_name);
    }
    return out;
}

std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LoadedLibrary, ExportsExactlyTheNineteenFunctions) {
    const std::set<std::string> expected = {
        "Xqm_Init", "Xqm_DeInit", "Xqm_SetDeviceWaitEvent", "Xqm_CreateSessionKey", "Xqm_QuerySessionKey",
        "Xqm_SessionKeyEncrypt", "Xqm_SessionKeyDecrypt", "Xqm_CreateGroupKey", "Xqm_QueryGroupKey",
        "Xqm_GroupKeyEncrypt", "Xqm_GroupKeyDecrypt", "Xqm_Encrypt", "Xqm_Decrypt", "Xqm_DoEncrypt",
        "Xqm_DoDecrypt", "Xqm_GenMacData", "Xqm_VerifyMacData", "Xqm_GetKvtRegistLocation", "Xqm_DestroyKey"};
    // Comparing the sets catches both a missing export and an internal symbol that has become
    // visible.
    EXPECT_EQ(definedDynamicSymbols(fileBytes(XQM_LIBRARY_PATH)), expected);
}

TEST_F(LoadedLibrary, CarriesTheDefaultPinOnlyObfuscated) {
    const std::string bytes = fileBytes(XQM_LIBRARY_PATH);
    // Without this, a file that could not be read would pass the search below.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(XQM_TEST_DEFAULT_PIN), std::string::npos);
}

TEST_F(LoadedLibrary, WrapsAndUnwrapsAContentKeyLikeTheServer) {
    InitArgs args;
    ASSERT_EQ(init(&args.org, &args.app, args.url, 6), 0);
    char peer[64] = "peer-account";
    unsigned char key[48];
    for (int i = 0; i < 48; ++i)
        key[i] = static_cast<unsigned char>(255 - i);
    unsigned char cipher[4096];
    unsigned cipherLen = sizeof cipher;
    char keyId[256] = {};
    ASSERT_EQ(encrypt(peer, key, 48, cipher, &cipherLen, keyId), 0);
    EXPECT_EQ(cipherLen, 64u);
    unsigned char plain[4096];
    unsigned plainLen = sizeof plain;
    ASSERT_EQ(decrypt(keyId, cipher, cipherLen, plain, &plainLen), 0);
    ASSERT_EQ(plainLen, 48u);
    EXPECT_EQ(0, std::memcmp(plain, key, 48));
    EXPECT_EQ(sim.liveKeyHandles(), 0);
    EXPECT_EQ(deInit(), 0);
    // A second call must succeed too; TearDown then makes a third.
    EXPECT_EQ(deInit(), 0);
}

TEST_F(LoadedLibrary, BeforeInitKeyExportsAreRefused) {
    char peer[] = "peer";
    unsigned char in[48] = {}, out[4096];
    unsigned outLen = sizeof out;
    char keyId[256];
    // The codes match the in-process tests: key exports answer 0x00A00007 before initialisation,
    // and MAC exports 0x00A00005.
    EXPECT_EQ(encrypt(peer, in, 48, out, &outLen, keyId), 0x00A00007);
    auto genMac = reinterpret_cast<int (*)(char*, unsigned char*, unsigned, unsigned char*, unsigned*)>(
        dlsym(handle, "Xqm_GenMacData"));
    ASSERT_NE(genMac, nullptr);
    unsigned char mac[144];
    unsigned macLen = sizeof mac;
    EXPECT_EQ(genMac(peer, in, 48, mac, &macLen), 0x00A00005);
}

TEST_F(LoadedLibrary, ShortOrganisationKeyIsNamedInTheApplicationLog) {
    InitArgs args;
    args.org.orgKey[31] = 0;
    EXPECT_EQ(init(&args.org, &args.app, args.url, 6), 0x00A00006);
    EXPECT_NE(appData.log(xqmtest::kAppId).find("机构密钥长度不正确，规定长度为:32,使用长度:31"), std::string::npos);
}

// Linux lists each thread of the process as one entry in this folder, the main thread included.
int threadCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The power watch of medium kind 2 outlives Xqm_DeInit and ends with the library: unloading joins it
// before the objects it uses are destroyed.
TEST(LibraryUnload, JoinsThePowerWatch) {
    xqmtest::ScratchAppData appData;
    xqmtest::SafSim::get().reset();
    // Taken before the library is loaded, so that its threads show up as a difference.
    const int before = threadCount();
    void* handle = dlopen(XQM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(ORG_INFO*, APP_INFO*, char*, int)>(dlsym(handle, "Xqm_Init"));
    auto deInit = reinterpret_cast<int (*)()>(dlsym(handle, "Xqm_DeInit"));
    ASSERT_TRUE(init && deInit);
    InitArgs args;
    ASSERT_EQ(init(&args.org, &args.app, args.url, 2), 0);
    EXPECT_EQ(deInit(), 0);
    // The one additional thread is the power watch, which is still running after Xqm_DeInit.
    EXPECT_EQ(threadCount(), before + 1);

    dlclose(handle);
    // Earlier tests in the same process may have left references open, and the library is unloaded
    // only when the last one is gone. RTLD_NOLOAD returns a handle only if the library is still
    // loaded, and adds a reference in doing so. Closing twice takes back that one and one older,
    // so each round lowers the count by one.
    for (int i = 0; i < 100; ++i) {
        void* again = dlopen(XQM_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (!again)
            break;
        dlclose(again);
        dlclose(again);
    }
    ASSERT_EQ(dlopen(XQM_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    // Allows up to about a second, because a thread that has been joined can stay listed by the
    // system for a moment.
    for (int i = 0; i < 1000 && threadCount() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(threadCount(), before);
}

}  // namespace
