// Test helpers for the HTTP layer: a server running on a free loopback port in this process, and a blocking
// raw-socket client that sees exactly the bytes the server writes.
#pragma once

#include "http/http_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// Qt wants an application object for QProcess and local event loops; one for the whole test binary.
inline void ensureQtApp() {
    static int argc = 1;
    static char name[] = "unit_http";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

struct Response {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return v;
        }
        return {};
    }
    int count(const std::string& name) const {
        int c = 0;
        for (const auto& h : headers)
            c += strcasecmp(h.first.c_str(), name.c_str()) == 0;
        return c;
    }
    bool has(const std::string& name) const { return count(name) > 0; }
};

class Client {
public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `from`: the local address to connect from (any 127.x.y.z works on loopback); the system's choice when null.
    bool connect(const char* host, quint16 port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return false;
        }
        // Generous: an answer can take many seconds on a machine loaded with parallel tests, and a test that
        // expects none waits for the server to close the connection, not for this.
        timeval tv{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, host, &addr.sin_addr);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        return true;
    }

    // One response; HEAD answers have no body whatever their Content-Length says.
    std::optional<Response> read(bool head = false) {
        std::string raw;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return std::nullopt;
        }
        raw = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        Response r;
        size_t lineEnd = raw.find("\r\n");
        r.statusLine = raw.substr(0, lineEnd);
        if (r.statusLine.size() < 12)
            return std::nullopt;
        r.status = std::atoi(r.statusLine.c_str() + 9);
        size_t pos = lineEnd == std::string::npos ? raw.size() : lineEnd + 2;
        while (pos < raw.size()) {
            size_t e = raw.find("\r\n", pos);
            if (e == std::string::npos)
                e = raw.size();
            const std::string line = raw.substr(pos, e - pos);
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = e + 2;
        }
        if (head || r.status < 200 || r.status == 204 || r.status == 304)
            return r;
        const std::string length = r.header("Content-Length");
        if (!length.empty()) {
            const size_t n = std::stoull(length);
            while (buffer_.size() < n) {
                if (!fill())
                    return std::nullopt;
            }
            r.body = buffer_.substr(0, n);
            buffer_.erase(0, n);
        } else {
            while (fill()) {
            }
            r.body.swap(buffer_);
        }
        return r;
    }

    // Whether the server has closed the connection, without waiting: false while it is open and quiet.
    bool closedNow() {
        if (!buffer_.empty())
            return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // True when the server closed the connection (end of input or reset) with no further bytes.
    bool closedByServer() {
        if (!buffer_.empty())
            return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    std::string pending() const { return buffer_; }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    bool fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer_.append(buf, size_t(n));
        return true;
    }
    int fd_ = -1;
    std::string buffer_;
};

// An HttpApp serving on 127.0.0.1:<free port> from a thread of the test; stops and joins on destruction.
class RunningServer {
public:
    explicit RunningServer(zhttp::HttpApp& app) : app_(app) {}
    ~RunningServer() { stop(); }

    bool start(int threads = 2) {
        app_.setThreadNum(threads);
        QString err;
        if (app_.listenerCount() == 0 && !app_.addListener("127.0.0.1", 0, &err)) {
            ADD_FAILURE() << err.toStdString();
            return false;
        }
        port_ = app_.listenerPort(0);
        thread_ = std::thread([this] { result_ = app_.run(); });
        return true;
    }
    int stop() {
        if (thread_.joinable()) {
            app_.stop();
            thread_.join();
        }
        return result_;
    }
    quint16 port() const { return port_; }

private:
    zhttp::HttpApp& app_;
    std::thread thread_;
    quint16 port_ = 0;
    int result_ = -1;
};

inline std::optional<Response> roundTrip(quint16 port, const std::string& request, bool head = false) {
    Client c;
    if (!c.connect("127.0.0.1", port) || !c.send(request))
        return std::nullopt;
    return c.read(head);
}

// Peak resident memory of this process in KiB (VmHWM), and a reset of that peak to the current resident size, so
// a test can count what one exchange added to the peak.
inline long peakRssKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}
inline bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// A JSON API call as a client makes it: status 0 when no answer came, the body parsed as an object and raw.
struct ApiReply {
    int status = 0;
    QJsonObject body;
    std::string raw;
};

inline ApiReply apiCall(quint16 port, const std::string& method, const std::string& target,
                        const std::string& body = {}, const QString& bearer = QString()) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!bearer.isEmpty())
        request += "Authorization: Bearer " + bearer.toStdString() + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ApiReply out;
    const auto r = roundTrip(port, request);
    if (!r)
        return out;
    out.status = r->status;
    out.raw = r->body;
    out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
    return out;
}

}  // namespace httptest
