/*
 * Encodes the given input and walks row 0 of the encoding's input and output side by side, storing
 * one text per output token.
 */
#include "data/transformations/sequence/PositionExplanation.h"

#include "data/transformations/ExplanationMap.h"
#include "data/transformations/Transformation.h"

namespace kestrin::data {

void explainPositions(const Transformation& encoding, const std::string& input_column,
                      const std::string& output_column, const ColumnMap& input, State& state,
                      ExplanationMap& explanations) {
  const auto encoded = encoding.apply(input, state).getArrayColumn<uint32_t>(output_column);
  const auto tokens = input.getArrayColumn<uint32_t>(input_column);
  const auto outputs = encoded->row(0);
  const auto inputs = tokens->row(0);
  // Input and output are matched by index, so the encoding must not emit more tokens than row 0 of
  // its input holds.
  for (size_t position = 0; position < outputs.size(); position++) {
    explanations.store(output_column, outputs[position],
                       explanations.explain(input_column, inputs[position]) + " at position " +
                           std::to_string(position));
  }
}

}  // namespace kestrin::data
