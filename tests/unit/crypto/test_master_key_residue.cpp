// After the master key has been read or created and every holder is gone, the base64 text of the
// two wrap keys must be nowhere in the process's writable memory: not in freed heap blocks, not in a
// parser's copies. Each scenario runs in a process of its own (a fresh heap) and scans its own
// memory through /proc/self/mem. The test never holds the key text in plain form itself: the
// needles are kept masked and compared on the fly.
#include "crypto_test_support.h"
#include "xqm_test_support.h"

#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"

#include <QDir>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace cryptotest;
using namespace xqmtest;

namespace {

constexpr unsigned char kMask = 0xA5;

// A text to look for, stored masked so that this copy never matches itself.
struct Needle {
    std::vector<unsigned char> masked;
    bool wide = false;  // look for the UTF-16 form (each character followed by a zero byte)

    static Needle of(const char* text, size_t n, bool wide)
    {
        Needle needle;
        needle.wide = wide;
        for (size_t i = 0; i < n; ++i) {
            needle.masked.push_back(static_cast<unsigned char>(text[i]) ^ kMask);
            if (wide)
                needle.masked.push_back(0 ^ kMask);
        }
        return needle;
    }
};

// Occurrences of each needle in every readable and writable mapping of this process. The scan
// buffer is mapped outside the heap, and the mappings are listed before it exists.
std::vector<size_t> countInWritableMemory(const std::vector<Needle>& needles)
{
    std::vector<std::pair<unsigned long, unsigned long>> ranges;
    {
        std::FILE* maps = std::fopen("/proc/self/maps", "r");
        if (!maps)
            return {};
        char line[512];
        while (std::fgets(line, sizeof(line), maps)) {
            unsigned long from = 0;
            unsigned long to = 0;
            char perms[5] = {};
            if (std::sscanf(line, "%lx-%lx %4s", &from, &to, perms) == 3 && perms[0] == 'r' && perms[1] == 'w')
                ranges.emplace_back(from, to);
        }
        std::fclose(maps);
    }
    constexpr size_t kChunk = 1 << 20;
    constexpr size_t kOverlap = 256;
    auto* buf = static_cast<unsigned char*>(
        ::mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::vector<size_t> counts(needles.size(), 0);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (buf == MAP_FAILED || mem < 0)
        return {};
    const unsigned long own = reinterpret_cast<unsigned long>(buf);
    for (const auto& [from, to] : ranges) {
        if (own >= from && own < to)
            continue;
        for (unsigned long at = from; at < to; at += kChunk) {
            const size_t want = std::min<unsigned long>(kChunk + kOverlap, to - at);
            const ssize_t got = ::pread(mem, buf, want, off_t(at));
            if (got <= 0)
                continue;
            const size_t n = size_t(got);
            // Matches that start in the overlap are counted by the next chunk.
            const size_t starts = std::min<size_t>(n, kChunk);
            for (size_t k = 0; k < needles.size(); ++k) {
                const std::vector<unsigned char>& m = needles[k].masked;
                for (size_t i = 0; i < starts && i + m.size() <= n; ++i) {
                    if ((buf[i] ^ kMask) != m[0])
                        continue;
                    size_t j = 1;
                    while (j < m.size() && (buf[i + j] ^ kMask) == m[j])
                        ++j;
                    if (j == m.size())
                        ++counts[k];
                }
            }
        }
    }
    ::close(mem);
    ::munmap(buf, kChunk + kOverlap);
    return counts;
}

// Masked needles (8-bit and UTF-16) for the base64 text of each wrap key, without '=' padding.
std::vector<Needle> needlesFor(const char* encB64, size_t encLen, const char* macB64, size_t macLen)
{
    return {Needle::of(encB64, encLen, false), Needle::of(macB64, macLen, false), Needle::of(encB64, encLen, true),
            Needle::of(macB64, macLen, true)};
}

size_t total(const std::vector<size_t>& counts)
{
    size_t sum = 0;
    for (size_t c : counts)
        sum += c;
    return sum;
}

// Writes a valid key file whose key text exists only on the stack here (wiped before returning);
// the caller gets the masked needles and the raw key.
bool writeKeyFile(const QString& path, std::vector<Needle>* needles, QByteArray* rawKey)
{
    unsigned char enc[16];
    unsigned char mac[32];
    const QByteArray raw = randomBytes(48);
    std::memcpy(enc, raw.constData(), 16);
    std::memcpy(mac, raw.constData() + 16, 32);
    *rawKey = raw;
    char encB64[32] = {};
    char macB64[64] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encB64), enc, 16);  // 24 characters
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(macB64), mac, 32);  // 44 characters
    // Put together by hand: a formatting function could leave pieces of the text in its own frame.
    char text[256] = {};
    int len = 0;
    auto add = [&](const char* part, size_t n) {
        std::memcpy(text + len, part, n);
        len += int(n);
    };
    static const char kHead[] = "{\"mode\":\"localSoftwareKey\",\"version\":1,\"wrapEncKey\":\"";
    static const char kMiddle[] = "\",\"wrapMacKey\":\"";
    static const char kTail[] = "\"}";
    add(kHead, sizeof(kHead) - 1);
    add(encB64, 24);
    add(kMiddle, sizeof(kMiddle) - 1);
    add(macB64, 44);
    add(kTail, sizeof(kTail) - 1);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, text, size_t(len)) == len;
    if (fd >= 0)
        ::close(fd);
    *needles = needlesFor(encB64, 22, macB64, 43);
    OPENSSL_cleanse(text, sizeof(text));
    OPENSSL_cleanse(encB64, sizeof(encB64));
    OPENSSL_cleanse(macB64, sizeof(macB64));
    OPENSSL_cleanse(enc, sizeof(enc));
    OPENSSL_cleanse(mac, sizeof(mac));
    return ok;
}

// Reads the key text of a file the code under test created, straight into masked needles.
bool needlesFromFile(const QString& path, std::vector<Needle>* needles)
{
    char text[256] = {};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    const char* enc = n > 0 ? std::strstr(text, "\"wrapEncKey\":\"") : nullptr;
    const char* mac = n > 0 ? std::strstr(text, "\"wrapMacKey\":\"") : nullptr;
    const bool ok = enc && mac;
    if (ok)
        *needles = needlesFor(enc + 14, 22, mac + 14, 43);
    OPENSSL_cleanse(text, sizeof(text));
    return ok;
}

std::vector<const char*> g_wipes48;  // addresses of 48-byte wipes that left only zeros

void recordKeySizedWipe(const char* data, qsizetype size)
{
    if (size != 48)
        return;
    for (qsizetype i = 0; i < size; ++i)
        if (data[i] != 0)
            return;
    g_wipes48.push_back(data);
}

std::string countsText(const std::vector<size_t>& counts)
{
    std::string s;
    for (size_t c : counts)
        s += std::to_string(c) + " ";
    return s;
}

TEST(MasterKeyResidue, ReadingTheKeyLeavesNoCopyOfItsText)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        QTemporaryDir dir;
        const QString keyPath = dir.filePath(QStringLiteral("master.json"));
        std::vector<Needle> needles;
        QByteArray raw;
        r.check(writeKeyFile(keyPath, &needles, &raw), "key file written");
        auto bulk = loadedProvider(opensslConfig());
        VyrnLocalKeyStore store(bulk.get());
        setSecureWipeObserver(&recordKeySizedWipe);
        {
            SecureBytes key;
            QString err;
            r.check(store.loadMasterKey(keyPath, &key, &err), "loaded: " + err.toStdString());
            r.check(key.bytes() == raw, "the key read is the key written");
            SecureBytes again;
            r.check(store.loadOrCreateMasterKey(keyPath, &again, &err), "loaded again: " + err.toStdString());
        }
        setSecureWipeObserver(nullptr);
        r.check(g_wipes48.size() >= 2, "both holders wiped their 48 bytes when they went away");
        const std::vector<size_t> counts = countInWritableMemory(needles);
        r.check(counts.size() == needles.size(), "memory scanned");
        r.check(total(counts) == 0, "key text left in memory: " + countsText(counts));

        // The scan finds text that is left behind: a copy freed without a wipe.
        {
            // Behind 64 bytes of padding, where the allocator's own bookkeeping of a freed block
            // does not reach.
            std::string planted(64, '.');
            for (size_t i = 0; i < needles[0].masked.size(); ++i)
                planted.push_back(char(needles[0].masked[i] ^ kMask));
            planted.resize(4096, '.');
            asm volatile("" : : "r"(planted.data()) : "memory");
        }
        const std::vector<size_t> control = countInWritableMemory(needles);
        r.check(control.size() == needles.size() && control[0] >= 1, "the scan sees a freed, unwiped copy");
    });
}

TEST(MasterKeyResidue, CreatingTheKeyLeavesNoCopyOfItsText)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        QTemporaryDir dir;
        const QString keyPath = dir.filePath(QStringLiteral("keys/master.json"));
        auto bulk = loadedProvider(opensslConfig());
        VyrnLocalKeyStore store(bulk.get());
        {
            SecureBytes key;
            QString err;
            r.check(store.loadOrCreateMasterKey(keyPath, &key, &err), "created: " + err.toStdString());
            r.check(key.size() == 48, "48 bytes");
        }
        std::vector<Needle> needles;
        r.check(needlesFromFile(keyPath, &needles), "key file read back");
        const std::vector<size_t> counts = countInWritableMemory(needles);
        r.check(counts.size() == needles.size(), "memory scanned");
        r.check(total(counts) == 0, "key text left in memory: " + countsText(counts));
    });
}

}  // namespace
