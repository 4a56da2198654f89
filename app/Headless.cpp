#include "app/Headless.h"

#include <cstdio>

int RunHeadless(const QString&, int, char**)
{
    std::fputs("Brixel: headless mode is not built yet\n", stderr);
    return 1;
}
