// The master-key file's reader: whether the file may be trusted, and its strict parse into key
// buffers that are wiped, so the key's text leaves no copy in freed memory.
#include "crypto/vyrn_master_key_file.h"

#include "core/vyrn_error_kit.h"

#include <QFile>
#include <QtGlobal>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr int kMasterKeySize = 48;

QByteArray pathBytes(const QString& path)
{
    return QFile::encodeName(path);
}

// Heap storage for key text that is wiped whenever it is released, including on growth.
class WipedBuffer {
public:
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { release(); }

    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void setSize(size_t n) { size_ = n; }

    bool reserve(size_t n)
    {
        if (n <= capacity_)
            return true;
        char* grown = static_cast<char*>(std::malloc(n));
        if (!grown)
            return false;
        if (size_)
            std::memcpy(grown, data_, size_);
        const size_t kept = size_;
        release();
        data_ = grown;
        size_ = kept;
        capacity_ = n;
        return true;
    }

private:
    void release()
    {
        if (data_) {
            OPENSSL_cleanse(data_, capacity_);
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

bool readAll(int fd, size_t sizeHint, WipedBuffer* out)
{
    if (!out->reserve(sizeHint + 1))
        return false;
    for (;;) {
        if (out->size() == out->capacity() && !out->reserve(out->capacity() * 2))
            return false;
        const ssize_t r = ::read(fd, out->data() + out->size(), out->capacity() - out->size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        out->setSize(out->size() + size_t(r));
    }
}

// Lenient base64 decoding in the same way as QByteArray::fromBase64 without options (characters
// outside the alphabet, '=' included, are skipped), straight into a fixed buffer. Counts every
// decoded byte, so a caller can tell an exact size from one that overflowed.
class Base64Sink {
public:
    Base64Sink(unsigned char* out, size_t capacity) : out_(out), capacity_(capacity) {}
    ~Base64Sink() { OPENSSL_cleanse(&bits_, sizeof(bits_)); }

    void put(unsigned int ch)
    {
        int d = -1;
        if (ch >= 'A' && ch <= 'Z')
            d = int(ch - 'A');
        else if (ch >= 'a' && ch <= 'z')
            d = int(ch - 'a') + 26;
        else if (ch >= '0' && ch <= '9')
            d = int(ch - '0') + 52;
        else if (ch == '+')
            d = 62;
        else if (ch == '/')
            d = 63;
        if (d < 0)
            return;
        bits_ = (bits_ << 6) | unsigned(d);
        nbits_ += 6;
        if (nbits_ >= 8) {
            nbits_ -= 8;
            if (count_ < capacity_)
                out_[count_] = static_cast<unsigned char>(bits_ >> nbits_);
            ++count_;
            bits_ &= (1u << nbits_) - 1;
        }
    }
    size_t count() const { return count_; }

private:
    unsigned char* out_;
    size_t capacity_;
    size_t count_ = 0;
    unsigned int bits_ = 0;
    int nbits_ = 0;
};

// A strict reader for the small, flat key file. It checks that the whole text is one JSON object
// and feeds the two key members straight from the file buffer into fixed key buffers, so the base64
// text is never copied into storage that is freed without being wiped (a general JSON document
// would keep its own copies of every string).
class MasterKeyFileReader {
public:
    MasterKeyFileReader(const char* begin, const char* end) : p_(begin), end_(end) {}
    ~MasterKeyFileReader()
    {
        OPENSSL_cleanse(enc_, sizeof(enc_));
        OPENSSL_cleanse(mac_, sizeof(mac_));
    }

    // True when the text is a JSON object whose version is the number 1 and whose two keys decode
    // to exactly 16 and 32 bytes; the key is then in enc() and mac().
    bool parse()
    {
        skipSpace();
        if (!object(0, true))
            return false;
        skipSpace();
        return p_ == end_ && versionIsOne_ && encSize_ == sizeof(enc_) && macSize_ == sizeof(mac_);
    }
    const unsigned char* enc() const { return enc_; }
    const unsigned char* mac() const { return mac_; }

private:
    enum class Member { Other, Version, Enc, Mac };
    static constexpr int kMaxDepth = 512;  // deeper than any real file, shallow enough for the stack

    void skipSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool hex4(unsigned int* value)
    {
        if (end_ - p_ < 4)
            return false;
        unsigned int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        *value = v;
        return true;
    }

    // Reads a string (p_ at its opening quote). Each character goes to the sink when one is given;
    // the text goes to name when one is given (member names, never key material).
    bool string(Base64Sink* sink, std::string* name)
    {
        if (p_ >= end_ || *p_ != '"')
            return false;
        ++p_;
        while (p_ < end_) {
            unsigned int ch = static_cast<unsigned char>(*p_++);
            if (ch == '"')
                return true;
            // Raw control characters are taken as they come, as the general JSON reader does.
            if (ch == '\\') {
                if (p_ >= end_)
                    return false;
                const char e = *p_++;
                switch (e) {
                case '"': ch = '"'; break;
                case '\\': ch = '\\'; break;
                case '/': ch = '/'; break;
                case 'b': ch = '\b'; break;
                case 'f': ch = '\f'; break;
                case 'n': ch = '\n'; break;
                case 'r': ch = '\r'; break;
                case 't': ch = '\t'; break;
                case 'u':
                    if (!hex4(&ch))
                        return false;
                    break;
                default:
                    return false;
                }
            }
            if (sink)
                sink->put(ch);
            if (name)
                name->push_back(ch < 0x80 ? char(ch) : '?');
        }
        return false;
    }

    bool number(double* value)
    {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ >= end_)
            return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        } else {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9')
                return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9')
                return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        *value = std::strtod(std::string(start, size_t(p_ - start)).c_str(), nullptr);
        return true;
    }

    bool literal(const char* word)
    {
        const size_t n = std::strlen(word);
        if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    bool value(int depth, Member member)
    {
        if (p_ >= end_)
            return false;
        const char c = *p_;
        if (member == Member::Version)
            versionIsOne_ = false;  // the last occurrence decides
        if (c == '"') {
            if (member == Member::Enc || member == Member::Mac) {
                unsigned char* out = member == Member::Enc ? enc_ : mac_;
                const size_t capacity = member == Member::Enc ? sizeof(enc_) : sizeof(mac_);
                Base64Sink sink(out, capacity);
                if (!string(&sink, nullptr))
                    return false;
                (member == Member::Enc ? encSize_ : macSize_) = sink.count();
                return true;
            }
            return string(nullptr, nullptr);
        }
        if (member == Member::Enc)
            encSize_ = 0;
        if (member == Member::Mac)
            macSize_ = 0;
        if (c == '{')
            return object(depth + 1, false);
        if (c == '[')
            return array(depth + 1);
        if (c == 't')
            return literal("true");
        if (c == 'f')
            return literal("false");
        if (c == 'n')
            return literal("null");
        double v = 0;
        if (!number(&v))
            return false;
        if (member == Member::Version)
            versionIsOne_ = v == 1.0;
        return true;
    }

    bool array(int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++p_;  // '['
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!value(depth, Member::Other))
                return false;
            skipSpace();
            if (p_ >= end_)
                return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_++ != ',')
                return false;
        }
    }

    bool object(int depth, bool top)
    {
        if (depth > kMaxDepth || p_ >= end_ || *p_ != '{')
            return false;
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            std::string name;
            if (!string(nullptr, &name))
                return false;
            skipSpace();
            if (p_ >= end_ || *p_++ != ':')
                return false;
            skipSpace();
            Member member = Member::Other;
            if (top && name == "version")
                member = Member::Version;
            else if (top && name == "wrapEncKey")
                member = Member::Enc;
            else if (top && name == "wrapMacKey")
                member = Member::Mac;
            if (!value(depth, member))
                return false;
            skipSpace();
            if (p_ >= end_)
                return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_++ != ',')
                return false;
        }
    }

    const char* p_;
    const char* end_;
    bool versionIsOne_ = false;
    unsigned char enc_[16] = {};
    unsigned char mac_[32] = {};
    size_t encSize_ = 0;
    size_t macSize_ = 0;
};

// The key is read for every file that is encrypted or decrypted: a readable key file is reported
// once per process for each file and mode, not once per use.
bool firstSightOfReadableKey(const QByteArray& path, const struct stat& st)
{
    static std::mutex mutex;
    static std::set<std::string>* seen = new std::set<std::string>;  // never destroyed: used at exit too
    std::string key(path.constData(), size_t(path.size()));
    key += '|' + std::to_string(st.st_dev) + '|' + std::to_string(st.st_ino) + '|' + std::to_string(st.st_mode);
    std::lock_guard<std::mutex> lock(mutex);
    return seen->insert(key).second;
}

}  // namespace

bool readMasterKeyFile(const QString& path, SecureBytes* masterKey, QString* err, bool* missing)
{
    *missing = false;
    const QByteArray p = pathBytes(path);
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {  // nothing there (a file in place of a folder included)
            *missing = true;
            return false;
        }
        if (errno == ELOOP) {  // a symbolic link: its target is not the file we made
            setErr(err, QStringLiteral("crypto_master_key_insecure:%1").arg(path));
            return false;
        }
        setErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(path));
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(path));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        setErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(path));
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        setErr(err, QStringLiteral("crypto_master_key_insecure:%1").arg(path));
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0 && firstSightOfReadableKey(p, st))
        qWarning("crypto master key %s is readable by group or others", p.constData());

    WipedBuffer text;
    if (!readAll(fd, size_t(std::max<off_t>(st.st_size, 0)), &text)) {
        setErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(path));
        return false;
    }
    MasterKeyFileReader reader(text.data(), text.data() + text.size());
    if (!reader.parse()) {
        setErr(err, QStringLiteral("crypto_master_key_invalid"));
        return false;
    }
    QByteArray key(kMasterKeySize, Qt::Uninitialized);
    std::memcpy(key.data(), reader.enc(), 16);
    std::memcpy(key.data() + 16, reader.mac(), 32);
    *masterKey = SecureBytes(std::move(key));
    return true;
}

