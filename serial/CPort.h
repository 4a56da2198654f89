#pragma once
// The serial port component: settings, connection, the event thread and reading.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/Component.h"
#include "framework/Object.h"
#include "framework/Thread.h"
#include "serial/ComTypes.h"
#include "serial/device/CommDevice.h"

class TCustomComPort;
class TMessageTarget;

// Handlers, sender first.
using TRxCharEvent = std::function<void(TObject* Sender, int Count)>;
using TRxBufEvent = std::function<void(TObject* Sender, const void* Buffer, int Count)>;
using TComSignalEvent = std::function<void(TObject* Sender, bool OnOff)>;
using TComErrorEvent = std::function<void(TObject* Sender, TComErrors Errors)>;

// The notification target's message: wParam is the mask bit of one event.
constexpr unsigned WM_COMEVENT = WM_USER + 1;

// Port events to the device's event mask and back; unknown bits are ignored.
std::uint32_t EventsToMask(TComEvents events);
TComEvents MaskToEvents(std::uint32_t mask);
// Device line-error flags to the set; parity errors only when checkParity.
TComErrors ErrorsFromFlags(std::uint32_t flags, bool checkParity);
// The device value of a rate; brCustom gives `custom`.
std::uint32_t BaudRateValue(TBaudRate rate, int custom);

// Read and write time-outs in milliseconds; re-applied with ApplyTimeoutSettings.
class TComTimeouts : public TPersistent {
public:
    TComTimeouts() = default;
    TComTimeouts(const TComTimeouts& other) : TPersistent() { Assign(other); }  // values only
    TComTimeouts& operator=(const TComTimeouts& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    int ReadInterval() const { return readInterval_; }
    void SetReadInterval(int value);
    int ReadTotalMultiplier() const { return readTotalM_; }
    void SetReadTotalMultiplier(int value);
    int ReadTotalConstant() const { return readTotalC_; }
    void SetReadTotalConstant(int value);
    int WriteTotalMultiplier() const { return writeTotalM_; }
    void SetWriteTotalMultiplier(int value);
    int WriteTotalConstant() const { return writeTotalC_; }
    void SetWriteTotalConstant(int value);

    // The device structure; -1 passes as 0xFFFFFFFF.
    COMMTIMEOUTS ToCommTimeouts() const;
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    void Changed(int& field, int value);

    TCustomComPort* comPort_ = nullptr;
    int readInterval_ = -1;
    int readTotalM_ = 0;
    int readTotalC_ = 0;
    int writeTotalM_ = 100;
    int writeTotalC_ = 1000;
};

// Flow-control switches and characters; re-applied with ApplyControlBlock.
class TComFlowControl : public TPersistent {
public:
    TComFlowControl() = default;
    TComFlowControl(const TComFlowControl& other) : TPersistent() { Assign(other); }  // values only
    TComFlowControl& operator=(const TComFlowControl& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    bool OutCTSFlow() const { return outCTSFlow_; }
    void SetOutCTSFlow(bool value);
    bool OutDSRFlow() const { return outDSRFlow_; }
    void SetOutDSRFlow(bool value);
    TDTRFlowControl ControlDTR() const { return controlDTR_; }
    void SetControlDTR(TDTRFlowControl value);
    TRTSFlowControl ControlRTS() const { return controlRTS_; }
    void SetControlRTS(TRTSFlowControl value);
    bool XonXoffOut() const { return xonXoffOut_; }
    void SetXonXoffOut(bool value);
    bool XonXoffIn() const { return xonXoffIn_; }
    void SetXonXoffIn(bool value);
    bool DSRSensitivity() const { return dsrSensitivity_; }
    void SetDSRSensitivity(bool value);
    bool TxContinueOnXoff() const { return txContinueOnXoff_; }
    void SetTxContinueOnXoff(bool value);
    char XonChar() const { return xonChar_; }
    void SetXonChar(char value);
    char XoffChar() const { return xoffChar_; }
    void SetXoffChar(char value);

    // The preset the four switches form (fcCustom for any other mix).
    TFlowControl FlowControl() const;
    // Sets the four switches for a preset (none for fcCustom); always re-applies.
    void SetFlowControl(TFlowControl value);
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    template <class T>
    void Changed(T& field, T value);
    void Reapply();

    TCustomComPort* comPort_ = nullptr;
    bool outCTSFlow_ = false;
    bool outDSRFlow_ = false;
    TDTRFlowControl controlDTR_ = dtrDisable;
    TRTSFlowControl controlRTS_ = rtsDisable;
    bool xonXoffOut_ = false;
    bool xonXoffIn_ = false;
    bool dsrSensitivity_ = false;
    bool txContinueOnXoff_ = false;
    char xonChar_ = 0x11;
    char xoffChar_ = 0x13;
};

// Parity scheme, checking and replacement; re-applied with ApplyControlBlock.
class TComParity : public TPersistent {
public:
    TComParity() = default;
    TComParity(const TComParity& other) : TPersistent() { Assign(other); }  // values only
    TComParity& operator=(const TComParity& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    TParityBits Bits() const { return bits_; }
    void SetBits(TParityBits value);
    bool Check() const { return check_; }
    void SetCheck(bool value);
    bool Replace() const { return replace_; }
    void SetReplace(bool value);
    char ReplaceChar() const { return replaceChar_; }
    void SetReplaceChar(char value);
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    template <class T>
    void Changed(T& field, T value);

    TCustomComPort* comPort_ = nullptr;
    TParityBits bits_ = prNone;
    bool check_ = false;
    bool replace_ = false;
    char replaceChar_ = 0;
};

// Driver queue sizes; a positive odd size is lowered by one. Re-applied with ApplyBufferSizes.
class TComBuffer : public TPersistent {
public:
    TComBuffer() = default;
    TComBuffer(const TComBuffer& other) : TPersistent() { Assign(other); }  // values only
    TComBuffer& operator=(const TComBuffer& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    int InputSize() const { return inputSize_; }
    void SetInputSize(int value);
    int OutputSize() const { return outputSize_; }
    void SetOutputSize(int value);
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    void Changed(int& field, int value);

    TCustomComPort* comPort_ = nullptr;
    int inputSize_ = 1024;
    int outputSize_ = 1024;
};

// The record of one device operation; made by PrepareOperation, ended by ReleaseOperation.
class TComOperation {
public:
    enum Kind : std::uint8_t { okWrite = 0, okRead = 1 };
    TComOperation() = default;
    TComOperation(const TComOperation&) = delete;
    TComOperation& operator=(const TComOperation&) = delete;

    Kind OperationKind() const { return kind_; }

private:
    friend class TCustomComPort;
    // The operation's own manual-reset event: in-process, no system call unless waited on.
    void Reset();
    void Complete(int transferred, int error);
    void Wait();

    Kind kind_ = okWrite;
    std::unique_ptr<char[]> data_;  // private copy of written data; none for reads
    int dataSize_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    bool signalled_ = true;
    int transferred_ = 0;
    int error_ = 0;
};
using PComOperation = TComOperation*;

// Allocates a record with its event object (signalled).
void PrepareOperation(PComOperation& operation);
// Frees the record and empties the reference; nothing for an empty one.
void ReleaseOperation(PComOperation& operation);

// Watches an open port's device and hands fired event sets to the main thread.
class TComThread : public TThread {
public:
    // Starts at once: arms the device's event mask from the port's Events.
    explicit TComThread(TCustomComPort* port);
    ~TComThread() override;  // SignalStop, then waits for the body to end

    // Wakes the body's wait so that it ends.
    void SignalStop();
    // The events of the last completed wait.
    TComEvents FiredEvents() const { return firedEvents_; }

protected:
    void Execute() override;

private:
    void DispatchEvents();
    void RaiseFiredEvents();
    void SendEventMessages();

    TCustomComPort* port_;
    CommStopEvent stopEvent_;
    TComEvents firedEvents_;
    std::function<void()> raise_;  // made once: no allocation per hand-over
};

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

    // Reads up to Count waiting bytes into Buffer; returns at once under the default time-outs.
    int ReadBytes(void* Buffer, int Count);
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

    // The control block the current settings give.
    DCB ControlBlock() const;
    // The device factory used by OpenPort; null restores the POSIX one.
    void SetDeviceFactory(CommDeviceFactory* factory);
    // The open device, or null.
    CommDevice* Device() const { return device_.get(); }
    // The event thread while one runs, else null.
    TComThread* EventThread() const { return threadCreated_ ? eventThread_.get() : nullptr; }
    // The notification target while smWindowSync is open, else null.
    TMessageTarget* NotificationTarget() const { return window_.get(); }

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
    friend class TComThread;
    friend class TComTimeouts;
    friend class TComFlowControl;
    friend class TComParity;
    friend class TComBuffer;
    struct TargetDeleter {
        void operator()(TMessageTarget* target) const;
    };
    bool Live() const;  // connected, not loading, not designing

    std::unique_ptr<TComThread> eventThread_;
    bool threadCreated_ = false;
    std::unique_ptr<CommDevice> device_;
    std::unique_ptr<TMessageTarget, TargetDeleter> window_;
    TThreadPriority threadPriority_ = TThreadPriority::tpNormal;
    bool connected_ = false;
    CommDeviceFactory* factory_;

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
};

// The published port.
class TComPort : public TCustomComPort {
public:
    using TCustomComPort::TCustomComPort;
};
