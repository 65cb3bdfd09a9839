// Starts the children that Qt's QProcess makes with vfork semantics copy-on-write instead (ThreadSanitizer builds
// only). Qt 6.4 starts a child with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD); ThreadSanitizer's clone
// interceptor then runs its after-fork bookkeeping in the child, in the parent's memory, and the parent goes on with
// a corrupted state (reports of races on correctly locked data, "double lock"). A real fork gives the child its own
// copy; Qt reports a failed exec through a pipe, not through shared memory, so nothing else changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

typedef int (*zulvas_clone_fn)(int (*)(void*), void*, int, void*, ...);

__attribute__((visibility("default"))) int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    pid_t* parentTid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* childTid = va_arg(ap, pid_t*);
    va_end(ap);

    const int vforkLike = CLONE_VM | CLONE_VFORK;
    const int understood = vforkLike | CLONE_PIDFD | CSIGNAL;
    if ((flags & vforkLike) != vforkLike || (flags & ~understood) != 0 || (flags & CSIGNAL) != SIGCHLD) {
        static zulvas_clone_fn next;
        if (!next)
            next = (zulvas_clone_fn)dlsym(RTLD_NEXT, "clone");
        return next(fn, stack, flags, arg, parentTid, tls, childTid);
    }
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    if (pid > 0 && (flags & CLONE_PIDFD) != 0) {
        const long pidfd = syscall(SYS_pidfd_open, pid, 0);
        // Without a descriptor Qt would wait on a number that is not one; the child is ours to reap.
        if (pidfd < 0) {
            const int error = errno;
            kill(pid, SIGKILL);
            while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
            }
            errno = error;
            return -1;
        }
        *(int*)parentTid = (int)pidfd;
    }
    return pid;
}
