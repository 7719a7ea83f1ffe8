// All shared helpers at once, for the tools and tests that use many of them. The engine's own
// files include the subject headers they need.
#pragma once

#include "base/MvAddress.h"
#include "base/MvFolders.h"
#include "base/MvText.h"
#include "base/MvTimeOfDay.h"
