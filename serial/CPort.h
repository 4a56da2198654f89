#pragma once
// The serial port component: settings, connection, the event thread and reading.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "framework/Component.h"
#include "framework/Object.h"
#include "serial/ComOperation.h"
#include "serial/ComSettings.h"
#include "serial/ComTypes.h"
#include "serial/ControlBlock.h"

class TComReader;

// Handlers, sender first.
using TRxCharEvent = std::function<void(TObject* Sender, int Count)>;
using TRxBufEvent = std::function<void(TObject* Sender, const void* Buffer, int Count)>;
using TComSignalEvent = std::function<void(TObject* Sender, bool OnOff)>;
using TComErrorEvent = std::function<void(TObject* Sender, TComErrors Errors)>;

// The port with all state and behaviour; TComPort publishes it.
class TCustomComPort : public TComponent {
public:
    explicit TCustomComPort(TComponent* owner);
    ~TCustomComPort() override;  // ClosePort (with its events), then the settings objects

    // Opens and configures the device and starts event watching; nothing when open.
    void OpenPort();
    // Stops event watching and closes the device; nothing when closed.
    void ClosePort();

    bool Connected() const { return connected_; }
    // Opens or closes; while loading or designing only records the value.
    void SetConnected(bool value);

    TBaudRate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudRate value);
    // Rate used while BaudRate is brCustom.
    int CustomBaudRate() const { return customBaudRate_; }
    void SetCustomBaudRate(int value);
    // Device name; a new one on an open port closes and reopens it.
    const std::string& Port() const { return port_; }
    void SetPort(const std::string& value);
    TComParity& Parity() { return *parity_; }
    const TComParity& Parity() const { return *parity_; }
    void SetParity(const TComParity& value);  // copy, then re-apply
    TStopBits StopBits() const { return stopBits_; }
    void SetStopBits(TStopBits value);
    TDataBits DataBits() const { return dataBits_; }
    void SetDataBits(TDataBits value);
    bool DiscardNull() const { return discardNull_; }
    void SetDiscardNull(bool value);
    char EventChar() const { return eventChar_; }
    void SetEventChar(char value);
    // Taken by the event thread when the port opens.
    TComEvents Events() const { return events_; }
    void SetEvents(TComEvents value);
    TComBuffer& Buffer() { return *buffer_; }
    const TComBuffer& Buffer() const { return *buffer_; }
    void SetBuffer(const TComBuffer& value);  // copy, then re-apply
    TComFlowControl& FlowControl() { return *flowControl_; }
    const TComFlowControl& FlowControl() const { return *flowControl_; }
    void SetFlowControl(const TComFlowControl& value);  // copy, then re-apply
    TComTimeouts& Timeouts() { return *timeouts_; }
    const TComTimeouts& Timeouts() const { return *timeouts_; }
    void SetTimeouts(const TComTimeouts& value);  // copy, then re-apply
    // Refused with code 14 on an open port.
    TSyncMethod SyncMethod() const { return syncMethod_; }
    void SetSyncMethod(TSyncMethod value);

    const TNotifyEvent& OnAfterOpen() const { return onAfterOpen_; }
    void SetOnAfterOpen(TNotifyEvent handler) { onAfterOpen_ = std::move(handler); }
    const TNotifyEvent& OnAfterClose() const { return onAfterClose_; }
    void SetOnAfterClose(TNotifyEvent handler) { onAfterClose_ = std::move(handler); }
    const TNotifyEvent& OnBeforeOpen() const { return onBeforeOpen_; }
    void SetOnBeforeOpen(TNotifyEvent handler) { onBeforeOpen_ = std::move(handler); }
    const TNotifyEvent& OnBeforeClose() const { return onBeforeClose_; }
    void SetOnBeforeClose(TNotifyEvent handler) { onBeforeClose_ = std::move(handler); }
    const TRxCharEvent& OnRxChar() const { return onRxChar_; }
    void SetOnRxChar(TRxCharEvent handler) { onRxChar_ = std::move(handler); }
    // Part of the component's contract; nothing raises it here (bytes arrive through OnRxChar
    // and ReadBytes), so it has no callers to look for.
    const TRxBufEvent& OnRxBuf() const { return onRxBuf_; }
    void SetOnRxBuf(TRxBufEvent handler) { onRxBuf_ = std::move(handler); }
    const TNotifyEvent& OnTxEmpty() const { return onTxEmpty_; }
    void SetOnTxEmpty(TNotifyEvent handler) { onTxEmpty_ = std::move(handler); }
    const TNotifyEvent& OnBreak() const { return onBreak_; }
    void SetOnBreak(TNotifyEvent handler) { onBreak_ = std::move(handler); }
    const TNotifyEvent& OnRing() const { return onRing_; }
    void SetOnRing(TNotifyEvent handler) { onRing_ = std::move(handler); }
    const TComSignalEvent& OnCTSChange() const { return onCTSChange_; }
    void SetOnCTSChange(TComSignalEvent handler) { onCTSChange_ = std::move(handler); }
    const TComSignalEvent& OnDSRChange() const { return onDSRChange_; }
    void SetOnDSRChange(TComSignalEvent handler) { onDSRChange_ = std::move(handler); }
    const TComSignalEvent& OnRLSDChange() const { return onRLSDChange_; }
    void SetOnRLSDChange(TComSignalEvent handler) { onRLSDChange_ = std::move(handler); }
    const TNotifyEvent& OnRxFlag() const { return onRxFlag_; }
    void SetOnRxFlag(TNotifyEvent handler) { onRxFlag_ = std::move(handler); }
    const TComErrorEvent& OnError() const { return onError_; }
    void SetOnError(TComErrorEvent handler) { onError_ = std::move(handler); }
    const TNotifyEvent& OnRx80Full() const { return onRx80Full_; }
    void SetOnRx80Full(TNotifyEvent handler) { onRx80Full_ = std::move(handler); }
    // The device has gone (hung up, unplugged, reads failing with EIO) while open: raised on
    // the main thread from its loop, once per loss, after the port's events have ended. The
    // handler may close the port. A loss not raised yet when the port closes is dropped.
    const TNotifyEvent& OnDeviceLost() const { return onDeviceLost_; }
    void SetOnDeviceLost(TNotifyEvent handler) { onDeviceLost_ = std::move(handler); }
    // The output queue has room again, once per WaitForOutputRoom.
    const TNotifyEvent& OnOutputRoom() const { return onOutputRoom_; }
    void SetOnOutputRoom(TNotifyEvent handler) { onOutputRoom_ = std::move(handler); }

    // Reads up to Count waiting bytes into Buffer; returns at once under the default time-outs.
    int ReadBytes(void* Buffer, int Count);
    // For a chunk handler that reads every chunk into one buffer: lends the loop's look Size
    // bytes at Buffer (null: none), kept over closes and opens, so that what the look takes
    // from the driver lands there and ReadBytes into Buffer copies nothing again. The caller
    // touches Buffer only by reading into it until it lends another or none; a read that
    // finds the look's bytes there may return them alone, later ones coming with the next
    // OnRxChar. Main thread.
    void LendReadBuffer(void* Buffer, int Size);
    // Writes up to Count bytes from Buffer without waiting, whatever the write time-outs: what
    // the device's output queue took, 0 when it is full. A failed write raises EComPort
    // (CError_WriteFailed); an I/O error on an open port is the device's loss, as for reads.
    int WriteBytes(const void* Buffer, int Count);
    // Asks for one OnOutputRoom, raised from this thread's loop once the output queue has room
    // (at the loop's next turn when it has now). Nothing is watched unless asked, so an idle
    // port wakes nobody; closing the port ends the wait. Main thread.
    void WaitForOutputRoom();
    // Starts a read on a prepared operation; bytes read at once.
    int StartRead(void* Buffer, int Count, PComOperation Operation);
    // Waits for a started operation; bytes transferred.
    int AwaitOperation(PComOperation Operation);
    // Bytes waiting in the driver's input queue (clears the line errors).
    int InputQueueCount();
    // Line errors since the last query.
    TComErrors TakeLineErrors();
    // CTS, DSR, Ring, RLSD in bits 0..3.
    TComSignals ModemLineStates();
    // Cancels every outstanding read and write on the device.
    void AbortPendingIO();

    // Hands the read side to a thread of the caller's while the port stays open, for a caller
    // that reads and forwards on its own; null, with nothing changed, where the device cannot
    // sleep in a read or the port's events are not watched by this thread's loop. While the
    // reader is out the port raises none of its events but OnDeviceLost: what arrives is the
    // reader's. `release` runs on this thread when the port closes or is destroyed with the
    // reader out, and before OnDeviceLost: it must Wake the reader, wait until no thread reads
    // it, and ReturnReader.
    TComReader* TakeReader(std::function<void()> release);
    // The reader is read no more and goes: the port's own events go on.
    void ReturnReader();

    // What the control block is built from, as set now.
    TControlBlockSettings ControlBlockSettings() const;
    // Whether port events are watched for: false when closed, with no Events, or once a
    // handler's exception, a reader's failed read or the device's loss ended them. While a
    // reader is out, it watches for the port.
    bool WatchingEvents() const;
    // The exception from a handler that ended the events, if one did.
    std::exception_ptr EventsEndedBy() const;

    // After loading: opens the port if Connected was recorded; failures are shown, not thrown.
    void Loaded() override;

protected:
    virtual void CreatePortHandle();
    virtual void ReleasePortHandle();
    // Queues, control block, time-outs, in this order.
    virtual void ApplyPortSettings();

    virtual void NotifyAfterClose();
    virtual void NotifyAfterOpen();
    virtual void NotifyBeforeClose();
    virtual void NotifyBeforeOpen();
    virtual void NotifyRxChar(int Count);
    virtual void NotifyRxBuf(const void* Buffer, int Count);
    virtual void NotifyTxEmpty();
    virtual void NotifyBreak();
    virtual void NotifyRing();
    virtual void NotifyRxFlag();
    virtual void NotifyCTSChange(bool OnOff);
    virtual void NotifyDSRChange(bool OnOff);
    virtual void NotifyError(TComErrors Errors);
    virtual void NotifyRLSDChange(bool OnOff);
    virtual void NotifyRx80Full();
    virtual void NotifyDeviceLost();
    virtual void NotifyOutputRoom();
    // Each writes its part only while connected and neither loading nor designing.
    virtual void ApplyControlBlock();
    virtual void ApplyTimeoutSettings();
    virtual void ApplyBufferSizes();

    // Open/close steps and the per-event handling steps.
    void HandleBeforeOpen();
    void HandleAfterOpen();
    void HandleBeforeClose();
    void HandleAfterClose();
    void ReportLineStates(bool Opening);
    void HandleRxChar();
    void HandleTxEmpty();
    void HandleRxFlag();
    void HandleRing();
    void HandleBreak();
    void HandleCTSChange();
    void HandleDSRChange();
    void HandleError();
    void HandleRLSDChange();
    void HandleRx80Full();
    // Runs the handling step of one mask bit; others do nothing.
    void HandleEventBit(std::uint32_t maskBit);
    // The notification target's procedure (smWindowSync).
    void EventWindowMethod(TMessage& message);

private:
    friend class TComPortInternals;  // serial/CPort_p.h, for tests
    friend class TComTimeouts;
    friend class TComFlowControl;
    friend class TComParity;
    friend class TComBuffer;
    // The device and its factory, the event watch (the loop's watch, or the thread with its
    // notification target) and the device's loss: all of the device layer the port holds,
    // kept out of this header (CPort.cpp).
    struct Private;
    bool Live() const;  // connected, not loading, not designing

    std::unique_ptr<Private> d_;
    bool connected_ = false;

    TBaudRate baudRate_ = br9600;
    int customBaudRate_ = 9600;
    std::string port_ = "COM1";
    std::unique_ptr<TComParity> parity_;
    TStopBits stopBits_ = sbOneStopBit;
    TDataBits dataBits_ = dbEight;
    bool discardNull_ = false;
    char eventChar_ = 0;
    TComEvents events_ = AllComEvents;
    std::unique_ptr<TComBuffer> buffer_;
    std::unique_ptr<TComFlowControl> flowControl_;
    std::unique_ptr<TComTimeouts> timeouts_;
    TSyncMethod syncMethod_ = smThreadSync;

    TNotifyEvent onAfterOpen_;
    TNotifyEvent onAfterClose_;
    TNotifyEvent onBeforeOpen_;
    TNotifyEvent onBeforeClose_;
    TRxCharEvent onRxChar_;
    TRxBufEvent onRxBuf_;
    TNotifyEvent onTxEmpty_;
    TNotifyEvent onBreak_;
    TNotifyEvent onRing_;
    TComSignalEvent onCTSChange_;
    TComSignalEvent onDSRChange_;
    TComSignalEvent onRLSDChange_;
    TNotifyEvent onRxFlag_;
    TComErrorEvent onError_;
    TNotifyEvent onRx80Full_;
    TNotifyEvent onDeviceLost_;
    TNotifyEvent onOutputRoom_;
};

// The published port.
class TComPort : public TCustomComPort {
public:
    using TCustomComPort::TCustomComPort;
};
