#pragma once
// Drop-down selectors bound to one setting of a serial port.
#include <QComboBox>
#include <cstdint>
#include <string>

#include "framework/Component.h"
#include "serial/CPort.h"

// The setting a selector shows and sets.
enum TComProperty : std::uint8_t { cpNone, cpPort, cpBaudRate, cpDataBits, cpStopBits, cpParity, cpFlowControl };

// The selection logic: fills the item list, holds the chosen value, applies it to the port.
class TComSelect : public TObject {
public:
    // The list that is filled and searched (not owned).
    void SetItems(QComboBox* items) { items_ = items; }
    QComboBox* Items() const { return items_; }

    // Each clears the list, fills it and leaves nothing selected. ListPorts raises
    // EComPort code 23 when the ports cannot be listed; the list then stays empty.
    // Each port carries a tooltip with what the system knows of it.
    void ListPorts();
    // Lists the ports present again, keeping the chosen one selected (or, with none chosen,
    // the port's own); a listing that fails raises and leaves the list as it was.
    void RefreshPorts();
    void ListBaudRates();
    void ListDataBits();
    void ListStopBits();
    void ListParity();
    void ListFlowControl();

    // Stores the property, then fills the list for it.
    void SelectProperty(TComProperty value);
    // Parses `text` into the held field of the property; applies it when AutoApply.
    void ChangeSetting(const std::string& text);
    // Writes the held field through the bound port's setter; nothing without a port. A port
    // whose owner is a TComPortKeeper is asked of the owner instead (name and rate).
    void ApplySetting();
    // The item showing the port's current value (-1 for none); a found item is held.
    void UpdateSetting(int& index);

    TComProperty ComProperty() const { return comProperty_; }
    // The bound port (not owned); a plain store.
    TCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TCustomComPort* port) { comPort_ = port; }
    bool AutoApply() const { return autoApply_; }
    void SetAutoApply(bool value) { autoApply_ = value; }

    // The held values; only the one ComProperty names is in use.
    const std::string& Port() const { return port_; }
    TBaudRate BaudRate() const { return baudRate_; }
    TDataBits DataBits() const { return dataBits_; }
    TStopBits StopBits() const { return stopBits_; }
    TParityBits Parity() const { return parity_; }
    TFlowControl FlowControl() const { return flowControl_; }

private:
    void Hold(const std::string& text);
    void FillPorts(const QStringList& ports);

    std::string port_;
    TBaudRate baudRate_ = brCustom;
    TDataBits dataBits_ = dbFive;
    TStopBits stopBits_ = sbOneStopBit;
    TParityBits parity_ = prNone;
    TFlowControl flowControl_ = fcHardware;
    QComboBox* items_ = nullptr;
    TComProperty comProperty_ = cpNone;
    TCustomComPort* comPort_ = nullptr;
    bool autoApply_ = false;
};

// A drop-down list of one port setting; the user's choice goes to the port, or to the owner
// that keeps it (TComPortKeeper). A port selector also takes a typed device path (Return, Tab
// or leaving the box chooses it, as picking an item does) and always shows the bound port's
// name, listed or not.
class TComComboBox : public QComboBox, public TComponent {
    Q_OBJECT

public:
    // Either owner may destroy it: the component owner or the Qt parent.
    explicit TComComboBox(TComponent* owner, QWidget* parent = nullptr);
    ~TComComboBox() override;

    // Binds the port (or none) and shows its current value.
    TCustomComPort* ComPort() const { return select_.ComPort(); }
    void SetComPort(TCustomComPort* port);
    // Refills the list; selects item 0 without a port, else the port's value. cpPort makes the
    // box take typed text, any other property makes it a plain list.
    TComProperty ComProperty() const { return select_.ComProperty(); }
    void SetComProperty(TComProperty value);
    bool AutoApply() const { return select_.AutoApply(); }
    void SetAutoApply(bool value) { select_.SetAutoApply(value); }

    // The selected item's text, empty when none; a port selector's shown text.
    std::string Text() const;
    // Selects the first item equal ignoring case; an unlisted text keeps the selection.
    void SetText(const std::string& value);
    // The selected item, -1 for none; setting it applies nothing. A bound port selector
    // keeps to the item of the port's name.
    int ItemIndex() const { return currentIndex(); }
    void SetItemIndex(int index);

    // Raised after the user's choice has been taken.
    const TNotifyEvent& OnChange() const { return onChange_; }
    void SetOnChange(TNotifyEvent handler) { onChange_ = std::move(handler); }

    // Selects the item showing the bound port's current value.
    void UpdateSelection();
    const TComSelect& Select() const { return select_; }

    // A port list is read again each time it drops down.
    void showPopup() override;

protected:
    void Notification(TComponent* component, TOperation operation) override;
    // A port selector shows the port's name as it is now, unless the user is typing.
    void paintEvent(QPaintEvent* event) override;
    // Escape drops a typed path.
    void keyPressEvent(QKeyEvent* event) override;
    // The user picked an item: hold it, apply it when AutoApply, raise OnChange.
    virtual void Change();

private:
    void SetTypedPaths(bool on);
    // A port selector's text becomes the bound port's name.
    void ShowPortName();
    // The typed path, if the user typed one, is chosen as an item would be.
    void TakeTypedPath();

    TComSelect select_;
    TNotifyEvent onChange_;
    bool popupOpening_ = false;
};
