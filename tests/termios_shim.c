/* termios_shim: an LD_PRELOAD library that records every tcsetattr.
 *
 * A pseudo terminal keeps no parity, so what the daemon asks of the line is
 * read here, on the way: one line per call in the file KWHARVEST_TERMIOS_LOG
 * ("speed=9600 parenb=1 parodd=0 cs8=1 cstopb=0"), then the call goes on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>

int tcsetattr(int fd, int actions, const struct termios *tios)
{
    static int (*real)(int, int, const struct termios *);
    if (real == NULL)
        real = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    const char *path = getenv("KWHARVEST_TERMIOS_LOG");
    FILE *log = path != NULL ? fopen(path, "a") : NULL;
    if (log != NULL) {
        speed_t speed = cfgetospeed(tios);
        fprintf(log, "speed=%u parenb=%d parodd=%d cs8=%d cstopb=%d\n", speed == B9600 ? 9600u : (unsigned)speed,
                (tios->c_cflag & PARENB) != 0, (tios->c_cflag & PARODD) != 0, (tios->c_cflag & CSIZE) == CS8,
                (tios->c_cflag & CSTOPB) != 0);
        fclose(log);
    }
    return real(fd, actions, tios);
}
