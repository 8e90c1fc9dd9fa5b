/*
 * Computes BM25's inverse document frequency: 10 documents, 2 of them holding the term, give ln(1
 * + 8.5 / 2.5), about 1.48.
 */
#include "search/Bm25.h"

#include <cmath>

namespace kestrin::search {

float bm25Idf(double n_docs, double doc_freq) {
  auto numerator = static_cast<float>(n_docs - doc_freq + 0.5);
  auto denominator = static_cast<float>(doc_freq + 0.5);
  float ratio = numerator / denominator;
  return static_cast<float>(std::log(1.0 + double(ratio)));
}

}  // namespace kestrin::search
