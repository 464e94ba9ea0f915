/*
 * Wraps one compiled PCRE2 pattern (8-bit code units) and a match-data block behind a pimpl.
 * compile builds both objects. _match runs a single pcre2_match from a given offset, and
 * for_each_match in the header calls it repeatedly to step through a subject. Every call to _match
 * on the same object writes into the same match-data block, so each match overwrites the previous
 * match's offsets.
 */
#include "core/RegexPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace core {

// Owns both PCRE2 objects and frees the match data before the code it was created from.
struct RegexPattern::Impl
{
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;

    ~Impl()
    {
        if (data) {
            pcre2_match_data_free(data);
        }
        if (code) {
            pcre2_code_free(code);
        }
    }
};

std::unique_ptr<RegexPattern> RegexPattern::compile(std::string_view pattern, std::string* error)
{
    int code_error = 0;
    PCRE2_SIZE error_offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets matching run on subjects with broken UTF-8 instead of failing.
    // On failure PCRE2 fills code_error and error_offset, and the offset counts code units into
    // the pattern.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &code_error,
                                     &error_offset, nullptr);
    if (!code) {
        if (error) {
            PCRE2_UCHAR buffer[256];
            // pcre2_get_error_message writes at most 256 code units, so a longer message comes
            // back cut short.
            pcre2_get_error_message(code_error, buffer, sizeof buffer);
            *error = std::string(reinterpret_cast<const char*>(buffer)) + " at offset " + std::to_string(error_offset);
        }
        return nullptr;
    }
    // JIT is an optimisation only; matching works without it.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    // Once impl_->code is set, Impl owns the code. If the match-data allocation below fails,
    // destroying `out` frees the code.
    std::unique_ptr<RegexPattern> out(new RegexPattern());
    out->impl_ = std::make_unique<Impl>();
    out->impl_->code = code;
    // Sized from the pattern, so the ovector has room for every capture group the pattern
    // declares.
    out->impl_->data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!out->impl_->data) {
        if (error) {
            *error = "out of memory";
        }
        return nullptr;
    }
    return out;
}

RegexPattern::~RegexPattern() = default;

int RegexPattern::_match(std::string_view subject, std::size_t offset, bool non_empty_anchored,
                         std::pair<std::size_t, std::size_t>& span) const
{
    // These flags are used after an empty match: they ask for a non-empty match starting exactly
    // at the same offset.
    const std::uint32_t options = non_empty_anchored ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                               options, impl_->data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return 0;
    }
    if (rc < 0) {
        return -1;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(impl_->data);
    // \K in a lookbehind can report a start after the end; read such a match as empty.
    const std::size_t begin = ovector[0];
    // For example, an ovector of {5, 3} becomes the span {5, 5}.
    const std::size_t end = ovector[1] < begin ? begin : ovector[1];
    // An end past the subject cannot be turned into a substring, so it is reported as an error.
    if (end > subject.size()) {
        return -1;
    }
    span = {begin, end};
    return 1;
}

std::size_t RegexPattern::_next_char(std::string_view subject, std::size_t offset)
{
    ++offset;
    // Skips UTF-8 continuation bytes (10xxxxxx) so the offset lands on the next lead byte. The
    // result can reach subject.size(), or one past it when offset already equals the size, and
    // either value ends the caller's loop.
    while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) {
        ++offset;
    }
    return offset;
}

} // namespace core
