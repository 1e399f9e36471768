// The real `entropy` on older x86-64 processors, as qemu-user emulates them:
// each run's output, standard error and exit status must be those of the
// same run on this machine, byte for byte.
//
// The program is built for baseline x86-64 and chooses its counting kernel
// at run time from cpuid and xgetbv (core/byte_kernel.cpp). Under these
// models that reading meets a processor without AVX (Nehalem), with AVX2
// but not AVX-512 (Haswell; Skylake-Server, whose AVX-512 qemu 7.2 does not
// emulate, so cpuid does not report it), and one whose system has not turned
// xgetbv on (Haswell without XSAVE: OSXSAVE clear, AVX still reported),
// where xgetbv raises SIGILL. So does any instruction beyond the model's
// that leaks out of the AVX-512 kernel's own functions.
//
// qemu-user has no io_uring: the runs of 64 names or more, batched on this
// machine, take the plain calls under qemu, which must print the same lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpu_models.h"
#include "process.h"
#include "test_support.h"

namespace {

const std::string entropy_binary = ENTROPY_BINARY;

struct model_case {
    const char* model;
    const cpu_models::name_group* group;
};

void PrintTo(const model_case& c, std::ostream* os) { *os << c.model << " " << c.group->name; }

std::vector<std::string> with_names(std::vector<std::string> head, const cpu_models::name_group& group) {
    head.insert(head.end(), group.names.begin(), group.names.end());
    return head;
}

class CpuModels : public testing::TestWithParam<model_case> {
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
#if !defined(__x86_64__)
        GTEST_SKIP() << "the program is not built for x86-64: qemu-x86_64 cannot run it";
#elif defined(ENTROPY_SANITIZED)
        GTEST_SKIP() << "the sanitizer's runtime does not run under qemu-user (killed: its shadow memory runs out)";
#else
        qemu_ = cpu_models::find_qemu();
        if (qemu_.empty()) GTEST_SKIP() << "no qemu-x86_64 (package qemu-user)";
#endif
    }

    // The run on this machine, once for each group.
    static const process_result& native(const cpu_models::name_group& group) {
        auto found = native_.find(group.name);
        if (found == native_.end()) {
            auto r = run_process(entropy_binary, with_names({"entropy"}, group), dir_->path().string());
            found = native_.emplace(group.name, std::move(r)).first;
        }
        return found->second;
    }

    static std::unique_ptr<temp_dir> dir_;
    static std::map<std::string, process_result> native_;
    std::string qemu_;
};

std::unique_ptr<temp_dir> CpuModels::dir_;
std::map<std::string, process_result> CpuModels::native_;

TEST_P(CpuModels, PrintWhatThisMachinePrints) {
    const auto& [model, group] = GetParam();
    const process_result& here = native(*group);
    // The native run itself: a line for each name, nothing on standard error.
    ASSERT_EQ(here.status, 0) << here.err;
    ASSERT_EQ(here.err, "");
    ASSERT_EQ(static_cast<std::size_t>(std::count(here.out.begin(), here.out.end(), '\n')), group->names.size());

    const auto emulated =
        run_process(qemu_, with_names({"qemu-x86_64", "-cpu", model, "-0", "entropy", entropy_binary}, *group),
                    dir_->path().string());
    EXPECT_EQ(emulated.status, here.status) << "under -cpu " << model << " (132 is SIGILL)";
    EXPECT_EQ(emulated.out, here.out) << "under -cpu " << model;
    EXPECT_EQ(cpu_models::without_qemu_warnings(emulated.err), here.err) << "under -cpu " << model;
}

std::vector<model_case> every_model_case() {
    std::vector<model_case> cases;
    for (const char* model : cpu_models::models) {
        for (const auto& group : cpu_models::name_groups) cases.push_back({model, &group});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Qemu, CpuModels, testing::ValuesIn(every_model_case()),
                         [](const auto& info) { return cpu_models::test_name(info.param.model, *info.param.group); });

}  // namespace
