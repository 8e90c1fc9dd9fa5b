// Test-only module: a small saved tagger for the NER tests (Python makes
// taggers only out of saved ones), trees of other backend types, and the
// tensor-to-numpy conversions, which only native front ends call.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "archive/ArchiveTree.h"
#include "engine/Tensor.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "ner/model/Ner.h"
#include "ner/model/NerVornModel.h"
#include "python/common/TensorNumpy.h"
#include "utils/SafeFileIO.h"

namespace py = pybind11;
namespace vorn = kestrin::vorn;
namespace ar = kestrin::ar;

namespace {

// Token ids go up to the filler id 198 beyond a sentence's ends.
constexpr uint32_t kVocab = 250;

// Tokens through "emb_1" and a softmax over the tags "O" and "X".
std::shared_ptr<vorn::NER::NER> smallTagger() {
  auto tokens = vorn::Input::make(kVocab);
  auto embedding = vorn::Embedding::make(8, kVocab, "relu", true);
  embedding->setName("emb_1");
  auto output = vorn::FullyConnected::make(2, 8, 1.0, "softmax", nullptr, true, 4, 100)
                    ->apply(embedding->apply(tokens));
  auto labels = vorn::Input::make(2);
  auto model =
      vorn::Model::make({tokens}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                        {}, vorn::AdamFactory::make(0.9, 0.999, 1e-7));
  return std::make_shared<vorn::NER::NER>(std::make_shared<vorn::NER::NerVornModel>(
      model, "old_tokens", "old_tags", vorn::NER::TagToLabel{{"O", 0}, {"X", 1}}));
}

// The small tagger's tree under another "type".
void writeTyped(const std::string& path, const std::string& type) {
  auto tree = ar::Map::make();
  tree->set("type", ar::str(type));
  tree->set("ner_backend_model", smallTagger()->toArchive()->get("ner_backend_model"));
  kestrin::util::writeFile(path, "tree", [&](std::ostream& out) { ar::serialize(tree, out); });
}

}  // namespace

PYBIND11_MODULE(_kestrin_ner, module) {
  py::module_::import("_kestrin");
  module.def("write_pretrained", [](const std::string& path) { smallTagger()->save(path); });
  module.def("write_typed", &writeTyped);
  // A second handle on the same backend, as a copy of the NER makes.
  module.def("copy_handle",
             [](const vorn::NER::NER& ner) { return std::make_shared<vorn::NER::NER>(ner); });
  module.def("tensor_to_numpy", &vorn::python::tensorToNumpy, py::arg("tensor"),
             py::arg("flat_single_row"));
  module.def("tensor_to_numpy_top_k", &vorn::python::tensorToNumpyTopK, py::arg("tensor"),
             py::arg("flat_single_row"), py::arg("k"));
  module.def("sparse_tensor_from_numpy", &vorn::python::sparseTensorFromNumpy, py::arg("indices"),
             py::arg("values"), py::arg("dense_dim"), py::arg("with_grad"));
  module.def("dense_tensor_from_numpy", &vorn::python::denseTensorFromNumpy, py::arg("values"),
             py::arg("with_grad"));
  // Nonzeros not fixed: every row keeps its own arrays.
  module.def("ragged_tensor", [] {
    return vorn::Tensor::ragged({1, 2, 3}, {0.5F, 0.25F, 1.0F}, {1, 2}, 4);
  });
  // Fixed nonzeros over empty flat storage.
  module.def("empty_tensor", [](size_t rows, size_t nonzeros) {
    return std::make_shared<vorn::Tensor>(rows, 4, nonzeros, false);
  });
}
