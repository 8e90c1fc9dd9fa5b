#pragma once

namespace kestrin::data {

// What transformations learn or grow while rows pass through them; shared by
// every member of a pipeline and owned by whoever owns the pipeline.
class State {};

}  // namespace kestrin::data
