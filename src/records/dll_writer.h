// LasZipDll's writer: its open on a file name, through a descriptor of our
// own, its writes and inventory, checked as every call is, and its close,
// which completes the file, or gives the output up so that it cannot pass
// for a finished file.
//
// It shares the handle and the call latch with the reader (dll_reader.h);
// the LasZipDll made of the two owns those.
#pragma once

#include "base/laszip_handle.h"
#include "streams/descriptor_ostreambuf.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

class dll_writer {
public:
    dll_writer(laszip_handle &handle, call_latch &latch) noexcept
        : handle_(handle), latch_(latch) {}
    dll_writer(const dll_writer &) = delete;
    dll_writer &operator=(const dll_writer &) = delete;

    void open(const std::string &file_name, bool compress);
    void close();
    void write_point();
    void update_inventory();

    // Gives an open writer's output up, for a with-block left by an
    // exception, inside the caller's latch.
    void abandon() noexcept {
        if (handle_.writer_open())
            abandon_output();
    }
    // The same for a LasZipDll dropped (or cleared by the collector) with
    // its writer open, which warns that the output is unfinished.
    void abandon_unfinished() noexcept;

    std::uint64_t points_written() const noexcept { return points_written_; }

private:
    // Gives the output up, so that no LAS reader takes it for a finished
    // file: nothing more is written, the writer is closed, and the file's
    // signature is zeroed. Failures are ignored: the caller is giving the
    // output up.
    void abandon_output() noexcept;
    void release() noexcept;
    // After each call on the writer.
    void check(laszip_I32 result, const char *what);
    // Refuses a call on a writer opened by another process (before a fork).
    void check_own_process(const char *what) const;

    laszip_handle &handle_;
    call_latch &latch_;
    std::unique_ptr<descriptor_ostreambuf> buffer_;
    std::unique_ptr<std::ostream> stream_;
    std::uint64_t points_written_ = 0;
};
