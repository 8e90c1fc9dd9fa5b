#include "utils/VectorIsa.h"

namespace kestrin {

VectorIsa hostVectorIsa() {
  static const VectorIsa isa = [] {
    __builtin_cpu_init();
    // The runtime's checks include the operating system saving the wide
    // registers, not only the processor having them.
    if (__builtin_cpu_supports("avx512f") != 0) {
      return VectorIsa::kAvx512;
    }
    if (__builtin_cpu_supports("avx2") != 0) {
      return VectorIsa::kAvx2;
    }
    return VectorIsa::kBaseline;
  }();
  return isa;
}

std::vector<VectorIsa> supportedVectorIsas() {
  std::vector<VectorIsa> isas;
  for (VectorIsa isa : {VectorIsa::kBaseline, VectorIsa::kAvx2, VectorIsa::kAvx512}) {
    if (isa <= hostVectorIsa()) {
      isas.push_back(isa);
    }
  }
  return isas;
}

const char* vectorIsaName(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::kBaseline:
      return "baseline";
    case VectorIsa::kAvx2:
      return "avx2";
    case VectorIsa::kAvx512:
      return "avx512";
  }
  return "unknown";
}

}  // namespace kestrin
