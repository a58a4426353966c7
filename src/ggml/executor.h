// Internal interface of the graph executor beyond ggml-impl.h: the planning
// step on its own, so that task counts and work-buffer needs can be examined
// without running any kernel, which phases need a meeting of all tasks, and
// the timing hook's state for the graph builder.
#pragma once

#include "ggml-impl.h"

#include <vector>

// Sets n_tasks of every node of the graph for a run on n_threads threads and
// returns the largest work-buffer need of any node in bytes (0 when none
// needs one). Unsupported operand types stop the process.
size_t ggml_graph_plan(struct ggml_cgraph *cgraph, int n_threads);

// True when the caller runs every task of the node itself, one after the
// other in task order (the split is the same as on the workers, and so are
// the bits): single-task nodes, and element-wise nodes too small to be worth
// a meeting.
bool ggml_node_runs_on_caller(const struct ggml_tensor *node);

// The hand-outs to the workers that a run of the graph on n_threads threads
// makes (after planning it), in order: for each, the indices of the nodes it
// carries, the first one's where it stood in graph order and the later ones
// taken along from further on (see the batches in compute.cpp).
std::vector<std::vector<int>> ggml_graph_hand_outs(struct ggml_cgraph *cgraph, int n_threads);

// False when the node's FINALIZE phase is known to do nothing: then each
// task runs it right after its COMPUTE task, without waiting for the others.
bool ggml_finalize_needs_meeting(const struct ggml_tensor *node);

// The installed timing hook (none when off) and its user data.
ggml_profile_fn ggml_profile_hook(void **user_data);

// The monotonic clock the hook's times are read from, in nanoseconds.
int64_t ggml_profile_clock_ns(void);
