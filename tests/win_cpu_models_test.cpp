// The real entropy_win.exe under Wine on older x86-64 processors, as
// qemu-user emulates them (see cpu_models_test.cpp): Wine's loader and the
// program under qemu-x86_64, each run's output, standard error and exit
// status against the same run under Wine on this machine, byte for byte.
//
// Wine's loader first starts its preloader with execve, which qemu-user does
// not follow (it would run natively); WINELOADERNOEXEC=1 keeps the program
// in the loader's emulated process. Only the program's own process runs
// under the model: the wine server is the tests' native one. No debugger is
// started for a crash (winedbg.exe disabled): the run ends at once, with
// Wine's "Unhandled illegal instruction" on standard error.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpu_models.h"
#include "process.h"
#include "test_support.h"

namespace {

const std::string wine_loader = WINE64_LOADER;

struct model_case {
    const char* model;
    const cpu_models::name_group* group;
};

void PrintTo(const model_case& c, std::ostream* os) { *os << c.model << " " << c.group->name; }

// The command that runs `program` under Wine on `names`: `runner` (the
// emulator and its options, or nothing) before Wine's loader.
std::vector<std::string> wine_command(const std::vector<std::string>& env, const std::vector<std::string>& runner,
                                      const char* program, const std::vector<std::string>& names) {
    std::vector<std::string> argv{"env", "WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all", "WINEDLLOVERRIDES=winedbg.exe=d"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), runner.begin(), runner.end());
    argv.insert(argv.end(), {wine_loader, program});
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

class WinCpuModels : public testing::TestWithParam<model_case> {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<temp_dir>();
        cpu_models::write_files(*dir_);
    }
    static void TearDownTestSuite() {
        dir_.reset();
        native_.clear();
    }

    void SetUp() override {
        if (wine_loader.empty()) GTEST_SKIP() << "no loader wine64 of 64-bit Wine found (package wine64)";
        qemu_ = cpu_models::find_qemu();
        if (qemu_.empty()) GTEST_SKIP() << "no qemu-x86_64 (package qemu-user)";
    }

    // The run on this machine, once for each group.
    static const process_result& native(const cpu_models::name_group& group) {
        auto found = native_.find(group.name);
        if (found == native_.end()) {
            auto r =
                run_process("/usr/bin/env", wine_command({}, {}, ENTROPY_WIN_EXE, group.names), dir_->path().string());
            found = native_.emplace(group.name, std::move(r)).first;
        }
        return found->second;
    }

    static std::unique_ptr<temp_dir> dir_;
    static std::map<std::string, process_result> native_;
    std::string qemu_;
};

std::unique_ptr<temp_dir> WinCpuModels::dir_;
std::map<std::string, process_result> WinCpuModels::native_;

TEST_P(WinCpuModels, PrintWhatThisMachinePrints) {
    const auto& [model, group] = GetParam();
    const process_result& here = native(*group);
    // The native run itself: lines, nothing on standard error.
    ASSERT_EQ(here.status, 0) << here.err;
    ASSERT_EQ(here.err, "");
    ASSERT_NE(here.out, "");

    const auto emulated =
        run_process("/usr/bin/env",
                    wine_command({"WINELOADERNOEXEC=1"}, {qemu_, "-cpu", model}, ENTROPY_WIN_EXE, group->names),
                    dir_->path().string());
    EXPECT_EQ(emulated.status, here.status) << "under -cpu " << model << ": " << emulated.err;
    EXPECT_EQ(emulated.out, here.out) << "under -cpu " << model;
    EXPECT_EQ(cpu_models::without_qemu_warnings(emulated.err), here.err) << "under -cpu " << model;
}

// The program really runs under the model, not natively: the kernel test
// program, run as above under Nehalem, finds no AVX-512 and counts with the
// portable kernel (on a machine with AVX-512 it would choose that natively).
TEST(WinCpuModelsLoader, RunsTheProgramUnderTheModel) {
    if (wine_loader.empty()) GTEST_SKIP() << "no loader wine64 of 64-bit Wine found (package wine64)";
    const std::string qemu = cpu_models::find_qemu();
    if (qemu.empty()) GTEST_SKIP() << "no qemu-x86_64 (package qemu-user)";
    const auto argv = wine_command({"WINELOADERNOEXEC=1"}, {qemu, "-cpu", "Nehalem"}, KERNEL_CHECK_EXE, {});
    const temp_dir dir;
    const auto r = run_process("/usr/bin/env", argv, dir.path().string());
    EXPECT_NE(r.out.find("the program uses kernel portable\r\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
}

std::vector<model_case> every_model_case() {
    std::vector<model_case> cases;
    for (const char* model : cpu_models::models) {
        for (const auto& group : cpu_models::name_groups) cases.push_back({model, &group});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Wine, WinCpuModels, testing::ValuesIn(every_model_case()),
                         [](const auto& info) { return cpu_models::test_name(info.param.model, *info.param.group); });

}  // namespace
