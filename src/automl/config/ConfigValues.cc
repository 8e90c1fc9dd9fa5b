/*
 * Reads typed values out of a JSON configuration and throws std::invalid_argument when a key is
 * missing or a plain read finds the wrong kind. The typed readers all go through getValue, which
 * first tries the value as a literal by the rules of Literal<T>, then as an object naming a user
 * parameter. The plain reads build on requireKey and also serve getValue itself, for the
 * parameter's name and its options.
 */
#include "automl/config/ConfigValues.h"

#include <stdexcept>

namespace kestrin::automl::config {

namespace {

// A value of the expected kind, by the rules of each reader.
template <typename T>
struct Literal;

// kTypeName is the type name handed to the ArgumentMap when the value comes from a user parameter.
template <>
struct Literal<bool> {
  static constexpr const char* kTypeName = "boolean";
  static bool is(const json& value) { return value.is_boolean(); }
  static bool read(const json& value) { return value.get<bool>(); }
};

// Signed and unsigned JSON integers both pass, and each is read in its own 64-bit type before the
// cut to 32 bits: 4294967301 becomes 5 and -1 becomes 4294967295. No range error is raised.
template <>
struct Literal<uint32_t> {
  static constexpr const char* kTypeName = "integer";
  static bool is(const json& value) { return value.is_number_integer(); }
  static uint32_t read(const json& value) {
    return value.is_number_unsigned() ? static_cast<uint32_t>(value.get<uint64_t>())
                                      : static_cast<uint32_t>(value.get<int64_t>());
  }
};

template <>
struct Literal<float> {
  static constexpr const char* kTypeName = "float";
  static bool is(const json& value) { return value.is_number_float(); }
  static float read(const json& value) { return value.get<float>(); }
};

template <>
struct Literal<std::string> {
  static constexpr const char* kTypeName = "string";
  static bool is(const json& value) { return value.is_string(); }
  static std::string read(const json& value) { return value.get<std::string>(); }
};

template <typename T>
T getValue(const json& object, const std::string& key, const pax::ArgumentMap& user_parameters) {
  // A literal wins over a reference. For strings this means a bare string is the value itself; a
  // parameter can be named only through an object.
  const json& value = requireKey(object, key);
  if (Literal<T>::is(value)) {
    return Literal<T>::read(value);
  }
  if (!value.is_object()) {
    throw std::invalid_argument(
        "Expected an object containing the user input parameter name if parameter '" + key +
        "' is not specified as a literal.");
  }
  // The name must be a plain string, so references do not nest.
  const std::string param_name = getString(value, "param_name");
  if (!value.contains("param_options")) {
    return user_parameters.get<T>(param_name, Literal<T>::kTypeName);
  }
  const json& options = getObject(value, "param_options");
  // With options, the user's argument is a string that picks a key, whatever T is. The chosen
  // value skips Literal<T>, so an option written as 1 can be read as a float although the literal
  // 1 is refused.
  const std::string option = user_parameters.get<std::string>(param_name, "string");
  // nlohmann's own conversions, with their type errors.
  return requireKey(options, option).get<T>();
}

}  // namespace

// The reference points into `object`, as do those of getObject and getArray, so the document must
// outlive them. A value that is no object is reported like a missing key.
const json& requireKey(const json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) {
    throw std::invalid_argument("Expect object to contain key '" + key + "'.");
  }
  return object.at(key);
}

std::string getString(const json& object, const std::string& key) {
  const json& value = requireKey(object, key);
  if (!value.is_string()) {
    throw std::invalid_argument("Expected '" + key + "' to be a string.");
  }
  return value.get<std::string>();
}

const json& getObject(const json& object, const std::string& key) {
  const json& value = requireKey(object, key);
  if (!value.is_object()) {
    throw std::invalid_argument("Expected '" + key + "' to be an object.");
  }
  return value;
}

const json& getArray(const json& object, const std::string& key) {
  const json& value = requireKey(object, key);
  if (!value.is_array()) {
    throw std::invalid_argument("Expected '" + key + "' to be an array.");
  }
  return value;
}

bool getBool(const json& object, const std::string& key, const pax::ArgumentMap& user_parameters) {
  return getValue<bool>(object, key, user_parameters);
}

uint32_t getInteger(const json& object, const std::string& key,
                    const pax::ArgumentMap& user_parameters) {
  return getValue<uint32_t>(object, key, user_parameters);
}

float getFloat(const json& object, const std::string& key,
               const pax::ArgumentMap& user_parameters) {
  return getValue<float>(object, key, user_parameters);
}

std::string getStringParam(const json& object, const std::string& key,
                           const pax::ArgumentMap& user_parameters) {
  return getValue<std::string>(object, key, user_parameters);
}

}  // namespace kestrin::automl::config
