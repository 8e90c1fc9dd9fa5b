/*
 * Writes a float vector as a count and one raw block, and hands out the floats read back. The
 * variant decides what a node can do: save needs the Saveable state, both accessors need Loaded,
 * and load ends by switching to Loaded.
 */
#include "archive/BinaryArchives.h"

#include "archive/ParameterReference.h"

#include <cereal/types/base_class.hpp>

#include <stdexcept>

namespace kestrin::ar {

std::vector<float> ParameterReference::moveLoadedParameter() const {
  std::vector<float> values;
  // Possible in a const method because the node holds just a pointer to the vector. Holders of the
  // pointer from loadedParameter see the vector emptied too.
  values.swap(*loaded());
  return values;
}

std::shared_ptr<std::vector<float>> ParameterReference::loadedParameter() const { return loaded(); }

const ParameterReference::Loaded& ParameterReference::loaded() const {
  const auto* loaded = std::get_if<Loaded>(&_state);
  if (loaded == nullptr) {
    throw std::runtime_error(
        "Cannot access the parameter in a ParameterReference before saving "
        "and loading.");
  }
  return *loaded;
}

template <class BinaryArchive>
void ParameterReference::save(BinaryArchive& archive) const {
  archive(cereal::base_class<Archive>(this));
  const auto* saveable = std::get_if<Saveable>(&_state);
  if (saveable == nullptr) {
    throw std::invalid_argument("ParameterReference must be in saveable state to save.");
  }
  const std::vector<float>& param = *saveable->param;
  // The count is in floats, the block in bytes: 3 floats give a count of 3 and 12 bytes.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(param.size())),
          cereal::binary_data(param.data(), param.size() * sizeof(float)));
}

template <class BinaryArchive>
void ParameterReference::load(BinaryArchive& archive) {
  archive(cereal::base_class<Archive>(this));
  auto values = std::make_shared<std::vector<float>>(loadCount(archive, sizeof(float)));
  archive(cereal::binary_data(values->data(), values->size() * sizeof(float)));
  // Reached only after the whole block was read, so a failed read leaves the state unchanged.
  _state = std::move(values);
}

}  // namespace kestrin::ar

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::ar::ParameterReference, "kestrin::ar::ParameterReference")
