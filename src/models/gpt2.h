// GPT-2: the row of the family table and its entry points.
#pragma once

#include "models/family.h"

// gpt2_model (the shared record), gpt2_model_load, gpt2_eval and
// gpt2_family (the row).
FAMILY_DECLARATIONS(gpt2)
