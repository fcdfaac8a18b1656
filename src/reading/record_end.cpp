/*
 * Keeps the lowest record index at which the data is known to end, with the reason, and turns
 * failed reads into laszip_error. Chunk starts, seeks and reads that run out of data can only
 * lower that index until reset(). Failures that do not end the data go through fail(), which
 * leaves the index alone.
 */
#include "base/python.h"

#include "reading/record_end.h"

#include "base/laszip_error.h"
#include "reading/stream_guard.h"

void record_end::chunk_begun(std::uint64_t index, std::uint32_t points, std::int64_t at) {
    const std::uint64_t size = chunks_ != nullptr ? chunks_->points : 0;
    if (chunks_ == nullptr || chunks_->variable || size == 0 || points >= size)
        return;
    // Rounds index down to its chunk's first record: with size 50000, index 100000 and points
    // 1200, the records end at 101200.
    const std::uint64_t end = index - index % size + points;
    if (end < known_) {
        known_ = end;
        reason_ = "the last chunk, chunk " + std::to_string(index / size) + " at byte " +
                  std::to_string(at) + ", holds " + std::to_string(points) + " records";
    }
}

void record_end::sought(std::uint64_t target) {
    // A target inside the whole records shows nothing new, and an end already found at or before
    // their count stays.
    if (chunks_ == nullptr || target < chunks_->whole || chunks_->whole >= known_)
        return;
    known_ = chunks_->whole;
    reason_ = why(known_, chunks_->view.end, {}, {}) + place(known_);
}

void record_end::read_failed(const stream_guard &guard, laszip_POINTER reader, laszip_I32 result,
                             std::uint64_t at) {
    const std::string damage = guard.damaged() ? guard.damage() : std::string();
    std::string text;
    if (result != 0 && damage.empty() && !guard.ended())
        text = laszip_error(reader).what();
    const std::string reason = why(at, guard.ended_at(), damage, text);
    // An end of data is lasting, so stop() records it; any other failure goes to fail(), and later
    // records may still be read.
    if (guard.ended())
        stop(at, reason);
    fail(at, reason);
}

void record_end::chunk_begun(stream_guard &guard, std::uint64_t at) {
    // Cleared because settle() keeps attention raised while it is set; the chunk's points and
    // start stay readable.
    guard.clear_chunk_begun();
    chunk_begun(at, guard.chunk_points(), guard.chunk_start());
}

void record_end::stop(std::uint64_t index, const std::string &reason) {
    // Otherwise the earlier end and its reason stay, and raise() reports those instead of this
    // read's.
    if (index < known_) {
        known_ = index;
        reason_ = reason + place(index);
    }
    raise();
}

void record_end::raise() const { throw laszip_error(message(reason_, known_), known_, total_); }

void record_end::fail(std::uint64_t index, const std::string &reason) const {
    throw laszip_error(message(reason + place(index), index), index, total_);
}

std::string record_end::why(std::uint64_t index, std::int64_t ended_at, const std::string &damage,
                            const std::string &text) const {
    if (!damage.empty())
        return damage;
    if (ended_at >= 0)
        return (chunks_ != nullptr && ended_at == chunks_->view.end
                    ? "the point data ends at byte "
                    : "the file ends at byte ") +
               std::to_string(ended_at);
    // LASzip found the data damaged: what it read before is all there is.
    return "LASzip cannot read record " + std::to_string(index) + " (" + text + ")";
}

std::string record_end::place(std::uint64_t index) const {
    if (chunks_ == nullptr)
        return "";
    if (!chunks_->decoded)
        return ", inside record " + std::to_string(index);
    if (chunks_->points != 0)
        return ", inside chunk " + std::to_string(index / chunks_->points);
    if (!chunks_->variable || chunks_->known)
        return ", inside chunk 0";
    return "";
}

std::string record_end::message(const std::string &reason, std::uint64_t index) const {
    const std::string total = std::to_string(total_);
    std::string text = reason + ": ";
    // Index 0 has its own wording, since index - 1 would wrap around.
    if (index == 0)
        text += "no record of the " + total + " the header states is intact";
    else
        text += "records 0 to " + std::to_string(index - 1) + " of the " + total +
                " the header states are intact";
    // With a total of 10 and index 4, records 0 to 3 are intact and 4 to 9 cannot be read.
    if (index < total_)
        text += ", records " + std::to_string(index) + " to " + std::to_string(total_ - 1) +
                " cannot be read";
    return text;
}
