/* A stand-in for the TEE crypto library: the five entry points the bulk crypto provider loads,
 * implemented over OpenSSL. Built several times from this one source; the TEE_STUB_* definitions
 * make a variant misbehave in one chosen way so that the provider's checks can be exercised. */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define TEE_EXPORT __attribute__((visibility("default")))

static EVP_CIPHER* g_sm4;
static EVP_MD* g_sm3;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void fetchAlgorithms(void)
{
    g_sm4 = EVP_CIPHER_fetch(NULL, "SM4-CBC", NULL);
    g_sm3 = EVP_MD_fetch(NULL, "SM3", NULL);
}

/* The library can be unloaded while the process goes on: release what it fetched. */
__attribute__((destructor)) static void releaseAlgorithms(void)
{
    EVP_CIPHER_free(g_sm4);
    EVP_MD_free(g_sm3);
    g_sm4 = NULL;
    g_sm3 = NULL;
}

static int ready(void)
{
    pthread_once(&g_once, fetchAlgorithms);
    return g_sm4 != NULL && g_sm3 != NULL;
}

TEE_EXPORT int get_random(unsigned char* out, uint32_t n)
{
#ifdef TEE_STUB_FAIL_RANDOM
    (void)out;
    (void)n;
    return TEE_STUB_FAIL_RANDOM;
#else
    if (!out || n == 0 || n > 0x7fffffffu)
        return 1;
    return RAND_bytes(out, (int)n) == 1 ? 0 : 2;
#endif
}

static int sm4Cbc(int enc, unsigned char* in, uint32_t inLen, unsigned char* key, unsigned char* iv,
                  unsigned char* out, uint32_t* outLen)
{
    if (!ready() || !in || !key || !iv || !out || !outLen || inLen > 0x7fffffe0u)
        return 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return 2;
    int n1 = 0;
    int n2 = 0;
    int ok = EVP_CipherInit_ex2(ctx, g_sm4, key, iv, enc, NULL) == 1
        && EVP_CipherUpdate(ctx, out, &n1, in, (int)inLen) == 1
        && EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return 3;
    *outLen = (uint32_t)(n1 + n2);
    return 0;
}

TEE_EXPORT int sm4_cbc_enc_func_inter_pkcs7(unsigned char* in, uint32_t inLen, unsigned char* key, unsigned char* iv,
                                            unsigned char* out, uint32_t* outLen)
{
    const int r = sm4Cbc(1, in, inLen, key, iv, out, outLen);
#if defined(TEE_STUB_ENC_ZERO_LENGTH)
    *outLen = 0;
#elif defined(TEE_STUB_ENC_BUFFER_LENGTH)
    /* Claims the whole buffer it was given (plain + 16) whatever the padding produced. */
    *outLen = inLen + 16;
#elif defined(TEE_STUB_ENC_OVERLONG)
    *outLen = inLen + 32;
#endif
    return r;
}

TEE_EXPORT int sm4_cbc_dec_func_inter_pkcs7(unsigned char* in, uint32_t inLen, unsigned char* key, unsigned char* iv,
                                            unsigned char* out, uint32_t* outLen)
{
    /* The caller's buffer is exactly inLen bytes, while EVP may write one block more before it
     * strips the padding: decrypt into our own buffer and copy the plain text out. */
    unsigned char* buf = malloc((size_t)inLen + 16);
    if (!buf)
        return 4;
    uint32_t n = 0;
    const int r = sm4Cbc(0, in, inLen, key, iv, buf, &n);
    if (r == 0) {
        memcpy(out, buf, n);
        *outLen = n;
    }
    OPENSSL_cleanse(buf, (size_t)inLen + 16);
    free(buf);
#ifdef TEE_STUB_DEC_OVERLONG
    *outLen = inLen + 16;
#endif
    return r;
}

TEE_EXPORT int sm3_hmac_func_inter(unsigned char* data, uint32_t dataLen, unsigned char* key, uint32_t keyLen,
                                   unsigned char* mac)
{
#ifdef TEE_STUB_FAIL_HMAC
    (void)data;
    (void)dataLen;
    (void)key;
    (void)keyLen;
    (void)mac;
    return TEE_STUB_FAIL_HMAC;
#else
    unsigned int len = 0;
    if (!ready() || !data || !key || !mac)
        return 1;
    return HMAC(g_sm3, key, (int)keyLen, data, dataLen, mac, &len) != NULL && len == 32 ? 0 : 2;
#endif
}

#ifndef TEE_STUB_NO_HASH
TEE_EXPORT int sm3_hash_func_inter(unsigned char* data, uint32_t dataLen, unsigned char* digest)
{
#ifdef TEE_STUB_FAIL_HASH
    (void)data;
    (void)dataLen;
    (void)digest;
    return TEE_STUB_FAIL_HASH;
#else
    unsigned int len = 0;
    if (!ready() || !data || !digest)
        return 1;
    return EVP_Digest(data, dataLen, digest, &len, g_sm3, NULL) == 1 && len == 32 ? 0 : 2;
#endif
}
#endif
