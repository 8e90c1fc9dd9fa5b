/*
 * Defines the version string: release, plus sign, build tag.
 */
#include "utils/versions/LibraryVersion.h"

namespace kestrin {

const std::string libraryVersion = "0.9.17+411f052";

}  // namespace kestrin
