// Lower-casing with ICU's edit record, which names every change and its lengths; only the
// length-changing ones are kept for the position map.
#include "support/lowered.h"

#include <unicode/casemap.h>
#include <unicode/edits.h>

namespace norvex_core::text {

LoweredText::LoweredText(std::string_view s) : lower(s), original_size_(s.size()) {
    size_t i = 0;
    for (; i < lower.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(lower[i]);
        if (c >= 0x80) break;
        if (c >= 'A' && c <= 'Z') lower[i] = static_cast<char>(c + 32);
    }
    if (i == lower.size()) return;
    ascii = false;

    // Same mapping as to_lower (root locale, no options); a failure keeps the ASCII mapping,
    // as to_lower does.
    std::string out(s.size() + s.size() / 2 + 16, '\0');
    icu::Edits edits;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        edits.reset();
        int32_t n =
            icu::CaseMap::utf8ToLower("", 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
                                      static_cast<int32_t>(out.size()), &edits, status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<size_t>(n));
        // A zero total delta does not prove equal positions (one character may grow and
        // another shrink), so every change is looked at.
        UErrorCode it_status = U_ZERO_ERROR;
        icu::Edits::Iterator it = edits.getFineChangesIterator();
        while (it.next(it_status)) {
            if (it.oldLength() == it.newLength()) continue;
            spans_.push_back({static_cast<uint32_t>(it.sourceIndex()),
                              static_cast<uint32_t>(it.oldLength()),
                              static_cast<uint32_t>(it.destinationIndex()),
                              static_cast<uint32_t>(it.newLength())});
        }
        lower = std::move(out);
        return;
    }
    for (; i < lower.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(lower[i]);
        if (c >= 'A' && c <= 'Z') lower[i] = static_cast<char>(c + 32);
    }
}

size_t LoweredText::to_original(size_t pos) const {
    size_t src_end = 0, low_end = 0;
    for (const Span& sp : spans_) {
        if (pos < sp.low) break;
        if (pos < sp.low + sp.low_len) return sp.src;
        src_end = sp.src + sp.src_len;
        low_end = sp.low + sp.low_len;
    }
    size_t r = src_end + (pos - low_end);
    return r < original_size_ ? r : original_size_;
}

size_t LoweredText::to_lowered(size_t pos) const {
    size_t src_end = 0, low_end = 0;
    for (const Span& sp : spans_) {
        if (pos < sp.src) break;
        if (pos < sp.src + sp.src_len) return sp.low;
        src_end = sp.src + sp.src_len;
        low_end = sp.low + sp.low_len;
    }
    size_t r = low_end + (pos - src_end);
    return r < lower.size() ? r : lower.size();
}

}  // namespace norvex_core::text
