/*
 * Reads and writes nodes that hold a single value, and generates the factories, accessors and
 * cereal registrations from the one list KESTRIN_AR_VALUE_KINDS. Strings are scrambled on the way
 * out and restored on the way in, bools are read through a byte, and other types go to cereal
 * directly.
 */
#include "archive/BinaryArchives.h"

#include "archive/Value.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/unordered_set.hpp>
#include <cereal/types/vector.hpp>

#include <type_traits>

#include "archive/Scramble.h"

namespace kestrin::ar {

template <typename T>
template <class BinaryArchive>
void Value<T>::save(BinaryArchive& archive) const {
  archive(cereal::base_class<Archive>(this));
  // The test looks at T itself, so strings inside a container type are written as they are.
  if constexpr (std::is_same_v<T, std::string>) {
    archive(scramble(_value));
  } else {
    archive(_value);
  }
}

template <typename T>
template <class BinaryArchive>
void Value<T>::load(BinaryArchive& archive) {
  archive(cereal::base_class<Archive>(this));
  if constexpr (std::is_same_v<T, std::string>) {
    std::string stored;
    archive(stored);
    _value = scramble(stored);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Any byte but 0 reads as true; a bool object never holds another byte.
    uint8_t stored;
    archive(stored);
    // A stored 2 becomes true here and is written as 1 if the value is saved again.
    _value = stored != 0;
  } else {
    archive(_value);
  }
}

// The type is variadic because the preprocessor splits a type such as a map at its comma;
// __VA_ARGS__ joins the pieces again.
#define KESTRIN_AR_DEFINE_FACTORY(factory, ...)                    \
  ArchivePtr factory(__VA_ARGS__ value) {                          \
    return std::make_shared<Value<__VA_ARGS__>>(std::move(value)); \
  }
KESTRIN_AR_VALUE_KINDS(KESTRIN_AR_DEFINE_FACTORY)
#undef KESTRIN_AR_DEFINE_FACTORY

#define KESTRIN_AR_DEFINE_ACCESSORS(factory, ...) KESTRIN_AR_ACCESSORS(, __VA_ARGS__)
KESTRIN_AR_VALUE_KINDS(KESTRIN_AR_DEFINE_ACCESSORS)
#undef KESTRIN_AR_DEFINE_ACCESSORS

}  // namespace kestrin::ar

// cereal's registration takes a type without top-level commas, hence one
// alias per kind.
#define KESTRIN_AR_REGISTER_VALUE(factory, ...)                     \
  namespace kestrin::ar::value_kinds {                              \
  using factory = Value<__VA_ARGS__>;                               \
  }                                                                 \
  CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::ar::value_kinds::factory, \
                                 "kestrin::ar::Value<" #__VA_ARGS__ ">")
// The registered name contains the type exactly as the list spells it, so respelling an entry
// changes the name that streams carry.
KESTRIN_AR_VALUE_KINDS(KESTRIN_AR_REGISTER_VALUE)
#undef KESTRIN_AR_REGISTER_VALUE
