/*
 * Chains transformations so that the columns returned by one become the input of the next, with
 * one State passed through them all. Rebuilding works from an archive tree, where members are
 * chosen by their type tag, or from a binary stream, where cereal restores them through
 * polymorphic pointers. Members are called without a null test, so both the constructor from a
 * list and the binary load reject null pointers.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/Pipeline.h"

#include <cereal/types/memory.hpp>

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "utils/SafeFileIO.h"

namespace kestrin::data {

namespace {

// A polymorphic pointer record holds at least its name id.
constexpr uint64_t kMinMemberBytes = sizeof(uint32_t);

// Constructed during static initialization, which makes the tag written by toArchive known to
// Transformation::fromArchive. A pipeline nested in another is rebuilt by the same route.
const Transformation::ArchiveReaders::Registration kPipelineReader(
    "pipeline", Transformation::ArchiveReaders::construct<Pipeline>);

}  // namespace

Pipeline::Pipeline(std::vector<TransformationPtr> transformations)
    : _transformations(std::move(transformations)) {
  for (const auto& transformation : _transformations) {
    if (!transformation) {
      throw std::invalid_argument("A pipeline cannot hold a null transformation.");
    }
  }
}

Pipeline::Pipeline(const ar::Archive& archive) {
  const auto& members = archive.get("transformations")->list();
  _transformations.reserve(members.size());
  for (size_t i = 0; i < members.size(); i++) {
    _transformations.push_back(fromArchive(*members.at(i)));
  }
}

// Copies the pointers, not the transformations, so both pipelines share their members. A null
// argument is refused by the constructor.
std::shared_ptr<Pipeline> Pipeline::then(TransformationPtr transformation) const {
  auto transformations = _transformations;
  transformations.push_back(std::move(transformation));
  return std::make_shared<Pipeline>(std::move(transformations));
}

// Each step receives the columns by move and hands back its result; with no members the input
// comes back unchanged.
ColumnMap Pipeline::apply(ColumnMap columns, State& state) const {
  for (const auto& transformation : _transformations) {
    columns = transformation->apply(std::move(columns), state);
  }
  return columns;
}

void Pipeline::buildExplanationMap(const ColumnMap& input, State& state,
                                   ExplanationMap& explanations) const {
  ColumnMap current = input;
  for (const auto& transformation : _transformations) {
    // Passes a copy of the columns, not a move, because the explanation step below needs them as
    // they were before this member ran.
    ColumnMap next = transformation->apply(current, state);
    transformation->buildExplanationMap(current, state, explanations);
    current = std::move(next);
  }
}

ar::ArchivePtr Pipeline::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("pipeline"));
  auto members = ar::List::make();
  for (const auto& transformation : _transformations) {
    members->append(transformation->toArchive());
  }
  map->set("transformations", members);
  return map;
}

void Pipeline::save(const std::string& path) const {
  util::writeFile(path, "pipeline", [this](std::ostream& output) { saveToStream(output); });
}

void Pipeline::saveToStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(*this);
}

std::shared_ptr<Pipeline> Pipeline::load(const std::string& path) {
  auto input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return loadFromStream(input);
}

// The default constructor is private, so std::make_shared could not call it.
std::shared_ptr<Pipeline> Pipeline::loadFromStream(std::istream& input) {
  std::shared_ptr<Pipeline> pipeline(new Pipeline());
  ar::BinaryInputArchive archive(input);
  archive(*pipeline);
  return pipeline;
}

template <class BinaryArchive>
void save(BinaryArchive& archive, const Pipeline& pipeline) {
  const auto& transformations = pipeline._transformations;
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(transformations.size())));
  for (const auto& transformation : transformations) {
    archive(transformation);
  }
}

template <class BinaryArchive>
void load(BinaryArchive& archive, Pipeline& pipeline) {
  // Loads into a local list, so a failure partway leaves the target's members as they were.
  std::vector<TransformationPtr> transformations(ar::loadCount(archive, kMinMemberBytes));
  for (auto& transformation : transformations) {
    archive(transformation);
    if (!transformation) {
      throw std::runtime_error("Corrupt archive: a pipeline holds a null transformation.");
    }
  }
  pipeline._transformations = std::move(transformations);
}

}  // namespace kestrin::data

// The name is stored with each pipeline saved through a TransformationPtr, so changing it breaks
// loading of existing nested pipelines.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::Pipeline, "kestrin::data::Pipeline")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::Pipeline)
