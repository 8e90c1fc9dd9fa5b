#pragma once

namespace kestrin::vorn {

// What the legacy `save` of an op with parameters does, and of the layers
// such ops hold: those bodies are only ever read.
[[noreturn]] void refuseLegacySave();

}  // namespace kestrin::vorn
