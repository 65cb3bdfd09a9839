/*
 * Plays the token: it takes a command frame and returns answer bytes that end in a two-byte
 * status. processFrame() tries a canned answer first, then locks the token, loads its JSON files
 * into a Token, lets handle() or a command group change the state, and saves it. Logins,
 * challenges, session keys and running hashes live in state.json, so they last from frame to frame
 * and across processes. Commands therefore build on each other: a challenge precedes a PIN proof,
 * and an init precedes cipher data. Sector transfers skip this path and work on volume.img
 * directly.
 */
#include "ukey_sim_token.h"

#include "ukey_sim_keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#ifndef PELKO_UKEY_PIN_PREFIX
#error "PELKO_UKEY_PIN_PREFIX must be set by the build"
#endif

namespace ukeysim {

namespace {

using Bytes = std::vector<uint8_t>;

// Parses the file on each call, without the cache that token.json and state.json use. On failure
// *ok is false and the returned object is empty.
QJsonObject readJson(const std::string &path, bool *ok) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        *ok = false;
        return {};
    }
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    *ok = err.error == QJsonParseError::NoError && doc.isObject();
    return doc.object();
}

// Replaces the file in one step (a reader in another process sees the old or the new text, never
// half of it). Nothing is synced: the token's files only have to outlive the process, not the machine.
void writeJson(const std::string &path, const QByteArray &text) {
    // The process id in the name keeps two processes that save at once from writing into the same
    // temporary file.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char *at = text.constData();
    qsizetype left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= n;
    }
    ::close(fd);
    // After a short write or a failed rename the temporary file is removed and the old file stays
    // as it was.
    if (left != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

void writeJson(const std::string &path, const QJsonObject &o) {
    writeJson(path, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The whole file; false when it cannot be read. A read that returns less than it asked for has
// reached the end of a regular file, so a small file costs one read.
bool readWhole(const std::string &path, QByteArray *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[16384];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, qsizetype(n));
        if (size_t(n) < sizeof buf) break;
    }
    ::close(fd);
    return ok;
}

// A JSON file as this process last parsed it. Every use reads the bytes again (other processes
// and the tests change them) but parses them only when they differ from the last parse.
struct CachedJson {
    // The two flags differ for a file that exists but holds broken text: present is true and ok is
    // false. Without a readable file both are false and the object is empty.
    bool present = false;
    bool ok = false;
    QByteArray raw;
    QJsonObject object;
};

void refresh(const std::string &path, CachedJson *c) {
    QByteArray now;
    if (!readWhole(path, &now)) {
        *c = CachedJson();
        return;
    }
    // Broken text is remembered as well, so the same bad bytes are not parsed a second time.
    if (c->present && now == c->raw) return;
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(now, &err);
    c->present = true;
    c->ok = err.error == QJsonParseError::NoError && doc.isObject();
    c->object = c->ok ? doc.object() : QJsonObject();
    c->raw = std::move(now);
}

// One token directory's files as seen by this process; its mutex serialises the threads of this
// process on the token (the library's own device lock does the same across processes).
struct TokenFiles {
    std::mutex mutex;
    CachedJson id;     // token.json
    CachedJson state;  // state.json
};

// Gives the shared entry for a directory, creating it on first use. Entries are not removed and
// the map is not destroyed, so the reference stays valid for the life of the process. mapMutex
// covers the lookup alone; the caller then locks the entry's own mutex before touching the cached
// files.
TokenFiles &filesOf(const std::string &dir) {
    static std::mutex mapMutex;
    static auto *tokens = new std::map<std::string, std::unique_ptr<TokenFiles>>;
    std::lock_guard<std::mutex> lock(mapMutex);
    auto &slot = (*tokens)[dir];
    if (!slot) slot = std::make_unique<TokenFiles>();
    return *slot;
}

std::string hexOf(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

Bytes bytesOf(const QString &hex) {
    QByteArray b = QByteArray::fromHex(hex.toLatin1());
    return Bytes(b.begin(), b.end());
}

QString hexString(const Bytes &b) { return QString::fromStdString(hexOf(b.data(), b.size())); }

// Turns a PIN into an SM4 key: the first 16 of the 20 bytes of its SHA-1 digest.
void sha1Key(const std::string &pin, uint8_t key[16]) {
    uint8_t d[20];
    unsigned n = 0;
    EVP_Digest(pin.data(), pin.size(), d, &n, EVP_sha1(), nullptr);
    std::memcpy(key, d, 16);
}

// Padding is switched off, so len must be a multiple of 16, and out needs room for len bytes. ECB
// callers pass a null iv.
bool sm4(bool encrypt, bool cbc, const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t len, uint8_t *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    bool ok = EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &a, in, int(len)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The MAC the token expects over the first length frame bytes: SM4-CBC under the PIN key with
// IV challenge || 0^8 over the bytes, 0x80 and zero padding; the first 4 bytes of the last block.
void expectedMac(const uint8_t key[16], const Bytes &challenge, const uint8_t *frame, size_t length, uint8_t mac[4]) {
    // With a 16-byte encrypted PIN the frame part is 7 + 2 + 16 = 25 bytes; 0x80 and six zeros
    // bring it to 32. A length that is already a multiple of 16 gets a whole extra block, since
    // 0x80 is added in each case.
    Bytes m(frame, frame + length);
    m.push_back(0x80);
    while (m.size() % 16) m.push_back(0);
    uint8_t iv[16] = {};
    std::memcpy(iv, challenge.data(), std::min<size_t>(8, challenge.size()));
    Bytes out(m.size());
    sm4(true, true, key, iv, m.data(), m.size(), out.data());
    std::memcpy(mac, out.data() + out.size() - 16, 4);
}

// The working copy for one command. Handlers change state and set dirty; saveToken() then compares
// with the cache behind files and writes. A change made without setting dirty is lost when the
// command ends.
struct Token {
    std::string dir;
    QJsonObject id;     // token.json
    QJsonObject state;  // state.json
    bool dirty = false;
    TokenFiles *files = nullptr;
};

// Builds a fresh application: both retry counters start at their maximum, nobody is logged in, and
// container ids count from 1.
QJsonObject makeApp(const QString &name, int id, const QString &adminPin, int adminMax, const QString &userPin,
                    int userMax, int rights) {
    QJsonObject a;
    a["name"] = name;
    a["id"] = id;
    a["adminPin"] = adminPin;
    a["adminMax"] = adminMax;
    a["adminLeft"] = adminMax;
    a["userPin"] = userPin;
    a["userMax"] = userMax;
    a["userLeft"] = userMax;
    a["rights"] = rights;
    a["userIn"] = false;
    a["adminIn"] = false;
    a["containers"] = QJsonArray();
    a["nextContainer"] = 1;
    return a;
}

// The caller holds the token's files mutex.
bool loadToken(const std::string &dir, Token *t) {
    t->dir = dir;
    t->files = &filesOf(dir);
    refresh(dir + "/token.json", &t->files->id);
    // Without a valid token.json there is no token, and processFrame() answers 0x6F00.
    if (!t->files->id.ok) return false;
    t->id = t->files->id.object;
    refresh(dir + "/state.json", &t->files->state);
    // A missing state.json and one that does not parse are treated alike: the token starts again
    // from its first-use state. Deleting the file is thus enough to reset a token.
    if (t->files->state.ok) {
        t->state = t->files->state.object;
    } else {
        // First use: the token comes personalised with its hidden application.
        QString prefix = t->id.value("pinPrefix").toString(QStringLiteral(PELKO_UKEY_PIN_PREFIX));
        QString pin = QString::fromStdString(devicePin(prefix.toStdString(), t->id["serial"].toString().toStdString()));
        QJsonObject s;
        s["label"] = t->id.value("label").toString();
        s["devKey"] = t->id.value("devKey").toString(QStringLiteral("31323334353637383132333435363738"));
        s["devAuthed"] = false;
        s["challenge"] = QString();
        // The hidden application below takes 0x0101, so applications created later start at
        // 0x0102.
        s["nextApp"] = 0x0102;
        QJsonArray apps;
        // Both PINs get 10 tries, and the rights value 0xFF lets files be created here without a
        // login.
        apps.append(makeApp("AVL_KDX", 0x0101, "AVLADMIN0001", 10, pin, 10, 0xFF));
        s["apps"] = apps;
        t->state = s;
        t->dirty = true;
    }
    return true;
}

// Writes state.json only when the command changed something.
void saveToken(Token &t) {
    CachedJson &c = t.files->state;
    // The dirty flag alone does not force a write: a command that set values to what they already
    // were leaves the file untouched.
    if (!t.dirty || (c.ok && t.state == c.object)) return;
    QByteArray text = QJsonDocument(t.state).toJson(QJsonDocument::Compact);
    writeJson(t.dir + "/state.json", text);
    c.present = true;
    c.ok = true;
    // The cache takes over exactly the text just written, so the next refresh() finds equal bytes
    // and skips the parse. The move has to follow writeJson(), which still needs the text.
    c.raw = std::move(text);
    c.object = t.state;
}

// Appends the status word, high byte first, behind the answer data: sw(0x9000, {1, 2}) gives 01 02
// 90 00.
Bytes sw(uint16_t w, Bytes data = {}) {
    data.push_back(uint8_t(w >> 8));
    data.push_back(uint8_t(w));
    return data;
}

// Stores v high byte first. The buffer must already reach at + 4, because nothing is resized here.
void put32(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Copies at most width bytes of UTF-8. Nothing terminates the text, so shorter text relies on the
// caller having zeroed the buffer, and text that fills the field has no zero after it.
void putText(Bytes &b, size_t at, size_t width, const QString &s) {
    QByteArray u = s.toUtf8();
    std::memcpy(b.data() + at, u.constData(), std::min<size_t>(width, size_t(u.size())));
}

int findApp(const QJsonArray &apps, int id) {
    for (int i = 0; i < apps.size(); ++i)
        if (apps[i].toObject()["id"].toInt() == id) return i;
    return -1;
}

int findAppByName(const QJsonArray &apps, const QString &name) {
    for (int i = 0; i < apps.size(); ++i)
        if (apps[i].toObject()["name"].toString() == name) return i;
    return -1;
}

int findContainer(const QJsonArray &cons, const QString &name) {
    for (int i = 0; i < cons.size(); ++i)
        if (cons[i].toObject()["name"].toString() == name) return i;
    return -1;
}

// Reads a fixed-width text field: the text ends at the first zero byte or after n bytes, whichever
// comes first.
QString textOf(const uint8_t *p, size_t n) { return QString::fromUtf8(reinterpret_cast<const char *>(p), int(strnlen(reinterpret_cast<const char *>(p), n))); }

uint64_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A PIN proof (verify) or a MAC (change, unblock) failed: count down.
Bytes countDown(QJsonObject &app, const char *leftKey) {
    // The counter stops at 0, and the status carries what is left: 10 tries become 9 and the
    // answer is 0x63C9. The change is made in the caller's copy of the application, which the
    // caller must put back and commit.
    int left = app[leftKey].toInt();
    if (left > 0) --left;
    app[leftKey] = left;
    return sw(uint16_t(0x63C0 | left));
}

uint32_t be32At(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t be16At(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

// Whether the application's login state meets a rights value (0xFF anyone, 0x10 user, 0x01
// administrator, 0 never).
bool rightsMet(const QJsonObject &app, int rights) {
    if (rights == 0xFF) return true;
    if (rights == 0x10) return app["userIn"].toBool();
    if (rights == 0x01) return app["adminIn"].toBool();
    return false;
}

int findFile(const QJsonArray &files, const QString &name) {
    for (int i = 0; i < files.size(); ++i)
        if (files[i].toObject()["name"].toString() == name) return i;
    return -1;
}

// The token's files: name, size, read and write rights and contents, inside each application.
// Creating and deleting need the application's create rights; reading and writing the file's.
template <typename Commit>
Bytes fileCommand(Token &t, QJsonArray &apps, Commit commit, uint8_t ins, uint16_t p1p2, const uint8_t *data,
                  size_t lc) {
    (void)t;
    // Read (0x38) and write (0x3A) carry the application id in their data; the other file commands
    // carry it in P1 and P2.
    bool byData = ins == 0x38 || ins == 0x3A;
    // Eight bytes cover the fixed head of a read (id, offset, wanted length, name length), so the
    // fields taken in the default case lie inside the data.
    if (byData && lc < 8) return sw(0x6700);
    uint16_t aid = byData ? be16At(data) : p1p2;
    int i = findApp(apps, aid);
    // The status for an unknown application depends on the command: 0x6A8B when deleting, 0x6A93
    // when reading or writing, 0x6A88 otherwise.
    if (i < 0) return sw(ins == 0x32 ? 0x6A8B : ins == 0x38 || ins == 0x3A ? 0x6A93 : 0x6A88);
    QJsonObject a = apps[i].toObject();
    QJsonArray files = a["files"].toArray();
    // Qt's JSON values are copies, so a change has to be put back level by level: files into the
    // application, the application into the array, and the array into the state through commit().
    auto store = [&] {
        a["files"] = files;
        apps[i] = a;
        commit();
    };
    switch (ins) {
    case 0x30: {
        // The 44 bytes are a 32-byte name followed by size, read rights and write rights of 4
        // bytes each.
        if (lc != 44) return sw(0x6700);
        QString name = textOf(data, 32);
        if (!rightsMet(a, a["rights"].toInt())) return sw(0x6982);
        if (findFile(files, name) >= 0) return sw(0x6A92);
        uint32_t size = be32At(data + 32);
        if (size > 0xFFFF) return sw(0x6A84);
        QJsonObject f;
        f["name"] = name;
        f["size"] = int(size);
        f["read"] = int(be32At(data + 36));
        f["write"] = int(be32At(data + 40));
        // The contents get their full size now, as zeros, because later writes do not enlarge a
        // file.
        f["data"] = hexString(Bytes(size, 0));
        files.append(f);
        store();
        return sw(0x9000);
    }
    case 0x32: {
        int f = findFile(files, textOf(data, lc));
        if (f < 0) return sw(0x6A93);
        if (!rightsMet(a, a["rights"].toInt())) return sw(0x6982);
        files.removeAt(f);
        store();
        return sw(0x9000);
    }
    case 0x34: {
        Bytes list;
        for (const auto &v : files) {
            QByteArray n = v.toObject()["name"].toString().toUtf8();
            list.insert(list.end(), n.begin(), n.end());
            list.push_back(0);
        }
        // Each name ends in a zero byte and one more zero ends the list: files "a" and "b" give 61
        // 00 62 00 00, and no files give a single 00.
        list.push_back(0);
        return sw(0x9000, list);
    }
    case 0x36: {
        int f = findFile(files, textOf(data, lc));
        if (f < 0) return sw(0x6A93);
        QJsonObject o = files[f].toObject();
        // Size, read rights and write rights, 4 bytes each. No login is asked for here, unlike
        // creating, deleting, reading and writing.
        Bytes info(12, 0);
        put32(info, 0, uint32_t(o["size"].toInt()));
        put32(info, 4, uint32_t(o["read"].toInt()));
        put32(info, 8, uint32_t(o["write"].toInt()));
        return sw(0x9000, info);
    }
    default: {
        // Both commands start with id and offset. A read goes on with the wanted length, the name
        // length and the name at 8; a write has the name length at 4, the name at 6, then a 2-byte
        // chunk length and the chunk.
        uint16_t offset = be16At(data + 2);
        bool write = ins == 0x3A;
        uint16_t nameLength = be16At(data + (write ? 4 : 6));
        size_t nameAt = write ? 6 : 8;
        if (nameAt + nameLength > lc) return sw(0x6700);
        int f = findFile(files, textOf(data + nameAt, nameLength));
        if (f < 0) return sw(0x6A93);
        QJsonObject o = files[f].toObject();
        if (!rightsMet(a, o[write ? "write" : "read"].toInt())) return sw(0x6982);
        Bytes content = bytesOf(o["data"].toString());
        if (!write) {
            uint16_t want = be16At(data + 4);
            if (offset > content.size()) return sw(0x6B00);
            // A read across the end is shortened: of 100 bytes, offset 90 and 20 wanted give 10.
            // An offset equal to the size gives an empty success, and one beyond it 0x6B00.
            size_t end = std::min(content.size(), size_t(offset) + want);
            return sw(0x9000, Bytes(content.begin() + offset, content.begin() + end));
        }
        if (nameAt + nameLength + 2 > lc) return sw(0x6700);
        uint16_t chunk = be16At(data + nameAt + nameLength);
        const uint8_t *bytes = data + nameAt + nameLength + 2;
        if (bytes + chunk > data + lc) return sw(0x6700);
        // A write must fit in the existing size: in a 100-byte file, offset 90 takes 10 bytes,
        // while 11 give 0x6B00 and leave the file unchanged.
        if (size_t(offset) + chunk > content.size()) return sw(0x6B00);
        std::memcpy(content.data() + offset, bytes, chunk);
        o["data"] = hexString(content);
        files[f] = o;
        store();
        return sw(0x9000);
    }
    }
}

// The signer's Z value of the SM2 standard: SM3 over the id's bit length, the id, the curve's a,
// b, base point and the public key.
Bytes signerZ(const uint8_t *x, const uint8_t *y, const uint8_t *id, uint32_t idLength) {
    static const char *curve =
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
    // The length goes in as bits in two bytes, high byte first: a 16-byte id gives 128, or 00 80.
    Bytes m = {uint8_t((idLength * 8) >> 8), uint8_t(idLength * 8)};
    m.insert(m.end(), id, id + idLength);
    Bytes c = bytesOf(QString::fromLatin1(curve));
    m.insert(m.end(), c.begin(), c.end());
    m.insert(m.end(), x, x + 32);
    m.insert(m.end(), y, y + 32);
    Bytes z(32);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), z.data(), &n, EVP_sm3(), nullptr);
    return z;
}

// SM4 without padding over whole blocks, ECB or CBC with the given chaining value.
bool sm4Blocks(bool encrypt, bool cbc, const Bytes &key, Bytes *iv, const uint8_t *in, size_t len, Bytes *out) {
    // The IV is looked at for CBC alone, so ECB callers may pass an empty one. Partial blocks and
    // keys of another length than 16 bytes are refused before any output is made.
    if (len % 16 != 0 || key.size() != 16 || (cbc && iv->size() != 16)) return false;
    out->resize(len);
    // No data counts as success and leaves the chaining value alone, so a closing command without
    // data can end an operation.
    if (len == 0) return true;
    if (!sm4(encrypt, cbc, key.data(), cbc ? iv->data() : nullptr, in, len, out->data())) return false;
    if (cbc) {
        // CBC chains on the last ciphertext block, which is the output when encrypting and the
        // input when decrypting. Keeping it in iv lets the next call continue as if the data had
        // come in one piece.
        const uint8_t *last = (encrypt ? out->data() : in) + len - 16;
        iv->assign(last, last + 16);
    }
    return true;
}

// Session keys by 16-bit id with at most one running operation each: an encryption or a
// decryption (ECB or CBC after init), or a MAC (CBC, the last block kept). The commands carry four
// zero bytes and the key id before their data.
Bytes keyCommand(Token &t, uint8_t ins, const uint8_t *data, size_t lc) {
    // Here s refers to the token's state, while keys is a copy that must be put back into it after
    // each change.
    QJsonObject &s = t.state;
    QJsonObject keys = s["keys"].toObject();
    if (ins == 0xA2) {
        if (lc < 10) return sw(0x6700);
        uint32_t alg = be32At(data + 4);
        uint16_t keyLength = be16At(data + 8);
        // Four zero bytes, a 4-byte algorithm, a 2-byte length and the key: a 16-byte key makes lc
        // 26.
        if (lc != 10u + keyLength) return sw(0x6700);
        // The stand-in knows SM4 only.
        if ((alg & ~0x1Fu) != 0x400 || keyLength != 16) return sw(0x6A99);
        // Ids start at 0x0101 and count up, also after keys are destroyed. The answer carries the
        // id as two bytes, but in state.json it is a decimal string: 0x0101 is stored as "257".
        int id = s.value("nextKey").toInt(0x0101);
        s["nextKey"] = id + 1;
        QJsonObject k;
        k["alg"] = int(alg);
        k["key"] = hexString(Bytes(data + 10, data + 10 + keyLength));
        keys[QString::number(id)] = k;
        s["keys"] = keys;
        t.dirty = true;
        return sw(0x9000, Bytes{uint8_t(id >> 8), uint8_t(id)});
    }
    if (lc < 6) return sw(0x6700);
    QString id = QString::number(be16At(data + 4));
    if (!keys.contains(id)) return sw(0x6A8C);
    QJsonObject k = keys[id].toObject();
    const uint8_t *body = data + 6;
    size_t n = lc - 6;
    auto store = [&] {
        keys[id] = k;
        s["keys"] = keys;
        t.dirty = true;
    };
    // Destroying a key drops its running operation too, as that is kept inside the key's object.
    // It is handled before the operation checks, so an idle key can be destroyed as well.
    if (ins == 0xC4) {
        keys.remove(id);
        s["keys"] = keys;
        t.dirty = true;
        return sw(0x9000);
    }
    Bytes key = bytesOf(k["key"].toString());
    if (ins == 0xA4 || ins == 0xAC || ins == 0xBC) {
        // Encryption (0xA4) and MAC (0xBC) inits have 4 bytes before the IV length; a decryption
        // init (0xAC) starts with it. Another 8 bytes follow the IV. With a 16-byte IV, n is 30
        // for the first two and 26 for decryption.
        size_t at = ins == 0xAC ? 0 : 4;
        if (n < at + 2) return sw(0x6700);
        uint16_t ivLength = be16At(body + at);
        if (n != at + 2 + ivLength + 8) return sw(0x6700);
        // The low five bits of the algorithm choose the mode: 1 is ECB and 2 is CBC, so 0x401 runs
        // as ECB. A MAC runs as CBC whatever the key's algorithm says.
        uint32_t mode = uint32_t(k["alg"].toInt()) & 0x1F;
        if (ins == 0xBC) mode = 2;
        if (mode != 1 && mode != 2) return sw(0x6A99);
        QJsonObject op;
        op["encrypt"] = ins != 0xAC;
        op["cbc"] = mode == 2;
        op["iv"] = hexString(Bytes(body + at + 2, body + at + 2 + ivLength));
        op["mac"] = ins == 0xBC;
        // An init replaces an operation still running on this key, so an abandoned one needs no
        // cleanup.
        k["op"] = op;
        store();
        return sw(0x9000);
    }
    if (!k.contains("op")) return sw(0x6985);
    QJsonObject op = k["op"].toObject();
    // These instructions continue or end an encryption or a MAC; the rest belong to decryption.
    // One that does not match the direction set by the init is refused, and the operation stays as
    // it was.
    bool encrypt = ins == 0xA6 || ins == 0xA8 || ins == 0xAA || ins == 0xBE || ins == 0xC0 || ins == 0xC2;
    if (op["encrypt"].toBool() != encrypt) return sw(0x6985);
    Bytes iv = bytesOf(op["iv"].toString());
    Bytes out;
    // The MAC is the chaining value left by the blocks before, so finishing it needs no further
    // cipher step.
    if (ins == 0xC2) {
        out = iv;
    } else if (!sm4Blocks(encrypt, op["cbc"].toBool(), key, &iv, body, n, &out)) {
        // Returning before store() keeps the old chaining value, so after data of a wrong length
        // the operation can still go on.
        return sw(0x6700);
    }
    // The instructions left out here (0xA8, 0xB0 and 0xC0) are the updates: they keep the
    // operation and save the new chaining value for the next frame.
    bool ends = ins == 0xA6 || ins == 0xAA || ins == 0xAE || ins == 0xB2 || ins == 0xBE || ins == 0xC2;
    if (ends) {
        k.remove("op");
    } else {
        op["iv"] = hexString(iv);
        k["op"] = op;
    }
    store();
    // A MAC update has moved the chaining value on, but its cipher blocks are not part of the
    // answer.
    if (ins == 0xC0) out.clear();
    return sw(0x9000, out);
}

// --- public-key commands ---------------------------------------------------------------------------
// Containers keep their keys in state.json: an RSA key as its DER, an SM2 key as d, X and Y. An
// imported SM2 pair is opened (SM4-ECB key wrapped for the signing key); an imported RSA pair is
// recorded by type and length only.
// Key agreement is not the SM2 exchange: the agreed key is the first 16 bytes of
// SM3(sponsor's temporary X || responder's temporary X), which both sides can compute.

Bytes slice(const uint8_t *p, size_t n) { return Bytes(p, p + n); }

void append(Bytes &out, const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); }

void append32(Bytes &out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

QJsonObject rsaJson(const RsaKey &k) {
    QJsonObject o;
    o["kind"] = "rsa";
    // Taken from the modulus length: 256 bytes are 2048 bits.
    o["bits"] = int(k.n.size() * 8);
    o["der"] = hexString(k.der);
    return o;
}

QJsonObject sm2Json(const Sm2Key &k) {
    QJsonObject o;
    o["kind"] = "sm2";
    o["bits"] = 256;
    o["d"] = hexString(k.d);
    o["x"] = hexString(k.x);
    o["y"] = hexString(k.y);
    return o;
}

// A new session key with a random value, kept like one set by value.
int addSessionKey(Token &t, uint32_t alg, const Bytes &value) {
    QJsonObject &s = t.state;
    QJsonObject keys = s["keys"].toObject();
    // Uses the same counter as keys set by value, so the two kinds never share an id and
    // keyCommand() treats them alike.
    int id = s.value("nextKey").toInt(0x0101);
    s["nextKey"] = id + 1;
    QJsonObject k;
    k["alg"] = int(alg);
    k["key"] = hexString(value);
    keys[QString::number(id)] = k;
    s["keys"] = keys;
    t.dirty = true;
    return id;
}

Bytes randomBytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

// The key a container unwraps with: its encryption key when it has one, else its signing key.
QJsonObject unwrapKey(const QJsonObject &con) {
    return con.contains("encKey") ? con["encKey"].toObject() : con["signKey"].toObject();
}

// Serves the commands that address one container: the data starts with a 2-byte application id and
// a 2-byte container id, and d and n below describe what follows. The container is changed as a
// copy, which reaches the token's state through commit(); a return before that call leaves it
// untouched.
Bytes containerCommand(Token &t, QJsonArray &apps, uint8_t ins, uint8_t p1, const uint8_t *data, size_t lc) {
    if (lc < 4) return sw(0x6700);
    int ai = findApp(apps, be16At(data));
    if (ai < 0) return sw(0x6A88);
    QJsonObject a = apps[ai].toObject();
    QJsonArray cons = a["containers"].toArray();
    int ci = -1;
    for (int i = 0; i < cons.size(); ++i)
        if (cons[i].toObject()["id"].toInt() == be16At(data + 2)) ci = i;
    if (ci < 0) return sw(0x6A93);
    QJsonObject con = cons[ci].toObject();
    // The copies nest, so the order is fixed: container into list, list into application,
    // application into array, array into state.
    auto commit = [&] {
        cons[ci] = con;
        a["containers"] = cons;
        apps[ai] = a;
        t.state["apps"] = apps;
        t.dirty = true;
    };
    const uint8_t *d = data + 4;
    size_t n = lc - 4;
    switch (ins) {
    case 0x4C:
    case 0x4D: {
        // Both forms start with one byte for the kind (1 is signing) and the total length. 0x4D
        // adds a 2-byte offset and a 2-byte chunk length, which makes 9 bytes instead of 5.
        size_t head = ins == 0x4C ? 5 : 9;
        if (n < head) return sw(0x6700);
        bool sign = d[0] == 1;
        uint32_t total = be32At(d + 1);
        const char *bufKey = sign ? "certSignPart" : "certEncPart";
        // A part continues what earlier parts left in the container, while the one-frame form
        // starts empty.
        Bytes cert = ins == 0x4C ? Bytes() : bytesOf(con[bufKey].toString());
        uint32_t offset = ins == 0x4C ? 0 : be16At(d + 5);
        uint32_t chunk = ins == 0x4C ? uint32_t(n - head) : be16At(d + 7);
        if (head + chunk != n || offset + chunk > total) return sw(0x6700);
        cert.resize(total);
        std::memcpy(cert.data() + offset, d + head, chunk);
        // The certificate counts as complete when a chunk ends exactly at the total, so that chunk
        // must come last. With a total of 3000, the chunk at 0 of 1500 bytes is kept as a part and
        // the one at 1500 stores the certificate and drops the part.
        if (offset + chunk == total) {
            con.remove(bufKey);
            con[sign ? "certSign" : "certEnc"] = hexString(cert);
        } else {
            con[bufKey] = hexString(cert);
        }
        commit();
        return sw(0x9000);
    }
    case 0x4E:
    case 0x4F: {
        QString key = p1 == 1 ? "certSign" : "certEnc";
        if (!con.contains(key)) return sw(0x6A96);
        Bytes cert = bytesOf(con[key].toString());
        Bytes out;
        if (ins == 0x4E) {
            append32(out, uint32_t(cert.size()));
            append(out, cert);
            return sw(0x9000, out);
        }
        if (n != 4) return sw(0x6700);
        size_t offset = be16At(d), want = be16At(d + 2);
        if (offset > cert.size()) return sw(0x6B00);
        // The answer begins with the number of bytes still to come, so a reader knows when to
        // stop: of 1000 bytes, offset 600 and 300 wanted give 100 left and 300 bytes.
        size_t end = std::min(cert.size(), offset + want);
        append32(out, uint32_t(cert.size() - end));
        out.insert(out.end(), cert.begin() + long(offset), cert.begin() + long(end));
        return sw(0x9000, out);
    }
    case 0x54: {
        if (n != 2) return sw(0x6700);
        int bits = be16At(d);
        if (bits != 1024 && bits != 2048) return sw(0x6A81);
        RsaKey k;
        if (!rsaGenerate(bits, &k)) return sw(0x6F00);
        // Replaces an earlier signing key; an encryption key in the container stays. Type 1 marks
        // an RSA container and type 2 an SM2 one, which command 0xA0 relies on to choose how to
        // unwrap.
        con["signKey"] = rsaJson(k);
        con["type"] = 1;
        con["signBits"] = bits;
        commit();
        Bytes out = k.n;
        append(out, k.e);
        return sw(0x9000, out);
    }
    case 0x56: {
        // Recorded, not opened: the type and the encryption key's length (the stand-in keeps no RSA
        // key for it).
        if (n < 8) return sw(0x6700);
        uint32_t wrapped = be32At(d + 4);
        if (n < 8 + wrapped + 8) return sw(0x6700);
        con["type"] = 1;
        // The bit length sits right behind the wrapped key. No encKey is stored here, so
        // unwrapKey() falls back to the signing key unless the container already had an encryption
        // key.
        con["encBits"] = int(be32At(d + 8 + wrapped));
        commit();
        return sw(0x9000);
    }
    case 0x72: {
        // The envelope: an SM4-ECB key wrapped for the signing key, the private key under it.
        if (n < 12 + 96 + 4) return sw(0x6700);
        uint32_t cipherLength = be32At(d + 108);
        // 112 bytes come before the wrapped key and 104 after it: 4 bytes, X, Y, 4 bytes and the
        // 32-byte private key. With a 16-byte symmetric key n is 232.
        if (n != 216 + size_t(cipherLength)) return sw(0x6700);
        const uint8_t *after = d + 112 + cipherLength;
        QJsonObject sign = con["signKey"].toObject();
        if (sign["kind"].toString() != "sm2") return sw(0x6A95);
        Sm2Cipher c{slice(d + 12, 32), slice(d + 44, 32), slice(d + 76, 32), slice(d + 112, cipherLength)};
        Bytes symmetric, priv, iv;
        Sm2Key k;
        // Each step needs the one before: unwrap the symmetric key, open the private key with it,
        // derive the public key and compare it with the one sent. A wrong key anywhere ends in
        // 0x6A80 with the container unchanged. The algorithm must be 0x401, which is ECB, so the
        // empty iv is enough.
        if (be32At(d + 4) != 0x401 || !sm2Decrypt(bytesOf(sign["d"].toString()), c, &symmetric) ||
            !sm4Blocks(false, false, symmetric, &iv, after + 72, 32, &priv) || !sm2PublicOf(priv, &k.x, &k.y) ||
            k.x != slice(after + 4, 32) || k.y != slice(after + 36, 32))
            return sw(0x6A80);
        k.d = priv;
        con["encKey"] = sm2Json(k);
        con["type"] = 2;
        con["encBits"] = 256;
        commit();
        return sw(0x9000);
    }
    case 0x58: {
        QJsonObject key = con["signKey"].toObject();
        if (key["kind"].toString() != "rsa") return sw(0x6A95);
        RsaKey k;
        Bytes out;
        // The private operation is raw, so the input must be as long as the modulus, 256 bytes for
        // 2048 bits; padding is up to the caller.
        if (!rsaFromDer(bytesOf(key["der"].toString()), &k) || n != k.n.size() ||
            !rsaPrivateRaw(k, slice(d, n), &out))
            return sw(0x6A80);
        return sw(0x9000, out);
    }
    case 0x5A: {
        if (n < 8) return sw(0x6700);
        uint32_t alg = be32At(d), bits = be32At(d + 4);
        size_t kb = bits / 8;
        if (n != 8 + kb + 4) return sw(0x6700);
        // The token makes the session key, keeps it in plain form under a new id and hands it out
        // wrapped for the RSA key in the command. The answer is the 2-byte id followed by the
        // wrapped key.
        Bytes value = randomBytes(16), wrapped;
        if (!rsaWrap(slice(d + 8, kb), slice(d + 8 + kb, 4), value, &wrapped)) return sw(0x6A80);
        int id = addSessionKey(t, alg, value);
        Bytes out = {uint8_t(id >> 8), uint8_t(id)};
        append(out, wrapped);
        return sw(0x9000, out);
    }
    case 0x70: {
        if (n != 4 || be32At(d) != 256) return sw(0x6700);
        Sm2Key k;
        if (!sm2Generate(&k)) return sw(0x6F00);
        con["signKey"] = sm2Json(k);
        con["type"] = 2;
        con["signBits"] = 256;
        commit();
        Bytes out = k.x;
        append(out, k.y);
        return sw(0x9000, out);
    }
    case 0x74: {
        QJsonObject key = con["signKey"].toObject();
        if (key["kind"].toString() != "sm2") return sw(0x6A95);
        // The input is signed as it stands, so it must already be a 32-byte digest.
        if (n != 32) return sw(0x6700);
        Bytes r, sv;
        if (!sm2Sign(bytesOf(key["d"].toString()), d, &r, &sv)) return sw(0x6A80);
        // The first four bytes give the length of what follows: 0x40 is 64, for r and s of 32
        // bytes each.
        Bytes out = {0x00, 0x00, 0x00, 0x40};
        append(out, r);
        append(out, sv);
        return sw(0x9000, out);
    }
    case 0x78: {
        // 4 bytes, the receiver's X and Y of 32 bytes each, and the session key's algorithm at 68.
        if (n != 72) return sw(0x6700);
        Sm2Cipher c;
        Bytes value = randomBytes(16);
        if (!sm2Encrypt(slice(d + 4, 32), slice(d + 36, 32), value, &c)) return sw(0x6A80);
        int id = addSessionKey(t, be32At(d + 68), value);
        Bytes out = {0, 0, 0, 0};
        append(out, c.x);
        append(out, c.y);
        append(out, c.hash);
        append32(out, uint32_t(c.c.size()));
        append(out, c.c);
        out.push_back(uint8_t(id >> 8));
        out.push_back(uint8_t(id));
        return sw(0x9000, out);
    }
    // First step of a key agreement, on the sponsor's side. Just the temporary X and the algorithm
    // are kept, as the agreed key is made from the X values alone; 0x86 finds them again by the id
    // returned here.
    case 0x82: {
        if (n < 8 || n != 8 + size_t(be32At(d + 4))) return sw(0x6700);
        Sm2Key temp;
        if (!sm2Generate(&temp)) return sw(0x6F00);
        QJsonObject agreements = t.state["agreements"].toObject();
        int id = t.state.value("nextAgreement").toInt(0x11);
        t.state["nextAgreement"] = id + 1;
        QJsonObject ag;
        ag["x"] = hexString(temp.x);
        ag["alg"] = int(be32At(d));
        agreements[QString::number(id)] = ag;
        t.state["agreements"] = agreements;
        t.dirty = true;
        Bytes out;
        append32(out, 256);
        append(out, temp.x);
        append(out, temp.y);
        append32(out, uint32_t(id));
        return sw(0x9000, out);
    }
    case 0x84: {
        if (n < 4 + 68 + 68 + 4) return sw(0x6700);
        uint32_t alg = be32At(d);
        // X follows the algorithm (4), one 68-byte public key and the 4-byte bit length of the
        // second, so it starts at 76.
        Bytes sponsorTempX = slice(d + 4 + 68 + 4, 32);
        Sm2Key temp;
        if (!sm2Generate(&temp)) return sw(0x6F00);
        Bytes seed = sponsorTempX;
        append(seed, temp.x);
        Bytes agreed = sm3Of(seed);
        agreed.resize(16);
        int id = addSessionKey(t, alg, agreed);
        Bytes out;
        append32(out, 256);
        append(out, temp.x);
        append(out, temp.y);
        append32(out, uint32_t(id));
        return sw(0x9000, out);
    }
    case 0x86: {
        if (n < 4 + 68 + 68 + 4) return sw(0x6700);
        QJsonObject agreements = t.state["agreements"].toObject();
        QString aid = QString::number(be32At(d));
        if (!agreements.contains(aid)) return sw(0x6A95);
        QJsonObject ag = agreements[aid].toObject();
        Bytes seed = bytesOf(ag["x"].toString());
        // The sponsor's X must come first and the responder's second, as in 0x84; swapped, the two
        // sides would get different keys. The agreement stays in the state until the close command
        // in processFrame() removes it.
        append(seed, slice(d + 4 + 68 + 4, 32));
        Bytes agreed = sm3Of(seed);
        agreed.resize(16);
        int id = addSessionKey(t, uint32_t(ag["alg"].toInt()), agreed);
        Bytes out;
        append32(out, uint32_t(id));
        return sw(0x9000, out);
    }
    case 0x88: {
        // P1 of 0 chooses the signing key and any other value the encryption key. The answer is
        // the bit length followed by X and Y, or by modulus and exponent for RSA.
        QJsonObject key = con[p1 == 0 ? "signKey" : "encKey"].toObject();
        Bytes out;
        if (key["kind"].toString() == "sm2") {
            append32(out, 256);
            append(out, bytesOf(key["x"].toString()));
            append(out, bytesOf(key["y"].toString()));
        } else if (key["kind"].toString() == "rsa") {
            RsaKey k;
            if (!rsaFromDer(bytesOf(key["der"].toString()), &k)) return sw(0x6F00);
            append32(out, uint32_t(k.n.size() * 8));
            append(out, k.n);
            append(out, k.e);
        } else {
            return sw(0x6A95);
        }
        return sw(0x9000, out);
    }
    case 0xA0: {
        if (n < 8) return sw(0x6700);
        uint32_t alg = be32At(d);
        QJsonObject key = unwrapKey(con);
        Bytes value;
        if (con["type"].toInt() == 1) {
            uint32_t length = be32At(d + 4);
            RsaKey k;
            if (n != 8 + length || key["kind"].toString() != "rsa" || !rsaFromDer(bytesOf(key["der"].toString()), &k) ||
                !rsaUnwrap(k, slice(d + 8, length), &value))
                return sw(0x6A95);
        } else {
            if (n < 12 + 96 + 4) return sw(0x6700);
            uint32_t cipherLength = be32At(d + 12 + 96);
            // The length field at 4 counts everything after itself: 4 bytes, X, Y and hash (96),
            // the 4-byte cipher length and the cipher text. For a 16-byte key that is 120, and n
            // is 128.
            if (n != 12 + 96 + 4 + cipherLength || be32At(d + 4) != cipherLength + 104) return sw(0x6700);
            Sm2Cipher c{slice(d + 12, 32), slice(d + 44, 32), slice(d + 76, 32), slice(d + 112, cipherLength)};
            if (key["kind"].toString() != "sm2" || !sm2Decrypt(bytesOf(key["d"].toString()), c, &value))
                return sw(0x6A95);
        }
        // Checked for both kinds of container after unwrapping, so that each key stored here has
        // the 16 bytes sm4Blocks() asks for.
        if ((alg & ~0x1Fu) != 0x400 || value.size() != 16) return sw(0x6A99);
        int id = addSessionKey(t, alg, value);
        return sw(0x9000, Bytes{uint8_t(id >> 8), uint8_t(id)});
    }
    default:
        return sw(0x6D00);
    }
}

// Commands that carry their keys: generation outside a container, external RSA and SM2.
Bytes deviceKeyCommand(uint8_t ins, const uint8_t *d, size_t n) {
    // These commands get no Token: they neither read nor change stored state, and a key generated
    // here exists in the answer alone.
    switch (ins) {
    case 0x52: {
        if (n != 2) return sw(0x6700);
        int bits = be16At(d);
        RsaKey k;
        if ((bits != 1024 && bits != 2048) || !rsaGenerate(bits, &k)) return sw(0x6A81);
        Bytes out;
        // The parts follow each other without lengths, so their order is part of the format. The
        // private-key command 0x62 reads d, p, q, dp, dq and qinv in the same order.
        for (const Bytes *b : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) append(out, *b);
        return sw(0x9000, out);
    }
    case 0x5E:
    case 0x60:
    case 0x62: {
        if (n < 4) return sw(0x6700);
        // All three start with the bit length, the modulus and a 4-byte exponent. For 2048 bits kb
        // is 256 and kh, the size of p, q and the other half-length values, is 128. Then p points
        // behind the exponent and left counts what remains.
        size_t kb = be32At(d) / 8, kh = kb / 2;
        if (n < 4 + kb + 4) return sw(0x6700);
        Bytes mod = slice(d + 4, kb), e = slice(d + 4 + kb, 4), out;
        const uint8_t *p = d + 8 + kb;
        size_t left = n - 8 - kb;
        if (ins == 0x5E) {
            if (left < 4 + kb + 2) return sw(0x6700);
            Bytes block = slice(p + 4, kb);
            size_t sigLength = be16At(p + 4 + kb);
            if (left != 4 + kb + 2 + sigLength) return sw(0x6700);
            // Verifying means applying the public key to the signature and comparing the whole
            // result with the block the caller sent, padding included.
            if (!rsaPublicRaw(mod, e, slice(p + 6 + kb, sigLength), &out) || out != block) return sw(0x6A80);
            return sw(0x9000);
        }
        if (ins == 0x60) {
            if (left < 4 || left != 4 + size_t(be32At(p))) return sw(0x6700);
            if (!rsaPublicRaw(mod, e, slice(p + 4, left - 4), &out)) return sw(0x6A80);
            return sw(0x9000, out);
        }
        // The private exponent takes kb bytes and the five values after it kh each: 256 + 5 * 128
        // = 896 bytes for a 2048-bit key, then a 4-byte input length.
        if (left < kb + 5 * kh + 4) return sw(0x6700);
        RsaKey k;
        k.n = mod;
        k.e = e;
        k.d = slice(p, kb);
        p += kb;
        for (Bytes *b : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
            *b = slice(p, kh);
            p += kh;
        }
        size_t inLength = be32At(p);
        if (left != kb + 5 * kh + 4 + inLength) return sw(0x6700);
        if (!rsaPrivateRaw(k, slice(p + 4, inLength), &out)) return sw(0x6A80);
        return sw(0x9000, out);
    }
    case 0x76: {
        // 4 bytes, X and Y, another 4 bytes, then the digest at 72, r at 104 and s at 136: 168 in
        // all.
        if (n != 168) return sw(0x6700);
        if (!sm2Verify(slice(d + 4, 32), slice(d + 36, 32), d + 72, slice(d + 104, 32), slice(d + 136, 32)))
            return sw(0x6A80);
        return sw(0x9000);
    }
    case 0x7A: {
        if (n < 72 || n != 72 + size_t(be32At(d + 68))) return sw(0x6700);
        Sm2Cipher c;
        if (!sm2Encrypt(slice(d + 4, 32), slice(d + 36, 32), slice(d + 72, n - 72), &c)) return sw(0x6A80);
        // The same layout as the wrapped key in 0x78 (four zero bytes, X, Y, hash, length, cipher
        // text) but without a key id, because nothing is stored.
        Bytes out = {0, 0, 0, 0};
        append(out, c.x);
        append(out, c.y);
        append(out, c.hash);
        append32(out, uint32_t(c.c.size()));
        append(out, c.c);
        return sw(0x9000, out);
    }
    case 0x7C: {
        if (n < 36 + 96 + 4) return sw(0x6700);
        // The private key lies at 4, followed by X, Y and the hash, so the cipher length is at 132
        // and the cipher text starts at 136.
        uint32_t cipherLength = be32At(d + 132);
        if (n != 136 + cipherLength) return sw(0x6700);
        Sm2Cipher c{slice(d + 36, 32), slice(d + 68, 32), slice(d + 100, 32), slice(d + 136, cipherLength)};
        Bytes plain;
        if (!sm2Decrypt(slice(d + 4, 32), c, &plain)) return sw(0x6A80);
        Bytes out;
        append32(out, uint32_t(plain.size()));
        append(out, plain);
        return sw(0x9000, out);
    }
    case 0x7E: {
        if (n < 40 || n != 40 + size_t(be32At(d + 36)) || be32At(d + 36) != 32) return sw(0x6700);
        Bytes r, sv;
        if (!sm2Sign(slice(d + 4, 32), d + 40, &r, &sv)) return sw(0x6A80);
        // Here r and s are returned bare, while the container's 0x74 puts a 4-byte length before
        // them.
        append(r, sv);
        return sw(0x9000, r);
    }
    default:
        return sw(0x6D00);
    }
}

// Runs one decoded command on the loaded token and returns its answer with status. Application
// changes are made on the local copy apps and reach the state through commitApps(); other values
// are set in s directly and need t.dirty. The frame is passed as well for P1, P2, the length field
// and the MAC.
Bytes handle(Token &t, uint8_t cla, uint8_t ins, uint8_t p2, const uint8_t *data, size_t lc, const uint8_t *frame) {
    QJsonObject &s = t.state;
    QJsonArray apps = s["apps"].toArray();
    Bytes challenge = bytesOf(s["challenge"].toString());
    auto commitApps = [&] {
        s["apps"] = apps;
        t.dirty = true;
    };
    uint16_t aid = lc >= 2 ? uint16_t((data[0] << 8) | data[1]) : 0;
    // Creating and deleting applications ask for device authentication just when token.json sets
    // requireDevAuth; by default they are open.
    bool needDevAuth = t.id.value("requireDevAuth").toBool(false) && !s["devAuthed"].toBool();
    switch (ins) {
    case 0x02:
        s["label"] = textOf(data, lc);
        t.dirty = true;
        return sw(0x9000);
    case 0x04: {
        Bytes info(288, 0);
        // Text fields have fixed places: manufacturer at 4, issuer at 68, label at 132 and serial
        // at 164. The zeroed buffer supplies their padding.
        putText(info, 4, 64, t.id.value("manufacturer").toString());
        putText(info, 68, 64, t.id.value("issuer").toString());
        putText(info, 132, 32, s["label"].toString());
        putText(info, 164, 32, t.id["serial"].toString());
        info[198] = 1;
        info[199] = 2;
        put32(info, 212, 0x00000401);
        uint64_t total = fileSize(t.dir + "/volume.img");
        // The field has 32 bits, so a larger volume is reported as 0xFFFFFFFF rather than wrapped
        // around.
        put32(info, 216, uint32_t(std::min<uint64_t>(total, 0xFFFFFFFF)));
        put32(info, 220, uint32_t(t.id.value("freeSpace").toInt(65536)));
        return sw(0x9000, info);
    }
    case 0x10: {
        uint8_t key[16] = {};
        Bytes devKey = bytesOf(s["devKey"].toString());
        std::memcpy(key, devKey.data(), std::min<size_t>(16, devKey.size()));
        uint8_t block[16] = {}, expected[16];
        // The proof is the 8-byte challenge, filled up with zeros to one block and encrypted with
        // the device key.
        std::memcpy(block, challenge.data(), std::min<size_t>(8, challenge.size()));
        sm4(true, false, key, nullptr, block, 16, expected);
        // Cleared before the comparison, so a challenge serves one attempt whether it succeeds or
        // not. The local copy taken at the top is the one compared.
        s["challenge"] = QString();
        t.dirty = true;
        if (challenge.size() != 8 || lc != 16 || std::memcmp(expected, data, 16) != 0) return sw(0x6300);
        s["devAuthed"] = true;
        return sw(0x9000);
    }
    case 0x11:
    case 0x12:
        if (!s["devAuthed"].toBool()) return sw(0x6982);
        s["devKey"] = hexString(Bytes(data, data + lc));
        t.dirty = true;
        return sw(0x9000);
    case 0x14: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        QJsonObject a = apps[i].toObject();
        // Maximum tries, tries left and a zero byte. P2 of 0 means the administrator here and in
        // the PIN commands 0x16 and 0x18.
        Bytes info = {uint8_t(a[p2 ? "userMax" : "adminMax"].toInt()), uint8_t(a[p2 ? "userLeft" : "adminLeft"].toInt()),
                      0};
        return sw(0x9000, info);
    }
    case 0x18: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        QJsonObject a = apps[i].toObject();
        const char *leftKey = p2 ? "userLeft" : "adminLeft";
        // The challenge is used up by each attempt, also when the PIN turns out to be blocked; the
        // check below works on the copy read earlier.
        s["challenge"] = QString();
        t.dirty = true;
        // Comes before the comparison, so with no tries left even the right PIN is refused.
        if (a[leftKey].toInt() == 0) return sw(0x6983);
        uint8_t key[16], block[16] = {0x08, 0x00}, expected[16];
        sha1Key(a[p2 ? "userPin" : "adminPin"].toString().toStdString(), key);
        // The block that is encrypted under the PIN key is 08 00, the 8 challenge bytes, 80 and
        // five zeros.
        std::memcpy(block + 2, challenge.data(), std::min<size_t>(8, challenge.size()));
        block[10] = 0x80;
        sm4(true, false, key, nullptr, block, 16, expected);
        // A missing challenge or a wrong length costs a try just like a wrong PIN. The expected 18
        // bytes are the application id and one cipher block.
        if (challenge.size() != 8 || lc != 18 || std::memcmp(expected, data + 2, 16) != 0) {
            Bytes r = countDown(a, leftKey);
            apps[i] = a;
            commitApps();
            return r;
        }
        a[leftKey] = a[p2 ? "userMax" : "adminMax"].toInt();
        a[p2 ? "userIn" : "adminIn"] = true;
        apps[i] = a;
        commitApps();
        return sw(0x9000);
    }
    case 0x16:
    case 0x1A: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        QJsonObject a = apps[i].toObject();
        bool unblock = ins == 0x1A;
        // Unblocking sets a new user PIN but is proven with the administrator's, so the key and
        // the counter below are the administrator's.
        bool admin = unblock || p2 == 0;
        const char *leftKey = admin ? "adminLeft" : "userLeft";
        s["challenge"] = QString();
        t.dirty = true;
        if (a[leftKey].toInt() == 0) return sw(0x6983);
        // The minimum is a 2-byte id, one 16-byte cipher block and a 4-byte MAC, 22 bytes. Without
        // these, or without a challenge, the command is refused and no try is counted.
        if (lc < 6 + 16 || challenge.size() != 8) return sw(0x6984);
        size_t n = lc - 6;
        uint8_t key[16], mac[4];
        sha1Key(a[admin ? "adminPin" : "userPin"].toString().toStdString(), key);
        // The MAC covers the 7-byte frame head, the id and the encrypted PIN, and is checked
        // before anything is decrypted.
        expectedMac(key, challenge, frame, 7 + 2 + n, mac);
        if (std::memcmp(mac, data + 2 + n, 4) != 0) {
            Bytes r = countDown(a, leftKey);
            apps[i] = a;
            commitApps();
            return r;
        }
        Bytes plain(n);
        sm4(false, false, key, nullptr, data + 2, n, plain.data());
        size_t len = plain[0] | (plain[1] << 8);
        // The decrypted text is a 2-byte length, low byte first, the PIN and a 0x80 mark: for a
        // 6-character PIN 06 00, the PIN and 80 at index 8. A 16-character PIN needs 19 bytes and
        // therefore two cipher blocks.
        if (len < 6 || len > 16 || 2 + len >= n || plain[2 + len] != 0x80) return sw(0x6984);
        QString newPin = QString::fromLatin1(reinterpret_cast<const char *>(plain.data() + 2), int(len));
        // A valid MAC proves the old PIN, so its counter goes back to the maximum. Unblocking
        // restores the user's counter as well.
        a[leftKey] = a[admin ? "adminMax" : "userMax"].toInt();
        if (unblock) {
            a["userPin"] = newPin;
            a["userLeft"] = a["userMax"].toInt();
        } else {
            a[admin ? "adminPin" : "userPin"] = newPin;
        }
        apps[i] = a;
        commitApps();
        return sw(0x9000);
    }
    case 0x1C: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        QJsonObject a = apps[i].toObject();
        // Logging out ends the user's and the administrator's login together, whatever P2 says.
        a["userIn"] = false;
        a["adminIn"] = false;
        apps[i] = a;
        commitApps();
        return sw(0x9000);
    }
    case 0x20: {
        // Name (32), administrator PIN (16), its tries (4), user PIN (16), its tries (4), rights
        // (4) and 4 bytes that are not read: 80 in all.
        if (lc != 80) return sw(0x6700);
        if (needDevAuth) return sw(0x6982);
        QString name = textOf(data, 32);
        if (findAppByName(apps, name) >= 0) return sw(0x6A89);
        auto be32 = [&](size_t at) {
            return int((uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) |
                       data[at + 3]);
        };
        int id = s["nextApp"].toInt();
        // The counter moves on without regard to deletions, so the id of a deleted application is
        // not given to a new one.
        s["nextApp"] = id + 1;
        apps.append(makeApp(name, id, textOf(data + 32, 16), be32(48), textOf(data + 52, 16), be32(68), be32(72)));
        commitApps();
        return sw(0x9000);
    }
    case 0x22: {
        Bytes list;
        for (const auto &v : apps) {
            QByteArray n = v.toObject()["name"].toString().toUtf8();
            list.insert(list.end(), n.begin(), n.end());
            list.push_back(0);
        }
        list.push_back(0);
        return sw(0x9000, list);
    }
    case 0x24: {
        if (needDevAuth) return sw(0x6982);
        int i = findAppByName(apps, textOf(data, lc));
        if (i < 0) return sw(0x6A8B);
        apps.removeAt(i);
        commitApps();
        return sw(0x9000);
    }
    case 0x26: {
        int i = findAppByName(apps, textOf(data, lc));
        if (i < 0) return sw(0x6A8B);
        QJsonObject a = apps[i].toObject();
        Bytes info(10, 0);
        put32(info, 0, uint32_t(a["rights"].toInt()));
        info[4] = uint8_t(a["adminMax"].toInt());
        info[5] = uint8_t(a["userMax"].toInt());
        // The id at 8 is what the other commands use to address this application; names serve for
        // opening and deleting.
        info[8] = uint8_t(a["id"].toInt() >> 8);
        info[9] = uint8_t(a["id"].toInt());
        return sw(0x9000, info);
    }
    case 0x28:
        return sw(findApp(apps, aid) < 0 ? 0x6A88 : 0x9000);
    case 0x40:
    case 0x42:
    case 0x48:
    case 0x4A: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        QJsonObject a = apps[i].toObject();
        // Creating, opening and deleting a container need the user's login; asking for its
        // information (0x4A) does not.
        if (ins != 0x4A && !a["userIn"].toBool()) return sw(0x6982);
        QString name = textOf(data + 2, lc - 2);
        QJsonArray cons = a["containers"].toArray();
        int c = findContainer(cons, name);
        if (ins == 0x40) {
            if (c >= 0) return sw(0x6E02);
            // Container ids are counted per application, so containers of two applications can
            // have the same one. That is why containerCommand() takes both ids.
            int cid = a["nextContainer"].toInt();
            a["nextContainer"] = cid + 1;
            QJsonObject con;
            con["name"] = name;
            con["id"] = cid;
            con["type"] = 0;
            cons.append(con);
            a["containers"] = cons;
            apps[i] = a;
            commitApps();
            return sw(0x9000, Bytes{uint8_t(cid >> 8), uint8_t(cid)});
        }
        if (c < 0) return sw(0x6A91);
        QJsonObject con = cons[c].toObject();
        if (ins == 0x42) return sw(0x9000, Bytes{uint8_t(con["id"].toInt() >> 8), uint8_t(con["id"].toInt())});
        if (ins == 0x4A) {
            Bytes info(11, 0);
            info[0] = uint8_t(con["type"].toInt());
            put32(info, 1, uint32_t(con["signBits"].toInt()));
            put32(info, 5, uint32_t(con["encBits"].toInt()));
            info[9] = con.contains("certSign") ? 1 : 0;
            info[10] = con.contains("certEnc") ? 1 : 0;
            return sw(0x9000, info);
        }
        // Only 0x48 gets this far. The container's keys and certificates are kept inside its
        // object, so they go with it.
        cons.removeAt(c);
        a["containers"] = cons;
        apps[i] = a;
        commitApps();
        return sw(0x9000);
    }
    case 0x44:
        return sw(findApp(apps, aid) < 0 ? 0x6A88 : 0x9000);
    case 0x46: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        Bytes list;
        for (const auto &v : apps[i].toObject()["containers"].toArray()) {
            QByteArray n = v.toObject()["name"].toString().toUtf8();
            list.insert(list.end(), n.begin(), n.end());
            list.push_back(0);
        }
        list.push_back(0);
        return sw(0x9000, list);
    }
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x36:
    case 0x38:
    case 0x3A:
        // commitApps is handed over so that file changes reach the state by the same route as the
        // others.
        return fileCommand(t, apps, commitApps, ins, uint16_t((frame[2] << 8) | frame[3]), data, lc);
    case 0xB4:
    case 0xB6:
    case 0xB8:
    case 0xBA: {
        // One running hash per device, kept as the algorithm and the bytes hashed so far.
        if (ins == 0xB4) {
            if (p2 < 1 || p2 > 3) return sw(0x6A86);
            Bytes start;
            if (lc > 0) {
                // An init may carry the signer's public key and id, with the id length at 68. The
                // Z value made from them then becomes the first 32 bytes hashed; without them the
                // hash starts empty.
                if (lc < 72 || lc != 72 + size_t(be32At(data + 68))) return sw(0x6700);
                start = signerZ(data + 4, data + 36, data + 72, be32At(data + 68));
            }
            s["hashAlg"] = int(p2);
            s["hashData"] = hexString(start);
            t.dirty = true;
            return sw(0x9000);
        }
        if (!s.contains("hashAlg")) return sw(0x6985);
        Bytes so = bytesOf(s["hashData"].toString());
        so.insert(so.end(), data, data + lc);
        // 0xB8 adds data and goes on; 0xB6 and 0xBA add their data, if any, and finish.
        if (ins == 0xB8) {
            s["hashData"] = hexString(so);
            t.dirty = true;
            return sw(0x9000);
        }
        // Algorithm 1 is SM3, 2 is SHA-1 and 3 is SHA-256; the init let no other value through.
        const EVP_MD *md = s["hashAlg"].toInt() == 1 ? EVP_sm3() : s["hashAlg"].toInt() == 2 ? EVP_sha1() : EVP_sha256();
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_Digest(so.data(), so.size(), digest.data(), &n, md, nullptr);
        digest.resize(n);
        // Removing the algorithm ends the hash, so a further update is refused with 0x6985 until a
        // new init.
        s.remove("hashAlg");
        s.remove("hashData");
        t.dirty = true;
        return sw(0x9000, digest);
    }
    case 0x4C: case 0x4D: case 0x4E: case 0x4F: case 0x54: case 0x56: case 0x58: case 0x5A: case 0x70:
    case 0x72: case 0x74: case 0x78: case 0x82: case 0x84: case 0x86: case 0x88: case 0xA0:
        return containerCommand(t, apps, ins, frame[2], data, lc);
    case 0x52: case 0x5E: case 0x60: case 0x62: case 0x76: case 0x7A: case 0x7C: case 0x7E:
        return deviceKeyCommand(ins, data, lc);
    case 0xA2: case 0xA4: case 0xA6: case 0xA8: case 0xAA: case 0xAC: case 0xAE: case 0xB0: case 0xB2:
    case 0xBC: case 0xBE: case 0xC0: case 0xC2: case 0xC4:
        return keyCommand(t, ins, data, lc);
    case 0x50: {
        // The length field asks for that many random bytes; eight of them are a challenge.
        size_t n = (size_t(frame[5]) << 8) | frame[6];
        Bytes c(n);
        if (n) RAND_bytes(c.data(), int(n));
        // Requests for other lengths leave the stored challenge as it was, so drawing random data
        // between a challenge and its proof does no harm.
        if (n == 8) {
            s["challenge"] = hexString(c);
            t.dirty = true;
        }
        return sw(0x9000, c);
    }
    case 0xE3: {
        uint32_t size = uint32_t(t.id.value("sectorSize").toInt(512));
        // Counts whole sectors: 1300 bytes at 512 give 2. A missing image or a sector size of 0
        // gives 0.
        uint32_t count = size ? uint32_t(fileSize(t.dir + "/volume.img") / size) : 0;
        Bytes cap(6);
        put32(cap, 0, count);
        cap[4] = uint8_t(size >> 8);
        cap[5] = uint8_t(size);
        return sw(0x9000, cap);
    }
    default:
        (void)cla;
        return sw(0x6D00);
    }
}

// A queued canned answer for this instruction, if the test left one in answers.json.
bool cannedAnswer(const std::string &dir, uint8_t ins, Bytes *out) {
    std::string path = dir + "/answers.json";
    if (access(path.c_str(), F_OK) != 0) return false;
    bool ok = false;
    QJsonObject o = readJson(path, &ok);
    // The key is the instruction as two upper-case hex digits, such as "0A" or "E3". Its value is
    // a list of hex strings used up from the front.
    QString key = QString::asprintf("%02X", ins);
    if (!ok || !o.contains(key)) return false;
    QJsonArray queue = o[key].toArray();
    if (queue.isEmpty()) return false;
    *out = bytesOf(queue.first().toString());
    queue.removeFirst();
    // With the last answer gone the key disappears too, and the next such command is processed
    // normally.
    if (queue.isEmpty()) o.remove(key);
    else o[key] = queue;
    writeJson(path, o);
    return true;
}

}  // namespace

std::string devicePin(const std::string &prefix, const std::string &serial) {
    // Takes at most five characters of the prefix, adds the serial and caps the text at 63 bytes.
    // The PIN is the first 15 lower-case hex digits of its SM3 digest, so equal serials and
    // prefixes give equal PINs.
    std::string text = prefix.substr(0, 5) + serial;
    if (text.size() > 63) text.resize(63);
    uint8_t d[32];
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sm3(), nullptr);
    std::string hex = hexOf(d, 32);
    for (char &c : hex) c = char(tolower(c));
    return hex.substr(0, 15);
}

// token.json as last read; the caller holds the token's files mutex.
const CachedJson &identity(const std::string &dir, TokenFiles &files) {
    // The reference returned points into the shared cache, so it may be used just as long as the
    // caller keeps the mutex.
    refresh(dir + "/token.json", &files.id);
    return files.id;
}

bool readInquiry(const std::string &dir, Inquiry *out) {
    TokenFiles &files = filesOf(dir);
    std::lock_guard<std::mutex> lock(files.mutex);
    const CachedJson &id = identity(dir, files);
    if (!id.ok) return false;
    out->vendor = id.object.value("vendor").toString(QStringLiteral("USBKEY  ")).toStdString();
    out->product = id.object.value("product").toString(QStringLiteral("WQO SIM")).toStdString();
    return true;
}

uint32_t sectorSize(const std::string &dir) {
    TokenFiles &files = filesOf(dir);
    std::lock_guard<std::mutex> lock(files.mutex);
    // An unreadable token.json leaves an empty object, so the answer is then 512 as well.
    return uint32_t(identity(dir, files).object.value("sectorSize").toInt(512));
}

// Frames are recorded only for a token whose token.json sets "recordFrames" (the tests' tokens
// do); the flag is the one read by the token's latest command or discovery.
void logFrame(const std::string &dir, const char *kind, const uint8_t *bytes, size_t length) {
    // Must be called without the token's mutex held: it is locked below and is not recursive. The
    // lock is given up before the log file is opened.
    TokenFiles &files = filesOf(dir);
    {
        std::lock_guard<std::mutex> lock(files.mutex);
        if (!files.id.present) refresh(dir + "/token.json", &files.id);
        if (!files.id.object.value("recordFrames").toBool(false)) return;
    }
    std::string line = std::to_string(getpid()) + " " + kind + " " + hexOf(bytes, length) + "\n";
    int fd = ::open((dir + "/frames.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The whole line goes out in one write to a file opened for appending, so lines of several
    // processes do not overwrite each other. A failed write is ignored and does not disturb the
    // command.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

std::vector<uint8_t> processFrame(const std::string &dir, const uint8_t *frame, size_t length) {
    if (length < 5) return sw(0x6700);
    uint8_t cla = frame[0], ins = frame[1], p2 = frame[3];
    Bytes canned;
    // A canned answer is returned as it stands, so it must contain its own status bytes. It comes
    // before the token is loaded, so the command changes no state.
    if (cannedAnswer(dir, ins, &canned)) return canned;
    TokenFiles &files = filesOf(dir);
    std::lock_guard<std::mutex> lock(files.mutex);
    Token t;
    if (!loadToken(dir, &t)) return sw(0x6F00);
    if (cla == 0x80 && ins == 0x05) {
        // The short close of a key agreement: P2 is the low byte of its id.
        QJsonObject agreements = t.state["agreements"].toObject();
        // The loop walks the list that keys() returned, so removing entries on the way is allowed.
        // Ids 0x11 and 0x111 share the low byte 0x11 and would both be closed. The status is
        // 0x9000 even when none matches.
        for (const QString &id : agreements.keys())
            if ((id.toUInt() & 0xFF) == p2) agreements.remove(id);
        t.state["agreements"] = agreements;
        t.dirty = true;
        saveToken(t);
        return sw(0x9000);
    }
    size_t lc;
    const uint8_t *data;
    // These two use the short head: a one-byte length at 4 and data from 5. For 0xE3 that byte is
    // not a data length, so lc is set to 0.
    if (ins == 0xE3 || (cla == 0x80 && ins == 0x11)) {
        lc = frame[4];
        data = frame + 5;
        if (ins == 0xE3) lc = 0;
    } else {
        if (length < 7) return sw(0x6700);
        // Without data the length field holds the expected answer length instead.
        lc = length == 7 ? 0 : (size_t(frame[5]) << 8) | frame[6];
        data = frame + 7;
    }
    if (data + lc > frame + length) return sw(0x6700);
    // The bounds check above is what lets the handlers trust that lc bytes can be read from data.
    Bytes answer = handle(t, cla, ins, p2, data, lc, frame);
    // Saved for refused commands too, as a failed PIN attempt has used up its challenge and
    // lowered a counter.
    saveToken(t);
    return answer;
}

// Reads or writes whole sectors of volume.img. Refused stands for a token set to reject sector
// commands, and Failed for every other problem. The mutex covers the settings alone; the transfer
// itself runs without it.
SectorOutcome sectors(const std::string &dir, bool write, uint32_t lba, uint32_t count, uint8_t *data,
                      uint32_t length) {
    uint32_t size;
    {
        TokenFiles &files = filesOf(dir);
        std::lock_guard<std::mutex> lock(files.mutex);
        const QJsonObject &o = identity(dir, files).object;
        if (o.value("rejectSectorCommands").toBool(false)) return SectorOutcome::Refused;
        size = uint32_t(o.value("sectorSize").toInt(512));
    }
    int fd = ::open((dir + "/volume.img").c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return SectorOutcome::Failed;
    struct stat st;
    uint64_t total = size && fstat(fd, &st) == 0 ? uint64_t(st.st_size) / size : 0;
    // The buffer must match the count exactly: 8 sectors of 512 need 4096 bytes. The sums use 64
    // bits, since in 32 bits a start of 0xFFFFFFFF plus 1 would wrap to 0 and pass. The range must
    // lie inside the image, so a write does not enlarge it.
    if (uint64_t(count) * size != length || uint64_t(lba) + count > total) {
        ::close(fd);
        return SectorOutcome::Failed;
    }
    off_t at = off_t(uint64_t(lba) * size);
    ssize_t n = write ? pwrite(fd, data, length, at) : pread(fd, data, length, at);
    ::close(fd);
    // A transfer that moved fewer bytes than asked counts as failed.
    return n == ssize_t(length) ? SectorOutcome::Ok : SectorOutcome::Failed;
}

}  // namespace ukeysim
