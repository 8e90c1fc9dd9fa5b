#include "archive/BinaryArchives.h"

#include "automl/types/CategoricalMetadataConfig.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataTypes.h"

namespace kestrin::automl {
namespace {

// A metadata file's columns may carry metadata of their own; untrusted bytes
// could nest them until the stack runs out.
constexpr int kMaxNesting = 64;
thread_local int nesting = 0;

class NestingScope {
 public:
  NestingScope() {
    if (nesting >= kMaxNesting) {
      throw std::runtime_error("Corrupt archive: metadata configurations nest too deeply.");
    }
    nesting++;
  }
  ~NestingScope() { nesting--; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

// The levels of metadata from `config` down, the reader's count: a
// configuration reached along several paths is measured once, and a cycle
// runs past the limit.
class MetadataHeights {
 public:
  int height(const CategoricalMetadataConfig& config, int depth_above) {
    if (auto known = _heights.find(&config); known != _heights.end()) {
      refuseBeyondLimit(depth_above + known->second);
      return known->second;
    }
    refuseBeyondLimit(depth_above + 1);
    int below = 0;
    for (const auto& [name, type] : config.data_types) {
      auto categorical = asCategorical(type);
      if (categorical && categorical->metadata()) {
        below = std::max(below, height(*categorical->metadata(), depth_above + 1));
      }
    }
    _heights.emplace(&config, below + 1);
    return below + 1;
  }

 private:
  static void refuseBeyondLimit(int levels) {
    if (levels > kMaxNesting) {
      throw std::invalid_argument("Cannot save metadata configurations nested deeper than " +
                                  std::to_string(kMaxNesting) +
                                  " levels: they could not be read back.");
    }
  }

  std::unordered_map<const CategoricalMetadataConfig*, int> _heights;
};

// Set while a configuration is written on this thread: the outermost one
// measures the whole nesting before a byte of it is written.
thread_local int configs_being_saved = 0;

class SaveScope {
 public:
  explicit SaveScope(const CategoricalMetadataConfig& config) {
    if (configs_being_saved == 0) {
      MetadataHeights().height(config, 0);
    }
    configs_being_saved++;
  }
  ~SaveScope() { configs_being_saved--; }
  SaveScope(const SaveScope&) = delete;
  SaveScope& operator=(const SaveScope&) = delete;
};

}  // namespace

template <class Archive>
void CategoricalMetadataConfig::save(Archive& archive) const {
  const SaveScope scope(*this);
  archive(filename, key_column_name,
          cereal::make_size_tag(static_cast<uint64_t>(data_types.size())));
  for (const auto& [name, type] : data_types) {
    archive(name, type);
  }
  archive(delimiter);
}

template <class Archive>
void CategoricalMetadataConfig::load(Archive& archive) {
  // An entry's smallest form: an empty name and a null pointer's class id.
  constexpr uint64_t kMinEntryBytes = 8 + 4;

  const NestingScope scope;
  std::string file;
  std::string key;
  archive(file, key);
  const uint64_t count = ar::loadCount(archive, kMinEntryBytes);
  ColumnDataTypes types;
  for (uint64_t i = 0; i < count; i++) {
    std::string name;
    DataTypePtr type;
    archive(name, type);
    if (!type) {
      throw std::invalid_argument("Corrupt archive: the metadata column '" + name +
                                  "' has no data type.");
    }
    types[std::move(name)] = std::move(type);
  }
  char separator = ',';
  archive(separator);
  filename = std::move(file);
  key_column_name = std::move(key);
  data_types = std::move(types);
  delimiter = separator;
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(CategoricalMetadataConfig)

}  // namespace kestrin::automl
