// The imaging library's name for the held-raise helper of the user-interface library, which the GIF
// and wide-control libraries below the imaging library share.
#pragma once
#include "uiheldraise.h"

using TIEHeldRaise = ui::THeldRaise;
