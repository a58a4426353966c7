// GPT-J: the row of the family table and the document's entry points.
#pragma once

#include "models/family.h"

// gptj_model (the shared record), gptj_model_load, gptj_eval and
// gptj_family (the row).
FAMILY_DECLARATIONS(gptj)
