/*
 * Builds small PAX fronts of several kinds on data held in memory, for tests that run the same
 * checks over them. Each builder sets the column types and options, goes through makeFront and,
 * where the kind needs it, trains or indexes a few rows. frontCases pairs builders with rows to
 * predict on, and describe turns whatever result comes back into text that can be compared. Errors
 * from constructing a front reach the test unchanged.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/PAX.h"
#include "automl/types/DataTypes.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl::pax::testing {

inline TrainOptions quietTraining() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

// The first row is the header with the column names; the data rows follow it.
inline DataSourcePtr lines(std::vector<std::string> rows) {
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(rows));
}

// A front over `data_types` with `options`, its initialisation line kept off
// the test output.
inline std::shared_ptr<PAX> makeFront(const ColumnDataTypes& data_types, const std::string& target,
                                      const ArgumentMap& options,
                                      const PretrainedModel& pretrained = {}) {
  ::testing::internal::CaptureStdout();
  // Both ways out must end the capture. Googletest allows one capture of stdout at a time, so one
  // left open would break the next call and swallow later output.
  try {
    auto front = std::make_shared<PAX>(data_types, UserTemporalRelationships{}, target, ',',
                                       std::nullopt, pretrained, options);
    ::testing::internal::GetCapturedStdout();
    return front;
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // Thrown on, so tests can still expect errors from the constructor.
    throw;
  }
}

inline DataTypePtr words() { return std::make_shared<TextDataType>("words", "none", true); }

// Small input and hidden widths.
inline ArgumentMap smallOptions() {
  // An input dimension of 1000 and an embedding of 16 keep building and training quick.
  ArgumentMap options;
  options.set("input_dim", uint32_t{1000});
  options.set("embedding_dimension", uint32_t{16});
  return options;
}

// "text" to one of "red", "green" and "blue".
inline ColumnDataTypes classifierTypes() {
  return {{"text", words()},
          {"label", std::make_shared<CategoricalDataType>(3, "str", std::nullopt, nullptr)}};
}

inline std::vector<std::string> colourLines(size_t rows) {
  const std::vector<std::string> names = {"red", "green", "blue"};
  std::vector<std::string> lines{"text,label"};
  for (size_t row = 0; row < rows; row++) {
    // The word and the colour both follow row % 3, so the word settles the label: row 4 gives
    // "word1 filler,green".
    lines.push_back("word" + std::to_string(row % 3) + " filler," + names[row % 3]);
  }
  return lines;
}

inline std::shared_ptr<PAX> trainedClassifier() {
  auto front = makeFront(classifierTypes(), "label", smallOptions());
  // Sixty rows give each colour 20 examples, seen over two epochs without validation data.
  front->train(lines(colourLines(60)), 0.05F, 2, {}, nullptr, {}, {}, quietTraining(), nullptr, {},
               {});
  return front;
}

inline ColumnDataTypes reformulationTypes() {
  return {{"correct", std::make_shared<TextDataType>("char-4", "none", true)},
          {"incorrect", std::make_shared<TextDataType>("char-4", "none", true)}};
}

inline std::shared_ptr<PAX> trainedReformulation() {
  ArgumentMap options;
  options.set("dataset_size", std::string("small"));
  options.set("use_spell_checker", false);
  auto front = makeFront(reformulationTypes(), "correct", options);
  // One pass over three pairs of misspelt and correct phrases, with a learning rate of 0.
  front->train(
      lines({"incorrect,correct", "wether forecast,weather forecast",
             "chocolate cake recipie,chocolate cake recipe", "cheap flihgts,cheap flights"}),
      0, 1, {}, nullptr, {}, {}, quietTraining(), nullptr, {}, {});
  return front;
}

inline ColumnDataTypes nerTypes() {
  // PER is the only tag, and O marks tokens without one.
  return {{"tokens", words()},
          {"tags", std::make_shared<TokenTagsDataType>(std::vector<TokenTag>{"PER"}, "O")}};
}

inline std::shared_ptr<PAX> smallNer() {
  ArgumentMap options;
  options.set("input_dim", uint32_t{1000});
  options.set("embedding_dimension", uint32_t{8});
  // Returned untrained, so its predictions rest on the initial weights and say nothing about
  // quality.
  return makeFront(nerTypes(), "tags", options);
}

// Extreme classification of "text" to ids 0..49, trained a little; with
// `v1` through the older backend.
inline std::shared_ptr<PAX> trainedExtreme(bool v1) {
  ArgumentMap options = smallOptions();
  options.set("extreme_classification", true);
  // The only difference between the two extreme fronts; data, sizes and epochs are the same.
  options.set("v1", v1);
  auto front =
      makeFront({{"text", words()},
                 {"id", std::make_shared<CategoricalDataType>(50, "int", std::nullopt, nullptr)}},
                "id", options);
  std::vector<std::string> rows{"text,id"};
  for (size_t id = 0; id < 50; id++) {
    // Each id gets one row with a word of its own, for example "word7 filler,7", so all 50 ids
    // occur in training.
    rows.push_back("word" + std::to_string(id) + " filler," + std::to_string(id));
  }
  front->train(lines(rows), 0.05F, 2, {}, nullptr, {}, {}, quietTraining(), nullptr, {}, {});
  return front;
}

inline std::shared_ptr<PAX> trainedMach() { return trainedExtreme(/* v1= */ false); }

// Not among frontCases, so a test that wants the older backend has to call this itself.
inline std::shared_ptr<PAX> trainedOlderMach() { return trainedExtreme(/* v1= */ true); }

// Also untrained; the target is declared with the range 0 to 10.
inline std::shared_ptr<PAX> smallRegression() {
  return makeFront({{"text", words()},
                    {"value", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0))}},
                   "value", smallOptions());
}

inline ColumnDataTypes graphTypes() {
  return {{"node", std::make_shared<NodeIDDataType>()},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"x", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0))},
          {"label", std::make_shared<CategoricalDataType>(2, "int", std::nullopt, nullptr)}};
}

// Nodes 1 to 7 in a chain, indexed.
inline std::shared_ptr<PAX> smallGraph() {
  auto front = makeFront(graphTypes(), "label", smallOptions());
  std::vector<std::string> nodes{"node,nbrs,x,label"};
  for (int node = 1; node <= 7; node++) {
    // The neighbour is node % 7 + 1, so node 3 gives "3,4,3,1" and node 7 points back to node 1
    // with "7,1,7,1". The label is the parity of the node id.
    nodes.push_back(std::to_string(node) + "," + std::to_string(node % 7 + 1) + "," +
                    std::to_string(node) + "," + std::to_string(node % 2));
  }
  // Indexing gives the front the nodes that later rows refer to by id; no training takes place.
  front->indexNodes(lines(nodes));
  return front;
}

inline ColumnDataTypes recurrentTypes() {
  return {{"body", words()}, {"letters", std::make_shared<SequenceDataType>(3, ' ', 3)}};
}

// Trained once, so that its target vocabulary exists.
inline std::shared_ptr<PAX> trainedRecurrent() {
  auto front = makeFront(recurrentTypes(), "letters", smallOptions());
  // The rows use the letters a, b and c, which fills the target's limit of 3 distinct values.
  front->train(lines({"body,letters", "x y,a b", "y z,b c", "z,c a"}), 0.01F, 1, {}, nullptr, {},
               {}, quietTraining(), nullptr, {}, {});
  return front;
}

// A front of each kind with rows it predicts on.
struct FrontCase {
  std::string name;
  // A function pointer rather than a finished front, so listing the cases costs no training; each
  // call builds a new front.
  std::shared_ptr<PAX> (*make)();
  // The rows hold input columns only, without the target.
  MapInputBatch rows;
};

inline std::vector<FrontCase> frontCases() {
  return {
      {"classifier", trainedClassifier, {{{"text", "word0 filler"}}, {{"text", "word2"}}}},
      {"reformulation",
       trainedReformulation,
       {{{"phrase", "wether forcast"}}, {{"phrase", "chocolat cake"}}}},
      {"ner", smallNer, {{{"tokens", "john lives here"}}}},
      {"regression", smallRegression, {{{"text", "w1 filler"}}, {{"text", "w5"}}}},
      {"graph",
       smallGraph,
       {{{"node", "2"}, {"nbrs", "3 1"}, {"x", "2"}}, {{"node", "6"}, {"nbrs", "7"}, {"x", "6"}}}},
      {"recurrent", trainedRecurrent, {{{"body", "x y"}}, {{"body", "z"}}}},
      {"mach", trainedMach, {{{"text", "word3 filler"}}, {{"text", "word7"}}}}};
}

// Every kind of result as text, so results of any backend compare.
inline std::string describe(const BackendResult& result) {
  // Only values, ids, tags, texts and scores are written. Widths and the mark for a single row are
  // left out, so a single result and a batch of one read the same.
  std::ostringstream out;
  auto floats = [&](const auto& values) {
    for (auto value : values) {
      // The stream keeps its default of six significant digits, so 0.12345678 is written as
      // 0.123457 and smaller differences do not show.
      out << value << ' ';
    }
  };
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The branches are chosen at compile time, since each kind of result has members that the
        // others lack.
        if constexpr (std::is_same_v<T, ClassIds>) {
          floats(value.ids);
        } else if constexpr (std::is_same_v<T, Activations>) {
          floats(value.values);
          // Ids are present only for some requests, such as top_k, and follow after all the
          // values.
          if (value.ids) {
            floats(*value.ids);
          }
        } else if constexpr (std::is_same_v<T, Floats> || std::is_same_v<T, Texts>) {
          floats(value.values);
        } else if constexpr (std::is_same_v<T, TokenTags>) {
          for (const auto& sentence : value.sentences) {
            for (const auto& token : sentence) {
              for (const auto& [tag, score] : token) {
                out << tag << ':' << score << ' ';
              }
            }
          }
        } else if constexpr (std::is_same_v<T, ScoredIds>) {
          for (const auto& row : value.rows) {
            for (const auto& [id, score] : row) {
              out << id << ':' << score << ' ';
            }
          }
        } else if constexpr (std::is_same_v<T, ScoredTexts>) {
          for (size_t row = 0; row < value.texts.size(); row++) {
            // The texts of a row come first and then its scores, so both lists need an entry for
            // every row.
            floats(value.texts[row]);
            floats(value.scores[row]);
          }
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          // An empty result gives an empty string, while a kind not handled above leaves this text
          // and so shows up in a comparison.
          out << "unexpected result kind";
        }
      },
      result);
  return out.str();
}

}  // namespace kestrin::automl::pax::testing
