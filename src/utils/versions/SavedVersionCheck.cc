/*
 * Decides on the format numbers alone; the two library versions only feed the error text.
 */
#include "utils/versions/SavedVersionCheck.h"

#include <stdexcept>

namespace kestrin::versions {

namespace {

// Without a '+', find returns npos and the whole string is kept; "0.9.17+411f052" becomes
// "0.9.17".
std::string releaseOf(const std::string& version) { return version.substr(0, version.find('+')); }

}  // namespace

void checkVersion(uint32_t found_version, uint32_t expected_version,
                  const std::string& saved_version, const std::string& current_version) {
  if (found_version == expected_version) {
    return;
  }
  throw std::invalid_argument(
      "The model you are loading is not compatible with the current version "
      "of kestrin (v" +
      releaseOf(current_version) +
      "). Please downgrade to the version the model was saved with (v" + releaseOf(saved_version) +
      ")");
}

}  // namespace kestrin::versions
