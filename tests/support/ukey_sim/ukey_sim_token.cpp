#include "ukey_sim_token.h"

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
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cstring>

#ifndef PELKO_UKEY_PIN_PREFIX
#error "PELKO_UKEY_PIN_PREFIX must be set by the build"
#endif

namespace ukeysim {

namespace {

using Bytes = std::vector<uint8_t>;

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

void writeJson(const std::string &path, const QJsonObject &o) {
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
    f.commit();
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

void sha1Key(const std::string &pin, uint8_t key[16]) {
    uint8_t d[20];
    unsigned n = 0;
    EVP_Digest(pin.data(), pin.size(), d, &n, EVP_sha1(), nullptr);
    std::memcpy(key, d, 16);
}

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
    Bytes m(frame, frame + length);
    m.push_back(0x80);
    while (m.size() % 16) m.push_back(0);
    uint8_t iv[16] = {};
    std::memcpy(iv, challenge.data(), std::min<size_t>(8, challenge.size()));
    Bytes out(m.size());
    sm4(true, true, key, iv, m.data(), m.size(), out.data());
    std::memcpy(mac, out.data() + out.size() - 16, 4);
}

struct Token {
    std::string dir;
    QJsonObject id;     // token.json
    QJsonObject state;  // state.json
    bool dirty = false;
};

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

bool loadToken(const std::string &dir, Token *t) {
    bool ok = false;
    t->dir = dir;
    t->id = readJson(dir + "/token.json", &ok);
    if (!ok) return false;
    t->state = readJson(dir + "/state.json", &ok);
    if (!ok) {
        // First use: the token comes personalised with its hidden application.
        QString prefix = t->id.value("pinPrefix").toString(QStringLiteral(PELKO_UKEY_PIN_PREFIX));
        QString pin = QString::fromStdString(devicePin(prefix.toStdString(), t->id["serial"].toString().toStdString()));
        QJsonObject s;
        s["label"] = t->id.value("label").toString();
        s["devKey"] = t->id.value("devKey").toString(QStringLiteral("31323334353637383132333435363738"));
        s["devAuthed"] = false;
        s["challenge"] = QString();
        s["nextApp"] = 0x0102;
        QJsonArray apps;
        apps.append(makeApp("AVL_KDX", 0x0101, "AVLADMIN0001", 10, pin, 10, 0xFF));
        s["apps"] = apps;
        t->state = s;
        t->dirty = true;
    }
    return true;
}

void saveToken(Token &t) {
    if (t.dirty) writeJson(t.dir + "/state.json", t.state);
}

Bytes sw(uint16_t w, Bytes data = {}) {
    data.push_back(uint8_t(w >> 8));
    data.push_back(uint8_t(w));
    return data;
}

void put32(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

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

QString textOf(const uint8_t *p, size_t n) { return QString::fromUtf8(reinterpret_cast<const char *>(p), int(strnlen(reinterpret_cast<const char *>(p), n))); }

uint64_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A PIN proof (verify) or a MAC (change, unblock) failed: count down.
Bytes countDown(QJsonObject &app, const char *leftKey) {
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
    bool byData = ins == 0x38 || ins == 0x3A;
    if (byData && lc < 8) return sw(0x6700);
    uint16_t aid = byData ? be16At(data) : p1p2;
    int i = findApp(apps, aid);
    if (i < 0) return sw(ins == 0x32 ? 0x6A8B : ins == 0x38 || ins == 0x3A ? 0x6A93 : 0x6A88);
    QJsonObject a = apps[i].toObject();
    QJsonArray files = a["files"].toArray();
    auto store = [&] {
        a["files"] = files;
        apps[i] = a;
        commit();
    };
    switch (ins) {
    case 0x30: {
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
        list.push_back(0);
        return sw(0x9000, list);
    }
    case 0x36: {
        int f = findFile(files, textOf(data, lc));
        if (f < 0) return sw(0x6A93);
        QJsonObject o = files[f].toObject();
        Bytes info(12, 0);
        put32(info, 0, uint32_t(o["size"].toInt()));
        put32(info, 4, uint32_t(o["read"].toInt()));
        put32(info, 8, uint32_t(o["write"].toInt()));
        return sw(0x9000, info);
    }
    default: {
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
            size_t end = std::min(content.size(), size_t(offset) + want);
            return sw(0x9000, Bytes(content.begin() + offset, content.begin() + end));
        }
        if (nameAt + nameLength + 2 > lc) return sw(0x6700);
        uint16_t chunk = be16At(data + nameAt + nameLength);
        const uint8_t *bytes = data + nameAt + nameLength + 2;
        if (bytes + chunk > data + lc) return sw(0x6700);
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

Bytes handle(Token &t, uint8_t cla, uint8_t ins, uint8_t p2, const uint8_t *data, size_t lc, const uint8_t *frame) {
    QJsonObject &s = t.state;
    QJsonArray apps = s["apps"].toArray();
    Bytes challenge = bytesOf(s["challenge"].toString());
    auto commitApps = [&] {
        s["apps"] = apps;
        t.dirty = true;
    };
    uint16_t aid = lc >= 2 ? uint16_t((data[0] << 8) | data[1]) : 0;
    bool needDevAuth = t.id.value("requireDevAuth").toBool(false) && !s["devAuthed"].toBool();
    switch (ins) {
    case 0x02:
        s["label"] = textOf(data, lc);
        t.dirty = true;
        return sw(0x9000);
    case 0x04: {
        Bytes info(288, 0);
        putText(info, 4, 64, t.id.value("manufacturer").toString());
        putText(info, 68, 64, t.id.value("issuer").toString());
        putText(info, 132, 32, s["label"].toString());
        putText(info, 164, 32, t.id["serial"].toString());
        info[198] = 1;
        info[199] = 2;
        put32(info, 212, 0x00000401);
        uint64_t total = fileSize(t.dir + "/volume.img");
        put32(info, 216, uint32_t(std::min<uint64_t>(total, 0xFFFFFFFF)));
        put32(info, 220, uint32_t(t.id.value("freeSpace").toInt(65536)));
        return sw(0x9000, info);
    }
    case 0x10: {
        uint8_t key[16] = {};
        Bytes devKey = bytesOf(s["devKey"].toString());
        std::memcpy(key, devKey.data(), std::min<size_t>(16, devKey.size()));
        uint8_t block[16] = {}, expected[16];
        std::memcpy(block, challenge.data(), std::min<size_t>(8, challenge.size()));
        sm4(true, false, key, nullptr, block, 16, expected);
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
        Bytes info = {uint8_t(a[p2 ? "userMax" : "adminMax"].toInt()), uint8_t(a[p2 ? "userLeft" : "adminLeft"].toInt()),
                      0};
        return sw(0x9000, info);
    }
    case 0x18: {
        int i = findApp(apps, aid);
        if (i < 0) return sw(0x6A88);
        QJsonObject a = apps[i].toObject();
        const char *leftKey = p2 ? "userLeft" : "adminLeft";
        s["challenge"] = QString();
        t.dirty = true;
        if (a[leftKey].toInt() == 0) return sw(0x6983);
        uint8_t key[16], block[16] = {0x08, 0x00}, expected[16];
        sha1Key(a[p2 ? "userPin" : "adminPin"].toString().toStdString(), key);
        std::memcpy(block + 2, challenge.data(), std::min<size_t>(8, challenge.size()));
        block[10] = 0x80;
        sm4(true, false, key, nullptr, block, 16, expected);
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
        bool admin = unblock || p2 == 0;
        const char *leftKey = admin ? "adminLeft" : "userLeft";
        s["challenge"] = QString();
        t.dirty = true;
        if (a[leftKey].toInt() == 0) return sw(0x6983);
        if (lc < 6 + 16 || challenge.size() != 8) return sw(0x6984);
        size_t n = lc - 6;
        uint8_t key[16], mac[4];
        sha1Key(a[admin ? "adminPin" : "userPin"].toString().toStdString(), key);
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
        if (len < 6 || len > 16 || 2 + len >= n || plain[2 + len] != 0x80) return sw(0x6984);
        QString newPin = QString::fromLatin1(reinterpret_cast<const char *>(plain.data() + 2), int(len));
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
        a["userIn"] = false;
        a["adminIn"] = false;
        apps[i] = a;
        commitApps();
        return sw(0x9000);
    }
    case 0x20: {
        if (lc != 80) return sw(0x6700);
        if (needDevAuth) return sw(0x6982);
        QString name = textOf(data, 32);
        if (findAppByName(apps, name) >= 0) return sw(0x6A89);
        auto be32 = [&](size_t at) {
            return int((uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) |
                       data[at + 3]);
        };
        int id = s["nextApp"].toInt();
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
        if (ins != 0x4A && !a["userIn"].toBool()) return sw(0x6982);
        QString name = textOf(data + 2, lc - 2);
        QJsonArray cons = a["containers"].toArray();
        int c = findContainer(cons, name);
        if (ins == 0x40) {
            if (c >= 0) return sw(0x6E02);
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
            return sw(0x9000, info);
        }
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
        if (ins == 0xB8) {
            s["hashData"] = hexString(so);
            t.dirty = true;
            return sw(0x9000);
        }
        const EVP_MD *md = s["hashAlg"].toInt() == 1 ? EVP_sm3() : s["hashAlg"].toInt() == 2 ? EVP_sha1() : EVP_sha256();
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_Digest(so.data(), so.size(), digest.data(), &n, md, nullptr);
        digest.resize(n);
        s.remove("hashAlg");
        s.remove("hashData");
        t.dirty = true;
        return sw(0x9000, digest);
    }
    case 0xC4:
        return sw(0x9000);
    case 0x50: {
        // The length field asks for that many random bytes; eight of them are a challenge.
        size_t n = (size_t(frame[5]) << 8) | frame[6];
        Bytes c(n);
        if (n) RAND_bytes(c.data(), int(n));
        if (n == 8) {
            s["challenge"] = hexString(c);
            t.dirty = true;
        }
        return sw(0x9000, c);
    }
    case 0xE3: {
        uint32_t size = sectorSize(t.dir);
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
    QString key = QString::asprintf("%02X", ins);
    if (!ok || !o.contains(key)) return false;
    QJsonArray queue = o[key].toArray();
    if (queue.isEmpty()) return false;
    *out = bytesOf(queue.first().toString());
    queue.removeFirst();
    if (queue.isEmpty()) o.remove(key);
    else o[key] = queue;
    writeJson(path, o);
    return true;
}

}  // namespace

std::string devicePin(const std::string &prefix, const std::string &serial) {
    std::string text = prefix.substr(0, 5) + serial;
    if (text.size() > 63) text.resize(63);
    uint8_t d[32];
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sm3(), nullptr);
    std::string hex = hexOf(d, 32);
    for (char &c : hex) c = char(tolower(c));
    return hex.substr(0, 15);
}

bool readInquiry(const std::string &dir, Inquiry *out) {
    bool ok = false;
    QJsonObject o = readJson(dir + "/token.json", &ok);
    if (!ok) return false;
    out->vendor = o.value("vendor").toString(QStringLiteral("USBKEY  ")).toStdString();
    out->product = o.value("product").toString(QStringLiteral("WQO SIM")).toStdString();
    return true;
}

uint32_t sectorSize(const std::string &dir) {
    bool ok = false;
    QJsonObject o = readJson(dir + "/token.json", &ok);
    return uint32_t(o.value("sectorSize").toInt(512));
}

void logFrame(const std::string &dir, const char *kind, const uint8_t *bytes, size_t length) {
    std::string line = std::to_string(getpid()) + " " + kind + " " + hexOf(bytes, length) + "\n";
    int fd = ::open((dir + "/frames.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

std::vector<uint8_t> processFrame(const std::string &dir, const uint8_t *frame, size_t length) {
    if (length < 5) return sw(0x6700);
    uint8_t cla = frame[0], ins = frame[1], p2 = frame[3];
    Bytes canned;
    if (cannedAnswer(dir, ins, &canned)) return canned;
    Token t;
    if (!loadToken(dir, &t)) return sw(0x6F00);
    size_t lc;
    const uint8_t *data;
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
    Bytes answer = handle(t, cla, ins, p2, data, lc, frame);
    saveToken(t);
    return answer;
}

SectorOutcome sectors(const std::string &dir, bool write, uint32_t lba, uint32_t count, uint8_t *data,
                      uint32_t length) {
    bool ok = false;
    QJsonObject o = readJson(dir + "/token.json", &ok);
    if (o.value("rejectSectorCommands").toBool(false)) return SectorOutcome::Refused;
    uint32_t size = uint32_t(o.value("sectorSize").toInt(512));
    std::string path = dir + "/volume.img";
    uint64_t total = size ? fileSize(path) / size : 0;
    if (uint64_t(count) * size != length || uint64_t(lba) + count > total) return SectorOutcome::Failed;
    int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return SectorOutcome::Failed;
    off_t at = off_t(uint64_t(lba) * size);
    ssize_t n = write ? pwrite(fd, data, length, at) : pread(fd, data, length, at);
    ::close(fd);
    return n == ssize_t(length) ? SectorOutcome::Ok : SectorOutcome::Failed;
}

}  // namespace ukeysim
