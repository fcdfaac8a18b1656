#include "base/python.h"

#include "reading/chunk_seek.h"

#include "reading/stream_guard.h"

#include <algorithm>
#include <cstdint>
#include <istream>

namespace {

// LASzip's own seek, which the stream may stop by a throw (at the fence, or
// where the data would end, fail or turn to zeros), with the exception mask that lets the throw
// pass the std::istream. A stream that is not good already would throw at
// the mask's setting: it is left as it is.
class stoppable_seek {
public:
    stoppable_seek(std::istream &in, stream_guard &guard) noexcept
        : in_(in), guard_(guard), armed_(in.rdstate() == std::ios_base::goodbit) {
        if (!armed_)
            return;
        in_.exceptions(std::ios_base::badbit);
        guard_.stop_seek(true);
    }
    stoppable_seek(const stoppable_seek &) = delete;
    stoppable_seek &operator=(const stoppable_seek &) = delete;
    ~stoppable_seek() {
        if (!armed_)
            return;
        guard_.stop_seek(false);
        // Clearing the mask never throws.
        in_.exceptions(std::ios_base::goodbit);
    }
    bool armed() const noexcept { return armed_; }

private:
    std::istream &in_;
    stream_guard &guard_;
    bool armed_;
};

} // namespace

laszip_I32 seek_point(laszip_POINTER reader, std::uint64_t target, std::uint64_t current,
                      const input_chunks &chunks, seek_state &state, std::istream &in,
                      stream_guard &guard, seek_outcome &outcome) {
    outcome = {};
    if (!chunks.decoded)
        return laszip_seek_point(reader, static_cast<laszip_I64>(target));
    if (current != 0)
        state.table_read = true;
    if (!chunks.known) {
        // LASzip finds the target's chunk in its table of variable-size
        // chunks, but decodes on from the last one, through every failure,
        // towards a target beyond them (a raised point count): the fence at
        // the table stops it where it would start a chunk that is not there.
        // (The table is read first: reading it is no chunk's start.)
        if (!state.table_read) {
            if (const laszip_I32 result = laszip_seek_point(reader, 0))
                return result;
            state.table_read = true;
        }
        const stoppable_seek stoppable(in, guard);
        if (chunks.end < 0 || !stoppable.armed())
            return laszip_seek_point(reader, static_cast<laszip_I64>(target));
        guard.fence_chunks(chunks.end);
        const laszip_I32 result = laszip_seek_point(reader, static_cast<laszip_I64>(target));
        outcome.beyond = guard.unfence();
        return result;
    }
    state.reached = std::max(state.reached, current);
    std::uint64_t start = chunks.points != 0 ? target - target % chunks.points : 0;
    const bool tabled = chunks.table || start <= state.reached;
    if ((current < start && tabled) || current > target) {
        // A seek to point 0 from point 0 only reads the table.
        if (!state.table_read) {
            if (const laszip_I32 result = laszip_seek_point(reader, 0))
                return result;
            state.table_read = true;
        }
        guard.arm_no_decoding();
        const laszip_I32 result = [&] {
            const stoppable_seek stoppable(in, guard);
            return laszip_seek_point(reader, static_cast<laszip_I64>(start));
        }();
        // (A failure of the file object is the owner's to report.)
        if (guard.disarm_no_decoding() && !guard.failed() && !guard.damaged() &&
            start > state.reached) {
            outcome.untabled = true;
            return 0;
        }
        if (result != 0)
            return result;
    } else {
        start = current;
    }
    for (; start < target; ++start) {
        state.stopped = start;
        // Damage found at a chunk's start ends the seek there, as it ends a
        // read: LASzip would decode on through the chunk with decoders that
        // the damaged sizes never set up, and divide by zero.
        const laszip_I32 result = laszip_read_point(reader);
        if (result != 0 || guard.failed() || guard.damaged())
            return result;
        state.reached = std::max(state.reached, start + 1);
    }
    return 0;
}
