#include "notify.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.hpp"

// The service manager reads its socket at once, but a datagram waits when
// its queue is full: one kick a second is all the watchdog needs.
constexpr int64_t watchdog_every_ms = 1000;
constexpr size_t status_size = 128;

// One datagram to the socket NOTIFY_SOCKET names: a path, or an abstract
// name written with a leading '@'. The protocol is the service manager's
// stable interface; a library for it would bring half a dozen more into
// the process. Never waits: a message the socket cannot take now is dropped,
// as the loop must not stall on its manager.
static void notify_send(const char *message)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t length = strlen(name);
    if (length < 2 || length > sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, name, length);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';
    // An abstract name is exactly its bytes: no terminating NUL is counted.
    socklen_t addr_length = (socklen_t)(offsetof(sockaddr_un, sun_path) + length);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
    sendto(sock, message, strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT, (const sockaddr *)&addr, addr_length);
    close(sock);
}

void notify_ready()
{
    notify_send("READY=1");
}

void notify_watchdog()
{
    static int64_t last_ms = -watchdog_every_ms;
    int64_t now = monotonic_ms();
    if (now - last_ms < watchdog_every_ms)
        return;
    last_ms = now;
    notify_send("WATCHDOG=1");
}

void notify_status(const char *text)
{
    // Only when it changes: one datagram a pass would say nothing new.
    static char last[status_size];
    if (strncmp(last, text, sizeof last) == 0)
        return;
    snprintf(last, sizeof last, "%s", text);
    char message[sizeof "STATUS=" + status_size];
    snprintf(message, sizeof message, "STATUS=%s", text);
    notify_send(message);
}

void notify_stopping()
{
    notify_send("STOPPING=1");
}
