/*
 * Writes a one-line, flushed notice to standard output naming the given task.
 */
#include "automl/pax/InitializationMessage.h"

#include <iostream>

namespace kestrin::automl::pax {

void printInitialization(const std::string& task) {
  std::cout << "Initialized a Paxmodel for " << task << std::endl;
}

}  // namespace kestrin::automl::pax
