#include "resolver.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "clock.hpp"
#include "stop.hpp"

bool is_ipv4_text(const char *host)
{
    in_addr ip;
    return inet_pton(AF_INET, host, &ip) == 1;
}

// One lookup at a time. Its request lives here, not on a caller's stack: a
// lookup that outlives its time-out still writes into it when it ends.
constexpr size_t name_size = 256;
static char pending_name[name_size];
static addrinfo pending_hints;
static gaicb pending_request;
static bool pending = false;

// The wait for a lookup wakes this often, to ping the watchdog and to end at
// once when a stop was asked for.
constexpr int64_t lookup_slice_ms = 250;

int resolve_ipv4(const char *host, char *out, int timeout_ms, char *why, size_t why_size)
{
    if (is_ipv4_text(host)) {
        snprintf(out, resolved_size, "%s", host);
        return 0;
    }
    if (pending) {
        if (gai_error(&pending_request) == EAI_INPROGRESS) {
            snprintf(why, why_size, "an earlier lookup has not ended yet");
            return -1;
        }
        if (pending_request.ar_result != nullptr)
            freeaddrinfo(pending_request.ar_result);
        pending = false;
    }
    if (snprintf(pending_name, sizeof pending_name, "%s", host) >= (int)sizeof pending_name) {
        snprintf(why, why_size, "the name is too long");
        return -1;
    }
    pending_hints = addrinfo{};
    pending_hints.ai_family = AF_INET;
    pending_hints.ai_socktype = SOCK_STREAM;
    pending_request = gaicb{};
    pending_request.ar_name = pending_name;
    pending_request.ar_request = &pending_hints;
    gaicb *list[1] = {&pending_request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        snprintf(why, why_size, "%s", gai_strerror(rc));
        return -1;
    }
    pending = true;
    // gai_suspend may return early (a signal, another lookup ending): the
    // wait goes on to one deadline, whatever wakes it.
    int64_t deadline_ms = monotonic_ms() + timeout_ms;
    bool stopped = false;
    while (gai_error(&pending_request) == EAI_INPROGRESS) {
        int64_t left_ms = deadline_ms - monotonic_ms();
        if (left_ms <= 0)
            break;
        if (left_ms > lookup_slice_ms)
            left_ms = lookup_slice_ms;
        timespec slice{(time_t)(left_ms / 1000), (long)(left_ms % 1000) * 1000000};
        const gaicb *wait_list[1] = {&pending_request};
        gai_suspend(wait_list, 1, &slice);
        if (stop_between_slices()) {
            stopped = true;
            break;
        }
    }
    rc = gai_error(&pending_request);
    if (rc == EAI_INPROGRESS) {
        gai_cancel(&pending_request);
        if (stopped)
            snprintf(why, why_size, "the lookup was cut short by a stop");
        else
            snprintf(why, why_size, "the lookup did not end within %d ms", timeout_ms);
        return -1;
    }
    pending = false;
    addrinfo *found = pending_request.ar_result;
    if (rc != 0 || found == nullptr) {
        snprintf(why, why_size, "%s", rc != 0 ? gai_strerror(rc) : "no address");
        if (found != nullptr)
            freeaddrinfo(found);
        return -1;
    }
    inet_ntop(AF_INET, &((const sockaddr_in *)found->ai_addr)->sin_addr, out, (socklen_t)resolved_size);
    freeaddrinfo(found);
    return 0;
}
