/*
 * Drives a drop-down of serial port settings through its setters and through real key, mouse and
 * focus events, and checks three things: what it shows, what it holds as its choice, and what
 * reaches the bound port. The fixture installs a fake source of port names before the box exists,
 * so no hardware is read and a test can change or fail the listing midway. A test usually picks a
 * property, binds a port, sets AutoApply and then acts as the user. The shared counter of OnChange
 * calls tells a user's choice from a selection made by code, which must leave it at 0.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QAbstractItemView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QImage>
#include <QLineEdit>
#include <cerrno>
#include <memory>
#include <vector>

#include "framework/Component.h"
#include "serial/CPortCtl.h"
#include "serial/ComPortKeeper.h"
#include "serial/ComTexts.h"
#include "serial/EComPort.h"
#include "tests/selectors/FakeComPorts.h"
#include "tests/selectors/TypedPath.h"
#include "tests/support/ErrorRecorder.h"

namespace {

QStringList Items(const QComboBox& box)
{
    QStringList items;
    for (int i = 0; i < box.count(); ++i)
        items.push_back(box.itemText(i));
    return items;
}

// What a user does on the focused drop-down: one step down the list.
void PressDown(QComboBox& box)
{
    // sendEvent() delivers at once, so the box has finished handling the key when this helper
    // returns and the test can check the result on the next line.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(&box, &press);
}

// What a user does with the mouse: open the list and click an item.
void ClickItem(QComboBox& box, int index)
{
    // The list must be open first: the item's rectangle is taken from the laid-out view, and the
    // mouse events go to that view's viewport.
    box.showPopup();
    QAbstractItemView* view = box.view();
    QWidget* viewport = view->viewport();
    // visualRect() is in viewport coordinates, which is what the event's local position needs; the
    // global position is derived from the same point so that the two agree.
    const QPointF at = view->visualRect(view->model()->index(index, 0)).center();
    const QPointF global = viewport->mapToGlobal(at);
    for (QEvent::Type type : {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // Follows Qt's convention: the button is the one that caused the event, so a move has
        // none, while the buttons are those still down afterwards, so the release already reports
        // none.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent event(type, at, global, button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &event);
    }
}

// A port whose control block is always refused, as an open device may refuse it.
class RefusingPort : public TComPort {
public:
    using TComPort::TComPort;

protected:
    // Throws wherever the port tries to hand its settings to the device. EINVAL travels along as
    // the system error code and turns up again in the text that the refusal test expects.
    void ApplyControlBlock() override { throw EComPort(CError_SetStateFailed, EINVAL); }
};

// Members are built in order and destroyed in reverse. The window, if one was made, goes first and
// takes the box with it, then the form destroys the components it still owns, and the fake port
// source is removed last.
class ComComboBoxTest : public ::testing::Test {
protected:
    // Deliberately unsorted and in mixed case, so that the expected order COM1, COM10, COM2, com3
    // proves that the box sorts the names itself, as text and not by number.
    FakeComPorts ports{{"COM2", "com3", "COM10", "COM1"}};
    TComponent form{nullptr};
    TComPort* port = new TComPort(&form);
    TComComboBox* box = new TComComboBox(&form);
    int changes = 0;
    // Made by ShowInWindow; it owns the box from then on.
    std::unique_ptr<QWidget> window;
    QLineEdit* elsewhere = nullptr;

    // Each OnChange must name the box as its sender. Tests compare the counter with 0 to prove
    // that code selected something without reporting a user's choice.
    void SetUp() override { box->SetOnChange([this](TObject* sender) { EXPECT_EQ(sender, box); ++changes; }); }

    // Puts the box beside another widget in a shown, active window, so that focus moves as on a screen.
    void ShowInWindow()
    {
        window = std::make_unique<QWidget>();
        window->resize(320, 40);
        // Both children are added before show(), since showing a window shows the children it
        // already has, while a child added to a visible window stays hidden until it is shown
        // itself.
        box->setParent(window.get());
        box->setGeometry(0, 0, 145, 21);
        elsewhere = new QLineEdit(window.get());
        elsewhere->setGeometry(160, 0, 100, 21);
        window->show();
        QApplication::setActiveWindow(window.get());
        // Focus events reach widgets only in the active window, so the tests that type or move the
        // focus depend on this wait having succeeded.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
};

TEST_F(ComComboBoxTest, EachPropertyListsItsTextsAndSelectsTheFirstWithoutAPort)
{
    struct Case {
        TComProperty property;
        QStringList items;
    };
    const Case cases[] = {
        {cpBaudRate, {"Custom", "110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200",
                      "38400", "56000", "57600", "115200", "128000", "256000"}},
        {cpPort, {"COM1", "COM10", "COM2", "com3"}},
        {cpDataBits, {"5", "6", "7", "8"}},
        {cpStopBits, {"1", "1.5", "2"}},
        {cpParity, {"None", "Odd", "Even", "Mark", "Space"}},
        {cpFlowControl, {"Hardware", "Software", "None", "Custom"}},
        {cpNone, {}},
    };
    // One box runs through all the properties in turn, so each assignment must also replace the
    // items left by the one before; cpNone comes last and must leave the list empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.property));
        box->SetComProperty(c.property);
        EXPECT_EQ(box->ComProperty(), c.property);
        EXPECT_EQ(Items(*box), c.items);
        EXPECT_EQ(box->ItemIndex(), c.items.isEmpty() ? -1 : 0);
        EXPECT_EQ(box->Text(), c.items.isEmpty() ? "" : c.items[0].toStdString());
    }
    // Holds for cpNone, the last case of the loop. A port selector, in contrast, is editable, so
    // that a path can be typed into it.
    EXPECT_FALSE(box->isEditable());
    EXPECT_EQ(changes, 0);
}

TEST_F(ComComboBoxTest, BindingAPortSelectsItsValueAndAppliesNothing)
{
    struct Case {
        TComProperty property;
        std::function<void(TComPort&)> setUp;
        int index;
    };
    // Indexes count from 0 in the list as shown. For the rates, Custom is 0, 9600 is 7 and 115200
    // is 13. COM10 is 1, because text order puts it right after COM1, and the unlisted COM7 gives
    // -1.
    const Case cases[] = {
        {cpPort, [](TComPort& p) { p.SetPort("COM7"); }, -1},
        {cpPort, [](TComPort& p) { p.SetPort("COM10"); }, 1},
        {cpPort, [](TComPort& p) { p.SetPort("Com3"); }, 3},  // listed as com3
        {cpBaudRate, [](TComPort& p) { p.SetBaudRate(br115200); }, 13},
        {cpBaudRate, [](TComPort& p) { p.SetBaudRate(brCustom); }, 0},
        {cpDataBits, [](TComPort& p) { p.SetDataBits(dbSeven); }, 2},
        {cpStopBits, [](TComPort& p) { p.SetStopBits(sbTwoStopBits); }, 2},
        {cpParity, [](TComPort& p) { p.Parity().SetBits(prEven); }, 2},
        {cpFlowControl, [](TComPort&) {}, 2},  // the defaults read as "None"
        {cpFlowControl, [](TComPort& p) { p.FlowControl().SetXonXoffIn(true); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(box->Text());
        TComPort bound(nullptr);
        c.setUp(bound);
        // Taken after the case's setup and compared after binding: a port named Com3 selects the
        // item com3 but must keep its own spelling.
        const std::string portName = bound.Port();
        box->SetComProperty(c.property);
        box->SetComPort(&bound);
        EXPECT_EQ(box->ComPort(), &bound);
        EXPECT_EQ(box->ItemIndex(), c.index) << int(c.property);
        EXPECT_EQ(bound.Port(), portName);  // never written back, not even in the item's case
        // Unbinds before the port goes out of scope, so the next case changes the property of a
        // box that has no port.
        box->SetComPort(nullptr);
    }
    EXPECT_EQ(changes, 0);
}

TEST_F(ComComboBoxTest, FoundItemIsHeldWithItsOwnCase)
{
    port->SetPort("Com3");
    box->SetComProperty(cpPort);
    box->SetComPort(port);
    // Select() gives the setting the box itself holds. It takes the spelling of the found item,
    // while the port keeps the spelling it was given.
    EXPECT_EQ(box->Select().Port(), "com3");
    EXPECT_EQ(port->Port(), "Com3");
}

TEST_F(ComComboBoxTest, ChangingThePropertyOfABoundBoxSelectsThePortsValue)
{
    port->SetBaudRate(br57600);
    // Binds before a property is chosen, the reverse of the usual order. The port's value must
    // then be looked up when the list is filled, not only when the port is bound.
    box->SetComPort(port);
    EXPECT_EQ(box->ItemIndex(), -1);  // cpNone: nothing listed yet
    box->SetComProperty(cpBaudRate);
    EXPECT_EQ(box->Text(), "57600");
    box->SetComProperty(cpNone);
    EXPECT_EQ(box->count(), 0);
    EXPECT_EQ(box->ItemIndex(), -1);
}

TEST_F(ComComboBoxTest, UsersChoiceAppliesAtOnceWithAutoApply)
{
    box->SetComProperty(cpBaudRate);
    box->SetComPort(port);
    box->SetAutoApply(true);
    // AutoApply is already on and a port is bound, so only the source of the selection, code
    // instead of a user, keeps 14400 from the port.
    box->SetText("14400");
    EXPECT_EQ(port->BaudRate(), br9600);  // selecting from code applies nothing
    EXPECT_EQ(changes, 0);
    // Steps from 14400, item 8, to 19200, item 9. The click further down picks item 13, which is
    // 115200, so the keyboard and the mouse must both apply and both report once.
    PressDown(*box);
    EXPECT_EQ(box->Text(), "19200");
    EXPECT_EQ(port->BaudRate(), br19200);
    EXPECT_EQ(changes, 1);
    ClickItem(*box, 13);
    EXPECT_FALSE(box->view()->isVisible());
    EXPECT_EQ(box->Text(), "115200");
    EXPECT_EQ(port->BaudRate(), br115200);
    EXPECT_EQ(changes, 2);
}

TEST_F(ComComboBoxTest, UsersChoiceWithoutAutoApplyIsOnlyHeld)
{
    box->SetComProperty(cpBaudRate);
    box->SetComPort(port);
    EXPECT_EQ(box->Text(), "9600");
    // The port's default rate of 9600 selects item 7, so one step down holds 14400. OnChange is
    // still raised, as it reports the choice and not its application.
    PressDown(*box);
    EXPECT_EQ(box->Select().BaudRate(), br14400);
    EXPECT_EQ(port->BaudRate(), br9600);
    EXPECT_EQ(changes, 1);
}

TEST_F(ComComboBoxTest, UsersChoiceOfAPortNameGoesToThePort)
{
    port->SetPort("COM1");
    box->SetComProperty(cpPort);
    box->SetComPort(port);
    box->SetAutoApply(true);
    // One step down from COM1 is COM10 and not COM2, because the names are sorted as text.
    PressDown(*box);
    EXPECT_EQ(port->Port(), "COM10");
}

namespace {
// An owner that keeps its port's name and rate: it records what it is asked and changes nothing.
class RecordingKeeper : public TComponent, public TComPortKeeper {
public:
    using TComponent::TComponent;
    void ChoosePort(const std::string& name) override { asked.push_back("port " + name); }
    void ChooseBaudRate(TBaudRate rate) override { asked.push_back("rate " + BaudRateToStr(rate)); }
    std::vector<std::string> asked;
};
}  // namespace

// The port's owner is what decides the route: if it is a TComPortKeeper, a chosen name or rate
// becomes a request to it, and the port changes only if the keeper acts on that request.
TEST_F(ComComboBoxTest, AChoiceOfNameOrRateOnAPortWhoseOwnerKeepsItIsAskedOfTheOwner)
{
    struct Case {
        TComProperty property;
        std::vector<std::string> asked;
    };
    // Each case is one step down from the port's starting value: COM1 to COM10, 9600 to 14400,
    // None to Odd. Only the first two are requests to the keeper.
    const Case cases[] = {
        {cpPort, {"port COM10"}},
        {cpBaudRate, {"rate 14400"}},
        {cpParity, {}},  // the keeper keeps name and rate alone: the rest goes through the setter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        RecordingKeeper keeper(nullptr);
        // Passing the keeper as owner is the only link between the two; the box is never told
        // about it.
        auto* kept = new TComPort(&keeper);
        kept->SetPort("COM1");
        // Declared after the keeper, so the selector is destroyed first, while the port it is
        // bound to still exists.
        auto selector = std::make_unique<TComComboBox>(nullptr);
        selector->SetComProperty(c.property);
        selector->SetComPort(kept);
        selector->SetAutoApply(true);
        PressDown(*selector);
        EXPECT_EQ(keeper.asked, c.asked);
        EXPECT_EQ(kept->Port(), "COM1");
        EXPECT_EQ(kept->BaudRate(), br9600);
        // Parity proves the other route: it reaches the port directly and becomes odd, while the
        // keeper is asked nothing. In the other two cases it stays at none.
        EXPECT_EQ(kept->Parity().Bits(), c.property == cpParity ? prOdd : prNone);
    }
}

// The exception must end inside the box and be shown as an error. Three things are then fixed: the
// box keeps the new choice, the port has already stored it, and OnChange is not raised, as the
// choice was not carried through.
TEST_F(ComComboBoxTest, RefusedSettingIsShownAndTheChoiceStays)
{
    ErrorRecorder errors;
    RefusingPort refusing(nullptr);
    box->SetComProperty(cpBaudRate);
    box->SetComPort(&refusing);
    box->SetAutoApply(true);
    PressDown(*box);  // would cross the event dispatch if not caught
    ASSERT_EQ(errors.Shown().size(), 1u);
    EXPECT_EQ(errors.LastText(), "SetCommState function failed (win error code: " + std::to_string(EINVAL) + ")");
    EXPECT_EQ(box->Text(), "14400");
    EXPECT_EQ(refusing.BaudRate(), br14400);  // stored before the device refused it
    EXPECT_EQ(changes, 0);
    // The refusing port is local to the test and dies before the fixture's box, so it is unbound
    // first.
    box->SetComPort(nullptr);
}

// Text and index treat an unknown value differently: a text that is not listed, the empty one
// included, leaves the selection alone, while an index outside the list clears it. With four items
// the valid indexes are 0 to 3, so 4 gives -1.
TEST_F(ComComboBoxTest, TextSelectsIgnoringCaseAndUnlistedKeepsTheSelection)
{
    box->SetComProperty(cpPort);
    box->SetText("com1");
    EXPECT_EQ(box->Text(), "COM1");
    box->SetText("COM3");
    EXPECT_EQ(box->Text(), "com3");
    box->SetText("COM9");
    EXPECT_EQ(box->Text(), "com3");
    box->SetText("");
    EXPECT_EQ(box->Text(), "com3");
    box->SetItemIndex(-1);
    EXPECT_EQ(box->Text(), "");
    box->SetItemIndex(2);
    EXPECT_EQ(box->Text(), "COM2");
    box->SetItemIndex(4);  // beyond the list: nothing selected
    EXPECT_EQ(box->ItemIndex(), -1);
    EXPECT_EQ(changes, 0);
}

TEST_F(ComComboBoxTest, PortListFailureClearsTheListAndPropagates)
{
    box->SetComProperty(cpBaudRate);
    // With an error set, the fake adds one name before it fails. The count of 0 checked below
    // therefore also proves that a half-filled result is thrown away.
    ports.Set({}, EACCES);
    try {
        box->SetComProperty(cpPort);
        FAIL() << "no exception";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Message(), "Registry error (win error code: " + std::to_string(EACCES) + ")");
    }
    // The property is changed even though the listing failed, so the box is a port selector with
    // an empty list and not still a rate selector with the old items.
    EXPECT_EQ(box->ComProperty(), cpPort);
    EXPECT_EQ(box->count(), 0);
    EXPECT_EQ(box->ItemIndex(), -1);

    // No ports and no error is a valid result: the list is empty, nothing is selected and nothing
    // is thrown.
    ports.Set({});
    box->SetComProperty(cpPort);
    EXPECT_EQ(box->count(), 0);
    EXPECT_EQ(box->ItemIndex(), -1);
}

TEST_F(ComComboBoxTest, EveryPortListingAsksAgain)
{
    box->SetComProperty(cpPort);
    ports.Set({"/dev/ttyUSB0"});
    // Assigning the property the box already has is not skipped. It asks the source again, which
    // makes two calls in all.
    box->SetComProperty(cpPort);
    EXPECT_EQ(Items(*box), QStringList{"/dev/ttyUSB0"});
    EXPECT_EQ(ports.Calls(), 2);
}

TEST_F(ComComboBoxTest, OpeningTheListReadsThePortsAgainAndKeepsTheChoice)
{
    // The expected selection follows the port's name and not the old index: an item may move,
    // vanish or appear when the list is read again.
    struct Case {
        const char* name;
        std::vector<std::string> before;  // listed at start, the port on before[chosen]
        int chosen;                       // -1: the port's name is not listed
        std::vector<std::string> after;   // listed when the drop-down opens
        QStringList items;
        const char* selected;             // the selected item, "" for none
    };
    const Case cases[] = {
        {"adapter plugged in", {"/dev/ttyS0", "/dev/ttyUSB0"}, 1, {"/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB0"},
         {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"}, "/dev/ttyUSB0"},
        {"another adapter unplugged", {"/dev/ttyACM0", "/dev/ttyUSB0"}, 1, {"/dev/ttyUSB0"}, {"/dev/ttyUSB0"},
         "/dev/ttyUSB0"},
        {"the chosen adapter unplugged", {"/dev/ttyS0", "/dev/ttyUSB0"}, 1, {"/dev/ttyS0"}, {"/dev/ttyS0"}, ""},
        {"the port's adapter plugged in", {"/dev/ttyS0"}, -1, {"/dev/ttyS0", "/dev/ttyUSB3"},
         {"/dev/ttyS0", "/dev/ttyUSB3"}, "/dev/ttyUSB3"},
        {"nothing changed", {"COM1", "COM2"}, 0, {"COM1", "COM2"}, {"COM1", "COM2"}, "COM1"},
        {"only a case twin listed", {"COM1", "com2"}, 1, {"COM1", "COM2"}, {"COM1", "COM2"}, "COM2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TComponent owner(nullptr);
        auto* cp = new TComPort(&owner);
        auto* selector = new TComComboBox(&owner);
        selector->SetAutoApply(true);
        // The first list must be in place before the property is set, since setting it reads the
        // names at once.
        ports.Set(c.before);
        selector->SetComProperty(cpPort);
        // For a chosen index of -1 the port gets a name missing from the first list; the matching
        // case adds that name to the second list, so opening the drop-down then selects it.
        cp->SetPort(c.chosen >= 0 ? c.before[size_t(c.chosen)] : std::string("/dev/ttyUSB3"));
        selector->SetComPort(cp);
        ASSERT_EQ(selector->ItemIndex(), c.chosen);
        const std::string portName = cp->Port();
        const int callsBefore = ports.Calls();
        ports.Set(c.after);
        selector->showPopup();
        // Opening must ask the source exactly once; the count was taken just before, so the
        // listing done when the property was set is left out.
        EXPECT_EQ(ports.Calls(), callsBefore + 1);
        EXPECT_EQ(Items(*selector), c.items);
        EXPECT_EQ(selector->ItemIndex() < 0 ? QString() : selector->itemText(selector->ItemIndex()), c.selected);
        // In the case-twin row the selected item reads COM2 while the box still shows com2, the
        // port's own spelling.
        EXPECT_EQ(selector->Text(), portName);  // the box shows the port's name, listed or not
        // AutoApply is on here, so a selection moved by the new listing would reach the port if it
        // were taken for a user's choice.
        EXPECT_EQ(cp->Port(), portName);  // nothing applied
        selector->hidePopup();
        // Destroys this case's port and selector together, before the next case changes the fake
        // list.
        owner.DestroyComponents();
    }
    EXPECT_EQ(changes, 0);
}

TEST_F(ComComboBoxTest, OnlyAPortListIsReadAgainWhenItOpens)
{
    box->SetComProperty(cpBaudRate);
    const int calls = ports.Calls();
    box->showPopup();
    box->hidePopup();
    // A rate list is fixed, so opening it must not touch the port source, and its 16 items stay.
    EXPECT_EQ(ports.Calls(), calls);
    EXPECT_EQ(box->count(), 16);
}

// A failure on opening is handled unlike one on setting the property: there the list is cleared
// and the exception reaches the caller, here the error is shown and the old list and selection
// stay usable.
TEST_F(ComComboBoxTest, AFailedListingWhenOpeningIsShownAndKeepsTheList)
{
    ErrorRecorder errors;
    box->SetComProperty(cpPort);
    port->SetPort("COM2");
    box->SetComPort(port);
    ports.Set({}, EACCES);
    box->showPopup();
    box->hidePopup();
    ASSERT_EQ(errors.Shown().size(), 1u);
    EXPECT_EQ(errors.LastText(), "Registry error (win error code: " + std::to_string(EACCES) + ")");
    EXPECT_EQ(Items(*box), (QStringList{"COM1", "COM10", "COM2", "com3"}));
    EXPECT_EQ(box->Text(), "COM2");
}

TEST_F(ComComboBoxTest, EachPortCarriesWhatTheSystemKnowsOfItAsItsTooltip)
{
    // The four ports cover a full set of details, a description alone, a manufacturer alone and,
    // for /dev/pts/3, nothing known at all.
    ComPortDetails ftdi;
    ftdi.description = "FT232R USB UART";
    ftdi.usbManufacturer = "FTDI";
    ftdi.usbProduct = "FT232R USB UART";
    ftdi.serialNumber = "A50285BI";
    // The two ids appear in the tooltip as four hexadecimal digits each, with leading zeros:
    // 0x0403 becomes 0403.
    ftdi.usbVendorId = 0x0403;
    ftdi.usbProductId = 0x6001;
    ftdi.stableName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    ComPortDetails onboard;
    onboard.description = "ttyS0";
    ComPortDetails bare;
    bare.usbManufacturer = "Prolific";
    ports.Set({"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyUSB1", "/dev/pts/3"});
    ports.SetDetails({{"/dev/ttyUSB0", ftdi}, {"/dev/ttyS0", onboard}, {"/dev/ttyUSB1", bare}});
    box->SetComProperty(cpPort);
    // Listed in the box's sorted order, not in the order the ports were set. Details that are
    // missing give no line, and a port without any details shows its own name.
    const QStringList expected[] = {
        {"/dev/pts/3"},
        {"ttyS0"},
        {"FT232R USB UART", "Hersteller: FTDI", "Produkt: FT232R USB UART", "Seriennummer: A50285BI",
         "USB-ID: 0403:6001", "Fester Name: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        {"Hersteller: Prolific"},
    };
    // Must hold before the loop, which pairs each item with its expected tooltip by index.
    ASSERT_EQ(Items(*box), (QStringList{"/dev/pts/3", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"}));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(box->itemData(i, Qt::ToolTipRole).toString(), expected[i].join(u'\n'));
    }
    // A second adapter plugged in later gets its own when the list opens.
    ComPortDetails second = ftdi;
    // Differs from the first adapter only in its serial number, so finding that number at index 1
    // shows that the tooltips were rebuilt along with the list.
    second.serialNumber = "B7001";
    ports.Set({"/dev/ttyUSB0", "/dev/ttyUSB2"});
    ports.SetDetails({{"/dev/ttyUSB0", ftdi}, {"/dev/ttyUSB2", second}});
    box->showPopup();
    box->hidePopup();
    ASSERT_EQ(box->count(), 2);
    EXPECT_TRUE(box->itemData(1, Qt::ToolTipRole).toString().contains("Seriennummer: B7001"));
}

TEST_F(ComComboBoxTest, APortSelectorShowsThePortsNameListedOrNot)
{
    box->SetComProperty(cpPort);
    box->SetAutoApply(true);
    EXPECT_TRUE(box->isEditable());
    port->SetPort("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    box->SetComPort(port);
    EXPECT_EQ(box->ItemIndex(), -1);
    EXPECT_EQ(box->Text(), "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(Items(*box), (QStringList{"COM1", "COM10", "COM2", "com3"}));  // never an item

    // A stored index that disagrees with the port's name (a settings file edited by hand) is stale.
    port->SetPort("/dev/pts/1");
    // Index 0 is COM1, but the port is named /dev/pts/1, so the port's name wins and nothing is
    // selected. After the change to COM2 the same call ends at index 2, that name's place in the
    // list.
    box->SetItemIndex(0);
    EXPECT_EQ(box->Text(), "/dev/pts/1");
    EXPECT_EQ(box->ItemIndex(), -1);
    port->SetPort("COM2");
    box->SetItemIndex(0);
    EXPECT_EQ(box->Text(), "COM2");
    EXPECT_EQ(box->ItemIndex(), 2);

    // A name set from code later is shown from the next paint on.
    box->resize(145, 21);
    port->SetPort("/dev/pts/7");
    // grab() paints the box at once without a window on screen. Painting is the moment when the
    // box notices that the port's name has changed, so no call to the box itself is needed.
    box->grab();
    EXPECT_EQ(box->Text(), "/dev/pts/7");
    EXPECT_EQ(box->ItemIndex(), -1);
    port->SetPort("COM10");
    box->grab();
    EXPECT_EQ(box->ItemIndex(), 1);

    // Other selectors stay plain lists and keep the index they are given.
    TComComboBox baud(nullptr);
    baud.SetComProperty(cpBaudRate);
    baud.SetComPort(port);
    EXPECT_FALSE(baud.isEditable());
    // A rate box accepts -1 although its port has a rate, and painting does not bring the port's
    // value back as it does for a port selector.
    baud.SetItemIndex(-1);
    baud.grab();
    EXPECT_EQ(baud.ItemIndex(), -1);
    EXPECT_EQ(baud.Text(), "");
    baud.SetComPort(nullptr);
    EXPECT_EQ(changes, 0);
}

TEST_F(ComComboBoxTest, ATypedPathIsChosenAsItIsTyped)
{
    struct Case {
        const char* typed;
        const char* port;  // the port's name afterwards
        int itemIndex;
    };
    const Case cases[] = {
        {"/dev/ttyAMA0", "/dev/ttyAMA0", -1},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", -1},
        {"COM1", "COM1", 0},        // not completed to the listed COM10
        {"COM10", "COM10", 1},      // a listed name selects its item
        {"  /dev/pts/4 ", "/dev/pts/4", -1},
        {"ttyS1", "ttyS1", -1},     // a bare name, as a port may be named
    };
    // The keys and the change of focus that end the typing work only in a shown and active window.
    ShowInWindow();
    box->SetComProperty(cpPort);
    box->SetAutoApply(true);
    box->SetComPort(port);
    for (EndTyping way : AllWaysToEndTyping) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(way)) + ": " + c.typed);
            // Puts port and box back to COM2 before each of the 24 runs, four ways of ending times
            // six texts. UpdateSelection() makes the box take up the new name, and the counter is
            // cleared last.
            port->SetPort("COM2");
            box->UpdateSelection();
            changes = 0;
            TypeOver(*box, QString::fromLatin1(c.typed));
            EXPECT_EQ(port->Port(), "COM2");  // nothing is applied while typing
            End(*box, *elsewhere, way);
            EXPECT_EQ(port->Port(), c.port);
            EXPECT_EQ(box->Text(), c.port);
            EXPECT_EQ(box->ItemIndex(), c.itemIndex);
            EXPECT_EQ(changes, 1);
            // Leaving afterwards chooses nothing again.
            box->setFocus();
            elsewhere->setFocus();
            EXPECT_EQ(changes, 1);
        }
    }
}

TEST_F(ComComboBoxTest, TypingThatEndsWithoutAPathChoosesNothing)
{
    ShowInWindow();
    box->SetComProperty(cpPort);
    box->SetAutoApply(true);
    port->SetPort("/dev/ttyUSB1");
    box->SetComPort(port);
    // Passing through the box.
    box->setFocus();
    // Tab ends typing and would choose a path, but here nothing was typed, so the port's name
    // shown in the box must not count as a choice.
    QTest::keyClick(box, Qt::Key_Tab);
    // Typing nothing but blanks.
    TypeOver(*box, QStringLiteral("   "));
    // Blanks are trimmed away, which leaves no path, so the box goes back to the port's name
    // instead of choosing an empty one.
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->Text(), "/dev/ttyUSB1");
    // Escape drops what was typed.
    TypeOver(*box, QStringLiteral("/dev/ttyUSB9"));
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_EQ(box->Text(), "/dev/ttyUSB1");
    // Leaving the box normally chooses what was typed. After Escape there must be nothing left to
    // choose.
    elsewhere->setFocus();
    EXPECT_EQ(port->Port(), "/dev/ttyUSB1");
    EXPECT_EQ(changes, 0);

    // Without AutoApply a typed path is only held, as a picked item is.
    box->SetAutoApply(false);
    TypeOver(*box, QStringLiteral("/dev/ttyACM0"));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->Select().Port(), "/dev/ttyACM0");
    EXPECT_EQ(port->Port(), "/dev/ttyUSB1");
    EXPECT_EQ(changes, 1);
}

TEST_F(ComComboBoxTest, OpeningTheListWhileTypingKeepsWhatIsTyped)
{
    ShowInWindow();
    box->SetComProperty(cpPort);
    box->SetAutoApply(true);
    port->SetPort("COM1");
    box->SetComPort(port);
    TypeOver(*box, QStringLiteral("/dev/tty"));
    // Opening reads the ports again, and that would normally put the port's name COM1 back into
    // the box; unfinished typing has to survive it. The rest is then typed on, and the whole path
    // is chosen once.
    box->showPopup();
    box->hidePopup();
    EXPECT_EQ(box->Text(), "/dev/tty");
    QTest::keyClicks(box, QStringLiteral("AMA0"));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(port->Port(), "/dev/ttyAMA0");
    EXPECT_EQ(changes, 1);
}

TEST_F(ComComboBoxTest, DestroyingTheBoundPortClearsTheBindingAndSelectsTheFirst)
{
    box->SetComProperty(cpBaudRate);
    box->SetAutoApply(true);
    port->SetBaudRate(br115200);
    box->SetComPort(port);
    EXPECT_EQ(box->Text(), "115200");
    delete port;  // the form is told too, and passes it on to its other parts
    EXPECT_EQ(box->ComPort(), nullptr);
    EXPECT_EQ(box->Text(), "Custom");
    EXPECT_EQ(box->Select().BaudRate(), br115200);  // nothing parsed, nothing applied
    EXPECT_EQ(changes, 0);
    // Steps from Custom, item 0, to the next rate. AutoApply is still on, but without a port the
    // choice is only held, and OnChange is raised all the same.
    PressDown(*box);  // no port left to apply to
    EXPECT_EQ(changes, 1);
}

TEST_F(ComComboBoxTest, DestroyingAnUnboundPortChangesNothing)
{
    box->SetComProperty(cpBaudRate);
    box->SetText("9600");
    // Box and port have the same owner, so the box must react only to the loss of the port it is
    // bound to. A reset would show up here as Custom instead of 9600.
    delete port;
    EXPECT_EQ(box->Text(), "9600");
}

// The window's order: the list first, then the stored selection, the port bound last.
TEST_F(ComComboBoxTest, LoadingInStreamingOrderAppliesNothing)
{
    struct Case {
        TComProperty property;
        const char* text;
        int itemIndex;
        std::function<void(TComPort&)> stored;
        const char* shown;
    };
    // The stored text and index agree with each other but not with the port, so the value shown at
    // the end can only have come from the port.
    const Case cases[] = {
        {cpPort, "COM1", 0, [](TComPort& p) { p.SetPort("COM2"); }, "COM2"},
        {cpPort, "COM1", 0, [](TComPort& p) { p.SetPort("/dev/ttyUSB4"); }, "/dev/ttyUSB4"},
        {cpBaudRate, "9600", 7, [](TComPort& p) { p.SetBaudRate(br38400); }, "38400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        TComponent owner(nullptr);
        QWidget parent;
        // The loader must exist before the components are made: the selector is expected to report
        // Loading() from its creation on.
        std::unique_ptr<TFormLoader> loader = std::make_unique<TFormLoader>(&owner);
        auto* cp = new TComPort(&owner);
        auto* selector = new TComComboBox(&owner, &parent);
        ASSERT_TRUE(selector->Loading());
        selector->SetComProperty(c.property);
        EXPECT_EQ(selector->ItemIndex(), 0);
        selector->SetAutoApply(true);
        selector->SetText(c.text);
        selector->SetItemIndex(c.itemIndex);
        c.stored(*cp);
        // Saved just before the binding is handed to the loader, so the checks at the end catch
        // the stale stored selection being written to the port.
        const std::string name = cp->Port();
        const TBaudRate rate = cp->BaudRate();
        // The lambda copies the two pointers, so it does not depend on the loop's local variables
        // when it runs.
        loader->Fixup([=] { selector->SetComPort(cp); });
        loader->Finish();
        EXPECT_EQ(selector->Text(), c.shown);
        EXPECT_EQ(cp->Port(), name);
        EXPECT_EQ(cp->BaudRate(), rate);
        // Destroys the selector while its widget parent is still alive, so only one of its two
        // owners ever deletes it.
        owner.DestroyComponents();
    }
}

// A box belongs to its component owner and to its widget parent at once. Whichever destroys it,
// the other must drop its entry, or it would later delete the same box again.
TEST(ComComboBoxOwnership, EitherOwnerMayDestroyIt)
{
    TComponent form(nullptr);
    auto parent = std::make_unique<QWidget>();
    new TComComboBox(&form, parent.get());
    auto* second = new TComComboBox(&form, parent.get());
    ASSERT_EQ(form.Components().size(), 2u);
    delete second;  // through the component side: the widget parent forgets it
    EXPECT_EQ(parent->findChildren<TComComboBox*>().size(), 1);
    EXPECT_EQ(form.Components().size(), 1u);
    parent.reset();  // the widget parent destroys the other: the form forgets it
    EXPECT_TRUE(form.Components().empty());
}

}  // namespace
