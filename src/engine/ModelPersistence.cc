/*
 * Saves a model to a file or stream and builds it back. Saving turns the model into a tree of
 * named entries, which goes into a binary archive after the version string. Loading reads the
 * tree, and fromArchive() applies the ops again, with names as the links between ops,
 * computations, losses and outputs. A body of class version 5 holds lists of pointers instead,
 * which are checked before the model takes them over. Both formats pass through loadBody(), which
 * then registers the model with its ops.
 */
#include "archive/BinaryArchives.h"

#include "engine/Model.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "utils/MapAt.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"
#include "utils/versions/LibraryVersion.h"
#include "utils/versions/SavedVersionCheck.h"

namespace kestrin::vorn {

namespace {

// The class version whose body held the model's fields themselves.
constexpr uint32_t kLegacyVersion = 5;

using ComputationSet = std::unordered_set<const Computation*>;

// Membership goes by address, not by name. The set borrows its pointers, so the computations need
// another owner for as long as it is used.
ComputationSet setOf(const ComputationList& computations) {
  ComputationSet set;
  for (const ComputationPtr& computation : computations) {
    set.insert(computation.get());
  }
  return set;
}

// Used where the stored data holds no optimizer: a tree without that entry, and the older layout.
OptimizerFactoryPtr defaultOptimizerFactory() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

std::vector<std::string> namesOf(const ComputationList& computations) {
  std::vector<std::string> names;
  names.reserve(computations.size());
  for (const ComputationPtr& computation : computations) {
    names.push_back(computation->name());
  }
  return names;
}

// Inputs and labels are stored by name and dimension alone; a label that
// several losses read is stored once.
ar::ArchivePtr placeholdersArchive(const ComputationList& computations) {
  auto list = ar::List::make();
  ComputationSet written;
  for (const ComputationPtr& computation : computations) {
    // True only the first time an address is seen: labels [y, y, z] are written as y, z.
    if (written.insert(computation.get()).second) {
      auto map = ar::Map::make();
      map->set("name", ar::str(computation->name()));
      map->set("dim", ar::u64(computation->dim()));
      list->append(map);
    }
  }
  return list;
}

// Fills two results at once: the returned list keeps the stored order, and the shared map lets
// later entries find the same objects by name. If a name occurs twice, the map keeps the later
// computation while the list keeps both.
ComputationList readPlaceholders(const ar::Archive& archive, ComputationsByName& computations) {
  const ar::List& entries = archive.list();
  ComputationList placeholders;
  for (size_t i = 0; i < entries.size(); i++) {
    const ar::Archive& entry = *entries.at(i);
    ComputationPtr placeholder =
        Input::make(util::checkedNarrow(entry.getAs<uint64_t>("dim"), "dim"));
    computations[entry.getAs<std::string>("name")] = placeholder;
    placeholders.push_back(std::move(placeholder));
  }
  return placeholders;
}

// The inputs an op was applied to. The model appends the label computation
// to the output of a layer that samples by label; applying the op again
// must not see it, or an op of a fixed number of inputs would refuse its own
// saved graph.
ComputationList appliedInputs(const Op& op, ComputationList inputs, const ComputationSet& labels) {
  // Only the last input is looked at. With labels {y}, an op that takes a label and was stored
  // with [h, y] is applied to [h]; an op that takes none keeps y as an ordinary input.
  if (op.takesLabelInput() && !inputs.empty() && labels.contains(inputs.back().get())) {
    inputs.pop_back();
  }
  return inputs;
}

// Turns stored names back into objects and applies the op to them, which creates a new
// computation. The inputs keep their stored order, because appliedInputs() expects the label in
// last place.
ComputationPtr rebuildComputation(const ar::Archive& entry,
                                  const std::unordered_map<std::string, OpPtr>& ops,
                                  const ComputationsByName& computations,
                                  const ComputationSet& labels) {
  ComputationList inputs;
  for (const std::string& name : entry.getAs<std::vector<std::string>>("inputs")) {
    inputs.push_back(util::mapAt(computations, name));
  }
  const OpPtr& op = util::mapAt(ops, entry.getAs<std::string>("op"));
  return op->apply(appliedInputs(*op, std::move(inputs), labels));
}

// The fields of a model of the older layout, read as stored.
struct LegacyGraph {
  ComputationList inputs;
  ComputationList outputs;
  ComputationList labels;
  std::vector<LossPtr> losses;
  std::vector<OpPtr> ops;
  ComputationList order;
  ComputationList allocated;
};

// Null entries are refused here because the graph check and the loader dereference these pointers
// without testing them. The check also compares addresses, so an object stored in several lists
// has to come back as one shared object.
template <class T, class Archive>
std::vector<std::shared_ptr<T>> loadPointers(Archive& archive) {
  // A pointer record holds at least its 4-byte id.
  std::vector<std::shared_ptr<T>> pointers(ar::loadCount(archive, sizeof(uint32_t)));
  for (auto& pointer : pointers) {
    archive(pointer);
    if (!pointer) {
      throw std::runtime_error("Corrupt archive: a model holds a null entry.");
    }
  }
  return pointers;
}

[[noreturn]] void refuseLegacyGraph(const std::string& fault) {
  throw std::runtime_error("Corrupt archive: " + fault);
}

// The older layout is not validated by construction, so a corrupt file is
// refused here before it can make a batch touch tensors nobody set: every
// computation reads only computations set or computed before it, its op
// accepts its inputs and receives updates, and the outputs and losses read
// only what the model computes or is given.
void checkLegacyGraph(const LegacyGraph& graph) {
  // The lists must hold the same objects in the same sequence. That is why loadLegacyBody() can
  // drop `allocated` and size the model from the order alone.
  if (graph.allocated != graph.order) {
    refuseLegacyGraph("the model sizes other computations than it runs.");
  }
  ComputationSet labels = setOf(graph.labels);
  // Grows during the walk. With input x and order [a, b], where b reads a, it starts as {x}, gains
  // a, and b passes; with order [b, a], b is refused because a is not in it yet.
  ComputationSet ready = setOf(graph.inputs);
  ready.insert(labels.begin(), labels.end());
  std::unordered_set<const Op*> ops;
  // The loader and setSerializeOptimizer() reach ops only through the model's list, so an op
  // missing from it would never be registered or get the flag.
  for (const OpPtr& op : graph.ops) {
    ops.insert(op.get());
  }

  for (const ComputationPtr& computation : graph.order) {
    for (const ComputationPtr& input : computation->inputs()) {
      if (!ready.contains(input.get())) {
        refuseLegacyGraph("a computation reads one that is not run before it.");
      }
    }
    // The computation that apply() returns below is dropped: the call is made for its checks, and
    // the stored computation is kept.
    OpPtr op = computation->op();
    if (!ops.contains(op.get())) {
      refuseLegacyGraph("a computation's op is not among the model's ops.");
    }
    // Applying the op again checks the inputs' count and dimensions.
    op->apply(appliedInputs(*op, computation->inputs(), labels));
    // Added only after its inputs were checked, so a computation that reads itself is refused.
    ready.insert(computation.get());
  }

  // Unlike `ready`, this set leaves out inputs and labels: what the model or a loss uses as an
  // output has to come from the order.
  ComputationSet computed = setOf(graph.order);
  for (const ComputationPtr& output : graph.outputs) {
    if (!computed.contains(output.get())) {
      refuseLegacyGraph("a model output is not computed.");
    }
  }
  for (const LossPtr& loss : graph.losses) {
    for (const ComputationPtr& output : loss->outputsUsed()) {
      if (!computed.contains(output.get())) {
        refuseLegacyGraph("a loss reads an output that is not computed.");
      }
    }
    for (const ComputationPtr& label : loss->labels()) {
      if (!labels.contains(label.get())) {
        refuseLegacyGraph("a loss reads labels that are not among the model's.");
      }
    }
  }
}

}  // namespace

// Describes the graph by name: b = fc(x) becomes an entry with name b, op fc and inputs [x]. Ops
// need distinct names, and so do computations and placeholders among themselves, since
// fromArchive() looks them up in maps.
ar::ArchivePtr Model::toArchive(bool with_optimizer) const {
  auto ops = ar::List::make();
  for (const OpPtr& op : _ops) {
    ops->append(op->toArchive(with_optimizer));
  }
  auto computations = ar::List::make();
  for (const ComputationPtr& computation : _computation_order) {
    auto entry = ar::Map::make();
    entry->set("name", ar::str(computation->name()));
    entry->set("op", ar::str(computation->op()->name()));
    entry->set("inputs", ar::vecStr(computation->inputNames()));
    computations->append(entry);
  }
  auto losses = ar::List::make();
  for (const LossPtr& loss : _losses) {
    losses->append(loss->toArchive());
  }
  auto metadata = ar::Map::make();
  metadata->set("train_steps", ar::u64(_train_steps));
  metadata->set("total_training_samples", ar::u64(_total_training_samples));
  metadata->set("uuid", ar::str(_uuid));

  auto map = ar::Map::make();
  map->set("ops", ops);
  map->set("inputs", placeholdersArchive(_inputs));
  map->set("labels", placeholdersArchive(_labels));
  map->set("computations", computations);
  map->set("losses", losses);
  map->set("outputs", ar::vecStr(namesOf(_outputs)));
  // Written whatever `with_optimizer` says; that argument reaches only the ops' archives.
  map->set("optimizer", _optimizer_factory->toArchive());
  map->set("metadata", metadata);
  return map;
}

// Rebuilds in order of dependence: ops, placeholders, computations, then losses and outputs. For
// the entry with name b, op fc and inputs [x], x is found among the placeholders, fc is applied to
// it, and the result is filed under b for later entries.
std::shared_ptr<Model> Model::fromArchive(const ar::Archive& archive) {
  std::unordered_map<std::string, OpPtr> ops;
  const ar::List& op_entries = archive.get("ops")->list();
  for (size_t i = 0; i < op_entries.size(); i++) {
    const ar::Archive& entry = *op_entries.at(i);
    ops[entry.getAs<std::string>("name")] = Op::fromArchive(entry);
  }

  ComputationsByName computations;
  ComputationList inputs = readPlaceholders(*archive.get("inputs"), computations);
  ComputationList labels = readPlaceholders(*archive.get("labels"), computations);
  ComputationSet label_set = setOf(labels);

  // Stored in execution order, so every name refers to an input, a label or
  // an earlier entry.
  const ar::List& entries = archive.get("computations")->list();
  for (size_t i = 0; i < entries.size(); i++) {
    const ar::Archive& entry = *entries.at(i);
    computations[entry.getAs<std::string>("name")] =
        rebuildComputation(entry, ops, computations, label_set);
  }

  std::vector<LossPtr> losses;
  const ar::List& loss_entries = archive.get("losses")->list();
  for (size_t i = 0; i < loss_entries.size(); i++) {
    losses.push_back(Loss::fromArchive(*loss_entries.at(i), computations));
  }

  ComputationList outputs;
  for (const std::string& name : archive.getAs<std::vector<std::string>>("outputs")) {
    outputs.push_back(util::mapAt(computations, name));
  }

  OptimizerFactoryPtr optimizer_factory =
      archive.contains("optimizer") ? OptimizerFactory::fromArchive(*archive.get("optimizer"))
                                    : defaultOptimizerFactory();

  const ar::Archive& metadata = *archive.get("metadata");
  const std::string& uuid = metadata.getAs<std::string>("uuid");
  uint64_t train_steps = metadata.getAs<uint64_t>("train_steps");
  uint64_t total_training_samples = metadata.getAs<uint64_t>("total_training_samples");

  // make() is given the graph and the optimizer factory only, so the stored uuid and counters are
  // put into the finished model afterwards.
  auto model = make(std::move(inputs), std::move(outputs), std::move(losses), labels,
                    std::move(optimizer_factory));
  model->_uuid = uuid;
  model->_train_steps = static_cast<uint32_t>(train_steps);
  model->_total_training_samples = total_training_samples;
  return model;
}

// Sets the ops' flags and the model's own together; serialize() reads the latter, having no
// parameter for the choice. The value lasts until the next call, so a saveStream() after a
// checkpoint() still passes true to toArchive().
void Model::setSerializeOptimizer(bool should_serialize_optimizer) {
  for (const OpPtr& op : _ops) {
    op->setSerializeOptimizer(should_serialize_optimizer);
  }
  _serialize_optimizer = should_serialize_optimizer;
}

void Model::save(const std::string& filename, bool save_metadata) {
  saveFile(filename, save_metadata, /* with_optimizer= */ false);
}

void Model::checkpoint(const std::string& filename, bool save_metadata) {
  saveFile(filename, save_metadata, /* with_optimizer= */ true);
}

void Model::saveFile(const std::string& filename, bool save_metadata, bool with_optimizer) {
  // The optimiser flag changes only once the file is open, and the model
  // file is complete before the metadata file is started.
  util::writeFile(filename, "model", [&](std::ostream& output) {
    setSerializeOptimizer(with_optimizer);
    saveStream(output);
  });
  if (save_metadata) {
    saveMetadata(filename);
  }
}

void Model::saveStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(*this);
}

// The date is formatted before the file is opened, so a failure there leaves an existing metadata
// file as it was.
void Model::saveMetadata(const std::string& filename) const {
  const std::string path = filename + ".metadata";
  std::time_t now = std::time(nullptr);
  // ctime's own format, line end included; the reentrant form, since other
  // threads of the process may format times too.
  char date[64];
  if (ctime_r(&now, date) == nullptr) {
    throw std::runtime_error("Unable to format the current time.");
  }

  util::writeFile(
      path, "model metadata",
      [&](std::ostream& output) {
        output << "kestrin_version=" << libraryVersion << std::endl;
        output << "model_uuid=" << _uuid << std::endl;
        output << "date_saved=" << date;
        output << "train_steps_before_save=" << _train_steps << std::endl;
      },
      std::ios::out);
}

std::shared_ptr<Model> Model::load(const std::string& filename) {
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  return loadStream(input);
}

std::shared_ptr<Model> Model::loadStream(std::istream& input) {
  // A shared pointer owns the model before it is read, because loadBody() hands weak_from_this()
  // to the ops, and without such an owner those weak pointers would be empty.
  std::shared_ptr<Model> model(new Model());
  ar::BinaryInputArchive archive(input);
  archive(*model);
  return model;
}

// The archive type picks the branch at compile time. Saving writes only the tree format; the older
// layout can be read but not written. Whatever is written here must be read by loadBody() in the
// same order.
template <class Archive>
void Model::serialize(Archive& archive, uint32_t version) {
  if constexpr (Archive::is_saving::value) {
    ar::ArchivePtr tree = toArchive(_serialize_optimizer);
    archive(_version, tree);
  } else {
    loadBody(archive, version);
  }
}

// Picks the reader by the stored class version: above 5 a tree follows, at 5 the older fields, and
// anything lower goes to checkVersion(). The version string comes first in each case.
template <class Archive>
void Model::loadBody(Archive& archive, uint32_t version) {
  _version = libraryVersion;
  archive(_version);
  if (version > kLegacyVersion) {
    ar::ArchivePtr tree;
    archive(tree);
    if (!tree) {
      throw std::runtime_error("Deserialization resulted in null archive.");
    }
    // The stored version string gives way to this library's again.
    *this = *fromArchive(*tree);
  } else if (version == kLegacyVersion) {
    loadLegacyBody(archive);
  } else {
    versions::checkVersion(version, kLegacyVersion, _version, libraryVersion);
  }
  // Has to follow the loading, since that replaces _ops. The ops are registered with this object,
  // not with the temporary model whose fields were copied into it.
  for (const OpPtr& op : _ops) {
    op->registerModel(weak_from_this());
  }
}

// The sequence of reads is the format, so it must not change. Everything goes into locals first,
// and a body that checkLegacyGraph() refuses leaves the model's graph untouched.
template <class Archive>
void Model::loadLegacyBody(Archive& archive) {
  LegacyGraph graph;
  graph.inputs = loadPointers<Computation>(archive);
  graph.outputs = loadPointers<Computation>(archive);
  graph.labels = loadPointers<Computation>(archive);
  graph.losses = loadPointers<Loss>(archive);
  graph.ops = loadPointers<Op>(archive);
  graph.order = loadPointers<Computation>(archive);
  graph.allocated = loadPointers<Computation>(archive);
  // Not used afterwards, but it has to be read, or the fields behind it would be taken from the
  // wrong bytes.
  uint32_t unused_batch_size = 0;
  bool use_sparsity = true;
  uint32_t train_steps = 0;
  std::string uuid;
  uint64_t total_training_samples = 0;
  archive(unused_batch_size, use_sparsity, train_steps, uuid, total_training_samples);
  checkLegacyGraph(graph);

  // Names, order and version string stay as stored: nothing is rebuilt.
  _inputs = std::move(graph.inputs);
  _outputs = std::move(graph.outputs);
  _labels = std::move(graph.labels);
  _losses = std::move(graph.losses);
  _ops = std::move(graph.ops);
  _computation_order = std::move(graph.order);
  _allocation_manager = AllocationManager(_computation_order, use_sparsity);
  _optimizer_factory = defaultOptimizerFactory();
  _train_steps = train_steps;
  _uuid = std::move(uuid);
  _total_training_samples = total_training_samples;
}

KESTRIN_AR_INSTANTIATE_VERSIONED_SERIALIZE(Model)

}  // namespace kestrin::vorn
