// Dataset files of batches of vectors.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "dataset/InMemoryDataset.h"

namespace kestrin::fuzz {
namespace {

// Loads a dataset from the input, saves it to a stream that is then dropped, and walks the vectors
// of each batch.
void fuzzDataset(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto dataset = dataset::InMemoryDataset::loadFromStream(stream, "fuzz");
  std::ostringstream output;
  dataset->saveToStream(output);
  for (const VornBatch& batch : dataset->batches()) {
    for (const VornVector& vector : batch.vectors) {
      // The string is discarded; building it makes the loaded entries get read.
      vector.toString();
    }
  }
}

const Registration kTarget("dataset", fuzzDataset);

}  // namespace
}  // namespace kestrin::fuzz
