#pragma once

namespace varlow::platform {

// Whether the processor has the AES instructions (AES-NI: CPUID leaf 1, ECX bit 25), which make
// AES-GCM fast and constant-time. False on processors that are not x86, and on x86 processors
// that lack them.
bool hasAesInstructions();

}  // namespace varlow::platform
