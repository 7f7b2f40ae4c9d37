// The checked enum-name tables live with the wire protocol, the lowest layer that names enum cases;
// the model's users keep finding them here.
#pragma once

#include "shared/enum_names.h"
