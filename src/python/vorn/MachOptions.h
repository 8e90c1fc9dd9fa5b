#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "data/iterators/ColumnMapIterator.h"
#include "mach/Options.h"

// Readers of the keyword options of the MACH retriever's training calls.
// Every key is looked up exactly; an absent key keeps the default and a key
// no reader asks for is ignored. Values convert with the binding's standard
// casts, whose errors reach Python unchanged.
namespace kestrin::python {

// Reads "batch_size", "max_in_memory_batches" and "verbose" into `options`,
// then makes the Ctrl-C check its interrupt check, replacing any other.
void parseTrainOptions(const pybind11::kwargs& kwargs, mach::TrainOptions& options);

mach::TrainOptions trainOptionsFromKwargs(const pybind11::kwargs& kwargs);

mach::ColdStartOptions coldStartOptionsFromKwargs(const pybind11::kwargs& kwargs);

mach::EvaluateOptions evaluateOptionsFromKwargs(const pybind11::kwargs& kwargs);

// "delimiter" (a comma when absent) and "label_delimiter" (a colon).
char delimiterFromKwargs(const pybind11::kwargs& kwargs);
char labelDelimiterFromKwargs(const pybind11::kwargs& kwargs);

// The rows of a CSV file with each cell of `id_column` split at the label
// delimiter into ids below 4294967295. Opens the file first.
data::ColumnMapIteratorPtr machFileIterator(const std::string& filename,
                                            const std::string& id_column,
                                            const pybind11::kwargs& kwargs);

// The value of `key` when present and of exactly the option's Python type
// (a float or a subclass; exactly a bool), else nothing: lenient, without a
// message.
template <typename T>
std::optional<T> getOptional(const pybind11::kwargs& kwargs, const char* key);

template <>
std::optional<float> getOptional<float>(const pybind11::kwargs& kwargs, const char* key);

template <>
std::optional<bool> getOptional<bool>(const pybind11::kwargs& kwargs, const char* key);

}  // namespace kestrin::python
