#include "platform/cpu.hpp"

// The processor, not the operating system, decides here, so one file serves every system: GCC
// and Clang (MinGW included) have <cpuid.h>, MSVC has __cpuid in <intrin.h>.
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace varlow::platform {

bool hasAesInstructions() {
  constexpr unsigned kAesBit = 1u << 25;  // leaf 1, ECX
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  int registers[4] = {};
  __cpuid(registers, 0);
  if (registers[0] < 1) return false;
  __cpuid(registers, 1);
  return (static_cast<unsigned>(registers[2]) & kAesBit) != 0;
#elif defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid checks that leaf 1 exists before asking for it.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & kAesBit) != 0;
#else
  (void)kAesBit;
  return false;
#endif
}

}  // namespace varlow::platform
