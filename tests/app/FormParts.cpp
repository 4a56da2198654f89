/*
 * Gathers the parts of the window and its bridge for the tests; the braces fill the struct by
 * position, so keep its field order.
 */
#include "app/bridge/Bridge_p.h"
#include "app/window/Unit1_p.h"

TForm1Parts TestParts(const TForm1& f)
{
    const TBridgeParts b = TestParts(*f.bridge_);
    return {f.GroupBox1, f.cp,        f.port_box,  f.Label1,     f.Baud_box,   f.Label2,
            f.GroupBox2, f.Label3,    f.Label4,    f.RemotePort, f.remotehost, f.asbroadcast_chk,
            f.Button3,   b.udp,       f.appstore,  f.FormStore,  f.aktiv_chk,  b.forwarder};
}
