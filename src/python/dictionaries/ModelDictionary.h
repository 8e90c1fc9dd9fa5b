#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/Model.h"

// A whole model as a plain Python dictionary: "ops" (each op's converter
// dictionary by op name), "inputs", "labels", "computation_graph" (by name,
// in topological order), "losses", "outputs" and "train_steps". Optimiser
// settings and state are not carried. Offered to native callers only.
namespace kestrin::vorn::python {

// A new dictionary; the model is unchanged. Only the hash functions and
// tables of sparse layers are shared with the model, everything else is a
// copy.
pybind11::dict modelToDict(const std::shared_ptr<Model>& model);

// A new model built from the dictionary, with a fresh Adam factory
// (0.9, 0.999, 1e-7). Keys are read in the dictionary's order of meaning
// (ops, inputs, labels, graph, losses, outputs, train steps), so an error
// names the first bad one.
std::shared_ptr<Model> modelFromDict(const pybind11::dict& params);

}  // namespace kestrin::vorn::python
