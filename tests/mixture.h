// The mixture fixture of the tests of the scheduler's parts: files of every
// kind (small, large, empty, missing, a directory, a stream, short reads,
// read errors, files that grow or shrink, a name twice) in one fake file
// system, each with the line it must get.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "expect_lines.h"
#include "fake_files.h"
#include "test_support.h"

// A mixture of every kind of file, each with the line it must get.
struct mixture {
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;

    void add(const std::string& name, fake_file f, const file_result& line) {
        fs.files[name] = std::move(f);
        names.push_back(name);
        expected.push_back(line);
    }

    mixture() {
        const std::string large = random_bytes(13 * MiB + 12345, 1);
        const std::string runs = std::string(6 * MiB, 'a') + std::string(4 * MiB + 1, 'b');
        add("hello", {.bytes = "hello"}, measured("hello"));
        add("large", {.bytes = large, .in_memory = true}, measured(large));
        add("empty", {.bytes = ""}, measured(""));
        names.emplace_back("missing");
        expected.push_back(cannot_open);
        add("dir", {.type = fake_file::kind::directory}, cannot_open);
        add("runs", {.bytes = runs}, measured(runs));
        add("stream", {.bytes = large, .type = fake_file::kind::stream, .max_read = 4096}, measured(large));
        add("large_short_reads", {.bytes = runs, .max_read = 70001}, measured(runs));
        add("error_in_a_block", {.bytes = large, .fail_at = 6 * MiB + 3}, cannot_read);
        add("error_at_once", {.bytes = "abc", .fail_at = 0}, cannot_read);
        add("error_after_some",
            {.bytes = large, .type = fake_file::kind::stream, .max_read = 100000, .fail_at = 300000}, cannot_read);
        add("grew", {.bytes = large, .size_asked = 9 * MiB, .in_memory = true}, measured(large));
        add("shrank", {.bytes = large, .size_asked = 16 * MiB}, measured(large));
        add("all256", {.bytes = all_byte_values()}, measured(all_byte_values()));
        names.emplace_back("large");  // the same file again
        expected.push_back(measured(large));
        for (int i = 0; i < 40; ++i) {
            const std::string bytes = random_bytes(1000 + 37 * i, 100 + i);
            add(numbered("small", i), {.bytes = bytes}, measured(bytes));
        }
    }
};
