// The port component: settings, opening and closing, device queries and reading.
#include "serial/CPort.h"

#include <cerrno>

#include "framework/Application.h"
#include "framework/MessageTarget.h"
#include "serial/ComDeviceLoss.h"
#include "serial/ComLoopWatch.h"
#include "serial/EComPort.h"

// --- the port ---

void TCustomComPort::TargetDeleter::operator()(TMessageTarget* target) const { DeallocateHWnd(target); }

TCustomComPort::TCustomComPort(TComponent* owner)
    : TComponent(owner),
      factory_(nullptr),
      parity_(std::make_unique<TComParity>()),
      buffer_(std::make_unique<TComBuffer>()),
      flowControl_(std::make_unique<TComFlowControl>()),
      timeouts_(std::make_unique<TComTimeouts>())
{
    parity_->comPort_ = this;
    buffer_->comPort_ = this;
    flowControl_->comPort_ = this;
    timeouts_->comPort_ = this;
}

TCustomComPort::~TCustomComPort()
{
    try {
        ClosePort();
    } catch (...) {
        // A destructor cannot throw: show it and close regardless.
        Application().HandleException(this);
    }
    // Watch and thread before target before device: they wait on the device; before the
    // loss signal too, which the thread may still give as it ends.
    loopWatch_.reset();
    eventThread_.reset();
    threadCreated_ = false;
    loss_.reset();
    window_.reset();
    device_.reset();
    connected_ = false;
    parity_.reset();
    buffer_.reset();
    flowControl_.reset();
    timeouts_.reset();
}

bool TCustomComPort::Live() const { return connected_ && device_ && !Loading() && !Designing(); }

void TCustomComPort::OpenPort()
{
    if (connected_ || Designing())
        return;
    HandleBeforeOpen();
    CreatePortHandle();
    connected_ = true;
    try {
        ApplyPortSettings();
    } catch (...) {
        ReleasePortHandle();
        connected_ = false;
        throw;
    }
    if (!loss_)
        loss_ = std::make_unique<TComDeviceLoss>([this] { RaiseDeviceLost(); });
    loss_->Arm();
    if (events_.Empty())
        threadCreated_ = false;
    else
        StartEventWatch();
    HandleAfterOpen();
}

void TCustomComPort::ClosePort()
{
    if (!connected_ || Designing())
        return;
    HandleBeforeClose();
    AbortPendingIO();
    StopEventWatch();
    if (loss_)
        loss_->Disarm();
    ReleasePortHandle();
    connected_ = false;
    HandleAfterClose();
}

void TCustomComPort::StartEventWatch()
{
    auto handle = [this](std::uint32_t maskBit) { HandleEventBit(maskBit); };
    auto lost = [loss = loss_.get()] { loss->Notice(); };
    // The default hand-over needs no thread where the main loop can wait on the device.
    if (syncMethod_ == smThreadSync && device_->WaitHandle() >= 0) {
        loopWatch_ = std::make_unique<TComLoopWatch>(*device_, events_, std::move(handle), std::move(lost));
        return;
    }
    if (syncMethod_ == smWindowSync)
        window_.reset(AllocateHWnd([this](TMessage& message) { EventWindowMethod(message); }));
    TComThreadSetup setup;
    setup.device = device_.get();
    setup.events = events_;
    setup.syncMethod = syncMethod_;
    setup.target = window_.get();
    setup.handle = std::move(handle);
    setup.lost = std::move(lost);
    setup.priority = threadPriority_;
    eventThread_ = std::make_unique<TComThread>(std::move(setup));
    threadCreated_ = true;
}

void TCustomComPort::StopEventWatch()
{
    loopWatch_.reset();
    if (threadCreated_) {
        eventThread_.reset();
        threadCreated_ = false;
        if (syncMethod_ == smWindowSync)
            window_.reset();
    }
}

void TCustomComPort::RaiseDeviceLost()
{
    // Its events end first, however the loss was noticed (a read may have seen it first).
    if (loopWatch_)
        loopWatch_->Stop();
    if (threadCreated_)
        eventThread_->SignalStop();
    Application().Guard([this] { NotifyDeviceLost(); }, this);
}

bool TCustomComPort::WatchingEvents() const
{
    if (loss_ && loss_->Noticed())
        return false;
    if (loopWatch_)
        return loopWatch_->Watching();
    return threadCreated_ && !eventThread_->Finished();
}

std::exception_ptr TCustomComPort::EventsEndedBy() const
{
    if (loopWatch_)
        return loopWatch_->FatalException();
    return threadCreated_ ? eventThread_->FatalException() : nullptr;
}

void TCustomComPort::SetConnected(bool value)
{
    if (Loading() || Designing()) {
        connected_ = value;
        return;
    }
    if (value && !connected_)
        OpenPort();
    else if (!value && connected_)
        ClosePort();
}

void TCustomComPort::Loaded()
{
    TComponent::Loaded();
    if (!connected_ || Designing())
        return;
    connected_ = false;
    try {
        OpenPort();
    } catch (...) {
        Application().HandleException(this);
    }
}

void TCustomComPort::CreatePortHandle()
{
    int error = 0;
    CommDeviceFactory& factory = factory_ ? *factory_ : PosixCommDevices();
    device_ = factory.Open(port_, error);
    if (!device_)
        throw EComPort(CError_OpenFailed, error);
}

void TCustomComPort::ReleasePortHandle() { device_.reset(); }

void TCustomComPort::ApplyPortSettings()
{
    ApplyBufferSizes();
    ApplyControlBlock();
    ApplyTimeoutSettings();
}

TControlBlockSettings TCustomComPort::ControlBlockSettings() const
{
    TControlBlockSettings s;
    s.baudRate = baudRate_;
    s.customBaudRate = customBaudRate_;
    s.dataBits = dataBits_;
    s.stopBits = stopBits_;
    s.discardNull = discardNull_;
    s.eventChar = eventChar_;
    s.inputSize = buffer_->InputSize();
    s.parity = *parity_;
    s.flowControl = *flowControl_;
    return s;
}

void TCustomComPort::ApplyControlBlock()
{
    if (!Live())
        return;
    if (int error = device_->SetCommState(BuildControlBlock(ControlBlockSettings())))
        throw EComPort(CError_SetStateFailed, error);
}

void TCustomComPort::ApplyTimeoutSettings()
{
    if (!Live())
        return;
    if (int error = device_->SetCommTimeouts(timeouts_->ToCommTimeouts()))
        throw EComPort(CError_TimeoutsFailed, error);
}

void TCustomComPort::ApplyBufferSizes()
{
    if (!Live())
        return;
    if (int error = device_->SetupComm(static_cast<std::uint32_t>(buffer_->InputSize()),
                                       static_cast<std::uint32_t>(buffer_->OutputSize())))
        throw EComPort(CError_SetupComFailed, error);
}

void TCustomComPort::AbortPendingIO()
{
    if (!device_)
        return;
    if (int error = device_->PurgeComm(PURGE_TXABORT | PURGE_RXABORT))
        throw EComPort(CError_PurgeFailed, error);
}

// --- properties ---

void TCustomComPort::SetBaudRate(TBaudRate value)
{
    if (baudRate_ == value)
        return;
    baudRate_ = value;
    ApplyControlBlock();
}

void TCustomComPort::SetCustomBaudRate(int value)
{
    if (customBaudRate_ == value)
        return;
    customBaudRate_ = value;
    ApplyControlBlock();
}

void TCustomComPort::SetPort(const std::string& value)
{
    if (port_ == value)
        return;
    port_ = value;
    if (connected_ && !Loading() && !Designing()) {
        ClosePort();
        OpenPort();
    }
}

void TCustomComPort::SetParity(const TComParity& value)
{
    parity_->Assign(value);
    ApplyControlBlock();
}

void TCustomComPort::SetStopBits(TStopBits value)
{
    if (stopBits_ == value)
        return;
    stopBits_ = value;
    ApplyControlBlock();
}

void TCustomComPort::SetDataBits(TDataBits value)
{
    if (dataBits_ == value)
        return;
    dataBits_ = value;
    ApplyControlBlock();
}

void TCustomComPort::SetDiscardNull(bool value)
{
    if (discardNull_ == value)
        return;
    discardNull_ = value;
    ApplyControlBlock();
}

void TCustomComPort::SetEventChar(char value)
{
    if (eventChar_ == value)
        return;
    eventChar_ = value;
    ApplyControlBlock();
}

void TCustomComPort::SetEvents(TComEvents value) { events_ = value; }

void TCustomComPort::SetBuffer(const TComBuffer& value)
{
    buffer_->Assign(value);
    ApplyBufferSizes();
}

void TCustomComPort::SetFlowControl(const TComFlowControl& value)
{
    flowControl_->Assign(value);
    ApplyControlBlock();
}

void TCustomComPort::SetTimeouts(const TComTimeouts& value)
{
    timeouts_->Assign(value);
    ApplyTimeoutSettings();
}

void TCustomComPort::SetSyncMethod(TSyncMethod value)
{
    if (syncMethod_ == value)
        return;
    // The running hand-over and its target were chosen at open.
    if (connected_ && !Loading() && !Designing())
        throw EComPort(CError_ConnChangeProp);
    syncMethod_ = value;
}

// --- notifications ---

namespace {
// Each notification calls its handler, when one is set, with the port as sender.
template <class Handler, class... Args>
void Raise(const Handler& handler, TCustomComPort* sender, Args... args)
{
    if (handler)
        handler(sender, args...);
}
}  // namespace

void TCustomComPort::NotifyAfterClose() { Raise(onAfterClose_, this); }
void TCustomComPort::NotifyAfterOpen() { Raise(onAfterOpen_, this); }
void TCustomComPort::NotifyBeforeClose() { Raise(onBeforeClose_, this); }
void TCustomComPort::NotifyBeforeOpen() { Raise(onBeforeOpen_, this); }
void TCustomComPort::NotifyRxChar(int Count) { Raise(onRxChar_, this, Count); }
void TCustomComPort::NotifyRxBuf(const void* Buffer, int Count) { Raise(onRxBuf_, this, Buffer, Count); }
void TCustomComPort::NotifyTxEmpty() { Raise(onTxEmpty_, this); }
void TCustomComPort::NotifyBreak() { Raise(onBreak_, this); }
void TCustomComPort::NotifyRing() { Raise(onRing_, this); }
void TCustomComPort::NotifyRxFlag() { Raise(onRxFlag_, this); }
void TCustomComPort::NotifyCTSChange(bool OnOff) { Raise(onCTSChange_, this, OnOff); }
void TCustomComPort::NotifyDSRChange(bool OnOff) { Raise(onDSRChange_, this, OnOff); }
void TCustomComPort::NotifyError(TComErrors Errors) { Raise(onError_, this, Errors); }
void TCustomComPort::NotifyRLSDChange(bool OnOff) { Raise(onRLSDChange_, this, OnOff); }
void TCustomComPort::NotifyRx80Full() { Raise(onRx80Full_, this); }
void TCustomComPort::NotifyDeviceLost() { Raise(onDeviceLost_, this); }

// --- open/close and handling steps ---

void TCustomComPort::HandleBeforeOpen() { NotifyBeforeOpen(); }

void TCustomComPort::HandleAfterOpen()
{
    NotifyAfterOpen();
    ReportLineStates(true);
}

void TCustomComPort::HandleBeforeClose()
{
    ReportLineStates(false);
    NotifyBeforeClose();
}

void TCustomComPort::HandleAfterClose() { NotifyAfterClose(); }

void TCustomComPort::ReportLineStates(bool Opening)
{
    if (Opening) {
        HandleCTSChange();
        HandleDSRChange();
        HandleRLSDChange();
    } else {
        NotifyCTSChange(false);
        NotifyDSRChange(false);
        NotifyRLSDChange(false);
    }
}

void TCustomComPort::HandleError()
{
    TComErrors errors = TakeLineErrors();
    if (!errors.Empty())
        NotifyError(errors);
}

void TCustomComPort::HandleRxChar()
{
    int count = InputQueueCount();
    if (count > 0)
        NotifyRxChar(count);
}

void TCustomComPort::HandleTxEmpty() { NotifyTxEmpty(); }
void TCustomComPort::HandleBreak() { NotifyBreak(); }
void TCustomComPort::HandleRing() { NotifyRing(); }
void TCustomComPort::HandleRxFlag() { NotifyRxFlag(); }
void TCustomComPort::HandleRx80Full() { NotifyRx80Full(); }
void TCustomComPort::HandleCTSChange() { NotifyCTSChange(ModemLineStates() & lsCTS); }
void TCustomComPort::HandleDSRChange() { NotifyDSRChange(ModemLineStates() & lsDSR); }
void TCustomComPort::HandleRLSDChange() { NotifyRLSDChange(ModemLineStates() & lsRLSD); }

void TCustomComPort::HandleEventBit(std::uint32_t maskBit)
{
    // A set still in hand-over when the device went raises nothing: its events have ended.
    if (loss_ && loss_->Noticed())
        return;
    TComDeviceLoss::HandlerScope scope(loss_.get());
    switch (maskBit) {
    case EV_ERR: HandleError(); break;
    case EV_RXCHAR: HandleRxChar(); break;
    case EV_TXEMPTY: HandleTxEmpty(); break;
    case EV_BREAK: HandleBreak(); break;
    case EV_RING: HandleRing(); break;
    case EV_CTS: HandleCTSChange(); break;
    case EV_DSR: HandleDSRChange(); break;
    case EV_RXFLAG: HandleRxFlag(); break;
    case EV_RLSD: HandleRLSDChange(); break;
    case EV_RX80FULL: HandleRx80Full(); break;
    default: break;
    }
}

void TCustomComPort::EventWindowMethod(TMessage& message)
{
    if (message.Msg != WM_COMEVENT) {
        message.Result = DefWindowProc(message);
        return;
    }
    // Release the event thread at once; the handlers run on without it.
    if (InSendMessage())
        ReplyMessage(0);
    try {
        if (connected_)
            HandleEventBit(static_cast<std::uint32_t>(message.WParam));
    } catch (...) {
        Application().HandleException(this);
    }
}

// --- device queries and reading ---

int TCustomComPort::InputQueueCount()
{
    std::uint32_t errors = 0;
    COMSTAT stat;
    int error = device_ ? device_->ClearCommError(errors, stat) : EBADF;
    if (error)
        throw EComPort(CError_ClearComFailed, error);
    return static_cast<int>(stat.cbInQue);
}

TComErrors TCustomComPort::TakeLineErrors()
{
    std::uint32_t errors = 0;
    COMSTAT stat;
    int error = device_ ? device_->ClearCommError(errors, stat) : EBADF;
    if (error)
        throw EComPort(CError_ClearComFailed, error);
    return ErrorsFromFlags(errors, parity_->Check());
}

TComSignals TCustomComPort::ModemLineStates()
{
    std::uint32_t status = 0;
    int error = device_ ? device_->GetCommModemStatus(status) : EBADF;
    if (error)
        throw EComPort(CError_ModemStatFailed, error);
    return static_cast<TComSignals>(status >> 4);
}

int TCustomComPort::StartRead(void* Buffer, int Count, PComOperation Operation)
{
    if (!Operation)
        throw EComPort(CError_InvalidAsync);
    Operation->Start(TComOperation::okRead);
    std::uint32_t read = 0;
    // A negative count asks for nothing rather than for 4 GiB.
    const std::uint32_t wanted = Count > 0 ? static_cast<std::uint32_t>(Count) : 0;
    int error = device_ ? device_->ReadFile(Buffer, wanted, read) : EBADF;
    Operation->Complete(static_cast<int>(read), error);
    if (error == EIO && loss_ && connected_)
        loss_->Notice();  // an I/O error on an open port: the device has gone
    if (error)
        throw EComPort(CError_ReadFailed, error);
    return static_cast<int>(read);
}

int TCustomComPort::AwaitOperation(PComOperation Operation)
{
    if (!Operation)
        throw EComPort(CError_InvalidAsync);
    Operation->Wait();
    if (int error = Operation->Error())
        throw EComPort(Operation->OperationKind() == TComOperation::okRead ? CError_ReadFailed : CError_WriteFailed,
                       error);
    return Operation->Transferred();
}

int TCustomComPort::ReadBytes(void* Buffer, int Count)
{
    // The record lives only for this call: on the stack, not allocated for every read.
    TComOperation operation;
    StartRead(Buffer, Count, &operation);
    return AwaitOperation(&operation);
}
