#pragma once

// Everything a class needs to save itself as an archive tree and rebuild
// itself from one.

#include "archive/Archive.h"
#include "archive/List.h"
#include "archive/Map.h"
#include "archive/ParameterReference.h"
#include "archive/Serialization.h"
#include "archive/Value.h"
