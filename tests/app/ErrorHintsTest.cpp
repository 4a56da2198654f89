// The informative line under an error box's message: which errors get one, and that the window
// shows it under the unchanged message.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/bridge/ErrorHints.h"
#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/window/Unit1_p.h"
#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "serial/EComPort.h"
#include "tests/app/FormHarness.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"
#include "udp/UdpSockUtil.h"

TEST(ErrorHint, OnlyErrorsWithAClearCauseGetALine)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* port;
        const char* hint;
    };
    const Case cases[] = {
        {"no permission", [] { throw EComPort(CError_OpenFailed, EACCES); }, "/dev/ttyUSB0",
         "Kein Zugriff auf /dev/ttyUSB0. Abhilfe: sudo adduser $USER dialout, danach ab- und wieder anmelden."},
        {"a bare name lives under /dev", [] { throw EComPort(CError_OpenFailed, EACCES); }, "ttyS1",
         "Kein Zugriff auf /dev/ttyS1. Abhilfe: sudo adduser $USER dialout, danach ab- und wieder anmelden."},
        {"no such device", [] { throw EComPort(CError_OpenFailed, ENOENT); }, "COM1",
         "Das Gerät /dev/COM1 gibt es nicht. Bitte einen Port aus der Liste wählen."},
        {"locked by another program", [] { throw EComPort(CError_OpenFailed, EAGAIN); }, "/dev/ttyACM0",
         "/dev/ttyACM0 ist von einem anderen Programm belegt. Abhilfe: das Programm beenden; welches es ist, zeigt "
         "fuser -v /dev/ttyACM0."},
        {"held exclusively by another program", [] { throw EComPort(CError_OpenFailed, EBUSY); },
         "/dev/serial/by-id/usb-FTDI-if00",
         "/dev/serial/by-id/usb-FTDI-if00 ist von einem anderen Programm belegt. Abhilfe: das Programm beenden; "
         "welches es ist, zeigt fuser -v /dev/serial/by-id/usb-FTDI-if00."},
        // Socket errors by their code and call; the text plays no part.
        {"UDP port taken", [] { throw EUSUError("any text", 10048, "Bind"); }, "COM1",
         "Der UDP-Port 5000 ist von einem anderen Programm belegt. Abhilfe: das Programm beenden "
         "(ss -ulpn 'sport = :5000' zeigt es) oder einen anderen UDP-Port wählen."},
        {"no receiver's address", [] { throw EUSUError("any text", 10049, "SendTo"); }, "COM1",
         "An diese Adresse kann nicht gesendet werden. Abhilfe: unter \"IP Adresse\" die Adresse des Empfängers "
         "eintragen."},
        {"no route to the network", [] { throw EUSUError("any text", 10051, "SendTo"); }, "COM1",
         "Es gibt keinen Weg zum Empfänger. Abhilfe: Kabel, WLAN und die IP-Adresse prüfen."},
        {"no route to the host", [] { throw EUSUError("any text", 10065, "SendTo"); }, "COM1",
         "Es gibt keinen Weg zum Empfänger. Abhilfe: Kabel, WLAN und die IP-Adresse prüfen."},
        // No clear cause: the message stands alone.
        {"another open failure", [] { throw EComPort(CError_OpenFailed, EIO); }, "/dev/ttyUSB0", ""},
        {"not an open failure", [] { throw EComPort(CError_SetStateFailed, EACCES); }, "/dev/ttyUSB0", ""},
        {"10048 from another call", [] { throw EUSUError("any text", 10048, "SendTo"); }, "COM1", ""},
        {"another bind failure", [] { throw EUSUError("any text", 10013, "Bind"); }, "COM1", ""},
        {"the text of a taken port without its code",
         [] { throw EUSUError("Windows-Socket-Fehler: Address already in use (10048), bei API 'Bind'"); }, "COM1", ""},
        {"10048 in another kind of error", [] { throw Exception("(10048), bei API 'Bind'"); }, "COM1", ""},
        {"not ours", [] { throw std::runtime_error("disk full"); }, "COM1", ""},
    };
    // In broadcast mode, no route is no default route: the subnet's address is the way.
    EXPECT_NE(ErrorHint(EUSUError("any text", 10051, "SendTo"), "COM1", 5000, true).find("Broadcast-Adresse des Netzes"),
              std::string::npos);
    EXPECT_EQ(ErrorHint(EUSUError("any text", 10051, "SendTo"), "COM1", 5000, false),
              "Es gibt keinen Weg zum Empfänger. Abhilfe: Kabel, WLAN und die IP-Adresse prüfen.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            FAIL() << "nothing raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(ErrorHint(e, c.port, 5000), c.hint);
        }
    }
}

TEST(ErrorHint, TheWindowShowsItUnderTheUnchangedMessage)
{
    struct Case {
        int code;
        const char* hint;
    };
    const Case cases[] = {
        {EACCES, "Kein Zugriff auf /dev/ttyUSB7. Abhilfe: sudo adduser $USER dialout, danach ab- und wieder anmelden."},
        {ENOENT, "Das Gerät /dev/ttyUSB7 gibt es nicht. Bitte einen Port aus der Liste wählen."},
        {EAGAIN, "/dev/ttyUSB7 ist von einem anderen Programm belegt. Abhilfe: das Programm beenden; welches es ist, "
                 "zeigt fuser -v /dev/ttyUSB7."},
        {EBUSY, "/dev/ttyUSB7 ist von einem anderen Programm belegt. Abhilfe: das Programm beenden; welches es ist, "
                "zeigt fuser -v /dev/ttyUSB7."},
        {EPERM, "Kein Zugriff auf /dev/ttyUSB7. Abhilfe: sudo adduser $USER dialout, danach ab- und wieder anmelden."},
        {EIO, ""},
    };
    FakeCommDevices devices;
    FormHarness h;
    TForm1& f = h.Open();
    TComPortInternals::SetDeviceFactory(*TestParts(f).cp, &devices);
    TestParts(f).cp->SetPort("/dev/ttyUSB7");
    TestParts(f).remotehost->SetText(QStringLiteral("127.0.0.1"));  // a target a datagram can reach
    QCheckBox* aktiv = TestParts(f).aktiv_chk;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        devices.Fail("Open", 1, c.code);
        aktiv->click();
        ASSERT_FALSE(h.Errors().Shown().empty());
        const ShownError& shown = h.Errors().Shown().back();
        EXPECT_EQ(shown.caption, "Brixel");
        EXPECT_EQ(shown.text, "Unable to open com port (win error code: " + std::to_string(c.code) + ")");
        EXPECT_EQ(shown.hint, c.hint);
        if (aktiv->isChecked())  // waiting for the device; a held port left it off
            aktiv->click();
    }
    EXPECT_EQ(h.Errors().Shown().size(), std::size(cases));
}

TEST(ErrorHint, TheWindowNamesTheUdpPortAnotherProgramHolds)
{
    std::string why;
    std::unique_ptr<UdpReceiver> other = UdpReceiver::Open("0.0.0.0", 0, &why);
    ASSERT_TRUE(other) << why;
    PtyPair pty;
    FormHarness h;
    TForm1& f = h.Open();
    TestParts(f).cp->SetPort(pty.SlavePath());
    TestParts(f).RemotePort->SetValue(other->Port());
    // Not of this machine, so sent from the target's port; the bind fails before any send.
    TestParts(f).remotehost->SetText(QStringLiteral("192.0.2.1"));
    TestParts(f).aktiv_chk->click();
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].text, "Windows-Socket-Fehler: Address already in use (10048), bei API 'Bind'");
    const std::string port = std::to_string(other->Port());
    EXPECT_EQ(h.Errors().Shown()[0].hint, "Der UDP-Port " + port +
                                              " ist von einem anderen Programm belegt. Abhilfe: das Programm beenden "
                                              "(ss -ulpn 'sport = :" + port + "' zeigt es) oder einen anderen UDP-Port wählen.");
}

TEST(ErrorHint, AFailingHintLeavesTheMessageAndAnAbortStaysSilent)
{
    ErrorRecorder errors;
    Application().SetErrorHint([](const std::exception&) -> std::string { throw std::runtime_error("hint"); });
    Application().Guard([] { throw Exception("the message"); });
    Application().SetErrorHint([](const std::exception&) { return std::string("a hint"); });
    Application().Guard([] { throw EAbort("quiet"); });
    Application().Guard([] { throw Exception("again"); });
    Application().SetErrorHint(nullptr);
    ASSERT_EQ(errors.Shown().size(), 2u);
    EXPECT_EQ(errors.Shown()[0].text, "the message");
    EXPECT_EQ(errors.Shown()[0].hint, "");
    EXPECT_EQ(errors.Shown()[1].text, "again");
    EXPECT_EQ(errors.Shown()[1].hint, "a hint");
}
