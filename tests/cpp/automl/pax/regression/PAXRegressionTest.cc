/*
 * Builds regression backends over a numeric range and checks how values turn into bins and bins
 * back into values, what is refused, and how saved models load. A value labels its own bin and
 * those near it, the model scores the bins, and decode returns the centre of the best one. The
 * model's output count must therefore equal the binning's bin count. The regression helpers build
 * untrained backends, Trained adds a training run over valueRows, and the loading tests compare
 * predictions for the same three queries before and after.
 */
#include "archive/BinaryArchives.h"
#include "automl/pax/BackendFixtures.h"

#include "automl/pax/regression/PAXRegression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/LegacyBackendBytes.h"
#include "automl/pax/PAX.h"
#include "automl/types/TextDataType.h"
#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

// Keeps the target type together with the backend built from it. The same object serves as the
// type of column "value" and as the target passed to the constructor, so both describe one range.
struct Regression {
  std::shared_ptr<NumericalDataType> target;
  std::unique_ptr<PAXRegression> backend;
};

// Takes the model options from the caller, so that a test can pass one that model construction
// refuses. Without num_bins the backend chooses the number of bins itself.
Regression regressionWithOptions(std::pair<double, double> range, std::optional<uint32_t> num_bins,
                                 const ArgumentMap& options) {
  auto target = std::make_shared<NumericalDataType>(range);
  const ColumnDataTypes types = {{"text", std::make_shared<TextDataType>("words", "none", true)},
                                 {"value", target}};
  TabularOptions tabular;
  tabular.feature_hash_range = 1000;
  return {target,
          std::make_unique<PAXRegression>(types, UserTemporalRelationships{}, "value", *target,
                                          num_bins, tabular, std::nullopt, options)};
}

Regression regression(std::pair<double, double> range = {0, 10},
                      std::optional<uint32_t> num_bins = std::nullopt) {
  ArgumentMap options;
  options.set("embedding_dimension", uint32_t{16});
  return regressionWithOptions(range, num_bins, options);
}

// "w<k> filler" with the value k, for k in 0 .. 9.
DataSourcePtr valueRows(size_t rows) {
  std::vector<std::string> lines{"text,value"};
  for (size_t row = 0; row < rows; row++) {
    lines.push_back("w" + std::to_string(row % 10) + " filler," + std::to_string(row % 10));
  }
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(lines));
}

// The first words stand for the values 1, 5 and 8, which a trained backend should come close to.
const MapInputBatch kQueries = {
    {{"text", "w1 filler"}}, {{"text", "w5 filler"}}, {{"text", "w8 filler"}}};

std::vector<float> predictions(PAXBackend& backend) {
  return std::get<Floats>(backend.predictBatch(kQueries, false, false, std::nullopt, {})).values;
}

TEST(PAXRegressionTest, DefaultsToAHundredBinsOfTheRange) {
  ::testing::internal::CaptureStdout();
  Regression built = regression();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Initialized a Paxmodel for Regression\n");
  // One output per bin: 100 bins over 0 to 10 are 0.1 wide each. An explicit count of 10 gives 10
  // outputs instead.
  EXPECT_EQ(built.backend->model()->outputs().at(0)->dim(), 100U);
  EXPECT_EQ(built.backend->binning()->binsize(), 0.1F);
  EXPECT_EQ(built.backend->binning()->min(), 0.0F);

  EXPECT_EQ(regression({0, 10}, 10).backend->model()->outputs().at(0)->dim(), 10U);
}

TEST(PAXRegressionTest, RowsTrainTheirBinAndItsNeighbours) {
  struct Case {
    std::string value;
    std::optional<uint32_t> num_bins;
    std::vector<uint32_t> bins;
  };
  // The value's bin is labelled with two neighbours on each side. With bins of 0.1, 3.14 falls in
  // bin 31, giving 29 to 33. Values outside the range move to the first or last bin, and
  // neighbours beyond the ends are dropped, so -4 gives 0 to 2 and 25 gives 97 to 99. With 10 bins
  // of width 1, 5.5 falls in bin 5, giving 3 to 7.
  const std::vector<Case> cases = {
      {"3.14", std::nullopt, {29, 30, 31, 32, 33}},
      {"-4", std::nullopt, {0, 1, 2}},
      {"0", std::nullopt, {0, 1, 2}},
      {"10", std::nullopt, {97, 98, 99}},
      {"25", std::nullopt, {97, 98, 99}},
      {"5.5", 10, {3, 4, 5, 6, 7}},
  };
  for (const Case& test : cases) {
    Regression built = regression({0, 10}, test.num_bins);
    auto [inputs, labels] = built.backend->featurizer()->featurizeTrainingBatch(
        {{{"text", "a"}, {"value", test.value}}});
    const VornVector& label = labels.at(0)->getVector(0);
    std::vector<uint32_t> bins(label.active_neurons, label.active_neurons + label.len);
    EXPECT_EQ(bins, test.bins) << test.value;
    for (uint32_t i = 0; i < label.len; i++) {
      // The weight is shared equally, so a label sums to 1 even at the ends of the range: five
      // bins get 0.2 each and three get a third each.
      EXPECT_FLOAT_EQ(label.activations[i], 1.0F / label.len) << test.value;
    }
  }
}

TEST(PAXRegressionTest, DecodesTheCentreOfTheFirstBestBin) {
  Regression built = regression();
  std::vector<float> scores(100, 0.0F);
  scores[31] = 0.9F;
  // The centre of bin 31 is (31 + 0.5) * 0.1 = 3.15. The long constant is that value as a float
  // widened to double, so the comparison is exact.
  EXPECT_EQ(static_cast<double>(built.backend->decode(VornVector::makeDenseVector(scores))),
            3.1500000953674316);
  // Bins 12 and 31 now tie at 0.9. The lower one wins, and its centre is 12.5 * 0.1 = 1.25.
  scores[12] = 0.9F;
  EXPECT_FLOAT_EQ(built.backend->decode(VornVector::makeDenseVector(scores)), 1.25F);
  // For a sparse vector the bin is the stored neuron index, not the position in the list: the best
  // score belongs to index 57, hence 5.75.
  EXPECT_FLOAT_EQ(built.backend->decode(VornVector::makeSparseVector({57, 3}, {0.5F, 0.2F})),
                  5.75F);
}

TEST(PAXRegressionTest, RefusesWhatCannotBeBinned) {
  ::testing::internal::CaptureStdout();
  expectError<std::invalid_argument>(
      [] {
        regression({2, 2});
      },
      "min must be < max in RegressionBinning.");
  // The binning is checked before the model is sized by it: a model
  // option the model construction refuses comes second, and the granularity
  // below would otherwise ask for a model of about 24 GB.
  ArgumentMap refused_by_the_model;
  // This option makes model construction fail. Seeing the binning's message in the cases below
  // therefore shows that the binning was checked first.
  refused_by_the_model.set("use_bias", true);
  struct Case {
    std::pair<double, double> range;
    std::optional<uint32_t> num_bins;
    std::string message;
  };
  // In the second case each end of the range is a finite float, but the centre of the last bin is
  // not, so checking the two ends alone would not be enough.
  for (const Case& test : std::vector<Case>{
           {{2, 2}, std::nullopt, "min must be < max in RegressionBinning."},
           {{0.0, 3.4028234e38},
            9115592,
            "Invalid parameter: min + (num_bins - 0.5) * binsize must be a finite number, found "
            "inf."}}) {
    expectError<std::invalid_argument>(
        [&] { regressionWithOptions(test.range, test.num_bins, refused_by_the_model); },
        test.message);
  }
  // An explicit count of zero is refused and not taken as a request for the default number of
  // bins.
  expectError<std::invalid_argument>(
      [] {
        regression({0, 10}, 0);
      },
      "Invalid parameter: explicit_granularity must be greater than 0.");
  // The line announcing a new model belongs to a successful construction, so the refused ones must
  // leave the output empty.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(PAXRegressionTest, OffersOnlyItsOwnOperations) {
  Regression built = regression();
  // Even the backend's own model is refused, so the operation as a whole is unsupported and not
  // just a model that fails to fit.
  expectError<std::runtime_error>([&] { built.backend->setModel(built.backend->model()); },
                                  notSupported("modifying underlying model").what());
  expectError<std::runtime_error>([&] { built.backend->verifyCanDistribute(); },
                                  notSupported("train_distributed").what());
  expectError<std::runtime_error>([&] { built.backend->explain({}, std::nullopt); },
                                  notSupported("explain").what());
}

// A backend trained on the values 0 .. 9.
struct Trained {
  Regression built = regression();
  vorn::History history;

  Trained() {
    ::testing::internal::CaptureStdout();
    history = std::get<vorn::History>(built.backend->train(
        valueRows(200), 0.01, 15, {"categorical_accuracy"}, valueRows(20), {"categorical_accuracy"},
        {}, testing::quietTrainOptions(10), nullptr, {}, {}));
    ::testing::internal::GetCapturedStdout();
  }
};

TEST(PAXRegressionTest, TrainsEvaluatesAndPredictsBinCentres) {
  Trained trained;
  EXPECT_TRUE(trained.history.count("train_categorical_accuracy"));
  EXPECT_TRUE(trained.history.count("val_categorical_accuracy"));
  const auto evaluated = std::get<vorn::History>(trained.built.backend->evaluate(
      valueRows(30), {"categorical_accuracy"}, false, false, {}, {}));
  EXPECT_TRUE(evaluated.count("val_categorical_accuracy"));

  const std::vector<float> batch = predictions(*trained.built.backend);
  ASSERT_EQ(batch.size(), kQueries.size());
  for (size_t row = 0; row < kQueries.size(); row++) {
    // The flag that alternates with the row and the top_k of 5 must not affect the result: the
    // value has to equal the batch's exactly.
    const Floats single =
        std::get<Floats>(trained.built.backend->predict(kQueries[row], false, row % 2 == 0, 5, {}));
    ASSERT_TRUE(single.single);
    EXPECT_EQ(single.values, std::vector<float>{batch[row]});
    // Undoes the decoding: bin b has its centre at 0.05 + 0.1 * b, so 1.05 gives back 10. A
    // prediction that is not a bin's centre would leave a fraction.
    const float bin = (batch[row] - 0.05F) / 0.1F;
    EXPECT_NEAR(bin, std::round(bin), 1e-3) << batch[row];
  }
  // Learnt: each near its row's value.
  EXPECT_NEAR(batch[0], 1, 0.5);
  EXPECT_NEAR(batch[1], 5, 0.5);
  EXPECT_NEAR(batch[2], 8, 0.5);
}

TEST(PAXRegressionTest, TreeKeepsPredictions) {
  Trained trained;
  const ar::ArchivePtr tree =
      kestrin::testing::throughBytes(trained.built.backend->toArchive(true));
  EXPECT_EQ(tree->getAs<std::string>("type"), "pax_regression");
  // The saved form has exactly four entries, so adding or removing one has to be matched here.
  EXPECT_EQ(tree->map().size(), 4U);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<PAXRegression> loaded = PAXRegression::fromArchive(*tree);
  // Loading prints nothing, unlike building a new backend, which announces itself.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(predictions(*loaded), predictions(*trained.built.backend));
  EXPECT_EQ(loaded->binning()->binsize(), 0.1F);
}

// Each used to load and then predict NaN or an infinity.
TEST(PAXRegressionTest, TreeWhoseBinsCannotDecodeIsRefused) {
  // One untrained tree serves all the cases. Each breaks a single number of the binning, and the
  // expected message names that number.
  const ar::ArchivePtr tree = regression().backend->toArchive(false);
  struct Case {
    std::string key;
    float value;
    std::string message;
  };
  for (const Case& test : std::vector<Case>{
           {"min", std::nanf(""), "Invalid parameter: min must be a finite number, found nan."},
           {"min", -INFINITY, "Invalid parameter: min must be a finite number, found -inf."},
           {"binsize", INFINITY, "Invalid parameter: binsize must be a finite number, found inf."},
       }) {
    expectError<std::invalid_argument>(
        [&] {
          // The edited tree goes through its bytes before loading, so the refusal applies to a
          // value that was read from a saved form, where NaN and infinities can be stored like
          // other floats.
          PAXRegression::fromArchive(*kestrin::testing::throughBytes(kestrin::testing::withNodeAt(
              tree, {"regression_binning", test.key}, ar::f32(test.value))));
        },
        test.message);
  }
}

// A saved model whose featurizer labels rows through a binning of 2^32 - 1
// bins, each row labelled with all of them (16 GiB for one row), is in the
// fuzzing corpus (its label chain edited; the binning that decodes keeps the
// model's 100 bins): it loads and predicts, and its first training row is
// refused before any label is written.
TEST(PAXRegressionTest, SavedBinningLabellingEveryBinIsRefusedAtItsFirstRow) {
  std::istringstream stream(
      kestrin::testing::corpusFile("automodel", "regression_labels_every_bin"));
  const std::shared_ptr<PAX> model = PAX::loadFromStream(stream);
  EXPECT_NO_THROW(model->predictBatch(kQueries, false, false, std::nullopt, {}));
  // Loading and predicting are checked on every platform; only the part that depends on a memory
  // limit is skipped.
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // One row, as training featurizes it: more would start parallel work.
  auto& backend = dynamic_cast<PAXRegression&>(model->backend());
  // The label would need a little over 16 GiB while the limit is 1 GiB. Getting this message
  // within the limit means that the size was worked out before memory for it was requested.
  EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
      size_t{1} << 30,
      [&] {
        backend.featurizer()->featurizeTrainingBatch({{{"text", "a"}, {"value", "5"}}});
      },
      "Invalid parameter: correct_label_radius asks for 17179869720 bytes, more than the "));
}

// Writes the body as model, featurizer and binning, in that order. When a binning is given it
// replaces the backend's own, which is how a body whose parts disagree is made.
std::string legacyBytes(const PAXRegression& backend, uint32_t class_version,
                        const std::shared_ptr<data::RegressionBinning>& binning = nullptr) {
  return testing::legacyBackendBytes(
      "kestrin::automl::pax::PAXRegression", class_version, [&](ar::BinaryOutputArchive& archive) {
        archive(backend.model(), backend.featurizer(), binning ? binning : backend.binning());
      });
}

// A binning of fewer bins than the model's outputs used to decode the
// model's best output past its range: 16.25 for every row over [0, 10].
TEST(PAXRegressionTest, BinningThatDoesNotFitTheModelIsRefused) {
  // With 200 bins over 0 to 10 the model has 200 outputs, and each bin is 0.05 wide.
  Regression built = regression({0, 10}, 200);
  const std::string message =
      "Corrupt archive: the regression binning has 100 bins but the model has 200 outputs.";
  const ar::ArchivePtr tree = built.backend->toArchive(false);
  expectError<std::runtime_error>(
      [&] {
        // Count and width are changed together, so the binning is valid in itself: 100 bins of 0.1
        // still cover 0 to 10. Only the comparison with the model can fail. Without it, a best
        // output of 162 would decode to 162.5 * 0.1 = 16.25.
        PAXRegression::fromArchive(*kestrin::testing::throughBytes(kestrin::testing::withNodeAt(
            kestrin::testing::withNodeAt(tree, {"regression_binning", "num_bins"}, ar::u64(100)),
            {"regression_binning", "binsize"}, ar::f32(0.1F))));
      },
      message);
  // The same 100 bins for the binary form, so both ways of loading must give the same message.
  const auto narrow =
      std::make_shared<data::RegressionBinning>("value", "__labels__", 0.0F, 10.0F, 100, 2);
  expectError<std::runtime_error>(
      [&] { testing::backendFromLegacyBytes(legacyBytes(*built.backend, 1, narrow)); }, message);
}

TEST(PAXRegressionTest, OlderBodyIsReadAsTheTree) {
  Trained trained;
  // Class version 1 is the one that can be read; the same body marked as version 2 is refused
  // further down.
  const std::string bytes = legacyBytes(*trained.built.backend, 1);
  PAXBackendPtr loaded = testing::backendFromLegacyBytes(bytes);
  ASSERT_NE(dynamic_cast<PAXRegression*>(loaded.get()), nullptr);
  EXPECT_EQ(predictions(*loaded), predictions(*trained.built.backend));
  const auto& regression = dynamic_cast<PAXRegression&>(*loaded);
  EXPECT_EQ(regression.binning()->binsize(), 0.1F);

  EXPECT_THROW(testing::backendFromLegacyBytes(legacyBytes(*trained.built.backend, 2)),
               std::invalid_argument);
  // The cuts run from no bytes at all to a body that lacks only its last byte, and each must end
  // in an exception and not in a partly filled backend.
  for (size_t size : {size_t{0}, size_t{10}, size_t{60}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(testing::backendFromLegacyBytes(bytes.substr(0, size)), std::exception) << size;
  }
  std::ostringstream out;
  ar::BinaryOutputArchive archive(out);
  // Writing is refused, so this binary form serves for loading only, and saving goes through the
  // tree.
  EXPECT_THROW(archive(loaded), std::exception);
}

}  // namespace
}  // namespace kestrin::automl::pax
