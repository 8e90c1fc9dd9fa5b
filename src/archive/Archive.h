#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kestrin::ar {

class Archive;
class Map;
class List;
class ParameterReference;
template <typename T>
class Value;

using ArchivePtr = std::shared_ptr<Archive>;

// A node of the self-describing tree through which objects save and rebuild
// themselves: `toArchive` builds a tree of Maps, Lists, Values and parameter
// references, `fromArchive` reads it back through the typed accessors below.
// A plain Archive holds nothing; its operations are those of a node that is
// not a Map.
//
// The templated accessors exist for the value kinds listed in
// "archive/Value.h", which defines them; include it (or
// "archive/ArchiveTree.h") wherever they are used.
class Archive {
 public:
  Archive() = default;

  virtual bool contains(const std::string& key) const;
  virtual const ArchivePtr& get(const std::string& key) const;
  virtual std::string type() const;
  virtual ~Archive() = default;

  // The value of this node, which must be a Value<T> of exactly that kind.
  template <typename T>
  const T& as() const;

  template <typename T>
  bool is() const;

  // The value under `key`, which must be present.
  template <typename T>
  const T& getAs(const std::string& key) const;

  // The value under `key`, or `fallback` itself when the key is absent. An
  // entry of another kind is an error, never a reason to fall back.
  template <typename T>
  const T& getOr(const std::string& key, const T& fallback) const;

  // A copy of the value under `key`, or nothing when the key is absent.
  template <typename T>
  std::optional<T> getOpt(const std::string& key) const;

  const Map& map() const;
  const List& list() const;
  const ParameterReference& param() const;

  // The base share of every node body is empty. Derived nodes hide these
  // with their own save and load.
  template <class BinaryArchive>
  void save(BinaryArchive&) const {}
  template <class BinaryArchive>
  void load(BinaryArchive&) {}
};

}  // namespace kestrin::ar
