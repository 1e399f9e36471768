// The form of a full Windows path that the system's wide calls take at any
// length (\\?\), without the checks and rewriting of the ordinary form.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// long_path_form():
//   Writes `full`, a full path as GetFullPathNameW gives it, in the \\?\ form
//   to `out`, ending in a 0, and returns its length without the 0; 0 when
//   `out` is too small for it. A path in that form or in the device form
//   (\\.\) already stays as it is, a UNC path \\server\share\... becomes
//   \\?\UNC\server\share\..., and a drive path C:\... becomes \\?\C:\....
std::size_t long_path_form(std::wstring_view full, std::span<wchar_t> out);
