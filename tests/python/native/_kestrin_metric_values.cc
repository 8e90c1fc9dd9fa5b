// Test-only module: the value each metric family gives for a batch of dense
// scores and labels, for comparison with reference implementations.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/metrics/MetricCollection.h"
#include "engine/metrics/MetricNames.h"
#include "engine/metrics_v1/MetricFactory.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/optimizers/AdamFactory.h"

namespace py = pybind11;
using kestrin::VornVector;
namespace vorn = kestrin::vorn;

namespace {

using Matrix = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Both arrays must be two-dimensional with equal row and column counts. The ndim tests come first
// because shape(1) on a one-dimensional array would raise pybind11's own index error instead of
// this message.
void checkShapes(const Matrix& scores, const Matrix& labels) {
  if (scores.ndim() != 2 || labels.ndim() != 2 || scores.shape(0) != labels.shape(0) ||
      scores.shape(1) != labels.shape(1)) {
    throw std::invalid_argument("scores and labels must be matrices of one shape");
  }
}

// Null indices mark the rows as dense, so the values per row equal the dimension: a 2 x 3 matrix
// gives 2 rows of 3 values in dimension 3.
vorn::TensorPtr denseTensor(const Matrix& matrix) {
  auto rows = static_cast<size_t>(matrix.shape(0));
  auto cols = static_cast<size_t>(matrix.shape(1));
  return vorn::Tensor::fromArray(nullptr, matrix.data(), rows, cols, cols,
                                 /* with_grad= */ false);
}

// Builds the metric by name for a one-loss model, then records the rows as
// the batch the model's output and label hold.
float metricValue(const std::string& name, const Matrix& scores, const Matrix& labels) {
  checkShapes(scores, labels);
  auto dim = static_cast<uint32_t>(scores.shape(1));
  auto input = vorn::Input::make(dim);
  // No forward pass runs in this function. The LayerNorm only gives the model an output
  // computation, whose tensor is later set to the scores directly.
  auto output = vorn::LayerNorm::make()->apply(input);
  auto label = vorn::Input::make(dim);
  auto model =
      vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, label)}, {},
                        vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));

  vorn::metrics::MetricCollection collection(vorn::metrics::fromMetricNames(model, {name}, ""));
  // Both tensors must be in place before recordBatch, which gets only the row count as its
  // argument.
  output->setTensor(denseTensor(scores));
  label->setTensor(denseTensor(labels));
  collection.recordBatch(static_cast<uint32_t>(scores.shape(0)));
  // Only one metric was named, so its value is the first entry.
  return collection.values().at(0).second;
}

// Feeds the metric row by row and reads the accumulated value once, after the last row.
double legacyMetricValue(const std::string& name, const Matrix& scores, const Matrix& labels) {
  checkShapes(scores, labels);
  auto metric = kestrin::vorn_v1::makeMetric(name);
  auto cols = static_cast<uint32_t>(scores.shape(1));
  for (py::ssize_t row = 0; row < scores.shape(0); row++) {
    // The c_style flag of Matrix makes each row contiguous, so the pointer to column 0 reaches all
    // `cols` values.
    VornVector output(nullptr, const_cast<float*>(scores.data(row, 0)), nullptr, cols);
    VornVector label(nullptr, const_cast<float*>(labels.data(row, 0)), nullptr, cols);
    metric->record(output, label);
  }
  return metric->value();
}

}  // namespace

PYBIND11_MODULE(_kestrin_metric_values, module) {
  module.def("metric_value", &metricValue, py::arg("name"), py::arg("scores"), py::arg("labels"));
  module.def("legacy_metric_value", &legacyMetricValue, py::arg("name"), py::arg("scores"),
             py::arg("labels"));
}
