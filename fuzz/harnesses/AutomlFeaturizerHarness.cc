// Saved auto-model featurizers, in both forms: the column-pipeline, graph,
// recurrent and MACH featurizers, their chains, output columns and the State
// with its temporal history, vocabularies, graph and MACH index; and the
// cold-start metadata of block-pipeline MACH models.

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "StringSource.h"
#include "automl/featurizers/ColdStartMetaData.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/featurizers/GraphFeaturizer.h"
#include "automl/featurizers/MachFeaturizer.h"
#include "automl/featurizers/RecurrentFeaturizer.h"
#include "data/state/GraphInfo.h"

namespace kestrin::fuzz {
namespace {

// Every column the seeds' chains read.
const MapInput kRow = {
    {"body", "the cat sat"}, {"tag", "a;b"},         {"user", "u1"},    {"item", "x;y"},
    {"amount", "2.5"},       {"date", "2024-01-02"}, {"label", "1"},    {"node", "1"},
    {"nbrs", "1 2"},         {"x", "0.5"},           {"letters", "a b"}};

const char* kGraphRows = "node,nbrs,x,label\n1,1 2,0.5,1\n2,1,1.5,0\n";
const char* kDocumentRows = "body,label\nthe cat,4\nthe dog,9\n";

// The graph's feature dimension is not bounded by a load; featurizing sums
// vectors of that width for every row.
bool boundedGraph(const data::State& state) {
  constexpr uint64_t kMaxFeatureDim = 64;
  try {
    return state.graph()->featureDim() <= kMaxFeatureDim;
  } catch (const std::invalid_argument&) {
    return true;
  }
}

// Each new document id draws num_hashes distinct buckets; a stored count in
// the millions is a valid index but no test of the loader.
bool boundedMachIndex(const data::State& state) {
  constexpr uint32_t kMaxHashes = 64;
  try {
    return state.machIndex()->numHashes() <= kMaxHashes;
  } catch (const std::invalid_argument&) {
    return true;
  }
}

// A row the chains refuse is an answer, not a fault.
template <class Use>
void tryUse(Use use) {
  try {
    use();
  } catch (const std::exception&) {
  }
}

template <class T>
std::shared_ptr<T> read(bool tree_form, std::string_view body) {
  if (tree_form) {
    auto featurizer = T::fromArchive(*treeOf(body));
    writeTree(featurizer->toArchive());
    return featurizer;
  }
  return readBinary<T>(body);
}

void useMachFeaturizer(automl::MachFeaturizer& featurizer) {
  tryUse([&] { featurizer.insertNewDocIds(std::make_shared<StringSource>(kDocumentRows)); });
  tryUse([&] { featurizer.featurizeHashesTrainingBatch({kRow}); });
  tryUse([&] { featurizer.featurizeRlhfSamples({{"the cat", {0, 1}}}); });
  tryUse([&] {
    featurizer.introduceDocuments(std::make_shared<StringSource>(kDocumentRows), {}, {"body"}, true,
                                  1);
  });
  tryUse([&] {
    featurizer.featurizeDataset(
        featurizer.featurizeDataSource(std::make_shared<StringSource>(kDocumentRows), {}, {},
                                       std::nullopt),
        1);
  });
}

// The first byte chooses the form (ignored by the metadata), the second the
// kind of object.
void fuzzAutomlFeaturizer(std::string_view bytes) {
  if (bytes.size() < 2) {
    return;
  }
  const bool tree_form = isTreeForm(bytes);
  const std::string_view body = bytes.substr(2);
  switch (static_cast<uint8_t>(bytes[1]) % 5) {
    case 0:
      if (auto featurizer = read<automl::Featurizer>(tree_form, body);
          featurizer && boundedGraph(*featurizer->state()) &&
          boundedHistories(*featurizer->toArchive())) {
        tryUse([&] { featurizer->featurizeTrainingBatch({kRow}); });
        tryUse([&] { featurizer->featurizeInput(kRow); });
      }
      return;
    case 1:
      if (auto featurizer = read<automl::GraphFeaturizer>(tree_form, body);
          featurizer && boundedGraph(*featurizer->state()) &&
          boundedHistories(*featurizer->toArchive())) {
        tryUse([&] { featurizer->index(std::make_shared<StringSource>(kGraphRows)); });
        tryUse([&] { featurizer->featurizeInput(kRow); });
      }
      return;
    case 3:
      if (auto featurizer = read<automl::MachFeaturizer>(tree_form, body);
          featurizer && boundedGraph(*featurizer->state()) &&
          boundedMachIndex(*featurizer->state()) && boundedHistories(*featurizer->toArchive())) {
        useMachFeaturizer(*featurizer);
      }
      return;
    case 4: {
      auto stream = streamOf(body);
      std::ostringstream output;
      automl::cold_start::ColdStartMetaData::loadStream(stream)->saveStream(output);
      return;
    }
    default:
      if (auto featurizer = read<automl::RecurrentFeaturizer>(tree_form, body);
          featurizer && boundedGraph(*featurizer->state()) &&
          boundedHistories(*featurizer->toArchive())) {
        tryUse([&] { featurizer->featurizeInput(kRow); });
      }
      return;
  }
}

const Registration kTarget("automl_featurizer", fuzzAutomlFeaturizer);

}  // namespace
}  // namespace kestrin::fuzz
