// What the tests of the real programs under qemu-x86_64's models of older
// processors share (cpu_models_test.cpp for entropy, win_cpu_models_test.cpp
// for entropy_win.exe under Wine): the models, finding qemu, the files and
// the runs of names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace cpu_models {

// Text of words from a small vocabulary, lines of about 60 characters: the
// skewed bytes of real text.
inline std::string text_of(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"the",   "entropy", "of",  "a",      "file",   "is",    "measured",
                                        "bytes", "count",   "and", "kernel", "older",  "model", "processor",
                                        "line",  "value",   "in",  "every",  "thread", "read"};
    const auto picks = pseudo_random(n, seed);
    std::string s;
    std::size_t column = 0;
    for (std::size_t i = 0; s.size() < n; ++i) {
        const std::string word = words[picks[i % picks.size()] % std::size(words)];
        s += word;
        column += word.size() + 1;
        s += column > 60 ? '\n' : ' ';
        if (column > 60) column = 0;
    }
    s.resize(n);
    return s;
}

inline std::string random_of(std::size_t n, std::uint32_t seed) {
    const auto bytes = pseudo_random(n, seed);
    return {bytes.begin(), bytes.end()};
}

// Every byte value in turn, `n` bytes.
inline std::string all_values_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
    return s;
}

// Random bytes with runs of zeros of 100 KiB every MiB: regions of one value
// among others, as in real large files.
inline std::string random_with_runs_of(std::size_t n, std::uint32_t seed) {
    std::string s = random_of(n, seed);
    for (std::size_t at = 300000; at + 102400 < n; at += std::size_t{1} << 20) s.replace(at, 102400, 102400, '\0');
    return s;
}

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = kib * kib;

// The files, by name: lengths around the program's 4 KiB page and 128 KiB
// read size, files that workers share in blocks (1 to 8 MiB) and that are
// split (8 MiB or more), of random bytes, text, one value and every value.
struct fixture_file {
    const char* name;
    std::string (*bytes)();
};

inline const fixture_file fixture_files[] = {
    {"empty", [] { return std::string(); }},
    {"one_byte", [] { return std::string(1, '\x7f'); }},
    {"all_256", [] { return all_byte_values(); }},
    {"random_4095", [] { return random_of(4095, 1); }},
    {"random_4096", [] { return random_of(4096, 2); }},
    {"random_4097", [] { return random_of(4097, 3); }},
    {"text_4097", [] { return text_of(4097, 4); }},
    {"one_value_4096", [] { return std::string(4096, 'z'); }},
    {"random_128k_less_1", [] { return random_of(128 * kib - 1, 5); }},
    {"random_128k", [] { return random_of(128 * kib, 6); }},
    {"random_128k_and_1", [] { return random_of(128 * kib + 1, 7); }},
    {"text_128k_and_1", [] { return text_of(128 * kib + 1, 8); }},
    {"one_value_128k_less_1", [] { return std::string(128 * kib - 1, '\0'); }},
    {"all_values_128k_and_1", [] { return all_values_of(128 * kib + 1); }},
    {"random_3m", [] { return random_of(3 * mib + 17, 9); }},
    {"text_5m", [] { return text_of(5 * mib - 3, 10); }},
    {"random_with_runs_9m", [] { return random_with_runs_of(9 * mib + 5, 11); }},
    {"one_value_9m", [] { return std::string(9 * mib, '\xff'); }},
};

// 72 files of up to 16 KiB, enough names for the batches of this machine.
constexpr int batch_files = 72;

inline std::string batch_name(int i) { return "batch_" + std::to_string(i); }

inline std::string batch_bytes(int i) {
    const std::size_t n = static_cast<std::size_t>(i) * 227 % (16 * kib + 1);
    switch (i % 4) {
        case 0: return random_of(n, static_cast<std::uint32_t>(100 + i));
        case 1: return text_of(n, static_cast<std::uint32_t>(100 + i));
        case 2: return std::string(n, static_cast<char>(i));
        default: return all_values_of(n);
    }
}

// One run: its name and the names it is given, in order.
struct name_group {
    const char* name;
    std::vector<std::string> names;
};

inline std::vector<std::string> names_of(std::initializer_list<const char*> names) {
    return {names.begin(), names.end()};
}

inline std::vector<std::string> batch_names() {
    std::vector<std::string> names;
    names.reserve(batch_files + 2);
    for (int i = 0; i < batch_files; ++i) names.push_back(batch_name(i));
    // A missing name and a folder among them.
    names.insert(names.begin() + 10, "missing");
    names.insert(names.begin() + 20, "folder");
    return names;
}

inline std::vector<std::string> every_name() {
    std::vector<std::string> names;
    for (const fixture_file& f : fixture_files) names.emplace_back(f.name);
    const auto batch = batch_names();
    names.insert(names.end(), batch.begin(), batch.end());
    return names;
}

inline const name_group name_groups[] = {
    {"one_name", names_of({"random_128k_and_1"})},
    {"short_files", names_of({"empty", "one_byte", "all_256", "random_4095", "random_4096", "random_4097", "text_4097",
                              "one_value_4096", "missing", "folder", "one_byte"})},
    {"around_the_read_size", names_of({"random_128k_less_1", "random_128k", "random_128k_and_1", "text_128k_and_1",
                                       "one_value_128k_less_1", "all_values_128k_and_1"})},
    {"shared_and_split",
     names_of({"random_3m", "one_byte", "text_5m", "random_with_runs_9m", "empty", "one_value_9m", "random_4097"})},
    {"batches", batch_names()},
    // Patterns, which entropy_win expands and entropy takes as names.
    {"patterns", names_of({"random_4*", "batch_1?", "text_*", "*_9m"})},
    {"every_file", every_name()},
};

// The processor models, as qemu-x86_64's -cpu takes them.
inline const char* const models[] = {"Nehalem", "Haswell", "Haswell,-xsave", "Skylake-Server"};

// What qemu itself writes to standard error about the model (features TCG
// does not emulate), not the program: left out before the comparison.
inline std::string without_qemu_warnings(const std::string& err) {
    static const std::string warning = "qemu-x86_64: warning: TCG doesn't support requested feature: ";
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t newline = err.find('\n', at);
        const std::size_t end = newline == std::string::npos ? err.size() : newline + 1;
        if (err.compare(at, warning.size(), warning) != 0) kept.append(err, at, end - at);
        at = end;
    }
    return kept;
}

// The path of qemu-x86_64, or empty where it is missing.
inline std::string find_qemu() {
    auto r = run_process("/bin/sh", {"sh", "-c", "command -v qemu-x86_64"});
    if (r.status != 0) return {};
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Writes every file of the runs into `dir`, and the folder "folder".
inline void write_files(const temp_dir& dir) {
    for (const fixture_file& f : fixture_files) dir.write(f.name, f.bytes());
    for (int i = 0; i < batch_files; ++i) dir.write(batch_name(i), batch_bytes(i));
    std::filesystem::create_directory(dir.path() / "folder");
}

// The name of a test of `model` and `group`, with "_" for "," and "-".
inline std::string test_name(const char* model, const name_group& group) {
    std::string name = std::string(model) + "_" + group.name;
    for (char& c : name) {
        if (c == ',' || c == '-') c = '_';
    }
    return name;
}

}  // namespace cpu_models
