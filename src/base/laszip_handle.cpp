#include "base/python.h"

#include "base/laszip_handle.h"

#include "base/laszip_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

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

std::string error_text(laszip_POINTER handle) {
    laszip_CHAR *text = nullptr;
    laszip_get_error(handle, &text);
    return text != nullptr ? std::string(text) : std::string();
}

// The bytes of each point format's own fields.
constexpr std::uint16_t format_sizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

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
    link();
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
    if (inventory_)
        free_inventory();
    restore_facts();
    laszip_destroy(handle_);
    unlink();
    handle_ = nullptr;
    header_ = nullptr;
    point_ = nullptr;
    vlr_count_ = 0;
    user_data_size_ = 0;
}

void laszip_handle::fail() {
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
    for (laszip_U32 i = 0; i < vlr_count_; ++i)
        delete[] header_->vlrs[i].data;
    std::free(header_->vlrs);
    header_->vlrs = nullptr;
    header_->number_of_variable_length_records = 0;
    vlr_count_ = 0;
}

laszip_I32 laszip_handle::after_open(laszip_I32 result, const laszip_vlr *list_before) noexcept {
    if (result == 0) {
        keep_facts();
        return result;
    }
    if (header_->vlrs != list_before) {
        // A header that ends inside its VLRs leaves a list allocated for the
        // full count but filled only up to the failure, which LASzip would
        // free entry by entry. It is dropped (and leaked) instead.
        header_->vlrs = nullptr;
        header_->number_of_variable_length_records = 0;
        vlr_count_ = 0;
    } else {
        // The count may have been read from the file before the list was.
        restore_facts();
    }
    open_error_ = error_text(handle_);
    if (open_error_.empty())
        open_error_ = "LASzip could not open the data";
    clean_after_failed_open();
    return result;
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

template <typename Open> laszip_I32 laszip_handle::open(bool reader, Open &&call) {
    restore_facts();
    open_error_.clear();
    if (reader)
        before_open();
    const laszip_vlr *list_before = header_->vlrs;
    const laszip_I32 result = call();
    if (result != 0)
        return after_open(result, list_before);
    if (reader) {
        reader_open_ = true;
        return after_open(result, list_before);
    }
    writer_open_ = true;
    vlr_count_ = header_->number_of_variable_length_records;
    return 0;
}

laszip_I32 laszip_handle::open_reader(std::istream &in, laszip_BOOL *compressed) {
    return open(true, [&] { return laszip_open_reader_stream(handle_, in, compressed); });
}

laszip_I32 laszip_handle::open_reader(const char *file_name, laszip_BOOL *compressed) {
    check_can_open(file_name, "rb");
    return open(true, [&] { return laszip_open_reader(handle_, file_name, compressed); });
}

laszip_I32 laszip_handle::open_writer(std::ostream &out, bool compress, bool no_header) {
    if (!no_header)
        check_for_writing("LasZipper header", true);
    return open(false, [&] {
        return laszip_open_writer_stream(handle_, out, compress ? 1 : 0, no_header ? 1 : 0);
    });
}

laszip_I32 laszip_handle::open_writer(const char *file_name, bool compress) {
    check_for_writing("open_writer");
    check_can_open(file_name, "wb");
    return open(false, [&] { return laszip_open_writer(handle_, file_name, compress ? 1 : 0); });
}

// A writer of raw records, without a header, on a stream with room for the
// header fields its close completes from the inventory, then frees.
void laszip_handle::free_inventory() noexcept {
    inventory_ = false;
    try {
        std::stringstream sink(std::string(512, '\0'),
                               std::ios_base::in | std::ios_base::out | std::ios_base::binary);
        restore_facts();
        if (laszip_open_writer_stream(handle_, sink, 0, 1) == 0)
            laszip_close_writer(handle_);
    } catch (...) {
    }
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
    inventory_ = false;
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
    if (format < std::size(format_sizes) && h.point_data_record_length < format_sizes[format] &&
        !(zero_length_allowed && h.point_data_record_length == 0))
        refuse(what, "point_data_record_length is " + std::to_string(h.point_data_record_length) +
                         ", less than the " + std::to_string(format_sizes[format]) +
                         " bytes of point format " + std::to_string(format));
    // LASzip zeroes the 32-bit counts of these formats and states their
    // count only in the fields of a LAS 1.4 header.
    if (format >= 6 && format < std::size(format_sizes) &&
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
            throw laszip_error((std::string(what) + ": the Extra Bytes VLR is " +
                                std::to_string(vlr.record_length_after_header) +
                                " bytes long, shorter than the 192 bytes of one descriptor")
                                   .c_str());
    }
    // LASzip frees the handle's old list by the new header's count, which it
    // has already copied: the list goes here first, by its own count.
    restore_facts();
    free_vlrs();
    const laszip_I32 result = laszip_set_header(handle_, &source);
    keep_facts();
    check(result);
}

void laszip_handle::check_point_source(const laszip_point &source, const char *what) const {
    const laszip_handle *owner = owner_of(&source);
    if (owner != nullptr && owner->latch_ != latch_ && owner->latch_->busy())
        throw std::runtime_error(std::string(what) + ": that point's object is inside a call");
}

const laszip_handle *laszip_handle::owner_of(const void *record) noexcept {
    for (const laszip_handle *h = first_; h != nullptr; h = h->next_)
        if (record == h->header_ || record == h->point_)
            return h;
    return nullptr;
}

void laszip_handle::link() noexcept {
    next_ = first_;
    prev_ = nullptr;
    if (first_ != nullptr)
        first_->prev_ = this;
    first_ = this;
}

void laszip_handle::unlink() noexcept {
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else if (first_ == this)
        first_ = next_;
    if (next_ != nullptr)
        next_->prev_ = prev_;
    prev_ = nullptr;
    next_ = nullptr;
}
