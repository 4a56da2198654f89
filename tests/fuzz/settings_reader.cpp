// Any bytes as the settings file: parse, read every value by every type, save, re-read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/SettingsRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string fault = fuzz::SettingsRoundTripFault(std::string(reinterpret_cast<const char*>(data), size));
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
