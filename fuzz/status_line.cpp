// The write client's status-line reader: any bytes, in any split, over a
// real socket. It must never overrun its buffer or hang, and it may accept
// only a reply whose first 511 bytes hold CR LF and start "HTTP/".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "influx_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    // The first byte sets the size of the pieces the peer sends.
    size_t piece = (size_t)data[0] % 64 + 1;
    data++;
    size--;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    timeval limit{2, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::thread peer([&] {
        for (size_t at = 0; at < size; at += piece) {
            size_t n = size - at < piece ? size - at : piece;
            if (send(fds[1], data + at, n, MSG_NOSIGNAL) < 0)
                break;
            std::this_thread::yield();
        }
        shutdown(fds[1], SHUT_WR);
    });
    int status = -12345;
    int result = influx_read_status(influx_link{fds[0], nullptr}, &status, influx_deadline_ms(2000));
    close(fds[0]);
    peer.join();
    close(fds[1]);

    if (result == 0) {
        size_t seen = size < 511 ? size : 511;
        if (memmem(data, seen, "\r\n", 2) == nullptr || size < 5 || memcmp(data, "HTTP/", 5) != 0)
            abort();
    } else if (result != -1) {
        abort();
    }
    return 0;
}
