// The operator table: one row per operator code, holding every fact of the
// operator that the library's machinery needs (its printed texts, its
// kernel, how the executor splits and meets it, its work buffer, the half
// table it reads).
#pragma once

#include "ggml-impl.h"

// How the executor splits a node of the operator into tasks.
enum ggml_task_policy {
    GGML_TASKS_ONE,  // one task, on the caller
    GGML_TASKS_ROWS, // one task per thread, over the rows; INIT and FINALIZE
                     // do nothing, and nodes too small for a meeting of the
                     // workers run every task on the caller
    GGML_TASKS_ALL,  // one task per thread
};

struct ggml_op_row {
    enum ggml_op op;    // the row's own code (rows are in code order)
    const char *label;  // printed by the graph printer
    const char *symbol; // written into graph exports

    // Runs one task of one phase of a node; nullptr for leaves and views,
    // which need no computation.
    void (*forward)(const struct ggml_compute_params *params, struct ggml_tensor *node);

    enum ggml_task_policy tasks;

    // Bytes of work buffer a node needs on n tasks; nullptr: none. Operand
    // types the kernel does not take stop the process.
    size_t (*work_size)(const struct ggml_tensor *node, int n);

    // True when the node's FINALIZE must wait for every COMPUTE task (it
    // combines their results); nullptr: FINALIZE does nothing, and each task
    // runs it right after its COMPUTE.
    bool (*finalize_meets)(const struct ggml_tensor *node);

    // The half table a node reads one entry per element (none: nullptr), and
    // whether its inputs can be positive (the soft-max's are differences to
    // the row's maximum: zero or negative).
    const ggml_fp16_t *half_table;
    bool half_table_positive;

    // True when the kernel reads only the shape of the second operand, never
    // its elements (the repetition: the shape it fills).
    bool src1_shape_only = false;
};

extern const struct ggml_op_row ggml_op_table[GGML_OP_COUNT];

// The row of a node's operator; a code outside the table stops the process.
const struct ggml_op_row &ggml_op_row_of(const struct ggml_tensor *node);
