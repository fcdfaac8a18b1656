#include "base/python.h"

#include "base/laszip_handle.h"

#include "base/las_facts.h"
#include "base/laszip_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_map>

// Extra-byte storage of a handle's point: allocated by LASzip with new[] (the
// same global operator new[] and delete[] as here: one C++ runtime).
struct extra_bytes_storage {
    extra_bytes_storage(laszip_U8 *data, laszip_I32 size) noexcept : data(data), size(size) {}
    extra_bytes_storage(const extra_bytes_storage &) = delete;
    extra_bytes_storage &operator=(const extra_bytes_storage &) = delete;
    ~extra_bytes_storage() {
        if (owned)
            delete[] data;
    }

    laszip_U8 *const data;
    // The count LASzip allocated, which the record's own count can lose:
    // laszip_set_point copies the given point's count even when it refuses.
    const laszip_I32 size;
    // Set once the handle's record no longer points here.
    bool owned = false;
};

namespace {

// The base of an extra_bytes array: the storage, and the point's Python
// object (and through it the handle's owner).
struct extra_bytes_view_base {
    std::shared_ptr<extra_bytes_storage> storage;
    py::object point;
};

// Every live handle's header and point record, so that a record leads back to
// its handle. The interpreter lock guards it.
std::unordered_map<const void *, laszip_handle *> &records() {
    static std::unordered_map<const void *, laszip_handle *> map;
    return map;
}

} // namespace

call_latch::scope call_latch::enter(const char *what) {
    if (busy_)
        throw std::runtime_error(
            std::string(what) +
            ": the object is already inside a call (made from one of its file object's "
            "methods, or from another thread while such a method let go of the interpreter "
            "lock); an object serves one call at a time");
    return scope(*this);
}

namespace {

[[noreturn]] void refuse(const char *what, const std::string &text) {
    throw std::invalid_argument(std::string(what) + ": " + text);
}

// LASzip formats a name it cannot open into a 1024-byte error buffer with
// sprintf, which overruns (and aborts, in a fortified build) for long names.
// Such a name is tried here first, in LASzip's own mode, and refused with
// LASzip's own text.
constexpr std::size_t longest_name_for_error = 900;

void check_can_open(const char *file_name, const char *mode) {
    if (std::strlen(file_name) <= longest_name_for_error)
        return;
    std::FILE *file = std::fopen(file_name, mode);
    if (file == nullptr)
        throw laszip_error((std::string("cannot open file '") + file_name + "'").c_str());
    std::fclose(file);
}

} // namespace

void laszip_handle::create(const char *create_failure) {
    reset();
    if (laszip_create(&handle_) != 0 || handle_ == nullptr) {
        handle_ = nullptr;
        throw laszip_error(create_failure);
    }
    if (laszip_get_header_pointer(handle_, &header_) != 0 || header_ == nullptr ||
        laszip_get_point_pointer(handle_, &point_) != 0 || point_ == nullptr) {
        laszip_destroy(handle_);
        handle_ = nullptr;
        header_ = nullptr;
        point_ = nullptr;
        throw laszip_error(create_failure);
    }
    keep_facts();
    records()[header_] = this;
    records()[point_] = this;
}

void laszip_handle::reset() noexcept {
    if (handle_ == nullptr)
        return;
    // laszip_destroy refuses to clean a handle whose reader or writer is
    // open, and leaks them; it frees the VLR list by the header's count.
    if (reader_open_)
        laszip_close_reader(handle_);
    if (writer_open_)
        laszip_close_writer(handle_);
    reader_open_ = false;
    writer_open_ = false;
    restore_facts();
    // laszip_destroy deletes the extra bytes, which views may still show.
    release_extra_bytes();
    released_.reset();
    extra_.reset();
    laszip_destroy(handle_);
    records().erase(header_);
    records().erase(point_);
    handle_ = nullptr;
    header_ = nullptr;
    point_ = nullptr;
    vlr_count_ = 0;
    user_data_size_ = 0;
}

void laszip_handle::fail() const {
    if (open_error_lost_) {
        open_error_lost_ = false;
        throw laszip_error("LASzip could not open the data (its error text was lost: memory "
                           "is exhausted)");
    }
    if (!open_error_.empty()) {
        std::string text;
        text.swap(open_error_);
        throw laszip_error(text.c_str());
    }
    throw laszip_error(handle_);
}

void laszip_handle::keep_facts() noexcept {
    vlr_count_ = header_->number_of_variable_length_records;
    user_data_size_ =
        header_->user_data_in_header != nullptr ? header_->user_data_in_header_size : 0;
}

void laszip_handle::restore_facts() noexcept {
    if (header_ != nullptr)
        header_->number_of_variable_length_records = vlr_count_;
}

// LASzip's reader allocates a new VLR list over the old one without freeing
// it, so a handle read again leaks the list of the file it read before. With
// nothing open the list is freed here, the way laszip_clean frees it.
void laszip_handle::before_open() noexcept {
    if (reader_open_ || writer_open_)
        return;
    free_vlrs();
    // The reader deletes the old user data and allocates the new without
    // clearing the pointer between: an allocation that fails (a damaged
    // size, a limit on the address space) leaves it dangling, to be freed
    // again. Freed here, the pointer stays null instead.
    delete[] header_->user_data_in_header;
    header_->user_data_in_header = nullptr;
    header_->user_data_in_header_size = 0;
    delete[] header_->user_data_after_header;
    header_->user_data_after_header = nullptr;
    header_->user_data_after_header_size = 0;
    user_data_size_ = 0;
}

void laszip_handle::free_vlrs() noexcept {
    if (reader_open_ || writer_open_ || header_->vlrs == nullptr)
        return;
    free_vlr_list(vlr_count_);
}

void laszip_handle::free_vlr_list(laszip_U32 filled) noexcept {
    for (laszip_U32 i = 0; i < filled; ++i)
        delete[] header_->vlrs[i].data;
    std::free(header_->vlrs);
    header_->vlrs = nullptr;
    header_->number_of_variable_length_records = 0;
    vlr_count_ = 0;
}

laszip_I32 laszip_handle::after_open(laszip_I32 result, const laszip_vlr *list_before,
                                     const open_progress *progress) noexcept {
    if (result == 0) {
        keep_facts();
        return result;
    }
    if (header_->vlrs != list_before) {
        // A stream that fails inside the VLRs leaves a list allocated for the
        // full count but filled only up to the failure, the rest of it
        // uninitialised: LASzip would free it entry by entry. What was filled
        // is freed here; the count is that of the entries LASzip read whole.
        free_vlr_list(vlrs_filled(progress));
    } else {
        // The count may have been read from the file before the list was.
        restore_facts();
    }
    // The text is copied before the clean-up wipes it. Out of memory, the
    // failure is reported with a fixed text instead.
    try {
        open_error_ = laszip_error(handle_).what();
        if (open_error_.empty())
            open_error_ = "LASzip could not open the data";
    } catch (...) {
        open_error_ = std::string();
        open_error_lost_ = true;
    }
    clean_after_failed_open();
    return result;
}

// LASzip reads the VLRs one after the other and sets an entry's payload
// pointer once it has read the entry's 54-byte header (before reading the
// payload); its own VLR gets no payload pointer and leaves the list once its
// payload is read. So the entries filled are those whose header lies within
// the bytes LASzip took, minus its own VLR. Without those facts nothing is
// known to be filled.
laszip_U32 laszip_handle::vlrs_filled(const open_progress *progress) const noexcept {
    if (progress == nullptr || !progress->consumed)
        return 0;
    const std::int64_t consumed = progress->consumed();
    if (consumed < 0)
        return 0;
    laszip_U32 filled = 0;
    for (const vlr_span &vlr : progress->vlrs) {
        if (vlr.start + 54 > consumed)
            break;
        if (vlr.laszip) {
            if (vlr.end > consumed)
                break;
            continue;
        }
        ++filled;
    }
    return std::min(filled, header_->number_of_variable_length_records);
}

// LASzip returns from a failed open without closing the file it opened or
// deleting the stream object it made, and the next open overwrites both:
// a descriptor and some memory leak with every failure. laszip_clean frees
// them, but it also frees and resets the header and point records, which
// Python may be looking at; what they own is moved out of its reach and put
// back with the records' contents afterwards. (It refuses, harmlessly,
// while a reader or writer is open.)
void laszip_handle::clean_after_failed_open() noexcept {
    const laszip_header header = *header_;
    const laszip_point point = *point_;
    header_->vlrs = nullptr;
    header_->user_data_in_header = nullptr;
    header_->user_data_after_header = nullptr;
    point_->extra_bytes = nullptr;
    laszip_clean(handle_);
    *header_ = header;
    *point_ = point;
}

template <typename Open>
laszip_I32 laszip_handle::open(bool reader, Open &&call, const open_progress *progress) {
    restore_facts();
    open_error_.clear();
    open_error_lost_ = false;
    if (reader)
        before_open();
    release_extra_bytes();
    const laszip_vlr *list_before = header_->vlrs;
    const laszip_I32 result = call();
    settle_extra_bytes(result == 0);
    if (result != 0)
        return after_open(result, list_before, progress);
    if (reader) {
        reader_open_ = true;
        return after_open(result, list_before, progress);
    }
    writer_open_ = true;
    vlr_count_ = header_->number_of_variable_length_records;
    return 0;
}

laszip_I32 laszip_handle::open_reader(std::istream &in, laszip_BOOL *compressed,
                                      const open_progress *progress) {
    return open(
        true, [&] { return laszip_open_reader_stream(handle_, in, compressed); }, progress);
}

laszip_I32 laszip_handle::open_reader(const char *file_name, laszip_BOOL *compressed) {
    // Beside an open reader or writer LASzip refuses without opening the
    // file, and so must the check: opening a named pipe waits for its writer.
    if (!reader_open_ && !writer_open_)
        check_can_open(file_name, "rb");
    return open(true, [&] { return laszip_open_reader(handle_, file_name, compressed); }, nullptr);
}

laszip_I32 laszip_handle::open_writer(std::ostream &out, bool compress, bool no_header) {
    return open(
        false,
        [&] {
            return laszip_open_writer_stream(handle_, out, compress ? 1 : 0, no_header ? 1 : 0);
        },
        nullptr);
}

laszip_I32 laszip_handle::close_reader() noexcept {
    if (!reader_open_)
        return 0;
    const laszip_I32 result = laszip_close_reader(handle_);
    if (result == 0)
        reader_open_ = false;
    return result;
}

laszip_I32 laszip_handle::close_writer() noexcept {
    if (!writer_open_)
        return 0;
    writer_open_ = false;
    restore_facts();
    return laszip_close_writer(handle_);
}

void laszip_handle::check_for_writing(const char *what, bool zero_length_allowed) const {
    const laszip_header &h = *header_;
    // LASzip writes as many VLRs as the header counts from the list.
    if (h.number_of_variable_length_records != vlr_count_)
        refuse(what, "header.number_of_variable_length_records is " +
                         std::to_string(h.number_of_variable_length_records) +
                         " but the handle holds " + std::to_string(vlr_count_) +
                         " variable-length records; set_header is the way to change them");
    // LASzip writes header_size minus the fields of the header's version as
    // user data, from a buffer whose size it does not know.
    if (h.header_size < 227)
        refuse(what, "header_size is " + std::to_string(h.header_size) +
                         ", less than the 227 bytes of a LAS header");
    std::uint32_t fields = 227;
    if (h.version_minor >= 3 && h.header_size >= 235)
        fields = 235;
    if (h.version_minor >= 4 && h.header_size >= 375)
        fields = 375;
    const std::uint32_t user_data = h.header_size - fields;
    const std::uint32_t held = h.user_data_in_header != nullptr ? user_data_size_ : 0;
    if (user_data > held)
        refuse(what, "header_size is " + std::to_string(h.header_size) + ", which makes " +
                         std::to_string(user_data) +
                         " bytes of user data after the header's fields, but the header holds " +
                         std::to_string(held));
    const std::size_t format = h.point_data_format;
    // LASzip warns on stderr and writes records of the format's size under a
    // header that states the shorter length.
    if (format < std::size(las::format_sizes) &&
        h.point_data_record_length < las::format_sizes[format] &&
        !(zero_length_allowed && h.point_data_record_length == 0))
        refuse(what, "point_data_record_length is " + std::to_string(h.point_data_record_length) +
                         ", less than the " + std::to_string(las::format_sizes[format]) +
                         " bytes of point format " + std::to_string(format));
    // LASzip zeroes the 32-bit counts of these formats and states their
    // count only in the fields of a LAS 1.4 header.
    if (format >= 6 && format < std::size(las::format_sizes) &&
        (h.version_minor < 4 || h.header_size < 375))
        refuse(what, "point_data_format " + std::to_string(format) +
                         " needs a LAS 1.4 header (version_minor 4, header_size 375 or more) "
                         "to state its point count, not version 1." +
                         std::to_string(h.version_minor) + " with header_size " +
                         std::to_string(h.header_size));
}

void laszip_handle::set_header(const laszip_header &source, const char *what) {
    if (&source == header_)
        refuse(what, "this is the handle's own header; LASzip would free its VLRs before "
                     "copying them");
    // laszip_set_header reads as many entries as the count says.
    if (source.number_of_variable_length_records != 0 && source.vlrs == nullptr)
        refuse(what, "number_of_variable_length_records is " +
                         std::to_string(source.number_of_variable_length_records) +
                         " but the header has no variable-length records");
    if (const laszip_handle *owner = owner_of(&source)) {
        // While its owner is inside a call the record may be half read.
        if (owner->latch_ != latch_ && owner->latch_->busy())
            throw std::runtime_error(std::string(what) +
                                     ": that header's object is inside a call");
        if (source.number_of_variable_length_records > owner->vlr_count_)
            refuse(what, "number_of_variable_length_records is " +
                             std::to_string(source.number_of_variable_length_records) +
                             " but that header holds " + std::to_string(owner->vlr_count_) +
                             " variable-length records");
    }
    // An Extra Bytes VLR too short for one descriptor makes laszip_set_header
    // describe zero attributes and then write the first one's start.
    for (laszip_U32 i = 0; source.vlrs != nullptr && i < source.number_of_variable_length_records;
         ++i) {
        const laszip_vlr &vlr = source.vlrs[i];
        if (std::strncmp(vlr.user_id, "LASF_Spec", 16) == 0 && vlr.record_id == 4 &&
            vlr.record_length_after_header < 192)
            refuse(what, "the Extra Bytes VLR is " +
                             std::to_string(vlr.record_length_after_header) +
                             " bytes long, shorter than the 192 bytes of one descriptor");
    }
    // LASzip frees the handle's old list by the new header's count, which it
    // has already copied: the list goes here first, by its own count.
    restore_facts();
    free_vlrs();
    const laszip_I32 result = laszip_set_header(handle_, &source);
    keep_facts();
    check(result);
}

void laszip_handle::set_point(const laszip_point &source, const char *what) {
    if (&source == point_)
        refuse(what, "this is the handle's own point");
    const laszip_handle *owner = owner_of(&source);
    if (owner != nullptr && owner->latch_ != latch_ && owner->latch_->busy())
        throw std::runtime_error(std::string(what) + ": that point's object is inside a call");
    const laszip_I32 size = extra_bytes_size();
    if (source.extra_bytes != nullptr && point_->extra_bytes != nullptr &&
        source.num_extra_bytes != size)
        refuse(what, "the point has " + std::to_string(source.num_extra_bytes) +
                         " extra bytes but this handle's point has " + std::to_string(size));
    const laszip_I32 result = laszip_set_point(handle_, &source);
    point_->num_extra_bytes = size;
    check(result);
}

laszip_handle *laszip_handle::owner_of(const void *record) noexcept {
    const auto &map = records();
    const auto found = map.find(record);
    return found != map.end() ? found->second : nullptr;
}

const std::shared_ptr<extra_bytes_storage> &laszip_handle::extra_bytes_keeper() {
    if (!extra_ || extra_->data != point_->extra_bytes)
        extra_ =
            std::make_shared<extra_bytes_storage>(point_->extra_bytes, point_->num_extra_bytes);
    return extra_;
}

laszip_I32 laszip_handle::extra_bytes_size() const noexcept {
    if (point_->extra_bytes == nullptr)
        return 0;
    if (extra_ && extra_->data == point_->extra_bytes)
        return extra_->size;
    return point_->num_extra_bytes;
}

py::object laszip_handle::extra_bytes_base(py::handle point) {
    auto base = std::make_unique<extra_bytes_view_base>(
        extra_bytes_view_base{extra_bytes_keeper(), py::reinterpret_borrow<py::object>(point)});
    py::capsule capsule(base.get(),
                        [](void *p) { delete static_cast<extra_bytes_view_base *>(p); });
    base.release();
    return std::move(capsule);
}

void laszip_handle::release_extra_bytes() noexcept {
    if (point_ == nullptr || point_->extra_bytes == nullptr)
        return;
    try {
        released_ = extra_bytes_keeper();
    } catch (...) {
        // No keeper could be made: LASzip frees the storage as it would have.
        return;
    }
    released_->owned = true;
    point_->extra_bytes = nullptr;
    point_->num_extra_bytes = 0;
}

void laszip_handle::settle_extra_bytes(bool succeeded) noexcept {
    if (released_ && !succeeded && point_->extra_bytes == nullptr) {
        // Refused before LASzip built anything (a reader or writer already
        // open): the old storage is the handle's again.
        released_->owned = false;
        point_->extra_bytes = released_->data;
        point_->num_extra_bytes = released_->size;
        extra_ = std::move(released_);
        return;
    }
    released_.reset();
    // The count LASzip allocated the new storage with is kept now, before
    // any set_point can change the record's.
    if (point_->extra_bytes != nullptr) {
        try {
            extra_bytes_keeper();
        } catch (...) {
        }
    }
}
