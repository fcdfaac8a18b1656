// The chunk table LASzip writes at the end of a LAZ file, for chunks that
// were compressed elsewhere (vantorix.parallel.write's workers).
//
// LASzip arithmetic-codes the table, and its coder is not ours to copy. It
// measures each chunk's size as the difference of two tell() calls on its
// output stream, so a writer with a chunk size of 1 (one chunk per point),
// over a stream buffer whose position reports where each real chunk ends,
// encodes the table of the real sizes itself. The table it then writes is
// caught and returned.
#include "base/python.h"

#include "codecs/register.h"

#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "reading/input_guards.h"
#include "streams/memory_streambuf.h"

#include <laszip/laszip_api.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <ios>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Memory for LASzip's writer, whose position, once a chunk's end is
// reported, is that end and not the bytes written. All that is written
// lands in memory; a seek to the reported end is where the table starts, and
// is then the end of what was written.
class table_streambuf : public std::streambuf {
public:
    std::int64_t position() const noexcept { return static_cast<std::int64_t>(position_); }
    void report(std::int64_t end) noexcept {
        reporting_ = true;
        reported_ = end;
    }
    // What LASzip wrote after seeking to the reported end: its table.
    std::string_view table() const noexcept {
        if (table_start_ == npos)
            return {};
        return std::string_view(bytes_).substr(table_start_);
    }
    // What LASzip wrote where it keeps the table's position, or -1.
    std::int64_t pointer() const noexcept {
        if (pointer_at_ == npos || pointer_at_ + 8 > bytes_.size())
            return -1;
        std::int64_t value = 0;
        std::memcpy(&value, bytes_.data() + pointer_at_, 8);
        return value;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        put(&byte, 1);
        return c;
    }
    std::streamsize xsputn(const char *bytes, std::streamsize count) override {
        put(bytes, static_cast<std::size_t>(count));
        return count;
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override {
        if (direction == std::ios_base::cur && offset == 0)
            return reporting_ ? pos_type(off_type(reported_)) : pos_type(off_type(position_));
        if (direction == std::ios_base::beg)
            return seekpos(pos_type(offset), mode);
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type target, std::ios_base::openmode) override {
        const auto where = static_cast<std::int64_t>(off_type(target));
        if (reporting_ && where == reported_) {
            table_start_ = bytes_.size();
            position_ = bytes_.size();
            return target;
        }
        if (where < 0 || static_cast<std::size_t>(where) > bytes_.size())
            return pos_type(off_type(-1));
        if (reporting_)
            pointer_at_ = static_cast<std::size_t>(where);
        position_ = static_cast<std::size_t>(where);
        return target;
    }

private:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    void put(const char *bytes, std::size_t count) {
        if (position_ + count > bytes_.size())
            bytes_.resize(position_ + count);
        std::memcpy(bytes_.data() + position_, bytes, count);
        position_ += count;
    }

    std::string bytes_;
    std::size_t position_ = 0;
    bool reporting_ = false;
    std::int64_t reported_ = 0;
    std::size_t table_start_ = npos;
    std::size_t pointer_at_ = npos;
};

// The table (its version, chunk count and coded sizes) that a LasZipper
// given `header_bytes` writes after chunks of `sizes` bytes each.
py::bytes chunk_table(const py::bytes &header_bytes, const std::vector<std::uint64_t> &sizes) {
    if (sizes.empty())
        throw std::invalid_argument("chunk_table(): no chunk");
    for (const std::uint64_t size : sizes)
        // LASzip keeps each size in 32 bits.
        if (size == 0 || size > 0xFFFFFFFFu)
            throw std::invalid_argument("chunk_table(): a chunk size of " + std::to_string(size) +
                                        " bytes is not one LASzip tables");

    const std::string_view bytes = header_bytes;
    const auto *begin = reinterpret_cast<const unsigned char *>(bytes.data());
    memory_istreambuf staging_buffer;
    std::istream staging(&staging_buffer);
    {
        const source_scope lent(staging_buffer, staging, begin, bytes.size());
        check_header_bytes(staging);
    }
    const call_latch latch;
    laszip_handle reader{latch};
    laszip_handle writer{latch};
    reader.create("Failed to create the reader");
    laszip_BOOL is_compressed = 0;
    laszip_I32 result = 0;
    {
        const source_scope lent(staging_buffer, staging, begin, bytes.size());
        result = reader.open_reader(staging, &is_compressed);
    }
    reader.check(result);
    // As LasZipper states it, so that the header, and with it the position
    // of the first chunk, is the same length.
    laszip_header stated = *reader.header();
    stated.start_of_first_extended_variable_length_record = 0;
    stated.number_of_extended_variable_length_records = 0;
    writer.create("Failed to create the writer");
    writer.set_header(stated, "chunk_table");
    writer.check_for_writing("chunk_table header", true);
    writer.check(laszip_set_chunk_size(writer.get(), 1));

    table_streambuf out_buffer;
    std::ostream out(&out_buffer);
    writer.check(writer.open_writer(out, true, false));
    // Where the first chunk starts: after the header and the 8 bytes that
    // will hold the table's position.
    std::int64_t end = out_buffer.position();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The point that starts chunk i makes LASzip table chunk i - 1,
        // asking the stream where it ends.
        if (i != 0) {
            end += static_cast<std::int64_t>(sizes[i - 1]);
            out_buffer.report(end);
        }
        writer.check(laszip_write_point(writer.get()));
    }
    end += static_cast<std::int64_t>(sizes.back());
    out_buffer.report(end);
    writer.check(writer.close_writer());
    if (!out)
        throw laszip_error("chunk_table(): LASzip's writer failed on memory");
    // The table is at the reported end, and LASzip said so where a reader
    // looks for it: anything else would mean it measured other sizes.
    if (out_buffer.pointer() != end || out_buffer.table().size() < 8)
        throw laszip_error("chunk_table(): LASzip did not table the chunks as reported");
    const std::string_view table = out_buffer.table();
    return {table.data(), table.size()};
}

} // namespace

void register_chunk_table(py::module_ &m) {
    // Private, for vantorix.parallel: a submodule keeps the package's own
    // names as they are.
    py::module_ native = m.def_submodule("_chunks");
    native.def("chunk_table", &chunk_table);
}
