// Certificates, RSA and SM2 key pairs, signatures, session keys and key agreement on the token.
//
// Key material of containers never leaves the token. Every operation copies the container record
// under its list lock, holds the token's per-device API lock for its whole run, builds its frame in
// a local buffer, and turns the reply into the GM/T 0016 blob the caller expects: values shorter
// than their field are right-aligned, and toward the token only the last 32 bytes of SM2 values and
// the last kb (or kb/2) bytes of RSA fields travel. The container record changes only after the
// token succeeded, and only in the fields the operation sets.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "skf_cmd.h"

namespace pelko {

namespace {

// Most certificate bytes put into one frame, and the most asked for by one chunked read.
constexpr uint32_t kChunk = 2000;
constexpr uint32_t kEccReplyLimit = 300;
constexpr uint32_t kCertFallbackLimit = 2000;
constexpr uint32_t kReplyLimit = 8192;
// Frame::fits() tests against kUkeyMaxRequest, not this size, so this buffer must never become
// smaller than that limit.
constexpr size_t kFrameBuffer = 8192;
// Also keeps the read offset of skfCmdReadCertificate well within the 16 bits it has in the frame.
constexpr uint32_t kCertBuffer = 32767;
constexpr uint32_t kMaxCertificate = 65535;
constexpr ULONG kRsaAlgId = 0x00010000;

// Map A: the common status words of the key commands.
uint32_t mapA(uint16_t sw) {
    // The two words 0x6A94 and 0x6A95 end in the same code, so a caller cannot tell them apart.
    switch (sw) {
    case 0x9000: return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A94:
    case 0x6A95: return SAR_KEYNOTFOUNTERR;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

// One row of a command's private status table: the token's word and the SAR code it becomes.
struct StatusWord {
    uint16_t sw;
    uint32_t code;
};

// A status map of its own: the listed words, everything else SAR_FAIL.
template <size_t N>
uint32_t mapOf(uint16_t sw, const StatusWord (&table)[N]) {
    // Success is handled before the table, so the tables need no row for 0x9000.
    if (sw == 0x9000) return SAR_OK;
    for (const auto &e : table)
        if (e.sw == sw) return e.code;
    return SAR_FAIL;
}

// For commands whose failures are not told apart: whatever is not 0x9000 becomes SAR_FAIL.
uint32_t onlyOk(uint16_t sw) { return sw == 0x9000 ? SAR_OK : SAR_FAIL; }

// Builds a command in the local buffer: header, data appended by the caller, then Le.
class Frame {
public:
    // Bytes 4 to 6 hold the data length. The first is always zero here and the other two are
    // filled in by send(), once the length is known. Data starts at byte 7.
    Frame(uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0) {
        buf_[0] = 0x80;
        buf_[1] = ins;
        buf_[2] = p1;
        buf_[3] = p2;
        buf_[4] = 0;
    }
    Frame &bytes(const uint8_t *p, size_t n) {
        // Data that does not fit is not copied, yet pos_ still advances, so the overflow is
        // remembered. With pos_ at 8000, adding 500 bytes copies nothing and leaves 8500; later
        // appends are skipped as well, and fits() then refuses the frame. This lets callers chain
        // appends without checking each one.
        if (pos_ + n <= sizeof buf_) std::memcpy(buf_ + pos_, p, n);
        pos_ += n;
        return *this;
    }
    Frame &be16(uint32_t v) {
        uint8_t b[2];
        skfPutBe16(b, v);
        return bytes(b, 2);
    }
    Frame &be32(uint32_t v) {
        uint8_t b[4];
        skfPutBe32(b, v);
        return bytes(b, 4);
    }
    // Application id, then container id, two bytes each: the first four data bytes of the
    // container commands here.
    Frame &ids(const ConRecord &rec) { return be16(rec.appCopy.appId).be16(rec.conId); }
    // The last n bytes of a field.
    Frame &tail(const uint8_t *field, size_t fieldSize, size_t n) { return bytes(field + fieldSize - n, n); }
    // Closes the data field; le < 0: no expected length.
    Frame &done(int le) {
        // Taken before the expected length is appended, since that is not part of the data. With
        // the ids and a 16-bit key size the data length is 6, and the frame grows from 13 to 15
        // bytes. So done() must come after the last data field and exactly once, before fits() or
        // send().
        dataLength_ = pos_ - 7;
        // Zero is a real value and adds two zero bytes; only a negative le leaves the field out.
        if (le >= 0) be16(uint32_t(le));
        return *this;
    }
    // The whole frame fits one transport request (and this buffer).
    bool fits() const { return pos_ <= kUkeyMaxRequest && dataLength_ <= 0xFFFF; }
    // Returns 0 once a reply has arrived within the limit. That says nothing about the command
    // itself: the caller still has to map answer->sw.
    uint32_t send(UkeyTransportNode *t, uint32_t replyLimit, CmdAnswer *answer) {
        // Protects the buffer as well as the transport, because pos_ may have run past the bytes
        // really stored.
        if (!fits()) return SAR_INDATALENERR;
        buf_[5] = uint8_t(dataLength_ >> 8);
        buf_[6] = uint8_t(dataLength_);
        uint32_t rc = skfSendFrame(t, buf_, pos_, answer);
        if (rc != 0) return rc;
        // Checked before anyone looks at the status word, so an overlong reply is reported as a
        // transport buffer error even when the command succeeded.
        if (answer->dataLength > replyLimit) return ukeyMapTransportError(UKEY_ERR_BUFFER);
        return 0;
    }

private:
    // Not zeroed: the bytes up to pos_ are meaningful only because each append that fitted has
    // written its own.
    uint8_t buf_[kFrameBuffer];
    size_t pos_ = 7;
    size_t dataLength_ = 0;
};

// Right-aligns n bytes in a field of fieldSize; the leading bytes are left as they are.
void rightAlign(uint8_t *field, size_t fieldSize, const uint8_t *value, size_t n) {
    // A 128-byte value in a 256-byte field lands in bytes 128 to 255. n must not exceed fieldSize,
    // or the start would lie before the field.
    std::memcpy(field + fieldSize - n, value, n);
}

// The output convention: null asks for the length, too small gets it with SAR_BUFFER_TOO_SMALL.
uint32_t deliver(const uint8_t *value, uint32_t n, BYTE *out, ULONG *length) {
    // The value is already here when the buffer is examined, so for callers that come straight to
    // this point a length query runs the complete token command.
    if (!out) {
        *length = n;
        return SAR_OK;
    }
    if (*length < n) {
        *length = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, value, n);
    *length = n;
    return SAR_OK;
}

// PKCS#1 v1.5 block type 1 over the caller's data as given (normally a DigestInfo).
void pkcs1Block(const uint8_t *data, size_t length, size_t kb, uint8_t *block) {
    // Needs length + 11 <= kb, which callers check; it leaves at least eight 0xFF bytes and keeps
    // the subtractions from wrapping. For 51 data bytes and kb = 128 there are 74 bytes of 0xFF at
    // 2-75, the zero separator at 76 and the data at 77-127.
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, kb - length - 3);
    block[kb - length - 1] = 0x00;
    std::memcpy(block + kb - length, data, length);
}

// The code for a handle that is not in the list is the caller's choice, because the commands
// differ: some report a bad parameter, others an invalid handle.
uint32_t containerCopy(ConHandleNode *con, ConRecord *rec, uint32_t unknownCode) {
    if (skfConListGet(con, rec) != 0) return unknownCode;
    return SAR_OK;
}

uint32_t deviceTransport(DevHandleNode *dev, UkeyTransportNode **t, uint32_t unknownCode) {
    // The device is looked up before its transport is asked for, so an unknown handle stops at the
    // first test.
    if (!skfDevKnown(dev) || skfDevGetTransport(dev, t) != 0) return unknownCode;
    return SAR_OK;
}

// The transport of a device for an external SM2 key of 256 or 512 bits.
uint32_t eccDevice(DevHandleNode *dev, ULONG bits, UkeyTransportNode **t) {
    // Both sizes lead to the same frame layout: 32 bytes of each value travel, and BitLen is sent
    // as the caller gave it.
    if (bits != 256 && bits != 512) return SAR_INVALIDPARAMERR;
    return deviceTransport(dev, t, SAR_INVALIDPARAMERR);
}

// Writes X and Y (32 bytes each) into an ECC public key blob's fields.
void eccPoint(ECCPUBLICKEYBLOB *blob, const uint8_t *xy) {
    // Only the last 32 bytes of each coordinate field are written; a caller that wants the leading
    // bytes zero clears the blob beforehand.
    rightAlign(blob->XCoordinate, sizeof blob->XCoordinate, xy, 32);
    rightAlign(blob->YCoordinate, sizeof blob->YCoordinate, xy + 32, 32);
}

// Appends 68 bytes: the bit length and the two coordinates. Returning the frame lets calls be
// nested, where the inner key is written first.
Frame &eccPublic(Frame &f, const ECCPUBLICKEYBLOB *key) {
    return f.be32(key->BitLen)
        .tail(key->XCoordinate, sizeof key->XCoordinate, 32)
        .tail(key->YCoordinate, sizeof key->YCoordinate, 32);
}

// The modulus sits at the end of its field, so a 1024-bit key sends bytes 128-255 of it. With the
// bit length and the four exponent bytes that makes 136 bytes.
Frame &rsaPublic(Frame &f, const uint8_t *modulus, const uint8_t *exponent, uint32_t bits) {
    return f.be32(bits).tail(modulus, MAX_RSA_MODULUS_LEN, bits / 8).bytes(exponent, 4);
}

// A reply of an SM2 encryption: skipped bytes, C1 X and Y, HASH, CipherLen, Cipher, then extra
// bytes. The cipher length has to lie inside the reply.
uint32_t eccCipher(const CmdAnswer &answer, size_t skip, size_t extra, ECCCIPHERBLOB *blob, bool zeroLeading) {
    // Everything before the cipher text: the skipped bytes, 96 bytes of X, Y and HASH, and the
    // 4-byte cipher length.
    size_t head = skip + 96 + 4;
    // Has to come first: it guarantees that the length field can be read and that the subtraction
    // in the next check cannot wrap.
    if (answer.dataLength < head + extra) return SAR_FAIL;
    const uint8_t *p = answer.data() + skip;
    uint32_t cipherLength = skfBe32(p + 96);
    // With skip 4 and extra 2, a 122-byte reply leaves 122 - 104 - 2 = 16 bytes, so a cipher
    // length of 17 is refused.
    if (cipherLength > answer.dataLength - head - extra) return SAR_FAIL;
    if (zeroLeading) {
        std::memset(blob->XCoordinate, 0, 32);
        std::memset(blob->YCoordinate, 0, 32);
    }
    rightAlign(blob->XCoordinate, sizeof blob->XCoordinate, p, 32);
    rightAlign(blob->YCoordinate, sizeof blob->YCoordinate, p + 32, 32);
    std::memcpy(blob->HASH, p + 64, 32);
    blob->CipherLen = cipherLength;
    // The blob does not say how much room it has; the caller must have allocated enough behind
    // Cipher for cipherLength bytes.
    std::memcpy(blob->Cipher, p + 100, cipherLength);
    return SAR_OK;
}

// A session key record bound to the container it was made in.
uint32_t boundKey(const ConRecord &rec, ConHandleNode *con, uint32_t algId, uint32_t keyId, KeyHandleNode **out) {
    // Returns the list's own result. Callers turn a failure into their own code, and by then the
    // token has already made the key.
    return skfKeyListAdd(rec.appCopy.device, rec.appCopy.transport, algId, keyId, rec.app, con, 1, out);
}

// The record's fields after success; a container closed meanwhile is a parameter error.
uint32_t updateRecord(ConHandleNode *con, uint8_t type, uint32_t signBits, uint32_t encBits) {
    // Zero means "leave this field alone", so creating a signing pair does not disturb the
    // encryption size and importing an encryption pair does not disturb the signing size. value1
    // matters later: skfCmdRSASignData takes the modulus length from it.
    return skfConListUpdate(con, [&](ConRecord &r) {
        if (type) r.type = type;
        if (signBits) r.value1 = signBits;
        if (encBits) r.value2 = encBits;
    });
}

// A temporary SM2 public key out of an agreement reply: BitLen (must be 256), X, Y.
uint32_t agreementKey(const CmdAnswer &answer, ECCPUBLICKEYBLOB *blob) {
    // 4 bytes of bit length, 64 of coordinates and 4 of a trailing id. The id is not used here,
    // but both callers read it at offset 68 and rely on this check.
    if (answer.dataLength < 72) return SAR_FAIL;
    uint32_t bits = skfBe32(answer.data());
    if (bits != 256) return SAR_FAIL;
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = bits;
    eccPoint(blob, answer.data() + 4);
    return SAR_OK;
}

}  // namespace

// ------------------------------------------------------------------------------------ certificates

uint32_t skfCmdImportCertificate(ConHandleNode *con, BOOL signFlag, const BYTE *cert, ULONG length) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!cert) return SAR_INVALIDPARAMERR;
    if (length == 0) return SAR_INDATALENERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    // The chunk offsets are 16-bit: a longer certificate cannot be placed.
    if (length > kMaxCertificate) return SAR_INDATALENERR;
    uint8_t flag = uint8_t(signFlag);
    // Held across all chunks, so calls that take the same lock cannot slip a command in between
    // them.
    DeviceApiLock apiLock(rec.app);
    // Up to 2000 bytes go in a single 0x4C command; longer certificates use a series of 0x4D
    // commands.
    if (length <= kChunk) {
        Frame f(0x4C);
        f.ids(rec).bytes(&flag, 1).be32(length).bytes(cert, length).done(-1);
        CmdAnswer answer;
        rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
        if (rc != 0) return rc;
        if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
    } else {
        for (ULONG offset = 0; offset < length;) {
            // A 4500-byte certificate is sent as 2000, 2000 and 500 bytes at offsets 0, 2000 and
            // 4000.
            uint32_t n = std::min<uint32_t>(kChunk, length - offset);
            Frame f(0x4D);
            // Each chunk repeats the ids, the flag and the total length ahead of its own offset
            // and size.
            f.ids(rec).bytes(&flag, 1).be32(length).be16(offset).be16(n).bytes(cert + offset, n).done(-1);
            CmdAnswer answer;
            rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
            if (rc != 0) return rc;
            // The first refused chunk ends the import. Earlier chunks have been sent by then, but
            // the record's flag stays as it was.
            if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
            offset += n;
        }
    }
    return skfConListUpdate(con, [&](ConRecord &r) {
        // Only the value 1 counts as the signing certificate for the record; other values set
        // flag2.
        if (signFlag == 1) r.flag1 = 1;
        else r.flag2 = 1;
    });
}

uint32_t skfCmdReadCertificate(UkeyTransportNode *t, BOOL signFlag, uint16_t appId, uint16_t conId, BYTE *out,
                               ULONG *length) {
    // 0x6D00 gets its own code because skfCmdExportCertificate takes it as the signal to try the
    // unchunked command.
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS},
                                     {0x6A93, SAR_FILE_NOT_EXIST},
                                     {0x6A96, SAR_CERTNOTFOUNTERR},
                                     {0x6D00, SAR_NOTSUPPORTYETERR}};
    // The non-throwing form turns a failed allocation into SAR_MEMORYERR instead of an exception
    // leaving the command.
    std::unique_ptr<uint8_t[]> cert(new (std::nothrow) uint8_t[kCertBuffer]());
    if (!cert) return SAR_MEMORYERR;
    // total is both the number of bytes collected and the next offset to ask for. This function
    // takes no lock itself, so the caller has to hold the API lock for the whole loop.
    uint32_t total = 0, want = kChunk;
    for (;;) {
        Frame f(0x4F, uint8_t(signFlag));
        f.be16(appId).be16(conId).be16(total).be16(want).done(-1);
        CmdAnswer answer;
        uint32_t rc = f.send(t, kReplyLimit, &answer);
        if (rc != 0) return rc;
        if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
        if (answer.dataLength < 4) return SAR_FAIL;
        // Each reply starts with the number of bytes still to come after this piece. For 4500
        // bytes the rounds ask for 2000, 2000 and 500 and are told 2500, 500 and 0.
        uint32_t remaining = skfBe32(answer.data());
        uint32_t n = answer.dataLength - 4;
        // Tested against the space left before copying; total never exceeds kCertBuffer, so the
        // subtraction cannot wrap.
        if (n > kCertBuffer - total) return SAR_FAIL;
        std::memcpy(cert.get() + total, answer.data() + 4, n);
        total += n;
        if (remaining == 0) break;
        // Gives up at once when the announced rest could not be stored, rather than after fetching
        // part of it.
        if (remaining > kCertBuffer - total) return SAR_FAIL;
        want = std::min(remaining, kChunk);
    }
    // The caller's buffer is touched only after the whole certificate has been collected, so a
    // failure midway leaves it unchanged.
    return deliver(cert.get(), total, out, length);
}

uint32_t skfCmdExportCertificate(ConHandleNode *con, BOOL signFlag, BYTE *out, ULONG *length) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!length) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    rc = skfCmdReadCertificate(rec.appCopy.transport, signFlag, rec.appCopy.appId, rec.conId, out, length);
    // Everything but "not supported" is final, including success and a buffer that is too small.
    if (rc != SAR_NOTSUPPORTYETERR) return rc;
    // A token without chunked reads answers the whole certificate to one command.
    static const StatusWord map[] = {
        {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A93, SAR_FILE_NOT_EXIST}, {0x6A96, SAR_CERTNOTFOUNTERR}};
    Frame f(0x4E, uint8_t(signFlag));
    f.ids(rec).done(0);
    CmdAnswer answer;
    // The limit covers the 4-byte length as well, so this path can return at most 1996 certificate
    // bytes.
    rc = f.send(rec.appCopy.transport, kCertFallbackLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    if (answer.dataLength < 4) return SAR_FAIL;
    uint32_t n = skfBe32(answer.data());
    // The stated length must lie inside the reply; bytes beyond it are ignored.
    if (n > answer.dataLength - 4) return SAR_FAIL;
    return deliver(answer.data() + 4, n, out, length);
}

// ------------------------------------------------------------------------------------------- RSA

uint32_t skfCmdGenExtRSAKey(DevHandleNode *dev, ULONG bits, RSAPRIVATEKEYBLOB *blob) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if ((bits != 1024 && bits != 2048) || !blob) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t = nullptr;
    uint32_t rc = deviceTransport(dev, &t, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    // Modulus and private exponent of kb bytes, a 4-byte public exponent and five half-length
    // values. That is 580 bytes for 1024 bits and 1156 for 2048.
    uint32_t kb = bits / 8, kh = kb / 2, expected = 2 * kb + 4 + 5 * kh;
    DeviceApiLock apiLock(dev);
    Frame f(0x52);
    f.be16(bits).done(int(expected));
    CmdAnswer answer;
    rc = f.send(t, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if (answer.sw != 0x9000) return answer.sw == 0x6A81 ? SAR_NOTSUPPORTYETERR : SAR_FAIL;
    // Cleared only after the token succeeded, so earlier failures leave the caller's blob as it
    // was. The zeros also pad the fields of a 1024-bit key.
    std::memset(blob, 0, sizeof *blob);
    blob->AlgID = kRsaAlgId;
    blob->BitLen = bits;
    struct Field {
        uint8_t *field;
        size_t size, n;
    } fields[] = {{blob->Modulus, sizeof blob->Modulus, kb},
                  {blob->PublicExponent, sizeof blob->PublicExponent, 4},
                  {blob->PrivateExponent, sizeof blob->PrivateExponent, kb},
                  {blob->Prime1, sizeof blob->Prime1, kh},
                  {blob->Prime2, sizeof blob->Prime2, kh},
                  {blob->Prime1Exponent, sizeof blob->Prime1Exponent, kh},
                  {blob->Prime2Exponent, sizeof blob->Prime2Exponent, kh},
                  {blob->Coefficient, sizeof blob->Coefficient, kh}};
    // Filled in order as far as the reply goes; its length is judged afterwards.
    size_t at = 0;
    // The order of the table is the order of the values in the reply.
    for (const auto &fl : fields) {
        if (at + fl.n > answer.dataLength) break;
        rightAlign(fl.field, fl.size, answer.data() + at, fl.n);
        at += fl.n;
    }
    // A reply of the wrong length still leaves the fields filled so far in the blob, so its
    // content counts only with SAR_OK.
    return answer.dataLength == expected ? SAR_OK : SAR_FAIL;
}

uint32_t skfCmdGenRSAKeyPair(ConHandleNode *con, ULONG bits, RSAPUBLICKEYBLOB *blob) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!blob || (bits != 1024 && bits != 2048)) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    uint32_t kb = bits / 8;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x54);
    // The expected reply is the modulus followed by a 4-byte exponent: 132 bytes for 1024 bits.
    f.ids(rec).be16(bits).done(int(kb + 4));
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A81, SAR_NOTSUPPORTYETERR},
                                     {0x6A84, SAR_NO_ROOM},                {0x6A93, SAR_FILE_NOT_EXIST},
                                     {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // Checked before the blob is written, so a reply of another length leaves it untouched.
    if (answer.dataLength != kb + 4) return SAR_FAIL;
    blob->AlgID = kRsaAlgId;
    blob->BitLen = bits;
    rightAlign(blob->Modulus, sizeof blob->Modulus, answer.data(), kb);
    std::memcpy(blob->PublicExponent, answer.data() + kb, 4);
    // Type 1 marks the container as RSA, the value skfCmdImportSessionKey tests for. The bit
    // length goes to the signing size.
    return updateRecord(con, 1, bits, 0);
}

uint32_t skfCmdImportRSAKeyPair(ConHandleNode *con, ULONG symmAlgId, const BYTE *wrapped, ULONG wrappedLength,
                                const BYTE *encrypted, ULONG encryptedLength) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!wrapped || (wrappedLength != 128 && wrappedLength != 256) || !encrypted || encryptedLength == 0)
        return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    // The caller passes no key size, so it is inferred from the encrypted key: 600 bytes are
    // announced as 1024 bits, 1200 bytes as 2048.
    uint32_t bits = encryptedLength <= 900 ? 1024 : 2048;
    Frame f(0x56);
    f.ids(rec).be32(symmAlgId).be32(wrappedLength).bytes(wrapped, wrappedLength);
    f.be32(bits).be32(encryptedLength).bytes(encrypted, encryptedLength).done(-1);
    // send() would refuse the frame too; testing here avoids waiting for the device lock with
    // input that can never be sent.
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(rec.app);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A84, SAR_NO_ROOM},
                                     {0x6A93, SAR_FILE_NOT_EXIST},         {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // An imported pair sets the encryption size and leaves the signing size alone.
    return updateRecord(con, 1, 0, bits);
}

uint32_t skfCmdRSASignData(ConHandleNode *con, const BYTE *data, ULONG length, BYTE *signature, ULONG *sigLength) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!data || length == 0 || !sigLength) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    // The size comes from the local record, filled when the container was opened or by
    // skfCmdGenRSAKeyPair, so no extra command is needed.
    uint32_t kb = rec.value1 / 8;
    // Zero means no signing key size is recorded. The upper bound protects block, and the last
    // test leaves room for the padding: a 1024-bit key takes at most 117 data bytes. The cast
    // widens length before the addition.
    if (kb == 0 || kb > MAX_RSA_MODULUS_LEN || size_t(length) + 11 > kb) return SAR_INVALIDPARAMERR;
    uint8_t block[MAX_RSA_MODULUS_LEN];
    pkcs1Block(data, length, kb, block);
    DeviceApiLock apiLock(rec.app);
    Frame f(0x58, 0x02);
    f.ids(rec).bytes(block, kb).done(int(kb));
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
    // Reached after signing, so a null signature or a short buffer has also cost a private-key
    // operation; the result is then dropped and only its length reported.
    return deliver(answer.data(), answer.dataLength, signature, sigLength);
}

uint32_t skfCmdRSAVerify(DevHandleNode *dev, const RSAPUBLICKEYBLOB *key, const BYTE *data, ULONG length,
                         const BYTE *signature, ULONG sigLength) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || !data || !signature || length == 0 || sigLength == 0) return SAR_INVALIDPARAMERR;
    if (key->BitLen != 1024 && key->BitLen != 2048) return SAR_INVALIDPARAMERR;
    uint32_t kb = key->BitLen / 8;
    if (size_t(length) + 11 > kb) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t = nullptr;
    uint32_t rc = deviceTransport(dev, &t, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    uint8_t block[MAX_RSA_MODULUS_LEN];
    // The token receives the padded block rather than the bare data, built exactly as
    // skfCmdRSASignData builds it.
    pkcs1Block(data, length, kb, block);
    Frame f(0x5E, 0x02);
    rsaPublic(f, key->Modulus, key->PublicExponent, key->BitLen).be32(kb).bytes(block, kb);
    f.be16(sigLength).bytes(signature, sigLength).done(-1);
    // Also catches a signature too long for its 16-bit length field, since its bytes count toward
    // the frame size.
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    rc = f.send(t, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A84, SAR_NO_ROOM},
                                     {0x6A92, SAR_FILE_ALREADY_EXIST},     {0x6982, SAR_USER_NOT_LOGGED_IN}};
    // A signature that does not verify has no code of its own; a word outside the table comes back
    // as SAR_FAIL.
    return mapOf(answer.sw, map);
}

uint32_t skfCmdRSAExportSessionKey(ConHandleNode *con, ULONG algId, const RSAPUBLICKEYBLOB *key, BYTE *out,
                                   ULONG *outLength, KeyHandleNode **handle) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!key || !outLength || !handle) return SAR_INVALIDPARAMERR;
    // The upper bound keeps the modulus inside its field, and the second test makes kb exact.
    if (key->BitLen > 2048 || key->BitLen % 8 != 0) return SAR_INVALIDPARAMERR;
    uint32_t kb = key->BitLen / 8;
    // The wrapped key is as long as the modulus: asking for the length makes no key.
    if (!out) {
        *outLength = kb;
        return SAR_OK;
    }
    if (*outLength < kb) {
        *outLength = kb;
        return SAR_BUFFER_TOO_SMALL;
    }
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x5A);
    rsaPublic(f.ids(rec).be32(algId), key->Modulus, key->PublicExponent, key->BitLen).done(int(kb + 2));
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A84, SAR_NO_ROOM},
                                     {0x6A92, SAR_FILE_ALREADY_EXIST},     {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // The reply is a 2-byte key id followed by the wrapped key, 130 bytes for a 1024-bit modulus.
    // The exact check also guards the fixed-size copy into out.
    if (answer.dataLength != kb + 2) return SAR_FAIL;
    std::memcpy(out, answer.data() + 2, kb);
    *outLength = kb;
    // out and *outLength are already filled if the record cannot be added; without SAR_OK there is
    // no usable handle to go with them.
    return boundKey(rec, con, algId, skfBe16(answer.data()), handle) == 0 ? SAR_OK : SAR_FAIL;
}

namespace {

// Common second half of the two external RSA operations. The frame must be complete, with done()
// called, and outLength must not be null.
uint32_t rsaKeyOperation(DevHandleNode *dev, Frame &f, BYTE *out, ULONG *outLength) {
    UkeyTransportNode *t = nullptr;
    uint32_t rc = deviceTransport(dev, &t, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    rc = f.send(t, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = onlyOk(answer.sw)) != SAR_OK) return rc;
    // The result length is the token's; it is not compared with the modulus length.
    return deliver(answer.data(), answer.dataLength, out, outLength);
}

}  // namespace

uint32_t skfCmdExtRSAPubKeyOperation(DevHandleNode *dev, const RSAPUBLICKEYBLOB *key, const BYTE *in, ULONG length,
                                     BYTE *out, ULONG *outLength) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || !in || !outLength || length == 0) return SAR_INVALIDPARAMERR;
    // A raw operation with no padding added here, so the input must be exactly one modulus long:
    // 128 or 256 bytes.
    if ((key->BitLen != 1024 && key->BitLen != 2048) || length != key->BitLen / 8) return SAR_INVALIDPARAMERR;
    uint32_t kb = key->BitLen / 8;
    Frame f(0x60);
    rsaPublic(f, key->Modulus, key->PublicExponent, key->BitLen).be32(length).bytes(in, length).done(int(kb));
    return rsaKeyOperation(dev, f, out, outLength);
}

uint32_t skfCmdExtRSAPriKeyOperation(DevHandleNode *dev, const RSAPRIVATEKEYBLOB *key, const BYTE *in, ULONG length,
                                     BYTE *out, ULONG *outLength) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!skfDevKnown(dev)) return SAR_INVALIDPARAMERR;
    if (key->BitLen > 2048) return SAR_INVALIDPARAMERR;
    // The primes, their exponents and the coefficient are half as long as the modulus and sit at
    // the end of half-size fields.
    uint32_t kb = key->BitLen / 8, kh = kb / 2;
    Frame f(0x62);
    // Order in the frame: public part, private exponent, both primes, both prime exponents,
    // coefficient, then the input with its length. With a 2048-bit key and 256 input bytes that is
    // 1420 data bytes.
    rsaPublic(f, key->Modulus, key->PublicExponent, key->BitLen).tail(key->PrivateExponent, MAX_RSA_MODULUS_LEN, kb);
    f.tail(key->Prime1, MAX_RSA_MODULUS_LEN / 2, kh).tail(key->Prime2, MAX_RSA_MODULUS_LEN / 2, kh);
    f.tail(key->Prime1Exponent, MAX_RSA_MODULUS_LEN / 2, kh).tail(key->Prime2Exponent, MAX_RSA_MODULUS_LEN / 2, kh);
    f.tail(key->Coefficient, MAX_RSA_MODULUS_LEN / 2, kh).be32(length).bytes(in, length).done(int(kb));
    return rsaKeyOperation(dev, f, out, outLength);
}

// ------------------------------------------------------------------------------------------- SM2

uint32_t skfCmdGenECCKeyPair(ConHandleNode *con, ECCPUBLICKEYBLOB *blob) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!blob) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x70);
    // The size is fixed at 256 bits, and 0x40 asks for the 64 bytes of X and Y.
    f.ids(rec).be32(256).done(0x40);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {
        {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A93, SAR_FILE_NOT_EXIST}, {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    if (answer.dataLength < 64) return SAR_FAIL;
    blob->BitLen = 256;
    eccPoint(blob, answer.data());
    // Type 2 marks the container as SM2; the new pair is recorded as the signing key.
    return updateRecord(con, 2, 256, 0);
}

uint32_t skfCmdImportECCKeyPair(ConHandleNode *con, const ENVELOPEDKEYBLOB *env) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!env || env->ECCCipherBlob.CipherLen == 0) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    const ECCCIPHERBLOB &c = env->ECCCipherBlob;
    // Bounded before the frame is built, because a longer cipher could never fit and must not
    // enter the length arithmetic.
    if (c.CipherLen > kUkeyMaxRequest) return SAR_INDATALENERR;
    Frame f(0x72);
    f.ids(rec).be32(SGD_SM2_1).be32(env->ulSymmAlgID).be32(256);
    // The wrapped symmetric key comes first: point, hash, length and cipher text.
    f.tail(c.XCoordinate, 64, 32).tail(c.YCoordinate, 64, 32).bytes(c.HASH, 32).be32(c.CipherLen).bytes(c.Cipher, c.CipherLen);
    // The public key follows, then the encrypted private key with an explicit length of 32, taken
    // from the end of its 64-byte field.
    eccPublic(f, &env->PubKey).be32(32).tail(env->cbEncryptedPriKey, 64, 32).done(-1);
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(rec.app);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A93, SAR_FILE_NOT_EXIST},
                                     {0x6A95, SAR_KEYNOTFOUNTERR},         {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // Recorded as the encryption key, so a signing size already present survives.
    return updateRecord(con, 2, 0, 256);
}

uint32_t skfCmdECCSignData(ConHandleNode *con, const BYTE *digest, ULONG length, ECCSIGNATUREBLOB *signature) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!digest || !signature) return SAR_INVALIDPARAMERR;
    // This command signs a finished 32-byte digest. A wrong length gets a data-length error,
    // unlike a null pointer, which is a parameter error.
    if (length != 32) return SAR_INDATALENERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDHANDLEERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x74, 0x02);
    f.ids(rec).bytes(digest, 32).done(0);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kEccReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
    // Four leading bytes, then r at 4-35 and s at 36-67. The leading four are skipped without
    // being examined.
    if (answer.dataLength != 68) return SAR_FAIL;
    // The token fills only the last 32 bytes of each 64-byte field, so the first halves are
    // cleared here.
    std::memset(signature->r, 0, 32);
    std::memset(signature->s, 0, 32);
    rightAlign(signature->r, sizeof signature->r, answer.data() + 4, 32);
    rightAlign(signature->s, sizeof signature->s, answer.data() + 36, 32);
    return SAR_OK;
}

uint32_t skfCmdECCVerify(DevHandleNode *dev, const ECCPUBLICKEYBLOB *key, const BYTE *digest, ULONG length,
                         const ECCSIGNATUREBLOB *signature) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || !signature || !digest) return SAR_INVALIDPARAMERR;
    if (length != 32) return SAR_INDATALENERR;
    UkeyTransportNode *t = nullptr;
    uint32_t rc = deviceTransport(dev, &t, SAR_INVALIDHANDLEERR);
    if (rc != SAR_OK) return rc;
    Frame f(0x76);
    // Every part has a fixed size, 168 data bytes in all, so no separate fits() test is made.
    eccPublic(f, key).be32(32).bytes(digest, 32);
    f.tail(signature->r, 64, 32).tail(signature->s, 64, 32).done(-1);
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    rc = f.send(t, kEccReplyLimit, &answer);
    if (rc != 0) return rc;
    // A wrong signature and other refusals by the token look the same to the caller: SAR_FAIL.
    return onlyOk(answer.sw);
}

uint32_t skfCmdECCExportSessionKey(ConHandleNode *con, ULONG algId, const ECCPUBLICKEYBLOB *key, ECCCIPHERBLOB *blob,
                                   KeyHandleNode **handle) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!key || !blob || !handle || key->BitLen > 512) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x78);
    eccPublic(f.ids(rec), key).be32(algId).done(0);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A93, SAR_FILE_NOT_EXIST},
                                     {0x6982, SAR_USER_NOT_LOGGED_IN},     {0x6A99, SAR_NOTSUPPORTYETERR}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // Four bytes precede the point and two follow the cipher text; those last two are the key id.
    if ((rc = eccCipher(answer, 4, 2, blob, true)) != SAR_OK) return rc;
    // Read from the end of the reply, not from behind the cipher text. eccCipher has already
    // ensured that the reply is long enough for this.
    uint32_t keyId = skfBe16(answer.data() + answer.dataLength - 2);
    return boundKey(rec, con, algId, keyId, handle) == 0 ? SAR_OK : SAR_MEMORYERR;
}

uint32_t skfCmdExtECCEncrypt(DevHandleNode *dev, const ECCPUBLICKEYBLOB *key, const BYTE *plain, ULONG length,
                             ECCCIPHERBLOB *blob) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || !plain || !blob || length == 0) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t = nullptr;
    uint32_t rc = eccDevice(dev, key->BitLen, &t);
    if (rc != SAR_OK) return rc;
    Frame f(0x7A);
    eccPublic(f, key).be32(length).bytes(plain, length).done(0);
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    rc = f.send(t, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = onlyOk(answer.sw)) != SAR_OK) return rc;
    // No key is created here, so nothing follows the cipher text. The leading halves of the
    // coordinate fields keep the caller's bytes.
    return eccCipher(answer, 4, 0, blob, false);
}

uint32_t skfCmdExtECCDecrypt(DevHandleNode *dev, const ECCPRIVATEKEYBLOB *key, const ECCCIPHERBLOB *blob, BYTE *out,
                             ULONG *outLength) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || !blob || !outLength || (key->BitLen != 256 && key->BitLen != 512)) return SAR_INVALIDPARAMERR;
    // Answered from the blob alone, without the token. A real call reports the length the token
    // states.
    if (!out) {
        *outLength = blob->CipherLen;
        return SAR_OK;
    }
    UkeyTransportNode *t = nullptr;
    uint32_t rc = deviceTransport(dev, &t, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    // Done after the length query, which therefore answers for any CipherLen.
    if (blob->CipherLen > kUkeyMaxRequest) return SAR_INDATALENERR;
    Frame f(0x7C);
    f.be32(key->BitLen).tail(key->PrivateKey, 64, 32).tail(blob->XCoordinate, 64, 32).tail(blob->YCoordinate, 64, 32);
    f.bytes(blob->HASH, 32).be32(blob->CipherLen).bytes(blob->Cipher, blob->CipherLen).done(0);
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    rc = f.send(t, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = onlyOk(answer.sw)) != SAR_OK) return rc;
    if (answer.dataLength < 4) return SAR_FAIL;
    uint32_t n = skfBe32(answer.data());
    // The reply states its plain text length in front; the subtraction cannot wrap after the check
    // for four bytes.
    if (n > answer.dataLength - 4) return SAR_FAIL;
    return deliver(answer.data() + 4, n, out, outLength);
}

uint32_t skfCmdExtECCSign(DevHandleNode *dev, const ECCPRIVATEKEYBLOB *key, const BYTE *data, ULONG length,
                          ECCSIGNATUREBLOB *signature) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || !data || !signature || length == 0) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t = nullptr;
    uint32_t rc = eccDevice(dev, key->BitLen, &t);
    if (rc != SAR_OK) return rc;
    Frame f(0x7E);
    // Unlike skfCmdECCSignData, this takes data of any non-zero length that fits the frame and
    // sends the length along.
    f.be32(key->BitLen).tail(key->PrivateKey, 64, 32).be32(length).bytes(data, length).done(0);
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    rc = f.send(t, kEccReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = onlyOk(answer.sw)) != SAR_OK) return rc;
    // This reply has no leading four bytes: r starts at 0 and s at 32.
    if (answer.dataLength < 64) return SAR_FAIL;
    rightAlign(signature->r, sizeof signature->r, answer.data(), 32);
    rightAlign(signature->s, sizeof signature->s, answer.data() + 32, 32);
    return SAR_OK;
}

// ----------------------------------------------------------------------------------- agreement

uint32_t skfCmdGenerateAgreementDataWithECC(ConHandleNode *con, ULONG algId, ECCPUBLICKEYBLOB *tempKey, const BYTE *id,
                                            ULONG idLength, AgreementHandleNode **handle) {
    if (!con) return SAR_INVALIDHANDLEERR;
    // An id may be up to 32 bytes long. A zero length is accepted, but the pointer must still be
    // set.
    if (!tempKey || !id || idLength > 32 || !handle) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDHANDLEERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x82);
    f.ids(rec).be32(algId).be32(idLength).bytes(id, idLength).done(0);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {
        {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A93, SAR_FILE_NOT_EXIST}, {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // Writes the caller's temporary key and at the same time proves that the id at offset 68 is
    // present.
    if ((rc = agreementKey(answer, tempKey)) != SAR_OK) return rc;
    AgreementHandleNode agreement = {};
    // Keeps a copy of the container record, its handle and the algorithm, so that
    // skfCmdGenerateKeyWithECC can finish the exchange from the agreement handle alone.
    agreement.container = rec;
    agreement.handle = con;
    agreement.algId = algId;
    agreement.agreementId = skfBe32(answer.data() + 68);
    return skfAgreementListAdd(agreement, handle) == 0 ? SAR_OK : SAR_MEMORYERR;
}

uint32_t skfCmdGenerateAgreementDataAndKeyWithECC(ConHandleNode *con, ULONG algId, const ECCPUBLICKEYBLOB *sponsorKey,
                                                  const ECCPUBLICKEYBLOB *sponsorTempKey, ECCPUBLICKEYBLOB *tempKey,
                                                  const BYTE *id, ULONG idLength, const BYTE *sponsorId,
                                                  ULONG sponsorIdLength, KeyHandleNode **handle) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!tempKey || !id || !sponsorKey || !sponsorTempKey || !sponsorId || !handle || idLength > 32 ||
        sponsorIdLength > 32)
        return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDHANDLEERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    Frame f(0x84);
    f.ids(rec).be32(algId);
    // The inner call runs first, so the sponsor's public key precedes its temporary key.
    eccPublic(eccPublic(f, sponsorKey), sponsorTempKey);
    // The sponsor's id goes before the caller's own, the reverse of the parameter order.
    f.be32(sponsorIdLength).bytes(sponsorId, sponsorIdLength).be32(idLength).bytes(id, idLength).done(0);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
    if ((rc = agreementKey(answer, tempKey)) != SAR_OK) return rc;
    // Key ids from agreements are 32 bits wide, while those of the export and import commands are
    // 16. tempKey is already written when adding the record fails.
    return boundKey(rec, con, algId, skfBe32(answer.data() + 68), handle) == 0 ? SAR_OK : SAR_MEMORYERR;
}

uint32_t skfCmdGenerateKeyWithECC(AgreementHandleNode *agreement, const ECCPUBLICKEYBLOB *key,
                                  const ECCPUBLICKEYBLOB *tempKey, const BYTE *id, ULONG idLength,
                                  KeyHandleNode **handle) {
    if (!agreement) return SAR_INVALIDHANDLEERR;
    if (!key || !tempKey || !id || !handle || idLength > 32) return SAR_INVALIDPARAMERR;
    AgreementHandleNode rec;
    // Works on a copy, taken before the device lock because the lock is found through the
    // container stored in it.
    if (skfAgreementListGet(agreement, &rec) != 0) return SAR_INVALIDHANDLEERR;
    DeviceApiLock apiLock(rec.container.app);
    Frame f(0x86);
    f.ids(rec.container).be32(rec.agreementId);
    // The other side's public key, temporary key and id, in that order; the reply is just the
    // 4-byte key id.
    eccPublic(eccPublic(f, key), tempKey).be32(idLength).bytes(id, idLength).done(4);
    CmdAnswer answer;
    uint32_t rc = f.send(rec.container.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
    if (answer.dataLength != 4) return SAR_FAIL;
    // The key is bound to the container that began the agreement and uses the algorithm chosen
    // then. The agreement record itself is not removed here.
    return boundKey(rec.container, rec.handle, rec.algId, skfBe32(answer.data()), handle) == 0 ? SAR_OK
                                                                                               : SAR_MEMORYERR;
}

// ------------------------------------------------------------------------- public keys and import

uint32_t skfCmdExportPublicKey(ConHandleNode *con, BOOL signFlag, BYTE *blob, ULONG *length) {
    if (!con) return SAR_INVALIDHANDLEERR;
    if (!length) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    uint32_t rc = containerCopy(con, &rec, SAR_INVALIDPARAMERR);
    if (rc != SAR_OK) return rc;
    DeviceApiLock apiLock(rec.app);
    // P1 names the key the other way round from the certificate commands.
    Frame f(0x88, signFlag ? 0 : 1);
    f.ids(rec).done(0);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    if ((rc = mapA(answer.sw)) != SAR_OK) return rc;
    if (answer.dataLength < 4) return SAR_FAIL;
    uint32_t bits = skfBe32(answer.data());
    const uint8_t *p = answer.data() + 4;
    // The bit length alone decides the kind of key: 256 means SM2, other sizes are read as RSA.
    bool ecc = bits == 256;
    // Caps kb at 256 bytes, the room in the modulus field.
    if (!ecc && bits > 2048) return SAR_FAIL;
    uint32_t kb = bits / 8;
    // SM2 needs 68 bytes in all; a 1024-bit RSA key needs 4 + 128 + 4 = 136.
    if (answer.dataLength < 4 + (ecc ? 64 : kb + 4)) return SAR_FAIL;
    // The caller gets the whole blob structure, so this is its size and not the length of the key.
    // It depends on the reply, which is why even a length query asks the token.
    uint32_t need = ecc ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB);
    if (!blob) {
        *length = need;
        return SAR_OK;
    }
    if (*length < need) {
        *length = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (ecc) {
        auto *key = reinterpret_cast<ECCPUBLICKEYBLOB *>(blob);
        std::memset(key, 0, sizeof *key);
        key->BitLen = 256;
        eccPoint(key, p);
    } else {
        auto *key = reinterpret_cast<RSAPUBLICKEYBLOB *>(blob);
        // Clears the padding in front of a short modulus; the remaining fields are all assigned
        // below.
        std::memset(key->Modulus, 0, sizeof key->Modulus);
        key->AlgID = kRsaAlgId;
        key->BitLen = bits;
        rightAlign(key->Modulus, sizeof key->Modulus, p, kb);
        std::memcpy(key->PublicExponent, p + kb, 4);
    }
    *length = need;
    return SAR_OK;
}

uint32_t skfCmdImportSessionKey(ConHandleNode *con, ULONG algId, const BYTE *wrapped, ULONG wrappedLength,
                                KeyHandleNode **handle) {
    ULONG type = 0;
    // Asks the token for the container's present type instead of trusting the record. It also
    // rejects a null or unknown handle, and it takes and releases the device lock before this
    // function takes its own.
    uint32_t rc = skfCmdGetContainerInfo(con, &type);
    if (rc != SAR_OK) return rc;
    if (!wrapped || wrappedLength == 0 || !handle) return SAR_INVALIDPARAMERR;
    ConRecord rec;
    if ((rc = containerCopy(con, &rec, SAR_INVALIDHANDLEERR)) != SAR_OK) return rc;
    Frame f(0xA0);
    f.ids(rec).be32(algId);
    // An RSA container gets the wrapped bytes as they are. For other types the buffer is read as
    // an ECCCIPHERBLOB, so it must hold one complete with its cipher text.
    if (type == 1) {
        f.be32(wrappedLength).bytes(wrapped, wrappedLength);
    } else {
        auto *c = reinterpret_cast<const ECCCIPHERBLOB *>(wrapped);
        if (c->CipherLen > kUkeyMaxRequest) return SAR_INDATALENERR;
        // 104 is the fixed part that follows: bit length 4, X, Y and HASH 96, cipher length 4. A
        // 16-byte cipher is announced as 120. The check above keeps the sum from wrapping.
        f.be32(c->CipherLen + 104).be32(256).tail(c->XCoordinate, 64, 32).tail(c->YCoordinate, 64, 32);
        f.bytes(c->HASH, 32).be32(c->CipherLen).bytes(c->Cipher, c->CipherLen);
    }
    f.done(2);
    if (!f.fits()) return SAR_INDATALENERR;
    DeviceApiLock apiLock(rec.app);
    CmdAnswer answer;
    rc = f.send(rec.appCopy.transport, kReplyLimit, &answer);
    if (rc != 0) return rc;
    static const StatusWord map[] = {{0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A84, SAR_NO_ROOM},
                                     {0x6A99, SAR_NOTSUPPORTYETERR},       {0x6A93, SAR_FILE_NOT_EXIST},
                                     {0x6A94, SAR_KEYNOTFOUNTERR},         {0x6A95, SAR_KEYNOTFOUNTERR},
                                     {0x6982, SAR_USER_NOT_LOGGED_IN}};
    if ((rc = mapOf(answer.sw, map)) != SAR_OK) return rc;
    // The reply is exactly the 16-bit id of the imported key, matching the expected length of 2.
    if (answer.dataLength != 2) return SAR_FAIL;
    return boundKey(rec, con, algId, skfBe16(answer.data()), handle) == 0 ? SAR_OK : SAR_FAIL;
}

}  // namespace pelko
