// Holder of key material (content keys, the local master key). Whatever bytes it held are zeroed
// before their storage is released or replaced; it can be moved but never copied, so no second
// owner of the same storage can survive a wipe.
#pragma once

#include <QByteArray>

// Makes the array's storage private to it (if shared), zeroes every byte and clears it. Use it on
// every plain QByteArray that held key bytes for a moment.
void secureWipe(QByteArray& bytes);

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(QByteArray&& bytes) noexcept;
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    ~SecureBytes();

    QByteArray& bytes() { return data_; }
    const QByteArray& bytes() const { return data_; }
    qsizetype size() const { return data_.size(); }
    bool isEmpty() const { return data_.isEmpty(); }

private:
    QByteArray data_;
};

// Test seam: called by secureWipe right after the bytes were zeroed and before the storage is
// released, with the storage's address and size. Null (the default) disables it.
using SecureWipeObserver = void (*)(const char* data, qsizetype size);
void setSecureWipeObserver(SecureWipeObserver observer);
