#include "app/bridge/Forwarder.h"

#include "framework/Application.h"
#include "udp/UdpSockUtil.h"

Forwarder::Forwarder(TComPort& port, TUdpSockUtil& udp, std::function<std::optional<bool>()> broadcastChoice)
    : choice_(udp, std::move(broadcastChoice)),
      batch_(udp, outcome_),
      thread_(port, udp, batch_, choice_, failures_),
      loop_(port, batch_, choice_),
      packed_(port, udp, batch_, choice_, outcome_)
{
    udp.SetOnWriteReady([this](TObject*) { WriteReady(); });
}

Forwarder::~Forwarder()
{
    // Before any part it uses goes.
    thread_.End(false);
}

void Forwarder::Started(const std::string& remoteHost)
{
    Halt();
    choice_.Started(remoteHost);
    batch_.Clear();
    // A new run of the bridge tells of its first failure again.
    failures_.NewRun();
}

void Forwarder::Stopped()
{
    Halt();
    batch_.Clear();
    packed_.Clear();
}

void Forwarder::Run()
{
    // Packing cuts by line, sentence or gap: it stays with the loop and its timer.
    if (Threaded() || packed_.On())
        return;
    thread_.Start();
}

void Forwarder::BroadcastChanged()
{
    if (!Threaded() || !choice_.Changed())
        return;
    // The thread sends with the settings it started with: it starts again with the new ones.
    Halt();
    Run();
}

void Forwarder::SetOnHandled(std::function<void()> handler)
{
    // The thread calls it: set while none runs.
    const bool threaded = Threaded();
    Halt();
    counts_.SetOnHandled(std::move(handler));
    if (threaded)
        Run();
}

void Forwarder::Forward(int count)
{
    if (Threaded())
        return;
    if (packed_.On()) {
        packed_.Read();
        return;
    }
    loop_.Forward(count);
}

void Forwarder::WriteReady()
{
    // The thread waits for room itself.
    if (Threaded() || !WaitingForRoom())
        return;
    Application().Guard([this] {
        if (packed_.On())
            packed_.RoomCame();
        else
            loop_.RoomCame();
    });
}
