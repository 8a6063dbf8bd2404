#pragma once

// plover's text conversions live in one module, host/text.h; this name is kept for the
// library folders that include it.
#include "host/text.h"
