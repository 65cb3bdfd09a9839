// Throughput of the framed file writer and reader against a reference loop that does the same
// framing in memory straight on OpenSSL (SM4-CBC, HMAC-SM3, SHA-256 of plain and cipher), measured
// in the same run; prints our/reference ratios and the peak-RSS growth from a 1 MiB to a 256 MiB file.
// The whole decrypt path of the file crypto service (key unwrap, frames, its own SHA-256 pass over
// the written plain file, rename) is compared with the same reference loop run in reverse.
//
//   bench_yvok [--size-mib N] [--tee-lib path] [google benchmark flags]
// The TEE stand-in of this build tree (target tee_stub_ok) is used unless another is given.
#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_yvok_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Plain bytes per frame. The reference loops, the writer and the reader all use this one value,
// which keeps their work comparable.
constexpr int kFrame = 4096;
qint64 g_sizeBytes = 64LL * 1024 * 1024;
QString g_teeLib;
// Points to a local of main, which sets it before the first dirPath call and removes the directory
// when it returns.
QTemporaryDir* g_dir = nullptr;
// 48 bytes: the reference loops use the first 16 as the SM4 key and the remaining 32 as the
// HMAC-SM3 key.
QByteArray g_key;

QString dirPath(const char* name)
{
    return g_dir->filePath(QString::fromLatin1(name));
}

// Writes size random bytes in 1 MiB blocks, refilling the block each time. The last write is cut
// to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of 0 leaves an empty file, and a
// short write returns false.
bool writeRandomFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += block.size()) {
        RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), int(block.size()));
        const qint64 n = qMin<qint64>(block.size(), size - done);
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// The library path is filled in for both providers; bulkProvider makes the choice.
CryptoConfig configFor(bool tee)
{
    CryptoConfig c;
    c.bulkProvider = tee ? QStringLiteral("yvok") : QStringLiteral("openssl");
    c.libPath = g_teeLib;
    return c;
}

// --- reference: the same framing, in memory, straight on OpenSSL -------------------------------

struct Reference {
    // The algorithms are fetched once, when the object is built, so the timed loops do not pay for
    // the lookup.
    EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    QByteArray plain;
    QByteArray out;

    // Builds the file image in out: the 11-byte magic, then for each frame a 12-byte header, a
    // 16-byte IV at offset 12, a 32-byte MAC at 28 and the cipher text at 60. Empty input leaves
    // the magic alone. decryptAll relies on the same offsets, so the two must change together.
    void encryptAll(const QByteArray& key)
    {
        static const char magic[] = "ZULVAYVOK1\n";
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        // Keyed once here and duplicated for each frame, so the HMAC key set-up is not repeated
        // thousands of times.
        EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(hmac);
        char digest[] = "SM3";
        // A writable array, since the parameter constructor takes a non-const pointer; the length
        // 0 passed with it makes OpenSSL measure the string.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(key.constData()) + 16, 32, params);
        EVP_MD_CTX* hp = EVP_MD_CTX_new();
        EVP_MD_CTX* hc = EVP_MD_CTX_new();
        EVP_DigestInit_ex2(hp, sha256, nullptr);
        EVP_DigestInit_ex2(hc, sha256, nullptr);
        // Upper bound, trimmed at the end: one frame more than the full ones covers a partial
        // tail, and 16 bytes cover the largest CBC padding. A full frame takes 60 + 4096 + 16 =
        // 4172 bytes, so 64 MiB in 16384 frames needs 68354059 bytes with the magic.
        out.resize(11 + (plain.size() / kFrame + 1) * (60 + kFrame + 16));
        auto* o = reinterpret_cast<unsigned char*>(out.data());
        memcpy(o, magic, 11);
        EVP_DigestUpdate(hc, o, 11);
        qsizetype at = 11;
        quint32 index = 0;
        for (qsizetype p = 0; p < plain.size(); p += kFrame, ++index) {
            const int n = int(qMin<qsizetype>(kFrame, plain.size() - p));
            const auto* in = reinterpret_cast<const unsigned char*>(plain.constData()) + p;
            EVP_DigestUpdate(hp, in, size_t(n));
            unsigned char* frame = o + at;
            unsigned char* iv = frame + 12;
            // The IV is drawn straight into its place in the frame, so the encryption and the MAC
            // below read it from there.
            RAND_bytes(iv, 16);
            int l1 = 0, l2 = 0;
            // Starts the shared context afresh with this frame's IV, which makes each frame
            // decryptable by itself.
            EVP_EncryptInit_ex2(c, sm4, reinterpret_cast<const unsigned char*>(key.constData()), iv, nullptr);
            EVP_EncryptUpdate(c, frame + 60, &l1, in, n);
            // Padding is on by default, so the cipher text is always longer than the plain text:
            // 4096 bytes become 4112, and a 10-byte tail becomes 16.
            EVP_EncryptFinal_ex(c, frame + 60 + l1, &l2);
            const quint32 cl = quint32(l1 + l2);
            const quint32 fields[3] = {index, quint32(n), cl};
            // Index, plain length and cipher length are stored big-endian whatever the host's byte
            // order: 4112 is written as 00 00 10 10.
            for (int i = 0; i < 3; ++i) {
                frame[4 * i] = uchar(fields[i] >> 24);
                frame[4 * i + 1] = uchar(fields[i] >> 16);
                frame[4 * i + 2] = uchar(fields[i] >> 8);
                frame[4 * i + 3] = uchar(fields[i]);
            }
            EVP_MAC_CTX* m = EVP_MAC_CTX_dup(keyed);
            size_t ml = 0;
            // The MAC covers the magic, the 28 bytes of header and IV, and the cipher text. Its
            // own 32 bytes at offset 28 are skipped, because they are not yet written. The fields
            // must be filled in before this point.
            EVP_MAC_update(m, reinterpret_cast<const unsigned char*>(magic), 11);
            EVP_MAC_update(m, frame, 28);
            EVP_MAC_update(m, frame + 60, cl);
            EVP_MAC_final(m, frame + 28, &ml, 32);
            EVP_MAC_CTX_free(m);
            // Hashed after the MAC is in place, since this digest covers the frame exactly as it
            // is stored.
            EVP_DigestUpdate(hc, frame, 60 + cl);
            at += 60 + cl;
        }
        unsigned char d[32];
        unsigned int dl = 0;
        EVP_DigestFinal_ex(hp, d, &dl);
        EVP_DigestFinal_ex(hc, d, &dl);
        // Nothing reads the digests, so this keeps the compiler from treating them as unused.
        benchmark::DoNotOptimize(d);
        EVP_MD_CTX_free(hp);
        EVP_MD_CTX_free(hc);
        EVP_MAC_CTX_free(keyed);
        EVP_CIPHER_CTX_free(c);
        out.resize(at);
    }

    // The reverse: every frame's MAC checked before its SM4-CBC decryption, SHA-256 of the plain
    // text, into a buffer in memory.
    bool decryptAll(const QByteArray& key, const QByteArray& cipher)
    {
        static const char magic[] = "ZULVAYVOK1\n";
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(hmac);
        char digest[] = "SM3";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(key.constData()) + 16, 32, params);
        EVP_MD_CTX* hp = EVP_MD_CTX_new();
        EVP_DigestInit_ex2(hp, sha256, nullptr);
        // Large enough for the whole plain text, because each frame gives back less than it
        // occupies: at least 60 bytes of header, IV and MAC and 1 byte of padding are dropped. The
        // buffer is cut to the real length at the end.
        back.resize(cipher.size());
        const auto* in = reinterpret_cast<const unsigned char*>(cipher.constData());
        auto* o = reinterpret_cast<unsigned char*>(back.data());
        bool ok = memcmp(in, magic, 11) == 0;
        qsizetype at = 11;
        qsizetype produced = 0;
        while (ok && at + 60 <= cipher.size()) {
            const unsigned char* frame = in + at;
            // The cipher length from header bytes 8 to 11 gives both the span covered by the MAC
            // and the step to the next frame.
            const quint32 cl = (quint32(frame[8]) << 24) | (quint32(frame[9]) << 16) | (quint32(frame[10]) << 8) | frame[11];
            unsigned char mac[32];
            size_t ml = 0;
            EVP_MAC_CTX* m = EVP_MAC_CTX_dup(keyed);
            EVP_MAC_update(m, reinterpret_cast<const unsigned char*>(magic), 11);
            EVP_MAC_update(m, frame, 28);
            EVP_MAC_update(m, frame + 60, cl);
            EVP_MAC_final(m, mac, &ml, 32);
            EVP_MAC_CTX_free(m);
            ok = CRYPTO_memcmp(mac, frame + 28, 32) == 0;
            int l1 = 0, l2 = 0;
            // The && chain stops decryption when the MAC differs. The lengths then stay 0, so the
            // digest update below adds nothing, and the loop ends on its condition.
            ok = ok && EVP_DecryptInit_ex2(c, sm4, reinterpret_cast<const unsigned char*>(key.constData()), frame + 12, nullptr) == 1
                && EVP_DecryptUpdate(c, o + produced, &l1, frame + 60, int(cl)) == 1
                && EVP_DecryptFinal_ex(c, o + produced + l1, &l2) == 1;
            EVP_DigestUpdate(hp, o + produced, size_t(l1 + l2));
            produced += l1 + l2;
            at += 60 + cl;
        }
        unsigned char d[32];
        unsigned int dl = 0;
        EVP_DigestFinal_ex(hp, d, &dl);
        benchmark::DoNotOptimize(d);
        EVP_MD_CTX_free(hp);
        EVP_MAC_CTX_free(keyed);
        EVP_CIPHER_CTX_free(c);
        back.resize(produced);
        return ok;
    }

    // Plain text produced by decryptAll, reused by later calls.
    QByteArray back;
    // Filled by main from reader.yvok, which the real writer made with g_key and kFrame, so the
    // reference decrypts the very bytes that the frame reader is given.
    QByteArray cipherBytes;
};

// Points to a local of main that outlives the benchmark runs.
Reference* g_ref = nullptr;

void BM_ReferenceLoop(benchmark::State& state)
{
    for (auto _ : state)
        g_ref->encryptAll(g_key);
    // Counts plain bytes, not the slightly larger cipher size; the other benchmarks do the same,
    // so their throughput figures compare directly.
    state.SetBytesProcessed(state.iterations() * g_sizeBytes);
}

void BM_ReferenceDecryptLoop(benchmark::State& state)
{
    for (auto _ : state) {
        if (!g_ref->decryptAll(g_key, g_ref->cipherBytes)) {
            state.SkipWithError("reference decrypt failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * g_sizeBytes);
}

// Filled by encryptFile in main before the benchmarks start. Decryption needs it together with
// service.yvok and master.json from that same call.
VyrnCryptoFileMeta g_decryptMeta;

// The file crypto service's decrypt path as the download worker runs it: with a progress callback
// and the expected size, so the verifying pass reads the plain file back.
void BM_DecryptFileWithProgress(benchmark::State& state, bool tee)
{
    // Loading the provider and building the service happen before the timed loop, so neither is
    // part of the result.
    VyrnBulkCryptoProvider bulk;
    QString err;
    if (!bulk.load(configFor(tee), &err)) {
        state.SkipWithError(qPrintable(err));
        return;
    }
    VyrnLocalKeyStore store(&bulk);
    VyrnFileCryptoService service(&bulk, &store, nullptr);
    service.setContext(QStringLiteral("bench-node"), QString(), QString());
    qint64 reports = 0;
    // Returns true each time so that the run goes on; the counter gives the callback a little work
    // with a visible effect.
    const VyrnCryptoProgressFn progress = [&reports](qint64, qint64, const QString&, QString*) {
        ++reports;
        return true;
    };
    for (auto _ : state) {
        if (!service.decryptFileWithProgress(dirPath("service.yvok"), dirPath("service.plain"), dirPath("master.json"),
                                             g_decryptMeta, g_sizeBytes, progress, &err)) {
            state.SkipWithError(qPrintable(err));
            return;
        }
    }
    benchmark::DoNotOptimize(reports);
    state.SetBytesProcessed(state.iterations() * g_sizeBytes);
}

void BM_EncryptFramedFile(benchmark::State& state, bool tee, int threads)
{
    // Set on each run, because the setting outlasts the benchmark and would otherwise carry over
    // from the run before.
    setYvokWriterThreads(threads);
    VyrnBulkCryptoProvider bulk;
    QString err;
    if (!bulk.load(configFor(tee), &err)) {
        state.SkipWithError(qPrintable(err));
        return;
    }
    // Built from pointer and length, which copies the bytes. Passing g_key itself would share its
    // buffer, as QByteArray is implicitly shared.
    const SecureBytes key(QByteArray(g_key.constData(), g_key.size()));
    for (auto _ : state) {
        QString plainSha, cipherSha;
        // The input is the same plain.bin for each variant, and the output is named after the
        // provider. Both digests are requested, matching the two SHA-256 passes of the reference
        // loop.
        if (!encryptFramedFile(&bulk, key, dirPath("plain.bin"), dirPath(tee ? "tee.yvok" : "ossl.yvok"), kFrame,
                               &plainSha, &cipherSha, &err)) {
            state.SkipWithError(qPrintable(err));
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * g_sizeBytes);
}

void BM_FrameReader(benchmark::State& state, bool tee)
{
    VyrnBulkCryptoProvider bulk;
    QString err;
    if (!bulk.load(configFor(tee), &err)) {
        state.SkipWithError(qPrintable(err));
        return;
    }
    const SecureBytes key(QByteArray(g_key.constData(), g_key.size()));
    // Written in main with the OpenSSL provider. The TEE variant reads this file too, so the run
    // also depends on both providers agreeing on the format.
    const QString cipherPath = dirPath("reader.yvok");
    for (auto _ : state) {
        // Opened anew for each iteration, so opening, and closing with its final flush at the end
        // of the body, are part of the measured time.
        QFile in(cipherPath);
        QFile out(dirPath("reader.plain"));
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || !decryptFramedStream(&bulk, key, &in, &out, kFrame, &err)) {
            // err is still empty when one of the opens failed, as only the decrypt call fills it
            // in.
            state.SkipWithError(qPrintable(err.isEmpty() ? QStringLiteral("open failed") : err));
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * g_sizeBytes);
}

// Collects the median real time of each benchmark for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    // A median aggregate always replaces the stored value; a single run is kept only while its
    // name has no entry, which serves runs without repetitions. The key is the bare function name,
    // without suffixes for iterations or repetitions, so main can look up the names it registered.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.aggregate_name == "median" || (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name)))
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// The field is passed with its colon. A line such as "VmRSS:    1234 kB" loses the field name and
// the blanks, and the first word left, 1234, is returned. Gives -1 if the file cannot be opened or
// has no such line.
long statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key(field);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// On Linux, writing 5 to clear_refs sets the peak, VmHWM, back to the current RSS. QFile buffers
// the write, and its destructor flushes it on return, so the reset is done before the caller reads
// its base value. If the file cannot be opened, the earlier peak stays.
void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// How far RSS rises above its level at the start while a file of the given size is encrypted and
// read back (the peak is reset first, so set-up allocations of the bench itself do not count).
long peakDuring(qint64 size)
{
    // The plain, cipher and read-back files exist together until the end, so the 256 MiB run needs
    // more than 768 MiB of room in the bench directory.
    const QString plain = dirPath("rss.plain");
    if (!writeRandomFile(plain, size))
        return -1;
    VyrnBulkCryptoProvider bulk;
    QString err;
    bulk.load(configFor(false), &err);
    const SecureBytes key(QByteArray(g_key.constData(), g_key.size()));
    // The order matters: the reset comes after the input file, provider and key are ready and
    // right before the base reading, so the difference belongs to the encryption and the
    // read-back.
    resetPeakRss();
    const long base = statusKiB("VmRSS:");
    // 0 selects the writer's default thread count, so the figure includes the buffers of as many
    // threads as a normal run would use.
    setYvokWriterThreads(0);
    encryptFramedFile(&bulk, key, plain, dirPath("rss.yvok"), kFrame, nullptr, nullptr, &err);
    QFile in(dirPath("rss.yvok"));
    QFile out(dirPath("rss.back"));
    if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
        decryptFramedStream(&bulk, key, &in, &out, kFrame, &err);
    // Read while the streams are still open; VmHWM keeps the highest value since the reset, so
    // memory already given back still counts.
    const long peak = statusKiB("VmHWM:") - base;
    QFile::remove(plain);
    QFile::remove(dirPath("rss.yvok"));
    QFile::remove(dirPath("rss.back"));
    return peak;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    // Starts at 0 so that the program name stays first in args, as the benchmark library expects.
    // An option of this bench without a value after it is passed on like any other argument. The
    // size is widened to 64 bits before it is multiplied, so 2048 MiB and more do not overflow an
    // int.
    for (int i = 0; i < argc; ++i) {
        if (!strcmp(argv[i], "--size-mib") && i + 1 < argc)
            g_sizeBytes = qint64(atoi(argv[++i])) * 1024 * 1024;
        else if (!strcmp(argv[i], "--tee-lib") && i + 1 < argc)
            g_teeLib = QString::fromLocal8Bit(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    if (g_teeLib.isEmpty()) {
#ifdef ZULVAS_TEE_STUB_OK
        g_teeLib = QString::fromLocal8Bit(ZULVAS_TEE_STUB_OK);
#else
        g_teeLib = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteDir().filePath(
            QStringLiteral("../tee_stub/libtee_stub_ok.so"));
#endif
    }
    int n = int(args.size());
    // Takes the filtered list with its own count, because argc still includes the options consumed
    // above.
    benchmark::Initialize(&n, args.data());

    // A memory-backed directory keeps disk speed out of the timings; the system's temporary
    // directory is the fallback.
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/bench_yvok-XXXXXX")
                                                                   : QDir::temp().filePath(QStringLiteral("bench_yvok-XXXXXX"));
    QTemporaryDir dir(base);
    g_dir = &dir;
    g_key = QByteArray(48, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(g_key.data()), 48);

    // Memory first, before the in-memory reference inflates the peak.
    peakDuring(1LL << 20);  // warm-up: first-use allocations (thread stacks, OpenSSL tables) are not growth
    // The small file gives the fixed cost of a run and the large one adds whatever depends on file
    // size. Code that held a whole file in memory would show a growth of about 255 MiB.
    const long rssSmall = peakDuring(1LL << 20);
    const long rssLarge = peakDuring(256LL << 20);

    // Input of the writer benchmarks, of both set-up encryptions below and, read into memory, of
    // the reference loop.
    if (!writeRandomFile(dirPath("plain.bin"), g_sizeBytes)) {
        std::fprintf(stderr, "cannot write the plain file\n");
        return 1;
    }
    {
        VyrnBulkCryptoProvider bulk;
        QString err;
        bulk.load(configFor(false), &err);
        encryptFramedFile(&bulk, SecureBytes(QByteArray(g_key.constData(), 48)), dirPath("plain.bin"),
                          dirPath("reader.yvok"), kFrame, nullptr, nullptr, &err);
    }
    {
        VyrnBulkCryptoProvider bulk;
        QString err;
        bulk.load(configFor(false), &err);
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService service(&bulk, &store, nullptr);
        service.setContext(QStringLiteral("bench-node"), QString(), QString());
        // Writes the cipher file and master.json and fills g_decryptMeta for the decrypt
        // benchmarks, which set the same context and read these files through either provider.
        if (!service.encryptFile(dirPath("plain.bin"), dirPath("service.yvok"), dirPath("master.json"), kFrame,
                                 &g_decryptMeta, &err)) {
            std::fprintf(stderr, "cannot prepare the service's cipher file: %s\n", qPrintable(err));
            return 1;
        }
    }
    Reference ref;
    QFile plainFile(dirPath("plain.bin"));
    plainFile.open(QIODevice::ReadOnly);
    // The reference works on whole files in memory, so the process holds the plain text, the
    // cipher text and the output buffers at once, each about as large as the chosen size.
    ref.plain = plainFile.readAll();
    QFile cipherFile(dirPath("reader.yvok"));
    cipherFile.open(QIODevice::ReadOnly);
    ref.cipherBytes = cipherFile.readAll();
    g_ref = &ref;

    // Without the library file the TEE runs are not registered at all. A file that exists but
    // fails to load shows up as an error in the benchmark itself.
    const bool haveTee = QFileInfo::exists(g_teeLib);
    // Each of the five repetitions processes the file once, and the median of them goes into the
    // ratios. Wall time is used because the writer may work on several threads, whose effort the
    // main thread's CPU time would miss.
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Repetitions(5)
            ->ReportAggregatesOnly(true)->Iterations(1)->UseRealTime();
    };
    reg("reference_loop", BM_ReferenceLoop);
    // One writer thread, to compare with the reference loop, which also runs on a single thread.
    reg("encrypt_openssl", [](benchmark::State& s) { BM_EncryptFramedFile(s, false, 1); });
    reg("reader_openssl", [](benchmark::State& s) { BM_FrameReader(s, false); });
    reg("reference_decrypt_loop", BM_ReferenceDecryptLoop);
    reg("decrypt_file_openssl", [](benchmark::State& s) { BM_DecryptFileWithProgress(s, false); });
    if (haveTee) {
        reg("encrypt_tee", [](benchmark::State& s) { BM_EncryptFramedFile(s, true, 1); });
        reg("reader_tee", [](benchmark::State& s) { BM_FrameReader(s, true); });
        reg("decrypt_file_tee", [](benchmark::State& s) { BM_DecryptFileWithProgress(s, true); });
    }
    // Frames sealed on several threads (each with its own provider): the speed-up with the cores.
    reg("encrypt_openssl_t2", [](benchmark::State& s) { BM_EncryptFramedFile(s, false, 2); });
    reg("encrypt_openssl_t4", [](benchmark::State& s) { BM_EncryptFramedFile(s, false, 4); });
    reg("encrypt_openssl_t8", [](benchmark::State& s) { BM_EncryptFramedFile(s, false, 8); });
    if (haveTee)
        reg("encrypt_tee_t4", [](benchmark::State& s) { BM_EncryptFramedFile(s, true, 4); });
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Available only after the runs, since the reporter collects the medians while they are
    // reported.
    const double reference = reporter.medians["reference_loop"];
    // Reference time over measured time, so larger is better: 100 ms against 125 ms prints 0.80. A
    // benchmark that a command-line filter left out has no median and prints no line.
    auto ratio = [&](const char* name, const char* target) {
        if (reporter.medians.count(name) && reporter.medians[name] > 0)
            std::printf("ratio %-16s %.2f x reference loop (target >= %s)\n", name, reference / reporter.medians[name], target);
    };
    // The comma expression first restores the default thread count, because the last encryption
    // benchmark left its own setting behind, and then reads the value to print. The shift by 20
    // turns bytes into MiB: 67108864 becomes 64.
    std::printf("\nfile %lld MiB, frames of %d bytes, median of 5 (the writer defaults to %d threads here)\n",
                g_sizeBytes >> 20, kFrame, (setYvokWriterThreads(0), yvokWriterThreads()));
    ratio("encrypt_openssl", "0.9");
    ratio("reader_openssl", "-");
    ratio("encrypt_openssl_t2", "-");
    ratio("encrypt_openssl_t4", "0.9");
    ratio("encrypt_openssl_t8", "-");
    // Decryption is measured against its own reference, because checking and decrypting frames
    // costs something else than sealing them.
    const double decryptReference = reporter.medians["reference_decrypt_loop"];
    auto decryptRatio = [&](const char* name, const char* target) {
        if (reporter.medians.count(name) && reporter.medians[name] > 0)
            std::printf("ratio %-16s %.2f x reference decrypt loop (target >= %s)\n", name,
                        decryptReference / reporter.medians[name], target);
    };
    decryptRatio("decrypt_file_openssl", "0.8");
    if (haveTee)
        decryptRatio("decrypt_file_tee", "-");
    if (haveTee) {
        ratio("encrypt_tee", "0.7");
        ratio("encrypt_tee_t4", "0.7");
        ratio("reader_tee", "-");
    } else {
        std::printf("TEE stand-in not found at %s: TEE runs skipped\n", qPrintable(g_teeLib));
    }
    // Growth is the difference of the two rises: 900 KiB and 1500 KiB would print 600, within the
    // target.
    std::printf("peak RSS rise: 1 MiB file %ld KiB, 256 MiB file %ld KiB, growth %ld KiB (target < 1024)\n", rssSmall,
                rssLarge, rssLarge - rssSmall);
    return 0;
}
