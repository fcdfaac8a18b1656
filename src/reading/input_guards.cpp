#include "base/python.h"

#include "reading/input_guards.h"

#include "base/las_facts.h"
#include "reading/file_facts.h"
#include "reading/salvage_plan.h"
#include "reading/structure_checks.h"
#include "streams/python_istreambuf.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// User data after the VLRs up to this size is read without asking the data's
// size (which costs a file object a seek and a tell each way).
constexpr std::int64_t max_unasked_user_data = std::int64_t{1} << 20;

// Thrown when the stream itself failed: the checks then stop without a word.
struct stream_failed {};

// The probe: reads the bytes through the stream stage by stage, hands each
// stage's bytes to the facts, the facts to the refusals and to the salvage
// plan, and keeps what it read for the reader to be served the same. What a
// stage reads depends on the facts before it (the header says where the
// VLRs are; a count that cannot fit is refused before they are read).
class structure_check {
public:
    structure_check(std::istream &in, std::int64_t start, std::function<bool()> failed,
                    bool header_bytes = false)
        : in_(in), start_(start), failed_(std::move(failed)), header_bytes_(header_bytes) {}

    input_chunks run() {
        try {
            check();
        } catch (const stream_failed &) {
        } catch (const abi::__forced_unwind &) {
            // The interpreter's own unwind passes untouched.
            throw;
        } catch (...) {
            restore();
            throw;
        }
        restore();
        chunks_.view.judged =
            std::make_shared<const std::vector<judged_bytes>>(std::move(judged_));
        return chunks_;
    }

private:
    void check();
    // False when the data ends in the user data before the points, which
    // LASzip refuses cleanly.
    bool check_vlrs();
    bool read_laszip_vlr(std::uint16_t stated, std::int64_t length);
    void check_chunk_table();
    // Where the point data from `begin` on ends when something follows it
    // that LASzip must not read as points (EVLRs, waveform data), from the
    // header; -1 when the file's end is the data's.
    std::int64_t data_end(std::int64_t begin, bool waveform);
    bool evlr_at(std::int64_t at);
    void choose_count();
    void check_first_layers();
    // The data's size in bytes, or -1 when the stream cannot tell.
    std::int64_t data_size();

    // Where a read would start, while the stream has only been read on.
    std::int64_t position() const noexcept { return start_ + consumed_; }

    // Reads up to n bytes where the stream stands; how many there were.
    std::size_t read_some(unsigned char *bytes, std::size_t n) {
        in_.read(reinterpret_cast<char *>(bytes), static_cast<std::streamsize>(n));
        consumed_ += in_.gcount();
        if (failed_())
            throw stream_failed();
        const auto got = static_cast<std::size_t>(in_.gcount());
        judge(bytes, got);
        return got;
    }
    // Reads n bytes where the stream stands; false if the data ends first.
    bool read(unsigned char *bytes, std::size_t n) { return read_some(bytes, n) == n; }
    // Read, not ignored: the bytes passed over are judged too.
    bool skip(std::int64_t n) {
        unsigned char bytes[4096];
        while (n > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof bytes));
            if (read_some(bytes, want) != want)
                return false;
            n -= static_cast<std::int64_t>(want);
        }
        return true;
    }
    // Reads n bytes at an absolute position (from the end when negative).
    bool read_at(std::int64_t position, unsigned char *bytes, std::size_t n) {
        moved_ = true;
        in_.clear();
        if (position < 0)
            in_.seekg(position, std::ios_base::end);
        else
            in_.seekg(position);
        if (failed_())
            throw stream_failed();
        // (From the end, where the bytes lie is not asked: it costs a file
        // object calls of its own.)
        at_ = position < 0 || in_.fail() ? -1 : position;
        return !in_.fail() && read(bytes, n);
    }
    // Keeps what was read at at_, for the reader to be served the same.
    void judge(const unsigned char *bytes, std::size_t n) {
        if (at_ < 0 || n == 0)
            return;
        if (judged_.empty() ||
            judged_.back().at + static_cast<std::int64_t>(judged_.back().bytes.size()) != at_)
            judged_.push_back({at_, {}});
        judged_.back().bytes.append(reinterpret_cast<const char *>(bytes), n);
        at_ += static_cast<std::int64_t>(n);
    }

    // Puts the stream back where it stood. Repositioning a file object costs
    // a seek, a tell and a read, so bytes read without moving are given back
    // from the stream buffer's get area, where they usually still are. An
    // empty file stays at its end: the library then fails on it without
    // asking the file object again.
    void restore() {
        if (!moved_ && consumed_ == 0 && in_.eof())
            return;
        in_.clear();
        if (!moved_) {
            std::streambuf *buffer = in_.rdbuf();
            for (; consumed_ > 0; --consumed_)
                if (std::istream::traits_type::eq_int_type(buffer->sungetc(),
                                                           std::istream::traits_type::eof()))
                    break;
            if (consumed_ == 0)
                return;
        }
        in_.seekg(start_);
        in_.clear();
    }

    std::istream &in_;
    const std::int64_t start_;
    const std::function<bool()> failed_;
    const bool header_bytes_;
    std::int64_t consumed_ = 0;
    bool moved_ = false;
    // Where the stream stands, while that is known; -1 otherwise.
    std::int64_t at_ = start_;
    std::vector<judged_bytes> judged_;

    // The facts read so far.
    facts::header header_;
    // The last LASzip VLR, the one LASzip keeps.
    std::optional<facts::laszip_vlr> laszip_;
    std::int64_t table_position_ = -1;
    input_chunks chunks_;
};

void structure_check::check() {
    unsigned char header[facts::las14_header_size] = {};
    const std::size_t begun = read_some(header, facts::las_header_size);
    checks::signature(header, begun);
    if (begun < facts::las_header_size) {
        if (!header_bytes_)
            checks::refuse_short_file(begun);
        return;
    }
    header_ = facts::parse_header(header);
    checks::header(header_, header_bytes_);
    const std::uint16_t header_size = header_.header_size;
    if (header_size > facts::las_header_size) {
        const std::size_t kept = header_.kept_size();
        if (!read(header + facts::las_header_size, kept - facts::las_header_size) ||
            !skip(std::int64_t{header_size} - static_cast<std::int64_t>(kept))) {
            if (!header_bytes_)
                checks::refuse_header_cut(position() - start_, header_size);
            return;
        }
        facts::parse_header_rest(header_, header);
    }

    if (!check_vlrs())
        return;

    const std::int64_t offset = header_.offset;
    // LASzip reads the points as compressed whenever it finds its VLR,
    // whatever the point format's bits say.
    if (!laszip_ || laszip_->compressor == 0) {
        salvage::uncompressed(chunks_, header_, data_end(offset, true));
        choose_count();
        return;
    }
    if (header_bytes_)
        checks::refuse_laszip_vlr_in_header_bytes();
    checks::chunk_size(*laszip_);
    salvage::compressed(chunks_, *laszip_);
    // The chunk table is read with the first point: never, without points.
    if (laszip_->chunked() && header_.points() != 0)
        check_chunk_table();
    else if (laszip_->compressor == facts::pointwise)
        salvage::pointwise(chunks_, data_end(offset, false));
    choose_count();
    if (laszip_->compressor == facts::layered_chunked && header_.points() != 0)
        check_first_layers();
}

// LASzip reads VLRs while 54 bytes remain before offset_to_point_data (it
// skips the rest with a warning) and cuts a payload off there, then reads
// what its count leaves before the point data as user data. It reads on from
// where that leaves the stream, without seeking to offset_to_point_data.
bool structure_check::check_vlrs() {
    const std::uint32_t count = header_.vlr_count;
    std::int64_t remaining = std::int64_t{header_.offset} - header_.header_size;
    unsigned char vlr[facts::vlr_header_size];
    for (std::uint32_t i = 0; i < count && remaining >= facts::vlr_header_size; ++i) {
        const std::int64_t start = position();
        if (!read(vlr, sizeof vlr))
            checks::refuse_vlr_cut(i, count);
        remaining -= facts::vlr_header_size;
        const facts::vlr_head head = facts::parse_vlr_head(vlr);
        const std::int64_t length = head.length(remaining);
        remaining -= length;
        chunks_.vlrs.push_back({start, start + head.read_size(length), head.laszip});
        if (head.laszip && length > 0) {
            if (!read_laszip_vlr(head.stated, length))
                checks::refuse_vlr_cut(i, count);
        } else if (!skip(length)) {
            checks::refuse_vlr_cut(i, count);
        }
    }
    // Beyond what a few VLRs could hold, the data's size is asked.
    if (remaining > max_unasked_user_data)
        checks::user_data(header_, start_, data_size(), remaining);
    return remaining <= 0 || skip(remaining);
}

bool structure_check::read_laszip_vlr(std::uint16_t stated, std::int64_t length) {
    unsigned char fixed[facts::laszip_vlr_fixed];
    if (!read(fixed, sizeof fixed))
        return false;
    facts::laszip_vlr vlr = facts::parse_laszip_vlr(fixed);
    checks::laszip_vlr_length(vlr, stated, length);
    unsigned char item[facts::laszip_vlr_item];
    for (std::uint16_t i = 0; i < vlr.item_count; ++i) {
        if (!read(item, sizeof item))
            return false;
        vlr.items.push_back(facts::parse_laszip_item(item));
    }
    checks::items(vlr, header_);
    laszip_ = std::move(vlr);
    return true;
}

// A LAZ file's point data opens with the i64 position of its chunk table,
// which starts with a version (0) and the number of chunks. When the table is
// missing or unreadable LASzip rebuilds it while reading a file of fixed-size
// chunks, but fails a variable-chunk file with the table half set up, and its
// first read or seek writes through a null pointer.
void structure_check::check_chunk_table() {
    const facts::laszip_vlr &vlr = *laszip_;
    unsigned char bytes[facts::table_pointer_size];
    if (!read(bytes, sizeof bytes))
        checks::refuse_table_pointer_cut(header_.offset);
    const std::int64_t chunks_start = position();
    salvage::table_pointer(chunks_, header_);
    std::int64_t table = facts::parse_table_pointer(bytes);
    // -1: the position is in the file's last 8 bytes.
    if (table == -1) {
        if (!read_at(-8, bytes, sizeof bytes)) {
            checks::end_pointer_unreadable(vlr);
            salvage::untabled(chunks_, header_, data_end(chunks_start, false));
            return;
        }
        table = facts::parse_table_pointer(bytes);
    }
    table_position_ = table;
    if (facts::interrupted(table, chunks_start)) {
        checks::interrupted(vlr);
        salvage::interrupted(chunks_, data_end(chunks_start, false));
        return;
    }
    unsigned char head[facts::table_head_size] = {};
    const bool in_range = table >= chunks_start;
    const bool whole = in_range && read_at(table, head, sizeof head);
    const auto got = in_range ? static_cast<std::size_t>(in_.gcount()) : 0;
    if (!whole || facts::parse_table_head(head).version != 0) {
        // Through a std::istream LASzip does not recover from a table that
        // the file's end cuts off (from a file name it rebuilds the table):
        // its stream stays failed, and its first read writes through a null
        // pointer. A table header cut off where its version, 0, still shows
        // is where the chunks end.
        checks::table_missing(vlr, table);
        salvage::untabled(
            chunks_, header_,
            in_range && facts::table_head_cut(head, got) ? table : data_end(chunks_start, false));
        return;
    }
    const facts::table_head parsed = facts::parse_table_head(head);
    checks::table_head(vlr, parsed, table, chunks_start, header_.points());
    salvage::table(chunks_, header_, vlr, parsed, table, chunks_start);
}

std::int64_t structure_check::data_end(std::int64_t begin, bool waveform) {
    std::int64_t end = -1;
    for (const std::int64_t at : salvage::data_end_candidates(header_, waveform))
        if (salvage::ends_sooner(at, begin, end) && evlr_at(at))
            end = at;
    return end;
}

bool structure_check::evlr_at(std::int64_t at) {
    unsigned char head[facts::evlr_header_size];
    if (!read_at(at, head, sizeof head))
        return false;
    const facts::evlr_head parsed = facts::parse_evlr_head(head);
    // (The data's size is asked only of a header that could be one.)
    return parsed.named && parsed.fits(at, data_size());
}

void structure_check::choose_count() {
    salvage::count(chunks_, header_, laszip_ ? laszip_->chunk_size : 0,
                   salvage::count_needs_data_size(chunks_, header_) ? data_size() : -1);
}

// Leaves the stream where it stood, for the checks that read on from there.
std::int64_t structure_check::data_size() {
    const std::int64_t here = position();
    // (After a read elsewhere, position() is not where the stream stood.)
    at_ = moved_ ? -1 : here;
    moved_ = true;
    in_.clear();
    in_.seekg(0, std::ios_base::end);
    const std::int64_t size = in_.fail() ? -1 : static_cast<std::int64_t>(in_.tellg());
    if (failed_())
        throw stream_failed();
    in_.clear();
    in_.seekg(here);
    if (failed_())
        throw stream_failed();
    in_.clear();
    return size;
}

// The first chunk's layer sizes are checked here, against the data left;
// the stream buffers check every later chunk's as the reader reaches it.
void structure_check::check_first_layers() {
    const std::size_t layers = facts::layer_count(*laszip_);
    if (layers == 0)
        return;
    chunks_.layers = salvage::layers(layers, header_, table_position_, data_size());
    const layer_guard &guard = chunks_.layers;
    if (!guard.active)
        return;
    std::vector<unsigned char> bytes(std::size_t{guard.record_length} + 4 + 4 * guard.layers);
    if (!read_at(guard.chunks_begin, bytes.data(), bytes.size()))
        return;
    const std::string damage = layer_checker(guard).check(
        guard.chunks_begin, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    if (!damage.empty())
        checks::refuse_first_chunk(damage, header_.stated());
}

} // namespace

std::uint64_t points_to_read(const laszip_header &header, const input_chunks &chunks) noexcept {
    return chunks.recount ? chunks.count : las::point_count(header);
}

void show_count(laszip_header &header, const input_chunks &chunks) noexcept {
    if (!chunks.recount)
        return;
    header.number_of_point_records =
        chunks.count <= 0xFFFFFFFF ? static_cast<laszip_U32>(chunks.count) : 0;
    header.extended_number_of_point_records = chunks.count;
}

void untable(input_chunks &chunks, std::int64_t ended_at) {
    if (chunks.variable)
        checks::refuse_table_cut(ended_at, chunks.table_at);
    salvage::untable(chunks);
}

void check_start_position(const python_istreambuf &buffer) {
    if (buffer.start_position() != 0)
        throw std::invalid_argument(
            "file_object must stand at position 0, not at " +
            std::to_string(buffer.start_position()) +
            ": LASzip reads the header from the current position but seeks to absolute "
            "positions afterwards");
}

input_chunks check_input_structure(std::istream &in, const python_istreambuf &buffer) {
    return structure_check(in, buffer.start_position(), [&buffer] { return buffer.failed(); })
        .run();
}

input_chunks check_input_structure(std::istream &in) {
    return structure_check(in, 0, [] { return false; }).run();
}

void check_header_bytes(std::istream &in) {
    structure_check(in, 0, [] { return false; }, true).run();
}

input_chunks check_input_structure(const std::string &file_name) {
    std::ifstream in(file_name, std::ios_base::binary);
    if (!in)
        return {};
    return structure_check(in, 0, [] { return false; }).run();
}
