#include "entropy_win/command_line.h"

namespace {

// The command line up to its first NUL, read by whole characters: under a
// double-byte code page a lead byte and the byte after it are one character,
// never a quote, backslash or blank.
class cursor {
public:
    cursor(std::string_view line, const code_page& cp) : line_(line.substr(0, line.find('\0'))), cp_(cp) {}

    bool done() const { return i_ >= line_.size(); }
    // The character at the current position plus `ahead` bytes is the single
    // byte `c` (false past the end). `ahead` must land on a character start.
    bool single_at(char c, std::size_t ahead = 0) const {
        const std::size_t j = i_ + ahead;
        return j < line_.size() && line_[j] == c && !pair_at(j);
    }
    bool blank() const { return single_at(' ') || single_at('\t'); }
    // Moves on by `n` bytes.
    void skip(std::size_t n = 1) { i_ += n; }
    // Copies the current character (one or two bytes) to `out` and moves on.
    void copy_char(std::string& out) {
        const std::size_t n = pair_at(i_) ? 2 : 1;
        out.append(line_, i_, n);
        i_ += n;
    }
    // The number of backslashes from the current position on.
    std::size_t backslash_run() const {
        std::size_t n = 0;
        while (single_at('\\', n)) ++n;
        return n;
    }

private:
    bool pair_at(std::size_t j) const { return cp_.lead[static_cast<unsigned char>(line_[j])] && j + 1 < line_.size(); }

    std::string_view line_;
    const code_page& cp_;
    std::size_t i_ = 0;
};

// The program name: to the closing quote when the line begins with one,
// otherwise to the first blank; quotes and backslashes have no other meaning.
argument program_name(cursor& at) {
    argument name{{}, at.single_at('"')};
    if (name.quoted) {
        at.skip();
        while (!at.done() && !at.single_at('"')) at.copy_char(name.text);
        if (!at.done()) at.skip();  // the closing quote
    } else {
        while (!at.done() && !at.blank()) at.copy_char(name.text);
    }
    return name;
}

// One argument after the program name, from its first byte to the first
// blank outside a quoted stretch or the end of the line.
argument next_argument(cursor& at) {
    argument arg{{}, at.single_at('"')};
    bool in_quotes = false;
    while (!at.done() && (in_quotes || !at.blank())) {
        if (at.single_at('\\')) {
            const std::size_t run = at.backslash_run();
            if (!at.single_at('"', run)) {
                arg.text.append(run, '\\');
                at.skip(run);
                continue;
            }
            arg.text.append(run / 2, '\\');
            at.skip(run);
            if (run % 2 == 1) {  // an escaped, literal quote
                arg.text += '"';
                at.skip();
                continue;
            }
            // After an even run the quote keeps its meaning.
        }
        if (at.single_at('"')) {
            if (in_quotes && at.single_at('"', 1)) {
                // Two quotes inside a stretch: one literal quote, and the stretch ends.
                arg.text += '"';
                at.skip(2);
                in_quotes = false;
            } else {
                in_quotes = !in_quotes;
                at.skip();
            }
            continue;
        }
        at.copy_char(arg.text);
    }
    return arg;
}

}  // namespace

std::vector<argument> split_command_line(std::string_view line, const code_page& cp) {
    cursor at(line, cp);
    std::vector<argument> args;
    args.push_back(program_name(at));
    for (;;) {
        while (at.blank()) at.skip();
        if (at.done()) break;
        args.push_back(next_argument(at));
    }
    return args;
}
