#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/Transformation.h"

namespace kestrin::testing {

// The transformation read back from its archive tree, from serialize's bytes
// and, with `binary`, from the binary form of a pipeline that holds it (the
// last comes back as that pipeline). Each is checked to write the tree of
// what was saved.
inline std::vector<data::TransformationPtr> rebuiltForms(
    const data::TransformationPtr& transformation, bool binary) {
  std::vector<data::TransformationPtr> forms = {
      data::Transformation::fromArchive(*transformation->toArchive()),
      data::Transformation::deserialize(transformation->serialize())};
  for (const auto& form : forms) {
    EXPECT_EQ(form->serialize(), transformation->serialize());
  }
  if (binary) {
    const data::Pipeline pipeline({transformation});
    std::stringstream stream;
    pipeline.saveToStream(stream);
    forms.push_back(data::Pipeline::loadFromStream(stream));
    EXPECT_EQ(forms.back()->serialize(), pipeline.serialize());
  }
  return forms;
}

// Loading any proper prefix of a transformation's binary bytes fails, and so
// may loading them with one byte flipped; neither ever crashes.
inline void expectDamagedBytesRaise(const data::TransformationPtr& transformation) {
  const std::string bytes = binaryBytes(transformation);
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_ANY_THROW(pointerFromBinaryBytes<data::Transformation>(bytes.substr(0, length)))
        << "prefix of " << length << " bytes";
  }
  for (size_t position = 0; position < bytes.size(); position++) {
    std::string flipped = bytes;
    flipped[position] = static_cast<char>(~flipped[position]);
    try {
      pointerFromBinaryBytes<data::Transformation>(flipped);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace kestrin::testing
