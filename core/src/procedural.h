// Procedural memory: behaviour patterns. No operation of the engine makes or changes a
// pattern; consolidation counts them and the context document lists the frequent ones. The
// record itself lives below storage, in records/pattern.h.
#pragma once

#include "records/pattern.h"
