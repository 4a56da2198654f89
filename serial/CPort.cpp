// The port component: settings, opening and closing, device queries and reading.
#include "serial/CPort.h"

#include <cerrno>
#include <utility>

#include "framework/Application.h"
#include "framework/MessageTarget.h"
#include "framework/Thread.h"
#include "serial/CPort_p.h"
#include "serial/ComDeviceLoss.h"
#include "serial/ComEvents.h"
#include "serial/ComLoopWatch.h"
#include "serial/ComReader.h"
#include "serial/ComThread.h"
#include "serial/ControlBlock_p.h"
#include "serial/EComPort.h"
#include "serial/device/CommDevice.h"

// --- what the port holds of the device layer ---

struct TCustomComPort::Private {
    struct TargetDeleter {
        void operator()(TMessageTarget* target) const { DeallocateHWnd(target); }
    };

    // The main loop's watch, or the event thread with its target.
    void StartEventWatch(TCustomComPort& port);
    void StopEventWatch(TSyncMethod syncMethod);
    // From the loop: ends the events, then NotifyDeviceLost.
    void RaiseDeviceLost(TCustomComPort& port);
    // The port closes or its device's loss is raised: the reader's thread is ended and the reader goes.
    void ReleaseReader();

    std::unique_ptr<TComDeviceLoss> loss;  // made at the first open, on the opening thread
    std::unique_ptr<TComLoopWatch> loopWatch;
    std::unique_ptr<TComThread> eventThread;
    bool threadCreated = false;
    std::unique_ptr<CommDevice> device;
    // Watches the device's output handle while a caller waits for room (WaitForOutputRoom).
    std::unique_ptr<CommReadyNotifier> room;
    std::unique_ptr<TMessageTarget, TargetDeleter> window;
    std::unique_ptr<TComReader> reader;  // while handed out; before the device, which it reads
    std::function<void()> releaseReader;
    TThreadPriority threadPriority = TThreadPriority::tpNormal;
    CommDeviceFactory* factory = nullptr;
    void* lent = nullptr;  // LendReadBuffer's, handed to every device opened
    std::uint32_t lentSize = 0;
};

void TComPortInternals::SetDeviceFactory(TCustomComPort& port, CommDeviceFactory* factory)
{
    port.d_->factory = factory;
}

CommDevice* TComPortInternals::Device(const TCustomComPort& port) { return port.d_->device.get(); }

TComThread* TComPortInternals::EventThread(const TCustomComPort& port)
{
    return port.d_->threadCreated ? port.d_->eventThread.get() : nullptr;
}

TMessageTarget* TComPortInternals::NotificationTarget(const TCustomComPort& port) { return port.d_->window.get(); }

// --- the port ---

TCustomComPort::TCustomComPort(TComponent* owner)
    : TComponent(owner),
      d_(std::make_unique<Private>()),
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
    // loss signal too, which the thread may still give as it ends. Each part is emptied in
    // place: a handler that runs meanwhile still finds the others.
    d_->ReleaseReader();
    d_->loopWatch.reset();
    d_->eventThread.reset();
    d_->threadCreated = false;
    d_->loss.reset();
    d_->window.reset();
    d_->room.reset();
    d_->device.reset();
    connected_ = false;
    parity_.reset();
    buffer_.reset();
    flowControl_.reset();
    timeouts_.reset();
}

bool TCustomComPort::Live() const { return connected_ && d_->device && !Loading() && !Designing(); }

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
    if (!d_->loss)
        d_->loss = std::make_unique<TComDeviceLoss>([this] { d_->RaiseDeviceLost(*this); });
    d_->loss->Arm();
    if (events_.Empty())
        d_->threadCreated = false;
    else
        d_->StartEventWatch(*this);
    HandleAfterOpen();
}

void TCustomComPort::ClosePort()
{
    if (!connected_ || Designing())
        return;
    HandleBeforeClose();
    AbortPendingIO();
    d_->ReleaseReader();
    d_->StopEventWatch(syncMethod_);
    if (d_->loss)
        d_->loss->Disarm();
    ReleasePortHandle();
    connected_ = false;
    HandleAfterClose();
}

void TCustomComPort::Private::StartEventWatch(TCustomComPort& port)
{
    auto handle = [&port](std::uint32_t maskBit) { port.HandleEventBit(maskBit); };
    auto lost = [loss = loss.get()] { loss->Notice(); };
    // The default hand-over needs no thread where the main loop can wait on the device.
    if (port.syncMethod_ == smThreadSync && device->WaitHandle() >= 0) {
        loopWatch = std::make_unique<TComLoopWatch>(*device, port.events_, std::move(handle), std::move(lost));
        return;
    }
    if (port.syncMethod_ == smWindowSync)
        window.reset(AllocateHWnd([&port](TMessage& message) { port.EventWindowMethod(message); }));
    TComThreadSetup setup;
    setup.device = device.get();
    setup.events = port.events_;
    setup.syncMethod = port.syncMethod_;
    setup.target = window.get();
    setup.handle = std::move(handle);
    setup.lost = std::move(lost);
    setup.priority = threadPriority;
    eventThread = std::make_unique<TComThread>(std::move(setup));
    threadCreated = true;
}

void TCustomComPort::Private::StopEventWatch(TSyncMethod syncMethod)
{
    loopWatch.reset();
    if (threadCreated) {
        eventThread.reset();
        threadCreated = false;
        if (syncMethod == smWindowSync)
            window.reset();
    }
}

void TCustomComPort::Private::RaiseDeviceLost(TCustomComPort& port)
{
    // Its events end first, however the loss was noticed (a read may have seen it first), and
    // a reader out comes back: the thread that met the loss has ended before the handler runs.
    if (loopWatch)
        loopWatch->Stop();
    if (threadCreated)
        eventThread->SignalStop();
    Application().Guard([this] { ReleaseReader(); }, &port);
    Application().Guard([&port] { port.NotifyDeviceLost(); }, &port);
}

void TCustomComPort::Private::ReleaseReader()
{
    if (!reader)
        return;
    if (std::function<void()> release = std::exchange(releaseReader, nullptr))
        release();
    reader.reset();
}

TComReader* TCustomComPort::TakeReader(std::function<void()> release)
{
    if (!connected_ || !d_->device || !d_->loopWatch || !d_->loopWatch->Watching() || d_->reader)
        return nullptr;
    if (d_->loss && d_->loss->Noticed())
        return nullptr;
    std::unique_ptr<CommBlockingReader> read = d_->device->OpenBlockingReader();
    if (!read)
        return nullptr;
    d_->loopWatch->Pause(true);
    d_->reader = std::make_unique<TComReader>(std::move(read), d_->loss.get());
    d_->releaseReader = std::move(release);
    return d_->reader.get();
}

void TCustomComPort::ReturnReader()
{
    if (!d_->reader)
        return;
    d_->releaseReader = nullptr;
    d_->reader.reset();
    if (d_->loopWatch)
        d_->loopWatch->Pause(false);
}

bool TCustomComPort::WatchingEvents() const
{
    if (d_->loss && d_->loss->Noticed())
        return false;
    if (d_->reader)
        return d_->reader->FailedWith() == 0;
    if (d_->loopWatch)
        return d_->loopWatch->Watching();
    return d_->threadCreated && !d_->eventThread->Finished();
}

std::exception_ptr TCustomComPort::EventsEndedBy() const
{
    if (d_->reader && d_->reader->FailedWith())
        return std::make_exception_ptr(EComPort(CError_ReadFailed, d_->reader->FailedWith()));
    if (d_->loopWatch)
        return d_->loopWatch->FatalException();
    return d_->threadCreated ? d_->eventThread->FatalException() : nullptr;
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
    CommDeviceFactory& factory = d_->factory ? *d_->factory : PosixCommDevices();
    d_->device = factory.Open(port_, error);
    if (!d_->device)
        throw EComPort(CError_OpenFailed, error);
    if (d_->lent)
        d_->device->LendInput(d_->lent, d_->lentSize);
}

void TCustomComPort::ReleasePortHandle()
{
    d_->room.reset();  // before its descriptor closes
    d_->device.reset();
}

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
    if (int error = d_->device->SetCommState(BuildControlBlock(ControlBlockSettings())))
        throw EComPort(CError_SetStateFailed, error);
}

void TCustomComPort::ApplyTimeoutSettings()
{
    if (!Live())
        return;
    if (int error = d_->device->SetCommTimeouts(BuildCommTimeouts(*timeouts_)))
        throw EComPort(CError_TimeoutsFailed, error);
}

void TCustomComPort::ApplyBufferSizes()
{
    if (!Live())
        return;
    if (int error = d_->device->SetupComm(static_cast<std::uint32_t>(buffer_->InputSize()),
                                          static_cast<std::uint32_t>(buffer_->OutputSize())))
        throw EComPort(CError_SetupComFailed, error);
}

void TCustomComPort::AbortPendingIO()
{
    if (!d_->device)
        return;
    if (int error = d_->device->PurgeComm(PURGE_TXABORT | PURGE_RXABORT))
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
    if (d_->loss && d_->loss->Noticed())
        return;
    TComDeviceLoss::HandlerScope scope(d_->loss.get());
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
    int error = d_->device ? d_->device->ClearCommError(errors, stat) : EBADF;
    if (error)
        throw EComPort(CError_ClearComFailed, error);
    return static_cast<int>(stat.cbInQue);
}

TComErrors TCustomComPort::TakeLineErrors()
{
    std::uint32_t errors = 0;
    COMSTAT stat;
    int error = d_->device ? d_->device->ClearCommError(errors, stat) : EBADF;
    if (error)
        throw EComPort(CError_ClearComFailed, error);
    return ErrorsFromFlags(errors, parity_->Check());
}

TComSignals TCustomComPort::ModemLineStates()
{
    std::uint32_t status = 0;
    int error = d_->device ? d_->device->GetCommModemStatus(status) : EBADF;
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
    int error = d_->device ? d_->device->ReadFile(Buffer, wanted, read) : EBADF;
    Operation->Complete(static_cast<int>(read), error);
    if (error == EIO && d_->loss && connected_)
        d_->loss->Notice();  // an I/O error on an open port: the device has gone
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

void TCustomComPort::LendReadBuffer(void* Buffer, int Size)
{
    d_->lent = Buffer && Size > 0 ? Buffer : nullptr;
    d_->lentSize = d_->lent ? std::uint32_t(Size) : 0;
    if (d_->device)
        d_->device->LendInput(d_->lent, d_->lentSize);
}

int TCustomComPort::ReadBytes(void* Buffer, int Count)
{
    // The record lives only for this call: on the stack, not allocated for every read.
    TComOperation operation;
    StartRead(Buffer, Count, &operation);
    return AwaitOperation(&operation);
}

// --- the reader ---

TComReader::TComReader(std::unique_ptr<CommBlockingReader> device, TComDeviceLoss* loss)
    : device_(std::move(device)), loss_(loss)
{
}

TComReader::~TComReader() = default;

TComReader::Result TComReader::Read(void* buffer, int count, bool block, int& read, int& error)
{
    std::uint32_t got = 0;
    const CommReadResult result =
        device_->Read(buffer, count > 0 ? std::uint32_t(count) : 0, block, got, error);
    read = int(got);
    switch (result) {
    case CommReadResult::Bytes: return Result::Bytes;
    case CommReadResult::Woken: return Result::Woken;
    case CommReadResult::Lost:
        if (loss_)
            loss_->Notice();
        return Result::Lost;
    case CommReadResult::Failed: break;
    }
    failedWith_ = error;
    return Result::Failed;
}

void TComReader::Wake() { device_->Wake(); }

int TCustomComPort::WriteBytes(const void* Buffer, int Count)
{
    std::uint32_t written = 0;
    const std::uint32_t wanted = Count > 0 ? static_cast<std::uint32_t>(Count) : 0;
    const int error = d_->device ? d_->device->WriteFile(Buffer, wanted, written) : EBADF;
    if (error == EIO && d_->loss && connected_)
        d_->loss->Notice();  // an I/O error on an open port: the device has gone
    if (error)
        throw EComPort(CError_WriteFailed, error);
    return static_cast<int>(written);
}

void TCustomComPort::WaitForOutputRoom()
{
    if (!d_->device)
        return;
    if (!d_->room) {
        const int handle = d_->device->OutputHandle();
        if (handle < 0)
            return;
        d_->room = std::make_unique<CommReadyNotifier>(
            handle,
            [this] {
                // One call per wait: level-triggered, it would come again at every turn.
                d_->room->SetEnabled(false);
                Application().Guard([this] { NotifyOutputRoom(); }, this);
            },
            CommReadyNotifier::Kind::Writable);
    }
    d_->room->SetEnabled(true);
}

void TCustomComPort::NotifyOutputRoom() { Raise(onOutputRoom_, this); }
