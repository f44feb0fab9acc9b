// The processor's instruction-set features that decide which AEAD algorithm is fast here.
//
// `CurrentCpuFeatures()` probes the processor once (cpuid on x86-64; all false elsewhere) and
// returns the cached result, unless a test installed a probe of its own with
// `SetCpuFeatureProbe`. Safe from any number of threads; installing a probe is meant for tests
// and must not race with readers.
#pragma once

namespace qev::base::crypto {

struct CpuFeatures {
  bool aes = false;
  bool pclmulqdq = false;
  bool sse41 = false;
  bool ssse3 = false;
};

using CpuFeatureProbe = CpuFeatures (*)();

// Reads the features from the processor itself.
CpuFeatures ProbeCpuFeatures();

// The features in force: the installed probe's answer, else the processor's (read once).
CpuFeatures CurrentCpuFeatures();

// Installs `probe` in place of the processor (nullptr restores it); returns the previous one.
CpuFeatureProbe SetCpuFeatureProbe(CpuFeatureProbe probe);

}  // namespace qev::base::crypto
