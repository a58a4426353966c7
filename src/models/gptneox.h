// GPT-NeoX: the row of the family table and the document's entry points.
#pragma once

#include "models/family.h"

// gptneox_model (the shared record), gptneox_model_load, gptneox_eval and
// gptneox_family (the row).
FAMILY_DECLARATIONS(gptneox)
