// Exception classes are header-only; this unit keeps their vtables in one place.
#include "base/MvException.h"
