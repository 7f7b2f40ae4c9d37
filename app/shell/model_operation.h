// Starting a model operation from a button or a hotkey: the handler returns at once and the
// operation runs as a task of its own on the main executor, keeping the model alive until it ends.
// Nothing keeps or cancels the task; the outcome reaches the screen through the model.
#pragma once

#include <functional>
#include <memory>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/model/velunor_model.h"

namespace velunor {

using ModelOperation = std::function<async::Task<void>(VelunorModel&)>;

// The operation is called on the main executor in a later turn, so it reads the model's state as it
// is then, not as it was when the user pressed.
async::TaskHandle startModelOperation(async::Executor& mainExecutor, std::shared_ptr<VelunorModel> model,
                                      ModelOperation operation);

}  // namespace velunor
