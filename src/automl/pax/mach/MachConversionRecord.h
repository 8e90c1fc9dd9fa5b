#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "automl/pax/Classifier.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::automl::pax {

// What the older, block-based MACH backend hands over when it is upgraded
// to PAXMach: everything the newer backend is built from. The classifier,
// text block and index stay shared with the older backend; the sampler is a
// copy.
struct MachConversionRecord {
  utils::ClassifierPtr classifier;
  // The featurization of the single text input.
  std::shared_ptr<dataset::TextBlock> text_block;
  uint32_t feature_hash_range = 0;
  dataset::mach::MachIndexPtr mach_index;
  std::string text_column;
  // The document-id column.
  std::string label_column;
  std::optional<char> label_delimiter;
  char csv_delimiter = ',';
  uint32_t default_top_k_to_return = 0;
  uint32_t num_buckets_to_eval = 0;
  float mach_sampling_threshold = 0;
  std::optional<RLHFSampler> rlhf_sampler;
};

}  // namespace kestrin::automl::pax
