#include "archive/BinaryArchives.h"

#include "automl/types/CategoricalMetadataConfig.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>
#include <utility>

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

}  // namespace

template <class Archive>
void CategoricalMetadataConfig::save(Archive& archive) const {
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
