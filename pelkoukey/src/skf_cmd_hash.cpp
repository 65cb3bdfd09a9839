// Hashes and random numbers on the token. The token runs one hash per device: the commands name no context,
// so a second hash on the same device replaces the running one.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "skf_cmd.h"

namespace pelko {

namespace {

// Bounds the reply of the final command as well as that of the init.
constexpr uint32_t kInitReplyLimit = 464;

std::mutex g_hashMutex;
// The list owns the records, newest first. A handle given to callers is the address of one of them
// and is valid while it is listed here.
std::vector<HashHandleNode *> g_hashes;

// Searches by address before reading anything, so an unlisted handle is never dereferenced. The
// caller gets a copy and so need not hold g_hashMutex during the exchange with the token.
bool hashCopy(HashHandleNode *hash, HashHandleNode *copy) {
    std::lock_guard<std::mutex> lock(g_hashMutex);
    if (std::find(g_hashes.begin(), g_hashes.end(), hash) == g_hashes.end()) return false;
    *copy = *hash;
    return true;
}

// One command of the hash family: header, data and an optional expected length.
uint32_t hashExchange(UkeyTransportNode *t, uint8_t ins, uint8_t p2, const uint8_t *data, size_t length, int expected,
                      CmdAnswer *answer) {
    std::vector<uint8_t> frame(7 + length + (expected >= 0 ? 2 : 0));
    skfFrameHeader(frame.data(), 0x80, ins, 0x00, p2, uint16_t(length));
    // The final command passes a null pointer with length 0, which must not reach memcpy.
    if (length) std::memcpy(frame.data() + 7, data, length);
    if (expected >= 0) skfPutBe16(frame.data() + 7 + length, uint32_t(expected));
    uint32_t rc = skfSendFrame(t, frame.data(), frame.size(), answer);
    if (rc != 0) return rc;
    // Status words are not told apart in this family: whatever is not 0x9000 becomes SAR_FAIL.
    return answer->sw == 0x9000 ? SAR_OK : SAR_FAIL;
}

// Data bytes per command: the device's limit, capped at kHashChunk. A limit of 0 counts as not
// set, because a chunk of 0 would keep the loops below from advancing.
uint32_t maxData(DevHandleNode *dev) {
    uint32_t limit = 0;
    if (skfDevGetMaxData(dev, &limit) != 0 || limit == 0) limit = kHashChunk;
    return std::min(limit, kHashChunk);
}

// The digest out of a reply: up to the capacity, a longer reply is a too small buffer.
uint32_t deliverDigest(const CmdAnswer &answer, BYTE *out, ULONG *length) {
    // The callers have already compared the capacity with the digest length of the algorithm. This
    // check goes by the length the token really sent.
    if (answer.dataLength > *length) {
        *length = answer.dataLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, answer.data(), answer.dataLength);
    *length = answer.dataLength;
    return SAR_OK;
}

}  // namespace

// The init admits SM3, SHA-1 and SHA-256, and the two besides SHA-1 both give 32 bytes.
uint32_t skfHashDigestLength(uint32_t algId) { return algId == SGD_SHA1 ? 20 : 32; }

uint32_t skfCmdDigestInit(DevHandleNode *dev, ULONG algId, const ECCPUBLICKEYBLOB *publicKey, const BYTE *id,
                          ULONG idLength, HashHandleNode **out) {
    if (!dev || !skfDevKnown(dev)) return SAR_INVALIDHANDLEERR;
    // The code travels in P2 of the init command; 0 marks an algorithm that is not offered.
    uint8_t code = algId == SGD_SM3 ? 1 : algId == SGD_SHA1 ? 2 : algId == SGD_SHA256 ? 3 : 0;
    if (code == 0) return SAR_INVALIDPARAMERR;
    // SM3 without an id is a plain hash and needs no key. Once an id length is given, both key and
    // id must be there.
    if (algId == SGD_SM3 && idLength != 0 && (!publicKey || !id)) return SAR_INVALIDPARAMERR;
    if (!out) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data;
    if (publicKey && id && idLength != 0) {
        // The token then starts from the signer's Z value: bit length, X, Y, id length, id.
        if (idLength > maxData(dev) - 72) return SAR_INDATALENERR;
        data.resize(72 + idLength);
        skfPutBe32(&data[0], publicKey->BitLen);
        // A 256-bit coordinate stands right-aligned in its 64-byte field, so its value begins at
        // byte 32.
        std::memcpy(&data[4], publicKey->XCoordinate + 32, 32);
        std::memcpy(&data[36], publicKey->YCoordinate + 32, 32);
        skfPutBe32(&data[68], idLength);
        std::memcpy(&data[72], id, idLength);
    }
    UkeyTransportNode *t = nullptr;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDHANDLEERR;
    DeviceApiLock apiLock(dev);
    CmdAnswer answer;
    uint32_t rc = hashExchange(t, 0xB4, code, data.data(), data.size(), -1, &answer);
    if (rc == SAR_OK && answer.dataLength > kInitReplyLimit) rc = ukeyMapTransportError(UKEY_ERR_BUFFER);
    if (rc != SAR_OK) return rc;
    // The handle is made after the token has accepted the start, so a refused init leaves nothing
    // to close. If memory runs out here, the hash started on the token has no handle and the next
    // init replaces it.
    auto *hash = new (std::nothrow) HashHandleNode{dev, t, algId};
    if (!hash) return SAR_MEMORYERR;
    {
        std::lock_guard<std::mutex> lock(g_hashMutex);
        g_hashes.insert(g_hashes.begin(), hash);
    }
    *out = hash;
    return SAR_OK;
}

// Feeds the data to the running hash in chunks; with a chunk of 2000, 4500 bytes go as 2000, 2000
// and 500. After an error partway the earlier chunks are already part of the hash, so the caller
// has to begin again with an init.
uint32_t skfCmdDigestUpdate(HashHandleNode *hash, const BYTE *data, ULONG length) {
    HashHandleNode rec;
    if (!hash || !hashCopy(hash, &rec)) return SAR_INVALIDHANDLEERR;
    if (!data || length == 0) return SAR_INVALIDPARAMERR;
    // Removing a device does not remove its hash records, so the device in the copy may be closed
    // by now.
    if (!skfDevKnown(rec.device)) return SAR_INVALIDHANDLEERR;
    DeviceApiLock apiLock(rec.device);
    uint32_t chunk = maxData(rec.device);
    for (ULONG done = 0; done < length;) {
        uint32_t n = std::min<uint32_t>(chunk, length - done);
        CmdAnswer answer;
        uint32_t rc = hashExchange(rec.transport, 0xB8, 0x00, data + done, n, -1, &answer);
        if (rc != SAR_OK) return rc;
        done += n;
    }
    return SAR_OK;
}

// Ends the hash on the token but keeps the handle listed; skfHashListRemove frees it.
uint32_t skfCmdDigestFinal(HashHandleNode *hash, BYTE *out, ULONG *length) {
    HashHandleNode rec;
    if (!hash) return SAR_INVALIDHANDLEERR;
    if (!hashCopy(hash, &rec)) return SAR_INVALIDPARAMERR;
    if (!length) return SAR_INVALIDPARAMERR;
    uint32_t digest = skfHashDigestLength(rec.algId);
    // The size query and the capacity check below are answered without a command. The hash keeps
    // running, and the caller can come back with a larger buffer.
    if (!out) {
        *length = digest;
        return SAR_OK;
    }
    if (*length < digest) {
        *length = digest;
        return SAR_BUFFER_TOO_SMALL;
    }
    DeviceApiLock apiLock(rec.device);
    CmdAnswer answer;
    uint32_t rc = hashExchange(rec.transport, 0xBA, 0x00, nullptr, 0, int(digest), &answer);
    if (rc == SAR_OK && answer.dataLength > kInitReplyLimit) rc = ukeyMapTransportError(UKEY_ERR_BUFFER);
    if (rc != SAR_OK) return rc;
    return deliverDigest(answer, out, length);
}

uint32_t skfCmdDigest(HashHandleNode *hash, const BYTE *data, ULONG length, BYTE *out, ULONG *outLength) {
    if (!hash || !outLength) return SAR_INVALIDHANDLEERR;
    if (!data) return SAR_INVALIDPARAMERR;
    // Empty input is refused here, so this call cannot give the digest of an empty message.
    if (length == 0) return SAR_INDATALENERR;
    HashHandleNode rec;
    if (!hashCopy(hash, &rec)) return SAR_INVALIDHANDLEERR;
    uint32_t digest = skfHashDigestLength(rec.algId);
    if (!out) {
        *outLength = digest;
        return SAR_OK;
    }
    if (*outLength < digest) {
        *outLength = digest;
        return SAR_BUFFER_TOO_SMALL;
    }
    // The per-device lock covers the whole run: another thread's hash commands could otherwise
    // come between the update and the final of this one.
    DeviceApiLock apiLock(rec.device);
    if (length > maxData(rec.device)) {
        // Both calls take the DeviceApiLock again while this thread holds it, so that lock has to
        // allow re-entry by its owner.
        uint32_t rc = skfCmdDigestUpdate(hash, data, length);
        if (rc != SAR_OK) return rc;
        return skfCmdDigestFinal(hash, out, outLength);
    }
    CmdAnswer answer;
    uint32_t rc = hashExchange(rec.transport, 0xB6, 0x00, data, length, int(digest), &answer);
    if (rc != SAR_OK) return rc;
    return deliverDigest(answer, out, outLength);
}

// Fills the buffer chunk by chunk directly. After an error the chunks before it are already in
// place, so the content of out counts only when SAR_OK comes back.
uint32_t skfCmdGenRandom(DevHandleNode *dev, BYTE *out, ULONG length) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!out || length == 0) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t = nullptr;
    if (!skfDevKnown(dev) || skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    DeviceApiLock apiLock(dev);
    uint32_t chunk = maxData(dev);
    for (ULONG done = 0; done < length;) {
        uint32_t n = std::min<uint32_t>(chunk, length - done);
        // No data field: the length field asks for the chunk's bytes.
        uint8_t frame[7];
        skfFrameHeader(frame, 0x80, 0x50, 0x00, 0x00, uint16_t(n));
        CmdAnswer answer;
        uint32_t rc = skfSendFrame(t, frame, sizeof frame, &answer);
        if (rc != 0) return rc;
        if (answer.sw != 0x9000) return SAR_FAIL;
        if (answer.dataLength > n) return ukeyMapTransportError(UKEY_ERR_BUFFER);
        // Fewer bytes than asked for would leave part of the caller's buffer not random.
        if (answer.dataLength < n) return SAR_FAIL;
        std::memcpy(out + done, answer.data(), n);
        done += n;
    }
    return SAR_OK;
}

// Frees the local record without a command to the token. The untyped handle is only compared with
// the list, so false simply means that it is not an open hash.
bool skfHashListRemove(void *handle) {
    std::lock_guard<std::mutex> lock(g_hashMutex);
    auto it = std::find(g_hashes.begin(), g_hashes.end(), static_cast<HashHandleNode *>(handle));
    if (it == g_hashes.end()) return false;
    delete *it;
    g_hashes.erase(it);
    return true;
}

}  // namespace pelko
