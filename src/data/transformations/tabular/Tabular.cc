/*
 * Turns the text cells of each row into one salted token per column and, if asked, replaces these
 * by tokens of column pairs. Each column's spec does the parsing and hashing, while the code here
 * gathers the cells, fixes the column order and builds the output. buildExplanationMap repeats the
 * same steps for a single row with a text beside each token, so its order and pairing have to
 * follow those of apply. The specs are only read during a call, and the State is not used.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/tabular/Tabular.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/TokenHashing.h"
#include "hashing/HashCombine.h"

namespace kestrin::data {

namespace {

// The archive "type" that toArchive writes has to be this same key.
const Transformation::ArchiveReaders::Registration kTabularReader(
    "tabular", Transformation::ArchiveReaders::construct<Tabular>);

using Cells = ValueColumnBasePtr<std::string>;

// Builds each spec through its archive constructor and keeps the list's order, on which the order
// of tokens in a row depends.
template <class Spec>
std::vector<Spec> specsFrom(const ar::Archive& archive, const std::string& key) {
  std::vector<Spec> specs;
  for (const auto& node : archive.get(key)->list()) {
    specs.emplace_back(*node);
  }
  return specs;
}

template <class Spec>
ar::ArchivePtr specsArchive(const std::vector<Spec>& specs) {
  auto list = ar::List::make();
  for (const auto& spec : specs) {
    list->append(spec.toArchive());
  }
  return list;
}

// Looks the columns up once, before the row loop. The result runs parallel to the specs: cell
// column i belongs to spec i.
template <class Spec>
std::vector<Cells> cellsOf(const ColumnMap& columns, const std::vector<Spec>& specs) {
  std::vector<Cells> cells;
  cells.reserve(specs.size());
  for (const auto& spec : specs) {
    cells.push_back(columns.getValueColumn<std::string>(spec.name));
  }
  return cells;
}

}  // namespace

Tabular::Tabular(std::vector<NumericalColumnSpec> numerical_columns,
                 std::vector<CategoricalColumnSpec> categorical_columns, std::string output_column,
                 bool cross_column_pairgrams)
    : _numerical_columns(std::move(numerical_columns)),
      _categorical_columns(std::move(categorical_columns)),
      _output_column(std::move(output_column)),
      _cross_column_pairgrams(cross_column_pairgrams) {}

Tabular::Tabular(const ar::Archive& archive)
    : Tabular(specsFrom<NumericalColumnSpec>(archive, "numerical_columns"),
              specsFrom<CategoricalColumnSpec>(archive, "categorical_columns"),
              archive.getAs<std::string>("output_column"),
              archive.getAs<bool>("cross_column_pairgrams")) {}

ColumnMap Tabular::apply(ColumnMap columns, State&) const {
  const auto numerical = cellsOf(columns, _numerical_columns);
  const auto categorical = cellsOf(columns, _categorical_columns);
  const size_t num_tokens = numerical.size() + categorical.size();

  // Clearing first matters because the buffer may still hold the tokens of an earlier row; it
  // keeps its capacity, so reserving again is cheap.
  auto rowTokens = [&](size_t row, std::vector<uint32_t>& tokens) {
    tokens.clear();
    tokens.reserve(num_tokens);
    for (size_t i = 0; i < numerical.size(); i++) {
      tokens.push_back(_numerical_columns[i].token(numerical[i]->value(row)));
    }
    for (size_t i = 0; i < categorical.size(); i++) {
      tokens.push_back(_categorical_columns[i].token(categorical[i]->value(row)));
    }
  };

  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  forEachRow(rows.size(), [&](size_t row) {
    if (!_cross_column_pairgrams) {
      // Without pair-grams the tokens are the output, so they are built in place.
      rowTokens(row, rows[row]);
      return;
    }
    // One buffer per thread holds the tokens, so that a row allocates only
    // its pair-grams.
    thread_local std::vector<uint32_t> tokens;
    rowTokens(row, tokens);
    // With three columns a row has six pair-grams: three of two different columns and three of a
    // column with itself.
    rows[row] = dataset::pairgrams(tokens.data(), static_cast<uint32_t>(tokens.size()));
  });

  // Set only after the loop has finished, so a cell that fails to parse leaves the output column
  // unset.
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows)));
  return columns;
}

void Tabular::buildExplanationMap(const ColumnMap& input, State&,
                                  ExplanationMap& explanations) const {
  std::vector<uint32_t> tokens;
  std::vector<std::string> texts;
  // Appends to both lists at once, so tokens[i] and texts[i] always describe the same column. Only
  // row 0 is read.
  auto explainCell = [&](const auto& spec, const std::string& prefix, const std::string& suffix) {
    const auto& cell = input.getValueColumn<std::string>(spec.name)->value(0);
    tokens.push_back(spec.token(cell));
    texts.push_back(prefix + cell + suffix + " from " +
                    explanations.explainString(spec.name, cell));
  };
  // Numerical before categorical, as in apply.
  for (const auto& spec : _numerical_columns) {
    explainCell(spec, "decimal ", "");
  }
  for (const auto& spec : _categorical_columns) {
    explainCell(spec, "category '", "'");
  }

  for (size_t i = 0; i < tokens.size(); i++) {
    if (!_cross_column_pairgrams) {
      explanations.store(_output_column, tokens[i], texts[i]);
      continue;
    }
    // Goes through each unordered pair once, the earlier column first. Two tokens give (0,0),
    // (0,1) and (1,1); a token paired with itself keeps its single text instead of repeating it
    // around " and ".
    for (size_t j = 0; j <= i; j++) {
      explanations.store(_output_column, hashing::combineHashes(tokens[j], tokens[i]),
                         j == i ? texts[i] : texts[j] + " and " + texts[i]);
    }
  }
}

// The keys are those the archive constructor reads, and each spec writes its own node, salt
// included, so a reload gives the same tokens.
ar::ArchivePtr Tabular::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("tabular"));
  map->set("numerical_columns", specsArchive(_numerical_columns));
  map->set("categorical_columns", specsArchive(_categorical_columns));
  map->set("output_column", ar::str(_output_column));
  map->set("cross_column_pairgrams", ar::boolean(_cross_column_pairgrams));
  return map;
}

template <class BinaryArchive>
void Tabular::serialize(BinaryArchive& archive) {
  // The field order is the binary format, so it has to stay the same for saving and loading.
  archive(_numerical_columns, _categorical_columns, _output_column, _cross_column_pairgrams);
}

// The template's body is visible only in this source file, so its instantiations have to be made
// here.
KESTRIN_AR_INSTANTIATE_SERIALIZE(Tabular)

}  // namespace kestrin::data

// cereal stores this name with polymorphic objects, so it must not change while saved models use
// it.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::Tabular, "kestrin::data::Tabular")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::Tabular)
