/* line_fault_shim: an LD_PRELOAD library that breaks the serial line.
 *
 * A USB serial adapter whose cable or chip fails lets its device be opened,
 * then fails every transfer with the kernel's error (EIO, ENXIO, ...). While
 * the file KWHARVEST_LINE_FAULT names holds an errno number, every read and
 * write on the serial line (the terminal KWHARVEST_SERIAL_DEVICE names, not
 * the one the output may go to) fails with it here; without the file (or
 * with 0 in it) they go on to the line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_write)(int, const void *, size_t);

/* The errno the line fails with now, 0 while it works. */
static int line_fault(int fd)
{
    if (real_read == NULL) {
        real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
        real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    }
    const char *path = getenv("KWHARVEST_LINE_FAULT");
    const char *device = getenv("KWHARVEST_SERIAL_DEVICE");
    struct stat line, on_fd;
    if (path == NULL || device == NULL || !isatty(fd) || stat(device, &line) != 0 || fstat(fd, &on_fd) != 0 ||
        line.st_rdev != on_fd.st_rdev)
        return 0;
    int control = open(path, O_RDONLY | O_CLOEXEC);
    if (control < 0)
        return 0;
    char text[16] = "";
    ssize_t n = real_read(control, text, sizeof text - 1);
    close(control);
    return n > 0 ? atoi(text) : 0;
}

ssize_t read(int fd, void *buf, size_t count)
{
    int err = line_fault(fd);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    int err = line_fault(fd);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_write(fd, buf, count);
}
