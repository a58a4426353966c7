// The forward pass shared by every family: the steps its build functions are
// made of (models/eval_steps.h) and the pass that runs them (models/eval_pass.h).
#pragma once

#include "models/eval_pass.h"
#include "models/eval_steps.h"
