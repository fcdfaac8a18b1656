// Checks of a LAS/LAZ file's structure made before LASzip opens a reader on
// it: the few things LASzip 3.5 trusts without checking, where it crashes,
// hangs or allocates gigabytes instead of failing. Everything else is left
// to LASzip, so that no file LASzip reads correctly is refused; a file too
// short to check is LASzip's to refuse too.
//
// A check that finds a fault throws laszip_error saying what is wrong. The
// bytes are read through the stream the library will read, from where it
// stands, which is then put back where it stood. The reading is done here;
// what the bytes state is parsed by reading/file_facts, refused from there
// by reading/structure_checks, and planned into input_chunks by
// reading/salvage_plan.
#pragma once

#include "base/python.h"

#include "base/laszip_handle.h"
#include "base/layer_check.h"
#include "streams/stream_view.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

class python_istreambuf;

// What a seek needs to know of the file's chunks, found by the checks.
struct input_chunks {
    // Whether seeking decodes points at all (not in an uncompressed file).
    bool decoded = false;
    // Whether the chunk that holds a point is known: not for a file of
    // variable-size chunks with more than one chunk.
    bool known = false;
    // Points per chunk; 0 when every point lies in one chunk from point 0.
    std::uint64_t points = 0;
    // Whether LASzip finds a chunk table; without one it tables each chunk
    // as it reaches it, and its seek beyond decodes every point up to there.
    bool table = true;
    // Where the chunk table is, just past the last chunk; -1 when unknown.
    std::int64_t end = -1;
    layer_guard layers;
    // The VLRs as LASzip will read them, in the file's order.
    std::vector<vlr_span> vlrs;

    // The number of points to read: LASzip's (the legacy count, or the
    // 64-bit one when that is 0), except in a LAS 1.4 header whose two
    // counts disagree: then the one the chunk table (or, uncompressed, the
    // size of the point data) confirms, and where neither or both fit, the
    // 64-bit one. Set (and `recount`) only in that case.
    std::uint64_t count = 0;
    bool recount = false;
    // What the reader is to be shown of an imperfect file.
    stream_view view;
    // Where the chunk table lies, and so the chunks end, when the checks
    // found its header there; -1 otherwise.
    std::int64_t table_at = -1;
    // The points the chunks can hold, when a table of fixed-size chunks
    // gives their number; otherwise the most there is.
    std::uint64_t capacity = ~std::uint64_t{0};
    // A table of variable-size chunks, which no reader can do without.
    bool variable = false;
    // The i64 that opens a chunked file's point data, where its chunks'
    // table lies; -1 for other files.
    std::int64_t pointer_at = -1;
    // The records uncompressed point data holds whole where the view ends it
    // (EVLRs or waveform data after it); the most there is otherwise.
    // LASzip's seek to a record there moves into the bytes after the points,
    // which the view serves, and would read them as that record.
    std::uint64_t whole = ~std::uint64_t{0};
};

// The number of points a reader of `header` reads, of the file of `chunks`;
// counts that disagree are shown in `header` as that one, in both fields, so
// that a buffer sized from either holds the records delivered.
std::uint64_t points_to_read(const laszip_header &header, const input_chunks &chunks) noexcept;
void show_count(laszip_header &header, const input_chunks &chunks) noexcept;

// For the chunked file of `chunks`, whose chunk table LASzip could not read
// (the file ends inside it): shows LASzip the state of an interrupted
// compressor, or for variable-size chunks, which cannot be found without
// their table, refuses the file.
void untable(input_chunks &chunks, std::int64_t ended_at);

// Refuses (std::invalid_argument) a file object that does not stand at 0:
// LASzip reads the header from where the file stands but seeks to absolute
// positions for the point data and the chunk table, and a view of the file
// would show its table pointer at a position counted from the wrong start.
void check_start_position(const python_istreambuf &buffer);

// For a reader about to be opened on `in`, a stream over `buffer`. A failure
// of the file object stops the checks quietly and is left in the buffer, for
// the library to fail on at once and the owner to report as any other.
input_chunks check_input_structure(std::istream &in, const python_istreambuf &buffer);

// For a reader about to be opened on a native stream of ours, from its start.
input_chunks check_input_structure(std::istream &in);

// For LasZipper's header bytes, in a stream of their own from its start: the
// same checks, and a refusal of compressed point formats, whose reader would
// take the raw records LasZipper hands it for compressed data.
void check_header_bytes(std::istream &in);

// For a reader opened by file name; a file that cannot be opened is left to
// LASzip to report.
input_chunks check_input_structure(const std::string &file_name);
