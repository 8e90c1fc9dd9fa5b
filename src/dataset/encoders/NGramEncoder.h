#pragma once

#include <memory>

#include "dataset/encoders/TextEncoder.h"

namespace kestrin::dataset {

// The token ids themselves followed, for n of 2 or more, by the hash of every
// window of n consecutive ids. Only the unigram form (n = 1) can explain its
// features; n = 0 encodes as n = 1 does but explains nothing.
class NGramEncoder final : public TextEncoder {
 public:
  explicit NGramEncoder(uint32_t n) : _n(n) {}

  static std::shared_ptr<NGramEncoder> make(uint32_t n) {
    return std::make_shared<NGramEncoder>(n);
  }

  std::vector<uint32_t> encode(std::vector<uint32_t> tokens) const final;

  // The first token id that reduces to `feature`.
  uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t feature, uint32_t dim) const final;

  ar::ArchivePtr toArchive() const final;

  uint32_t n() const { return _n; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  NGramEncoder() = default;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _n = 1;
};

}  // namespace kestrin::dataset
