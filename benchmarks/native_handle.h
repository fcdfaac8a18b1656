// What the native programs share: ending with LASzip's own text, a LASzip
// handle that is destroyed with its scope, and the put area the raw writer
// delivers records into.
#pragma once

#include <laszip/laszip_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <streambuf>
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

// A put area over the caller's bytes: the raw writer's records land where
// they are delivered, and a write past the batch fails instead of growing.
class destination_buf : public std::streambuf {
public:
    void reset(char *begin, char *end) { setp(begin, end); }
    char *written() const { return pptr(); }

protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        if (n > epptr() - pptr())
            return 0;
        std::memcpy(pptr(), s, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
};

} // namespace native
