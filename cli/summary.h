#pragma once

// The summary line is the engine's, shared with the window.
#include "engine/run_summary.h"
