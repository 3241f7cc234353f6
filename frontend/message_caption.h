// The caption of the application's message boxes, the same for all of them.
#pragma once

#define QUILLEX_MESSAGE_CAPTION "Demo"
