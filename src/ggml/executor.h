// Internal interface of the graph executor beyond ggml-impl.h: the planning
// step on its own, so that task counts and work-buffer needs can be examined
// without running any kernel.
#pragma once

#include "ggml-impl.h"

// Sets n_tasks of every node of the graph for a run on n_threads threads and
// returns the largest work-buffer need of any node in bytes (0 when none
// needs one). Unsupported operand types stop the process.
size_t ggml_graph_plan(struct ggml_cgraph *cgraph, int n_threads);
