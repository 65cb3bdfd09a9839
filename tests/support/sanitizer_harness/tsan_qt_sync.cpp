// The ordering Qt's own synchronisation gives, told to ThreadSanitizer (ThreadSanitizer builds only).
//
// libQt6Core is not instrumented: a hand-off that happens inside it (QReadWriteLock, QRecursiveMutex,
// QWaitCondition, QSemaphore, a QThreadPool task, a queued invocation, the end of a QThread) is invisible, and the
// accesses on both sides of it read as races. Qt binds its internal calls locally, but every call the project makes
// into Qt goes through the dynamic symbol table, so a definition here, in the executable, comes first: each one
// tells ThreadSanitizer what the call means and then calls Qt's own (found with RTLD_NEXT). See README.md here.
#include <QMetaObject>
#include <QMutex>
#include <QReadWriteLock>
#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QVariant>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace {

void* nextSymbol(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "sanitizer harness: %s not found in the Qt library\n", name);
        std::abort();
    }
    return symbol;
}

// Qt's definition of a member function, called on the object the harness was called on.
template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(nextSymbol(name));
}

#define ZULVAS_NEXT(type, mangled)                                                                                 \
    static const auto real = next<type>(mangled)

// The read-write locks a thread holds, with the mode, so that an unlock (which does not say) and a wait on a
// condition (which unlocks and locks again) tell ThreadSanitizer the mode they release. Plain thread-local data,
// without a destructor: locks are still taken by the thread-local clean-up of the project and of Qt, after the
// destructors of any thread-local object of this file would have run. No thread holds more than a few at once.
struct HeldLock {
    const void* lock;
    unsigned mode;
};
constexpr int kMaxHeldLocks = 64;
thread_local HeldLock heldLocks[kMaxHeldLocks];
thread_local int heldCount = 0;

void noteHeld(const void* lock, unsigned mode)
{
    if (heldCount < kMaxHeldLocks)
        heldLocks[heldCount++] = HeldLock{lock, mode};
}

unsigned takeHeldMode(const void* lock)
{
    for (int i = heldCount - 1; i >= 0; --i) {
        if (heldLocks[i].lock == lock) {
            const unsigned mode = heldLocks[i].mode;
            for (int j = i; j + 1 < heldCount; ++j)
                heldLocks[j] = heldLocks[j + 1];
            --heldCount;
            return mode;
        }
    }
    return 0;
}

// Recursive and non-recursive locks are told apart only by Qt's private state; a non-recursive lock taken twice
// deadlocks in Qt anyway, so both count as reentrant here.
constexpr unsigned kReadWriteCreation = __tsan_mutex_read_reentrant | __tsan_mutex_write_reentrant;

void beforeLock(void* lock, unsigned mode)
{
    __tsan_mutex_pre_lock(lock, mode | kReadWriteCreation);
}

void afterLock(void* lock, unsigned mode, bool locked)
{
    __tsan_mutex_post_lock(lock, (mode | kReadWriteCreation) | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    if (locked)
        noteHeld(lock, mode & __tsan_mutex_read_lock);
}

void unlockReadWrite(void* lock, const std::function<void()>& unlock)
{
    const unsigned mode = takeHeldMode(lock);
    __tsan_mutex_pre_unlock(lock, mode);
    unlock();
    __tsan_mutex_post_unlock(lock, mode);
}

using Token = std::shared_ptr<char>;

// A task handed to a pool, run after what the starting thread did. Both kinds of task go to Qt as a runnable made
// and released here, so nothing of it is copied after the release; Qt turns a function into a runnable the same way.
// The pool releases after each task, for waitForDone().
class PoolRunnable : public QRunnable {
public:
    PoolRunnable(QThreadPool* pool, QRunnable* inner) : pool_(pool), inner_(inner)
    {
        setAutoDelete(true);
        __tsan_release(this);
    }
    PoolRunnable(QThreadPool* pool, std::function<void()> function) : pool_(pool), function_(std::move(function))
    {
        setAutoDelete(true);
        __tsan_release(this);
    }
    ~PoolRunnable() override
    {
        __tsan_acquire(this);
        // Removed from the queue without running: the pool would have deleted the runnable it was given.
        if (inner_ && inner_->autoDelete())
            delete inner_;
    }
    void run() override
    {
        __tsan_acquire(this);
        if (QRunnable* inner = std::exchange(inner_, nullptr)) {
            const bool del = inner->autoDelete();
            inner->run();
            if (del)
                delete inner;
        } else {
            function_();
        }
        __tsan_release(pool_);
    }
    // Not started after all: the caller keeps the runnable it passed.
    void giveBack() { inner_ = nullptr; }

private:
    QThreadPool* pool_;
    QRunnable* inner_ = nullptr;
    std::function<void()> function_;
};

// A queued or blocking invocation: the call runs after what the invoking thread did (the wrapper, released once
// built, is the hand-off), and a blocking caller goes on after the call (through a token it keeps, since Qt deletes
// the wrapper before the caller wakes).
class OrderedSlot : public QtPrivate::QSlotObjectBase {
public:
    OrderedSlot(QtPrivate::QSlotObjectBase* inner, Token done)
        : QSlotObjectBase(&impl), inner_(inner), done_(std::move(done))
    {
        __tsan_release(this);
    }

private:
    static void impl(int which, QSlotObjectBase* base, QObject* receiver, void** args, bool* ret)
    {
        auto* self = static_cast<OrderedSlot*>(base);
        __tsan_acquire(self);
        switch (which) {
        case Destroy:
            self->inner_->destroyIfLastRef();
            delete self;
            return;
        case Call:
            self->inner_->call(receiver, args);
            __tsan_release(self->done_.get());
            break;
        case Compare:
            if (ret)
                *ret = false;
            break;
        }
        __tsan_release(self);
    }

    QSlotObjectBase* inner_;
    Token done_;
};

} // namespace

// QMutex tells ThreadSanitizer its locks and unlocks itself, in its inline code; QRecursiveMutex does not.
bool QRecursiveMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    ZULVAS_NEXT(bool (*)(QRecursiveMutex*, int), "_ZN15QRecursiveMutex7tryLockEi");
    const unsigned flags = __tsan_mutex_write_reentrant | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = real(this, timeout);
    __tsan_mutex_post_lock(this, flags | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QRecursiveMutex::unlock() noexcept
{
    ZULVAS_NEXT(void (*)(QRecursiveMutex*), "_ZN15QRecursiveMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}

// QReadWriteLock: a read-write mutex to ThreadSanitizer, so that two readers are not ordered by it.
void QReadWriteLock::lockForRead()
{
    ZULVAS_NEXT(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    beforeLock(this, __tsan_mutex_read_lock);
    real(this);
    afterLock(this, __tsan_mutex_read_lock, true);
}

bool QReadWriteLock::tryLockForRead()
{
    ZULVAS_NEXT(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    beforeLock(this, __tsan_mutex_try_read_lock);
    const bool locked = real(this);
    afterLock(this, __tsan_mutex_try_read_lock, locked);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    ZULVAS_NEXT(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    beforeLock(this, __tsan_mutex_try_read_lock);
    const bool locked = real(this, timeout);
    afterLock(this, __tsan_mutex_try_read_lock, locked);
    return locked;
}

void QReadWriteLock::lockForWrite()
{
    ZULVAS_NEXT(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    beforeLock(this, 0);
    real(this);
    afterLock(this, 0, true);
}

bool QReadWriteLock::tryLockForWrite()
{
    ZULVAS_NEXT(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    beforeLock(this, __tsan_mutex_try_lock);
    const bool locked = real(this);
    afterLock(this, __tsan_mutex_try_lock, locked);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    ZULVAS_NEXT(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    beforeLock(this, __tsan_mutex_try_lock);
    const bool locked = real(this, timeout);
    afterLock(this, __tsan_mutex_try_lock, locked);
    return locked;
}

void QReadWriteLock::unlock()
{
    ZULVAS_NEXT(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    unlockReadWrite(this, [this] { real(this); });
}

// QWaitCondition: a wait gives the mutex up and takes it again inside Qt, and returns after a wake. Untold, the
// mutex stays held by the waiting thread to ThreadSanitizer, and the thread that takes it to wake the waiter is
// reported as locking it twice.
namespace {
void unlockedByWait(QMutex* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}
void lockedAfterWait(QMutex* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}
} // namespace

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    ZULVAS_NEXT(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer), "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    unlockedByWait(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    lockedAfterWait(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    ZULVAS_NEXT(bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    unlockedByWait(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    lockedAfterWait(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lockedReadWriteLock, QDeadlineTimer deadline)
{
    ZULVAS_NEXT(bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer),
                "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    const unsigned mode = takeHeldMode(lockedReadWriteLock);
    __tsan_mutex_pre_unlock(lockedReadWriteLock, mode);
    __tsan_mutex_post_unlock(lockedReadWriteLock, mode);
    const bool woken = real(this, lockedReadWriteLock, deadline);
    beforeLock(lockedReadWriteLock, mode);
    afterLock(lockedReadWriteLock, mode, true);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lockedReadWriteLock, unsigned long time)
{
    return wait(lockedReadWriteLock, QDeadlineTimer(time));
}

void QWaitCondition::wakeOne()
{
    ZULVAS_NEXT(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    real(this);
}

void QWaitCondition::wakeAll()
{
    ZULVAS_NEXT(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    real(this);
}

// QSemaphore: what a thread did before a release is seen by the thread whose acquire it satisfies.
void QSemaphore::acquire(int n)
{
    ZULVAS_NEXT(void (*)(QSemaphore*, int), "_ZN10QSemaphore7acquireEi");
    real(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    ZULVAS_NEXT(bool (*)(QSemaphore*, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = real(this, n);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    ZULVAS_NEXT(bool (*)(QSemaphore*, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = real(this, n, timeout);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

void QSemaphore::release(int n)
{
    ZULVAS_NEXT(void (*)(QSemaphore*, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    real(this, n);
}

// QThread: Qt's threads are detached and a wait() ends on a condition inside Qt, so ThreadSanitizer sees no join.
// The thread releases when it emits finished() (from its own thread, after run()); a wait() or isFinished() that
// sees it ended acquires.
void QThread::start(Priority priority)
{
    ZULVAS_NEXT(void (*)(QThread*, Priority), "_ZN7QThread5startENS_8PriorityE");
    static const char* const kWatched = "_zulvas_tsan_finished";
    if (!property(kWatched).toBool()) {
        setProperty(kWatched, true);
        QObject::connect(this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    }
    real(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    ZULVAS_NEXT(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        __tsan_acquire(this);
    return ended;
}

bool QThread::isFinished() const
{
    ZULVAS_NEXT(bool (*)(const QThread*), "_ZNK7QThread10isFinishedEv");
    const bool ended = real(this);
    if (ended)
        __tsan_acquire(const_cast<QThread*>(this));
    return ended;
}

// QThreadPool: a task runs after what the starting thread did; waitForDone() returns after every task that ended.
void QThreadPool::start(QRunnable* runnable, int priority)
{
    ZULVAS_NEXT(void (*)(QThreadPool*, QRunnable*, int), "_ZN11QThreadPool5startEP9QRunnablei");
    real(this, runnable ? new PoolRunnable(this, runnable) : nullptr, priority);
}

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    if (functionToRun)
        start(new PoolRunnable(this, std::move(functionToRun)), priority);
}

bool QThreadPool::tryStart(QRunnable* runnable)
{
    ZULVAS_NEXT(bool (*)(QThreadPool*, QRunnable*), "_ZN11QThreadPool8tryStartEP9QRunnable");
    if (!runnable)
        return real(this, runnable);
    auto* wrapped = new PoolRunnable(this, runnable);
    if (real(this, wrapped))
        return true;
    wrapped->giveBack();
    delete wrapped;
    return false;
}

bool QThreadPool::tryStart(std::function<void()> functionToRun)
{
    ZULVAS_NEXT(bool (*)(QThreadPool*, QRunnable*), "_ZN11QThreadPool8tryStartEP9QRunnable");
    if (!functionToRun)
        return false;
    auto* wrapped = new PoolRunnable(this, std::move(functionToRun));
    if (real(this, wrapped))
        return true;
    delete wrapped;
    return false;
}

void QThreadPool::startOnReservedThread(QRunnable* runnable)
{
    ZULVAS_NEXT(void (*)(QThreadPool*, QRunnable*), "_ZN11QThreadPool21startOnReservedThreadEP9QRunnable");
    real(this, runnable ? new PoolRunnable(this, runnable) : nullptr);
}

void QThreadPool::startOnReservedThread(std::function<void()> functionToRun)
{
    ZULVAS_NEXT(void (*)(QThreadPool*, QRunnable*), "_ZN11QThreadPool21startOnReservedThreadEP9QRunnable");
    real(this, new PoolRunnable(this, std::move(functionToRun)));
}

bool QThreadPool::waitForDone(int msecs)
{
    ZULVAS_NEXT(bool (*)(QThreadPool*, int), "_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, msecs);
    if (done)
        __tsan_acquire(this);
    return done;
}

// QMetaObject::invokeMethod with a functor or a member: queued, blocking or direct alike.
bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    ZULVAS_NEXT(bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
                "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (!slot)
        return real(object, slot, type, ret);
    Token done = std::make_shared<char>(0);
    const bool invoked = real(object, new OrderedSlot(slot, done), type, ret);
    // Only a blocking call has ended when this returns; a queued one may not have started.
    if (type == Qt::BlockingQueuedConnection)
        __tsan_acquire(done.get());
    return invoked;
}
