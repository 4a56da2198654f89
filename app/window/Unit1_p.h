#pragma once
// The main window's parts, for tests and the benchmark, which drive them as a user would;
// the program itself neither includes this nor defines it: tests/app/FormParts.cpp does, and
// takes the bridge's parts (its port, udp, forwarder) from the bridge's own test accessor.
#include "app/window/Unit1.h"

class Forwarder;

struct TForm1Parts {
    QGroupBox* GroupBox1;
    TComPort* cp;
    TComComboBox* port_box;
    QLabel* Label1;
    TComComboBox* Baud_box;
    QLabel* Label2;
    QGroupBox* GroupBox2;
    QLabel* Label3;
    QLabel* Label4;
    TJvSpinEdit* RemotePort;
    TJvIPAddress* remotehost;
    QCheckBox* asbroadcast_chk;
    QPushButton* Button3;
    TUdpSockUtil* udp;
    TJvAppXMLFileStorage* appstore;
    TJvFormStorage* FormStore;
    QCheckBox* aktiv_chk;
    Forwarder* forwarder;  // not a part of the form: what the bridge runs on
};

// Every part of `form`, in declared order.
TForm1Parts TestParts(const TForm1& form);
