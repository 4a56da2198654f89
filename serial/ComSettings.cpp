// The four settings objects of the port: the setter pattern and the re-apply.
#include "serial/ComSettings.h"

#include "serial/CPort.h"

void TComTimeouts::Assign(const TPersistent& source)
{
    if (const auto* other = dynamic_cast<const TComTimeouts*>(&source)) {
        readInterval_ = other->readInterval_;
        readTotalM_ = other->readTotalM_;
        readTotalC_ = other->readTotalC_;
        writeTotalM_ = other->writeTotalM_;
        writeTotalC_ = other->writeTotalC_;
    }
}

void TComTimeouts::Changed(int& field, int value)
{
    if (field == value)
        return;
    field = value;
    if (comPort_)
        comPort_->ApplyTimeoutSettings();
}

void TComTimeouts::SetReadInterval(int value) { Changed(readInterval_, value); }
void TComTimeouts::SetReadTotalMultiplier(int value) { Changed(readTotalM_, value); }
void TComTimeouts::SetReadTotalConstant(int value) { Changed(readTotalC_, value); }
void TComTimeouts::SetWriteTotalMultiplier(int value) { Changed(writeTotalM_, value); }
void TComTimeouts::SetWriteTotalConstant(int value) { Changed(writeTotalC_, value); }

void TComFlowControl::Assign(const TPersistent& source)
{
    if (const auto* other = dynamic_cast<const TComFlowControl*>(&source)) {
        outCTSFlow_ = other->outCTSFlow_;
        outDSRFlow_ = other->outDSRFlow_;
        controlDTR_ = other->controlDTR_;
        controlRTS_ = other->controlRTS_;
        xonXoffOut_ = other->xonXoffOut_;
        xonXoffIn_ = other->xonXoffIn_;
        dsrSensitivity_ = other->dsrSensitivity_;
        txContinueOnXoff_ = other->txContinueOnXoff_;
        xonChar_ = other->xonChar_;
        xoffChar_ = other->xoffChar_;
    }
}

template <class T>
void TComFlowControl::Changed(T& field, T value)
{
    if (field == value)
        return;
    field = value;
    Reapply();
}

void TComFlowControl::Reapply()
{
    if (comPort_)
        comPort_->ApplyControlBlock();
}

void TComFlowControl::SetOutCTSFlow(bool value) { Changed(outCTSFlow_, value); }
void TComFlowControl::SetOutDSRFlow(bool value) { Changed(outDSRFlow_, value); }
void TComFlowControl::SetControlDTR(TDTRFlowControl value) { Changed(controlDTR_, value); }
void TComFlowControl::SetControlRTS(TRTSFlowControl value) { Changed(controlRTS_, value); }
void TComFlowControl::SetXonXoffOut(bool value) { Changed(xonXoffOut_, value); }
void TComFlowControl::SetXonXoffIn(bool value) { Changed(xonXoffIn_, value); }
void TComFlowControl::SetDSRSensitivity(bool value) { Changed(dsrSensitivity_, value); }
void TComFlowControl::SetTxContinueOnXoff(bool value) { Changed(txContinueOnXoff_, value); }
void TComFlowControl::SetXonChar(char value) { Changed(xonChar_, value); }
void TComFlowControl::SetXoffChar(char value) { Changed(xoffChar_, value); }

TFlowControl TComFlowControl::FlowControl() const
{
    if (controlRTS_ == rtsHandshake && outCTSFlow_ && !xonXoffIn_ && !xonXoffOut_)
        return fcHardware;
    if (controlRTS_ == rtsDisable && !outCTSFlow_ && xonXoffIn_ && xonXoffOut_)
        return fcSoftware;
    if (controlRTS_ == rtsDisable && !outCTSFlow_ && !xonXoffIn_ && !xonXoffOut_)
        return fcNone;
    return fcCustom;
}

void TComFlowControl::SetFlowControl(TFlowControl value)
{
    if (value != fcCustom) {
        controlRTS_ = rtsDisable;
        outCTSFlow_ = false;
        xonXoffIn_ = false;
        xonXoffOut_ = false;
        if (value == fcHardware) {
            controlRTS_ = rtsHandshake;
            outCTSFlow_ = true;
        } else if (value == fcSoftware) {
            xonXoffIn_ = true;
            xonXoffOut_ = true;
        }
    }
    // Re-applied even for fcCustom or an unchanged preset.
    Reapply();
}

void TComParity::Assign(const TPersistent& source)
{
    if (const auto* other = dynamic_cast<const TComParity*>(&source)) {
        bits_ = other->bits_;
        check_ = other->check_;
        replace_ = other->replace_;
        replaceChar_ = other->replaceChar_;
    }
}

template <class T>
void TComParity::Changed(T& field, T value)
{
    if (field == value)
        return;
    field = value;
    if (comPort_)
        comPort_->ApplyControlBlock();
}

void TComParity::SetBits(TParityBits value) { Changed(bits_, value); }
void TComParity::SetCheck(bool value) { Changed(check_, value); }
void TComParity::SetReplace(bool value) { Changed(replace_, value); }
void TComParity::SetReplaceChar(char value) { Changed(replaceChar_, value); }

void TComBuffer::Assign(const TPersistent& source)
{
    if (const auto* other = dynamic_cast<const TComBuffer*>(&source)) {
        inputSize_ = other->inputSize_;
        outputSize_ = other->outputSize_;
    }
}

void TComBuffer::Changed(int& field, int value)
{
    // Compared before rounding, so 1025 over 1024 still re-applies.
    if (field == value)
        return;
    field = (value > 0 && value % 2 == 1) ? value - 1 : value;
    if (comPort_)
        comPort_->ApplyBufferSizes();
}

void TComBuffer::SetInputSize(int value) { Changed(inputSize_, value); }
void TComBuffer::SetOutputSize(int value) { Changed(outputSize_, value); }
