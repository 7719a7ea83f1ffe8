// All shared helpers at once, for the tools and tests that use many of them. The engine's own
// files include the subject headers they need.
#pragma once

#include "app/MvAddress.h"
#include "app/MvFolders.h"
#include "app/MvText.h"
#include "app/MvTimeOfDay.h"
