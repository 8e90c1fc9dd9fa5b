#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "automl/types/ArgumentMap.h"

// Reading the values of a JSON model or index configuration. The plain reads
// take the JSON value as written; the others also accept a reference to a
// user parameter, {"param_name": name} or {"param_name": name,
// "param_options": {option: value, ...}}, whose name chooses the option.
// Literals are strict: 1 is not a float and 100.0 is not an integer.
namespace kestrin::automl::config {

using json = nlohmann::json;

const json& requireKey(const json& object, const std::string& key);
std::string getString(const json& object, const std::string& key);
const json& getObject(const json& object, const std::string& key);
const json& getArray(const json& object, const std::string& key);

bool getBool(const json& object, const std::string& key, const pax::ArgumentMap& user_parameters);
// A JSON integer is taken as its low 32 bits.
uint32_t getInteger(const json& object, const std::string& key,
                    const pax::ArgumentMap& user_parameters);
float getFloat(const json& object, const std::string& key, const pax::ArgumentMap& user_parameters);
std::string getStringParam(const json& object, const std::string& key,
                           const pax::ArgumentMap& user_parameters);

}  // namespace kestrin::automl::config
