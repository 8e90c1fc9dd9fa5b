/*
 * Checks two featurizers for fixed line formats: click-through rows of label, numerical and
 * categorical fields, and SVM rows of labels with index:value pairs. Each turns a list of lines
 * into one list of vectors per output, in line order, with the labels last. The tests flatten
 * vectors into index and value pairs to compare them, and a final one runs the SVM format through
 * a file and the dataset loader.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/FileDataSource.h"
#include "dataset/featurizers/ClickThroughFeaturizer.h"
#include "dataset/featurizers/SvmFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "utils/Exceptions.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using Entries = std::vector<std::pair<uint32_t, float>>;

// neuronAt supplies the index for dense and sparse vectors alike, so a dense vector lists its
// positions 0, 1, and so on.
Entries entries(const VornVector& vector) {
  Entries result;
  for (uint32_t i = 0; i < vector.len; i++) {
    result.emplace_back(vector.neuronAt(i), vector.activations[i]);
  }
  return result;
}

TEST(ClickThroughFeaturizerTest, ReadsLabelNumericalAndCategoricalFields) {
  // Two numerical fields follow the label, then up to three categorical ones. In the first line
  // these are 0 and 3, then 7, an empty field and 9.
  ClickThroughFeaturizer featurizer(2, 3, '\t');
  auto outputs = featurizer.featurize({"1\t0\t3\t7\t\t9", "2\t\t0\t5"});
  ASSERT_EQ(outputs.size(), 3);
  const auto& [numerical, categorical, labels] = std::tie(outputs[0], outputs[1], outputs[2]);
  ASSERT_EQ(numerical.size(), 2);

  ASSERT_TRUE(numerical[0].isDense());
  // Numerical values are stored as log(x + 1), so 0 gives 0 and 3 gives log 4.
  EXPECT_EQ(entries(numerical[0]), (Entries{{0, 0.0F}, {1, std::log(4.0F)}}));
  EXPECT_NEAR(numerical[0].activations[1], 1.3862944F, 1e-6);
  // The empty field keeps its place as index 0 with value 0, so it adds nothing while the vector
  // stays three entries long.
  EXPECT_EQ(entries(categorical[0]), (Entries{{7, 1.0F}, {0, 0.0F}, {9, 1.0F}}));
  EXPECT_EQ(entries(labels[0]), (Entries{{1, 1.0F}}));

  // Four fields: the label, two numerical (one empty) and one categorical.
  EXPECT_EQ(entries(numerical[1]), (Entries{{0, 0.0F}, {1, 0.0F}}));
  EXPECT_EQ(entries(categorical[1]), (Entries{{5, 1.0F}}));
  EXPECT_EQ(entries(labels[1]), (Entries{{2, 1.0F}}));
}

TEST(ClickThroughFeaturizerTest, ReadsNumbersBeyondSinglePrecisionAsStrtofDoes) {
  ClickThroughFeaturizer featurizer(2, 1, ',');
  // 1e39 is above the largest float and reads as infinity; 1e-50 is below the smallest and reads
  // as 0.
  auto outputs = featurizer.featurize({"1,1e39,1e-50,4"});
  // log(inf + 1) and log(0 + 1).
  EXPECT_EQ(entries(outputs.at(0).at(0)), (Entries{{0, INFINITY}, {1, 0.0F}}));
}

TEST(ClickThroughFeaturizerTest, RefusesLinesWithoutACategoricalField) {
  ClickThroughFeaturizer featurizer(2, 3, '\t');
  expectError<std::invalid_argument>(
      [&] {
        // The message quotes 1 + 2 + 3 = 6 columns, and the 3 columns it reports are those of the
        // second line.
        featurizer.featurize({"1\t2\t3\t4", "1\t0\t3"});
      },
      "Expected at least 6 columns in click through dataset, received line with 3 columns.");
  // The count is 1 + both counts, which 32 bits would wrap.
  for (const auto& [num_numerical, max_categorical, expected] :
       std::vector<std::tuple<uint32_t, uint32_t, std::string>>{
           {0xFFFFFFFFU, 1, "4294967297"}, {0xFFFFFFFFU, 0xFFFFFFFFU, "8589934591"}}) {
    // Wrapped to 32 bits, 1 + 0xFFFFFFFF + 1 would be 1, and the message would no longer show
    // 4294967297.
    ClickThroughFeaturizer huge(num_numerical, max_categorical, '\t');
    expectError<std::invalid_argument>([&] { huge.featurize({"1\t2"}); },
                                       "Expected at least " + expected +
                                           " columns in click through dataset, received line "
                                           "with 2 columns.");
  }
}

// The delimiter is checked where a line is split: without a line nothing is
// refused.
TEST(ClickThroughFeaturizerTest, RefusesADelimiterTheParserReservesAtItsFirstLine) {
  ClickThroughFeaturizer quoted(1, 1, '"');
  // With no lines the outputs still exist, each list being empty.
  EXPECT_EQ(quoted.featurize({}).at(0).size(), 0u);
  expectError<std::invalid_argument>([&] { quoted.featurize({"1\"2\"3"}); },
                                     "Cannot use double quotes '\"' as delimiter.");
}

TEST(FixedFormatFeaturizersTest, DescribeTheirOutputs) {
  ClickThroughFeaturizer click_through(2, 3, ',');
  SvmFeaturizer svm;
  EXPECT_EQ(click_through.numDatasets(), 3);
  EXPECT_EQ(svm.numDatasets(), 2);
  EXPECT_FALSE(click_through.hasHeader());
  EXPECT_FALSE(svm.hasHeader());
  const std::string message =
      "Function not yet implemented: Cannot get the dimensions for this featurizer";
  expectError<exceptions::NotImplemented>([&] { click_through.getDimensions(); }, message);
  expectError<exceptions::NotImplemented>([&] { svm.getDimensions(); }, message);
}

TEST(SvmFeaturizerTest, ReadsLabelsAndPairs) {
  struct Case {
    std::string line;
    bool softmax;
    Entries labels;
    Entries data;
  };
  // Labels are split at commas, and pairs at runs of spaces or tabs. With the softmax flag each
  // label weighs 1 / count, so three labels get 1/3 each; otherwise each gets 1. Repeated indices
  // stay separate entries, an index without a colon gets value 0, and reading stops at a newline,
  // so 9:9 is ignored.
  const std::vector<Case> cases = {
      {"3,8\t4:0.5 10:2", true, {{3, 0.5F}, {8, 0.5F}}, {{4, 0.5F}, {10, 2.0F}}},
      {"3,8\t4:0.5 10:2", false, {{3, 1.0F}, {8, 1.0F}}, {{4, 0.5F}, {10, 2.0F}}},
      {"1,2,3 7:1", true, {{1, 1.0F / 3}, {2, 1.0F / 3}, {3, 1.0F / 3}}, {{7, 1.0F}}},
      {"7", false, {{7, 1.0F}}, {}},
      {"7 ", false, {{7, 1.0F}}, {}},
      {"5 2:1\t\t2:3  ", false, {{5, 1.0F}}, {{2, 1.0F}, {2, 3.0F}}},
      {"5 2:1\n9:9", false, {{5, 1.0F}}, {{2, 1.0F}}},
      // Text that is no number reads as 0, and the cursor still moves on: the
      // stray "y" is read as one more pair.
      {"x 4:y", false, {{0, 1.0F}}, {{4, 0.0F}, {0, 0.0F}}},
      {"1 4", false, {{1, 1.0F}}, {{4, 0.0F}}},
      // Beyond single precision, as strtof reads it.
      {"1 4:1e39 5:-1e39 6:1e-50", false, {{1, 1.0F}}, {{4, INFINITY}, {5, -INFINITY}, {6, 0.0F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SvmFeaturizer featurizer(c.softmax);
    auto outputs = featurizer.featurize({c.line});
    ASSERT_EQ(outputs.size(), 2);
    // Data is output 0 and labels are output 1, the reverse of their order in the line.
    EXPECT_EQ(entries(outputs[0].at(0)), c.data);
    EXPECT_EQ(entries(outputs[1].at(0)), c.labels);
  }
}

TEST(SvmFeaturizerTest, KeepsLineOrderAcrossThePool) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < 500; i++) {
    // Line i has label i and feature i + 1, so a row landing in the wrong slot shows up in both
    // outputs.
    lines.push_back(std::to_string(i) + " " + std::to_string(i + 1) + ":1");
  }
  auto outputs = SvmFeaturizer().featurize(lines);
  for (uint32_t i = 0; i < lines.size(); i++) {
    ASSERT_EQ(entries(outputs[1][i]), (Entries{{i, 1.0F}}));
    ASSERT_EQ(entries(outputs[0][i]), (Entries{{i + 1, 1.0F}}));
  }
}

TEST(SvmFeaturizerTest, LoadsAFileThroughTheLoader) {
  // The process id keeps test processes running at the same time from sharing a file.
  auto path =
      std::filesystem::temp_directory_path() / ("svm_loader_" + std::to_string(getpid()) + ".txt");
  {
    // The inner scope closes the stream, so its buffered text is on disk before the loader opens
    // the file.
    std::ofstream file(path);
    file << "1 1:1\n2 2:1\n3 3:1\n4 4:1\n5 5:1\n";
  }
  DatasetLoader loader(std::make_shared<FileDataSource>(path.string()),
                       std::make_shared<SvmFeaturizer>(), false);
  auto datasets = loader.loadAll(2, false);
  // Removal comes before the assertions because a failing ASSERT returns from the test at once.
  std::filesystem::remove(path);
  ASSERT_EQ(datasets.size(), 2);
  for (const auto& dataset : datasets) {
    // Five rows in batches of 2 make batches of 2, 2 and 1.
    ASSERT_EQ(dataset->numBatches(), 3);
    EXPECT_EQ(dataset->batches()[0].vectors.size(), 2);
    EXPECT_EQ(dataset->batches()[1].vectors.size(), 2);
    EXPECT_EQ(dataset->batches()[2].vectors.size(), 1);
  }
  // The first line is a row: there is no header.
  EXPECT_EQ(entries(datasets[1]->batches()[0].vectors[0]), (Entries{{1, 1.0F}}));
}

}  // namespace
}  // namespace kestrin::dataset
