#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "archive/Archive.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {
class Op;
}  // namespace kestrin::vorn

namespace kestrin::ar {

// A model parameter vector in an archive tree, passed through without a copy
// either way. Made by an operation's toArchive, the node refers to the
// operation's live vector and keeps the operation alive; read from a stream,
// it owns the floats until the operation's fromArchive takes them. A read
// node cannot be written again, and a made node gives no floats to a reader.
class ParameterReference final : public Archive {
 public:
  ParameterReference(const std::vector<float>& param, std::shared_ptr<vorn::Op> owner)
      : _state(Saveable{&param, std::move(owner)}) {}

  static std::shared_ptr<ParameterReference> make(const std::vector<float>& param,
                                                  std::shared_ptr<vorn::Op> owner) {
    return std::make_shared<ParameterReference>(param, std::move(owner));
  }
  // The node refers to the vector, so it must outlive this call.
  static std::shared_ptr<ParameterReference> make(std::vector<float>&& param,
                                                  std::shared_ptr<vorn::Op> owner) = delete;

  // Takes the loaded floats, leaving the node loaded with an empty vector.
  std::vector<float> moveLoadedParameter() const;

  // Shares the loaded floats.
  std::shared_ptr<std::vector<float>> loadedParameter() const;

  std::string type() const final { return "ParameterReference"; }

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend class cereal::access;

  struct Saveable {
    const std::vector<float>* param;
    std::shared_ptr<vorn::Op> owner;
  };
  using Loaded = std::shared_ptr<std::vector<float>>;

  // Only the target of loading, which switches the node to Loaded at once.
  ParameterReference() = default;

  const Loaded& loaded() const;

  std::variant<Saveable, Loaded> _state;
};

}  // namespace kestrin::ar
