// Where a guarded reader's bytes come from: the std::istream LASzip reads,
// over a stream buffer whose hook is the source's stream_guard, and what
// only that kind of source knows: its structure checks, its own failure
// (a file object's kept exception), what frees a part-filled VLR list when
// it fails in an open, a wait interrupted by a signal handler (a named
// pipe's), its start for a reopen and what the collector must see of it.
// The reader never asks which kind it holds.
//
// Three kinds: a Python file object (python_istreambuf), a file by name
// (view_filebuf over the file) and a named pipe or device by name, which
// can be read once only (view_filebuf over the bytes a replay_filebuf
// keeps).
#pragma once

#include "base/python.h"

#include "base/laszip_handle.h"
#include "reading/input_guards.h"
#include "reading/stream_guard.h"

#include <istream>
#include <memory>
#include <string>

class reader_source {
public:
    virtual ~reader_source() = default;
    reader_source(const reader_source &) = delete;
    reader_source &operator=(const reader_source &) = delete;

    std::istream &stream() noexcept { return stream_; }
    stream_guard &guard() noexcept { return guard_; }

    // The structure checks of the data from where it starts, read through
    // the source; the guard is then set to check the layers and show the
    // view they found. Returns what they found.
    virtual input_chunks check() = 0;
    // What an open needs to free a part-filled VLR list when the source
    // fails during it.
    virtual open_progress progress(const input_chunks &chunks) const { return {chunks.vlrs, {}}; }

    // The source's own failure, raised with `what`, and forgotten.
    void throw_if_failed(const char *what) { guard_.throw_if_failed(what); }
    virtual void clear_failure() noexcept {}

    // A signal handler that raised while the source waited for its data:
    // its exception, raised unchanged, once.
    virtual bool interrupted() const noexcept { return false; }
    virtual void throw_if_interrupted() {}

    // The data from its first byte again, as the file holds it (no view,
    // no layer checks, no damage or failure kept), for the checks of a
    // reader opened afresh.
    void restart();

    virtual int traverse(visitproc, void *) const { return 0; }
    virtual void clear_references() noexcept {}
    // Whether the source holds descriptors of a file, which go once the
    // reader on it is closed.
    virtual bool holds_descriptors() const noexcept { return true; }

protected:
    reader_source() : stream_(nullptr) {}
    // Every buffer's hook; it outlives the buffer (members of the kinds
    // below go first).
    stream_guard guard_;
    std::istream stream_;
};

// A Python binary file object, which must stand at 0.
std::unique_ptr<reader_source> file_object_source(const py::object &file_object);
// A regular file by name.
std::unique_ptr<reader_source> named_file_source(const std::string &file_name);
// A file by name that can be read once only (a named pipe, a device).
std::unique_ptr<reader_source> named_pipe_source(const std::string &file_name);
