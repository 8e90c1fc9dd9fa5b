#pragma once

namespace kestrin::search {

// ln(1 + (N - df + 0.5) / (df + 0.5)) with the roundings saved tables and
// scores were made with: both terms in double rounded to float, the quotient
// in float, the logarithm in double.
float bm25Idf(double n_docs, double doc_freq);

}  // namespace kestrin::search
