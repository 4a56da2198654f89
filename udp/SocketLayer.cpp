#include "udp/SocketLayer.h"
