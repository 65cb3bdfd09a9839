// Session keys set by value, block ciphers, MACs and the closing of handles.
//
// The token runs the ciphers and MACs; this side buffers partial blocks between update calls,
// pads and unpads (PKCS#5), cuts data into commands of the device limit, and runs SM4-OFB itself
// with the key value it was given. Each key has one padding type and one remainder shared by its
// encryption, decryption and MAC, as the token names nothing but the key id. Updates record the
// new remainder before they send, so a failed command loses that call's blocks.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "skf_cmd.h"

namespace pelko {

namespace {

// Both the fallback and the upper cap for one command's data. 2000 is a whole number of blocks for
// either block size in use (125 * 16, 250 * 8), so chunks of this size do not split a block.
constexpr uint32_t kChunk = 2000;
// Reply limit for init and final commands. skfCmdDecryptFinal sizes its plain text buffer with the
// same constant, so the two uses have to change together.
constexpr uint32_t kInitReplyLimit = 464;
// Has to hold the frame header, 6 fixed bytes, the data and 2 bytes of expected length. Callers
// pass at most one chunk of 2000 bytes, and keyCommand does not check the length itself, so
// raising kChunk means looking at this value too.
constexpr size_t kFrameBuffer = 8192;

// A failed query and a reported limit of 0 both fall back to kChunk, so the chunk loops get a step
// above zero. A device limit of 1000 is used as it is, one of 4096 is cut to 2000.
uint32_t maxData(DevHandleNode *dev) {
    uint32_t limit = 0;
    if (skfDevGetMaxData(dev, &limit) != 0 || limit == 0) limit = kChunk;
    return std::min(limit, kChunk);
}

bool isOfb(uint32_t algId) { return algId == SGD_SM4_OFB; }

// 6A88 and 6A8C, and 6985 where the command carries data of a running operation.
uint32_t cipherStatus(uint16_t sw, bool running) {
    switch (sw) {
    case 0x9000: return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A8C: return SAR_KEYNOTFOUNTERR;
    case 0x6985: return running ? SAR_NOTINITIALIZEERR : SAR_FAIL;
    default: return SAR_FAIL;
    }
}

// Status mapping for the commands that start an operation. It tells a missing file (6A93) and a
// missing login (6982) apart, which cipherStatus folds into SAR_FAIL, and has no case for 6985.
uint32_t initStatus(uint16_t sw) {
    switch (sw) {
    case 0x9000: return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A8C: return SAR_KEYNOTFOUNTERR;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

// One key command: four zero bytes, the key id, the data and the expected length when le >= 0.
// The frame is built on the stack; the answer's data part is checked against the reply limit.
uint32_t keyCommand(UkeyTransportNode *t, uint8_t ins, uint32_t keyId, const uint8_t *data, size_t length, int le,
                    uint32_t replyLimit, CmdAnswer *answer) {
    // The return value speaks for the transport alone: 0 means that an answer arrived, whatever
    // the card said. Callers must still look at answer->sw before they use the data.
    uint8_t frame[kFrameBuffer];
    // The length field counts the 6 fixed bytes and the data but not the expected length that may
    // follow, so a 16-byte block gives 22.
    size_t pos = skfFrameHeader(frame, 0x80, ins, 0x00, 0x00, uint16_t(6 + length));
    std::memset(frame + pos, 0, 4);
    // Only the low 16 bits of the key id travel.
    skfPutBe16(frame + pos + 4, keyId & 0xFFFF);
    pos += 6;
    if (length) std::memcpy(frame + pos, data, length);
    pos += length;
    if (le >= 0) {
        skfPutBe16(frame + pos, uint32_t(le));
        pos += 2;
    }
    uint32_t rc = skfSendFrame(t, frame, pos, answer);
    if (rc != 0) return rc;
    if (answer->dataLength > replyLimit) return ukeyMapTransportError(UKEY_ERR_BUFFER);
    return 0;
}

// Data in chunks of the device limit: one command with insOne when it fits, else insMid for every
// chunk but the last and insLast for it. Every reply is exactly as long as its chunk (longer: a too
// small buffer, shorter: a failure) and lands at the chunk's place of out.
uint32_t encryptChunks(const KeyHandleNode &rec, uint8_t insOne, uint8_t insMid, uint8_t insLast, const uint8_t *data,
                       size_t length, uint8_t *out) {
    // Example with a limit of 2000: 4016 bytes go out as 2000 and 2000 with insMid, then 16 with
    // insLast, while exactly 2000 bytes go out as one insOne. If a later chunk fails, the earlier
    // ones have already been written to out.
    uint32_t chunk = maxData(rec.device);
    for (size_t done = 0; done < length;) {
        size_t n = std::min<size_t>(chunk, length - done);
        bool last = done + n == length;
        uint8_t ins = length <= chunk ? insOne : last ? insLast : insMid;
        CmdAnswer answer;
        uint32_t rc = keyCommand(rec.transport, ins, rec.keyId, data + done, n, 0, 8192, &answer);
        if (rc != 0) return rc;
        if (answer.sw != 0x9000) return cipherStatus(answer.sw, true);
        if (answer.dataLength > n) return ukeyMapTransportError(UKEY_ERR_BUFFER);
        if (answer.dataLength < n) return SAR_FAIL;
        std::memcpy(out + done, answer.data(), n);
        done += n;
    }
    return SAR_OK;
}

// SM4-OFB on this side: V starts at the stored IV; every 16-byte step encrypts V under the key and
// XORs the data with it, a short last step using only the front of its V. One cipher context per
// call with the key set once; OpenSSL's OFB gives exactly this keystream. With writeBack the last
// V becomes the stored IV, so the next call starts with a fresh block.
uint32_t hostOfb(KeyHandleNode *key, const KeyHandleNode &rec, const uint8_t *in, size_t length, uint8_t *out,
                 bool writeBack) {
    // Nothing to do also means that the stored IV stays as it is, even with writeBack.
    if (length == 0) return SAR_OK;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return SAR_MEMORYERR;
    uint8_t v[16] = {};
    // The encrypt direction serves decryption as well, because OFB XORs the same keystream both
    // ways. The IV is read from the caller's record copy, while the new one is written through the
    // key handle further down.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_sm4_ofb(), nullptr, rec.keyValue, rec.iv) == 1;
    // EVP takes int lengths: long data goes through in slices that keep the keystream running.
    for (size_t done = 0; ok && done < length;) {
        // 2^30 fits an int and is a multiple of 16, so each full slice ends on a block boundary.
        size_t n = std::min<size_t>(length - done, size_t(1) << 30);
        int got = 0;
        ok = EVP_EncryptUpdate(ctx, out + done, &got, in + done, int(n)) == 1 && size_t(got) == n;
        done += n;
    }
    ok = ok && EVP_CIPHER_CTX_get_updated_iv(ctx, v, sizeof v) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return SAR_FAIL;
    // Reached on success only: after a failure the stored IV is still the one this call began
    // with, though out may be partly filled.
    if (writeBack) skfKeySetIV(key, v, sizeof v);
    return SAR_OK;
}

// Whole data through the host OFB or, in chunks, to the token.
uint32_t runBlocks(KeyHandleNode *key, const KeyHandleNode &rec, uint8_t insOne, uint8_t insMid, uint8_t insLast,
                   const uint8_t *data, size_t length, uint8_t *out) {
    // OFB needs no device lock, as nothing is sent. For the token the lock spans the whole chunk
    // loop, so other work that takes the same lock cannot slip a command between two chunks of one
    // operation.
    if (isOfb(rec.algId)) return hostOfb(key, rec, data, length, out, true);
    DeviceApiLock apiLock(rec.device);
    return encryptChunks(rec, insOne, insMid, insLast, data, length, out);
}

// The stored remainder followed by the caller's input, in a buffer of input + one block.
std::unique_ptr<uint8_t[]> joinRemainder(const KeyHandleNode &rec, const uint8_t *in, size_t length) {
    // The 16 spare bytes are enough only because the update functions refuse a remainderLength
    // above 16 before they call this. A failed allocation comes back as a null pointer, which they
    // turn into SAR_MEMORYERR.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[length + 16]);
    if (!work) return work;
    std::memcpy(work.get(), rec.remainder, rec.remainderLength);
    std::memcpy(work.get() + rec.remainderLength, in, length);
    return work;
}

// The key record for an operation: a null handle, an unknown handle or a bound key whose
// application or container is closed.
uint32_t keyRecord(KeyHandleNode *key, KeyHandleNode *rec, bool passLookupCode) {
    // The caller gets a local copy of the record. Later skfKeySet... calls go to the key handle
    // and do not show in that copy, so code that needs the old IV or remainder can go on reading
    // it from rec. With passLookupCode, as the final calls use it, the lookup's own error code
    // reaches the caller; otherwise each lookup failure becomes SAR_INVALIDHANDLEERR.
    if (!key) return SAR_INVALIDHANDLEERR;
    uint32_t rc = skfKeyListCopy(key, rec);
    if (rc != 0) return passLookupCode ? rc : SAR_INVALIDHANDLEERR;
    return SAR_OK;
}

uint32_t cipherInit(KeyHandleNode *key, const BLOCKCIPHERPARAM &param, bool encrypt) {
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, false);
    if (rc != SAR_OK) return rc;
    if (param.PaddingType > 1) return SAR_INVALIDPARAMERR;
    // Algorithms with bit 2 set need an IV of exactly one block: 8 bytes for 0x2002, 16 for the
    // others.
    if (rec.algId & 2) {
        uint32_t want = rec.algId == 0x2002 ? 8 : 16;
        if (param.IVLen != want) return SAR_INVALIDPARAMERR;
    }
    // Must come before the memcpy of the IV below, since data has room for MAX_IV_LEN bytes and no
    // more.
    if (param.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    if (isOfb(rec.algId)) {
        if (param.IVLen != 16) return SAR_INVALIDPARAMERR;
        // A key the token made or unwrapped has no value here: OFB would run on a zero key.
        if (rec.keyValueLength == 0) return SAR_NOTSUPPORTYETERR;
        // For OFB the init is purely local: padding and IV are stored with the key and no command
        // is sent. The update, final and one-shot calls then find both in the key record.
        skfKeySetPadding(key, param.PaddingType);
        skfKeySetIV(key, param.IV, 16);
        return SAR_OK;
    }
    // Algorithms with bit 1 set send an IV length of 0 and no IV bytes, whatever the caller
    // supplied. The feedback length is likewise sent as 0 unless bit 4 or bit 8 is set.
    uint32_t ivLength = (rec.algId & 1) ? 0 : param.IVLen;
    uint32_t feedBits = (rec.algId & 0xC) ? param.FeedBitLen : 0;
    uint8_t data[4 + 2 + MAX_IV_LEN + 8];
    size_t pos = 0;
    // The encrypt command leads with the algorithm id and the decrypt command leaves it out. With
    // a 16-byte IV that makes 4 + 2 + 16 + 8 = 30 bytes against 26.
    if (encrypt) {
        skfPutBe32(data, rec.algId);
        pos = 4;
    }
    skfPutBe16(data + pos, ivLength);
    pos += 2;
    std::memcpy(data + pos, param.IV, ivLength);
    pos += ivLength;
    skfPutBe32(data + pos, param.PaddingType);
    skfPutBe32(data + pos + 4, feedBits);
    pos += 8;
    DeviceApiLock apiLock(rec.device);
    CmdAnswer answer;
    rc = keyCommand(rec.transport, encrypt ? 0xA4 : 0xAC, rec.keyId, data, pos, -1, kInitReplyLimit, &answer);
    if (rc != 0) return rc;
    rc = initStatus(answer.sw);
    // The padding type is recorded once the token has accepted the init, so a refused init leaves
    // the earlier type in place.
    if (rc == SAR_OK) skfKeySetPadding(key, param.PaddingType);
    return rc;
}

// The final block of a multi-part operation: one command with the (padded) remainder.
uint32_t finalCommand(const KeyHandleNode &rec, uint8_t ins, const uint8_t *data, size_t length, CmdAnswer *answer) {
    // A length of 0 is allowed: unpadded operations that end on a block boundary still send the
    // command, without data, to finish on the token.
    DeviceApiLock apiLock(rec.device);
    uint32_t rc = keyCommand(rec.transport, ins, rec.keyId, data, length, 0, kInitReplyLimit, answer);
    if (rc != 0) return rc;
    return cipherStatus(answer->sw, false);
}

}  // namespace

// Also tells how many bytes skfCmdSetSymmKey reads from the caller's key. The largest result, 32,
// is what its frame buffer is sized for, so a longer key type needs a larger frame. Ids not listed
// count as 16 bytes.
uint32_t skfSymmKeyLength(uint32_t algId) {
    switch (algId) {
    case 0x2001: case 0x2002: case 0x2004: case 0x2008: case 0x2010:
    case 0x8001: case 0x8002: case 0x8004: case 0x8008: case 0x8010: return 24;
    case 0x10001: case 0x10002: case 0x10004: case 0x10008: case 0x10010: return 32;
    default: return 16;
    }
}

// Padding, remainder handling and length checks all rest on this value. It must not exceed 16, the
// size of the block buffers used here.
uint32_t skfBlockSize(uint32_t algId) {
    switch (algId) {
    case 0x2001: case 0x2002: case 0x2004: case 0x2008: case 0x2010: return 8;
    default: return 16;
    }
}

uint32_t skfMacLength(uint32_t algId) { return algId == 0x2002 || algId == 0x2010 ? 8 : 16; }

// Maps an algorithm id to the CBC id that the MAC init sends. Either the CBC id itself matches or
// its sibling with the low five bits replaced by 0x10: for 0x402 that is (0x402 & ~0x1F) | 0x10 =
// 0x410, so 0x402 and 0x410 both give 0x402. Any other id, such as 0x401, gives 0, which
// skfCmdMacInit rejects.
uint32_t skfMacFamily(uint32_t algId) {
    static const uint32_t families[] = {0x102, 0x202, 0x402, 0x2002, 0x4002, 0x8002, 0x10002};
    for (uint32_t cbc : families)
        if (algId == cbc || algId == ((cbc & ~0x1Fu) | 0x10)) return cbc;
    return 0;
}

uint32_t skfCmdSetSymmKey(DevHandleNode *dev, const BYTE *key, ULONG algId, KeyHandleNode **out) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    UkeyTransportNode *t = nullptr;
    // A null device is an invalid handle, but a device that is not known or has no transport is
    // reported as an invalid parameter.
    if (!skfDevKnown(dev) || skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    if (!key || !out) return SAR_INVALIDPARAMERR;
    uint32_t keyLength = skfSymmKeyLength(algId);
    uint8_t frame[7 + 4 + 4 + 2 + 32 + 2];
    // The length covers 4 zero bytes, the algorithm id, the 2-byte key length and the key: 10 + 24
    // = 34 for a 24-byte key. The trailing 2 is the expected reply length, the size of the key id.
    size_t pos = skfFrameHeader(frame, 0x80, 0xA2, 0x00, 0x00, uint16_t(10 + keyLength));
    std::memset(frame + pos, 0, 4);
    skfPutBe32(frame + pos + 4, algId);
    skfPutBe16(frame + pos + 8, keyLength);
    pos += 10;
    std::memcpy(frame + pos, key, keyLength);
    pos += keyLength;
    skfPutBe16(frame + pos, 2);
    pos += 2;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, pos, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000: break;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    case 0x6A99: return SAR_NOTSUPPORTYETERR;
    default: return SAR_FAIL;
    }
    // The reply has to be exactly the two-byte key id, which names the key in the later commands.
    if (answer.dataLength != 2) return SAR_FAIL;
    KeyHandleNode *k = nullptr;
    rc = skfKeyListAdd(dev, t, algId, skfBe16(answer.data()), nullptr, nullptr, 0, &k);
    if (rc != 0) return SAR_MEMORYERR;
    // The value is kept on this side because hostOfb needs it; cipherInit refuses OFB for a key
    // whose keyValueLength is 0.
    skfKeySetValue(k, key, keyLength);
    *out = k;
    return SAR_OK;
}

uint32_t skfCmdEncryptInit(KeyHandleNode *key, const BLOCKCIPHERPARAM &param) { return cipherInit(key, param, true); }

uint32_t skfCmdDecryptInit(KeyHandleNode *key, const BLOCKCIPHERPARAM &param) { return cipherInit(key, param, false); }

uint32_t skfCmdEncrypt(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength) {
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!in) return SAR_INVALIDPARAMERR;
    if (length == 0) return SAR_INDATALENERR;
    if (!outLength) return SAR_INVALIDPARAMERR;
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, false);
    if (rc != SAR_OK) return rc;
    uint32_t block = skfBlockSize(rec.algId);
    size_t need = length;
    if (rec.padding == 0) {
        if (!isOfb(rec.algId) && length % block != 0) return SAR_INDATALENERR;
    } else {
        // Padding adds between one byte and a full block, so that it can be told from data later.
        // With 16-byte blocks, 20 bytes become 32 and 16 bytes also become 32.
        need = length + (block - length % block);
    }
    // A size query ends here, before any command is sent or any state of the key changes.
    if (!out) {
        *outLength = ULONG(need);
        return SAR_OK;
    }
    if (*outLength < need) {
        *outLength = ULONG(need);
        return SAR_BUFFER_TOO_SMALL;
    }
    // The data is copied so that the padding can follow it directly without touching the caller's
    // input. For 20 bytes the memset below writes 12 bytes of value 12; without padding it writes
    // none.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size_t(length) + block]());
    if (!work) return SAR_MEMORYERR;
    std::memcpy(work.get(), in, length);
    std::memset(work.get() + length, int(need - length), need - length);
    rc = runBlocks(key, rec, 0xA6, 0xA8, 0xAA, work.get(), need, out);
    if (rc != SAR_OK) return rc;
    *outLength = ULONG(need);
    return SAR_OK;
}

uint32_t skfCmdEncryptUpdate(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength) {
    // Tested before the handle, so an empty update reports an invalid parameter even for a null
    // key, and sets the output length to 0.
    if (length == 0) {
        if (outLength) *outLength = 0;
        return SAR_INVALIDPARAMERR;
    }
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!in || !outLength) return SAR_INVALIDPARAMERR;
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, false);
    if (rc != SAR_OK) return rc;
    if (rec.remainderLength > 16) return SAR_BUFFER_TOO_SMALL;
    uint32_t block = skfBlockSize(rec.algId);
    size_t total = rec.remainderLength + size_t(length);
    // Only whole blocks are processed now. With 5 bytes held, 30 new ones and 16-byte blocks,
    // total is 35: 32 go out and 3 become the new remainder.
    size_t whole = total - total % block;
    if (!out) {
        *outLength = ULONG(whole);
        return SAR_OK;
    }
    if (*outLength < whole) {
        *outLength = ULONG(whole);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::unique_ptr<uint8_t[]> work = joinRemainder(rec, in, length);
    if (!work) return SAR_MEMORYERR;
    skfKeySetRemainder(key, work.get() + whole, uint32_t(total - whole));
    // All three instruction slots take the same code, because no chunk of an update is the end of
    // the operation; the ending 0xAA comes from skfCmdEncryptFinal. When whole is 0 nothing is
    // sent and the reported length is 0.
    if (whole > 0 && (rc = runBlocks(key, rec, 0xA8, 0xA8, 0xA8, work.get(), whole, out)) != SAR_OK) return rc;
    *outLength = ULONG(whole);
    return SAR_OK;
}

uint32_t skfCmdEncryptFinal(KeyHandleNode *key, BYTE *out, ULONG *outLength) {
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!outLength) return SAR_INVALIDPARAMERR;
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, true);
    if (rc != SAR_OK) return rc;
    if (rec.remainderLength > 16) return SAR_BUFFER_TOO_SMALL;
    uint32_t block = skfBlockSize(rec.algId);
    // An encrypt update leaves less than one block. A full one can be left by a padded decrypt
    // update on the same key, as both share the remainder, and it would leave no room for padding
    // in last.
    if (rec.remainderLength >= block) return SAR_INDATALENERR;
    uint8_t last[16];
    std::memcpy(last, rec.remainder, rec.remainderLength);
    size_t need = 0;
    // 3 held bytes with 16-byte blocks get 13 bytes of value 13, and an empty remainder becomes a
    // full block of value 16. Without padding a partial block cannot be completed and is refused.
    if (rec.padding == 1) {
        std::memset(last + rec.remainderLength, int(block - rec.remainderLength), block - rec.remainderLength);
        need = block;
    } else if (rec.remainderLength != 0) {
        return SAR_INDATALENERR;
    }
    if (!out) {
        *outLength = ULONG(need);
        return SAR_OK;
    }
    if (*outLength < need) {
        *outLength = ULONG(need);
        return SAR_BUFFER_TOO_SMALL;
    }
    if (isOfb(rec.algId)) {
        // No write-back: the stored IV stays where the last update left it.
        rc = hostOfb(key, rec, last, need, out, false);
        if (rc != SAR_OK) return rc;
        *outLength = ULONG(need);
    } else {
        CmdAnswer answer;
        rc = finalCommand(rec, 0xAA, last, need, &answer);
        if (rc != SAR_OK) return rc;
        // The token's answer may be longer than need, up to the reply limit, so it is measured
        // against the caller's real room before the copy.
        if (answer.dataLength > *outLength) {
            *outLength = answer.dataLength;
            return SAR_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, answer.data(), answer.dataLength);
        *outLength = answer.dataLength;
    }
    // Cleared on success alone, so a size query or a buffer found too small before the command
    // leaves the held bytes for the next try.
    skfKeySetRemainder(key, nullptr, 0);
    return SAR_OK;
}

uint32_t skfCmdDecrypt(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength) {
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!in || length == 0 || !outLength) return SAR_INVALIDPARAMERR;
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, false);
    if (rc != SAR_OK) return rc;
    uint32_t block = skfBlockSize(rec.algId);
    bool ofb = isOfb(rec.algId);
    // Padded data must be whole blocks even for OFB, since encryption filled it up to a block.
    // Unpadded OFB may have any length.
    if ((!ofb || rec.padding == 1) && length % block != 0) return SAR_INDATALENERR;
    if (!out) {
        *outLength = length;
        return SAR_OK;
    }
    // Room for the full input length is required even when less will be reported, because the
    // padding is written to out before it is cut off.
    if (*outLength < length) {
        *outLength = length;
        return SAR_BUFFER_TOO_SMALL;
    }
    size_t produced = 0;
    if (ofb) {
        rc = hostOfb(key, rec, in, length, out, true);
        if (rc != SAR_OK) return rc;
        produced = length;
        if (rec.padding == 1) {
            uint8_t n = out[length - 1];
            // The bounds come first, so that the loop below cannot step back past the start of
            // out. Example: a last byte of 5 requires the last five bytes all to be 5, and
            // produced drops by 5.
            if (n > 16 || n > length) return SAR_INDATAERR;
            for (size_t i = length - n; i < length; ++i)
                if (out[i] != n) return SAR_INDATAERR;
            produced -= n;
        }
    } else {
        // A loop of its own instead of encryptChunks, because here a reply may be shorter than its
        // chunk. That is why produced, and not done, gives the place in out.
        DeviceApiLock apiLock(rec.device);
        uint32_t chunk = maxData(rec.device);
        uint32_t lastReply = 0;
        for (size_t done = 0; done < length;) {
            size_t n = std::min<size_t>(chunk, length - done);
            uint8_t ins = length <= chunk ? 0xAE : done + n == length ? 0xB2 : 0xB0;
            CmdAnswer answer;
            rc = keyCommand(rec.transport, ins, rec.keyId, in + done, n, 0, 8192, &answer);
            if (rc != 0) return rc;
            if (answer.sw != 0x9000) return cipherStatus(answer.sw, true);
            if (answer.dataLength > n) return ukeyMapTransportError(UKEY_ERR_BUFFER);
            // A shorter plain text is accepted: the next one follows it.
            std::memcpy(out + produced, answer.data(), answer.dataLength);
            produced += answer.dataLength;
            lastReply = answer.dataLength;
            done += n;
        }
        if (rec.padding == 1) {
            // The last byte is the padding count. It may not exceed the last reply, so the cut
            // stays inside the final chunk's plain text, and an empty last reply is an error
            // because there is no count to read.
            uint8_t n = lastReply ? out[produced - 1] : 0;
            if (lastReply == 0 || n > block || n > lastReply) return SAR_INDATAERR;
            produced -= n;
        }
    }
    *outLength = ULONG(produced);
    return SAR_OK;
}

uint32_t skfCmdDecryptUpdate(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength) {
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!in || length == 0 || !outLength) return SAR_INVALIDPARAMERR;
    // The size query answers with the input length without looking at the key record.
    if (!out) {
        *outLength = length;
        return SAR_OK;
    }
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, false);
    if (rc != SAR_OK) return rc;
    if (rec.remainderLength > 16) return SAR_BUFFER_TOO_SMALL;
    uint32_t block = skfBlockSize(rec.algId);
    size_t total = rec.remainderLength + size_t(length);
    // With padding the last whole block may be the padding: the final decides.
    size_t held = rec.padding == 1 && total % block == 0 ? block : total % block;
    size_t whole = total - held;
    if (*outLength < whole) {
        *outLength = ULONG(whole);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::unique_ptr<uint8_t[]> work = joinRemainder(rec, in, length);
    if (!work) return SAR_MEMORYERR;
    skfKeySetRemainder(key, work.get() + whole, uint32_t(held));
    if (whole > 0) {
        if (isOfb(rec.algId)) {
            rc = hostOfb(key, rec, work.get(), whole, out, true);
            if (rc != SAR_OK) return rc;
        } else {
            DeviceApiLock apiLock(rec.device);
            uint32_t chunk = maxData(rec.device);
            for (size_t done = 0; done < whole;) {
                size_t n = std::min<size_t>(chunk, whole - done);
                CmdAnswer answer;
                // The expected length is stated and the reply must match it exactly, unlike in
                // skfCmdDecrypt: padding is not removed before the final, so each chunk gives back
                // as many bytes as it had.
                rc = keyCommand(rec.transport, 0xB0, rec.keyId, work.get() + done, n, int(n), 8192, &answer);
                if (rc != 0) return rc;
                if (answer.sw != 0x9000) return cipherStatus(answer.sw, true);
                if (answer.dataLength > n) return ukeyMapTransportError(UKEY_ERR_BUFFER);
                if (answer.dataLength < n) return SAR_FAIL;
                std::memcpy(out + done, answer.data(), n);
                done += n;
            }
        }
    }
    *outLength = ULONG(whole);
    return SAR_OK;
}

uint32_t skfCmdDecryptFinal(KeyHandleNode *key, BYTE *out, ULONG *outLength) {
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!outLength) return SAR_INVALIDPARAMERR;
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, true);
    if (rc != SAR_OK) return rc;
    uint32_t block = skfBlockSize(rec.algId);
    // One block is the upper bound given to a size query; the real length is known only after
    // decryption.
    if (!out) {
        *outLength = block;
        return SAR_OK;
    }
    if (rec.remainderLength > 16) return SAR_BUFFER_TOO_SMALL;
    // A padded message must end with exactly one held block, which skfCmdDecryptUpdate leaves when
    // the total was a whole number of blocks. Anything else means that the cipher text was cut
    // short or was empty.
    if (rec.padding == 1 && rec.remainderLength != block) return SAR_INDATAERR;
    // Decryption goes into a local buffer first, so the length without padding can be compared
    // with the caller's room before out is touched. finalCommand refuses replies above
    // kInitReplyLimit, which keeps the copy within this array.
    uint8_t plain[kInitReplyLimit];
    size_t produced = 0;
    if (isOfb(rec.algId)) {
        rc = hostOfb(key, rec, rec.remainder, rec.remainderLength, plain, false);
        if (rc != SAR_OK) return rc;
        produced = rec.remainderLength;
        if (rec.padding == 1) {
            uint8_t n = plain[produced - 1];
            if (n > 16) return SAR_INDATAERR;
            for (size_t i = produced - n; i < produced; ++i)
                if (plain[i] != n) return SAR_INDATAERR;
            produced -= n;
        }
    } else {
        CmdAnswer answer;
        rc = finalCommand(rec, 0xB2, rec.remainder, rec.remainderLength, &answer);
        if (rc != SAR_OK) return rc;
        produced = answer.dataLength;
        std::memcpy(plain, answer.data(), produced);
        if (rec.padding == 1) {
            uint8_t n = produced ? plain[produced - 1] : 0;
            if (produced == 0 || n > block || n > produced) return SAR_INDATAERR;
            produced -= n;
        }
    }
    if (produced > *outLength) {
        *outLength = ULONG(produced);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, plain, produced);
    *outLength = ULONG(produced);
    skfKeySetRemainder(key, nullptr, 0);
    return SAR_OK;
}

uint32_t skfCmdMacInit(KeyHandleNode *key, const BLOCKCIPHERPARAM *param, MacHandleNode **out) {
    KeyHandleNode rec;
    uint32_t rc = keyRecord(key, &rec, false);
    if (rc != SAR_OK) return rc;
    if (!param || !out) return SAR_INVALIDPARAMERR;
    // The MAC runs under the CBC id even if the key was set with the sibling id. The padding field
    // is sent as 0, whatever param says.
    uint32_t family = skfMacFamily(rec.algId);
    if (family == 0 || param->IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    uint8_t data[4 + 2 + MAX_IV_LEN + 8];
    skfPutBe32(data, family);
    skfPutBe16(data + 4, param->IVLen);
    std::memcpy(data + 6, param->IV, param->IVLen);
    size_t pos = 6 + param->IVLen;
    skfPutBe32(data + pos, 0);
    skfPutBe32(data + pos + 4, param->FeedBitLen);
    pos += 8;
    {
        // The block ends the device lock before the MAC list is changed.
        DeviceApiLock apiLock(rec.device);
        CmdAnswer answer;
        rc = keyCommand(rec.transport, 0xBC, rec.keyId, data, pos, -1, kInitReplyLimit, &answer);
        if (rc != 0) return rc;
        rc = initStatus(answer.sw);
        if (rc != SAR_OK) return rc;
    }
    return skfMacListAdd(key, out) == 0 ? SAR_OK : SAR_MEMORYERR;
}

namespace {

// Resolves a MAC handle in two steps, to its key and then to that key's record. The key handle is
// returned too, because updates store their remainder through it.
uint32_t macRecord(MacHandleNode *mac, KeyHandleNode **key, KeyHandleNode *rec, bool passLookupCode) {
    if (!mac || skfMacListGet(mac, key) != 0) return SAR_INVALIDHANDLEERR;
    return keyRecord(*key, rec, passLookupCode);
}

}  // namespace

uint32_t skfCmdMac(MacHandleNode *mac, const BYTE *data, ULONG length, BYTE *out, ULONG *outLength) {
    KeyHandleNode *key = nullptr;
    KeyHandleNode rec;
    uint32_t rc = macRecord(mac, &key, &rec, false);
    if (rc != SAR_OK) return rc;
    if (!data || length == 0 || !outLength) return SAR_INVALIDPARAMERR;
    uint32_t macLength = skfMacLength(rec.algId);
    if (!out) {
        *outLength = macLength;
        return SAR_OK;
    }
    if (*outLength < macLength) {
        *outLength = macLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    // The MAC is the end of the CBC output: keep its last bytes across the chunks' replies.
    uint8_t tail[16] = {};
    size_t tailLength = 0;
    DeviceApiLock apiLock(rec.device);
    uint32_t chunk = maxData(rec.device);
    for (size_t done = 0; done < length;) {
        size_t n = std::min<size_t>(chunk, length - done);
        // Data that fits one command uses the MAC instruction 0xBE. Longer data uses the same
        // instructions as a multi-part encryption, 0xA8 and then 0xAA, and the MAC is cut from the
        // replies.
        uint8_t ins = length <= chunk ? 0xBE : done + n == length ? 0xAA : 0xA8;
        CmdAnswer answer;
        rc = keyCommand(rec.transport, ins, rec.keyId, data + done, n, 0, 8192, &answer);
        if (rc != 0) return rc;
        if (answer.sw != 0x9000) return cipherStatus(answer.sw, false);
        if (answer.dataLength != n) return SAR_FAIL;
        // Keeps the last macLength bytes seen so far. If a 16-byte tail is full and the final
        // chunk has 8 bytes, keep is 8 and old is 8: the tail's last 8 bytes move to the front and
        // the new 8 follow. A chunk of 16 or more replaces the tail completely.
        size_t keep = std::min<size_t>(n, macLength);
        size_t old = std::min(tailLength, size_t(macLength) - keep);
        std::memmove(tail, tail + tailLength - old, old);
        std::memcpy(tail + old, answer.data() + n - keep, keep);
        tailLength = old + keep;
        done += n;
    }
    // Happens when the whole input was shorter than one MAC, for example 8 bytes with a 16-byte
    // MAC.
    if (tailLength < macLength) return SAR_FAIL;
    std::memcpy(out, tail, macLength);
    *outLength = macLength;
    return SAR_OK;
}

uint32_t skfCmdMacUpdate(MacHandleNode *mac, const BYTE *data, ULONG length) {
    if (!mac) return SAR_INVALIDHANDLEERR;
    if (!data || length == 0) return SAR_INVALIDPARAMERR;
    KeyHandleNode *key = nullptr;
    KeyHandleNode rec;
    uint32_t rc = macRecord(mac, &key, &rec, false);
    if (rc != SAR_OK) return rc;
    if (rec.remainderLength > 16) return SAR_BUFFER_TOO_SMALL;
    uint32_t block = skfBlockSize(rec.algId);
    size_t total = rec.remainderLength + size_t(length);
    size_t whole = total - total % block;
    std::unique_ptr<uint8_t[]> work = joinRemainder(rec, data, length);
    if (!work) return SAR_MEMORYERR;
    skfKeySetRemainder(key, work.get() + whole, uint32_t(total - whole));
    if (whole == 0) return SAR_OK;
    DeviceApiLock apiLock(rec.device);
    // Rounded down to whole blocks, so no command splits one: a limit of 1000 with 16-byte blocks
    // gives 62 * 16 = 992.
    uint32_t chunk = maxData(rec.device) / block * block;
    for (size_t done = 0; done < whole;) {
        size_t n = std::min<size_t>(chunk, whole - done);
        CmdAnswer answer;
        // The reply's data is not used, just its status. The running MAC stays on the token until
        // skfCmdMacFinal fetches it.
        rc = keyCommand(rec.transport, 0xC0, rec.keyId, work.get() + done, n, 0, 8192, &answer);
        if (rc != 0) return rc;
        if (answer.sw != 0x9000) return cipherStatus(answer.sw, false);
        done += n;
    }
    return SAR_OK;
}

uint32_t skfCmdMacFinal(MacHandleNode *mac, BYTE *out, ULONG *outLength) {
    if (!mac) return SAR_INVALIDHANDLEERR;
    if (!outLength) return SAR_INVALIDPARAMERR;
    KeyHandleNode *key = nullptr;
    KeyHandleNode rec;
    uint32_t rc = macRecord(mac, &key, &rec, true);
    if (rc != SAR_OK) return rc;
    uint32_t macLength = skfMacLength(rec.algId);
    // The size query comes before the test for held bytes, so it succeeds even while a partial
    // block is waiting.
    if (!out) {
        *outLength = macLength;
        return SAR_OK;
    }
    if (*outLength < macLength) {
        *outLength = macLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    // The final command carries no data: bytes still held would be left out of the MAC, and two
    // messages differing only in their tail would get the same one.
    if (rec.remainderLength != 0) return SAR_INDATALENERR;
    DeviceApiLock apiLock(rec.device);
    CmdAnswer answer;
    // 16 bytes are requested for every algorithm, and the first macLength of them are handed out,
    // which is 8 for the short MACs.
    rc = keyCommand(rec.transport, 0xC2, rec.keyId, nullptr, 0, 16, 8192, &answer);
    if (rc != 0) return rc;
    if (answer.sw != 0x9000) return answer.sw == 0x6A8C ? SAR_KEYNOTFOUNTERR : SAR_FAIL;
    if (answer.dataLength < macLength) return SAR_FAIL;
    std::memcpy(out, answer.data(), macLength);
    *outLength = macLength;
    return SAR_OK;
}

uint32_t skfCmdCloseHandle(void *handle) {
    // The handle carries no type, so the lists are tried in turn: keys, MACs, agreements, hashes.
    // The key and agreement calls return 0 when they closed it, the two remove calls return true.
    // A handle found in none of them is an invalid parameter.
    if (!handle) return SAR_INVALIDHANDLEERR;
    // Keys and agreements are dropped on the token while their list is still locked; the
    // transport's own per-disk lock keeps the exchange whole without the per-device API lock.
    uint32_t rc = skfKeyListClose(handle, [](const KeyHandleNode &key) {
        // No command for this id: keyCommand sends the low 16 bits only, so the token would be
        // asked to drop key 0xFFFF.
        if (key.keyId == 0xFFFFFFFF) return;
        CmdAnswer answer;
        // The result is ignored on purpose of the flow: the handle is closed on this side even if
        // the token cannot be reached.
        keyCommand(key.transport, 0xC4, key.keyId, nullptr, 0, -1, 8192, &answer);
    });
    if (rc == 0) return SAR_OK;
    // Closing a MAC sends nothing to the token and leaves its key handle open.
    if (skfMacListRemove(handle)) return SAR_OK;
    rc = skfAgreementListClose(handle, [](const AgreementHandleNode &agreement) {
        uint8_t frame[5] = {0x80, 0x05, 0x04, uint8_t(agreement.agreementId), 0x00};
        CmdAnswer answer;
        skfSendFrame(agreement.container.appCopy.transport, frame, sizeof frame, &answer);
    });
    if (rc == 0) return SAR_OK;
    if (skfHashListRemove(handle)) return SAR_OK;
    return SAR_INVALIDPARAMERR;
}

}  // namespace pelko
