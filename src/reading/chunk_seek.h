// Seeks to a point index on a LASzip reader of a LAZ file read through a
// file object, around the ways LASzip's own seek decodes damaged data.
#pragma once

#include "base/python.h"

#include "reading/input_guards.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <istream>

class stream_guard;

// laszip_seek_point decodes forward from the start of the target's chunk (or
// from the last chunk it has tabled) and ignores every failure on the way, so
// that on damaged data it goes on decoding with a broken decoder and divides
// by zero. Here it is asked only for the start of a chunk it has tabled, and
// the points from there to the target (or from `current`, when no chunk start
// lies between) are read one by one, stopping at the first failure. Returns
// the failing call's result. `guard` is the stream's hook, which tells of
// damage and failure and holds the seek's state for whichever buffer `in`
// reads.
//
// A table that LASzip rebuilt after finding it damaged holds fewer chunks than
// the file's table says, and a seek beyond them makes LASzip decode on from
// the last one it holds: `stream` stops that call where it would take a byte
// beyond what the seek loaded (stream_guard's stop_seek), and `untabled`
// is set and 0 returned; the reader must then be opened afresh, and
// chunks.table be cleared.
//
// In a file of variable-size chunks the chunk of a point is LASzip's to find
// (its table holds their point counts), so it is asked for the target
// itself, with `stream` fenced at the chunk table (stream_guard's
// fence_chunks) and stopping where the data ends, fails or turns to zeros:
// a target beyond the last chunk sets `beyond` and makes the call fail at
// once, and the reader must then be opened afresh.
// What a reader's seeks found so far: the reader's state, not the file's,
// so it starts afresh with every reader opened.
struct seek_state {
    // The furthest point the reader is known to have reached.
    std::uint64_t reached = 0;
    // Whether LASzip has read the chunk table, which it does at the first
    // read or seek.
    bool table_read = false;
    // The record at which seek_point's reading failed.
    std::uint64_t stopped = 0;
};
struct seek_outcome {
    bool untabled = false;
    bool beyond = false;
};
laszip_I32 seek_point(laszip_POINTER reader, std::uint64_t target, std::uint64_t current,
                      const input_chunks &chunks, seek_state &state, std::istream &in,
                      stream_guard &guard, seek_outcome &outcome);
