/* An I/O fault shim for the crash proofs, loaded with LD_PRELOAD.
 *
 * KL_IO_FAULT="write:K:once" makes the K-th write() after kl_io_faults_arm() fail with ENOSPC
 * and no other; "write:K:sticky" makes the K-th and every later one fail (a disk that stays
 * full). "fsync" covers fsync and fdatasync (EIO), "rename" covers rename, renameat and
 * renameat2 (EIO). Without KL_IO_FAULT the shim only counts. Writes to the standard streams
 * are never counted or failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { KIND_WRITE, KIND_FSYNC, KIND_RENAME, KIND_COUNT };

static const char* const kind_names[KIND_COUNT] = {"write", "fsync", "rename"};
static int armed;
static int fault_kind = -1;
static long fault_at;
static int fault_sticky;
static long counts[KIND_COUNT];
static long injected;

static void read_setting(void) {
    const char* setting = getenv("KL_IO_FAULT");
    fault_kind = -1;
    if (setting == NULL) {
        return;
    }
    char kind[16] = {0};
    char mode[16] = {0};
    long at = 0;
    if (sscanf(setting, "%15[a-z]:%ld:%15[a-z]", kind, &at, mode) != 3) {
        return;
    }
    for (int i = 0; i < KIND_COUNT; ++i) {
        if (strcmp(kind, kind_names[i]) == 0) {
            fault_kind = i;
        }
    }
    fault_at = at;
    fault_sticky = strcmp(mode, "sticky") == 0;
}

void kl_io_faults_arm(void) {
    read_setting();
    for (int i = 0; i < KIND_COUNT; ++i) {
        __atomic_store_n(&counts[i], 0, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&injected, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
}

void kl_io_faults_disarm(void) {
    __atomic_store_n(&armed, 0, __ATOMIC_SEQ_CST);
}

long kl_io_faults_injected(void) {
    return __atomic_load_n(&injected, __ATOMIC_SEQ_CST);
}

long kl_io_faults_count(const char* kind) {
    for (int i = 0; i < KIND_COUNT; ++i) {
        if (strcmp(kind, kind_names[i]) == 0) {
            return __atomic_load_n(&counts[i], __ATOMIC_SEQ_CST);
        }
    }
    return -1;
}

/* Counts the call; true when it is to fail. */
static int fails(int kind) {
    if (!__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) {
        return 0;
    }
    long n = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
    if (kind != fault_kind || n < fault_at || (n > fault_at && !fault_sticky)) {
        return 0;
    }
    __atomic_add_fetch(&injected, 1, __ATOMIC_SEQ_CST);
    return 1;
}

/* The libc function the shim stands in front of, looked up once. */
#define REAL(name)                                                \
    static __typeof__(&name) real_##name;                         \
    if (real_##name == NULL) {                                    \
        real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name); \
    }

ssize_t write(int fd, const void* buffer, size_t size) {
    REAL(write);
    if (fd > 2 && fails(KIND_WRITE)) {
        errno = ENOSPC;
        return -1;
    }
    return real_write(fd, buffer, size);
}

int fsync(int fd) {
    REAL(fsync);
    if (fails(KIND_FSYNC)) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    if (fails(KIND_FSYNC)) {
        errno = EIO;
        return -1;
    }
    return real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
    REAL(rename);
    if (fails(KIND_RENAME)) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int fromFd, const char* from, int toFd, const char* to) {
    REAL(renameat);
    if (fails(KIND_RENAME)) {
        errno = EIO;
        return -1;
    }
    return real_renameat(fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
    REAL(renameat2);
    if (fails(KIND_RENAME)) {
        errno = EIO;
        return -1;
    }
    return real_renameat2(fromFd, from, toFd, to, flags);
}
