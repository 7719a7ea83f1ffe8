// Exception classes are header-only; this unit keeps their vtables in one place.
#include "app/MvException.h"
