// Owners of the OpenSSL objects the TLS control unit uses, so every path frees what it made, and the pass-phrase
// callback that keeps every PEM read from prompting on a terminal.
#pragma once

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace vyrn_tls
{

struct BioFree {
    void operator()(BIO* p) const
    {
        BIO_free(p);
    }
};
struct X509Free {
    void operator()(X509* p) const
    {
        X509_free(p);
    }
};
struct EvpKeyFree {
    void operator()(EVP_PKEY* p) const
    {
        EVP_PKEY_free(p);
    }
};
struct StoreFree {
    void operator()(X509_STORE* p) const
    {
        X509_STORE_free(p);
    }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const
    {
        X509_STORE_CTX_free(p);
    }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * p) const
    {
        sk_X509_INFO_pop_free(p, X509_INFO_free);
    }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

// The pass-phrase callback of every PEM read: supplies none, so an encrypted item fails at once.
int refusePassphrase(char* buf, int size, int rwflag, void* userdata);

// A read-only memory BIO over the bytes (which must outlive it).
BioPtr memoryBio(const QByteArray& bytes);

// Empties the thread's OpenSSL error queue when it goes out of scope, so a failed parse leaves no stale error for a
// later call.
struct ErrorQueueGuard {
    ErrorQueueGuard() = default;
    ~ErrorQueueGuard();
    ErrorQueueGuard(const ErrorQueueGuard&) = delete;
    ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

}  // namespace vyrn_tls
