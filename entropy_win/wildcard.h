// Wildcard expansion of the split command line, done by the program itself
// with the system's directory search passed in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entropy_win/code_page.h"
#include "entropy_win/command_line.h"

// The system's directory search, as expansion uses it.
class directory_search {
public:
    // find():
    //   Every long file name (never the short alternative name) that the
    //   system's directory search returns for `pattern`, "." and ".."
    //   included, in the order the system returns them; empty when nothing
    //   matches or the search fails.
    virtual std::vector<std::string> find(const std::string& pattern) = 0;

protected:
    ~directory_search() = default;
};

// compare_names():
//   Orders two file names without regard to letter case under `cp`: single
//   bytes compare as their `cp.lower` values, a double-byte character (a lead
//   byte and the byte after it) as one value lead * 256 + trail folded by
//   `cp.upper`, so after every single byte; a lead byte at the end of a name
//   counts as a single byte. A name that is a prefix of the other comes first.
//   Returns <0, 0 or >0. A strict weak order for any bytes.
int compare_names(std::string_view a, std::string_view b, const code_page& cp);

// expand_arguments():
//   The argument vector built from `args` (program name first):
//   - an argument that was quoted at its start, or has no "*" or "?", is
//     passed on as it is;
//   - otherwise it is a pattern: its directory part runs up to the last "\",
//     "/" or ":" before the first wildcard (empty if none); a colon there
//     that is not the second character makes the argument literal. The whole
//     argument is looked up with `search`, and every name found except "."
//     and ".." becomes an argument, the directory part as written followed
//     by the name, sorted with compare_names() (names that compare equal keep
//     the order of the search). A pattern without such names stays literal.
//   Characters are walked by whole characters under `cp`. Takes any bytes;
//   allocates (std::bad_alloc when memory runs out); calls nothing but
//   `search`.
std::vector<std::string> expand_arguments(const std::vector<argument>& args, directory_search& search,
                                          const code_page& cp);
