// BLOOM: the row of the family table and the document's entry points.
#pragma once

#include "models/family.h"

// bloom_model (the shared record), bloom_model_load, bloom_eval and
// bloom_family (the row).
FAMILY_DECLARATIONS(bloom)
