// What the diagnostics export records of the application's own state.
#pragma once

#include "app/diagnostics/diagnostics_records.h"

namespace velunor {

class VelunorModel;

// The model's state as the export records it, read now: the model is not asked to refresh first.
DiagnosticsAppSnapshot makeDiagnosticsAppSnapshot(const VelunorModel& model);

}  // namespace velunor
