#pragma once

#include <string>

namespace kestrin::data {

class ColumnMap;
class ExplanationMap;
class State;
class Transformation;

// The explanation of a position encoding: applied to the row, every output
// token carries its input token's explanation and " at position <i>"; of two
// positions with one output token, the later one's text stays.
void explainPositions(const Transformation& encoding, const std::string& input_column,
                      const std::string& output_column, const ColumnMap& input, State& state,
                      ExplanationMap& explanations);

}  // namespace kestrin::data
