// Writes a settings file for the headless run and becomes it, so the benchmark can run
// `brixel --headless` (or brixeld, the service program) as it runs any bridging command:
//   headless_host [--brixeld] SERIAL-PATH TARGET-ADDRESS UDP-PORT
// The file is headless-PORT.xml beside this program, written anew each time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/bridge/BridgeSettings.h"

int main(int argc, char** argv)
{
    const bool service = argc == 5 && !std::strcmp(argv[1], "--brixeld");
    if (service) {
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s [--brixeld] SERIAL-PATH TARGET-ADDRESS UDP-PORT\n", argv[0]);
        return 2;
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, n > 0 ? std::size_t(n) : 0);
    folder = folder.substr(0, folder.rfind('/'));
    const std::string file = folder + "/headless-" + argv[3] + ".xml";

    BridgeSettings settings;
    settings.port = argv[1];
    settings.host = argv[2];
    settings.udpPort = std::atoi(argv[3]);
    if (!WriteBridgeSettings(settings, file)) {
        std::fprintf(stderr, "headless_host: cannot write %s\n", file.c_str());
        return 1;
    }
    const char* program = service ? BRIXELD_PROGRAM : BRIXEL_PROGRAM;
    execl(program, service ? "brixeld" : "brixel", "--headless", "--settings", file.c_str(),
          static_cast<char*>(nullptr));
    std::perror(program);
    return 1;
}
