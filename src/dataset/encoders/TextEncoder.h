#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/Archive.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// Turns the token ids of one text into feature hashes. Encoders are
// immutable, so one object may serve many blocks, transformations and
// threads at once.
//
// Binary archives: the base share of every body is empty; each encoder hides
// the save and load below with its own and registers itself under its
// qualified name in its own source file.
class TextEncoder {
 public:
  // Taken by value so that an encoder which keeps the tokens can hand the
  // caller's buffer back as its result.
  virtual std::vector<uint32_t> encode(std::vector<uint32_t> tokens) const = 0;

  // The token id behind `feature`, a feature hash reduced modulo `dim`.
  virtual uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t feature,
                           uint32_t dim) const = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  virtual ~TextEncoder() = default;

  // Rebuilds any encoder from the tree its toArchive wrote, by its "type".
  static std::shared_ptr<TextEncoder> fromArchive(const ar::Archive& archive);

 private:
  friend class cereal::access;

  template <class BinaryArchive>
  void save(BinaryArchive&) const {}
  template <class BinaryArchive>
  void load(BinaryArchive&) {}
};

using TextEncoderPtr = std::shared_ptr<TextEncoder>;

}  // namespace kestrin::dataset
