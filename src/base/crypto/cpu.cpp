/*
 * Reads the processor's feature bits and lets a process-wide atomic pointer replace that answer.
 * The pointer is checked on every call, ahead of the cached result, so a replacement takes effect
 * at once.
 */
#include "base/crypto/cpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qev::base::crypto {

namespace {
std::atomic<CpuFeatureProbe> g_probe{nullptr};
}  // namespace

CpuFeatures ProbeCpuFeatures() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // This returns 0 when leaf 1 is unsupported, which leaves every flag false.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.aes = ecx & bit_AES;
    f.pclmulqdq = ecx & bit_PCLMUL;
    f.sse41 = ecx & bit_SSE4_1;
    f.ssse3 = ecx & bit_SSSE3;
  }
#endif
  return f;
}

CpuFeatures CurrentCpuFeatures() {
  if (CpuFeatureProbe probe = g_probe.load(std::memory_order_acquire)) return probe();
  static const CpuFeatures real = ProbeCpuFeatures();
  return real;
}

CpuFeatureProbe SetCpuFeatureProbe(CpuFeatureProbe probe) {
  return g_probe.exchange(probe, std::memory_order_acq_rel);
}

}  // namespace qev::base::crypto
