// LD_PRELOAD heap-allocation counter for the benchmark. It counts malloc,
// calloc, realloc, posix_memalign, aligned_alloc and memalign calls, by the
// first object on the caller's stack that is not the C library (the daemon
// itself, libmodbus, libmosquitto, ...) and by thread (main or other).
// SIGUSR1 appends the counts so far to $ALLOC_COUNT_FILE as lines
// "<main|other> <object> <count>" followed by "--".
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_OWNERS 32

struct owner {
    const char *name; // dli_fname, stable for the life of the object
    int via_libc;     // the C library allocated on the object's behalf (e.g. tzset in localtime)
    atomic_long main_count;
    atomic_long other_count;
};

static struct owner owners[MAX_OWNERS];
static atomic_int owner_count;
static pid_t main_pid;
static __thread int in_hook;

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void *(*real_aligned_alloc)(size_t, size_t);
static void *(*real_memalign)(size_t, size_t);

// dlsym may itself call calloc before real_calloc is known.
static char bootstrap[4096];
static size_t bootstrap_used;

static int is_libc(const char *name)
{
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    return strncmp(base, "libc.so", 7) == 0 || strncmp(base, "libstdc++", 9) == 0 ||
           strncmp(base, "ld-linux", 8) == 0 || strstr(base, "alloc-count") != NULL;
}

static void count(void)
{
    if (in_hook)
        return;
    in_hook = 1;
    void *frames[12];
    int n = backtrace(frames, 12);
    const char *name = "unknown";
    int via_libc = 0;
    // Frame 0 is this function, frame 1 the hook; frame 2 called malloc.
    for (int i = 2; i < n; i++) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_fname && !is_libc(info.dli_fname)) {
            name = info.dli_fname;
            via_libc = i > 2;
            break;
        }
    }
    int slot = -1;
    int known = atomic_load(&owner_count);
    for (int i = 0; i < known; i++)
        if (owners[i].name == name && owners[i].via_libc == via_libc)
            slot = i;
    if (slot < 0 && known < MAX_OWNERS) {
        slot = atomic_fetch_add(&owner_count, 1);
        owners[slot].name = name;
        owners[slot].via_libc = via_libc;
    }
    if (slot >= 0) {
        if (syscall(SYS_gettid) == main_pid)
            atomic_fetch_add(&owners[slot].main_count, 1);
        else
            atomic_fetch_add(&owners[slot].other_count, 1);
    }
    in_hook = 0;
}

static void put(int fd, const char *s)
{
    write(fd, s, strlen(s));
}

static void put_number(int fd, long v)
{
    char buf[24];
    int i = sizeof buf;
    buf[--i] = '\0';
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0 && i > 0);
    put(fd, buf + i);
}

static void dump(int sig)
{
    (void)sig;
    const char *path = getenv("ALLOC_COUNT_FILE");
    if (path == NULL)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    int known = atomic_load(&owner_count);
    for (int i = 0; i < known; i++) {
        const char *via = owners[i].via_libc ? "(via-libc)" : "";
        put(fd, "main ");
        put(fd, owners[i].name);
        put(fd, via);
        put(fd, " ");
        put_number(fd, atomic_load(&owners[i].main_count));
        put(fd, "\nother ");
        put(fd, owners[i].name);
        put(fd, via);
        put(fd, " ");
        put_number(fd, atomic_load(&owners[i].other_count));
        put(fd, "\n");
    }
    put(fd, "--\n");
    close(fd);
}

__attribute__((constructor)) static void init(void)
{
    main_pid = getpid();
    in_hook = 1;
    void *frames[2];
    backtrace(frames, 2); // loads the unwinder now, not inside a count
    in_hook = 0;
    signal(SIGUSR1, dump);
}

void *malloc(size_t size)
{
    if (!real_malloc)
        real_malloc = dlsym(RTLD_NEXT, "malloc");
    count();
    return real_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    if (!real_calloc) {
        static int resolving;
        if (resolving) {
            size_t total = (n * size + 15) & ~(size_t)15;
            if (bootstrap_used + total > sizeof bootstrap)
                return NULL;
            void *p = bootstrap + bootstrap_used;
            bootstrap_used += total;
            return p; // already zero
        }
        resolving = 1;
        real_calloc = dlsym(RTLD_NEXT, "calloc");
        resolving = 0;
    }
    count();
    return real_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    if (!real_realloc)
        real_realloc = dlsym(RTLD_NEXT, "realloc");
    count();
    return real_realloc(p, size);
}

void free(void *p)
{
    static void (*real_free)(void *);
    if ((char *)p >= bootstrap && (char *)p < bootstrap + sizeof bootstrap)
        return;
    if (!real_free)
        real_free = dlsym(RTLD_NEXT, "free");
    real_free(p);
}

int posix_memalign(void **out, size_t align, size_t size)
{
    if (!real_posix_memalign)
        real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    count();
    return real_posix_memalign(out, align, size);
}

void *aligned_alloc(size_t align, size_t size)
{
    if (!real_aligned_alloc)
        real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    count();
    return real_aligned_alloc(align, size);
}

void *memalign(size_t align, size_t size)
{
    if (!real_memalign)
        real_memalign = dlsym(RTLD_NEXT, "memalign");
    count();
    return real_memalign(align, size);
}
