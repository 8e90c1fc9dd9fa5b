#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "archive/Archive.h"
#include "data/Transformation.h"

namespace kestrin::data {

// The archive readers of the transformation classes, keyed by the "type" tag
// that each class's toArchive writes. Every class registers itself from its
// own source file, so that adding a transformation touches no shared list:
//
//   namespace {
//   const TransformationRegistry::Registration<StringHash> kRegistration("string_hash");
//   }
//
// Registrations run while the library loads, before any thread can read the
// registry; afterwards it is only read.
class TransformationRegistry {
 public:
  using Reader = std::function<TransformationPtr(const ar::Archive&)>;

  // Adds T, built in one shared allocation by its constructor from the
  // archive tree.
  template <class T>
  struct Registration {
    explicit Registration(const std::string& tag) {
      instance().add(tag, [](const ar::Archive& archive) -> TransformationPtr {
        return std::make_shared<T>(archive);
      });
    }
  };

  static TransformationRegistry& instance();

  // Refuses a tag that another class already holds.
  void add(const std::string& tag, Reader reader);

  // The reader registered under exactly this tag, or null.
  const Reader* find(const std::string& tag) const;

 private:
  TransformationRegistry() = default;

  std::unordered_map<std::string, Reader> _readers;
};

}  // namespace kestrin::data
