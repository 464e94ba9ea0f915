#include "core/ConfigCheck.h"

#include <cstdio>

namespace core {

int run_check_config()
{
    std::puts("check-config: not available yet");
    return 1;
}

} // namespace core
