#include "crypto/vyrn_secure_bytes.h"

#include <openssl/crypto.h>

#include <atomic>

namespace {
std::atomic<SecureWipeObserver> g_wipeObserver{nullptr};
}

void setSecureWipeObserver(SecureWipeObserver observer)
{
    g_wipeObserver.store(observer);
}

void secureWipe(QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        bytes.clear();
        return;
    }
    // data() detaches a shared array first, so only storage this array owns is touched; the other
    // sharers keep their bytes (callers must not share key arrays in the first place).
    char* p = bytes.data();
    const qsizetype n = bytes.size();
    OPENSSL_cleanse(p, static_cast<size_t>(n));
    if (SecureWipeObserver observer = g_wipeObserver.load())
        observer(p, n);
    bytes.clear();
}

SecureBytes::SecureBytes(QByteArray&& bytes) noexcept
    : data_(std::move(bytes))
{
    bytes = QByteArray();
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::move(other.data_))
{
    secureWipe(other.data_);
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this == &other)
        return *this;
    secureWipe(data_);
    data_ = std::move(other.data_);
    other.data_ = QByteArray();
    return *this;
}

SecureBytes::~SecureBytes()
{
    secureWipe(data_);
}
