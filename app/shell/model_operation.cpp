/*
 * Spawns a model operation as an unkept task on the main executor. The coroutine's own shared_ptr
 * parameter keeps the model alive until the operation ends.
 */
#include "app/shell/model_operation.h"

namespace velunor {

namespace {
async::Task<void> runModelOperation(std::shared_ptr<VelunorModel> model, ModelOperation operation) {
    co_await operation(*model);
}
}  // namespace

async::TaskHandle startModelOperation(async::Executor& mainExecutor, std::shared_ptr<VelunorModel> model,
                                      ModelOperation operation) {
    return async::spawn(mainExecutor, runModelOperation(std::move(model), std::move(operation)));
}

}  // namespace velunor
