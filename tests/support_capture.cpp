// Test support: capture of what the code under test prints.
#include "support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kwtest
{

// ---- Capture ----

Capture::Capture()
{
    std::string dir = temp_dir("capture");
    out_path = dir + "/out";
    err_path = dir + "/err";
    // Flushed before the descriptors are swapped, so that text buffered earlier still goes to the
    // real output and not into the capture files.
    fflush(stdout);
    fflush(stderr);
    saved_out = dup(STDOUT_FILENO);
    saved_err = dup(STDERR_FILENO);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(out_fd);
    close(err_fd);
}

void Capture::finish()
{
    // A non-negative saved_out means capture is on. A test may call finish() early to read out and
    // err; the destructor's call then does nothing.
    if (saved_out < 0)
        return;
    // Text still in the stdio buffers must reach the files before the descriptors go back, or it
    // would be missing from out and err.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    saved_out = saved_err = -1;
    out = slurp(out_path);
    err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(out_path.substr(0, out_path.rfind('/')).c_str());
}

Capture::~Capture()
{
    finish();
}

} // namespace kwtest
