/*
 * Checks that a model keeps its graph, parameters and counters through files, streams and
 * enclosing archives, in the current layout and in the older one. Small models are built, trained
 * for a few steps and written; `fromBytes` or `Model::load` reads them back, and predictions,
 * names and archive keys are compared. Other tests edit the archive tree, the list of legacy
 * fields or the raw bytes and expect an exact error, or at least no crash. Writer ops defined here
 * produce legacy bodies that the real ops can read but not write, with the class name swapped in
 * afterwards.
 */
#include "archive/BinaryArchives.h"

#include "engine/Model.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "FixedOp.h"
#include "LegacyFullyConnected.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Activation.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameter_free/MaxPool1D.h"
#include "engine/ops/parameter_free/PatchSum.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::withEntry;

constexpr uint32_t kVocabulary = 20;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// Token ids -> an Embedding and a RobeZ -> Concatenate -> LayerNorm ->
// PatchSum, trained against labels of dim 4.
ModelPtr buildModel() {
  // PatchSum takes 2 x 4 = 8 values: 4 come from the embedding and the other 4 from RobeZ.
  // Changing one of these dimensions means changing the patch shape as well.
  auto tokens = Input::make(kVocabulary);
  auto embedded = Embedding::make(4, kVocabulary, "relu", true)->apply({tokens});
  auto hashed = RobeZ::make(2, 2, 6, "sum", std::nullopt, 2, 11)->apply({tokens});
  auto joined = Concatenate::make()->apply({embedded, hashed});
  auto normed = LayerNorm::make()->apply({joined});
  auto output = PatchSum::make(2, 4)->apply({normed});
  return Model::make({tokens}, {output}, {BinaryCrossEntropy::make(output, Input::make(4))}, {},
                     adam());
}

struct Batch {
  TensorPtr inputs;
  TensorPtr labels;
};

// Four samples of three tokens for `buildModel`.
Batch tokenBatch() {
  // The ids include both ends of the vocabulary, 0 and 19, and the third sample holds id 3 twice.
  std::vector<uint32_t> ids = {1, 5, 7, 0, 2, 19, 3, 3, 8, 11, 12, 13};
  std::vector<float> values(ids.size(), 1.0F);
  std::vector<float> labels = {1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0};
  return {Tensor::fromArray(ids.data(), values.data(), 4, kVocabulary, 3, false),
          Tensor::fromArray(nullptr, labels.data(), 4, 4, 4, false)};
}

// The gradients of a batch are applied by the separate `updateParameters` call, so both calls are
// needed for one step. A batch holds the inputs and labels for one model shape; the default fits
// `buildModel` alone among the models here.
void train(const ModelPtr& model, int steps, const Batch& batch = tokenBatch()) {
  for (int step = 0; step < steps; step++) {
    model->trainOnBatch({batch.inputs}, {batch.labels});
    model->updateParameters(0.05F);
  }
}

// Joins the activations of the batch's output vectors in sample order. It reads `len` values per
// vector, so a sparse output would add just its active neurons, without their ids.
std::vector<float> predict(const ModelPtr& model, const Batch& batch = tokenBatch()) {
  TensorPtr output = model->forward({batch.inputs}, false).at(0);
  std::vector<float> values;
  for (size_t i = 0; i < output->batchSize(); i++) {
    const VornVector& vector = output->getVector(i);
    values.insert(values.end(), vector.activations, vector.activations + vector.len);
  }
  return values;
}

std::string bytesOf(const ModelPtr& model) {
  std::ostringstream stream;
  model->saveStream(stream);
  return stream.str();
}

ModelPtr fromBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  return Model::loadStream(stream);
}

// A model file of a given tree: the class version, the version string, then
// the tree as the archive layer writes it.
std::string modelBytes(const ar::ArchivePtr& tree, uint32_t class_version = 6,
                       const std::string& version = libraryVersion) {
  // The header goes through an archive of its own, which ends before the tree is written to the
  // same stream. A null tree writes nothing after the header, so a caller can append bytes of its
  // own choosing.
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    archive(class_version, version);
  }
  if (tree) {
    ar::serialize(tree, stream);
  }
  return stream.str();
}

// The keys of every op's map, which show whether optimiser state is there.
std::vector<std::set<std::string>> opKeys(const ar::ArchivePtr& tree) {
  // Gives one set per op, in stored order. Values are left out, so two models compare equal here
  // even when their weights differ.
  std::vector<std::set<std::string>> keys;
  for (const auto& op : tree->get("ops")->list()) {
    keys.emplace_back();
    for (const auto& [key, value] : op->map()) {
      keys.back().insert(key);
    }
  }
  return keys;
}

std::vector<std::string> namesOf(const ComputationList& computations) {
  std::vector<std::string> names;
  for (const auto& computation : computations) {
    names.push_back(computation->name());
  }
  return names;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison in the
// calling test.
std::string readFile(const std::string& path) {
  std::ifstream input(path);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// Cuts the build suffix: "0.8.3+5f2a" gives "0.8.3". Without a '+' the search yields npos and the
// whole string is kept.
std::string releaseOf(const std::string& version) { return version.substr(0, version.find('+')); }

// Runs single-threaded, so that gradients add up in one order and two models
// trained alike end up bit for bit equal.
class ModelPersistence : public ::testing::Test {
 protected:
  // The OpenMP thread count outlives a test, so the old value is kept here and put back in
  // `TearDown`; otherwise later tests in the same process would run on one thread too.
  void SetUp() override {
    _threads = omp_get_max_threads();
    omp_set_num_threads(1);
  }
  void TearDown() override {
    omp_set_num_threads(_threads);
    // Removing a path that does not exist is no error, so tests may register files that they never
    // write, and the metadata file may be absent.
    for (const auto& path : _paths) {
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".metadata");
    }
  }

  // Hands out a path in the temporary directory and records it for removal, before it is known
  // whether a file will be written there. Asking twice for one name gives the same path, which
  // tests use to overwrite a file or to repeat its name in a message.
  std::string path(const std::string& name) {
    _paths.push_back(::testing::TempDir() + "kestrin_model_" + name);
    return _paths.back();
  }

 private:
  int _threads = 1;
  std::vector<std::string> _paths;
};

TEST_F(ModelPersistence, SaveAndLoadKeepTheGraphOutputsAndCounters) {
  auto model = buildModel();
  train(model, 2);
  model->incrementEpochs();
  // Overrides the 2 steps just counted, so the 42 found after loading must come from the file and
  // not from a recount.
  model->setTrainSteps(42);
  std::string file = path("saved");
  model->save(file, /* save_metadata= */ true);

  auto loaded = Model::load(file);
  EXPECT_EQ(loaded->summary(false), model->summary(false));
  EXPECT_EQ(namesOf(loaded->labels()), namesOf(model->labels()));
  EXPECT_EQ(predict(loaded), predict(model));
  EXPECT_EQ(loaded->uuid(), model->uuid());
  EXPECT_EQ(loaded->trainSteps(), 42u);
  // Two steps over batches of four samples make 8. The epoch counter, though raised above, starts
  // again at 0 after a load.
  EXPECT_EQ(loaded->totalTrainingSamples(), 8u);
  EXPECT_EQ(loaded->epochs(), 0u);
  EXPECT_EQ(loaded->version(), libraryVersion);
  // A save leaves the optimiser state out.
  EXPECT_EQ(opKeys(loaded->toArchive(true)), opKeys(model->toArchive(false)));
  // Shows that the model still holds optimiser state itself; without this the check before it
  // could pass with no such state on either side.
  EXPECT_NE(opKeys(model->toArchive(true)), opKeys(model->toArchive(false)));

  std::istringstream metadata(readFile(file + ".metadata"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(metadata, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "kestrin_version=" + libraryVersion);
  EXPECT_EQ(lines[1], "model_uuid=" + model->uuid());
  // The day may be padded with a space instead of a zero, which the class [ \d] allows for.
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(date_saved=\w{3} \w{3} [ \d]\d \d{2}:\d{2}:\d{2} \d{4})")))
      << lines[2];
  EXPECT_EQ(lines[3], "train_steps_before_save=42");
  // `std::getline` gives the same lines with or without a final newline, so the end of the file is
  // checked on its own.
  EXPECT_EQ(readFile(file + ".metadata").back(), '\n');

  std::string bare = path("bare");
  model->save(bare, /* save_metadata= */ false);
  EXPECT_TRUE(std::filesystem::exists(bare));
  EXPECT_FALSE(std::filesystem::exists(bare + ".metadata"));
}

TEST_F(ModelPersistence, ReportsFilesItCannotWrite) {
  auto model = buildModel();
  // On Linux /dev/full can be opened but refuses writes for lack of space, so this reaches the
  // write error rather than the open error tested below.
  expectError<std::runtime_error>([&] { model->save("/dev/full", false); },
                                  "Unable to write model to '/dev/full': No space left on device");
  // The directory part of this path is never created, so opening the file is what fails.
  std::string nowhere = path("missing_directory/model");
  expectError<std::runtime_error>([&] { model->checkpoint(nowhere, true); },
                                  "Unable to open output file '" + nowhere + "'");
  expectError<std::runtime_error>([&] { model->saveMetadata(nowhere); },
                                  "Unable to open output file '" + nowhere + ".metadata'");
}

TEST_F(ModelPersistence, CheckpointResumesTrainingExactly) {
  auto model = buildModel();
  train(model, 3);
  std::string checkpoint = path("checkpoint");
  std::string saved = path("restart");
  // Both files are written from the same state, with equal weights. They differ in the optimiser
  // state, which the checkpoint holds and the save leaves out.
  model->checkpoint(checkpoint, false);
  model->save(saved, false);
  auto resumed = Model::load(checkpoint);
  auto restarted = Model::load(saved);
  EXPECT_EQ(opKeys(resumed->toArchive(true)), opKeys(model->toArchive(true)));

  // All three models take the same fourth step on the same batch, so a difference in the
  // parameters can only come from the optimiser state they start with.
  train(model, 1);
  train(resumed, 1);
  train(restarted, 1);
  // Compares floats exactly. This relies on the fixture's single thread, as another order of
  // adding gradients could change the last bits.
  EXPECT_EQ(resumed->getFlattenedParameters(), model->getFlattenedParameters());
  EXPECT_EQ(resumed->trainSteps(), 4u);
  // Fresh optimiser state takes another step.
  EXPECT_NE(restarted->getFlattenedParameters(), model->getFlattenedParameters());
}

TEST_F(ModelPersistence, StreamBytesFollowTheLastSaveOrCheckpoint) {
  auto model = buildModel();
  train(model, 1);
  // The stream form takes no argument for optimiser state; the model remembers which of the two
  // calls came last. A checkpoint makes later stream bytes include that state, and the save below
  // makes them leave it out again.
  model->checkpoint(path("pickled"), false);
  EXPECT_EQ(opKeys(fromBytes(bytesOf(model))->toArchive(true)), opKeys(model->toArchive(true)));
  model->save(path("pickled"), false);
  EXPECT_EQ(opKeys(fromBytes(bytesOf(model))->toArchive(true)), opKeys(model->toArchive(false)));

  // Ties the stream to the layout that `modelBytes` writes, with class version 6. The tests on
  // corrupt files build their input with that function, so they depend on this match.
  EXPECT_EQ(bytesOf(model), modelBytes(model->toArchive(false)));
  std::string file = path("layout");
  model->save(file, false);
  EXPECT_EQ(readFile(file), bytesOf(model));
}

TEST_F(ModelPersistence, NestsInAnotherArchiveAsASharedPointer) {
  auto model = buildModel();
  std::stringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // The second occurrence is stored as a reference to the first, not as another copy of the
    // model.
    archive(model, model);
  }
  ar::BinaryInputArchive archive(stream);
  ModelPtr first;
  ModelPtr second;
  // Both pointers are read through one archive object, since that object keeps the table from
  // pointer ids to the models already read.
  archive(first, second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(predict(first), predict(model));
}

TEST_F(ModelPersistence, ReattachesTheLabelOfALabelTakingOutput) {
  // FixedOp's archive reader is registered by the op interface's tests.
  auto hidden_op = testing::FixedOp::make(5, 5);
  hidden_op->setName("hidden");
  auto output_op = testing::FixedOp::make(3, 3);
  output_op->setName("out");
  output_op->takes_label_input = true;
  auto x = Input::make(4);
  auto output = output_op->apply({hidden_op->apply({x})});
  auto model =
      Model::make({x}, {output}, {BinaryCrossEntropy::make(output, Input::make(3))}, {}, adam());

  auto tree = model->toArchive(false);
  // Element 1 is the output. Its stored inputs are tensor_2, the hidden computation, and tensor_4,
  // the label.
  const auto& stored = tree->get("computations")->list().at(1);
  EXPECT_EQ(stored->getAs<std::vector<std::string>>("inputs"),
            (std::vector<std::string>{"tensor_2", "tensor_4"}));

  auto loaded = Model::fromArchive(*tree);
  const ComputationPtr& loaded_output = loaded->outputs().at(0);
  EXPECT_EQ(loaded_output->inputNames(), output->inputNames());
  // Compares pointers: the output has to read the very label computation that the loaded model
  // lists, not another one of the same name.
  EXPECT_EQ(loaded_output->inputs().at(1), loaded->labels().at(0));
}

// A copy of `tree` whose list `list_key` has `key` of its first element
// that `pick` accepts set to `value`.
ar::ArchivePtr withListEntry(const ar::ArchivePtr& tree, const std::string& list_key,
                             const std::function<bool(const ar::Archive&)>& pick,
                             const std::string& key, ar::ArchivePtr value) {
  // Some element must satisfy `pick`, because the search result is dereferenced without a check.
  // The elements copied are pointers, and the chosen one is replaced by an edited copy, so `tree`
  // can serve the next case unchanged.
  const ar::List& list = tree->get(list_key)->list();
  ar::List::Elements elements(list.begin(), list.end());
  auto found = std::find_if(elements.begin(), elements.end(),
                            [&](const ar::ArchivePtr& entry) { return pick(*entry); });
  *found = withEntry(*found, key, std::move(value));
  return withEntry(tree, list_key, std::make_shared<ar::List>(elements));
}

bool anyEntry(const ar::Archive&) { return true; }

// Matches the first Embedding by its stored type tag, "emb".
bool embeddingOp(const ar::Archive& op) { return op.getAs<std::string>("type") == "emb"; }

TEST_F(ModelPersistence, RefusesCorruptFilesWithAnError) {
  auto model = buildModel();
  train(model, 1);
  // Taken with optimiser state, which the case that swaps an optimiser entry needs.
  auto tree = model->toArchive(true);
  // After the header, four zero bytes form the null pointer id, so the file is complete but holds
  // no tree.
  std::string null_tree = modelBytes(nullptr) + std::string(4, '\0');
  // Gives the bytes of a model whose Embedding has one stored field replaced, with the rest of the
  // tree as it was.
  auto emb = [&](const std::string& key, ar::ArchivePtr value) {
    return modelBytes(withListEntry(tree, "ops", embeddingOp, key, std::move(value)));
  };
  // The bias state has shape 4 x 1 and the embedding's is 20 x 4. Putting the first in place of
  // the second gives a well-formed entry that fails on its shape alone.
  ar::ArchivePtr bias_optimizer;
  for (const auto& op : tree->get("ops")->list()) {
    if (embeddingOp(*op)) {
      bias_optimizer = op->get("bias_optimizer");
    }
  }

  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Each case changes one thing in a tree that otherwise loads, so the expected message points to
  // a single check. Raising input_dim from 20 to 25, for instance, asks for 25 x 4 = 100 embedding
  // values while 80 are stored. An empty message accepts any standard exception.
  std::vector<Case> cases = {
      {"an older class version", modelBytes(tree, 4, "0.8.3+5f2a"),
       "The model you are loading is not compatible with the current version of "
       "kestrin (v" +
           releaseOf(libraryVersion) +
           "). Please downgrade to the version the model was saved with (v0.8.3)"},
      {"no tree", null_tree, "Deserialization resulted in null archive."},
      {"a computation of an unknown op",
       modelBytes(withListEntry(tree, "computations", anyEntry, "op", ar::str("ghost"))),
       "unordered_map::at: key not found"},
      {"a computation of an unknown input",
       modelBytes(withListEntry(tree, "computations", anyEntry, "inputs", ar::vecStr({"ghost"}))),
       "unordered_map::at: key not found"},
      {"an unknown output", modelBytes(withEntry(tree, "outputs", ar::vecStr({"ghost"}))),
       "unordered_map::at: key not found"},
      {"an unknown op type", emb("type", ar::str("bogus")), "Invalid op type 'bogus'."},
      {"no metadata",
       [&] {
         // The map is rebuilt entry by entry without the key, which leaves the shared tree
         // untouched for the other cases.
         auto map = ar::Map::make();
         for (const auto& [key, value] : tree->map()) {
           if (key != "metadata") {
             map->set(key, value);
           }
         }
         return modelBytes(map);
       }(),
       "Map contains no value for key 'metadata'."},
      {"weights of another shape", emb("input_dim", ar::u64(25)),
       "Embedding has 80 embedding values but expected 100."},
      {"optimiser state of another shape", emb("embedding_optimizer", bias_optimizer),
       "Optimizer state of shape 4 x 1 does not match its parameter of shape 20 x 4."},
      {"a truncated file", bytesOf(model).substr(0, 100), ""},
  };
  for (const auto& [name, bytes, message] : cases) {
    try {
      fromBytes(bytes);
      // A load that succeeds is recorded as a failure and the loop goes on, so one run reports
      // every case that is wrongly accepted.
      ADD_FAILURE() << name << ": loaded";
    } catch (const std::exception& error) {
      if (!message.empty()) {
        EXPECT_EQ(error.what(), message) << name;
      }
    }
  }
  expectError<std::runtime_error>([&] { Model::load(path("missing")); },
                                  "Unable to open input file '" + path("missing") + "'");
}

// Every truncation of a model's bytes fails to load; a flipped byte either
// fails the load or yields a model that runs, and one of the original shape
// trains as well.
void expectCorruptionsNeverCrash(const std::string& bytes, const ModelPtr& original,
                                 const Batch& batch) {
  // Covers each length from 0 to one byte short of the whole, and so cuts inside fields as well as
  // between them.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(fromBytes(bytes.substr(0, size))) << size;
  }
  for (size_t position = 0; position < bytes.size(); position++) {
    // Flips the lowest bit, the highest bit and the whole byte: 0x04 becomes 0x05, 0x84 and 0xFB.
    // In a count or size this gives both near misses and very large values.
    for (char mask : {'\x01', '\x80', '\xFF'}) {
      std::string corrupt = bytes;
      corrupt[position] = static_cast<char>(corrupt[position] ^ mask);
      try {
        auto loaded = fromBytes(corrupt);
        // The batch fits models of the original input and output dimensions only, so a model with
        // others is loaded but not run.
        if (loaded->inputDims() == original->inputDims() &&
            loaded->outputs().at(0)->dim() == original->outputs().at(0)->dim()) {
          // Training comes first, so that the prediction also runs on parameters updated from
          // corrupt optimiser state. A standard exception from either call is accepted, like one
          // from the load.
          train(loaded, 1, batch);
          predict(loaded, batch);
        }
      } catch (const std::exception&) {
      }
    }
  }
}

TEST_F(ModelPersistence, TruncatedOrFlippedBytesNeverCrash) {
  auto model = buildModel();
  train(model, 1);
  // The checkpoint makes the stream bytes include optimiser state, so those fields are flipped as
  // well. The file itself is not read.
  model->checkpoint(path("flips"), false);
  expectCorruptionsNeverCrash(bytesOf(model), model, tokenBatch());
}

// The older layout, written from ops that still write their legacy bodies:
// x -> PatchSum -> ReLU, both joined by Concatenate.
ModelPtr buildLegacyModel() {
  // PatchSum turns 6 values into 3, ReLU keeps 3, and joining both gives 3 + 3 = 6, the dimension
  // of the labels.
  auto x = Input::make(6);
  auto summed = PatchSum::make(2, 3)->apply({x});
  auto activated = Relu::make()->apply(summed);
  auto joined = Concatenate::make()->apply({summed, activated});
  return Model::make({x}, {joined}, {BinaryCrossEntropy::make(joined, Input::make(6))}, {}, adam());
}

// Two samples of dimension 6 with values of both signs. Passing no ids and 6 nonzeros for
// dimension 6 makes the tensors dense. The batch also serves the FullyConnected model, which has
// the same input and output dimensions.
Batch denseBatch() {
  std::vector<float> values = {1, -2, 3, -4, 5, -6, 0.5, 0.25, -1, 2, -3, 4};
  std::vector<float> labels = {1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
  return {Tensor::fromArray(nullptr, values.data(), 2, 6, 6, false),
          Tensor::fromArray(nullptr, labels.data(), 2, 6, 6, false)};
}

// Dense features -> a dense FullyConnected layer -> a sparse one choosing
// its neurons at random, checkpointed with its optimiser state.
TEST_F(ModelPersistence, FullyConnectedModelBytesNeverCrash) {
  auto x = Input::make(6);
  // The dimension comes first and the input dimension second: this layer maps 6 to 5 and the next
  // one 5 to 6.
  auto hidden = FullyConnected::make(5, 6, 1.0F, "relu", nullptr, true, 4, 100)->apply(x);
  auto output = FullyConnected::make(6, 5, 0.5F, "sigmoid",
                                     std::make_shared<RandomSamplingConfig>(), true, 4, 100)
                    ->apply(hidden);
  auto model =
      Model::make({x}, {output}, {BinaryCrossEntropy::make(output, Input::make(6))}, {}, adam());
  train(model, 1, denseBatch());
  // As in the test above, the checkpoint is made for its effect on `bytesOf`, here adding the
  // optimiser state of both layers.
  model->checkpoint(path("fc_flips"), false);
  expectCorruptionsNeverCrash(bytesOf(model), model, denseBatch());
}

// A model's fields in the order the older layout stored them.
struct LegacyFields {
  ComputationList inputs;
  ComputationList outputs;
  ComputationList labels;
  std::vector<LossPtr> losses;
  std::vector<OpPtr> ops;
  ComputationList order;
  ComputationList allocated;
};

// A valid file lists the same computations to run and to allocate, so both fields start from the
// computation order. The lists are copies of pointers: a test may reorder or cut them without
// changing the model.
LegacyFields legacyFieldsOf(const ModelPtr& model) {
  return {model->inputs(), model->outputs(),          model->labels(),          model->losses(),
          model->ops(),    model->computationOrder(), model->computationOrder()};
}

// A fixed uuid keeps the legacy bytes equal from run to run, which the comparison with the corpus
// files needs.
const std::string kLegacyUuid = "0123456789ABCDEF0123456789ABCDEF";

std::string legacyBytes(const LegacyFields& fields, uint32_t class_version = 5) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // One archive writes the fields in the order they are read. Sharing it matters: a computation
    // found in several lists is stored in full once and then referred to by id. The 7 comes back
    // as the train steps and the 99 as the total training samples.
    archive(class_version, std::string("0.8.3+5f2a"), fields.inputs, fields.outputs, fields.labels,
            fields.losses, fields.ops, fields.order, fields.allocated, uint32_t{0}, true,
            uint32_t{7}, kLegacyUuid, uint64_t{99});
  }
  return stream.str();
}

// Both stored counters differ from those of the model that supplied the fields, which was not
// trained, so they must come from the bytes.
TEST_F(ModelPersistence, ReadsTheOlderLayoutAsStored) {
  auto model = buildLegacyModel();
  auto loaded = fromBytes(legacyBytes(legacyFieldsOf(model)));
  EXPECT_EQ(loaded->version(), "0.8.3+5f2a");
  EXPECT_EQ(namesOf(loaded->allComputations()), namesOf(model->allComputations()));
  EXPECT_EQ(namesOf(loaded->labels()), namesOf(model->labels()));
  EXPECT_EQ(loaded->trainSteps(), 7u);
  EXPECT_EQ(loaded->uuid(), kLegacyUuid);
  EXPECT_EQ(loaded->totalTrainingSamples(), 99u);
  EXPECT_EQ(predict(loaded, denseBatch()), predict(model, denseBatch()));
  EXPECT_NO_THROW(train(loaded, 1, denseBatch()));

  // Saved again, it takes the current layout and this library's version.
  auto again = fromBytes(bytesOf(loaded));
  EXPECT_EQ(again->version(), libraryVersion);
  EXPECT_EQ(predict(again, denseBatch()), predict(loaded, denseBatch()));

  // Repeats the truncation and flip checks on the older layout, which has a reader of its own and
  // pointer ids that a flip can redirect.
  expectCorruptionsNeverCrash(legacyBytes(legacyFieldsOf(model)), model, denseBatch());
}

// Writes the legacy body of a FullyConnected op, which the op itself only
// reads, under a name of the same length as the op's, which the test then
// swaps in.
class LegacyFcWriter final : public Op, public std::enable_shared_from_this<LegacyFcWriter> {
 public:
  // Names are stored with their length in front. As the last part has 14 letters, like
  // FullyConnected, the swap leaves that length and all later offsets right.
  static constexpr const char* kName = "kestrin::vorn::nn::ops::LegacyFcWriter";

  // These bodies stay empty because the op is written but not run; it exists to fill an op's place
  // in a stored graph. Its dimension of 2 matches the two rows of the legacy layer and the labels
  // of the test.
  void forward(const ComputationList&, const TensorPtr&, uint32_t, bool) final {}
  void backpropagate(const ComputationList&, const TensorPtr&, uint32_t) final {}
  void updateParameters(float, uint32_t) final {}
  void initOptimizer(const std::shared_ptr<OptimizerFactory>&, bool) final {}
  uint32_t dim() const final { return 2; }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final { return 2; }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(const ComputationList& inputs) final {
    return Computation::make(shared_from_this(), inputs);
  }
  ar::ArchivePtr toArchive(bool) final { return baseArchive(); }
  void summary(std::ostream&, const ComputationList&, const Computation&) const final {}

  // The layer's pointer id is taken from the archive in use, so it fits into the numbering of the
  // other pointers in the file and ids given later do not clash with it.
  template <class Archive>
  void save(Archive& archive) const {
    testing::LegacyFullyConnected().writeBody(archive, archive.registerSharedPointer(_layer));
  }
  // Registering a type with cereal instantiates loading as well as saving, so this has to exist.
  // After the swap the file names the real op, which does the reading.
  template <class Archive>
  void load(Archive&) {
    throw std::logic_error("Only written.");
  }

 private:
  // Stands for the layer, whose pointer id the body holds.
  std::shared_ptr<int> _layer = std::make_shared<int>();
};

TEST_F(ModelPersistence, ReadsAFullyConnectedOpOfTheOlderLayout) {
  ASSERT_EQ(std::string(LegacyFcWriter::kName).size(),
            std::string("kestrin::vorn::nn::ops::FullyConnected").size());
  auto x = Input::make(3);
  auto labels = Input::make(2);
  // A layer that samples by label holds the labels as its second input.
  auto output = Computation::make(std::make_shared<LegacyFcWriter>(), {x, labels});
  // The legacy body supplies the op's own name; the names of the three computations are set here.
  x->setName("tensor_1");
  output->setName("tensor_2");
  labels->setName("tensor_3");
  LegacyFields fields{
      {x},      {output}, {labels}, {CategoricalCrossEntropy::make(output, labels)}, {output->op()},
      {output}, {output}};
  std::string bytes = legacyBytes(fields);
  // A class name is written in full at its first use and by id afterwards, so replacing this one
  // occurrence is enough.
  size_t at = bytes.find(LegacyFcWriter::kName);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, std::string(LegacyFcWriter::kName).size(),
                "kestrin::vorn::nn::ops::FullyConnected");

  auto loaded = fromBytes(bytes);
  auto fc = std::dynamic_pointer_cast<FullyConnected>(loaded->ops().at(0));
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->name(), "old_fc");
  // The labels are kept as the second input, beside the features.
  EXPECT_EQ(loaded->outputs().at(0)->inputs().size(), 2u);
  // tanh(W x + b) with W = (1 2 3; 4 5 6) and b = (0.5, -0.5).
  std::vector<float> values = {0.1F, -0.2F, 0.1F};
  TensorPtr out =
      loaded->forward({Tensor::fromArray(nullptr, values.data(), 1, 3, 3, false)}, false).at(0);
  // The first row gives 0.1 - 0.4 + 0.3 = 0, so the output is tanh of the bias, 0.5. The second
  // gives 0.4 - 1.0 + 0.6 = 0 and leaves tanh(-0.5). Swapped rows or biases would show as a wrong
  // sign.
  EXPECT_NEAR(out->getVector(0).activations[0], std::tanh(0.5F + 0.1F - 0.4F + 0.3F), 1e-6);
  EXPECT_NEAR(out->getVector(0).activations[1], std::tanh(-0.5F + 0.4F - 1.0F + 0.6F), 1e-6);
  std::vector<float> label_values = {1, 0};
  Batch batch{Tensor::fromArray(nullptr, values.data(), 1, 3, 3, false),
              Tensor::fromArray(nullptr, label_values.data(), 1, 2, 2, false)};
  // The body includes optimiser records by default, so this step continues from stored state.
  EXPECT_NO_THROW(train(loaded, 1, batch));
  expectCorruptionsNeverCrash(bytes, loaded, batch);
}

TEST_F(ModelPersistence, RefusesOlderLayoutsItCannotRun) {
  auto model = buildLegacyModel();
  const ComputationPtr& x = model->inputs().at(0);
  const ComputationPtr& joined = model->outputs().at(0);

  struct Case {
    std::string name;
    std::function<void(LegacyFields&)> corrupt;
    std::string message;
  };
  // Each entry breaks one rule of the older layout by editing the lists before they are written.
  // The reader checks several rules, so an edit has to satisfy those tested earlier to reach the
  // message it expects.
  std::vector<Case> cases = {
      {"other computations sized than run",
       [](LegacyFields& fields) { std::reverse(fields.allocated.begin(), fields.allocated.end()); },
       "Corrupt archive: the model sizes other computations than it runs."},
      {"a computation before its input",
       [](LegacyFields& fields) {
         std::reverse(fields.order.begin(), fields.order.end());
         // The allocation list follows the reversed order; if it did not, the file would be
         // refused for the mismatch that the case above tests.
         fields.allocated = fields.order;
       },
       "Corrupt archive: a computation reads one that is not run before it."},
      {"an op left out", [](LegacyFields& fields) { fields.ops.pop_back(); },
       "Corrupt archive: a computation's op is not among the model's ops."},
      {"inputs its op does not take",
       [&](LegacyFields& fields) {
         // Concatenate joins two inputs here, and the added computation gives it x alone. It goes
         // into both lists so that they still agree.
         fields.order.push_back(Computation::make(joined->op(), {x}));
         fields.allocated = fields.order;
       },
       "Cannot apply Concatenate op expecting 2 inputs to 1 inputs."},
      {"an output not computed", [](LegacyFields& fields) { fields.outputs = fields.inputs; },
       "Corrupt archive: a model output is not computed."},
      {"a loss on an output not computed",
       [](LegacyFields& fields) {
         // The loss reads a new Input that no list of the model holds, while its labels remain the
         // model's own.
         fields.losses = {BinaryCrossEntropy::make(Input::make(6), fields.labels.at(0))};
       },
       "Corrupt archive: a loss reads an output that is not computed."},
      {"labels not given", [](LegacyFields& fields) { fields.labels.clear(); },
       "Corrupt archive: a loss reads labels that are not among the model's."},
      {"a null op", [](LegacyFields& fields) { fields.ops.push_back(nullptr); },
       "Corrupt archive: a model holds a null entry."},
  };
  for (const auto& [name, corrupt, message] : cases) {
    // Takes fresh lists for each case, so the edits do not add up.
    LegacyFields fields = legacyFieldsOf(model);
    corrupt(fields);
    try {
      fromBytes(legacyBytes(fields));
      ADD_FAILURE() << name << ": loaded";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), message) << name;
    }
  }

  // The body is a valid legacy one and just the class version is lowered to 4. Version 5 is read
  // as the older layout, so this marks the oldest version accepted.
  expectError<std::invalid_argument>(
      [&] { fromBytes(legacyBytes(legacyFieldsOf(model), 4)); },
      "The model you are loading is not compatible with the current version of "
      "kestrin (v" +
          releaseOf(libraryVersion) +
          "). Please downgrade to the version the model was saved with (v0.8.3)");
}

// Writes a WeightedSum's legacy body, which the op itself only reads, under
// a name of the same length as the op's, which the test then swaps in.
class LegacyWeightedSumWriter final : public Op,
                                      public std::enable_shared_from_this<LegacyWeightedSumWriter> {
 public:
  // The last part has 11 letters, like WeightedSum, so the stored length stays right after the
  // swap.
  static constexpr const char* kName = "kestrin::vorn::WSumWritten";

  // Takes sizes and weights without checking that they agree, which lets a test write a
  // combination that the reader must refuse. The op name is fixed because it ends up in bytes
  // compared with a corpus file.
  LegacyWeightedSumWriter(uint64_t n_chunks, uint64_t chunk_size, std::vector<float> weights)
      : Op("ws"), _n_chunks(n_chunks), _chunk_size(chunk_size), _weights(std::move(weights)) {}
  // cereal creates an object before it loads into it, so registration needs a default constructor.
  LegacyWeightedSumWriter() = default;

  void forward(const ComputationList&, const TensorPtr&, uint32_t, bool) final {}
  void backpropagate(const ComputationList&, const TensorPtr&, uint32_t) final {}
  void updateParameters(float, uint32_t) final {}
  void initOptimizer(const std::shared_ptr<OptimizerFactory>&, bool) final {}
  uint32_t dim() const final { return static_cast<uint32_t>(_chunk_size); }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final { return dim(); }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(const ComputationList& inputs) final {
    return Computation::make(shared_from_this(), inputs);
  }
  ar::ArchivePtr toArchive(bool) final { return baseArchive(); }
  void summary(std::ostream&, const ComputationList&, const Computation&) const final {}

  template <class Archive>
  void save(Archive& archive) const {
    // The base part comes first, then the chunk count, the chunk size and the weights. This order
    // is part of the stored form and has to match what the real op reads.
    archive(cereal::base_class<Op>(this), _n_chunks, _chunk_size, _weights, false);
  }
  template <class Archive>
  void load(Archive&) {
    throw std::logic_error("Only written.");
  }

 private:
  uint64_t _n_chunks = 0;
  uint64_t _chunk_size = 0;
  std::vector<float> _weights;
};

// Older-layout model files whose stored sizes multiply to a value that wraps
// around 64 bits onto the input's dimension; both loaded, and then read far
// past their input or weights in the first forward pass. They are files of
// the fuzzing corpus, which these builders document.

// x (dim 2) -> PatchSum(1, 2) -> MaxPool1D of output dim 2 and window size
// 2^63 + 1, whose product wraps to 2.
std::string maxPoolWindowWrapsFile() {
  auto x = Input::make(2);
  x->op()->setName("x");
  auto patch_sum = PatchSum::make(1, 2);
  patch_sum->setName("sum");
  auto summed = patch_sum->apply({x});
  // The pool starts with window size 1, which fits its input as 2 x 1 = 2, so the model can be
  // built the normal way. The large window is put into the bytes afterwards.
  auto pool = MaxPool1D::make(1);
  pool->setName("pool");
  auto pooled = pool->apply({summed});
  auto labels = Input::make(2);
  labels->op()->setName("labels");
  auto model = Model::make({x}, {pooled}, {BinaryCrossEntropy::make(pooled, labels)}, {}, adam());
  std::string bytes = legacyBytes(legacyFieldsOf(model));
  const auto u64 = kestrin::testing::littleEndianBytes<uint64_t>;
  // The pool's stored body: the name's length 4, the name, the output dimension 2 and the window
  // size 1. Searching for the whole sequence avoids a match on the name or a number elsewhere.
  const std::string body = u64(4) + "pool" + u64(2) + u64(1);
  size_t at = bytes.find(body);
  EXPECT_NE(at, std::string::npos);
  // Overwrites the last 8 bytes of the body, the window size. In 64 bits 2 x (2^63 + 1) = 2^64 + 2
  // wraps to 2, exactly the input's dimension, so a check of the product alone would pass.
  return bytes.replace(at + body.size() - 8, 8, u64((uint64_t{1} << 63) + 1));
}

// x (dim 4) -> WeightedSum of 2^62 + 1 chunks of size 4 holding 4 weights,
// the count the wrapped product gives.
std::string weightedSumChunksWrapFile() {
  auto x = Input::make(4);
  x->op()->setName("x");
  // The computation is made directly from the writer op. In 64 bits (2^62 + 1) x 4 = 2^64 + 4
  // wraps to 4, which equals both the input's dimension and the number of weights.
  auto summed = Computation::make(std::make_shared<LegacyWeightedSumWriter>(
                                      (uint64_t{1} << 62) + 1, 4, std::vector<float>{1, 2, 3, 4}),
                                  {x});
  auto labels = Input::make(4);
  labels->op()->setName("labels");
  LegacyFields fields{
      {x},      {summed}, {labels}, {BinaryCrossEntropy::make(summed, labels)}, {summed->op()},
      {summed}, {summed}};
  std::string bytes = legacyBytes(fields);
  size_t at = bytes.find(LegacyWeightedSumWriter::kName);
  EXPECT_NE(at, std::string::npos);
  // Old and new name have the same length, so the sizes behind them stay where they were.
  return bytes.replace(at, std::string(LegacyWeightedSumWriter::kName).size(),
                       "kestrin::vorn::WeightedSum");
}

TEST_F(ModelPersistence, RefusesOlderLayoutsWhoseStoredSizesWrap) {
  struct Case {
    std::string corpus_name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"legacy_max_pool_window_wraps", maxPoolWindowWrapsFile(),
       "Cannot apply MaxPool1D with window size 9223372036854775809 and output dim 2 to input "
       "with dim 2."},
      {"legacy_weighted_sum_chunks_wrap", weightedSumChunksWrapFile(),
       "Invalid parameter: n_chunks must be less than 2^32."},
  };
  for (const auto& [corpus_name, bytes, message] : cases) {
    SCOPED_TRACE(corpus_name);
    // Holds the builders and the corpus files together: a change to the bytes on either side fails
    // here, before the load is tried.
    EXPECT_EQ(kestrin::testing::corpusFile("model", corpus_name), bytes);
    try {
      // The pool is refused with its full window size, 2^63 + 1, in the message. The chunk count
      // 2^62 + 1 is refused for being over the limit of 2^32, without regard to the wrapped
      // product.
      fromBytes(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace kestrin::vorn

// The writers are saved through pointers to Op, so cereal needs both the name to store and the
// relation to the base class. The macros have to stand outside the namespaces. The names given are
// those that the tests search for and replace.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::LegacyFcWriter, kestrin::vorn::LegacyFcWriter::kName)
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::Op, kestrin::vorn::LegacyFcWriter)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::LegacyWeightedSumWriter,
                               kestrin::vorn::LegacyWeightedSumWriter::kName)
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::Op, kestrin::vorn::LegacyWeightedSumWriter)
