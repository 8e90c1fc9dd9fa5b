#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrin {

// The readers that rebuild the members of one class family (ops, losses,
// transformations) from an archive tree, keyed by the archive's "type" word.
// Each class registers its own reader from its own file, so adding a class
// touches no central list:
//
//   const Op::ArchiveReaders::Registration kFullyConnectedReader(
//       "fc", FullyConnected::fromArchive);
//   const Transformation::ArchiveReaders::Registration kBinningTransformationReader(
//       "binning", Transformation::ArchiveReaders::construct<BinningTransformation>);
//
// Registrations run as static initialisers; the core library is linked whole,
// so none is dropped. Lookups afterwards only read the registry.
//
// `Family::archiveReaders()` holds the family's registry in a function-local
// static of its own source file. A static of a template or inline function
// would be merged across every module of the process that links the core
// library, and each module's registrations would then meet the others'.
template <class Family, class... Args>
class TypeRegistry {
 public:
  using Reader = std::function<std::shared_ptr<Family>(Args...)>;

  class Registration {
   public:
    Registration(const std::string& type, Reader reader) {
      Family::archiveReaders().add(type, std::move(reader));
    }
  };

  // A reader that builds T in one shared allocation with its constructor
  // from the reader's arguments.
  template <class T>
  static std::shared_ptr<Family> construct(Args... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

  // The reader of `type`, or null when no class registered that word.
  const Reader* find(const std::string& type) const {
    auto entry = _readers.find(type);
    return entry == _readers.end() ? nullptr : &entry->second;
  }

  // Every registered word, sorted, for checks that cover the whole family.
  std::vector<std::string> types() const {
    std::vector<std::string> types;
    for (const auto& [type, reader] : _readers) {
      types.push_back(type);
    }
    std::sort(types.begin(), types.end());
    return types;
  }

 private:
  void add(const std::string& type, Reader reader) {
    if (!_readers.emplace(type, std::move(reader)).second) {
      throw std::logic_error("Archive type '" + type + "' is registered twice.");
    }
  }

  std::unordered_map<std::string, Reader> _readers;
};

}  // namespace kestrin
