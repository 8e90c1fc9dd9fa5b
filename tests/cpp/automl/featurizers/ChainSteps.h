#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/Serialization.h"
#include "data/transformations/Pipeline.h"

namespace kestrin::testing {

// The members of a pipeline, or the transformation itself.
inline std::vector<data::TransformationPtr> chainSteps(const data::TransformationPtr& chain) {
  if (auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(chain)) {
    return pipeline->transformations();
  }
  return {chain};
}

// The archive "type" of every step, in order.
inline std::vector<std::string> stepTypes(const std::vector<data::TransformationPtr>& steps) {
  std::vector<std::string> types;
  for (const auto& step : steps) {
    types.push_back(step->toArchive()->getAs<std::string>("type"));
  }
  return types;
}

inline std::vector<std::string> stepTypes(const data::TransformationPtr& chain) {
  return stepTypes(chainSteps(chain));
}

// The bytes of an archive tree, to compare two trees whole.
inline std::string treeBytes(const ar::ArchivePtr& archive) {
  std::ostringstream bytes;
  ar::serialize(archive, bytes);
  return bytes.str();
}

}  // namespace kestrin::testing
