// Listing the modules that link servers share.
#pragma once

#include "ShareOptions.h"

// Prints one line per shared module found; exit status 0.
int ListShared_Run(const ShareOptions& options);
