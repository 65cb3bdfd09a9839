// SM4-CBC and SM3 on one core: each primitive on OpenSSL and on libgcrypt side by side (the figures that
// decide which library serves which primitive in the "openssl" back end), then the decrypt + verify of
// 4112-byte frames through VyrnBulkCryptoProvider as the server loads it against the same provider held on
// OpenSSL for every primitive (the code path before libgcrypt served any), in the same run. Last, stored frames
// (header, IV, MAC, cipher text one after the other, as on disk) verified and decrypted the way the frame reader
// does it (sm3HmacOf over the pieces, sm4CbcDecryptInto a buffer of the caller's, one provider a thread) against
// libgcrypt straight on the same frames (keyed contexts set up once a thread, no copies): on one thread and on
// every core, the two in turn block by block in each thread, timed in processor time, the ratio taken in each round.
//
//   bench_bulk_crypto [--frames N] [--rounds R] [--threads T]
// Each variant runs R rounds over N frames, interleaved with the others; the medians are compared.
#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_vector_crypto.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_yvok_file.h"
#include "task/vyrn_framed_range_reader.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gcrypt.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPlain = 4096;
constexpr int kCipher = 4112;
constexpr int kMacInput = 11 + 12 + 16 + kCipher;  // magic, header, IV, cipher text
int g_frames = 4096;
int g_rounds = 7;
int g_threads = 0;  // 0: every core

struct Frame {
    QByteArray iv;
    QByteArray cipher;
    QByteArray macInput;
    QByteArray mac;
};

QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n);
    return b;
}

auto* u8(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}

auto* cu8(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

double loadAverage()
{
    double one = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1)
            one = -1;
        std::fclose(f);
    }
    return one;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void putBe32(char* p, quint32 v)
{
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

// `count` full frames of kPlain bytes as they stand in a cipher file after its magic.
QByteArray storedFrames(int count, const QByteArray& encKey, const QByteArray& macKey)
{
    const qsizetype full = kYvokFrameHeaderSize + kCipher;
    QByteArray out(full * count, '\0');
    gcry_cipher_hd_t enc = nullptr;
    gcry_md_hd_t mac = nullptr;
    gcry_cipher_open(&enc, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(enc, encKey.constData(), 16);
    gcry_md_open(&mac, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC);
    gcry_md_setkey(mac, macKey.constData(), 32);
    for (int i = 0; i < count; ++i) {
        char* frame = out.data() + i * full;
        putBe32(frame, quint32(i));
        putBe32(frame + 4, kPlain);
        putBe32(frame + 8, kCipher);
        char* iv = frame + 12;
        char* stored = iv + 16;
        char* body = stored + 32;
        RAND_bytes(reinterpret_cast<unsigned char*>(iv), 16);
        RAND_bytes(reinterpret_cast<unsigned char*>(body), kPlain);
        memset(body + kPlain, 16, 16);
        gcry_cipher_setiv(enc, iv, 16);
        gcry_cipher_encrypt(enc, body, kCipher, nullptr, 0);
        gcry_md_write(mac, yvokMagic().constData(), size_t(yvokMagic().size()));
        gcry_md_write(mac, frame, 12);
        gcry_md_write(mac, iv, 16);
        gcry_md_write(mac, body, kCipher);
        memcpy(stored, gcry_md_read(mac, GCRY_MD_SM3), 32);
        gcry_md_reset(mac);
    }
    gcry_md_close(mac);
    gcry_cipher_close(enc);
    return out;
}

// Stored frames verified and decrypted on `threads` threads, each a slice of them, by two openers in turn: every
// block of 64 frames first by one, then by the other (which goes first alternates), each block timed in the
// thread's own processor time. Both see the same caches, and a thread the scheduler takes off its core in the middle
// of a block charges neither, so their ratio holds at load. Per opener, plain MB/s over its summed time (all
// threads' bytes over the threads' mean time); 0 when a frame did not open.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct PairFigures {
    double first = 0;
    double second = 0;
};

template <typename StateA, typename StateB, typename MakeA, typename OpenA, typename MakeB, typename OpenB>
PairFigures pairedMBps(const QByteArray& frames, qsizetype count, int threads, MakeA makeA, OpenA openA,
                       MakeB makeB, OpenB openB)
{
    constexpr qsizetype kBlock = 64;
    const qsizetype full = kYvokFrameHeaderSize + kCipher;
    count = std::min(count, frames.size() / full);
    std::atomic<bool> good{true};
    std::vector<double> secondsA(size_t(threads), 0.0);
    std::vector<double> secondsB(size_t(threads), 0.0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            StateA a;
            StateB b;
            if (!makeA(a) || !makeB(b)) {
                good = false;
                return;
            }
            std::vector<char> out(kCipher);
            const qsizetype to = count * (t + 1) / threads;
            bool aFirst = true;
            for (qsizetype from = count * t / threads; from < to; from += kBlock, aFirst = !aFirst) {
                const qsizetype end = std::min(to, from + kBlock);
                // One opener over the block, its processor time added to that opener's.
                auto run = [&](auto& open, auto& state, double& seconds) {
                    const double t0 = threadSeconds();
                    for (qsizetype i = from; i < end; ++i)
                        if (!open(state, frames.constData() + i * full, out.data()))
                            good = false;
                    seconds += threadSeconds() - t0;
                };
                if (aFirst) {
                    run(openA, a, secondsA[size_t(t)]);
                    run(openB, b, secondsB[size_t(t)]);
                } else {
                    run(openB, b, secondsB[size_t(t)]);
                    run(openA, a, secondsA[size_t(t)]);
                }
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    if (!good)
        return {};
    double sumA = 0;
    double sumB = 0;
    for (int t = 0; t < threads; ++t) {
        sumA += secondsA[size_t(t)];
        sumB += secondsB[size_t(t)];
    }
    const double bytes = double(count) * kPlain;
    return {bytes * threads / sumA / 1e6, bytes * threads / sumB / 1e6};
}

// The same frames on `threads` threads, each a slice, by `open` alone; plain MB/s in wall time, 0 when a frame did
// not open.
template <typename State, typename Make, typename Open>
double framesMBps(const QByteArray& frames, qsizetype count, int threads, Make make, Open open)
{
    const qsizetype full = kYvokFrameHeaderSize + kCipher;
    count = std::min(count, frames.size() / full);
    std::atomic<bool> good{true};
    std::vector<std::thread> workers;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            State state;
            std::vector<char> out(kCipher);
            if (!make(state))
                good = false;
            for (qsizetype i = count * t / threads; good && i < count * (t + 1) / threads; ++i)
                if (!open(state, frames.constData() + i * full, out.data()))
                    good = false;
        });
    }
    for (std::thread& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return good ? double(count) * kPlain / seconds / 1e6 : 0;
}

struct LibraryState {
    gcry_md_hd_t md = nullptr;
    gcry_cipher_hd_t cipher = nullptr;
    LibraryState() = default;
    LibraryState(const LibraryState&) = delete;
    ~LibraryState()
    {
        if (md)
            gcry_md_close(md);
        if (cipher)
            gcry_cipher_close(cipher);
    }
};

struct Variant {
    std::string name;
    double bytesPerRound;
    std::function<bool()> round;  // false: a wrong result, which voids the run
    std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            g_frames = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            g_rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            g_threads = std::max(1, std::atoi(argv[++i]));
    }
    if (!vectorCryptoReady()) {
        std::fprintf(stderr, "libgcrypt offers no SM4/SM3 here: nothing to compare\n");
        return 1;
    }
    const double loadBefore = loadAverage();

    const QByteArray encKey = randomBytes(16);
    const QByteArray macKey = randomBytes(32);
    const QByteArray plain = randomBytes(kPlain);
    const QByteArray big = randomBytes(1 << 20);
    EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    if (!sm4 || !hmac || !sm3) {
        std::fprintf(stderr, "OpenSSL offers no SM4/SM3 here\n");
        return 1;
    }

    // OpenSSL's keyed contexts, used as the provider uses them: key once, a new IV (or a copy of the keyed
    // MAC state) per frame.
    EVP_CIPHER_CTX* osslEnc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* osslDec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(osslEnc, sm4, cu8(encKey), nullptr, nullptr);
    EVP_DecryptInit_ex2(osslDec, sm4, cu8(encKey), nullptr, nullptr);
    EVP_MAC_CTX* osslMac = EVP_MAC_CTX_new(hmac);
    char digestName[] = "SM3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_init(osslMac, cu8(macKey), 32, params);
    // libgcrypt's the same way: key once, IV or reset per frame.
    gcry_cipher_hd_t gcEnc = nullptr;
    gcry_cipher_hd_t gcDec = nullptr;
    gcry_md_hd_t gcMac = nullptr;
    gcry_cipher_open(&gcEnc, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_open(&gcDec, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(gcEnc, encKey.constData(), 16);
    gcry_cipher_setkey(gcDec, encKey.constData(), 16);
    gcry_md_open(&gcMac, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC);
    gcry_md_setkey(gcMac, macKey.constData(), 32);

    static const char magic[] = "ZULVAYVOK1\n";
    std::vector<Frame> frames(static_cast<size_t>(g_frames));
    for (int i = 0; i < g_frames; ++i) {
        Frame& f = frames[size_t(i)];
        f.iv = randomBytes(16);
        f.cipher.resize(kCipher);
        int l1 = 0, l2 = 0;
        EVP_EncryptInit_ex2(osslEnc, nullptr, nullptr, cu8(f.iv), nullptr);
        EVP_EncryptUpdate(osslEnc, u8(f.cipher), &l1, cu8(plain), kPlain);
        EVP_EncryptFinal_ex(osslEnc, u8(f.cipher) + l1, &l2);
        f.macInput = QByteArray(magic, 11) + QByteArray(12, char(i)) + f.iv + f.cipher;
        f.mac.resize(32);
        EVP_MAC_CTX* m = EVP_MAC_CTX_dup(osslMac);
        size_t ml = 0;
        EVP_MAC_update(m, cu8(f.macInput), size_t(f.macInput.size()));
        EVP_MAC_final(m, u8(f.mac), &ml, 32);
        EVP_MAC_CTX_free(m);
    }

    QByteArray out(kCipher + 16, '\0');
    QByteArray buf(kCipher, '\0');
    unsigned char digest[32];
    const double frameBytes = double(g_frames) * kPlain;

    VyrnBulkCryptoProvider ours;
    VyrnBulkCryptoProvider opensslOnly;
    opensslOnly.setOpenSslPrimitivesOnly(true);
    CryptoConfig config;
    config.bulkProvider = QStringLiteral("openssl");
    QString err;
    if (!ours.load(config, &err) || !opensslOnly.load(config, &err)) {
        std::fprintf(stderr, "cannot load the provider: %s\n", qPrintable(err));
        return 1;
    }
    // The frame reader's step: MAC over magic, header, IV and cipher text, compared, then decrypted.
    auto decryptVerify = [&](VyrnBulkCryptoProvider& p) {
        QByteArray mac;
        QByteArray plainOut;
        for (const Frame& f : frames) {
            if (!p.sm3Hmac(f.macInput, macKey, &mac, &err) || CRYPTO_memcmp(mac.constData(), f.mac.constData(), 32) != 0
                || !p.sm4CbcDecrypt(f.cipher, encKey, f.iv, &plainOut, &err) || plainOut.size() != kPlain)
                return false;
        }
        return true;
    };

    std::vector<Variant> variants = {
        {"sm4_cbc_encrypt_openssl", frameBytes, [&] {
             for (const Frame& f : frames) {
                 int l1 = 0, l2 = 0;
                 if (EVP_EncryptInit_ex2(osslEnc, nullptr, nullptr, cu8(f.iv), nullptr) != 1
                     || EVP_EncryptUpdate(osslEnc, u8(out), &l1, cu8(plain), kPlain) != 1
                     || EVP_EncryptFinal_ex(osslEnc, u8(out) + l1, &l2) != 1)
                     return false;
             }
             return memcmp(out.constData(), frames.back().cipher.constData(), kCipher) == 0;
         }, {}},
        {"sm4_cbc_encrypt_gcrypt", frameBytes, [&] {
             for (const Frame& f : frames) {
                 // libgcrypt pads nothing: the plain text and its padding block go into one buffer first.
                 memcpy(buf.data(), plain.constData(), kPlain);
                 memset(buf.data() + kPlain, 16, 16);
                 if (gcry_cipher_setiv(gcEnc, f.iv.constData(), 16) != 0
                     || gcry_cipher_encrypt(gcEnc, buf.data(), kCipher, nullptr, 0) != 0)
                     return false;
             }
             return buf == frames.back().cipher;
         }, {}},
        {"sm4_cbc_decrypt_openssl", frameBytes, [&] {
             int l1 = 0, l2 = 0;
             for (const Frame& f : frames) {
                 if (EVP_DecryptInit_ex2(osslDec, nullptr, nullptr, cu8(f.iv), nullptr) != 1
                     || EVP_DecryptUpdate(osslDec, u8(out), &l1, cu8(f.cipher), kCipher) != 1
                     || EVP_DecryptFinal_ex(osslDec, u8(out) + l1, &l2) != 1)
                     return false;
             }
             return l1 + l2 == kPlain && memcmp(out.constData(), plain.constData(), kPlain) == 0;
         }, {}},
        {"sm4_cbc_decrypt_gcrypt", frameBytes, [&] {
             for (const Frame& f : frames) {
                 if (gcry_cipher_setiv(gcDec, f.iv.constData(), 16) != 0
                     || gcry_cipher_decrypt(gcDec, out.data(), kCipher, f.cipher.constData(), kCipher) != 0)
                     return false;
             }
             return memcmp(out.constData(), plain.constData(), kPlain) == 0;
         }, {}},
        {"hmac_sm3_openssl", double(g_frames) * kMacInput, [&] {
             bool ok = true;
             for (const Frame& f : frames) {
                 EVP_MAC_CTX* m = EVP_MAC_CTX_dup(osslMac);
                 size_t ml = 0;
                 ok = ok && m && EVP_MAC_update(m, cu8(f.macInput), size_t(f.macInput.size())) == 1
                     && EVP_MAC_final(m, digest, &ml, 32) == 1 && memcmp(digest, f.mac.constData(), 32) == 0;
                 EVP_MAC_CTX_free(m);
             }
             return ok;
         }, {}},
        {"hmac_sm3_gcrypt", double(g_frames) * kMacInput, [&] {
             bool ok = true;
             for (const Frame& f : frames) {
                 gcry_md_write(gcMac, f.macInput.constData(), size_t(f.macInput.size()));
                 const unsigned char* d = gcry_md_read(gcMac, GCRY_MD_SM3);
                 ok = ok && d && memcmp(d, f.mac.constData(), 32) == 0;
                 gcry_md_reset(gcMac);
             }
             return ok;
         }, {}},
        {"sm3_openssl", double(g_frames) * kPlain, [&] {
             const int n = std::max(1, int(double(g_frames) * kPlain / big.size()));
             for (int i = 0; i < n; ++i)
                 if (EVP_Digest(big.constData(), size_t(big.size()), digest, nullptr, sm3, nullptr) != 1)
                     return false;
             return true;
         }, {}},
        {"sm3_gcrypt", double(g_frames) * kPlain, [&] {
             const int n = std::max(1, int(double(g_frames) * kPlain / big.size()));
             for (int i = 0; i < n; ++i)
                 gcry_md_hash_buffer(GCRY_MD_SM3, digest, big.constData(), size_t(big.size()));
             return true;
         }, {}},
        {"decrypt_verify_openssl_only", frameBytes, [&] { return decryptVerify(opensslOnly); }, {}},
        {"decrypt_verify_ours", frameBytes, [&] { return decryptVerify(ours); }, {}},
    };
    // The SM3 variants hash whole mebibytes: their byte count is what they really hashed.
    for (Variant& v : variants)
        if (v.name.rfind("sm3_", 0) == 0)
            v.bytesPerRound = double(std::max(1, int(double(g_frames) * kPlain / big.size()))) * big.size();

    for (Variant& v : variants)  // one warm-up round each
        if (!v.round()) {
            std::fprintf(stderr, "%s gave a wrong result\n", v.name.c_str());
            return 1;
        }
    for (int r = 0; r < g_rounds; ++r) {
        for (Variant& v : variants) {
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = v.round();
            const auto t1 = std::chrono::steady_clock::now();
            if (!ok) {
                std::fprintf(stderr, "%s gave a wrong result\n", v.name.c_str());
                return 1;
            }
            v.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    const double loadAfter = loadAverage();

    auto mbps = [](const Variant& v) { return v.bytesPerRound / median(v.seconds) / 1e6; };
    std::printf("one thread, %d frames of %d plain bytes, median of %d rounds; load average %.2f -> %.2f\n\n",
                g_frames, kPlain, g_rounds, loadBefore, loadAfter);
    for (const Variant& v : variants)
        std::printf("%-30s %8.1f MB/s\n", v.name.c_str(), mbps(v));
    std::printf("\n");
    const char* pairs[][3] = {
        {"sm4_cbc_encrypt", "sm4_cbc_encrypt_gcrypt", "sm4_cbc_encrypt_openssl"},
        {"sm4_cbc_decrypt", "sm4_cbc_decrypt_gcrypt", "sm4_cbc_decrypt_openssl"},
        {"hmac_sm3", "hmac_sm3_gcrypt", "hmac_sm3_openssl"},
        {"sm3", "sm3_gcrypt", "sm3_openssl"},
    };
    auto find = [&](const char* name) -> const Variant& {
        return *std::find_if(variants.begin(), variants.end(), [&](const Variant& v) { return v.name == name; });
    };
    for (const auto& p : pairs) {
        const double ratio = mbps(find(p[1])) / mbps(find(p[2]));
        std::printf("ratio %-18s libgcrypt / OpenSSL %.2f (faster: %s)\n", p[0], ratio,
                    ratio > 1 ? "libgcrypt" : "OpenSSL");
    }
    std::printf("ratio decrypt_verify     ours / OpenSSL only %.2f (target >= 2.8)\n",
                mbps(find("decrypt_verify_ours")) / mbps(find("decrypt_verify_openssl_only")));

    // Stored frames: the provider as the frame reader calls it against libgcrypt straight, one thread and all cores.
    const int cores = g_threads > 0 ? g_threads : std::max(1, int(std::thread::hardware_concurrency()));
    // The one thread opens --frames of them; on every core each thread takes a slice of 2048 frames (8 MiB) or
    // more.
    const int storedCount = std::max(g_frames, cores * 2048);
    const QByteArray stored = storedFrames(storedCount, encKey, macKey);
    auto makeLibrary = [&](LibraryState& s) {
        return gcry_md_open(&s.md, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC) == 0
            && gcry_md_setkey(s.md, macKey.constData(), 32) == 0
            && gcry_cipher_open(&s.cipher, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0) == 0
            && gcry_cipher_setkey(s.cipher, encKey.constData(), 16) == 0;
    };
    auto openLibrary = [&](LibraryState& s, const char* frame, char* out) {
        const char* iv = frame + 12;
        const char* mac = iv + 16;
        const char* body = mac + 32;
        gcry_md_write(s.md, yvokMagic().constData(), size_t(yvokMagic().size()));
        gcry_md_write(s.md, frame, 12);
        gcry_md_write(s.md, iv, 16);
        gcry_md_write(s.md, body, kCipher);
        const unsigned char* d = gcry_md_read(s.md, GCRY_MD_SM3);
        const bool verified = d && memcmp(d, mac, 32) == 0;
        gcry_md_reset(s.md);
        return verified && gcry_cipher_setiv(s.cipher, iv, 16) == 0
            && gcry_cipher_decrypt(s.cipher, out, kCipher, body, kCipher) == 0 && out[kCipher - 1] == 16;
    };
    auto pair = [&](int threads) {
        return pairedMBps<LibraryState, VyrnBulkCryptoProvider>(
            stored, threads == 1 ? g_frames : storedCount, threads, makeLibrary, openLibrary,
            [&](VyrnBulkCryptoProvider& p) { return p.load(config, nullptr); },
            [&](VyrnBulkCryptoProvider& p, const char* frame, char* out) {
                const char* iv = frame + 12;
                const char* mac = iv + 16;
                const char* body = mac + 32;
                unsigned char d[32];
                qsizetype opened = 0;
                return p.sm3HmacOf({QByteArrayView(yvokMagic()), QByteArrayView(frame, 12), QByteArrayView(iv, 16),
                                    QByteArrayView(body, kCipher)},
                                   macKey, d, nullptr)
                    && CRYPTO_memcmp(d, mac, 32) == 0
                    && p.sm4CbcDecryptInto(QByteArrayView(body, kCipher), encKey, QByteArrayView(iv, 16), out,
                                           kCipher, &opened, nullptr)
                    && opened == kPlain;
            });
    };
    std::vector<double> lib1, ours1, libN, oursN, ratio1, ratioN;
    for (int r = 0; r < g_rounds; ++r) {
        const PairFigures one = pair(1);
        const PairFigures all = pair(cores);
        lib1.push_back(one.first);
        ours1.push_back(one.second);
        libN.push_back(all.first);
        oursN.push_back(all.second);
        if (lib1.back() <= 0 || ours1.back() <= 0 || libN.back() <= 0 || oursN.back() <= 0) {
            std::fprintf(stderr, "a stored frame did not open\n");
            return 1;
        }
        ratio1.push_back(ours1.back() / lib1.back());
        ratioN.push_back(oursN.back() / libN.back());
        std::printf("stored frames round %d (load %.2f): one thread library %.0f, provider %.0f MB/s; %d threads "
                    "library %.0f, provider %.0f MB/s\n",
                    r + 1, loadAverage(), lib1.back(), ours1.back(), cores, libN.back(), oursN.back());
    }
    std::printf("ratio stored frames one thread  provider / library %.2f (target >= 0.95)\n", median(ratio1));
    std::printf("ratio stored frames %2d threads  provider / library %.2f (target >= 0.95)\n", cores, median(ratioN));

    // The frame reader on one range of the same frames in a cipher file (the page cache holds it) against libgcrypt
    // straight on every core, in wall time, the two in turn; the reader's pool is as the server sizes it.
    QTemporaryDir dir;
    const QString cipherPath = dir.path() + QStringLiteral("/frames.cipher");
    VyrnFramedLayout layout;
    {
        QFile f(cipherPath);
        if (!dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(yvokMagic()) != yvokMagic().size()
            || f.write(stored) != stored.size() || !framedLayoutFor(qint64(storedCount) * kPlain, kPlain, &layout)
            || layout.cipherSize != yvokMagic().size() + stored.size()) {
            std::fprintf(stderr, "cannot write the cipher file\n");
            return 1;
        }
    }
    const SecureBytes contentKey(QByteArray(encKey + macKey));
    auto readerMBps = [&] {
        VyrnFramedRangeReader reader(config, contentKey, cipherPath, layout, 0, layout.plainSize);
        std::vector<char> sink(1 << 20);
        qint64 got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (reader.open(nullptr))
            for (std::size_t n; (n = reader.read(sink.data(), sink.size())) > 0;)
                got += qint64(n);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return got == layout.plainSize && !reader.failed() ? double(got) / seconds / 1e6 : 0;
    };
    auto libraryWall = [&] {
        return framesMBps<LibraryState>(stored, storedCount, cores, makeLibrary, openLibrary);
    };
    std::vector<double> readerRatio;
    for (int r = 0; r < g_rounds; ++r) {
        const double lib = libraryWall();
        const double ours = readerMBps();
        if (lib <= 0 || ours <= 0) {
            std::fprintf(stderr, "the frame reader or the library did not open every frame\n");
            return 1;
        }
        readerRatio.push_back(ours / lib);
        std::printf("frame reader round %d (load %.2f): library on %d threads %.0f, reader one range %.0f MB/s\n",
                    r + 1, loadAverage(), cores, lib, ours);
    }
    std::printf("ratio frame reader one range / library on %d threads %.2f (target >= 0.8)\n", cores,
                median(readerRatio));

    gcry_md_close(gcMac);
    gcry_cipher_close(gcDec);
    gcry_cipher_close(gcEnc);
    EVP_MAC_CTX_free(osslMac);
    EVP_CIPHER_CTX_free(osslDec);
    EVP_CIPHER_CTX_free(osslEnc);
    EVP_MD_free(sm3);
    EVP_MAC_free(hmac);
    EVP_CIPHER_free(sm4);
    return 0;
}
