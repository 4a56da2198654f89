#include "serial/CPortCtl.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QStringList>

#include "framework/Application.h"
#include "serial/ComPortKeeper.h"
#include "serial/ComTexts.h"
#include "serial/EnumComPorts.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Counts from first to last as ints, last included, so the enumerators between them must be
// consecutive. Row 0 then shows first.
template <class E>
QStringList Texts(E first, E last, std::string (*toStr)(E))
{
    QStringList texts;
    for (int i = first; i <= last; ++i)
        texts.push_back(Q(toStr(static_cast<E>(i))));
    return texts;
}

// Filling a list must not pick an item on its own: the caller decides what is selected.
void Fill(QComboBox* items, const QStringList& texts)
{
    items->addItems(texts);
    items->setCurrentIndex(-1);
}

// Pads with zeros to four lower-case digits: 1027 gives "0403".
QString Hex4(int id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')); }

// What the system knows of a port, one thing a line; the name alone when it knows nothing.
QString PortToolTip(const QString& name, const ComPortDetails& d)
{
    QStringList lines;
    if (!d.description.empty())
        lines << Q(d.description);
    if (!d.usbManufacturer.empty())
        lines << QStringLiteral("Hersteller: ") + Q(d.usbManufacturer);
    if (!d.usbProduct.empty())
        lines << QStringLiteral("Produkt: ") + Q(d.usbProduct);
    if (!d.serialNumber.empty())
        lines << QStringLiteral("Seriennummer: ") + Q(d.serialNumber);
    // A negative id means unknown, while 0 counts as known; both are needed. 1027 and 24577 give
    // "USB-ID: 0403:6001".
    if (d.usbVendorId >= 0 && d.usbProductId >= 0)
        lines << QStringLiteral("USB-ID: ") + Hex4(d.usbVendorId) + u':' + Hex4(d.usbProductId);
    if (!d.stableName.empty())
        lines << QStringLiteral("Fester Name: ") + Q(d.stableName);
    if (lines.isEmpty())
        lines << name;
    return lines.join(u'\n');
}

}  // namespace

// Expects an emptied list: addItems appends, so only then does row i belong to ports[i] when the
// tooltips are set.
void TComSelect::FillPorts(const QStringList& ports)
{
    Fill(items_, ports);
    for (int i = 0; i < ports.size(); ++i)
        items_->setItemData(i, PortToolTip(ports[i], DescribeComPort(ports[i].toStdString())), Qt::ToolTipRole);
}

void TComSelect::ListPorts()
{
    if (!items_)
        return;
    items_->clear();
    QStringList ports;
    EnumComPorts(ports);
    FillPorts(ports);
}

void TComSelect::RefreshPorts()
{
    if (!items_)
        return;
    // The text is remembered, not the row, because rows shift when ports come or go: the port in
    // row 1 moves to row 0 once the one above it is gone.
    const QString chosen = items_->currentIndex() >= 0 ? items_->currentText() : QString();
    QStringList ports;
    EnumComPorts(ports);
    items_->clear();
    FillPorts(ports);
    if (!chosen.isEmpty()) {
        // Case counts here, as device paths may differ by case alone. A chosen port that has
        // vanished gives -1, so nothing stays selected.
        items_->setCurrentIndex(items_->findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive));
    } else {
        int index = -1;
        // Besides finding the row of the port's own name, this holds the listed name in port_;
        // with no bound port the index stays -1.
        UpdateSetting(index);
        items_->setCurrentIndex(index);
    }
}

void TComSelect::ListBaudRates()
{
    if (!items_)
        return;
    items_->clear();
    Fill(items_, Texts(brCustom, br256000, BaudRateToStr));
}

void TComSelect::ListDataBits()
{
    if (!items_)
        return;
    items_->clear();
    Fill(items_, Texts(dbFive, dbEight, DataBitsToStr));
}

void TComSelect::ListStopBits()
{
    if (!items_)
        return;
    items_->clear();
    Fill(items_, Texts(sbOneStopBit, sbTwoStopBits, StopBitsToStr));
}

void TComSelect::ListParity()
{
    if (!items_)
        return;
    items_->clear();
    Fill(items_, Texts(prNone, prSpace, ParityToStr));
}

void TComSelect::ListFlowControl()
{
    if (!items_)
        return;
    items_->clear();
    Fill(items_, Texts(fcHardware, fcCustom, FlowControlToStr));
}

void TComSelect::SelectProperty(TComProperty value)
{
    // Stored before the list is filled, so the new property stands even when ListPorts raises.
    comProperty_ = value;
    switch (value) {
    case cpNone:
        if (items_)
            items_->clear();
        break;
    case cpPort: ListPorts(); break;
    case cpBaudRate: ListBaudRates(); break;
    case cpDataBits: ListDataBits(); break;
    case cpStopBits: ListStopBits(); break;
    case cpParity: ListParity(); break;
    case cpFlowControl: ListFlowControl(); break;
    }
}

// Changes only the held field of the current property; the port itself is not touched until
// ApplySetting.
void TComSelect::Hold(const std::string& text)
{
    switch (comProperty_) {
    case cpNone: break;
    case cpPort: port_ = text; break;
    case cpBaudRate: baudRate_ = StrToBaudRate(text); break;
    case cpDataBits: dataBits_ = StrToDataBits(text); break;
    case cpStopBits: stopBits_ = StrToStopBits(text); break;
    case cpParity: parity_ = StrToParity(text); break;
    case cpFlowControl: flowControl_ = StrToFlowControl(text); break;
    }
}

void TComSelect::ChangeSetting(const std::string& text)
{
    Hold(text);
    if (autoApply_)
        ApplySetting();
}

void TComSelect::ApplySetting()
{
    if (!comPort_)
        return;
    // A port whose owner keeps its name and rate is changed by that owner alone.
    auto* keeper = dynamic_cast<TComPortKeeper*>(comPort_->Owner());
    switch (comProperty_) {
    case cpNone: break;
    case cpPort:
        if (keeper)
            keeper->ChoosePort(port_);
        else
            comPort_->SetPort(port_);
        break;
    case cpBaudRate:
        if (keeper)
            keeper->ChooseBaudRate(baudRate_);
        else
            comPort_->SetBaudRate(baudRate_);
        break;
    case cpDataBits: comPort_->SetDataBits(dataBits_); break;
    case cpStopBits: comPort_->SetStopBits(stopBits_); break;
    case cpParity: comPort_->Parity().SetBits(parity_); break;
    case cpFlowControl: comPort_->FlowControl().SetFlowControl(flowControl_); break;
    }
}

void TComSelect::UpdateSetting(int& index)
{
    index = -1;
    if (!comPort_ || comProperty_ == cpNone || !items_)
        return;
    std::string text;
    switch (comProperty_) {
    case cpNone: return;
    case cpPort: text = comPort_->Port(); break;
    case cpBaudRate: text = BaudRateToStr(comPort_->BaudRate()); break;
    case cpDataBits: text = DataBitsToStr(comPort_->DataBits()); break;
    case cpStopBits: text = StopBitsToStr(comPort_->StopBits()); break;
    case cpParity: text = ParityToStr(comPort_->Parity().Bits()); break;
    case cpFlowControl: text = FlowControlToStr(comPort_->FlowControl().FlowControl()); break;
    }
    index = items_->findText(Q(text), Qt::MatchFixedString);  // whole text, case ignored
    // The item's spelling is held rather than the port's: a port named /dev/ttyusb0 matches the
    // row /dev/ttyUSB0, and the latter is kept.
    if (index >= 0)
        Hold(items_->itemText(index).toStdString());
}

TComComboBox::TComComboBox(TComponent* owner, QWidget* parent) : QComboBox(parent), TComponent(owner)
{
    select_.SetItems(this);
    setEditable(false);
    // Only the user's own choice applies; selections made from code go through no handler.
    connect(this, &QComboBox::activated, this, [this](int) { Application().Guard([this] { Change(); }, this); });
}

TComComboBox::~TComComboBox() = default;

void TComComboBox::SetComPort(TCustomComPort* port)
{
    if (port == select_.ComPort())
        return;
    select_.SetComPort(port);
    if (port) {
        // Has Notification called when the port is destroyed, so that the pointer in select_ can
        // be cleared in time.
        FreeNotification(port);
        UpdateSelection();
    }
}

void TComComboBox::SetComProperty(TComProperty value)
{
    // Comes before the refill because ShowPortName does nothing unless the box is already
    // editable.
    SetTypedPaths(value == cpPort);
    select_.SelectProperty(value);
    // With no rows there is nothing to select, yet a port selector still shows the bound port's
    // name.
    if (count() == 0) {
        ShowPortName();
        return;
    }
    if (!select_.ComPort()) {
        // Merely shown: selecting from code does not emit activated, so item 0 is neither held nor
        // applied.
        setCurrentIndex(0);
    } else {
        int index = -1;
        select_.UpdateSetting(index);
        setCurrentIndex(index);
        ShowPortName();
    }
}

void TComComboBox::SetTypedPaths(bool on)
{
    if (on == isEditable())
        return;
    // Switching on creates a new line edit and switching off deletes it, so the connections below
    // must be made again after each switch.
    setEditable(on);
    if (!on)
        return;
    QLineEdit* edit = lineEdit();
    setInsertPolicy(QComboBox::NoInsert);
    // Completing inline would turn a typed /dev/pts/1 into a listed /dev/pts/10.
    setCompleter(nullptr);
    // The combo box's own handling would pick an item equal but for case: the typed path is
    // taken as it is, here alone.
    disconnect(edit, &QLineEdit::editingFinished, this, nullptr);
    // Return still takes the path, since QLineEdit emits editingFinished for it as well.
    disconnect(edit, &QLineEdit::returnPressed, this, nullptr);
    connect(edit, &QLineEdit::editingFinished, this, [this] { Application().Guard([this] { TakeTypedPath(); }, this); });
}

std::string TComComboBox::Text() const
{
    if (isEditable())
        return currentText().toStdString();
    return currentIndex() < 0 ? std::string() : currentText().toStdString();
}

void TComComboBox::SetText(const std::string& value)
{
    const int index = findText(QString::fromStdString(value), Qt::MatchFixedString);
    if (index >= 0)
        setCurrentIndex(index);
}

void TComComboBox::SetItemIndex(int index)
{
    setCurrentIndex(index);
    // A bound port's name decides what a port selector shows; an index that disagrees is stale.
    if (isEditable() && ComPort())
        UpdateSelection();
}

void TComComboBox::UpdateSelection()
{
    int index = -1;
    select_.UpdateSetting(index);
    // Replaces the edit text with the row's, or empties it for -1, so ShowPortName must come
    // afterwards. For an unlisted /dev/pts/3 the index is -1 and the box still reads /dev/pts/3.
    setCurrentIndex(index);
    ShowPortName();
}

void TComComboBox::ShowPortName()
{
    if (!isEditable() || !ComPort())
        return;
    const QString name = Q(ComPort()->Port());
    if (lineEdit()->text() != name)
        setEditText(name);
    // Marks the text as the port's and not the user's; TakeTypedPath, paintEvent and Escape all go
    // by this flag.
    lineEdit()->setModified(false);
}

void TComComboBox::TakeTypedPath()
{
    QLineEdit* edit = lineEdit();
    // Leaving the box without typing chooses nothing; the flag goes first, for a focus that
    // leaves again while the choice is being applied (an error box).
    if (!edit || !edit->isModified())
        return;
    // The list dropping down takes the focus too, and the typing goes on after it.
    if (popupOpening_ || view()->isVisible())
        return;
    edit->setModified(false);
    const QString typed = edit->text().trimmed();
    // Blanks alone choose nothing; the bound port's name comes back.
    if (typed.isEmpty()) {
        UpdateSelection();
        return;
    }
    setCurrentIndex(findText(typed, Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Selecting a row has just overwritten the text, or emptied it for an unlisted path. Change
    // reads the shown text, so the path must be back before it runs.
    setEditText(typed);
    edit->setModified(false);
    Change();
}

void TComComboBox::showPopup()
{
    if (ComProperty() == cpPort) {
        QLineEdit* edit = lineEdit();
        const bool typing = edit && edit->isModified();
        // Saved because refilling the list overwrites the edit text.
        const QString typed = typing ? edit->text() : QString();
        Application().Guard([this] { select_.RefreshPorts(); }, this);
        if (ComPort())
            UpdateSelection();
        if (typing) {
            setEditText(typed);
            // Setting the text resets the flag; without this line TakeTypedPath would later ignore
            // the path.
            edit->setModified(true);
        }
    }
    popupOpening_ = true;
    // The destructor clears the flag on leaving, also by an exception. The flag covers the moment
    // when the focus has moved but the view is not visible yet.
    const struct Opened {
        bool& flag;
        ~Opened() { flag = false; }
    } opened{popupOpening_};
    QComboBox::showPopup();
}

void TComComboBox::keyPressEvent(QKeyEvent* event)
{
    // Escape drops what was typed and shows the port's name again.
    if (event->key() == Qt::Key_Escape && isEditable() && lineEdit()->isModified() && ComPort()) {
        // Also resets the modified flag, so a second Escape gets the combo box's usual handling.
        UpdateSelection();
        event->accept();
        return;
    }
    QComboBox::keyPressEvent(event);
}

// Correcting the text while painting settles by itself: the next paint finds text and name equal
// and changes nothing.
void TComComboBox::paintEvent(QPaintEvent* event)
{
    // The port's name may have changed since (restored settings): show the one that opens,
    // unless the user is typing another.
    if (isEditable() && ComPort() && !lineEdit()->isModified() && lineEdit()->text() != Q(ComPort()->Port()))
        UpdateSelection();
    QComboBox::paintEvent(event);
}

void TComComboBox::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // The port is half destroyed here: only its address may be compared.
    if (operation == TOperation::opRemove && component != nullptr &&
        component == static_cast<TComponent*>(select_.ComPort())) {
        // Must precede the index change, so that nothing run by it asks the dying port for its
        // name.
        select_.SetComPort(nullptr);
        if (count() > 0)
            setCurrentIndex(0);
    }
}

void TComComboBox::Change()
{
    // Held and perhaps applied before onChange_ runs, so the handler sees the new value; if
    // applying throws, the handler is not called.
    select_.ChangeSetting(Text());
    if (onChange_)
        onChange_(this);
}
