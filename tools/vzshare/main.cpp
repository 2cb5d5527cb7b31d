// vzshare: shares a USB module with other programs and hosts, or lists the
// modules that are shared.
#include <cstdio>
#include <string>

#include "ListShared.h"
#include "ShareModule.h"
#include "ShareOptions.h"

int main(int argc, char** argv) {
    // Before any thread exists, so none of them takes a stop signal.
    ShareModule_BlockStopSignals();
    ShareOptions options;
    std::string error;
    if (!ShareOptions_Parse(argc, argv, &options, &error)) {
        fprintf(stderr, "vzshare: %s\n%s", error.c_str(), kShareUsage);
        return 2;
    }
    if (options.help) {
        printf("%s", kShareUsage);
        return 0;
    }
    return options.list ? ListShared_Run(options) : ShareModule_Run(options);
}
