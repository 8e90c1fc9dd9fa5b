// `vorn.types`: the column types a program describes its data with. Each
// Python class wraps one native column type through the shared pointer that
// the auto-model keeps, so a `data_types` dictionary shares its objects.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "automl/types/DataTypes.h"
#include "ner/NerLearnedTag.h"
#include "python/Registrations.h"
#include "python/common/DeclaredClasses.h"
#include "python/common/Nullable.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using namespace automl;

constexpr const char* kMetadataDoc = R"(
Features about the values of a categorical column, kept in a CSV file of
their own instead of being repeated in every row of the main data (for
example each user's age group for a column of user ids).

Args:
    filename (str): The path of the metadata CSV file.
    key_column_name (str): The column of the file whose values match the
        values of the categorical column. It need not appear in data_types.
    data_types (Dict[str, vorn.types.ColumnType]): The types of the file's
        columns: categorical, numerical, text or date.
    delimiter (str): Optional, defaults to ','. The one character that
        separates the columns of the file.
)";

constexpr const char* kCategoricalDoc = R"(
A column whose every cell holds a category (or, with a delimiter, several).

Args:
    n_classes (int): The number of categories. Required when the column is
        the target of a classification task.
    type (str): Optional, defaults to "str". Whether the categories are
        stored as strings ("str") or as integers that serve directly as
        labels ("int").
    delimiter (str): Optional. The one character that separates several
        values in one cell; meant for the target column only. Without it a
        cell holds one value.
    metadata (vorn.types.metadata): Optional. A side file of features about
        the categories.

Example:
    >>> vorn.types.categorical(n_classes=10)
)";

constexpr const char* kNumericalDoc = R"(
A column of numbers.

Args:
    range (Tuple[float, float]): The expected (minimum, maximum) of the
        quantity; the closer it matches the data, the better. The minimum
        must be below the maximum and both finite, which is not checked:
        values at or below the minimum fall in the first bin and values at
        or above the maximum in the last, so a reversed range such as
        (10, 0) puts every value between its bounds in one bin and the
        column teaches the model nothing.
    granularity (str): Optional, defaults to "m". How finely the range is
        cut: "extrasmall"/"xs", "small"/"s", "medium"/"m", "large"/"l" or
        "extralarge"/"xl".

Example:
    >>> vorn.types.numerical(range=(0, 100), granularity="s")
)";

// Both constructor overloads of text carry this docstring, so it covers a tokenizer given by name
// and one given as an object. The lowercase argument belongs to the overload that takes a name.
constexpr const char* kTextDoc = R"(
A column of free text.

Args:
    tokenizer (str or dataset.WordpieceTokenizer): Optional, defaults to
        "words". "words", "words-punct", or "char-k" with k a number such as
        "char-5"; or a WordPiece tokenizer object, which does its own casing.
        "words-punct" and "char-k" give no tokens for a cell that is not
        valid UTF-8, without a message; decode such a file with
        errors="replace" (or drop the bytes) and write it as UTF-8 first.
    contextual_encoding (str): Optional, defaults to "none". "local",
        "global", "ngram-N" or "none".
    lowercase (bool): Optional, defaults to True. Whether the text is
        lower-cased before it is tokenized.

Example:
    >>> vorn.types.text(tokenizer="char-3")
)";

constexpr const char* kDateDoc = R"(
A column of dates, written as YYYY-MM-DD strings.
)";

constexpr const char* kSequenceDoc = R"(
A column holding an ordered sequence of strings separated by a delimiter.
When the target is a sequence, the model predicts it one step at a time.

Args:
    n_classes (int): Optional. The number of distinct elements.
    delimiter (str): Optional, defaults to ' '. The one character between
        elements; it must differ from the column delimiter.
    max_length (int): Required when the column is the target. Elements
        beyond it are ignored.
)";

// A learned tag arrives through the shared pointer Python holds it by; the
// column type keeps its own copy.
using PythonTokenTag = std::variant<std::string, std::shared_ptr<data::ner::NerLearnedTag>>;

// Serves as the Python constructor of token_tags. Tags keep their order: a list holding "PER" and
// then a learned tag gives two native tags, the first built from the name and the second from a
// copy of the object.
std::shared_ptr<TokenTagsDataType> makeTokenTags(const std::vector<PythonTokenTag>& tags,
                                                 std::string default_tag) {
  std::vector<TokenTag> native_tags;
  native_tags.reserve(tags.size());
  for (const PythonTokenTag& tag : tags) {
    if (const auto* name = std::get_if<std::string>(&tag)) {
      native_tags.emplace_back(*name);
    } else {
      // Copying the pointed-to tag detaches the column type from the Python object, so a later
      // change to that object does not reach it. The pointer cannot be null, because the casters
      // refuse None as a list element.
      native_tags.emplace_back(*std::get<std::shared_ptr<data::ner::NerLearnedTag>>(tag));
    }
  }
  return std::make_shared<TokenTagsDataType>(std::move(native_tags), std::move(default_tag));
}

using ColumnTypeClass = py::class_<DataType, DataTypePtr>;

// Each column type names DataType as its base and is held by a shared pointer, as the base is.
// pybind11 fails when a class is defined before its base is registered, so declareColumnType has
// to come before any use of this alias.
template <class Type>
using ColumnClass = py::class_<Type, DataType, std::shared_ptr<Type>>;

// The metadata class is registered before categorical because categorical's constructor names it
// in its signature.
void defineCategorical(py::module_& types) {
  // The delimiter is a single char, so an empty string or one with several characters, such as
  // "||", raises ValueError instead of being cut to its first character.
  py::class_<CategoricalMetadataConfig, CategoricalMetadataConfigPtr>(types, "metadata")
      .def(py::init<std::string, std::string, ColumnDataTypes, char>(), py::arg("filename"),
           py::arg("key_column_name"), py::arg("data_types"), py::arg("delimiter") = ',',
           kMetadataDoc);

  ColumnClass<CategoricalDataType>(types, "categorical")
      .def(
          py::init([](std::optional<size_t> n_classes, std::string type,
                      std::optional<char> delimiter, Nullable<CategoricalMetadataConfig> metadata) {
            // A plain shared pointer parameter would refuse None under the binding casters, yet
            // None is the default for metadata. It is therefore taken as Nullable and unwrapped by
            // orNull for the native constructor.
            return std::make_shared<CategoricalDataType>(n_classes, std::move(type), delimiter,
                                                         orNull(std::move(metadata)));
          }),
          py::arg("n_classes") = std::nullopt, py::arg("type") = "str",
          py::arg("delimiter") = std::nullopt, py::arg("metadata") = py::none(), kCategoricalDoc)
      // pybind11 casts a char through Latin-1, so every byte has a text form.
      .def_property_readonly("delimiter",
                             [](const CategoricalDataType& self) { return self.delimiter(); });
}

// pybind11 tries the overloads in the order they are defined. text() and text("char-3") match the
// first; a WordpieceTokenizer object is not a string and so falls through to the second. Passing
// lowercase together with a tokenizer object matches neither and raises TypeError, as does None
// for the tokenizer.
void defineText(py::module_& types) {
  ColumnClass<TextDataType>(types, "text")
      .def(py::init<const std::string&, const std::string&, bool>(), py::arg("tokenizer") = "words",
           py::arg("contextual_encoding") = "none", py::arg("lowercase") = true, kTextDoc)
      .def(py::init<std::shared_ptr<dataset::WordpieceTokenizer>, const std::string&>(),
           py::arg("tokenizer"), py::arg("contextual_encoding") = "none", kTextDoc);
}

}  // namespace

// Registers the base class ahead of its module, so that functions defined before defineTypesModule
// can name it in their signatures. It has to run once, before that function.
void declareColumnType(py::module_& vorn) {
  declareClass<ColumnTypeClass>(vorn.attr("__name__").cast<std::string>() + ".types", "ColumnType",
                                "Base class for vorn types.");
}

// The base class is taken first and the column classes follow. Modules list their classes in
// registration order, so moving a block here changes what Python shows.
void defineTypesModule(py::module_& vorn) {
  auto types = vorn.def_submodule("types");

  // declaredClass returns the class itself, so its members can still be added now. Both text forms
  // are bound on the base, and the column classes below inherit them.
  declaredClass<ColumnTypeClass>(types, "ColumnType")
      .def("__str__", &DataType::toString)
      .def("__repr__", &DataType::toString);

  ColumnClass<NeighborsDataType>(types, "neighbors").def(py::init<>());
  ColumnClass<NodeIDDataType>(types, "node_id").def(py::init<>());

  defineCategorical(types);

  // The range arrives as a pair, so Python may pass any sequence of exactly two numbers, such as
  // (0, 100); three values match no constructor and raise TypeError. explicit_granularity left at
  // None becomes an empty optional.
  ColumnClass<NumericalDataType>(types, "numerical")
      .def(py::init<std::pair<double, double>, std::string, std::optional<size_t>>(),
           py::arg("range"), py::arg("granularity") = "m",
           py::arg("explicit_granularity") = std::nullopt, kNumericalDoc);

  defineText(types);

  ColumnClass<DateDataType>(types, "date").def(py::init<>(), kDateDoc);

  // The optional sizes are unsigned, so max_length=-1 does not convert and raises TypeError, while
  // None leaves the length unset. The delimiter follows the same one-character rule as in
  // metadata.
  ColumnClass<SequenceDataType>(types, "sequence")
      .def(py::init<std::optional<size_t>, char, std::optional<uint32_t>>(),
           py::arg("n_classes") = std::nullopt, py::arg("delimiter") = ' ',
           py::arg("max_length") = std::nullopt, kSequenceDoc);

  // Neither argument has a default, so Python must give both the tags and the default tag. The
  // factory returns a shared pointer, which pybind11 adopts as the object's holder.
  ColumnClass<TokenTagsDataType>(types, "token_tags")
      .def(py::init(&makeTokenTags), py::arg("tags"), py::arg("default_tag"));
}

}  // namespace kestrin::python
