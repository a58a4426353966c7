// LLaMA architecture: the row of the family table and its entry points.
#pragma once

#include "models/family.h"

// llama_model (the shared record), llama_model_load, llama_eval and
// llama_family (the row).
FAMILY_DECLARATIONS(llama)
