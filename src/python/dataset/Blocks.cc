/*
 * Exposes the dataset blocks to Python as a class hierarchy rooted in Block, which has no Python
 * constructor. The base must be registered first, and AbstractCategoricalBlock before NumericalId,
 * because pybind11 needs a known base for each derived class. Constructors take plain column
 * numbers and wrap them in ColumnIdentifier before building the native block. One helper gives
 * each class its two query methods, with a docstring for `is_dense` chosen per class.
 */
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/blocks/Block.h"
#include "dataset/blocks/CategoricalBlock.h"
#include "dataset/blocks/DateBlock.h"
#include "dataset/blocks/DenseArrayBlock.h"
#include "dataset/blocks/MockBlock.h"
#include "dataset/blocks/NumericalCategoricalBlock.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "python/dataset/DatasetBindings.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using dataset::Block;
using dataset::ColumnIdentifier;

constexpr const char* kBlockDoc =
    "Block abstract class.\n\nA block accepts an input sample in the form of a sequence of strings "
    "then encodes this sequence as a vector.";

// Every block class registers the two methods again, each dispatching to the
// object's own operations, so the answer is the real class's.
template <class Class>
Class& addBlockMethods(Class& block_class, const char* is_dense_doc) {
  // Both pointers name members of Block, so the helper works for any class whose bound C++ type
  // derives from Block. Registering them per class is also what allows `is_dense` to carry a
  // different docstring in each.
  block_class
      .def("feature_dim", &Block::featureDim, "Returns the dimension of the vector encoding.")
      .def("is_dense", &Block::isDense, is_dense_doc);
  return block_class;
}

// The general wording, passed for Block, TextBlock, NumericalId and MockBlock. The other classes
// pass a text that states their fixed answer.
constexpr const char* kIsDenseDoc = "True if the block produces dense features, False otherwise.";

}  // namespace

void defineBlockBase(py::module_& dataset_internal) {
  // The derived classes all use shared_ptr holders, and pybind11 requires a class and its base to
  // agree on the kind of holder, so the holder here cannot be changed alone.
  py::class_<Block, dataset::BlockPtr> block(dataset_internal, "Block", kBlockDoc);
  addBlockMethods(block, kIsDenseDoc);
}

void defineTextBlock(py::module_& blocks) {
  using dataset::TextBlock;
  // Made once: every text block built without them shares these objects.
  const std::shared_ptr<dataset::TextTokenizer> default_tokenizer =
      dataset::NaiveSplitTokenizer::make(' ');
  // The `py::cast` calls below turn this encoder and the tokenizer into Python objects during
  // registration. Their classes must therefore be registered already, which is why
  // defineTokenizers and defineEncoders run before this function; otherwise importing the module
  // fails.
  const dataset::TextEncoderPtr default_encoder = dataset::NGramEncoder::make(1);
  py::class_<TextBlock, Block, std::shared_ptr<TextBlock>> text_block(blocks, "TextBlock");
  text_block.def(py::init([](uint32_t col, std::shared_ptr<dataset::TextTokenizer> tokenizer,
                             dataset::TextEncoderPtr encoder, bool lowercase, uint32_t dim) {
                   // Wrapping the number here means that Python can address a text column by
                   // position only. A negative `col` never arrives, since conversion to uint32_t
                   // rejects it with a TypeError.
                   return std::make_shared<TextBlock>(ColumnIdentifier(col), std::move(tokenizer),
                                                      std::move(encoder), lowercase, dim);
                 }),
                 py::arg("col"), py::arg("tokenizer") = py::cast(default_tokenizer),
                 py::arg("encoder") = py::cast(default_encoder), py::arg("lowercase") = false,
                 py::arg("dim") = 100000);
  addBlockMethods(text_block, kIsDenseDoc);
}

void defineFeatureBlocks(py::module_& dataset_internal, py::module_& blocks) {
  using dataset::CategoricalBlock;
  // This class has no constructor and lives in `dataset_internal`; it serves as the intermediate
  // base that lets Python treat a NumericalId as a categorical block.
  py::class_<CategoricalBlock, Block, std::shared_ptr<CategoricalBlock>> categorical(
      dataset_internal, "AbstractCategoricalBlock",
      "A block that encodes categorical features (e.g. a numerical ID or an identification "
      "string).");
  addBlockMethods(categorical,
                  "Returns false since categorical blocks always produce sparse features.");

  using dataset::NumericalCategoricalBlock;
  py::class_<NumericalCategoricalBlock, CategoricalBlock,
             std::shared_ptr<NumericalCategoricalBlock>>
      numerical_id(blocks, "NumericalId",
                   "A block that encodes categories represented as numerical IDs.");
  // The native constructor takes its arguments in a different order from Python:
  // `NumericalId(col=2, n_classes=10)` becomes `(10, ColumnIdentifier(2), nullopt)`. Keep the swap
  // in mind when editing either list, as both Python values are plain integers and a mix-up there
  // would still convert. An omitted delimiter arrives as an empty optional.
  numerical_id.def(py::init([](uint32_t col, uint32_t n_classes, std::optional<char> delimiter) {
                     return std::make_shared<NumericalCategoricalBlock>(
                         n_classes, ColumnIdentifier(col), delimiter);
                   }),
                   py::arg("col"), py::arg("n_classes"), py::arg("delimiter") = py::none(),
                   R"(Constructor.

Args:
    col (int): Column number of the input row that contains the categorical
        information to be encoded.
    n_classes (int): Number of unique categories.
    delimiter (str, optional): A character that separates several categories
        in the column. When it is not supplied, the column holds a single
        class.)");
  addBlockMethods(numerical_id, kIsDenseDoc);

  py::class_<dataset::DateBlock, Block, std::shared_ptr<dataset::DateBlock>> date(
      blocks, "Date", "Encodes a date column given in YYYY-MM-DD format.");
  date.def(py::init([](uint32_t col) {
             return std::make_shared<dataset::DateBlock>(ColumnIdentifier(col));
           }),
           py::arg("col"));
  addBlockMethods(date, "Returns false since this is a sparse encoding.");

  py::class_<dataset::DenseArrayBlock, Block, std::shared_ptr<dataset::DenseArrayBlock>> dense(
      blocks, "DenseArray", "Parses a contiguous set of columns as a dense vector segment.");
  dense.def(py::init([](uint32_t start_col, uint32_t dim) {
              return std::make_shared<dataset::DenseArrayBlock>(ColumnIdentifier(start_col), dim);
            }),
            py::arg("start_col"), py::arg("dim"));
  addBlockMethods(dense, "Returns true since this is a dense encoding.");

  // The keyword seen from Python is `dense`, while the lambda calls it `dense_block`; callers
  // depend on the name in `py::arg`. As that flag is an argument, the class takes the general
  // `is_dense` docstring and promises no fixed answer.
  py::class_<dataset::MockBlock, Block, std::shared_ptr<dataset::MockBlock>> mock(
      dataset_internal, "MockBlock",
      "Mock implementation of block abstract class for testing purposes.");
  mock.def(py::init([](uint32_t column, bool dense_block) {
             return std::make_shared<dataset::MockBlock>(ColumnIdentifier(column), dense_block);
           }),
           py::arg("column"), py::arg("dense"));
  addBlockMethods(mock, kIsDenseDoc);
}

}  // namespace kestrin::python
