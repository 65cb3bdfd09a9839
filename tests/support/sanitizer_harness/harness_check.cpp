// Each hand-off the harness tells ThreadSanitizer about, made once the way the server makes it, in a process that
// has started a child through QProcess first. Run by the test sanitizer_harness_check (ThreadSanitizer builds):
// the program checks what each hand-off delivered, and the test fails when ThreadSanitizer reports anything with a
// frame here (project_reports.py). Without the harness the thread started after the child ends the process
// ("starting new threads after multi-threaded fork"), and the hand-offs below read as races.
#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QProcess>
#include <QReadWriteLock>
#include <QRecursiveMutex>
#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

int g_failures = 0;

void expect(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "harness_check: %s\n", what);
        ++g_failures;
    }
}

// A process with threads of its own starts children, and starts threads again afterwards.
void childrenStartCopyOnWrite()
{
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            std::this_thread::yield();
    });
    QProcess ok;
    ok.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo out; exit 3")});
    expect(ok.waitForFinished(30000), "the child did not end");
    expect(ok.exitCode() == 3 && ok.readAllStandardOutput() == "out\n", "the child's exit code or output was lost");
    QProcess missing;
    missing.start(QStringLiteral("/nonexistent/program"), {});
    expect(!missing.waitForStarted(30000) && missing.error() == QProcess::FailedToStart,
           "a program that cannot start was not reported as such");
    std::thread after([] {});
    after.join();
    stop.store(true);
    busy.join();
}

class CountingRunnable : public QRunnable {
public:
    CountingRunnable(int* seen, int* deleted) : seen_(seen), deleted_(deleted) { setAutoDelete(true); }
    ~CountingRunnable() override { ++*deleted_; }
    void run() override { *seen_ += value; }
    int value = 0;

private:
    int* seen_;
    int* deleted_;
};

void poolTasks()
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    // A thread of the pool is kept for the later tasks, so they do not get the ordering of a thread's start.
    pool.setExpiryTimeout(-1);
    pool.start([] {});
    pool.waitForDone();
    int value = 1;
    pool.start([&value] { value *= 10; });
    pool.waitForDone();
    value += 1;
    int seen = 0;
    int deleted = 0;
    auto* runnable = new CountingRunnable(&seen, &deleted);
    runnable->value = 7;
    pool.start(runnable);
    expect(pool.waitForDone(30000), "the pool did not finish");
    expect(value == 11 && seen == 7 && deleted == 1, "a pool task did not see or hand back its data");
}

void readWriteLock()
{
    QReadWriteLock lock;
    long counter = 0;
    long seenByReaders = 0;
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                {
                    QWriteLocker write(&lock);
                    ++counter;
                }
                QReadLocker read(&lock);
                reads.fetch_add(counter > 0 ? 1 : 0);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    {
        QWriteLocker write(&lock);
        seenByReaders = reads.load();
    }
    expect(counter == 8000 && seenByReaders == 8000, "the read-write lock lost an update");
}

void threadEnd()
{
    int value = 0;
    QThread* thread = QThread::create([&value] { value = 5; });
    thread->start();
    expect(thread->wait(30000), "the thread did not end");
    value += 1;
    delete thread;
    expect(value == 6, "the thread's result was lost");
}

class Holder : public QObject {
public:
    int value = 0;
};

void queuedInvocation()
{
    QThread worker;
    worker.start();
    Holder holder;
    holder.moveToThread(&worker);
    int input = 4;
    QMetaObject::invokeMethod(&holder, [&] { holder.value = input * 2; }, Qt::BlockingQueuedConnection);
    input = holder.value + 1;
    QSemaphore done;
    QMetaObject::invokeMethod(
        &holder,
        [&] {
            holder.value += input;
            done.release();
        },
        Qt::QueuedConnection);
    done.acquire();
    expect(holder.value == 17, "a queued call did not see or hand back its data");
    QMetaObject::invokeMethod(&holder, [&] { holder.moveToThread(nullptr); }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

void waitCondition()
{
    QMutex mutex;
    QWaitCondition ready;
    bool flag = false;
    int payload = 0;
    std::thread producer([&] {
        payload = 42;
        QMutexLocker lock(&mutex);
        flag = true;
        ready.wakeOne();
    });
    {
        QMutexLocker lock(&mutex);
        while (!flag)
            ready.wait(&mutex);
    }
    payload += 1;
    producer.join();
    expect(payload == 43, "the waiter did not see the producer's data");

    QReadWriteLock rw;
    QWaitCondition changed;
    int state = 0;
    std::thread writer([&] {
        QWriteLocker lock(&rw);
        state = 1;
        changed.wakeAll();
    });
    {
        QReadLocker lock(&rw);
        while (state == 0)
            changed.wait(&rw);
    }
    writer.join();
    QWriteLocker lock(&rw);
    expect(++state == 2, "the reader did not see the writer's change");
}

void recursiveMutexAndSemaphore()
{
    QRecursiveMutex mutex;
    int value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                QMutexLocker outer(&mutex);
                QMutexLocker inner(&mutex);
                ++value;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    QMutexLocker lock(&mutex);
    expect(value == 3000, "the recursive mutex lost an update");
    lock.unlock();

    QSemaphore handed;
    int data = 0;
    std::thread giver([&] {
        data = 9;
        handed.release();
    });
    handed.acquire();
    data += 1;
    giver.join();
    expect(data == 10, "the semaphore did not hand the data over");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    childrenStartCopyOnWrite();
    poolTasks();
    readWriteLock();
    threadEnd();
    queuedInvocation();
    waitCondition();
    recursiveMutexAndSemaphore();
    // Again, now that the process has many threads and Qt's pools.
    childrenStartCopyOnWrite();
    if (g_failures == 0)
        std::printf("harness_check: every hand-off delivered its data\n");
    return g_failures == 0 ? 0 : 1;
}
