/*
 * Writes a model as nested Python dictionaries and rebuilds a model from them, with names as the
 * links between the parts. Writing asks the converters in turn for each op's entry, then records
 * the computations, losses and outputs by name. Reading first makes the named ops, then fills one
 * name-to-computation map, which the inputs, the labels and the graph steps add to in that order
 * and the losses and outputs look up. A graph step can thus use only names that were entered
 * before it.
 */
#include "python/dictionaries/ModelDictionary.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "python/dictionaries/OpConverters.h"
#include "utils/MapAt.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

namespace {

// A converter returns nothing for an op of a class it does not handle, so the first one that
// answers supplies the entry. An op that none of them accepts makes the whole conversion fail.
py::dict opToParams(const OpPtr& op) {
  for (const auto& converter : opConverters()) {
    if (auto params = converter->toParams(op)) {
      return std::move(*params);
    }
  }
  throw std::invalid_argument("Unable to find op converter for op '" + op->name() + "'.");
}

py::list namesAndDims(const ComputationList& computations) {
  py::list entries;
  for (const auto& computation : computations) {
    py::dict entry;
    entry["name"] = computation->name();
    entry["dim"] = computation->dim();
    entries.append(std::move(entry));
  }
  return entries;
}

// Keeps the order of the list, which matters for a graph entry's inputs: reading passes them to
// the op in the same order.
std::vector<std::string> namesOf(const ComputationList& computations) {
  std::vector<std::string> names;
  names.reserve(computations.size());
  for (const auto& computation : computations) {
    names.push_back(computation->name());
  }
  return names;
}

// An empty dictionary for a loss of any other class.
py::dict lossToDict(const LossPtr& loss) {
  py::dict entry;
  std::string name;
  if (std::dynamic_pointer_cast<CategoricalCrossEntropy>(loss)) {
    name = "categorical_cross_entropy";
  } else if (std::dynamic_pointer_cast<BinaryCrossEntropy>(loss)) {
    name = "binary_cross_entropy";
  } else {
    return entry;
  }
  entry["name"] = name;
  entry["output"] = loss->outputsUsed().at(0)->name();
  entry["label"] = loss->labels().at(0)->name();
  return entry;
}

// An op together with the function that attaches it, kept as a pair because the function knows the
// op's concrete class and the pointer does not.
struct NamedOp {
  OpPtr op;
  ApplyFunc apply;
};

std::unordered_map<std::string, NamedOp> opsFromDict(const py::dict& ops) {
  // Raw pointers are enough here, since the static list behind opConverters() owns the converters
  // and outlives this map.
  std::unordered_map<std::string, const OpConverter*> converters;
  for (const auto& converter : opConverters()) {
    converters.emplace(converter->opType(), converter.get());
  }
  std::unordered_map<std::string, NamedOp> named_ops;
  for (const auto& [key, value] : ops) {
    auto name = key.cast<std::string>();
    auto params = value.cast<py::dict>();
    auto type = params["type"].cast<std::string>();
    auto converter = converters.find(type);
    if (converter == converters.end()) {
      throw std::invalid_argument("No converter found for op type '" + type + "'.");
    }
    auto [op, apply] = converter->second->fromParams(params);
    // The op takes the dictionary key as its name, so writing the rebuilt model again gives the
    // same key. This has to come before op is moved from below.
    op->setName(name);
    named_ops[name] = NamedOp{std::move(op), std::move(apply)};
  }
  return named_ops;
}

using ComputationsByName = std::unordered_map<std::string, ComputationPtr>;

// New input computations for the names not seen yet; a repeated name is
// skipped without reading its "dim".
ComputationList inputsFromDict(const py::handle& entries, ComputationsByName& computations) {
  ComputationList inputs;
  for (const auto& entry : entries) {
    auto name = entry["name"].cast<std::string>();
    if (computations.contains(name)) {
      continue;
    }
    auto input = Input::make(entry["dim"].cast<uint32_t>());
    computations[name] = input;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Replays the graph steps in list order, storing each result under its name for later steps to
// use. With x already in the map, the steps h from x and y from h work in that order; reversed, y
// would look up h before it exists. Two steps may name the same op, and both then attach the one
// op object.
void applyGraph(const py::handle& graph, const std::unordered_map<std::string, NamedOp>& ops,
                ComputationsByName& computations) {
  for (const auto& entry : graph) {
    auto name = entry["name"].cast<std::string>();
    const NamedOp& op = util::mapAt(ops, entry["op"].cast<std::string>());
    ComputationList inputs;
    for (const auto& input : entry["inputs"]) {
      inputs.push_back(util::mapAt(computations, input.cast<std::string>()));
    }
    computations[name] = op.apply(op.op, inputs);
  }
}

std::vector<LossPtr> lossesFromDict(const py::handle& entries,
                                    const ComputationsByName& computations) {
  std::vector<LossPtr> losses;
  for (const auto& entry : entries) {
    auto name = entry["name"].cast<std::string>();
    // The name is checked before the other keys are read, so an unknown loss is reported as such
    // even if its entry has no output or label.
    if (name != "binary_cross_entropy" && name != "categorical_cross_entropy") {
      throw std::invalid_argument("Unexpected loss '" + name + "'.");
    }
    const auto& output = util::mapAt(computations, entry["output"].cast<std::string>());
    const auto& label = util::mapAt(computations, entry["label"].cast<std::string>());
    if (name == "binary_cross_entropy") {
      losses.push_back(BinaryCrossEntropy::make(output, label));
    } else {
      losses.push_back(CategoricalCrossEntropy::make(output, label));
    }
  }
  return losses;
}

// The labels that no loss reads.
ComputationList additionalLabels(ComputationList labels, const std::vector<LossPtr>& losses) {
  for (const auto& loss : losses) {
    for (const auto& used : loss->labels()) {
      // A label may already be gone when a later loss uses it too. With labels y and z and two
      // losses on y, the first loss removes y, the second finds nothing and z is left.
      auto found = std::find(labels.begin(), labels.end(), used);
      if (found != labels.end()) {
        labels.erase(found);
      }
    }
  }
  return labels;
}

}  // namespace

py::dict modelToDict(const std::shared_ptr<Model>& model) {
  py::dict ops;
  for (const auto& op : model->ops()) {
    ops[py::str(op->name())] = opToParams(op);
  }

  py::list graph;
  for (const auto& computation : model->computationOrder()) {
    py::dict entry;
    entry["name"] = computation->name();
    entry["op"] = computation->op()->name();
    entry["inputs"] = namesOf(computation->inputs());
    graph.append(std::move(entry));
  }

  py::list losses;
  for (const auto& loss : model->losses()) {
    losses.append(lossToDict(loss));
  }

  py::dict params;
  params["ops"] = std::move(ops);
  params["inputs"] = namesAndDims(model->inputs());
  params["labels"] = namesAndDims(model->labels());
  params["computation_graph"] = std::move(graph);
  params["losses"] = std::move(losses);
  params["outputs"] = namesOf(model->outputs());
  params["train_steps"] = model->trainSteps();
  return params;
}

std::shared_ptr<Model> modelFromDict(const py::dict& params) {
  auto ops = opsFromDict(py::dict(params["ops"]));

  ComputationsByName computations;
  // Both calls fill the same map, so a label with an input's name adds nothing to labels, and that
  // name keeps referring to the input.
  ComputationList inputs = inputsFromDict(params["inputs"], computations);
  ComputationList labels = inputsFromDict(params["labels"], computations);
  applyGraph(params["computation_graph"], ops, computations);
  std::vector<LossPtr> losses = lossesFromDict(params["losses"], computations);

  ComputationList outputs;
  for (const auto& name : params["outputs"]) {
    outputs.push_back(util::mapAt(computations, name.cast<std::string>()));
  }

  // losses is passed without a move because additionalLabels reads it too, and the order in which
  // the arguments are evaluated is not fixed.
  auto model = Model::make(std::move(inputs), std::move(outputs), losses,
                           additionalLabels(std::move(labels), losses),
                           AdamFactory::make(0.9F, 0.999F, 1e-7F));
  // Only the low 32 bits are kept, as the counter holds them.
  model->setTrainSteps(static_cast<uint32_t>(params["train_steps"].cast<uint64_t>()));
  return model;
}

}  // namespace kestrin::vorn::python
