// The SAN plugin's eleven APIs: their declarations and handlers, which
// copy the sources' tables into output elements.
#pragma once

#include "api/qapid.h"

namespace fabric {

// Ends with a null record.
extern const qapi_spec_t kFabricApis[];
constexpr int kFabricApiCount = 11;

// A size input: a plain decimal from 1 to 4294967295; false otherwise.
bool parse_size(const char* text, uint32_t* size);

}  // namespace fabric
