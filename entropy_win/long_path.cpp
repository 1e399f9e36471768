/*
 * Chooses a prefix and the part of the path to keep, then writes both only if they fit.
 */
#include "entropy_win/long_path.h"

#include <algorithm>

std::size_t long_path_form(std::wstring_view full, std::span<wchar_t> out) {
    std::wstring_view prefix = L"\\\\?\\";
    std::wstring_view rest = full;
    // Tested before the UNC case, since these forms also begin with two backslashes.
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
        prefix = {};
    } else if (full.starts_with(L"\\\\")) {
        prefix = L"\\\\?\\UNC\\";
        rest = full.substr(2);
    }
    const std::size_t length = prefix.size() + rest.size();
    // Equality fails too: the closing 0 needs one more place.
    if (length >= out.size()) return 0;
    std::copy(prefix.begin(), prefix.end(), out.begin());
    std::copy(rest.begin(), rest.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    out[length] = L'\0';
    return length;
}
