// entropy: prints the Shannon entropy, in bits per byte, of each named file.
#include <cstdio>

#include "core/measure_files.h"
#include "entropy/linux_threads.h"
#include "entropy/os_linux.h"

namespace {

// Words each file's outcome as its line on standard output.
class stdout_lines final : public line_writer {
public:
    void line(const char* name, const file_result& r) override {
        switch (r.what) {
            case file_result::kind::cannot_open: std::printf("Can not open %s\n", name); break;
            case file_result::kind::cannot_read: std::printf("Can not read %s\n", name); break;
            case file_result::kind::measured:
                if (r.total == 0) {
                    std::printf("%s: empty file\n", name);
                } else {
                    std::printf("%s: entropy = %g bits\n", name, r.bits);
                }
                break;
        }
    }
    // A failed write shows in ferror(stdout) at the end.
    void flush() override { (void)std::fflush(stdout); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) {
        std::printf("%s <filename> [...]\n", argc == 1 ? argv[0] : "entropy");
        return 1;
    }
    linux_file_system files;
    linux_threads threads;
    stdout_lines out;
    measure_files({argv + 1, static_cast<std::size_t>(argc - 1)}, files, {.cpus = usable_cpus(), .threads = &threads},
                  out);
    // Every argument has been handled; a status other than 0 says only that
    // the results could not all be written.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
