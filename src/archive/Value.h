#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/Archive.h"

namespace cereal {
class access;
}  // namespace cereal

// The value kinds an archive tree can hold, each with the factory that makes
// its node. The type as written here is also its name in type names and in
// saved streams, so the spelling (one blank after each comma, none between
// closing brackets) is part of the format.
#define KESTRIN_AR_VALUE_KINDS(KIND)                                         \
  KIND(boolean, bool)                                                        \
  KIND(u64, uint64_t)                                                        \
  KIND(int64, int64_t)                                                       \
  KIND(f32, float)                                                           \
  KIND(character, char)                                                      \
  KIND(str, std::string)                                                     \
  KIND(setStr, std::unordered_set<std::string>)                              \
  KIND(setU32, std::unordered_set<uint32_t>)                                 \
  KIND(setChar, std::unordered_set<char>)                                    \
  KIND(vecU32, std::vector<uint32_t>)                                        \
  KIND(vecF32, std::vector<float>)                                           \
  KIND(vecU64, std::vector<uint64_t>)                                        \
  KIND(vecI64, std::vector<int64_t>)                                         \
  KIND(vecStr, std::vector<std::string>)                                     \
  KIND(vecWStr, std::vector<std::wstring>)                                   \
  KIND(vecVecU32, std::vector<std::vector<uint32_t>>)                        \
  KIND(vecVecF32, std::vector<std::vector<float>>)                           \
  KIND(mapU64U64, std::unordered_map<uint64_t, uint64_t>)                    \
  KIND(mapU64VecU64, std::unordered_map<uint64_t, std::vector<uint64_t>>)    \
  KIND(mapU64VecF32, std::unordered_map<uint64_t, std::vector<float>>)       \
  KIND(mapStrU64, std::unordered_map<std::string, uint64_t>)                 \
  KIND(mapStrI64, std::unordered_map<std::string, int64_t>)                  \
  KIND(mapStrU32, std::unordered_map<std::string, uint32_t>)                 \
  KIND(mapStrVecU64, std::unordered_map<std::string, std::vector<uint64_t>>) \
  KIND(mapI64VecStr, std::unordered_map<int64_t, std::vector<std::string>>)

namespace kestrin::ar {

static_assert(sizeof(wchar_t) == 4, "wide strings hold 32-bit code points");

// The spelling of each value kind; null for every other type.
template <typename T>
inline constexpr const char* kValueKindName = nullptr;

#define KESTRIN_AR_VALUE_KIND_NAME(factory, ...) \
  template <>                                    \
  inline constexpr const char* kValueKindName<__VA_ARGS__> = #__VA_ARGS__;
KESTRIN_AR_VALUE_KINDS(KESTRIN_AR_VALUE_KIND_NAME)
#undef KESTRIN_AR_VALUE_KIND_NAME

// Leaf node holding one value, fixed when the node is made.
template <typename T>
class Value final : public Archive {
  static_assert(kValueKindName<T> != nullptr,
                "an archive tree holds only the value kinds listed above");

 public:
  explicit Value(T value) : _value(std::move(value)) {}

  static std::string typeName() { return std::string("Value[") + kValueKindName<T> + "]"; }

  std::string type() const final { return typeName(); }

  const T& value() const { return _value; }

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading, which fills the value at once.
  Value() = default;

  T _value{};
};

// Factories: scalars by value; strings and containers are taken by value and
// moved into the node, so pass std::move of a variable to give it up.
#define KESTRIN_AR_DECLARE_FACTORY(factory, ...) ArchivePtr factory(__VA_ARGS__ value);
KESTRIN_AR_VALUE_KINDS(KESTRIN_AR_DECLARE_FACTORY)
#undef KESTRIN_AR_DECLARE_FACTORY

template <typename T>
bool Archive::is() const {
  return dynamic_cast<const Value<T>*>(this) != nullptr;
}

template <typename T>
const T& Archive::as() const {
  if (const auto* node = dynamic_cast<const Value<T>*>(this)) {
    return node->value();
  }
  throw std::runtime_error("Attempted to convert archive of type '" + type() + "' to type '" +
                           Value<T>::typeName() + "'.");
}

template <typename T>
const T& Archive::getAs(const std::string& key) const {
  return get(key)->template as<T>();
}

template <typename T>
const T& Archive::getOr(const std::string& key, const T& fallback) const {
  if (!contains(key)) {
    return fallback;
  }
  return get(key)->template as<T>();
}

template <typename T>
std::optional<T> Archive::getOpt(const std::string& key) const {
  if (!contains(key)) {
    return std::nullopt;
  }
  return get(key)->template as<T>();
}

// The accessors of every value kind are compiled once, in Value.cc.
#define KESTRIN_AR_ACCESSORS(extern_, ...)                                                     \
  extern_ template bool Archive::is<__VA_ARGS__>() const;                                      \
  extern_ template const __VA_ARGS__& Archive::as<__VA_ARGS__>() const;                        \
  extern_ template const __VA_ARGS__& Archive::getAs<__VA_ARGS__>(const std::string&) const;   \
  extern_ template const __VA_ARGS__& Archive::getOr<__VA_ARGS__>(const std::string&,          \
                                                                  const __VA_ARGS__&) const;   \
  extern_ template std::optional<__VA_ARGS__> Archive::getOpt<__VA_ARGS__>(const std::string&) \
      const;
#define KESTRIN_AR_DECLARE_ACCESSORS(factory, ...) KESTRIN_AR_ACCESSORS(extern, __VA_ARGS__)
KESTRIN_AR_VALUE_KINDS(KESTRIN_AR_DECLARE_ACCESSORS)
#undef KESTRIN_AR_DECLARE_ACCESSORS

}  // namespace kestrin::ar
