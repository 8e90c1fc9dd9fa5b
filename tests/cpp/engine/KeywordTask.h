#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/PatchSum.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/train/LabeledDataset.h"
#include "utils/random/Random.h"

namespace kestrin::vorn::testing {

// A task only training solves: every sample holds two ids, a keyword and a
// distractor, and its label is the keyword. Which ids are keywords is
// scattered over the dimension and the pair comes in either order, so an
// untrained model, which picks the first of two equal scores, is right about
// half the time.
//
// The model sums the sparse input into a dense vector and normalises it,
// with a learned scale and shift per id, under categorical cross-entropy.
inline ModelPtr keywordModel(uint32_t dim) {
  auto input = Input::make(dim);
  auto output = LayerNorm::make()->apply({PatchSum::make(1, dim)->apply({input})});
  auto label = Input::make(dim);
  return Model::make({input}, {output}, {CategoricalCrossEntropy::make(output, label)}, {},
                     AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

struct KeywordSample {
  uint32_t first;
  uint32_t second;
  uint32_t keyword;
};

// Keywords and distractors alternate in blocks of three ids, so neither kind
// holds the lower ids.
inline std::vector<KeywordSample> keywordSamples(size_t count, uint32_t dim, uint32_t seed) {
  std::vector<uint32_t> keywords;
  std::vector<uint32_t> distractors;
  for (uint32_t id = 0; id < dim; id++) {
    (id / 3 % 2 == 0 ? keywords : distractors).push_back(id);
  }
  std::mt19937 generator(seed);
  std::vector<KeywordSample> samples;
  for (size_t s = 0; s < count; s++) {
    const uint32_t keyword =
        keywords[random::uniformInt<size_t>(generator, 0, keywords.size() - 1)];
    const uint32_t distractor =
        distractors[random::uniformInt<size_t>(generator, 0, distractors.size() - 1)];
    const bool keyword_first = random::uniformInt<uint32_t>(generator, 0, 1) == 0;
    samples.push_back(keyword_first ? KeywordSample{keyword, distractor, keyword}
                                    : KeywordSample{distractor, keyword, keyword});
  }
  return samples;
}

inline LabeledDataset keywordBatches(size_t num_batches, size_t batch_size, uint32_t dim,
                                     uint32_t seed) {
  const auto samples = keywordSamples(num_batches * batch_size, dim, seed);
  LabeledDataset data;
  for (size_t b = 0; b < num_batches; b++) {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> keywords;
    for (size_t s = b * batch_size; s < (b + 1) * batch_size; s++) {
      ids.push_back(samples[s].first);
      ids.push_back(samples[s].second);
      keywords.push_back(samples[s].keyword);
    }
    const std::vector<float> ones(ids.size(), 1.0F);
    data.first.push_back({Tensor::fromArray(ids.data(), ones.data(), batch_size, dim, 2, false)});
    data.second.push_back(
        {Tensor::fromArray(keywords.data(), ones.data(), batch_size, dim, 1, false)});
  }
  return data;
}

}  // namespace kestrin::vorn::testing
