// Cost of answering from another thread: a trivial route answered inline on its I/O thread (reference) against
// the same route whose reply is handed to a worker thread first, as pooled work does. One keep-alive connection,
// one request at a time over loopback. Prints the ratio of the two per-request times.
#include "http/http_app.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One worker thread that runs queued reply jobs, standing in for a work pool.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    // The flag is set under the mutex so that the worker can't miss it between testing its
    // condition and going to sleep. Joining then waits until the jobs still queued have run.
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    // Jobs run in the order they were posted. The notification comes after the lock is released,
    // so the woken thread doesn't run straight into a held mutex.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // The wait ends with an empty queue only when stopping, so this is the one way out.
            // With stop_ set and two jobs left, both run before the thread returns.
            if (jobs_.empty())
                return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs unlocked so that post() never waits for a reply being sent; the lock is
            // taken again before the queue is next looked at.
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    // Declared last because its thread starts in the constructor and uses the mutex, the condition
    // and the queue at once; members are built in declaration order.
    std::thread thread_;
};

zhttp::HttpResponse okResponse() {
    zhttp::HttpResponse r(200);
    r.setContentType("application/json; charset=utf-8");
    r.setBody(R"({"data":{"ok":true}})");
    return r;
}

struct Server {
    zhttp::HttpApp app;
    // Declared after app, so it is destroyed first: jobs still queued at shutdown call their
    // replies while app still exists.
    Worker worker;
    std::thread runner;
    quint16 port = 0;

    Server() {
        app.setThreadNum(2);
        app.registerHandler("/inline", [](const zhttp::HttpRequestPtr&, zhttp::ReplyCallback&& reply) {
            reply(okResponse());
        }, {zhttp::HttpMethod::Get});
        app.registerHandler("/pooled", [this](const zhttp::HttpRequestPtr&, zhttp::ReplyCallback&& reply) {
            // std::function needs a copyable callable, and a shared pointer makes the closure
            // copyable whatever the callback itself allows. The response is built on the worker,
            // so the work matches the inline route except for the hand-over.
            auto shared = std::make_shared<zhttp::ReplyCallback>(std::move(reply));
            worker.post([shared] { (*shared)(okResponse()); });
        }, {zhttp::HttpMethod::Get});
        QString err;
        // Port 0 lets the system pick a free port, which is read back below before the server
        // thread starts.
        if (!app.addListener("127.0.0.1", 0, &err)) {
            std::fprintf(stderr, "listen failed: %s\n", qPrintable(err));
            std::exit(1);
        }
        port = app.listenerPort(0);
        runner = std::thread([this] { app.run(); });
    }
    ~Server() {
        app.stop();
        runner.join();
    }
};

// Benchmark functions receive only their state, so they reach the server through this pointer;
// main sets it before the run.
Server* server = nullptr;

// The connection is made before the timed loop, so its cost stays out of the result. Each call of
// the benchmark function opens a new one.
void runRoute(benchmark::State& state, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Small requests go out at once instead of being held back to be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string in;
    char buf[4096];
    for (auto _ : state) {
        ::send(fd, request.data(), request.size(), 0);
        // Responses are small and framed by Content-Length.
        while (true) {
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t cl = in.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and the number ends at the carriage
                // return. The body here has 20 bytes, so the response is complete once end + 4 +
                // 20 bytes are in.
                const size_t length = std::stoul(in.substr(cl + 16));
                if (in.size() >= end + 4 + length) {
                    in.erase(0, end + 4 + length);
                    break;
                }
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                state.SkipWithError("connection lost");
                ::close(fd);
                return;
            }
            in.append(buf, size_t(n));
        }
    }
    ::close(fd);
}

void BM_InlineReply(benchmark::State& state) { runRoute(state, "/inline"); }
void BM_ReplyFromWorkerThread(benchmark::State& state) { runRoute(state, "/pooled"); }
// Wall time is needed because this thread mostly sleeps in recv() while the server works. It also
// adds "/real_time" to the name, which main looks up.
BENCHMARK(BM_InlineReply)->UseRealTime();
BENCHMARK(BM_ReplyFromWorkerThread)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Skipped runs can have no iterations and would divide by zero. A later run of the
            // same name replaces the earlier figure.
            if (r.iterations > 0)
                perIteration[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Server s;
    server = &s;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ref = reporter.perIteration.find("BM_InlineReply/real_time");
    const auto other = reporter.perIteration.find("BM_ReplyFromWorkerThread/real_time");
    // A filter on the command line can leave out either benchmark, and then no ratio is printed.
    // 60 µs against an inline 40 µs gives 1.50.
    if (ref != reporter.perIteration.end() && other != reporter.perIteration.end() && ref->second > 0)
        std::printf("ratio reply-from-worker-thread / inline reply: %.2f\n", other->second / ref->second);
    server = nullptr;
    benchmark::Shutdown();
    return 0;
}
