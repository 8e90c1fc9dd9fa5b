/*
 * Writes a vocabulary file and an untrained model file on construction, then hands out
 * configurations that point at both. The files vanish with the object, so it must outlive whatever
 * still has to load them.
 */
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/TempPath.h"
#include "data/transformations/text/SpladeConfig.h"
#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::testing {

// An expansion model over a small vocabulary and their files, saved for a
// SPLADE configuration to load.
class SpladeFiles {
 public:
  static inline const std::vector<std::string> kVocab = {
      "[UNK]", "[MASK]", "the", "cat", "sat", "on", "mat", "dog", "ran", "fast", "ox", "hat"};

  SpladeFiles() {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anyone reads it.
    std::ofstream(_vocab.str()) << [] {
      std::string lines;
      for (const auto& word : kVocab) {
        lines += word + "\n";
      }
      return lines;
    }();
    // Input and output are both as wide as the vocabulary, 12 here, giving one output per word.
    auto input = vorn::Input::make(kVocab.size());
    auto output =
        vorn::Embedding::make(kVocab.size(), kVocab.size(), "sigmoid", true)->apply(input);
    auto labels = vorn::Input::make(output->dim());
    vorn::Model::make({input}, {output}, {vorn::BinaryCrossEntropy::make(output, labels)}, {},
                      vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F))
        ->save(_model.str(), /* save_metadata= */ false);
  }

  data::SpladeConfig config(std::optional<uint32_t> strong_sample_override) const {
    return data::SpladeConfig(_model.str(), _vocab.str(), 3, std::nullopt, true, 4096, true,
                              strong_sample_override);
  }

 private:
  // Paths depend only on the process id and these names, so keep one instance alive at a time per
  // process.
  TempPath _model{"splade_model"};
  TempPath _vocab{"splade_vocab"};
};

}  // namespace kestrin::testing
