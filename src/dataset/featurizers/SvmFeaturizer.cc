/*
 * Parses svmlight lines into sparse data vectors and sparse label vectors. featurize runs
 * featurizeSvmLine on the lines in parallel and returns the data list before the label list.
 * Within a line a single cursor moves from left to right, first over the labels and then over the
 * index and value pairs.
 */
#include "dataset/featurizers/SvmFeaturizer.h"

#include "utils/Exceptions.h"
#include "utils/ParallelLoop.h"
#include "utils/parsing/NumberParsing.h"

namespace kestrin::dataset {

std::vector<std::vector<VornVector>> SvmFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  // Both lists get their full size up front, so each iteration writes only its own slots; that
  // needs no lock and keeps line order whichever thread finishes first.
  std::vector<VornVector> data(lines.size());
  std::vector<VornVector> labels(lines.size());
  parallel::forEach(lines.size(), [&](size_t i) {
    auto [row, label] = featurizeSvmLine(lines[i]);
    data[i] = std::move(row);
    labels[i] = std::move(label);
  });
  std::vector<std::vector<VornVector>> outputs;
  outputs.push_back(std::move(data));
  outputs.push_back(std::move(labels));
  return outputs;
}

std::vector<uint32_t> SvmFeaturizer::getDimensions() {
  throw exceptions::NotImplemented("Cannot get the dimensions for this featurizer");
}

std::pair<VornVector, VornVector> SvmFeaturizer::featurizeSvmLine(const std::string& line) const {
  const char* cursor = line.c_str();
  const char* const line_end = cursor + line.size();

  // The character that ends each label is consumed, whatever it is: a comma
  // continues the list, anything else separates it from the pairs.
  std::vector<uint32_t> label_ids;
  char separator = '\0';
  // The body runs at least once, so label_ids is never empty and the division below never sees
  // zero. In "3,7 1:0.5" the comma after 3 continues the loop, the space after 7 ends it, and the
  // cursor is left on the 1.
  do {
    const char* end = nullptr;
    label_ids.push_back(static_cast<uint32_t>(util::parseUnsignedPrefix(cursor, end)));
    // A label that runs to the end of the line yields '\0' here, which also ends the list.
    separator = end < line_end ? *end : '\0';
    cursor = end < line_end ? end + 1 : line_end;
  } while (separator == ',');

  // With the flag set, two labels get 0.5 each and the line's label values sum to about 1.
  const float label_value = _softmax_for_multiclass
                                ? static_cast<float>(1.0 / static_cast<double>(label_ids.size()))
                                : 1.0F;
  std::vector<float> label_values(label_ids.size(), label_value);

  std::vector<uint32_t> indices;
  std::vector<float> values;
  // A newline still attached to the line ends the pairs and is not parsed as another one.
  while (cursor < line_end && *cursor != '\n') {
    const char* end = nullptr;
    indices.push_back(static_cast<uint32_t>(util::parseUnsignedPrefix(cursor, end)));
    // The colon; never past the end of the line.
    cursor = end < line_end ? end + 1 : line_end;
    values.push_back(util::readFloatPrefix(cursor, end).value_or(0.0F));
    cursor = end;
    // Trailing blanks are skipped here, before the loop condition is tested again, so they do not
    // add a pair.
    while (cursor < line_end && (*cursor == ' ' || *cursor == '\t')) {
      cursor++;
    }
  }
  return {VornVector::makeSparseVector(indices, values),
          VornVector::makeSparseVector(label_ids, label_values)};
}

}  // namespace kestrin::dataset
