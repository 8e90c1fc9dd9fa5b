#pragma once

#include <memory>
#include <string>

#include "archive/Archive.h"
#include "data/columns/ColumnMap.h"
#include "utils/TypeRegistry.h"

namespace kestrin::data {

class ExplanationMap;
class State;

class Transformation;
using TransformationPtr = std::shared_ptr<Transformation>;

// One step of the column pipeline. A transformation's configuration is fixed
// at construction and it may be shared by several pipelines and applied from
// several threads at once; whatever it learns or grows while running lives in
// the State it is handed.
//
// Row loops inside apply go through data::forEachRow (data/RowLoop.h).
//
// A class is rebuilt from its archive tree through the constructor
// T(const ar::Archive&), registered under its "type" tag from its own source
// file:
//   const Transformation::ArchiveReaders::Registration kXReader(
//       "tag", Transformation::ArchiveReaders::construct<X>);
// A class with a legacy binary form registers that form in its source file
// as well, under its qualified name and with this class as its polymorphic
// base, which contributes no bytes:
//   CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::X, "kestrin::data::X")
//   CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::X)
// A member serialize template for that body hides serialize() below, so such
// a class restores it with `using Transformation::serialize;`.
class Transformation {
 public:
  using ArchiveReaders = TypeRegistry<Transformation, const ar::Archive&>;

  virtual ColumnMap apply(ColumnMap columns, State& state) const = 0;

  virtual ~Transformation() = default;

  // Records how each output feature of the single row of `input` arose. Fails
  // with "RCA is not supported for this transformation." unless overridden.
  virtual void buildExplanationMap(const ColumnMap& input, State& state,
                                   ExplanationMap& explanations) const;

  // An ar::Map whose "type" holds the class's tag and whose other keys hold
  // its configuration.
  virtual ar::ArchivePtr toArchive() const = 0;

  // apply with a fresh State that is discarded afterwards.
  ColumnMap applyStateless(ColumnMap columns) const;

  // A new instance of the class registered under the map's "type", built
  // from the same map; tags match exactly.
  static TransformationPtr fromArchive(const ar::Archive& archive);

  // The bytes of toArchive's tree, and a transformation rebuilt from them.
  std::string serialize() const;
  static TransformationPtr deserialize(const std::string& bytes);

  // The readers fromArchive chooses from, made on first use.
  static ArchiveReaders& archiveReaders();
};

}  // namespace kestrin::data
