/*
 * Gives featurizers a default for the optional conversion of a text column, which throws whatever
 * the arguments; TabularFeaturizer overrides it with a real one.
 */
#include "dataset/featurizers/Featurizer.h"

#include "utils/Exceptions.h"

namespace kestrin::dataset {

MapInputBatch Featurizer::convertToMapInputBatch(const std::vector<std::string>& /* lines */,
                                                 const std::string& /* output_column_name */,
                                                 const std::string& /* input_column_name */,
                                                 const std::string& /* header */) {
  throw exceptions::NotImplemented("Cannot convert to MapInputBatch");
}

}  // namespace kestrin::dataset
