#include "platform/process_path.h"

#include <climits>
#include <unistd.h>

std::string executable_directory() {
    // On the heap: callers may run on a thread's small stack. One byte is
    // kept back, as readlink writes no terminator.
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    path.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}
