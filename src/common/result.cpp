// Error and Result are header-only; this unit keeps the core library non-empty on every build.
#include "common/result.h"
