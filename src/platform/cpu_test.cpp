#include "platform/cpu.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace varlow::platform {
namespace {

// The kernel's view of the same processor: the "aes" word among the flags of /proc/cpuinfo.
TEST(Cpu, AesInstructionsAgreeWithTheKernel) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo) << "no /proc/cpuinfo";
  bool kernel_says_aes = false;
  bool seen_flags = false;
  for (std::string line; std::getline(cpuinfo, line);) {
    // x86 calls the line "flags"; other processors ("Features") never have AES-NI.
    if (line.rfind("flags", 0) != 0) continue;
    seen_flags = true;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) kernel_says_aes = kernel_says_aes || word == "aes";
    break;  // every processor reports the same flags
  }
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_TRUE(seen_flags);
#endif
  EXPECT_EQ(hasAesInstructions(), kernel_says_aes);
}

}  // namespace
}  // namespace varlow::platform
