// What the native programs share: ending with LASzip's own text, and a
// LASzip handle that is destroyed with its scope.
#pragma once

#include <laszip/laszip_api.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace native {

// The program's name, for its messages; each main sets it.
inline const char *program = "native";

[[noreturn]] inline void fail(const std::string &what, laszip_POINTER handle = nullptr) {
    // Threads that fail at once print one message, whole.
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    laszip_CHAR *text = nullptr;
    if (handle != nullptr)
        laszip_get_error(handle, &text);
    std::fprintf(stderr, "%s: %s%s%s\n", program, what.c_str(), text ? ": " : "",
                 text ? text : "");
    std::exit(1);
}

inline void check(laszip_I32 result, laszip_POINTER handle, const char *what) {
    if (result != 0)
        fail(what, handle);
}

struct handle {
    laszip_POINTER p = nullptr;
    handle() {
        if (laszip_create(&p) != 0)
            fail("laszip_create");
    }
    ~handle() { laszip_destroy(p); }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
};

} // namespace native
