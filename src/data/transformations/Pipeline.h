#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Runs its members one after another, each on the columns the previous one
// returned. Never changes after construction; members may be pipelines.
class Pipeline final : public Transformation {
 public:
  // Fails with std::invalid_argument on a null member.
  explicit Pipeline(std::vector<TransformationPtr> transformations);

  // Every entry of "transformations", in order, through
  // Transformation::fromArchive.
  explicit Pipeline(const ar::Archive& archive);

  // A new pipeline with this one's members followed by `transformation`.
  std::shared_ptr<Pipeline> then(TransformationPtr transformation) const;

  ColumnMap apply(ColumnMap columns, State& state) const final;

  const std::vector<TransformationPtr>& transformations() const { return _transformations; }

  // Every member explains the columns as they were before it ran, after it
  // has applied itself to them with the state, so later members find the
  // features of earlier ones already recorded.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The legacy binary form of the pipeline itself, with no header.
  void save(const std::string& path) const;
  void saveToStream(std::ostream& output) const;
  static std::shared_ptr<Pipeline> load(const std::string& path);
  static std::shared_ptr<Pipeline> loadFromStream(std::istream& input);

 private:
  friend class cereal::access;

  // Only the target of a binary load.
  Pipeline() = default;

  // The binary-archive body, found by argument lookup; as members they would
  // collide with save(path) and load(path).
  template <class BinaryArchive>
  friend void save(BinaryArchive& archive, const Pipeline& pipeline);
  template <class BinaryArchive>
  friend void load(BinaryArchive& archive, Pipeline& pipeline);

  std::vector<TransformationPtr> _transformations;
};

}  // namespace kestrin::data
