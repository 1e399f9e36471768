// The tests run on the machine they were built for: a cross build's tests
// run under its emulator, never silently on the build machine, so a count
// that depends on byte order fails there rather than going unseen.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

TEST(TargetMachine, HasTheByteOrderTheToolchainStates) {
    const bool big = TARGET_BIG_ENDIAN;
    EXPECT_EQ(std::endian::native == std::endian::big, big);
    EXPECT_EQ(std::endian::native == std::endian::little, !big);
    // The bytes of a word in memory, as the running program lays them out.
    const std::uint32_t word = 0x01020304;
    unsigned char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    EXPECT_EQ(bytes[0], big ? 0x01 : 0x04);
}

TEST(TargetMachine, IsTheProcessorTheToolchainBuildsFor) {
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_STREQ(name.machine, TARGET_PROCESSOR);
}

}  // namespace
