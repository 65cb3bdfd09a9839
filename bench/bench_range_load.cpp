// 1 MiB Ranges of an encrypted task file at request scale, through the real front (the real zulvas-drogon with
// encryption on and the real nginx front site), driven by wrk with a Lua script of this program's:
//
// 1. the Range load: 64 connections, each asking 1 MiB Ranges at random offsets one after the other for
//    ZULVAS_BENCH_RANGE_SECONDS (default 15), ZULVAS_BENCH_RUNS rounds (default 5); requests/s against the machine's
//    limit in 1 MiB units (libgcrypt's own decrypt + verify of the same frames in memory on every core, keyed
//    contexts and no copies, run right after each round):
//    target >= 0.5, the median of the rounds' ratios; and the server's processor time a Range against the library's
//    own time for 1 MiB of the same frames on one thread;
// 2. one 1 MiB Range on an idle connection, request to last byte, median of 9 (target <= 10 ms);
// 3. the mixed load: 64 connections asking the task search, the current user, /health and a 1 MiB Range in turn
//    for ZULVAS_BENCH_MIXED_SECONDS (default 600), ZULVAS_BENCH_MIXED_RUNS rounds (default 1): errors (refusals,
//    wrong bodies, 2 s time-outs and socket errors; target 0), p99 (target < 20 ms at a load average under 8) and
//    the server's RSS growth after its first minute (after the first quarter of a round shorter than 4 minutes;
//    target < 32 MiB). The p50/p99 of each kind of request, and the floor: the lowest p99 a closed loop of these
//    connections can give at the machine's limit measured right after the round (connections x 1 MiB / limit).
//
// Every answer of a Range is checked for its status and length by the script; a sample of them (before the loads)
// is compared with the plain bytes. The load average is printed with every figure, and the server's processor time
// over each load, in cores.
#include "bench_encrypted_task.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_encrypted::Clock;
using bench_encrypted::fetch;
using bench_encrypted::Fetch;
using bench_encrypted::ownProcessorSeconds;
using bench_encrypted::processorSeconds;
using bench_encrypted::rangeHeader;
using bench_encrypted::secondsSince;
using bench_encrypted::statusKiB;

constexpr qint64 kMiB = 1 << 20;
constexpr int kConnections = 64;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string loadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    if (!load.open(QIODevice::ReadOnly))
        return "?";
    return load.readAll().split(' ').mid(0, 3).join(' ').toStdString();
}

int envInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? std::max(1, qEnvironmentVariableIntValue(name)) : fallback;
}

// The Lua of both loads. Each wrk thread draws its own offsets. The connections of a wrk thread share its Lua state,
// so an answer is judged by itself: a 206 must be exactly 1 MiB (and the only answer of the Range load), a 200 (the
// API and /health) shorter than that; `done` prints how many were not, and one of them.
QString wrkScript(const QString& path, const QString& token, qint64 size, bool mixed)
{
    QString lua = QStringLiteral(R"(
local path, auth, size, mib, mixed = "%1", "Bearer %2", %3, %4, %5
local threads, counter = {}, 0
wrong = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
  table.insert(threads, thread)
end
function init(args)
  math.randomseed(seed * 7919)
  turn = seed
end
local function range()
  local first = math.random(0, size - mib)

  return wrk.format("GET", path, {["Authorization"] = auth, ["Range"] = "bytes=" .. first .. "-" .. (first + mib - 1)})
end
local function api(route)

  return wrk.format("POST", route, {["Authorization"] = auth, ["Content-Type"] = "application/json"}, "{}")
end
)")
                      .arg(path, token)
                      .arg(size)
                      .arg(kMiB)
                      .arg(mixed ? QStringLiteral("true") : QStringLiteral("false"));
    if (mixed) {
        // One connection a wrk thread: a request is then always answered before the thread's next one is made, so
        // the time from request() to response() is that request's latency, kept per kind (LuaJIT's ffi for a
        // monotonic clock in microseconds).
        lua += QStringLiteral(R"(
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock, bench_timespec* ts);
]]
local now = ffi.new("bench_timespec")
local function micros()
  ffi.C.clock_gettime(1, now)
  return tonumber(now.tv_sec) * 1000000 + tonumber(now.tv_nsec) / 1000
end
kinds = {"search", "user", "health", "range"}
-- one flat list a kind: wrk copies no nested table between its threads
latency1, latency2, latency3, latency4 = {}, {}, {}, {}
local pending, started = nil, 0
function request()
  turn = turn + 1
  local k = turn % 4
  pending, started = k + 1, micros()
  if k == 0 then return api("/api/v2/transfers/outbound-transfers/search") end
  if k == 1 then return api("/api/v2/identity-session/sessions/read-current-user") end
  if k == 2 then return wrk.format("GET", "/health") end
  return range()
end
local function note()
  if pending then
    local list = _G["latency" .. pending]
    list[#list + 1] = micros() - started
    pending = nil
  end
end
)");
    } else {
        lua += QStringLiteral("function request() return range() end\n");
    }
    lua += QStringLiteral(R"(
function response(status, headers, body)
  if note then note() end
  if (status == 206 and #body ~= mib) or (status == 200 and #body >= mib) or (status ~= 200 and status ~= 206) or
     (not mixed and status ~= 206) then
    wrong = wrong + 1
    lastWrong = status .. ", " .. #body .. " bytes " .. string.sub(body, 1, 160)
  end
end
function done(summary, latency, requests)
  local total = 0
  local last = nil
  for _, t in ipairs(threads) do
    total = total + t:get("wrong")
    last = t:get("lastWrong") or last
  end
  io.write(string.format("wrong answers: %d\n", total))
  if last then io.write("a wrong answer: " .. last .. "\n") end
  if not mixed then return end
  for k, name in ipairs(kinds) do
    local all = {}
    for _, t in ipairs(threads) do
      for _, v in ipairs(t:get("latency" .. k)) do all[#all + 1] = v end
    end
    table.sort(all)
    local function at(q) return #all > 0 and all[math.max(1, math.ceil(#all * q))] / 1000 or -1 end
    io.write(string.format("kind %s: %d requests, p50 %.3f ms, p99 %.3f ms\n", name, #all, at(0.5), at(0.99)))
  end
end
)");
    return lua;
}

struct WrkRun {
    double requestsPerSecond = 0;
    qint64 requests = 0;
    QString p50;
    QString p99;
    double p99Ms = -1;
    qint64 wrong = -1;
    qint64 socketErrors = 0;
    qint64 timeouts = 0;
    double serverCores = 0;
    double nginxCores = 0;  // its master and workers
    double wrkCores = 0;
    qint64 rssAtWarm = -1;
    qint64 rssAtEnd = -1;
    // Mixed load: per kind of request (search, user, health, range), its count and p50/p99 in ms.
    struct Kind {
        QString name;
        qint64 requests = 0;
        double p50Ms = -1;
        double p99Ms = -1;
    };
    std::vector<Kind> kinds;
    QString raw;
};

double milliseconds(const QString& wrkTime)
{
    const auto m = QRegularExpression(QStringLiteral("^([0-9.]+)(us|ms|s|m)$")).match(wrkTime);
    if (!m.hasMatch())
        return -1;
    const double v = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    if (unit == QLatin1String("us"))
        return v / 1e3;
    if (unit == QLatin1String("ms"))
        return v;
    return unit == QLatin1String("s") ? v * 1e3 : v * 6e4;
}

// One wrk run of `seconds` with the script on `threads` threads; the server's RSS is noted `warm` seconds in and at
// the end.
WrkRun runWrk(quint16 port, const QString& script, int seconds, qint64 serverPid, qint64 nginxPid, int warm,
              int threads = 4)
{
    QProcess wrk;
    wrk.start(QStringLiteral("wrk"), {QStringLiteral("-t%1").arg(threads), QStringLiteral("-c%1").arg(kConnections),
                                      QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--timeout"),
                                      QStringLiteral("2s"), QStringLiteral("--latency"), QStringLiteral("-s"), script,
                                      QStringLiteral("http://127.0.0.1:%1").arg(port)});
    WrkRun run;
    const double cpuBefore = processorSeconds(serverPid);
    const double nginxBefore = processorSeconds(nginxPid, true);
    const double wrkBefore = ownProcessorSeconds(true);
    const auto start = Clock::now();
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        while (running.load() && secondsSince(start) < warm)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run.rssAtWarm = statusKiB(serverPid, "VmRSS:");
    });
    wrk.waitForFinished((seconds + 120) * 1000);
    run.rssAtEnd = statusKiB(serverPid, "VmRSS:");
    const double wall = secondsSince(start);
    run.serverCores = (processorSeconds(serverPid) - cpuBefore) / wall;
    run.nginxCores = (processorSeconds(nginxPid, true) - nginxBefore) / wall;
    run.wrkCores = (ownProcessorSeconds(true) - wrkBefore) / wall;
    running.store(false);
    sampler.join();
    run.raw = QString::fromUtf8(wrk.readAllStandardOutput()) + QString::fromUtf8(wrk.readAllStandardError());
    auto number = [&run](const char* pattern) {
        const auto m = QRegularExpression(QString::fromLatin1(pattern)).match(run.raw);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    run.requestsPerSecond = number("Requests/sec:\\s+([0-9.]+)").toDouble();
    run.requests = number("\\n\\s+([0-9]+) requests in").toLongLong();
    run.p50 = number("\\n\\s+50%\\s+(\\S+)");
    run.p99 = number("\\n\\s+99%\\s+(\\S+)");
    run.p99Ms = milliseconds(run.p99);
    const QString wrong = number("wrong answers: (\\d+)");
    run.wrong = wrong.isEmpty() ? -1 : wrong.toLongLong();
    const auto socket = QRegularExpression(
                            QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"))
                            .match(run.raw);
    if (socket.hasMatch()) {
        run.socketErrors =
            socket.captured(1).toLongLong() + socket.captured(2).toLongLong() + socket.captured(3).toLongLong();
        run.timeouts = socket.captured(4).toLongLong();
    }
    auto kinds = QRegularExpression(QStringLiteral("kind (\\w+): (\\d+) requests, p50 ([-0-9.]+) ms, p99 ([-0-9.]+) ms"))
                     .globalMatch(run.raw);
    while (kinds.hasNext()) {
        const auto m = kinds.next();
        run.kinds.push_back({m.captured(1), m.captured(2).toLongLong(), m.captured(3).toDouble(),
                             m.captured(4).toDouble()});
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Each figure as it comes, also into a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::printf("wrk is not installed\n");
        return 1;
    }
    const qint64 size = qint64(envInt("ZULVAS_BENCH_DOWNLOAD_MB", 1024)) << 20;
    const int runs = envInt("ZULVAS_BENCH_RUNS", 5);
    const int rangeSeconds = envInt("ZULVAS_BENCH_RANGE_SECONDS", 15);
    const int mixedSeconds = envInt("ZULVAS_BENCH_MIXED_SECONDS", 600);
    const int mixedRuns = envInt("ZULVAS_BENCH_MIXED_RUNS", 1);

    bench_encrypted::EncryptedTask task;
    zulvas_test::NginxProcess nginx;
    std::string failure;
    if (!nginx.isValid() || !bench_encrypted::seedEncryptedTask(&task, size, &failure)) {
        std::printf("set-up: %s\n", failure.empty() ? "no temporary folders" : failure.c_str());
        return 1;
    }
    if (!zulvas_test::startListening(task.server, task.init.configPath, &failure)) {
        std::printf("server: %s\n", failure.c_str());
        return 1;
    }
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = task.server.port();
    site.dataRoot = task.server.dataRoot();
    site.errorBridge = true;
    QString err;
    if (!nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) {
        std::printf("nginx: %s\n", qPrintable(err));
        return 1;
    }
    const qint64 pid = task.server.processId();
    const std::string path = task.downloadPath();
    const std::string bearer = "Authorization: Bearer " + task.token.toStdString() + "\r\n";
    bool ok = true;

    // A few Ranges compared with the plain bytes (the loads check only statuses and lengths).
    for (const qint64 first : {qint64(0), size / 3 + 4095, size / 2 - 17, size - kMiB}) {
        const Fetch f = fetch(nginx.port(), path, bearer + rangeHeader(first, first + kMiB - 1), -1,
                              task.plain.constData(), first);
        if (f.status != 206 || f.bytes != kMiB || !f.same) {
            std::printf("the Range at %lld was answered %d with %lld bytes%s\n", static_cast<long long>(first),
                        f.status, static_cast<long long>(f.bytes), f.same ? "" : " that are not the file's");
            ok = false;
        }
    }

    const qint64 inMemory = std::min<qint64>(size, 256ll << 20);
    bench_encrypted::FramesInMemory frames;
    if (!bench_encrypted::loadFramesInMemory(task, inMemory, &frames, &err)) {
        std::printf("frames in memory: %s\n", qPrintable(err));
        return 1;
    }
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    const QString rangeScript = task.work + QStringLiteral("/range.lua");
    const QString mixedScript = task.work + QStringLiteral("/mixed.lua");
    for (const auto& [file, mixed] : {std::pair{rangeScript, false}, std::pair{mixedScript, true}}) {
        QFile lua(file);
        if (!lua.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            lua.write(wrkScript(QString::fromStdString(path), task.token, size, mixed).toUtf8()) < 0) {
            std::printf("could not write %s\n", qPrintable(file));
            return 1;
        }
    }
    std::printf("file: %lld MiB; load average at the start: %s\n", static_cast<long long>(size >> 20),
                loadAverage().c_str());

    // 1. The Range load, each round followed by the machine's limit.
    std::vector<double> ratios;
    std::vector<double> rates;
    std::vector<double> limits;
    std::vector<double> serverMs;  // the server's processor time per Range
    std::vector<double> cipherMs;  // the library's own time for 1 MiB of the frames on one thread
    for (int i = 0; i < runs; ++i) {
        const WrkRun r = runWrk(nginx.port(), rangeScript, rangeSeconds, pid, nginx.masterPid(), rangeSeconds);
        const double limit = bench_encrypted::libraryLimitMBps(frames.frames, task.meta.frameSize,
                                                               frames.layout.fullFrameBytes, frames.encKey,
                                                               frames.macKey, cores);
        const double one = bench_encrypted::libraryLimitMBps(frames.frames, task.meta.frameSize,
                                                             frames.layout.fullFrameBytes, frames.encKey,
                                                             frames.macKey, 1);
        const double limitPerSecond = limit * 1e6 / double(kMiB);
        serverMs.push_back(r.requestsPerSecond > 0 ? r.serverCores / r.requestsPerSecond * 1e3 : 0);
        cipherMs.push_back(one > 0 ? double(kMiB) / (one * 1e6) * 1e3 : 0);
        if (r.requestsPerSecond <= 0 || r.wrong != 0 || r.socketErrors + r.timeouts > 0 || limit <= 0) {
            std::printf("range round %d failed: %lld wrong answers, %lld socket errors, %lld time-outs\n%s\n", i + 1,
                        static_cast<long long>(r.wrong), static_cast<long long>(r.socketErrors),
                        static_cast<long long>(r.timeouts), qPrintable(r.raw));
            ok = false;
        }
        rates.push_back(r.requestsPerSecond);
        limits.push_back(limitPerSecond);
        ratios.push_back(limitPerSecond > 0 ? r.requestsPerSecond / limitPerSecond : 0);
        std::printf("  range round %d (load %s): %.0f requests/s (p50 %s, p99 %s), server on %.2f cores (nginx %.2f, "
                    "wrk %.2f); limit %.0f "
                    "MB/s = %.0f requests/s; ratio %.3f; server %.2f ms of processor time a Range, the cipher alone "
                    "%.2f ms a MiB on one thread (%.2f x)\n",
                    i + 1, loadAverage().c_str(), r.requestsPerSecond, qPrintable(r.p50), qPrintable(r.p99),
                    r.serverCores, r.nginxCores, r.wrkCores, limit, limitPerSecond, ratios.back(), serverMs.back(), cipherMs.back(),
                    cipherMs.back() > 0 ? serverMs.back() / cipherMs.back() : 0);
    }
    std::printf("processor time a 1 MiB Range: server %.2f ms, the cipher alone %.2f ms (decrypt + verify of the same "
                "frames in memory, one thread): %.2f x, medians of the rounds\n",
                median(serverMs), median(cipherMs), median(cipherMs) > 0 ? median(serverMs) / median(cipherMs) : 0);
    std::printf("1 MiB Ranges, %d connections: %.0f requests/s against a limit of %.0f requests/s (decrypt + verify "
                "in memory on %d threads): ratio %.3f (target >= 0.5)\n",
                kConnections, median(rates), median(limits), cores, median(ratios));

    // 2. One Range on an idle connection.
    std::vector<double> single;
    for (int i = 0; i < 9; ++i) {
        const qint64 first = size / 2 - kMiB / 2 + 1000 + i * 4096;
        const Fetch f = fetch(nginx.port(), path, bearer + rangeHeader(first, first + kMiB - 1), -1,
                              task.plain.constData(), first);
        if (f.status != 206 || f.bytes != kMiB || !f.same)
            ok = false;
        single.push_back(f.total * 1e3);
    }
    std::printf("one 1 MiB Range on an idle connection (load %s): %.1f ms, median of 9 (target <= 10 ms)\n",
                loadAverage().c_str(), median(single));

    // 3. The frame reader alone in this process, in the Range load's shape: 64 threads each reading 1 MiB Ranges at
    // random offsets one after the other, every Range a reader of its own as the server opens one a request. How
    // evenly the cipher work is shared between the Ranges in flight shows in their p99 against their p50 and against
    // the floor of a closed loop at the limit, with nothing of HTTP, the database or nginx in the way.
    {
        const int seconds = envInt("ZULVAS_BENCH_INPROCESS_SECONDS", 10);
        const VyrnFramedLayout& layout = frames.layout;
        std::vector<std::vector<double>> latencies(kConnections);
        std::atomic<bool> wrong{false};
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int c = 0; c < kConnections; ++c) {
            threads.emplace_back([&, c] {
                QRandomGenerator random(quint32(c + 1));
                std::vector<char> buffer(64 * 1024);
                while (secondsSince(start) < seconds) {
                    const qint64 first = random.bounded(size - kMiB);
                    const auto began = Clock::now();
                    VyrnFramedRangeReader reader(task.config.crypto, frames.key, task.cipher, layout, first, kMiB);
                    qint64 got = 0;
                    if (reader.open(nullptr)) {
                        for (std::size_t n; (n = reader.read(buffer.data(), buffer.size())) > 0;) {
                            if (std::memcmp(buffer.data(), task.plain.constData() + first + got, n) != 0)
                                wrong = true;
                            got += qint64(n);
                        }
                    }
                    if (got != kMiB || reader.failed())
                        wrong = true;
                    latencies[size_t(c)].push_back(secondsSince(began) * 1e3);
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        const double wall = secondsSince(start);
        std::vector<double> all;
        for (const std::vector<double>& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        auto at = [&all](double q) {
            return all.empty() ? -1.0 : all[std::min(all.size() - 1, std::size_t(double(all.size()) * q))];
        };
        const double limit = bench_encrypted::libraryLimitMBps(frames.frames, task.meta.frameSize,
                                                               frames.layout.fullFrameBytes, frames.encKey,
                                                               frames.macKey, cores);
        const double floorMs = limit > 0 ? kConnections * double(kMiB) / (limit * 1e6) * 1e3 : -1;
        if (wrong)
            ok = false;
        std::printf("frame reader in process, %d threads of 1 MiB Ranges for %d s (load %s): %zu Ranges, %.0f a "
                    "second (%.3f of the limit's %.0f MB/s), p50 %.2f ms, p99 %.2f ms, the floor %.1f ms (p50 %.2f x, "
                    "p99 %.2f x)%s\n",
                    kConnections, seconds, loadAverage().c_str(), all.size(), double(all.size()) / wall,
                    limit > 0 ? double(all.size()) / wall * double(kMiB) / (limit * 1e6) : 0, limit, at(0.5),
                    at(0.99), floorMs, floorMs > 0 ? at(0.5) / floorMs : 0, floorMs > 0 ? at(0.99) / floorMs : 0,
                    wrong ? "; SOME RANGE WAS WRONG" : "");
    }

    // 4. The mixed load.
    const int warm = mixedSeconds >= 240 ? 60 : mixedSeconds / 4;
    for (int i = 0; i < mixedRuns; ++i) {
        const std::string loadBefore = loadAverage();
        const WrkRun r = runWrk(nginx.port(), mixedScript, mixedSeconds, pid, nginx.masterPid(), warm, kConnections);
        const double limit = bench_encrypted::libraryLimitMBps(frames.frames, task.meta.frameSize,
                                                               frames.layout.fullFrameBytes, frames.encKey,
                                                               frames.macKey, cores);
        const qint64 errors = std::max<qint64>(r.wrong, 0) + r.socketErrors + r.timeouts;
        if (r.requestsPerSecond <= 0 || r.wrong != 0) {
            std::printf("%s\n", qPrintable(r.raw));
            ok = false;
        }
        std::printf("  mixed round %d, %d s (load %s -> %s): %lld requests, %.0f requests/s, p50 %s, p99 %s; errors "
                    "%lld (%lld wrong answers, %lld socket errors, %lld time-outs); server on %.2f cores, nginx on "
                    "%.2f, wrk on %.2f of %d; RSS %.1f MiB after %d s, %.1f MiB at the end (growth %.1f MiB)\n",
                    i + 1, mixedSeconds, loadBefore.c_str(), loadAverage().c_str(),
                    static_cast<long long>(r.requests), r.requestsPerSecond, qPrintable(r.p50), qPrintable(r.p99),
                    static_cast<long long>(errors), static_cast<long long>(r.wrong),
                    static_cast<long long>(r.socketErrors), static_cast<long long>(r.timeouts), r.serverCores,
                    r.nginxCores, r.wrkCores, cores, double(r.rssAtWarm) / 1024, warm, double(r.rssAtEnd) / 1024,
                    double(r.rssAtEnd - r.rssAtWarm) / 1024);
        for (const WrkRun::Kind& k : r.kinds)
            std::printf("    %-6s %lld requests, p50 %.2f ms, p99 %.2f ms\n", qPrintable(k.name),
                        static_cast<long long>(k.requests), k.p50Ms, k.p99Ms);
        if (r.kinds.size() != 4) {
            std::printf("mixed round %d: the latencies of each kind are missing\n", i + 1);
            ok = false;
        }
        // Each connection waits for its Range before its next request, and every Range needs 1 MiB decrypted and
        // verified, so the connections' cycles together cannot turn faster than the limit allows: a connection's
        // cycle is at least C x 1 MiB / limit, and with every connection served alike each Range takes about that
        // cycle (the other three cost next to nothing), which is then the p99 of the whole mix (a quarter Ranges).
        const double floorMs = limit > 0 ? kConnections * double(kMiB) / (limit * 1e6) * 1e3 : -1;
        std::printf("    floor (load %s): %d connections x 1 MiB / limit %.0f MB/s = %.1f ms, the lowest p99 a "
                    "closed loop of these connections can give on this machine; p99 %.1f ms is %.2f x the floor\n",
                    loadAverage().c_str(), kConnections, limit, floorMs, r.p99Ms,
                    floorMs > 0 ? r.p99Ms / floorMs : 0);
        // What a connection's cycle of four requests took on average (each connection has one request out at a
        // time), and how much of it the three requests other than the Range took at their medians: the floor above
        // counts them as nothing.
        const double cycleMs = r.requestsPerSecond > 0 ? 4.0 * kConnections / r.requestsPerSecond * 1e3 : -1;
        double othersMs = 0;
        for (const WrkRun::Kind& k : r.kinds) {
            if (k.name != QLatin1String("range"))
                othersMs += k.p50Ms;
        }
        std::printf("    cycle: a connection's four requests took %.1f ms on average, the three besides the Range %.1f "
                    "ms at their medians; the server's processor time a cycle %.2f ms\n",
                    cycleMs, othersMs,
                    r.requestsPerSecond > 0 ? r.serverCores * 4.0 / r.requestsPerSecond * 1e3 : -1.0);
        std::printf("mixed load: errors %lld (target 0), p99 %.1f ms (target < 20 ms at load < 8), RSS growth %.1f "
                    "MiB (target < 32 MiB)\n",
                    static_cast<long long>(errors), r.p99Ms, double(r.rssAtEnd - r.rssAtWarm) / 1024);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    std::printf("%s\n", ok ? "every checked answer was right" : "SOME ANSWER WAS WRONG OR INCOMPLETE");
    nginx.stop();
    task.server.stop();
    return ok ? 0 : 2;
}
